#pragma once
// What the daemon's service front uses of the icon-cache transaction engine and of the Finder-layer journal
// store, as interfaces: the production adapters bind the real IconCacheStore and ApplicationFinderLayerStore,
// tests bind fakes. A failure of a store is thrown as platform::ErrorException holding the store's own error
// (its domain, code and user info), which the service front replies unchanged.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/finderlayer/FinderLayerRecord.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/iconcache/StoreUnitValidator.h"
#include "platform/Bytes.h"

namespace quillet::platform {
class Paths;
class SystemIdentity;
}  // namespace quillet::platform

namespace quillet::helper::daemon {

// The engine's records of inspection and inventory.
using helper::IconCacheTransactionInspection;
using helper::IconCacheTransactionInspectionState;
using helper::IconCacheTransactionInventoryRecord;

using EntryMap = std::map<std::string, platform::Bytes>;

// One engine store per request.
class IconCacheEngine {
 public:
  virtual ~IconCacheEngine() = default;
  virtual IconCacheTransactionInspection inspectTransaction(const std::string& bundleIdentifier) = 0;
  virtual std::vector<IconCacheTransactionInventoryRecord> inventoryTransactions() = 0;
  // Takes the entries over: their bytes move into the engine, which frees them as soon as it is done with them.
  virtual void installBatch(EntryMap entries, const std::string& bundleIdentifier,
                            const std::string& targetGenerationIdentifier, std::int64_t ownershipSafetyPolicyVersion) = 0;
  // The stage pairs of the last successful installBatch.
  virtual std::vector<std::pair<std::string, std::uint64_t>> lastInstallStageMilliseconds() const = 0;
  virtual void restoreTransaction(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                  const std::optional<std::vector<ValidatedStoreUnit>>& expectedEntries) = 0;
  virtual std::vector<ValidatedStoreUnit> validateInstallRequestEntries(const EntryMap& entries) = 0;
  virtual void retireDisjointTransaction(const std::string& bundleIdentifier,
                                         const std::vector<std::string>& expectedEntryUUIDs, const EntryMap& entries,
                                         bool authenticateLiveStoredEntries,
                                         const std::optional<std::string>& expectedTargetGenerationIdentifier) = 0;
};

// One Finder-layer store per job, in the daemon's configuration.
class FinderLayerStore {
 public:
  virtual ~FinderLayerStore() = default;
  virtual void prepare(const std::string& applicationPath, const std::string& bundleIdentifier,
                       const std::string& targetGenerationIdentifier) = 0;
  virtual void commit(const std::string& applicationPath, const std::string& bundleIdentifier,
                      const std::string& targetGenerationIdentifier) = 0;
  // std::nullopt when the store has nothing for the application to write.
  virtual std::optional<ApplicationFinderLayerMutationTicketPayload> beginMutation(
      const std::string& applicationPath, const std::string& bundleIdentifier,
      const std::string& targetGenerationIdentifier, ApplicationFinderLayerMutationKind kind) = 0;
  virtual void confirmMutation(const ApplicationFinderLayerMutationTicketPayload& payload) = 0;
  virtual std::vector<ApplicationFinderLayerJournalInspection> inventory() = 0;
};

// Makes the per-request stores and reaches the engine's process-wide helpers.
class DaemonStores {
 public:
  virtual ~DaemonStores() = default;
  // Throws the store's creation failure.
  virtual std::unique_ptr<IconCacheEngine> makeIconCacheStore() = 0;
  virtual std::unique_ptr<FinderLayerStore> makeFinderLayerStore() = 0;
  virtual void beginDigestMemoScope() = 0;
  virtual void endDigestMemoScope() = 0;
  // Code 93 of the engine's domain for anything but 64 lower-case hexadecimal characters.
  virtual void validateTargetGenerationIdentifier(const std::string& identifier) = 0;
};

// The production binding: IconCacheStore and ApplicationFinderLayerStore below the platform root.
std::shared_ptr<DaemonStores> makeProductionDaemonStores(const platform::Paths& paths,
                                                         std::shared_ptr<const platform::SystemIdentity> identity);

}  // namespace quillet::helper::daemon
