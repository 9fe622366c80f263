#pragma once
// The errors that tell a failed Finder-layer mask's caller whether the bundle's Finder metadata was left as it
// was found.
#include "platform/Error.h"

namespace quillet::systemicons {

inline constexpr const char* kApplicationFinderLayerMutationErrorDomain = "orvex.Quillet.ApplicationFinderLayerMutation";
inline constexpr const char* kFinderLayerRollbackConfirmedKey = "QuilletFinderLayerRollbackConfirmed";
inline constexpr std::size_t kMaximumInventoryItems = 1024;

// True only when the error's user info holds the rollback-confirmed key with the value true.
bool finderLayerRollbackConfirmed(const platform::Error& error);
platform::Error finderLayerRollbackConfirmedError(const platform::Error& primary);
platform::Error finderLayerRollbackUnconfirmedError(const platform::Error& primary, const platform::Error& rollback);

// {domain, code, userInfo} of an error, the form in which an underlying error is kept in user info.
nlohmann::json underlyingErrorValue(const platform::Error& error);

}  // namespace quillet::systemicons
