#pragma once
// What the override store's operations hand to their callers: staging tokens, pending overrides as callers see
// them, and the restore inventory of Restore All. Plain values compared field by field.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "systemicons/support/OverrideSnapshot.h"

namespace quillet::systemicons {

struct SystemIconOverrideStagingToken {
  std::string rawValue;  // a canonical lower-case UUID text
  bool operator==(const SystemIconOverrideStagingToken&) const = default;
};

struct SystemIconOverridePending {
  enum class State { pending, finderRollbackConfirmed };
  SystemIconOverrideStagingToken token;
  std::string applicationURL;  // standardised path of the stored application path
  std::string imageURL;        // the store directory + the asset name
  std::string assetSHA256;
  std::int64_t assetByteCount = 0;
  std::optional<std::string> targetGenerationIdentifier;
  State state = State::pending;
  bool operator==(const SystemIconOverridePending&) const = default;
};

struct SystemIconOverrideRestoreCandidate {
  struct Origin {
    // A saved record with its state, or (absent) a pending override only.
    std::optional<SystemIconOverrideRecord::State> recordState;
    bool isPendingOverride() const { return !recordState.has_value(); }
    static Origin record(SystemIconOverrideRecord::State state) { return Origin{state}; }
    static Origin pendingOverride() { return Origin{}; }
    bool operator==(const Origin&) const = default;
  };
  std::string bundleIdentifier;
  std::string applicationURL;  // where the application is installed now
  Origin origin;
  bool operator==(const SystemIconOverrideRestoreCandidate&) const = default;
};

struct SystemIconOverrideRestoreInventory {
  std::vector<SystemIconOverrideRestoreCandidate> candidates;
  std::vector<std::string> unresolvedBundleIdentifiers;
  bool operator==(const SystemIconOverrideRestoreInventory&) const = default;
};

}  // namespace quillet::systemicons
