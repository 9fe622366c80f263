/*
 * Hands one result to a stored callback, called outside the lock so that it may re-enter; the
 * boolean form builds an error on failure and takes the same path.
 */
#include "finder/SystemIconService.h"

namespace quillet::finder {

SystemIconBoolCompletion::SystemIconBoolCompletion(Body body, bool showsErrors, std::string operationDescription)
    : body_(std::move(body)), showsErrors_(showsErrors), operationDescription_(std::move(operationDescription)) {}

void SystemIconBoolCompletion::complete(Result result) {
  Body body;
  {
    std::lock_guard guard(lock_);
    body = std::move(body_);
    // A moved-from std::function is left in an unspecified state, so this null is what makes later
    // completions do nothing.
    body_ = nullptr;
  }
  if (body) body(std::move(result));
}

void SystemIconBoolCompletion::complete(bool success) {
  if (success) {
    complete(Result());
    return;
  }
  platform::Error error;
  error.domain = kSystemIconsErrorDomain;
  error.code = 1;
  error.description = operationDescription_ + " did not complete.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  complete(Result(error));
}

}  // namespace quillet::finder
