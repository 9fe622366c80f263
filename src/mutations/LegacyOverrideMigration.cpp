// Legacy direct-change records into manual overrides, run when the main window appears.
#include "mutations/LegacyOverrideMigration.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "library/DurableFiles.h"
#include "mutations/IconActionController.h"
#include "rules/AppearanceStore.h"

namespace quillet::mutations {

namespace {

// Compares the listed text with the stored path hints exactly; one match in either list is enough.
// It runs before classification, so a path the document already holds costs no look at the disk.
bool snapshotKnowsPath(const rules::AppearanceSnapshot& snapshot, const rules::Text& path) {
  return std::any_of(snapshot.appliedLedger.begin(), snapshot.appliedLedger.end(),
                     [&path](const rules::AppliedTargetRecord& r) { return r.pathHint == path; }) ||
         std::any_of(snapshot.itemOverrides.begin(), snapshot.itemOverrides.end(),
                     [&path](const rules::ItemIconOverride& o) { return o.pathHint == path; });
}

// The second gate, possible only after classification: it catches an item the document already
// holds under a path hint that differs from the legacy text.
bool snapshotKnowsIdentity(const rules::AppearanceSnapshot& snapshot, const rules::RuleTargetIdentity& identity) {
  return std::any_of(snapshot.itemOverrides.begin(), snapshot.itemOverrides.end(),
                     [&identity](const rules::ItemIconOverride& o) { return o.targetIdentity == identity; }) ||
         std::any_of(snapshot.appliedLedger.begin(), snapshot.appliedLedger.end(),
                     [&identity](const rules::AppliedTargetRecord& r) { return r.targetIdentity == identity; });
}

}  // namespace

// A 64-digit digest gives a 31-character name: 7 for the prefix, 20 digits, 4 for the extension.
// Text shorter than 20 digits is taken whole, since substr clamps the length.
std::string legacyAssetFilename(const std::string& sha256Hex) { return "legacy-" + sha256Hex.substr(0, 20) + ".png"; }

bool dropsLegacyPath(rules::RuleTargetClassificationError::Kind kind) {
  using Kind = rules::RuleTargetClassificationError::Kind;
  switch (kind) {
    case Kind::invalidURL:
    case Kind::missingItem:
    case Kind::symbolicLink:
    case Kind::unsupportedItem:
    case Kind::package:
      return true;
    // Kinds not listed above keep the path pending, so a kind added later is tried again instead
    // of losing the record.
    default:
      return false;
  }
}

void IconActionController::migrateLegacyManualOverrides() {
  const std::shared_ptr<rules::AppearanceStore> store = appearanceStore();
  if (!store) return;
  // A missing version reads as 0 and 0 > 1 is false, so the migration runs; once 2 is stored, it
  // returns here.
  if (defaults_->integer(kLegacyManualOverridesMigrationVersionKey).value_or(0) > kLegacyMigrationLastPendingVersion)
    return;
  for (const char* key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    const bool isApplicationList = std::string_view(key) == kModifiedAppsKey;
    // A copy by value: removeLegacyPath rewrites the stored list during the loop without
    // disturbing this iteration.
    const std::vector<std::string> list = legacyList(key);
    std::set<std::string> seen;
    for (const std::string& path : list) {
      // Removal erases all equal entries at once, and a pending path is not tried twice in one
      // pass.
      if (!seen.insert(path).second) continue;
      // Each finished path leaves the list at once, so progress is kept when a later path stays
      // pending.
      if (!migrateLegacyPath(path, isApplicationList, *store)) removeLegacyPath(path, key);
    }
  }
  completeLegacyMigrationIfDone();
}

// Returns true to keep the path pending and false to take it off the list. False covers both a
// stored override and a path with nothing to migrate. The override is stored last, so an earlier
// pending return leaves none behind.
bool IconActionController::migrateLegacyPath(const std::string& path, bool isApplicationList,
                                             rules::AppearanceStore& store) {
  if (path.empty()) return false;
  if (snapshotKnowsPath(store.snapshot(), rules::Text(path))) return false;

  rules::RuleTarget target;
  try {
    target = makeClassifier().classify(path, {}, true);
  } catch (const rules::RuleTargetClassificationError& error) {
    if (dropsLegacyPath(error.kind())) return false;
    logLegacyMigrationFailure(path, error.what());
    return true;
  } catch (const std::exception& error) {
    logLegacyMigrationFailure(path, error.what());
    return true;
  }

  // A folder or file now standing at an application's path must not receive that application's
  // icon, so the record is kept.
  if (isApplicationList && !target.kind.application()) {
    icons_.error("Legacy application path no longer resolves as an application; it remains pending: {}",
                 {platform::priv(path)});
    return true;
  }
  if (snapshotKnowsIdentity(store.snapshot(), target.identity)) return false;

  const std::filesystem::path item(path);
  // Only entries of the folder list must still show a custom icon; application entries go straight
  // to the snapshot.
  if (!isApplicationList) {
    try {
      if (!legacyTargetHasCustomIcon_(item)) return false;  // the custom icon is gone: nothing left to keep
    } catch (const std::exception& error) {
      logLegacyMigrationFailure(path, error.what());
      return true;
    }
  }

  std::optional<platform::Bytes> png;
  try {
    // An exception and an empty result end the same way, in the single pending message below.
    png = legacyIconDataProvider_(item);
  } catch (const std::exception&) {
    png.reset();
  }
  if (!png) {
    icons_.error("Could not snapshot legacy manual icon for {}; it remains pending", {platform::priv(path)});
    return true;
  }

  const std::string digest = library::sha256HexString(*png);
  const std::string filename = legacyAssetFilename(digest);
  try {
    // The assets directory is created private first; the image is then written beside its final name and
    // renamed over it, so a reader sees either no file or the whole image.
    { library::DirectoryDescriptor created = library::openPrivateDirectory(legacyAssetDirectory_); }
    const std::filesystem::path file = legacyAssetDirectory_ / filename;
    library::DirectoryDescriptor directory = library::openPrivateDirectory(file.parent_path());
    library::writeFileAtomically(*png, filename, directory.get());
  } catch (const std::exception& error) {
    logLegacyMigrationFailure(path, error.what());
    return true;
  }

  // Built only after the image is on disk, so the document does not name an asset whose write
  // failed. If storing throws, the next attempt writes an unchanged image under the same name.
  rules::ItemIconOverride override{target.identity, rules::Text(target.url),
                                   rules::RuleIconReference::managedAsset(filename, digest), rules::Date::now()};
  try {
    store.setItemOverride(std::move(override));
  } catch (const std::exception& error) {
    logLegacyMigrationFailure(path, error.what());
    return true;
  }
  return false;
}

void IconActionController::removeLegacyPath(const std::string& path, const char* listKey) {
  // Reads the list afresh, because earlier removals in the same loop have already changed it;
  // storing the caller's copy would bring those paths back.
  std::vector<std::string> list = legacyList(listKey);
  std::erase(list, path);
  try {
    storeLegacyList(listKey, list);
  } catch (const std::exception& error) {
    // The path stays listed and is taken up again at the next attempt.
    logLegacyMigrationFailure(path, error.what());
  }
}

void IconActionController::completeLegacyMigrationIfDone() {
  // One pending path in either list holds the version back, so the next call goes through both
  // lists again.
  if (!legacyList(kModifiedFoldersKey).empty() || !legacyList(kModifiedAppsKey).empty()) return;
  try {
    defaults_->set(kLegacyManualOverridesMigrationVersionKey, platform::plist::Value(kLegacyMigrationDoneVersion));
  } catch (const std::exception&) {
    // The version stays; with both lists empty the next attempt only stores it again.
  }
}

void IconActionController::logLegacyMigrationFailure(const std::string& path, const std::string& description) const {
  icons_.error("Could not migrate manual icon for {}; it remains pending: {}",
               {platform::priv(path), platform::pub(description)});
}

}  // namespace quillet::mutations
