/*
 * Builds a deduplicated list of applications by listing folders, classifying what they hold and
 * sorting the accepted paths by file name. A candidate passes through the lister, the extension
 * check, symlink resolution, the classifier and the search root placement before its bundle
 * identifier is recorded. The cached list is shared between callers and the background reload, and
 * cacheLock_ guards it; scans run outside that lock, so a slow disk does not block a reader of a
 * list already cached.
 */
#include "finder/ApplicationFoldersManager.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/Dispatch.h"

namespace quillet::finder {

namespace fs = std::filesystem;

namespace {

bool hasAppExtension(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == ".app";
}

}  // namespace

ApplicationFoldersManager::ApplicationFoldersManager(const platform::Paths& paths, std::string homeDirectory,
                                                     rules::IconTargetClassifier classifier, std::string logSubsystem,
                                                     FolderLister lister)
    : systemApplicationsPath(rules::standardizedPath(paths.applications().string())),
      userApplicationsPath(rules::standardizedPath((fs::path(homeDirectory) / "Applications").string())),
      protectedApplicationPaths{rules::standardizedPath(paths.systemApplications().string()),
                                rules::standardizedPath(paths.resolve("/System/Applications/Utilities").string()),
                                rules::standardizedPath(paths.resolve("/System/Library/CoreServices").string())},
      classifier_(std::move(classifier)),
      safariPaths_(rules::safariSystemVolumePaths(paths)),
      app_(std::move(logSubsystem), "app"),
      lister_(lister ? std::move(lister) : FolderLister(listFolder)) {}

ApplicationFoldersManager::FolderListing ApplicationFoldersManager::listFolder(const std::string& folder) {
  FolderListing listing;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A failed increment leaves the iterator at the end and the error set, so the loop stops with
  // the entries gathered so far. A folder that could not be opened skips the loop altogether.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    listing.items.push_back(it->path().string());
  }
  if (error) listing.error = error.message();
  return listing;
}

ApplicationFoldersManager& ApplicationFoldersManager::shared() {
  // The instance is allocated and never destroyed, so a reload still queued while the process
  // exits does not meet a destroyed object.
  static ApplicationFoldersManager* instance = [] {
    const platform::Paths paths = platform::Paths::fromEnvironment();
    return new ApplicationFoldersManager(paths, platform::Paths::home().string(),
                                         rules::IconTargetClassifier::standard(paths));
  }();
  return *instance;
}

std::vector<std::string> ApplicationFoldersManager::applicationFolderURLs() const {
  std::vector<std::string> folders{systemApplicationsPath, userApplicationsPath};
  folders.insert(folders.end(), protectedApplicationPaths.begin(), protectedApplicationPaths.end());
  return folders;
}

std::vector<std::string> ApplicationFoldersManager::scanApplications(const std::vector<std::string>& folders) const {
  std::vector<std::string> roots;
  // Placement is judged against all the folders of this scan, not just the one being listed.
  for (const std::string& folder : folders) roots.push_back(rules::standardizedPath(folder));
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const std::string& folder : folders) {
    std::error_code error;
    if (!fs::exists(folder, error)) continue;
    FolderListing listing = lister_(folder);
    if (listing.error) {
      // User paths stay private in the log. A listing that failed part-way still yields what it listed.
      app_.error("Failed to load apps from {}: {}", {platform::priv(folder), platform::pub(*listing.error)});
      if (listing.items.empty()) continue;
    }
    std::vector<std::string> items = std::move(listing.items);
    // Listing order is arbitrary. Sorting first makes it predictable which of two copies with the
    // same bundle identifier wins within a folder.
    std::sort(items.begin(), items.end());
    // Safari is tried by its fixed path even when the listing lacks it. If the listing has it too,
    // the bundle identifier check below drops the second one.
    if (rules::standardizedPath(folder) == systemApplicationsPath) items.push_back(folder + "/Safari.app");
    for (const std::string& item : items) {
      if (!hasAppExtension(item)) continue;
      const std::string resolved = rules::resolvingSymlinks(item);
      std::optional<rules::RuleTarget> target;
      try {
        target = classifier_.classifyApplication(resolved, {});
      } catch (...) {
        // An item the classifier rejects by throwing is left out, and the scan goes on.
        continue;
      }
      if (!target || !target->kind.application()) continue;
      const std::string bundle = target->kind.application()->bundleIdentifier.str();
      const std::string standardizedItem = rules::standardizedPath(item);
      if (!hasAppExtension(standardizedItem) ||
          !rules::searchRootPlacement(standardizedItem, bundle, roots, safariPaths_)) {
        continue;
      }
      // The link's destination must pass the same test as the listed path, so a link inside a
      // folder cannot bring in an application from a place the rules exclude.
      if (!hasAppExtension(resolved) || !rules::searchRootPlacement(resolved, bundle, roots, safariPaths_)) continue;
      // An identifier is recorded after all the checks, so a rejected copy does not hide an
      // acceptable one in a later folder.
      if (!seen.insert(bundle).second) continue;
      result.push_back(target->url);
    }
  }
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(result.begin(), result.end(), [&](const std::string& a, const std::string& b) {
    return collator.compare(QString::fromStdString(fs::path(a).filename().string()),
                            QString::fromStdString(fs::path(b).filename().string())) < 0;
  });
  return result;
}

std::vector<std::string> ApplicationFoldersManager::combinedApplications() {
  {
    std::lock_guard guard(cacheLock_);
    if (combinedApps_) return *combinedApps_;
  }
  std::vector<std::string> scanned = scanApplications(applicationFolderURLs());
  std::lock_guard guard(cacheLock_);
  // Another caller or a reload may have filled the cache during the scan. Its list is kept, and
  // this scan's result is dropped.
  if (!combinedApps_) combinedApps_ = std::move(scanned);
  return *combinedApps_;
}

void ApplicationFoldersManager::reloadCombinedApplications(std::function<void()> done) {
  // The task captures this, so the manager must outlive it. The callback runs on the global queue
  // with the cache lock released, so it may call combinedApplications.
  platform::DispatchQueue::global(platform::QualityOfService::defaultQoS).async([this, done = std::move(done)] {
    std::vector<std::string> scanned = scanApplications(applicationFolderURLs());
    {
      std::lock_guard guard(cacheLock_);
      combinedApps_ = std::move(scanned);
    }
    if (done) done();
  });
}

ApplicationFoldersManager::FolderKind ApplicationFoldersManager::applicationFolderKind(const std::string& path) const {
  if (path == systemApplicationsPath) return FolderKind::systemApplications;
  if (path == userApplicationsPath) return FolderKind::userApplications;
  if (path == combinedAppsKey) return FolderKind::combined;
  return FolderKind::none;
}

}  // namespace quillet::finder
