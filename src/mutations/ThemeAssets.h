#pragma once
// A theme's icons as the library holds them, in the rule model's terms: the applied theme made from a local
// theme, and the check that every icon an applied theme names is still the library's verified copy of it.
#include "library/IconStorage.h"
#include "rules/RuleModel.h"

namespace quillet::mutations {

// The applied theme of a local theme: one application assignment per entry, each naming the entry's library
// icon with the digest of its image bytes, activated now. Throws library::LocalLibraryError (invalidTheme, or
// invalidImage of an entry whose icon or image the library no longer has).
rules::ActiveIconTheme localThemeAssets(const library::IconStorage& storage, const library::LocalIconTheme& theme);

// Whether every assignment of the theme names a library icon whose image bytes still have the named digest and,
// for a catalog theme (id ≥ 0), whose stored provenance is this theme's id, assignment version and manifest
// digest. An empty theme is not verified.
bool verifyThemeAssetProvenance(const library::IconStorage& storage, const rules::ActiveIconTheme& theme);

}  // namespace quillet::mutations
