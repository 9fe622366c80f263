#pragma once
// The small values of theme application: the catalog's figures for one theme, the phase of a running theme
// action and the action a theme card offers. Plain values, no I/O; safe on any thread.
//
// A prepared theme asset (the library icon that holds a downloaded, verified theme image) is the catalog's
// catalog::PreparedThemeAsset (catalog/MarketplaceStore.h); the theme controller uses that type as it is.
#include <cstdint>
#include <optional>
#include <string>

#include "library/CatalogTypes.h"

namespace quillet::mutations {

// What the catalog announces for one theme, checked for plausibility. Exists only when every figure is present
// and in range: theme id 1…2147483647, assignment count 1…1024, manifest digest 64 lower-case hexadecimal
// characters, assignment version 1…2147483647, icon count 1…1024.
struct RemoteThemeApplicationDescriptor {
  std::int64_t assignmentCount = 0;
  std::string assignmentManifestSHA256;
  std::int64_t assignmentVersion = 0;
  std::int64_t iconCount = 0;

  static constexpr std::int64_t kMaximumAssignmentCount = 1024;
  static constexpr std::int64_t kMaximumIconCount = 1024;
  static constexpr std::int64_t kMaximumIdentifier = 2147483647;

  static std::optional<RemoteThemeApplicationDescriptor> make(const library::RemoteTheme& theme);
  bool operator==(const RemoteThemeApplicationDescriptor&) const = default;
};

// The theme action that is running. preparing and applying always carry the collection (catalog or local
// theme) ID; restoring carries none when an undo restores a state without a theme.
struct ThemeApplicationPhase {
  enum class Kind { preparing, applying, restoring };
  Kind kind = Kind::preparing;
  std::optional<std::int64_t> collectionID;

  static ThemeApplicationPhase preparing(std::int64_t id) { return {Kind::preparing, id}; }
  static ThemeApplicationPhase applying(std::int64_t id) { return {Kind::applying, id}; }
  static ThemeApplicationPhase restoring(std::optional<std::int64_t> id) { return {Kind::restoring, id}; }
  bool operator==(const ThemeApplicationPhase&) const = default;
};

// The primary action of a theme card, in declaration order.
enum class CollectionThemeActionState { use, update, reapply, retry, retryRestore, preparing, applying, restoring, restore };

}  // namespace quillet::mutations
