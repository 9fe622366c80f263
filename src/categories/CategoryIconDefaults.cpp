// The production values of the controller's dependencies.
#include <system_error>

#include "categories/CategoryIconController.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/ContentTypes.h"
#include "platform/NotificationCenter.h"
#include "platform/qt/Workspace.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/apply/ContentTypeCacheEntries.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::categories {

namespace {

using TransactionInspection = CategoryIconController::Dependencies::TransactionInspection;

// Tests whether the identifier ends in ".Local", case-sensitively. For "orvex.Quillet.Local" (19
// characters) the last 6 are compared from position 13 and match, giving "Quillet Local";
// "orvex.Quillet" and an absent identifier give "Quillet". The two names keep the saved icons of
// the two kinds of build in separate directories.
std::string productFolder(const std::optional<std::string>& bundleIdentifier) {
  const std::string suffix = ".Local";
  // The size test must come before compare: for an identifier shorter than the suffix the unsigned
  // subtraction would wrap and compare would throw std::out_of_range.
  if (bundleIdentifier && bundleIdentifier->size() >= suffix.size() &&
      bundleIdentifier->compare(bundleIdentifier->size() - suffix.size(), suffix.size(), suffix) == 0) {
    return "Quillet Local";
  }
  return "Quillet";
}

}  // namespace

std::optional<std::filesystem::path> CategoryIconController::defaultIconsDirectory(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  const std::filesystem::path support = paths.userApplicationSupport();
  // An empty base would turn the path below into a relative one, and the directory would be
  // created under the current working directory.
  if (support.empty()) return std::nullopt;
  const std::filesystem::path directory = support / productFolder(bundleIdentifier) / "CategoryIcons";
  std::error_code error;
  // The result of create_directories is no use as a success test, since it is false when the
  // directory already exists; only the error code tells a failure. This overload also reports file
  // system errors without throwing.
  std::filesystem::create_directories(directory, error);
  if (error) return std::nullopt;
  return directory;
}

// Builds the store of the bridge crash markers. The markers normally sit inside the icon
// directory, so asking for their place also creates that directory as a side effect of
// defaultIconsDirectory.
systemicons::SystemIconReapplyMarkerStore CategoryIconController::defaultReapplyMarkerStore(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths,
    std::shared_ptr<platform::UserDefaults> standardDefaults) {
  std::filesystem::path directory;
  if (const auto icons = defaultIconsDirectory(bundleIdentifier, paths)) {
    directory = *icons / kMarkerDirectoryName;
  } else {
    // Without an icon directory the store still gets a path, derived from its own default
    // directory. Nothing is created here for this path.
    directory = systemicons::SystemIconReapplyMarkerStore::defaultDirectoryURL(bundleIdentifier,
                                                                               paths.userApplicationSupport()) /
                "CategoryIcons" / kMarkerDirectoryName;
  }
  return systemicons::SystemIconReapplyMarkerStore(directory, std::move(standardDefaults), kMarkerLegacyKeyPrefix,
                                                   16384);
}

void CategoryIconController::defaultRefreshSystemProcesses() {
  // A batch holding a single target, closed as soon as that target is added. The completion is
  // empty because nothing here waits for the refresh to end.
  auto batch = systemicons::SystemIconRefreshBatch::make();
  batch->add(systemicons::SystemIconRefreshTarget(kRefreshTargetBundleIdentifier, std::nullopt));
  batch->closeWithCompletion([] {});
}

void CategoryIconController::defaultAnnounceShownIconsChanged() {
  platform::NotificationCenter::defaultCenter().post(systemicons::kRefreshFolderIconsNotification);
}

void CategoryIconController::defaultPrewarm(const std::string& contentType) {
  // An identifier the system does not know has no conformance to decide by, so it is skipped
  // without an error.
  if (!platform::ContentTypes::typeWithIdentifier(contentType)) return;
  // Only the choice between the generic folder and file icon depends on the type; two file types
  // ask for the same icon. The returned image is dropped, as the call is made for its effect
  // alone.
  const bool isFolder = platform::ContentTypes::conforms(contentType, platform::ContentTypes::kFolder);
  (void)platform::Workspace::defaultIcon(
      isFolder ? platform::Workspace::DefaultIconKind::folder : platform::Workspace::DefaultIconKind::file, 32);
}

CategoryIconController::Entries CategoryIconController::defaultRenderEntries(const QImage& image,
                                                                              const std::string& contentType) {
  // The bridge receives the address of this local, so it has to stay in scope until the call below
  // returns.
  const iconservices::BridgeImage bridgeImage(image);
  platform::Error error;
  std::optional<iconservices::StoreUnitRequest> units =
      iconservices::KavroIconServicesBridge::replacementStoreUnitsForImageContentTypeIdentifier(&bridgeImage,
                                                                                              contentType, &error);
  // The bridge reports failure through an empty result and the error it was handed; this turns
  // that into the exception which callers of renderEntries expect.
  if (!units) throw platform::ErrorException(error);
  return Entries(units->begin(), units->end());
}

bool CategoryIconController::defaultIsApprovalRecoveryActive() {
  return systemicons::SystemIconApprovalActivity::shared().isActive();
}

// Fills the closures with production calls. They run long after this function has returned, so
// they capture the identifier, the paths and the defaults by value; capturing the reference
// parameters would leave them dangling.
CategoryIconController::Dependencies CategoryIconController::Dependencies::live(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths,
    std::shared_ptr<platform::UserDefaults> standardDefaults) {
  Dependencies dependencies;
  dependencies.defaults = standardDefaults;
  // The directory is worked out and created again on each call, not once when the dependencies are
  // built.
  dependencies.iconsDirectory = [bundleIdentifier, paths] { return defaultIconsDirectory(bundleIdentifier, paths); };
  dependencies.currentOS = [] { return systemicons::SystemIconService::operatingSystemVersionString(); };
  dependencies.isHelperEnabled = [] { return systemicons::PrivilegedHelperManager::shared().isHelperEnabled(); };
  dependencies.checkHelperAuthorisation = [] { systemicons::checkHelperUserAuthorisation(); };
  dependencies.isApprovalRecoveryActive = defaultIsApprovalRecoveryActive;
  dependencies.beginApprovalTransaction = [] { systemicons::SystemIconApprovalCoordinator::shared().allowNewCycleIfIdle(); };
  dependencies.prewarm = defaultPrewarm;
  dependencies.renderEntries = defaultRenderEntries;
  dependencies.installEntries = [](Entries entries, const std::string& helper, bool allows, Completion completion) {
    systemicons::SystemIconService::installContentTypeIcon(std::move(entries), helper, allows, std::move(completion));
  };
  dependencies.restoreEntries = [](const std::string& helper, bool allows, Completion completion) {
    systemicons::SystemIconService::restoreContentTypeIcon(helper, allows, std::move(completion));
  };
  // Translates the helper's reply, an optional inspection beside an optional error, into the
  // single variant the controller takes. An error wins over an inspection if both are present.
  dependencies.inspectTransaction = [](const std::string& helper,
                                       std::function<void(TransactionInspection)> completion) {
    systemicons::PrivilegedHelperManager::shared().inspectTransaction(
        helper, systemicons::PrivilegedHelperRegistrationPolicy::requireEnabled,
        [completion = std::move(completion)](std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                                             std::optional<platform::Error> error) {
          // This starting value is never delivered, because each of the three branches below
          // replaces it.
          TransactionInspection answer = contract::QuilletIconCacheTransactionState::none;
          if (error) {
            answer = *error;
          } else if (inspection) {
            answer = inspection->state;
          } else {
            // A reply with neither part must count as a failure. Left at none, it would read as
            // the helper holding no record of the identifier, which is a definite answer.
            answer = systemicons::SystemIconService::makeError("The helper did not describe the icon transaction.");
          }
          // The reply is handed over through the main executor to keep the promise that the
          // completion runs on the main thread. Both values are copied into the posted closure,
          // since the locals are gone by the time it runs.
          platform::MainExecutor::shared().post([completion, answer] { completion(answer); });
        });
  };
  dependencies.writeManagedAsset = OverridePersistence::defaultWriteManagedAsset;
  // Captures the same defaults object that was stored above, so the marker store and the
  // controller work on one set of user defaults.
  dependencies.reapplyMarkerStore = [bundleIdentifier, paths, standardDefaults] {
    return defaultReapplyMarkerStore(bundleIdentifier, paths, standardDefaults);
  };
  dependencies.refreshesSystemProcesses = true;
  dependencies.refreshSystemProcesses = defaultRefreshSystemProcesses;
  dependencies.announceShownIconsChanged = defaultAnnounceShownIconsChanged;
  dependencies.logSubsystem = bundleIdentifier.value_or("orvex.Quillet");
  // The coordinator, main executor and clock stay unset, which selects the shared ones. Background
  // loading stays off too, so a caller that wants it must set loadsInBackground before passing the
  // result to make().
  return dependencies;
}

}  // namespace quillet::categories
