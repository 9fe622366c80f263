#pragma once
// The daemon front's own refusals: the error domain "orvex.Quillet.IconHelper" and its codes. Store failures
// keep their own domains and are never rewritten into this one.
#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace quillet::helper::daemon {

inline constexpr const char* kHelperErrorDomain = "orvex.Quillet.IconHelper";

inline constexpr std::int64_t kHelperRestartingCode = 1;
inline constexpr std::int64_t kUnsupportedRequestValueCode = 2;
inline constexpr std::int64_t kTooManyRequestEntriesCode = 3;
inline constexpr std::int64_t kUnsupportedOwnershipPolicyCode = 4;
inline constexpr std::int64_t kFinderLayerRollbackFailedCode = 5;
inline constexpr std::int64_t kInventoryFailureCode = 8;
inline constexpr std::int64_t kFinderLayerProtocolTooOldCode = 9;
inline constexpr std::int64_t kObsoleteTransactionOwnsFinderLayerCode = 10;
inline constexpr std::int64_t kHelperNotRootCode = 25;
// A request that failed in a way no operation expects (a fault of the daemon itself, or memory exhausted); the
// daemon logs what happened and goes on serving.
inline constexpr std::int64_t kHelperInternalFailureCode = 26;

// Shared values: made once per process and the same value every time.
const platform::Error& helperRestartingError();
const platform::Error& unsupportedRequestValueError();
const platform::Error& tooManyRequestEntriesError();
const platform::Error& unsupportedOwnershipPolicyError();
const platform::Error& finderLayerProtocolTooOldError();
const platform::Error& obsoleteTransactionOwnsFinderLayerError();
// Made per failure.
platform::Error finderLayerRollbackFailedError(const platform::Error& commitError, const platform::Error& restoreError);
platform::Error inventoryFailureError(const std::string& message);
platform::Error helperNotRootError();
const platform::Error& helperInternalFailureError();

}  // namespace quillet::helper::daemon
