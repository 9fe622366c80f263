#pragma once
// All-or-nothing validation of a catalog theme's assignment list against the theme record the user chose: either
// every assignment passes and a validated manifest comes back, or nothing does. Only application targets are
// accepted. Pure; the URL canonicaliser is the catalog client's (NetworkService::canonicalDownloadURL).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CatalogWire.h"
#include "library/CatalogTypes.h"

namespace quillet::mutations {

// Resolves a catalog URL against the catalog's base URL and gives its canonical form, or none.
using CatalogURLCanonicalizer = std::function<std::optional<std::string>(std::string_view)>;

struct ValidatedApplicationAssignment {
  catalog::RemoteThemeAssignment remote;  // as received
  std::string assetSHA256;
  std::string bundleIdentifier;
  std::string canonicalDownloadURL;
  bool operator==(const ValidatedApplicationAssignment&) const;
};

// What one catalog icon must look like everywhere in one assignment set.
struct ValidatedRemoteIconIdentity {
  std::string assetSHA256;
  std::string catalogKey;
  std::string downloadURL;   // canonical
  std::string thumbnailURL;  // canonical
  bool operator==(const ValidatedRemoteIconIdentity&) const = default;
};

struct ValidatedThemeManifest {
  std::int64_t assignmentVersion = 0;
  std::string assignmentManifestSHA256;
  std::vector<ValidatedApplicationAssignment> assignments;  // in the order received
};

inline constexpr std::size_t kMaximumCatalogKeyBytes = 100;
inline constexpr std::size_t kMaximumAssignmentLabelCharacters = 100;  // grapheme clusters
inline constexpr std::size_t kMaximumThemeBundleIdentifierLength = 255;
inline constexpr std::size_t kMaximumCatalogURLBytes = 2048;
inline constexpr std::int64_t kMaximumAssignmentPriority = 1'000'000;
inline constexpr const char* kApplicationBundleTargetKind = "application_bundle";

// The validated manifest, or none on any violation (no reason is given).
std::optional<ValidatedThemeManifest> validateAssignments(const library::RemoteTheme& theme,
                                                          const catalog::ThemeAssignmentsData& data,
                                                          const CatalogURLCanonicalizer& canonicalize);

// Non-empty, ≤ 100 bytes, first byte [0-9a-z], further bytes [a-z0-9-._]; returned unchanged.
std::optional<std::string> validatedCatalogKey(const std::optional<std::string>& key);
// Non-empty, ≤ 100 grapheme clusters, not padded with white space, no control character.
bool isValidAssignmentLabel(std::string_view label);
// ≤ 255 characters, at least two dot-separated pieces of ASCII letters, digits, "-" and "_", each beginning and
// ending with a letter or digit.
bool isValidThemeBundleIdentifier(std::string_view identifier);
// Non-empty, ≤ 2048 bytes, not padded, no control character; its canonical form, itself ≤ 2048 bytes.
std::optional<std::string> canonicalCatalogURL(std::string_view text, const CatalogURLCanonicalizer& canonicalize);

}  // namespace quillet::mutations
