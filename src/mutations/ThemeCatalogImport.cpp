// A catalog theme turned into local-theme import entries: its assignments loaded and validated as for an
// apply, its icons stored in the library through the controller's install operations, one entry per
// assignment with the image path of its library icon. Changes no application icon and no published state.
#include <map>

#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/ThemeControllerSupport.h"

namespace quillet::mutations {

QCoro::Task<std::vector<library::LocalThemeImport::Entry>> ThemeApplicationController::prepareCatalogThemeImport(
    library::RemoteTheme theme, catalog::MarketplaceStore& marketplace, library::IconStorage& storage,
    bool previewOnly) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  const std::optional<catalog::ThemeAssignmentsData> data = co_await loadAssignments_(theme.id, false, marketplace);
  if (!data) throw library::LocalLibraryError::invalidTheme();
  const std::optional<ValidatedThemeManifest> manifest = validateAssignments(theme, *data, marketplace);
  if (!manifest) throw library::LocalLibraryError::invalidTheme();

  std::vector<ValidatedApplicationAssignment> assignments = manifest->assignments;
  if (previewOnly && assignments.size() > kPreviewAssignmentCount) assignments.resize(kPreviewAssignmentCount);
  if (assignments.size() > library::kMaximumLocalThemeEntries) throw library::LocalLibraryError::tooLarge();

  const std::vector<const ValidatedApplicationAssignment*> unique = uniqueByDownloadURL(assignments);
  const library::MarketplaceIconInstallPolicy policy = library::MarketplaceIconInstallPolicy::themeAsset(
      library::ThemeAssetProvenance{theme.id, manifest->assignmentVersion, manifest->assignmentManifestSHA256});
  std::map<std::string, catalog::PreparedThemeAsset> prepared;
  if (installIcons_) {
    std::vector<library::RemoteIcon> icons;
    icons.reserve(unique.size());
    for (const ValidatedApplicationAssignment* assignment : unique) icons.push_back(remoteIcon(*assignment));
    const std::optional<std::vector<catalog::PreparedThemeAsset>> assets =
        co_await installIcons_(std::move(icons), marketplace, storage, policy, kThemeByteBudget);
    if (!assets || assets->size() != unique.size()) throw library::LocalLibraryError::cannotSave();
    for (std::size_t i = 0; i < unique.size(); ++i) prepared.insert_or_assign(unique[i]->canonicalDownloadURL, (*assets)[i]);
  } else {
    for (const ValidatedApplicationAssignment* assignment : unique) {
      const std::optional<catalog::PreparedThemeAsset> asset =
          co_await installIcon_(remoteIcon(*assignment), marketplace, storage, policy);
      if (!asset) throw library::LocalLibraryError::invalidImage(assignment->remote.label);
      prepared.insert_or_assign(assignment->canonicalDownloadURL, *asset);
    }
  }

  std::vector<library::LocalThemeImport::Entry> entries;
  entries.reserve(assignments.size());
  for (const ValidatedApplicationAssignment& assignment : assignments) {
    const auto found = prepared.find(assignment.canonicalDownloadURL);
    if (found == prepared.end() || found->second.sha256 != assignment.assetSHA256) {
      throw library::LocalLibraryError::invalidImage(assignment.remote.label);
    }
    // Only a file in the library gives an image path; an icon whose location is a web address has none.
    const std::optional<library::LibraryURL> location = found->second.icon.localImageURL();
    if (!location || !location->isFile || location->path.empty()) {
      throw library::LocalLibraryError::invalidImage(assignment.remote.label);
    }
    entries.push_back(library::LocalThemeImport::Entry{assignment.bundleIdentifier, assignment.remote.label,
                                                       location->path});
  }
  co_return entries;
}

}  // namespace quillet::mutations
