/*
 * Composes the appearance directory and the application search roots from the given Paths, and
 * builds the value objects that carry such settings. Both constructors move their arguments into
 * const members and record their names in ConstructionLog, so a test of build order can read them
 * back.
 */
#include "app/stand_ins/AppearancePersistenceStandIn.h"

#include "app/stand_ins/Common.h"
#include "app/stand_ins/ConstructionLog.h"

namespace quillet::app::stand_ins {

std::filesystem::path AppearancePersistence::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                                 const platform::Paths& paths) {
  // "x.Local" ends in "Quillet Local/Appearance"; another identifier, or none, ends in
  // "Quillet/Appearance".
  return paths.userApplicationSupport() / productFolderName(bundleIdentifier) / "Appearance";
}

AppearancePersistence::AppearancePersistence(std::filesystem::path directory) : directory(std::move(directory)) {
  ConstructionLog::record("AppearancePersistence");
}

std::vector<std::filesystem::path> IconTargetClassifier::defaultInstalledApplicationSearchRoots(
    const std::filesystem::path& homeDirectory, const platform::Paths& paths) {
  // Normalising is textual: a home of "/Users/x/." gives "/Users/x/Applications", no symlink is
  // followed and no folder need exist.
  return {paths.systemApplications().lexically_normal(), paths.resolve("/System/Library/CoreServices").lexically_normal(),
          paths.applications().lexically_normal(), (homeDirectory / "Applications").lexically_normal()};
}

LocalIconTargetScanner::LocalIconTargetScanner(IconTargetClassifier classifier, std::filesystem::path homeDirectory,
                                               int maximumIssues)
    : classifier(std::move(classifier)), homeDirectory(std::move(homeDirectory)), maximumIssues(maximumIssues) {
  ConstructionLog::record("LocalIconTargetScanner");
}

}  // namespace quillet::app::stand_ins
