/*
 * Builds error objects of the system-icon domain, turns caught exceptions into error objects, and
 * classifies errors by domain, code and typed user-info values. The classifiers rest on two small
 * readers that give nothing for a missing or wrongly typed value, so such a value matches no test.
 * No state is shared: each test only reads its arguments, and callers may ask them in any order.
 */
#include "systemicons/helperclient/SystemIconErrors.h"

#include "iconservices/KavroIconServicesBridge.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::systemicons {

namespace {

// The user-info value of the key when it is a JSON Boolean; anything else reads as absent.
std::optional<bool> booleanValue(const platform::Error& error, const char* key) {
  if (!error.userInfo.is_object()) return std::nullopt;
  auto it = error.userInfo.find(key);
  // The type must match exactly: a number 1 or a text "true" under the key reads as absent, not as
  // true.
  if (it == error.userInfo.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The text counterpart of booleanValue: a value that is not a JSON string reads as absent.
std::optional<std::string> textValue(const platform::Error& error, const char* key) {
  if (!error.userInfo.is_object()) return std::nullopt;
  auto it = error.userInfo.find(key);
  if (it == error.userInfo.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isFlagged(const platform::Error& error, const char* domain, const char* key) {
  // An absent value compares unequal to true, so a missing key and an explicit false both answer
  // no.
  return error.domain == domain && booleanValue(error, key) == true;
}

bool isBridgeOwnershipError(const platform::Error& error) {
  return error.domain == iconservices::kIconServicesErrorDomain && error.code == kOwnedByProtectedTypeBridgeCode;
}

}  // namespace

namespace SystemIconService {

platform::Error makeError(const std::string& message) {
  platform::Error error;
  error.domain = kSystemIconsErrorDomain;
  error.code = kSystemIconErrorCode;
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, message}});
  error.description = message;
  return error;
}

platform::Error updatedApplicationRequiresExplicitApplyError() {
  platform::Error error = makeError(kUpdatedApplicationRequiresExplicitApplyMessage);
  // isUpdatedApplicationRequiresExplicitApply looks for this Boolean, not for the message, so the
  // wording can change without breaking the test.
  error.userInfo[kUpdatedApplicationRequiresExplicitApplyKey] = true;
  return error;
}

void throwError(const std::string& message) { throw platform::ErrorException(makeError(message)); }

platform::Error errorObject(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for other exception types instead of throwing, so
  // they fall through to the generic object below.
  if (auto* carried = dynamic_cast<const platform::ErrorException*>(&error)) return carried->error();
  platform::Error object;
  object.domain = kProgramErrorDomain;
  object.description = error.what();
  object.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, object.description}});
  return object;
}

platform::Error errorObject(const std::exception_ptr& error) {
  try {
    // Rethrowing a null exception pointer is undefined behaviour, so null skips the rethrow and
    // ends at the bare object below.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return errorObject(caught);
  } catch (...) {
  }
  // Reached for a null pointer and for a thrown value not derived from std::exception; neither has
  // a what(), so only the domain is set.
  platform::Error object;
  object.domain = kProgramErrorDomain;
  return object;
}

bool isUpdatedApplicationRequiresExplicitApply(const platform::Error& error) {
  return isFlagged(error, kSystemIconsErrorDomain, kUpdatedApplicationRequiresExplicitApplyKey);
}

bool isIconServicesIdentityDrift(const platform::Error& error) {
  return isFlagged(error, iconservices::kIconServicesErrorDomain, iconservices::kIdentityDriftKey);
}

bool isRetryableMaterialization(const platform::Error& error) {
  return isFlagged(error, iconservices::kIconServicesErrorDomain, iconservices::kRetryableMaterializationKey);
}

bool shouldRetryAfterBridgeError(const platform::Error& error, bool retryAllowed) {
  return retryAllowed && isBridgeOwnershipError(error);
}

// One remaining allowance of the two is enough; with both spent, even an ownership error is not
// retried.
bool shouldRetryRestoreAfterBridgeError(const platform::Error& error, bool firstAllowance, bool secondAllowance) {
  return (firstAllowance || secondAllowance) && isBridgeOwnershipError(error);
}

bool isPriorGenerationBaselineConflict(const platform::Error& error) {
  return error.domain == kIconCacheStoreErrorDomain &&
         textValue(error, kIconCacheFailureKindKey) == std::string("priorGenerationBaselineConflict");
}

// Code 112 is shared with the unconfirmed-mask refusal in the same domain, so only the message
// text tells the two apart. Changing either message on one side alone would make its test answer
// no.
bool isApplicationReplacedDuringFinderTransaction(const platform::Error& error) {
  return error.domain == kApplicationFinderLayerStoreErrorDomain &&
         error.code == kApplicationReplacedDuringFinderTransactionCode &&
         textValue(error, platform::kLocalizedDescriptionKey) ==
             std::string(kApplicationReplacedDuringFinderTransactionMessage);
}

bool isFinderMaskNotConfirmed(const platform::Error& error) {
  return error.domain == kApplicationFinderLayerStoreErrorDomain && error.code == kFinderMaskNotConfirmedCode &&
         textValue(error, platform::kLocalizedDescriptionKey) == std::string(kFinderMaskNotConfirmedMessage);
}

bool isFinderLayerReplacementUntracked(const platform::Error& error,
                                       const std::vector<contract::QuilletHelperTransactionInventoryItem>& inventory,
                                       const std::string& operationIdentifier) {
  // Any other error answers no before the inventory is looked at. For a replacement error, an
  // empty inventory answers yes.
  if (!isApplicationReplacedDuringFinderTransaction(error)) return false;
  for (const auto& item : inventory) {
    if (item.operationIdentifier() == operationIdentifier) return false;
  }
  return true;
}

bool finderPreMaskNeedsRollback(const platform::Error& error) {
  const bool approvalRequired = error.domain == kPrivilegedHelperErrorDomain &&
                                error.code == static_cast<std::int64_t>(PrivilegedHelperFailure::Case::approvalRequired);
  // Rollback is the default for unknown errors. Only two cases skip it: the helper still needs
  // approval, or the error itself confirms that the rollback was done.
  return !approvalRequired && !finderLayerRollbackConfirmed(error);
}

SystemIconCachePreparationFailureClass cachePreparationFailureClass(const platform::Error& error) {
  if (error.domain != kIconCacheStoreErrorDomain) return SystemIconCachePreparationFailureClass::none;
  if (error.code == kGlobalIconCacheBusyCode) return SystemIconCachePreparationFailureClass::globalCacheBusy;
  if (error.code == kRequestedEntriesMissingCode) {
    auto kind = textValue(error, kIconCacheFailureKindKey);
    // Code 19 alone is not enough: without one of these two kinds it falls through to none,
    // whereas code 99 is decided by the code alone.
    if (kind == std::string("requestedEntriesMissing") || kind == std::string("interruptedInstallRecoveredEntriesMissing"))
      return SystemIconCachePreparationFailureClass::entriesMissing;
  }
  return SystemIconCachePreparationFailureClass::none;
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
