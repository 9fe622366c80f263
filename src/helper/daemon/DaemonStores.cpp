/*
 * Adapts the icon-cache and Finder-layer stores to the interfaces the daemon's service uses.
 * ProductionDaemonStores holds the paths and system identity and makes a new adapter on each
 * request for a store; each adapter owns its store. Calls that can fail with a store's own
 * exception type pass through bridged, which rethrows it as platform::ErrorException. The
 * icon-cache path also refreshes the IconServices cache, both when a store is made and again
 * before an install, because the store checks against what is cached.
 */
#include "helper/daemon/DaemonStores.h"

#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/iconservices/SimulatedIconServices.h"

namespace quillet::helper::daemon {
namespace {

// Runs a store call and turns the store's own failure into the error it replies.
template <class Work>
auto bridged(Work&& work) -> decltype(work()) {
  // Only the two store failure types are translated; any other exception passes through unchanged.
  // Returning work() directly also serves calls that return void, so one helper covers both kinds.
  try {
    return work();
  } catch (const IconCacheStoreFailure& failure) {
    throw platform::ErrorException(failure.toError());
  } catch (const ApplicationFinderLayerFailure& failure) {
    throw platform::ErrorException(failure.toError());
  }
}

// Owns one IconCacheStore and keeps the paths and identity beside it only for the lookup that
// installBatch performs.
class ProductionIconCacheEngine final : public IconCacheEngine {
 public:
  ProductionIconCacheEngine(std::unique_ptr<IconCacheStore> store, const platform::Paths& paths,
                            std::shared_ptr<const platform::SystemIdentity> identity)
      : store_(std::move(store)), paths_(paths), identity_(std::move(identity)) {}

  IconCacheTransactionInspection inspectTransaction(const std::string& bundleIdentifier) override {
    return bridged([&] { return store_->inspectTransaction(bundleIdentifier); });
  }
  std::vector<IconCacheTransactionInventoryRecord> inventoryTransactions() override {
    return bridged([&] { return store_->inventoryTransactions(); });
  }
  void installBatch(EntryMap entries, const std::string& bundleIdentifier,
                    const std::string& targetGenerationIdentifier, std::int64_t ownershipSafetyPolicyVersion) override {
    // IconServices caches the units of an application installed since it last looked (as the platform's cache
    // service does when a client asks for its icon), before the store checks that every requested unit is there.
    try {
      // Must run before the store's installBatch: the units of a newly installed application would
      // otherwise not be cached yet, and the store would find them missing. A failed lookup does
      // not stop the install.
      platform::iconservices::SimulatedIconServices::lookUpInstalledApplications(paths_, identity_);
    } catch (const std::exception&) {
      // The store's own check reports what is not cached.
    }
    // entries is this method's own copy and is moved on into the store, so the bytes are not
    // duplicated here; entries must not be read after this call.
    bridged([&] { store_->installBatch(std::move(entries), bundleIdentifier, targetGenerationIdentifier, ownershipSafetyPolicyVersion); });
  }
  std::vector<std::pair<std::string, std::uint64_t>> lastInstallStageMilliseconds() const override {
    // Reads what the store recorded, so it has to be asked on the same adapter that ran
    // installBatch; another adapter has its own store.
    return store_->lastInstallStageMilliseconds;
  }
  void restoreTransaction(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                          const std::optional<std::vector<ValidatedStoreUnit>>& expectedEntries) override {
    bridged([&] { store_->restoreTransaction(bundleIdentifier, targetGenerationIdentifier, expectedEntries); });
  }
  std::vector<ValidatedStoreUnit> validateInstallRequestEntries(const EntryMap& entries) override {
    // The helper:: qualifier is needed: the bare name would find this member first and call it
    // again without end. The check is a free function and does not use store_.
    return bridged([&] { return helper::validateInstallRequestEntries(entries); });
  }
  void retireDisjointTransaction(const std::string& bundleIdentifier, const std::vector<std::string>& expectedEntryUUIDs,
                                 const EntryMap& entries, bool authenticateLiveStoredEntries,
                                 const std::optional<std::string>& expectedTargetGenerationIdentifier) override {
    bridged([&] {
      // The arguments are passed on as they came; the lambda's reference captures are sound
      // because bridged runs it before this method returns.
      store_->retireDisjointTransaction(bundleIdentifier, expectedEntryUUIDs, entries, authenticateLiveStoredEntries,
                                        expectedTargetGenerationIdentifier);
    });
  }

 private:
  std::unique_ptr<IconCacheStore> store_;
  platform::Paths paths_;
  std::shared_ptr<const platform::SystemIdentity> identity_;
};

class ProductionFinderLayerStore final : public FinderLayerStore {
 public:
  // Sets up the store for the daemon: state owned by user and group 0, and a process that must be
  // root. These settings are complete once the constructor ends, and no later method changes them.
  explicit ProductionFinderLayerStore(const platform::Paths& paths) {
    store_.applicationSupportPath = paths.libraryApplicationSupport().string();
    store_.stateOwnerUID = 0;
    store_.stateOwnerGID = 0;
    store_.requiresRootProcess = true;
    // The supported Applications folders where this machine keeps them (below the system root), beside the
    // folders themselves.
    for (const char* folder : {"/Applications", "/System/Applications", "/System/Library/CoreServices",
                               "/System/Cryptexes/App/System/Applications",
                               "/System/Volumes/Preboot/Cryptexes/App/System/Applications"}) {
      // With a system root of "/srv/root", "/Applications" should resolve to
      // "/srv/root/Applications", whose components differ from the plain folder's, so it is added
      // as a further allowed root. With "/" as the root both sides are equal and nothing is added,
      // which avoids duplicates of the built-in folders. lexically_normal works on the text alone
      // and follows no links.
      auto mapped = absolutePathComponents(paths.resolve(folder).lexically_normal().string());
      if (!mapped.empty() && mapped != absolutePathComponents(folder)) {
        store_.additionalAllowedRootComponents.push_back(std::move(mapped));
      }
    }
  }
  void prepare(const std::string& applicationPath, const std::string& bundleIdentifier,
               const std::string& targetGenerationIdentifier) override {
    // The store's return value is dropped because the interface reports success simply by not
    // throwing.
    bridged([&] { (void)store_.prepare(applicationPath, bundleIdentifier, targetGenerationIdentifier); });
  }
  void commit(const std::string& applicationPath, const std::string& bundleIdentifier,
              const std::string& targetGenerationIdentifier) override {
    bridged([&] { (void)store_.commit(applicationPath, bundleIdentifier, targetGenerationIdentifier); });
  }
  std::optional<ApplicationFinderLayerMutationTicketPayload> beginMutation(
      const std::string& applicationPath, const std::string& bundleIdentifier,
      const std::string& targetGenerationIdentifier, ApplicationFinderLayerMutationKind kind) override {
    // The optional is handed through unchanged, so an empty result reaches the caller as "nothing
    // to write" and not as an error.
    return bridged([&] { return store_.beginMutation(applicationPath, bundleIdentifier, targetGenerationIdentifier, kind); });
  }
  void confirmMutation(const ApplicationFinderLayerMutationTicketPayload& payload) override {
    bridged([&] { store_.confirmMutation(payload); });
  }
  std::vector<ApplicationFinderLayerJournalInspection> inventory() override {
    return bridged([&] { return store_.inventory(); });
  }

 private:
  ApplicationFinderLayerStore store_;
};

// Lives as long as the service's options hold it and serves as the factory for the adapters above.
// identity_ must not be null, as makeIconCacheStore dereferences it.
class ProductionDaemonStores final : public DaemonStores {
 public:
  ProductionDaemonStores(const platform::Paths& paths, std::shared_ptr<const platform::SystemIdentity> identity)
      : paths_(paths), identity_(std::move(identity)) {}

  std::unique_ptr<IconCacheEngine> makeIconCacheStore() override {
    // Every request that reaches the icon cache first has IconServices look at the installed applications, so
    // an application installed since has its units cached before a client renders against them (as the
    // platform's cache service caches them when a client first asks for the application's icon).
    try {
      // This lookup stands outside bridged and swallows standard exceptions, so a request can
      // still get its store when the lookup fails.
      platform::iconservices::SimulatedIconServices::lookUpInstalledApplications(paths_, identity_);
    } catch (const std::exception&) {
      // The store's own checks report what is not cached.
    }
    // Construction happens inside bridged because IconCacheStore's constructor may itself throw a
    // store failure, which the caller then receives as platform::ErrorException.
    return bridged([&] {
      return std::unique_ptr<IconCacheEngine>(
          std::make_unique<ProductionIconCacheEngine>(std::make_unique<IconCacheStore>(paths_, *identity_), paths_,
                                                      identity_));
    });
  }
  std::unique_ptr<FinderLayerStore> makeFinderLayerStore() override {
    // No IconServices lookup here: Finder-layer work does not go through the icon cache.
    return std::make_unique<ProductionFinderLayerStore>(paths_);
  }
  // Begin and end forward to free functions, so the scope belongs to no single store; the caller
  // has to pair the two calls. As above, helper:: keeps each from calling itself.
  void beginDigestMemoScope() override { helper::beginDigestMemoScope(); }
  void endDigestMemoScope() override { helper::endDigestMemoScope(); }
  void validateTargetGenerationIdentifier(const std::string& identifier) override {
    bridged([&] { helper::validateTargetGenerationIdentifier(identifier); });
  }

 private:
  platform::Paths paths_;
  std::shared_ptr<const platform::SystemIdentity> identity_;
};

}  // namespace

std::shared_ptr<DaemonStores> makeProductionDaemonStores(const platform::Paths& paths,
                                                         std::shared_ptr<const platform::SystemIdentity> identity) {
  // The adapter copies paths and shares ownership of identity, so the caller's own objects may go
  // away afterwards.
  return std::make_shared<ProductionDaemonStores>(paths, std::move(identity));
}

}  // namespace quillet::helper::daemon
