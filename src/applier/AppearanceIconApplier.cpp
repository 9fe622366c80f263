#include "applier/AppearanceIconApplier.h"

#include <algorithm>
#include <system_error>

#include "finder/IconManager.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "library/LibraryRecords.h"
#include "platform/MainActor.h"
#include "platform/NotificationCenter.h"
#include "platform/Unicode.h"
#include "applier/AppearanceIconApplierAwaiting.h"
#include "rules/IconTargetClassifier.h"
#include "rules/AppearanceReconciliationScope.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/ProofProgress.h"

namespace quillet::rules {

using ApplyError = AppearanceIconApplier::ApplyError;

// ---- ApplyError ----

ApplyError::ApplyError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

std::string ApplyError::description(Kind kind) {
  switch (kind) {
    case Kind::missingLibraryIcon:
      return "The icon used by this rule is no longer in the library.";
    case Kind::missingManagedAsset:
      return "The artwork used by this rule is unavailable.";
    case Kind::assetIntegrityMismatch:
      return "The saved theme artwork no longer matches its verified download.";
    case Kind::applyFailed:
      return "The icon could not be applied to this item.";
    case Kind::restoreFailed:
      return "The previous icon could not be restored.";
    case Kind::appManagementAuthorizationRequired:
      return "Allow " + library::appDisplayName() +
             " in System Settings > Privacy & Security > App Management, then retry the theme.";
    case Kind::protectedApplicationCacheConflict:
      return "This app\u2019s icon is shared with a registered file type. Reinstall or update the app if its bundled "
             "icon was modified, then retry.";
  }
  return {};
}

AppearanceReconciliationFailureReason ApplyError::failureReason() const {
  switch (kind_) {
    case Kind::appManagementAuthorizationRequired:
      return AppearanceReconciliationFailureReason::appManagementAuthorizationRequired;
    case Kind::protectedApplicationCacheConflict:
      return AppearanceReconciliationFailureReason::protectedApplicationCacheConflict;
    default:
      return AppearanceReconciliationFailureReason::general;
  }
}

// ---- construction ----

std::shared_ptr<AppearanceIconApplier> AppearanceIconApplier::make(Configuration configuration) {
  return std::shared_ptr<AppearanceIconApplier>(new AppearanceIconApplier(std::move(configuration)));
}

AppearanceIconApplier::AppearanceIconApplier(Configuration configuration)
    : configuration_(std::move(configuration)),
      icons_(configuration_.logSubsystem, "icons"),
      timing_(configuration_.logSubsystem, "timing") {
  if (!configuration_.makeRefreshBatch) {
    configuration_.makeRefreshBatch = [] { return finder::SystemIconRefreshBatch::make(); };
  }
  if (!configuration_.schedulePrewarm) {
    configuration_.schedulePrewarm = [](const std::string& bundleIdentifier, const std::string& applicationURL) {
      systemicons::SystemIconService::schedulePrewarm(bundleIdentifier, applicationURL);
    };
  }
}

AppearanceIconApplier::~AppearanceIconApplier() = default;

platform::MainExecutor& AppearanceIconApplier::mainExecutor() const {
  return configuration_.mainExecutor ? *configuration_.mainExecutor : platform::MainExecutor::shared();
}

finder::SystemIconRefreshDisposition AppearanceIconApplier::currentRefreshDisposition() const {
  if (!systemRefreshBatch_) return finder::SystemIconRefreshDisposition::immediate();
  return finder::SystemIconRefreshDisposition{finder::SystemIconRefreshDisposition::Kind::batched, systemRefreshBatch_};
}

std::optional<std::string> AppearanceIconApplier::iconServicesIndexEpoch() const {
  return configuration_.indexEpoch ? configuration_.indexEpoch() : std::nullopt;
}

std::size_t AppearanceIconApplier::applicationsAheadCount() const { return applicationsAhead_.size(); }

bool AppearanceIconApplier::isApplicationAhead(const RuleTargetIdentity& identity) const {
  return std::any_of(applicationsAhead_.begin(), applicationsAhead_.end(),
                     [&](const auto& entry) { return entry.first == identity; });
}

std::vector<std::string> AppearanceIconApplier::pendingChangedItemPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, url] : changedItemsByPath_) paths.push_back(path);
  return paths;
}

// ---- batches ----

void AppearanceIconApplier::beginReconciliationBatch(bool allowsPrivilegedHelperRegistration) {
  if (reconciliationBatchDepth_ != 0) {
    allowsPrivilegedHelperRegistration_ = allowsPrivilegedHelperRegistration_ || allowsPrivilegedHelperRegistration;
  } else {
    systemRefreshBatch_ = configuration_.makeRefreshBatch();
    allowsPrivilegedHelperRegistration_ = allowsPrivilegedHelperRegistration;
  }
  reconciliationBatchDepth_ += 1;
}

QCoro::Task<void> AppearanceIconApplier::endReconciliationBatch() {
  co_await platform::ResumeOnMainActor(mainExecutor());
  if (reconciliationBatchDepth_ <= 0) co_return;
  reconciliationBatchDepth_ -= 1;
  if (reconciliationBatchDepth_ > 0) co_return;
  // Keeps the applier alive while the close awaits.
  std::shared_ptr<AppearanceIconApplier> self = shared_from_this();
  co_await drainApplicationsAhead();
  if (std::shared_ptr<finder::SystemIconRefreshBatch> batch = std::exchange(systemRefreshBatch_, nullptr)) {
    auto awaiter0 = awaiting::CompletionOnMainActor<bool>(
        mainExecutor(), [batch](std::function<void(bool)> done) { batch->closeWithCompletion([done] { done(true); }); },
        true);
    co_await awaiter0;
  }
  flushChangedItems();
  allowsPrivilegedHelperRegistration_ = false;
}

// ---- files and folders ----

QCoro::Task<void> AppearanceIconApplier::apply(RuleIconReference icon, RuleTarget target) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  std::shared_ptr<AppearanceIconApplier> self = shared_from_this();
  if (target.kind.application()) {
    co_await applyApplication(std::move(icon), std::move(target));
    co_return;
  }
  const std::string image = imageURL(icon).string();
  std::shared_ptr<finder::IconManager> manager = configuration_.iconManager;
  if (!manager) throw ApplyError(ApplyError::Kind::applyFailed);
  const std::string url = target.url;
  auto awaiter1 = awaiting::CompletionOnMainActor<bool>(
      mainExecutor(),
      [manager, image, url](std::function<void(bool)> done) { manager->applyIcon(image, url, false, std::move(done)); },
      false);
  const bool applied = co_await awaiter1;
  if (!applied) throw ApplyError(ApplyError::Kind::applyFailed);
  recordChangedItem(url);
}

QCoro::Task<void> AppearanceIconApplier::restore(RuleTarget target) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  std::shared_ptr<AppearanceIconApplier> self = shared_from_this();
  if (std::shared_ptr<ApplicationAhead> ahead = takeApplicationAhead(target.identity)) {
    co_await std::move(ahead->task);
  }
  if (target.kind.application()) {
    co_await restoreApplication(std::move(target));
    co_return;
  }
  std::shared_ptr<finder::IconManager> manager = configuration_.iconManager;
  if (!manager) throw ApplyError(ApplyError::Kind::restoreFailed);
  const std::string url = target.url;
  const bool allows = allowsPrivilegedHelperRegistration_;
  std::shared_ptr<finder::SystemIconRefreshBatch> batch = currentRefreshDisposition().batch;
  auto awaiter2 = awaiting::CompletionOnMainActor<bool>(
      mainExecutor(),
      [manager, url, allows, batch](std::function<void(bool)> done) {
        manager->restoreIcon(url, false, allows, std::nullopt, false, batch,
                             finder::IconManager::BoolCompletion(std::move(done)));
      },
      false);
  const bool restored = co_await awaiter2;
  if (!restored) throw ApplyError(ApplyError::Kind::restoreFailed);
  recordChangedItem(url);
}

// ---- resolving a reference ----

namespace {

bool fileExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool isLowercaseHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::filesystem::path AppearanceIconApplier::imageURL(const RuleIconReference& icon) const {
  const library::IconStorage* storage = configuration_.iconStorage.get();
  if (const auto* library = std::get_if<RuleIconReference::LibraryIcon>(&icon.value)) {
    std::optional<library::Icon> found = storage ? storage->iconForStringID(library->stringID.str()) : std::nullopt;
    std::optional<library::LibraryURL> url = found ? found->localImageURL() : std::nullopt;
    if (!url || !url->isFile || !fileExists(url->path)) throw ApplyError(ApplyError::Kind::missingLibraryIcon);
    return url->path;
  }
  if (const auto* verified = std::get_if<RuleIconReference::VerifiedThemeLibraryIcon>(&icon.value)) {
    if (!isLowercaseHexDigest(verified->sha256.str())) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    std::optional<library::Icon> found = storage ? storage->iconForStringID(verified->stringID.str()) : std::nullopt;
    if (!found) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    std::optional<library::LibraryURL> url = found->localImageURL();
    if (!url || !url->isFile) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    std::optional<platform::Bytes> bytes = storage->readManagedImageData(*found);
    if (!bytes) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    if (library::sha256HexString(*bytes) != verified->sha256.str())
      throw ApplyError(ApplyError::Kind::assetIntegrityMismatch);
    return url->path;
  }
  if (const auto* managed = std::get_if<RuleIconReference::ManagedAsset>(&icon.value)) {
    // A name from the appearance document must stay inside "Assets".
    if (!library::isSafeManagedFilename(managed->filename.str())) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    const std::filesystem::path url = configuration_.appearanceDirectory / "Assets" / managed->filename.str();
    if (!fileExists(url)) throw ApplyError(ApplyError::Kind::missingManagedAsset);
    return url;
  }
  const auto& theme = std::get<RuleIconReference::ThemeAsset>(icon.value);
  // The version and the local file name come from the document (or the catalog): each must be one safe name.
  if (!theme.localFilename || !library::isSafeManagedFilename(theme.localFilename->str()) ||
      !library::isSafeManagedFilename(theme.themeVersion.str()))
    throw ApplyError(ApplyError::Kind::missingManagedAsset);
  const std::filesystem::path url = configuration_.appearanceDirectory / "Themes" / std::to_string(theme.themeID) /
                                    theme.themeVersion.str() / theme.localFilename->str();
  if (!fileExists(url)) throw ApplyError(ApplyError::Kind::missingManagedAsset);
  return url;
}

// ---- changed items ----

void AppearanceIconApplier::recordChangedItem(const std::string& url) {
  if (configuration_.iconManager) configuration_.iconManager->invalidateCachedImages(url);
  const std::string path = url.starts_with("/") ? standardizedPath(url) : url;
  changedItemsByPath_[path] = path;
  if (reconciliationBatchDepth_ == 0) flushChangedItems();
}

void AppearanceIconApplier::flushChangedItems() {
  if (changedItemsByPath_.empty()) return;
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(changedItemsByPath_.size());
  for (const auto& [path, url] : changedItemsByPath_) keyed.emplace_back(platform::unicode::localizedStandardSortKey(path), url);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  changedItemsByPath_.clear();
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& entry : keyed) urls.push_back(library::fileURLString(entry.second));
  platform::NotificationCenter& center =
      configuration_.notificationCenter ? *configuration_.notificationCenter : platform::NotificationCenter::defaultCenter();
  center.post(systemicons::kRefreshFolderIconsNotification, nlohmann::json{{systemicons::kChangedItemsKey, std::move(urls)}});
}

// ---- known application failures ----

void AppearanceIconApplier::throwIfKnownApplicationFailure(const platform::Error& error) {
  if (error.domain == kPrivilegedHelperErrorDomain) throwError(error);
  if (error.domain == kIconHelperErrorDomain && error.code == 7)
    throw ApplyError(ApplyError::Kind::appManagementAuthorizationRequired);
  if (error.domain == kIconServicesErrorDomainName && error.code == 6)
    throw ApplyError(ApplyError::Kind::protectedApplicationCacheConflict);
}

void AppearanceIconApplier::throwError(const platform::Error& error) { throw platform::ErrorException(error); }

}  // namespace quillet::rules
