// The end of an apply whose entries were prepared under a Finder mask but whose application changed before the
// install: the mask's abort has answered, and the pending override may be discarded only when the mask is known
// to be off again. The bundle operation always ends here, before the report.
#include "systemicons/apply/PreMaskReplyGate.h"
#include "systemicons/apply/PreparationRetry.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::SystemIconService {

platform::Error finderPreparationRollbackUnconfirmedError(const platform::Error& primaryError,
                                                          const platform::Error& abortError) {
  platform::Error error;
  error.domain = kFinderPreMaskErrorDomain;
  error.code = kFinderPreparationRollbackUnconfirmedCode;
  error.description = "The application changed after Finder preparation, and rollback could not be confirmed: " +
                      primaryError.description + "; " + abortError.description;
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, error.description}});
  return error;
}

void abandonFailedFinderPreparation(FinderPreparationAbandon abandon,
                                    std::shared_ptr<const SystemIconApplyServices> services) {
  platform::Error reported;
  if (abandon.abortFailed) {
    // The Finder layer may still be masked: the pending override stays for the pending recovery.
    reported =
        finderPreparationRollbackUnconfirmedError(abandon.primaryError, abandon.abortError.value_or(platform::Error{}));
  } else if (!SystemIconOverrideStore::isValidBundleIdentifier(abandon.bundleIdentifier)) {
    reported = errorObject(
        SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier));
  } else {
    try {
      if (services->overrideStore->discardPendingOverride(abandon.bundleIdentifier, abandon.stagingToken)) {
        reported = abandon.primaryError;
      } else {
        reported = makeError(kPendingChangedBeforeFinderAbandonMessage);
      }
    } catch (...) {
      reported = errorObject(std::current_exception());
    }
  }
  services->endBundleOperation(abandon.bundleIdentifier);
  deliverApplyOutcome(*services, std::move(reported), std::move(abandon.completion));
}

}  // namespace quillet::systemicons::SystemIconService
