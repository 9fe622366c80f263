#pragma once
// The system-icon error shapes and the fixed tests by which the apply and restore services recognise the
// errors of the IconServices bridge, the helper client and the daemon's stores. Errors are compared as error
// objects: exact domain text, then the code, then typed user-info values. A missing key, a value of another
// type or another domain answers no; no test throws. Pure functions, safe on any thread.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Error.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"

namespace quillet::systemicons {

inline constexpr const char* kSystemIconsErrorDomain = "orvex.Quillet.SystemIcons";
inline constexpr const char* kIconCacheStoreErrorDomain = "orvex.Quillet.IconCacheStore";
inline constexpr const char* kApplicationFinderLayerStoreErrorDomain = "orvex.Quillet.ApplicationFinderLayerStore";
// The domain given to an exception of the program's own types that carries no error object.
inline constexpr const char* kProgramErrorDomain = "orvex.Quillet.ProgramError";

inline constexpr const char* kUpdatedApplicationRequiresExplicitApplyKey = "QuilletUpdatedApplicationRequiresExplicitApply";
inline constexpr const char* kIconCacheFailureKindKey = "QuilletIconCacheFailureKind";

inline constexpr std::int64_t kSystemIconErrorCode = 1;
inline constexpr std::int64_t kOwnedByProtectedTypeBridgeCode = 6;
inline constexpr std::int64_t kGlobalIconCacheBusyCode = 99;
inline constexpr std::int64_t kRequestedEntriesMissingCode = 19;
inline constexpr std::int64_t kApplicationReplacedDuringFinderTransactionCode = 112;

inline constexpr const char* kUpdatedApplicationRequiresExplicitApplyMessage =
    "This app was updated since its icon was applied. Apply the icon or theme again to update it.";
inline constexpr const char* kApplicationReplacedDuringFinderTransactionMessage =
    "The application was replaced while its Finder icon transaction was active.";
// The daemon's refusal of an install without a mask while it holds the application's Finder layer in a state that
// needs one (a mask issued but not confirmed, an abort or restore in flight); refused before the cache is touched.
inline constexpr std::int64_t kFinderMaskNotConfirmedCode = 112;
inline constexpr const char* kFinderMaskNotConfirmedMessage =
    "The Finder icon mask has not been confirmed for this cache generation.";

enum class SystemIconCachePreparationFailureClass { none, globalCacheBusy, entriesMissing };

namespace SystemIconService {

// Code 1 in the system-icon domain, the message as its localised description.
platform::Error makeError(const std::string& message);
// makeError of the updated-application message, flagged with the Boolean true.
platform::Error updatedApplicationRequiresExplicitApplyError();
// makeError thrown as an ErrorException.
[[noreturn]] void throwError(const std::string& message);

// The error object of any exception: an ErrorException gives its error unchanged; any other exception becomes
// an object of kProgramErrorDomain (code 0) described by what().
platform::Error errorObject(const std::exception& error);
platform::Error errorObject(const std::exception_ptr& error);

bool isUpdatedApplicationRequiresExplicitApply(const platform::Error& error);
bool isIconServicesIdentityDrift(const platform::Error& error);
bool isRetryableMaterialization(const platform::Error& error);
bool shouldRetryAfterBridgeError(const platform::Error& error, bool retryAllowed);
bool shouldRetryRestoreAfterBridgeError(const platform::Error& error, bool firstAllowance, bool secondAllowance);
bool isPriorGenerationBaselineConflict(const platform::Error& error);
bool isApplicationReplacedDuringFinderTransaction(const platform::Error& error);
bool isFinderMaskNotConfirmed(const platform::Error& error);
bool isFinderLayerReplacementUntracked(const platform::Error& error,
                                       const std::vector<contract::QuilletHelperTransactionInventoryItem>& inventory,
                                       const std::string& operationIdentifier);
bool finderPreMaskNeedsRollback(const platform::Error& error);
SystemIconCachePreparationFailureClass cachePreparationFailureClass(const platform::Error& error);

}  // namespace SystemIconService

// finderLayerRollbackConfirmed (the user-info value of the rollback key is the Boolean true, any domain, any
// code) is the helper client's, declared with its Finder-layer mask.

}  // namespace quillet::systemicons
