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

  // The direct, non-hidden entries of a folder (full paths, in listing order), and the error that ended the
  // listing early or kept it from starting, if any.
  struct FolderListing {
    std::vector<std::string> items;
    std::optional<std::string> error;
  };
  using FolderLister = std::function<FolderListing(const std::string& folder)>;
  static FolderListing listFolder(const std::string& folder);

  // classifier: the standard configuration for the current user (tests pass their own). lister: how folders
  // are read (default listFolder; tests inject failures).
  ApplicationFoldersManager(const platform::Paths& paths, std::string homeDirectory, rules::IconTargetClassifier classifier,
                            std::string logSubsystem = "orvex.Quillet", FolderLister lister = listFolder);
  // The process's shared instance for the current user.
  static ApplicationFoldersManager& shared();

  const std::string systemApplicationsPath;
  const std::string userApplicationsPath;
  const std::vector<std::string> protectedApplicationPaths;
  const std::string combinedAppsKey = kCombinedAppsKey;

  std::vector<std::string> applicationFolderURLs() const;
  // Never fails: missing folders are skipped, unreadable ones logged and skipped; a listing that fails part-way
  // is logged and what it listed before the failure is still scanned.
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
  FolderLister lister_;
  std::mutex cacheLock_;
  std::optional<std::vector<std::string>> combinedApps_;
};

}  // namespace quillet::finder
