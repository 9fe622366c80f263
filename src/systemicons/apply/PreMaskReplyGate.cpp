/*
 * Builds the two kinds of error that the pre-mask chains report, and turns the recording of a
 * confirmed rollback into one completion call with either an error or nothing.
 */
#include "systemicons/apply/PreMaskReplyGate.h"

#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

platform::Error unconfirmedRollbackError(const platform::Error& stepError, const platform::Error& rollbackError) {
  platform::Error error;
  error.domain = kFinderPreMaskErrorDomain;
  error.code = 1;
  error.description = "The icon preparation failed and the Finder layer rollback could not be confirmed: " +
                      stepError.description + "; " + rollbackError.description;
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  return error;
}

platform::Error pendingRecoveryError(int code) {
  platform::Error error;
  error.domain = kPendingRecoveryErrorDomain;
  error.code = code;
  // Any code other than 2 gets the second text, while the code itself is stored as passed.
  error.description = code == 2 ? "The staged icon changed before its confirmed Finder rollback could be recorded."
                                : "The staged icon changed before its confirmed Finder rollback could be finalized.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  return error;
}

void recordConfirmedRollback(const std::function<bool()>& stillStaged, const std::function<void()>& record,
                             const std::function<bool()>& finalized,
                             const std::function<void(std::optional<platform::Error>)>& completion) {
  std::optional<platform::Error> outcome;
  // The completion is called after this block, not inside it, so an exception it throws is not
  // caught here and turned into a second call. A false stillStaged skips both record and
  // finalized.
  try {
    if (!stillStaged()) {
      outcome = pendingRecoveryError(2);
    } else {
      if (record) record();
      if (!finalized()) outcome = pendingRecoveryError(1);
    }
  } catch (...) {
    outcome = SystemIconService::errorObject(std::current_exception());
  }
  completion(std::move(outcome));
}

}  // namespace quillet::systemicons
