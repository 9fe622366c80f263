#pragma once
// The bounded read of live IconServices store units, as the logged-in user and without following links, with an
// identity check before and after each read; and the pure decisions over the daemon's transaction states and
// generation identifiers that the restore and recovery work takes. Nothing here talks to the daemon or writes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"

namespace quillet::systemicons {

inline constexpr const char* kIconServicesStoreDirectory = "/Library/Caches/com.apple.iconservices.store";

class SystemIconLiveStoreUnitReader final {
 public:
  // The smallest store unit is the one the bridge produces and the daemon installs: a 29-byte header.
  static constexpr std::int64_t kMinimumUnitBytes = 29;
  static constexpr std::int64_t kMaximumUnitBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t kMaximumTotalBytes = 128 * 1024 * 1024;
  static constexpr std::size_t kMaximumEntries = 64;

  enum class ReaderError { invalidStore, invalidEntry, changedEntry };
  class Failure final : public std::exception {
   public:
    explicit Failure(ReaderError error) : error_(error) {}
    ReaderError error() const { return error_; }
    const char* what() const noexcept override { return "live store unit read refused"; }

   private:
    ReaderError error_;
  };

  // paths: where the macOS store directory lies on this machine; identity: the "_iconservices" account.
  SystemIconLiveStoreUnitReader(platform::Paths paths, std::shared_ptr<const platform::SystemIdentity> identity);

  // The current bytes of the expected units (UUID text -> expected bytes; only their counts are used). The
  // path must be exactly the store directory. Throws Failure.
  std::map<std::string, platform::Bytes> readUnits(const std::map<std::string, platform::Bytes>& expected,
                                                   const std::optional<std::string>& storeDirectoryPath) const;

 private:
  platform::Paths paths_;
  std::shared_ptr<const platform::SystemIdentity> identity_;
};

namespace SystemIconService {

using contract::QuilletIconCacheTransactionState;

// False for a count below 1 or other than the byte count; else whether the lower-case SHA-256 text equals digest.
bool dataMatchesDigest(platform::ByteView bytes, const std::string& digest, std::int64_t count);

struct ObsoleteTransactionClassification {
  enum class Kind { current, obsolete, alreadyObsolete, restoredWithoutGeneration, noTransaction, inconclusive };
  Kind kind = Kind::inconclusive;
  std::optional<std::string> generation;  // current, obsolete
  bool operator==(const ObsoleteTransactionClassification&) const = default;
};
ObsoleteTransactionClassification classifyObsoleteTransaction(QuilletIconCacheTransactionState state,
                                                              const std::optional<std::string>& transactionGeneration,
                                                              const std::optional<std::string>& expectedGeneration,
                                                              const std::optional<std::string>& otherGeneration);

struct InventoryItemMatch {
  enum class Kind { absent, unproven, restoredAtExpectedGeneration, restoredAtOtherGeneration };
  Kind kind = Kind::absent;
  // The generation the daemon's journals show (for both restored kinds).
  std::optional<std::string> generation;
  bool operator==(const InventoryItemMatch&) const = default;
};
InventoryItemMatch inventoryItemMatching(const std::optional<contract::QuilletHelperTransactionInventoryItem>& item,
                                         const std::string& operationIdentifier, const std::string& applicationPath,
                                         const std::string& expectedGeneration);

struct RestoreGenerationSelection {
  enum class Kind { existingTransaction, noTransaction, unavailable };
  Kind kind = Kind::unavailable;
  std::optional<std::string> generation;
  bool operator==(const RestoreGenerationSelection&) const = default;
};
RestoreGenerationSelection restoreGenerationSelection(QuilletIconCacheTransactionState state,
                                                      const std::optional<std::string>& transactionGeneration,
                                                      const std::optional<std::string>& currentGeneration);

bool isDisjointRetirementCandidate(QuilletIconCacheTransactionState state, const std::vector<std::string>& expected,
                                   const std::set<std::string>& current);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
