#pragma once
// The applications list of the sidebar: one entry per bundle identifier, gathered from the system and user
// Applications folders and the protected system application folders (first folder wins), sorted by name.
// The list is scanned once and cached under a lock; a reload rescans off the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/Paths.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::finder {

class ApplicationFoldersManager final {
 public:
  enum class FolderKind { systemApplications, userApplications, combined, none };

  static constexpr const char* kCombinedAppsKey = "COMBINED_APPLICATIONS";

  // classifier: the standard configuration for the current user (tests pass their own).
  ApplicationFoldersManager(const platform::Paths& paths, std::string homeDirectory, rules::IconTargetClassifier classifier,
                            std::string logSubsystem = "orvex.Quillet");
  // The process's shared instance for the current user.
  static ApplicationFoldersManager& shared();

  const std::string systemApplicationsPath;
  const std::string userApplicationsPath;
  const std::vector<std::string> protectedApplicationPaths;
  const std::string combinedAppsKey = kCombinedAppsKey;

  std::vector<std::string> applicationFolderURLs() const;
  // Never fails: missing folders are skipped, unreadable ones logged and skipped.
  std::vector<std::string> scanApplications(const std::vector<std::string>& folders) const;
  std::vector<std::string> combinedApplications();
  // Rescans on a global queue and replaces the cached list; done (optional) runs after the replacement.
  void reloadCombinedApplications(std::function<void()> done = {});
  FolderKind applicationFolderKind(const std::string& path) const;

 private:
  rules::IconTargetClassifier classifier_;
  std::string applicationsPathForSafari_;
  std::vector<std::string> safariPaths_;
  platform::Logger app_;
  std::mutex cacheLock_;
  std::optional<std::vector<std::string>> combinedApps_;
};

}  // namespace quillet::finder
