#pragma once
// Stands in for the rule targets and appearance persistence subsystem: the appearance directory, the
// persistence value (which touches no file), the target classifier's fields and the scanner.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Paths.h"

namespace quillet::app::stand_ins {

class AppearancePersistence final {
 public:
  // Application Support + product folder + "Appearance". Creates nothing.
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const platform::Paths& paths);
  explicit AppearancePersistence(std::filesystem::path directory);

  const std::filesystem::path directory;
  const std::string primaryFilename = "appearance-v1.json";
  const std::string backupFilename = "appearance-v1.backup.json";
  const std::string lockFilename = "appearance-v1.lock";
  const std::uint64_t maximumDocumentBytes = 16 * 1024 * 1024;
};

enum class FolderRole { home, desktop, documents, downloads, applications, userApplications };

using ApplicationURLResolver = std::function<std::vector<std::filesystem::path>(const std::string&)>;

struct IconTargetClassifier {
  std::map<std::string, FolderRole> rolePaths;
  std::filesystem::path homeDirectory;
  std::function<void(const std::filesystem::path&)> infoPlistDidRead;
  std::vector<std::filesystem::path> installedApplicationSearchRoots;
  ApplicationURLResolver primaryInstalledApplicationURLResolver;
  ApplicationURLResolver installedApplicationURLCandidatesResolver;
  ApplicationURLResolver fallbackInstalledApplicationURLResolver;

  // "/System/Applications", "/System/Library/CoreServices", "/Applications" and the home's "Applications".
  static std::vector<std::filesystem::path> defaultInstalledApplicationSearchRoots(
      const std::filesystem::path& homeDirectory, const platform::Paths& paths);
};

class LocalIconTargetScanner final {
 public:
  LocalIconTargetScanner(IconTargetClassifier classifier, std::filesystem::path homeDirectory, int maximumIssues);

  const IconTargetClassifier classifier;
  const std::filesystem::path homeDirectory;
  const int maximumIssues;
};

}  // namespace quillet::app::stand_ins
