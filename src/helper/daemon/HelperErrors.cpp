/*
 * Builds the error values that the daemon answers refused or failed requests with. A shared
 * builder fills in the domain, the code and the text. Errors returned by reference are
 * function-local statics, built on first use, while those returned by value are built anew per
 * call. The references stay valid until static objects are destroyed at process exit, so callers
 * can hold them without copying.
 */
#include "helper/daemon/HelperErrors.h"

namespace quillet::helper::daemon {
namespace {

platform::Error make(std::int64_t code, std::string message) {
  platform::Error error;
  error.domain = kHelperErrorDomain;
  error.code = code;
  // The message is copied into userInfo first and moved into description afterwards; with the two
  // steps swapped, userInfo would get a moved-from string.
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, message}});
  error.description = std::move(message);
  return error;
}

}  // namespace

// The language guarantees a single initialization even when several threads make the first call
// together.
const platform::Error& helperRestartingError() {
  static const platform::Error error = make(kHelperRestartingCode, "Quillet Helper is restarting.");
  return error;
}
const platform::Error& unsupportedRequestValueError() {
  static const platform::Error error =
      make(kUnsupportedRequestValueCode, "The icon cache request contains an unsupported key or value type.");
  return error;
}
const platform::Error& tooManyRequestEntriesError() {
  static const platform::Error error =
      make(kTooManyRequestEntriesCode, "The icon cache request contains too many entries.");
  return error;
}
const platform::Error& unsupportedOwnershipPolicyError() {
  static const platform::Error error =
      make(kUnsupportedOwnershipPolicyCode, "The client icon-cache ownership safety policy is unsupported.");
  return error;
}
const platform::Error& finderLayerProtocolTooOldError() {
  static const platform::Error error =
      make(kFinderLayerProtocolTooOldCode, "This Finder icon operation requires Quillet Helper protocol 12 or newer.");
  return error;
}
const platform::Error& obsoleteTransactionOwnsFinderLayerError() {
  static const platform::Error error = make(
      kObsoleteTransactionOwnsFinderLayerCode,
      "The obsolete icon transaction still owns a Finder-layer journal and cannot be retired by this operation.");
  return error;
}
// Joins both descriptions, commit first, so that neither cause is lost: "A" and "B" end the text
// as "A; B".
platform::Error finderLayerRollbackFailedError(const platform::Error& commitError, const platform::Error& restoreError) {
  return make(kFinderLayerRollbackFailedCode,
              "The application Finder icon layer could not be prepared, and the cache rollback also failed: " +
                  commitError.description + "; " + restoreError.description);
}
platform::Error inventoryFailureError(const std::string& message) { return make(kInventoryFailureCode, message); }
const platform::Error& helperInternalFailureError() {
  static const platform::Error error = make(
      kHelperInternalFailureCode, "Quillet Helper could not complete the request because of an unexpected internal failure.");
  return error;
}
platform::Error helperNotRootError() { return make(kHelperNotRootCode, "The Quillet Helper must run as root."); }

}  // namespace quillet::helper::daemon
