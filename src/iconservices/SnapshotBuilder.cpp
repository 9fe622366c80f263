// Builds the protected-type snapshot from the registered types and applications, and keeps the last one in
// memory and on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "iconservices/BridgeInternal.h"
#include "platform/MainBundle.h"
#include "platform/iconservices/SimulatedIconServices.h"

namespace quillet::iconservices::detail {
namespace fs = std::filesystem;

namespace {

// The opening, periodic and final progress reports share this label, so they read as one stage
// whose count rises from 0 to the total.
constexpr const char* kVerifyingStage = "Verifying file and folder icon ownership";
// scanCandidate makes two exceptions for this type: its claim may name a resource bundle that
// doesn't exist on disk, and an icon served from CoreTypes needs no provider.
constexpr const char* kMediaBrowserType = "com.apple.ilifemediabrowser.plugin";

// Holds one snapshot at most, so a build for another cache key replaces it. cacheAndPersist takes
// no lock itself and relies on its caller holding the monitor.
std::shared_ptr<KavroProtectedTypeSnapshot> cachedSnapshot;  // guarded by the class monitor

// The two sources are kept beside their union so that the recheck at the end of a build notices a
// type that moved from one source to the other while the union stayed the same.
struct Candidates {
  std::set<std::string> declared;
  std::set<std::string> claimed;
  std::set<std::string> all;
};

// Gives nullopt if either class or either listing is missing, so a list from one source alone
// can't pass as complete.
std::optional<Candidates> computeCandidates() {
  auto typeClass = classNamed("UTType");
  auto recordClass = classNamed("LSApplicationRecord");
  if (!typeClass || !recordClass) return std::nullopt;
  auto declared = declaredItemTypeIdentifiers(typeClass);
  auto claimed = claimedTypeIdentifiers(recordClass);
  if (!declared || !claimed) return std::nullopt;
  Candidates candidates{*declared, *claimed, *declared};
  candidates.all.insert(claimed->begin(), claimed->end());
  // An empty union counts as a failed listing, not as nothing to protect. 16384 types are still
  // accepted, 16385 are not.
  if (candidates.all.empty() || candidates.all.size() > 16384) return std::nullopt;
  return candidates;
}

// Ignores case, so Foo.APP counts. The lambda takes unsigned char because tolower is undefined for
// negative char values.
bool hasAppExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == ".app";
}

// lstat reports a link as a link, so a link to a directory gives false, as does a path that can't
// be examined.
bool isDirectoryNoFollow(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Tests only that the method exists, whatever its signature. scanCandidate uses it to notice a
// newer selector that is present in a form it doesn't accept.
bool hasSelector(const Id& object, std::string_view selector) {
  return object && object->isa()->instanceMethod(selector) != nullptr;
}

// found says that some ancestor is an application directory, even if none has an acceptable
// identifier, so bundleIdentifiers may be empty while found is true.
struct Enclosing {
  std::set<std::string> bundleIdentifiers;
  std::set<std::string> applicationPaths;
  bool found = false;
};

// Walks from the resolved path up to the root and collects each .app directory on the way, the
// path itself included. For /Applications/A.app/Contents/Helpers/B.app/x.icns it records B.app,
// then A.app. nullopt means that the path didn't resolve or that an .app component isn't a
// directory; a path outside any application gives an empty result with found false.
std::optional<Enclosing> enclosingApplicationBundles(const fs::path& url) {
  auto resolved = resolvedExistingFilePath(url);
  if (!resolved) return std::nullopt;
  Enclosing result;
  fs::path current = *resolved;
  // The count only caps the walk. Its normal end is the parent test below, since the root is its
  // own parent.
  for (int step = 0; step < 128; ++step) {
    const std::string text = current.string();
    if (text.size() > 1 && hasAppExtension(current)) {
      if (!isDirectoryNoFollow(current)) return std::nullopt;
      result.applicationPaths.insert(text);
      auto identifier = bundleIdentifierOfBundle(current);
      // The path above is recorded even when the identifier is missing or unacceptable. Paths
      // without any identifier are what later mark a type as unaddressable.
      if (identifier && isAcceptableBundleIdentifier(*identifier)) result.bundleIdentifiers.insert(*identifier);
      result.found = true;
    }
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  return result;
}

// One candidate type of a build; false fails the build.
struct BuildState {
  // Providers are compared with this value so that answers from two generations of the Launch
  // Services database don't end up in one snapshot.
  std::string expectedIdentity;
  std::vector<Id> descriptors;
  // iconIdentities gets an entry from each candidate that scans successfully. The other two are
  // filled only for plain icons, and unaddressableUUIDs only where an application couldn't be
  // matched exactly.
  std::set<std::string> iconIdentities, providerIdentities, unaddressableUUIDs;
  // Both memos lead to icon identities, keyed by application path and by bundle identifier, and
  // last for one build. They hold successes only: an application shared by many types is queried
  // once, a failed or generic answer again each time.
  std::map<std::string, std::string> pathMemo, identifierMemo;
  std::shared_ptr<objc::Class> typeIconClass, bundleIconClass, identifierIconClass;
};

// Examines the icon of one type in stages: check the provider's database and interface, resolve
// it, record the icon identity, then, for a plain icon only, trace its files to applications and
// record their identities or the image UUIDs. state may be partly filled when this returns false,
// which doesn't matter because the caller then drops the whole build.
bool scanCandidate(BuildState& state, const std::string& type) {
  Id icon = newInstance(state.typeIconClass, "initWithType:", runtime()->string(type));
  auto providerValue = checkedSend(icon, "makeResourceProvider", "@");
  if (!providerValue) return false;
  Id provider = objc::idValue(*providerValue);
  auto identity = launchServicesDatabaseIdentity(provider);
  if (!identity || *identity != state.expectedIdentity) return false;
  if (!answers(provider, "record", "@")) return false;
  Id record = objc::idValue(send(provider, "record"));
  if (!record) return false;

  // Two provider interfaces are accepted, but no mixture. A provider with resolveIconResource but
  // without badgeResource fails the newer test, and the presence of the first selector also closes
  // the older branch, so the build fails.
  const bool anyNewer = hasSelector(provider, "resolveIconResource") || hasSelector(provider, "suggestedRecipe") ||
                        hasSelector(provider, "badgeResource");
  const bool newer = answers(provider, "resolveIconResource", "v") && answers(provider, "suggestedRecipe", "@") &&
                     answers(provider, "badgeResource", "@");
  const bool older = !anyNewer && answers(provider, "resolveResources", "v") &&
                     answers(provider, "isDocumentBadge", "c") && answers(provider, "templateIconResource", "@");
  if (!newer && !older) return false;
  for (const char* selector : {"resourcesByResourceKey", "customRecipe", "decorationResources", "iconResource", "record"})
    if (!answers(provider, selector, "@")) return false;
  // Resolving comes after all the signature checks and before the first resource is read, so a
  // provider whose getters can't be used isn't resolved at all.
  send(provider, newer ? "resolveIconResource" : "resolveResources");

  auto resources = objc::as<objc::DictionaryObject>(objc::idValue(send(provider, "resourcesByResourceKey")));
  // An unexpected shape fails the build instead of making the icon non-plain, because a non-plain
  // icon skips the owner search.
  if (!resources || resources->entries.size() > 16) return false;
  Id primary;
  for (const auto& [key, value] : resources->entries) {
    auto text = stringValue(key);
    if (!text || utf16Length(*text) < 1 || utf16Length(*text) > 128 || !value || isNull(value)) return false;
    if (*text == platform::iconservices::kPrimaryResourceKey) primary = value;
  }
  Id decorations = objc::idValue(send(provider, "decorationResources"));
  bool decorated = false;
  if (decorations) {
    const bool collection = objc::as<objc::ArrayObject>(decorations) || objc::as<objc::SetObject>(decorations) ||
                            objc::as<objc::DictionaryObject>(decorations);
    // No decorations and an empty collection both mean undecorated. An object that is no
    // collection can't be judged, so it fails.
    if (!collection) return false;
    decorated = !decorations->enumerate()->empty();
  }
  // Plain means that the primary resource is the whole icon: no custom recipe, exactly one
  // resource and that under the primary key, no decoration, and no suggestion or badge from the
  // interface in use. Two resources, or one under another key, make it non-plain.
  bool plain = objc::idValue(send(provider, "customRecipe")) == nullptr && resources->entries.size() == 1 &&
               !decorated && primary != nullptr;
  if (newer) {
    plain = plain && !objc::idValue(send(provider, "suggestedRecipe")) && !objc::idValue(send(provider, "badgeResource"));
  } else {
    plain = plain && !objc::boolValue(send(provider, "isDocumentBadge")).value_or(false);
  }

  auto iconIdentity = iconIdentityString(icon);
  if (!iconIdentity) return false;
  // Recorded before the plain test, so that composed icons are covered by their own identity
  // although they have no provider search.
  state.iconIdentities.insert(*iconIdentity);
  if (!plain) return true;

  // Where the plain icon comes from.
  enum class Kind { application, claim, declared } kind;
  std::optional<fs::path> resourceURL;
  std::string recordBundleIdentifier;
  // The record's class decides which property names the resource bundle and which ownership rule
  // the switch below applies. Any class outside these three fails the build.
  if (record->isKindOfClassNamed("LSApplicationRecord")) {
    kind = Kind::application;
    if (!answers(record, "bundleIdentifier", "@") || !answers(record, "URL", "@")) return false;
    auto identifier = stringValue(objc::idValue(send(record, "bundleIdentifier")));
    if (!identifier || !isAcceptableBundleIdentifier(*identifier)) return false;
    recordBundleIdentifier = *identifier;
    resourceURL = resolvedExistingFileURL(objc::idValue(send(record, "URL")));
  } else if (record->isKindOfClassNamed("LSClaimRecord")) {
    kind = Kind::claim;
    if (!answers(record, "iconResourceBundleURL", "@")) return false;
    Id value = objc::idValue(send(record, "iconResourceBundleURL"));
    resourceURL = resolvedExistingFileURL(value);
    // For this one type a canonical path is enough, so a claim whose bundle is absent can still
    // reach the CoreTypes comparison below.
    if (!resourceURL && type == kMediaBrowserType) resourceURL = canonicalFileURL(value);
  } else if (record->isKindOfClassNamed("_UTDeclaredTypeRecord")) {
    kind = Kind::declared;
    if (!answers(record, "iconResourceBundleURL", "@")) return false;
    resourceURL = resolvedExistingFileURL(objc::idValue(send(record, "iconResourceBundleURL")));
  } else {
    return false;
  }
  if (!resourceURL) return false;

  std::optional<fs::path> primaryURL;
  // A primary without a url method, or with a nil url, just leaves primaryURL empty. A url that is
  // present but leads to no existing file fails the build.
  if (answers(primary, "url", "@")) {
    Id value = objc::idValue(send(primary, "url"));
    if (value) {
      primaryURL = resolvedExistingFileURL(value);
      if (!primaryURL) return false;
    }
  }

  // The exception holds only if the claim names exactly iLifeMediaBrowserTypes.bundle in CoreTypes
  // and the primary image lies inside CoreTypes, with both CoreTypes and the image protected. The
  // icon then comes from the system and there is no application to look for. If one test fails,
  // the ordinary ownership rules apply.
  if (kind == Kind::claim && type == kMediaBrowserType && primaryURL) {
    auto coreTypes = resolvedExistingFilePath(paths().resolve("/System/Library/CoreServices/CoreTypes.bundle"));
    if (coreTypes && resourceURL->string() == (*coreTypes / "iLifeMediaBrowserTypes.bundle").string() &&
        isSameOrInsidePath(*resourceURL, *coreTypes) && isSameOrInsidePath(*primaryURL, *coreTypes) &&
        isProtectedSystemItem(*coreTypes) && isProtectedSystemItem(*primaryURL))
      return true;  // no providers
  }

  // The resource bundle and the primary image may lie in different applications, so their owners
  // are merged. resourceInsideApplication is taken before the merge and speaks for the resource
  // bundle alone.
  auto owners = enclosingApplicationBundles(*resourceURL);
  if (!owners) return false;
  const bool resourceInsideApplication = owners->found;
  bool primaryInsideApplication = false;
  if (primaryURL) {
    auto more = enclosingApplicationBundles(*primaryURL);
    if (!more) return false;
    owners->bundleIdentifiers.insert(more->bundleIdentifiers.begin(), more->bundleIdentifiers.end());
    owners->applicationPaths.insert(more->applicationPaths.begin(), more->applicationPaths.end());
    primaryInsideApplication = more->found;
  }
  switch (kind) {
    case Kind::application:
      // The record must agree with the disk: its bundle identifier has to be among those read from
      // the enclosing bundles, and its URL has to lie in an application.
      if (!owners->bundleIdentifiers.count(recordBundleIdentifier) || !resourceInsideApplication) return false;
      break;
    case Kind::claim:
      // A claim needs an enclosing application but not an acceptable identifier. Without one it
      // goes on as unaddressable.
      if (owners->bundleIdentifiers.empty() && !resourceInsideApplication && !primaryInsideApplication) return false;
      break;
    case Kind::declared:
      // With no owning identifier, a declared type passes only if its resource bundle is a
      // protected system item. If there are no application paths either, both loops below do
      // nothing and it adds no provider.
      if (owners->bundleIdentifiers.empty() && !isProtectedSystemItem(*resourceURL)) return false;
      break;
  }
  // Applications were found but none can be named. The flag may still be raised later, by a
  // generic bundle icon or by an owner whose identifier lookup fails.
  bool unaddressable = !owners->applicationPaths.empty() && owners->bundleIdentifiers.empty();

  // Identifiers read again from the application directories in the first loop. The second loop
  // tolerates a failed lookup only for one of these.
  std::set<std::string> confirmed;
  for (const std::string& applicationPath : owners->applicationPaths) {
    std::optional<std::string> exactIdentity;
    auto memo = state.pathMemo.find(applicationPath);
    if (memo != state.pathMemo.end()) {
      exactIdentity = memo->second;
    } else {
      auto resolved = resolvedExistingFilePath(applicationPath);
      if (!resolved || !hasAppExtension(*resolved) || !isDirectoryNoFollow(*resolved)) return false;
      if (!methodMatchesSignature(state.bundleIconClass, "initWithBundleURL:", false, "@", 1, {"@"})) return false;
      Id bundleIcon = newInstance(state.bundleIconClass, "initWithBundleURL:", runtime()->fileURL(resolved->string()));
      auto bundleProvider = checkedSend(bundleIcon, "makeResourceProvider", "@");
      if (!bundleProvider) return false;
      Id providerObject = objc::idValue(*bundleProvider);
      if (!answers(providerObject, "record", "@")) return false;
      auto databaseIdentity = launchServicesDatabaseIdentity(providerObject);
      Id bundleRecord = objc::idValue(send(providerObject, "record"));
      auto bundleIconIdentity = iconIdentityString(bundleIcon);
      // Requires the expected database and an icon identity as well. Both record kinds accepted
      // below depend on it.
      const bool sameGeneration = databaseIdentity && *databaseIdentity == state.expectedIdentity && bundleIconIdentity;
      bool generic = false;
      // The exact case: the record's URL must resolve to this very directory. The identity is then
      // kept for further types from the same application.
      if (bundleRecord && bundleRecord->isKindOfClassNamed("LSApplicationRecord") && answers(bundleRecord, "URL", "@")) {
        auto recordURL = resolvedExistingFileURL(objc::idValue(send(bundleRecord, "URL")));
        if (!(recordURL && *recordURL == *resolved && sameGeneration)) return false;
        exactIdentity = *bundleIconIdentity;
        state.pathMemo[applicationPath] = *bundleIconIdentity;
      } else if (bundleRecord && bundleRecord->isKindOfClassNamed("_UTDeclaredTypeRecord") &&
                 answers(bundleRecord, "identifier", "@") && answers(bundleRecord, "iconResourceBundleURL", "@")) {
        // The other accepted answer is the generic application type, served from a protected
        // system bundle. exactIdentity stays empty, which makes the type unaddressable below, and
        // nothing goes into the memo, because this icon isn't specific to the application.
        auto identifier = stringValue(objc::idValue(send(bundleRecord, "identifier")));
        auto bundle = resolvedExistingFileURL(objc::idValue(send(bundleRecord, "iconResourceBundleURL")));
        if (!(identifier && *identifier == "com.apple.application-bundle" && bundle && isProtectedSystemItem(*bundle) &&
              sameGeneration))
          return false;
        generic = true;
      } else {
        return false;
      }
      (void)generic;
    }
    // This second reading must give an identifier already gathered for the type, otherwise the
    // build fails. A missing or unacceptable one passes only if the type is unaddressable by now.
    auto identifier = bundleIdentifierOfBundle(applicationPath);
    if (identifier && isAcceptableBundleIdentifier(*identifier)) {
      if (!owners->bundleIdentifiers.count(*identifier)) return false;
      confirmed.insert(*identifier);
    } else if (!unaddressable) {
      return false;
    }
    if (exactIdentity) {
      state.providerIdentities.insert(*exactIdentity);
    } else {
      unaddressable = true;
    }
  }

  // Owners are looked up by identifier as well as by path, since the two icon classes are asked
  // separately and each identity is recorded on its own.
  for (const std::string& owner : owners->bundleIdentifiers) {
    auto memo = state.identifierMemo.find(owner);
    if (memo != state.identifierMemo.end()) {
      state.providerIdentities.insert(memo->second);
      continue;
    }
    Id identifierIcon;
    if (methodMatchesSignature(state.identifierIconClass, "initWithBundleIdentifier:", false, "@", 1, {"@"}))
      identifierIcon = newInstance(state.identifierIconClass, "initWithBundleIdentifier:", runtime()->string(owner));
    auto databaseIdentity = boundApplicationDatabaseIdentity(identifierIcon, owner);
    auto ownerIconIdentity = iconIdentityString(identifierIcon);
    if (databaseIdentity && *databaseIdentity == state.expectedIdentity && ownerIconIdentity) {
      state.identifierMemo[owner] = *ownerIconIdentity;
      state.providerIdentities.insert(*ownerIconIdentity);
    } else {
      // A failed lookup is tolerated when the bundle on disk was confirmed under this identifier,
      // and the type then falls back to image UUIDs.
      if (!confirmed.count(owner)) return false;
      unaddressable = true;
    }
  }

  // Where an application couldn't be matched exactly, the images of the icon itself are recorded
  // by UUID for the build's descriptors. No UUIDs would leave the type without this substitute, so
  // that fails the build.
  if (unaddressable) {
    auto uuids = iconStoreUnitUUIDs(icon, state.descriptors);
    if (!uuids || uuids->empty()) return false;
    state.unaddressableUUIDs.insert(uuids->begin(), uuids->end());
  }
  return true;
}

// Callers hold the class monitor. The copy in memory is set before the write, whose outcome isn't
// used here.
void cacheAndPersist(const std::shared_ptr<KavroProtectedTypeSnapshot>& snapshot) {
  cachedSnapshot = snapshot;
  persistProtectedTypeSnapshot(*snapshot);
}

}  // namespace

std::optional<std::string> bundleIdentifierOfBundle(const fs::path& bundle) {
  // The bundle's Info.plist, read as the main bundle's is.
  return platform::MainBundle::readInfo(bundle / "Contents" / "MacOS" / "_").identifier;
}

// Links are resolved in the part of the path that exists, and the rest is kept in normal form, so
// a missing file gets a canonical path too. An empty or relative path gives nullopt instead of
// being read against the working directory.
std::optional<fs::path> canonicalFilePath(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  fs::path standardized = standardizedPath(canonical.string());
  if (standardized.empty() || !standardized.is_absolute()) return std::nullopt;
  return standardized;
}

std::optional<fs::path> canonicalFileURL(const Id& object) {
  auto url = objc::as<objc::URLObject>(object);
  if (!url || !url->isFileURL) return std::nullopt;
  return canonicalFilePath(url->path);
}

// Links are already resolved in the canonical path, so lstat serves as the test that the item
// exists.
std::optional<fs::path> resolvedExistingFilePath(const fs::path& path) {
  auto canonical = canonicalFilePath(path);
  if (!canonical) return std::nullopt;
  struct stat status {};
  if (::lstat(canonical->c_str(), &status) != 0) return std::nullopt;
  return canonical;
}

// An object that isn't a file URL and a file URL without an existing file both give nullopt;
// callers can't tell them apart.
std::optional<fs::path> resolvedExistingFileURL(const Id& object) {
  auto url = objc::as<objc::URLObject>(object);
  if (!url || !url->isFileURL) return std::nullopt;
  return resolvedExistingFilePath(url->path);
}

// Judges the resolved path: a link elsewhere that leads into /System counts by its target, and a
// link under /System that leads out doesn't count.
bool isProtectedSystemItem(const fs::path& path) {
  auto resolved = resolvedExistingFilePath(path);
  if (!resolved) return false;
  const std::string macPath = macPathOf(*resolved);
  // The slash in the prefix keeps out a sibling such as /SystemExtra.
  if (macPath != "/System" && !macPath.starts_with("/System/")) return false;
  struct stat status {};
  if (::lstat(resolved->c_str(), &status) != 0) return false;
  // 0022 covers the write bits of group and others, so mode 0755 passes while 0775 and 0757 don't.
  return status.st_uid == 0 && (status.st_mode & 0022) == 0;
}

// Compares text only, so both paths should be canonical already. /a/b.app/x is inside /a/b.app,
// but /a/b.apple isn't, because of the added slash.
bool isSameOrInsidePath(const fs::path& a, const fs::path& b) {
  const std::string x = a.string();
  const std::string y = b.string();
  if (x.empty() || y.empty()) return false;
  return x == y || x.starts_with(y + "/");
}

// Prepares the images for all descriptors in one call, then reads their UUIDs one by one. One
// descriptor without geometry or one image without a readable UUID gives nullopt for the whole
// set. Equal UUIDs merge, so the result can be smaller than the descriptor list.
std::optional<std::set<std::string>> iconStoreUnitUUIDs(const Id& icon, const std::vector<Id>& descriptors) {
  if (descriptors.empty() || !icon || !hasImageFamilyInterface(icon->isa())) return std::nullopt;
  send(icon, "prepareImagesForImageDescriptors:", {runtime()->array(descriptors)});
  std::set<std::string> result;
  for (const Id& descriptor : descriptors) {
    if (!descriptorGeometry(descriptor)) return std::nullopt;
    Id image = objc::idValue(send(icon, "imageForDescriptor:", {descriptor}));
    auto uuid = checkedSend(image, "uuid", "@");
    if (!uuid) return std::nullopt;
    auto text = uuidText(objc::idValue(*uuid));
    if (!text) return std::nullopt;
    result.insert(*text);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// Asks for the provider with the icon resource fallback turned off, and returns its database
// identity only if the record is an application with exactly this identifier. An answer about
// another application therefore gives nullopt.
std::optional<std::string> boundApplicationDatabaseIdentity(const Id& icon, const std::string& bundleIdentifier) {
  auto provider = checkedSend(icon, "_makeResourceProviderAllowIconResourceFallback:", "@", {"c"}, {false});
  if (!provider) return std::nullopt;
  Id providerObject = objc::idValue(*provider);
  auto record = checkedSend(providerObject, "record", "@");
  if (!record) return std::nullopt;
  Id recordObject = objc::idValue(*record);
  if (!recordObject || !recordObject->isKindOfClassNamed("LSApplicationRecord")) return std::nullopt;
  auto identifier = checkedSend(recordObject, "bundleIdentifier", "@");
  if (!identifier || stringValue(objc::idValue(*identifier)) != bundleIdentifier) return std::nullopt;
  return launchServicesDatabaseIdentity(providerObject);
}

// A change of either the database or the descriptor set gives another key, so an older snapshot no
// longer matches. An empty identity gives no key, as snapshots of unknown databases would
// otherwise share one.
std::optional<std::string> snapshotCacheKey(const std::vector<Id>& descriptors, const std::string& databaseIdentity) {
  auto signature = descriptorSetSignature(descriptors);
  if (!signature || databaseIdentity.empty()) return std::nullopt;
  return databaseIdentity + "|" + *signature;
}

// Checks the needed classes and signatures, takes the candidate list, scans each type, then takes
// the list and the database identity again. Null stands for any failure and for a requested stop;
// there is no partial snapshot. Storing the result is left to the callers, which hold the class
// monitor meanwhile.
std::shared_ptr<KavroProtectedTypeSnapshot> buildProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                       const std::string& databaseIdentity,
                                                                       const std::string& cacheKey) {
  BuildState state;
  state.expectedIdentity = databaseIdentity;
  state.descriptors = descriptors;
  state.typeIconClass = classNamed("ISTypeIcon");
  state.identifierIconClass = classNamed("ISBundleIdentifierIcon");
  state.bundleIconClass = classNamed("ISBundleIcon");
  for (const char* name : {"UTType", "LSApplicationRecord", "LSClaimRecord", "_UTDeclaredTypeRecord"})
    if (!classNamed(name)) return nullptr;
  if (!state.typeIconClass || !state.identifierIconClass || !state.bundleIconClass) return nullptr;
  auto candidates = computeCandidates();
  if (!candidates) return nullptr;
  if (!methodMatchesSignature(state.typeIconClass, "initWithType:", false, "@", 1, {"@"}) ||
      !methodMatchesSignature(state.typeIconClass, "makeResourceProvider", false, "@", 0, {}))
    return nullptr;
  // The caller obtained its identity earlier. If the database has changed since, the build ends
  // before the first type is scanned.
  if (publicItemDatabaseIdentity() != databaseIdentity) return nullptr;

  const std::uint64_t total = candidates->all.size();
  reportOwnershipProofProgress(kVerifyingStage, 0, total);
  std::uint64_t k = 0;
  for (const std::string& type : candidates->all) {  // ascending
    // Stop requests are looked for at every sixteenth type, beginning with the first. With 40
    // types that is at k 0, 16 and 32.
    if (k % 16 == 0) {
      if (ownershipProofStopReason() != 0) return nullptr;
      reportOwnershipProofProgress(kVerifyingStage, k, total);
    }
    if (!scanCandidate(state, type)) return nullptr;
    ++k;
  }

  // Applications can come and go during the scan. Unless both lists and the database identity are
  // as they were at the start, the collected identities may describe a mixture, so the build is
  // dropped.
  auto again = computeCandidates();
  if (!again || again->declared != candidates->declared || again->claimed != candidates->claimed) return nullptr;
  if (publicItemDatabaseIdentity() != databaseIdentity) return nullptr;
  if (state.iconIdentities.empty() || state.providerIdentities.empty()) return nullptr;
  reportOwnershipProofProgress(kVerifyingStage, total, total);

  auto snapshot = std::make_shared<KavroProtectedTypeSnapshot>();
  snapshot->cacheKey = cacheKey;
  snapshot->protectedFileTypeIdentifiers = candidates->all;
  snapshot->protectedIconIdentities = state.iconIdentities;
  snapshot->protectedDirectProviderApplicationIdentities = state.providerIdentities;
  snapshot->protectedUnaddressableProviderOutputUUIDs = state.unaddressableUUIDs;
  // Taken after the scan, so the limit in refreshedProtectedTypeSnapshot counts from the end of
  // the build.
  snapshot->builtAt = absoluteTimeNow();
  return snapshot;
}

// Tries memory, then disk, then a new build. A hit in memory depends on the key alone, not on age
// or on the present candidates. The monitor stays held during a build, so a second caller with the
// same key waits and then finds the finished snapshot.
std::shared_ptr<KavroProtectedTypeSnapshot> currentProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                         const std::string& databaseIdentity) {
  auto key = snapshotCacheKey(descriptors, databaseIdentity);
  if (!key) return nullptr;
  std::lock_guard lock(KavroProtectedTypeSnapshot::classMonitor());
  if (cachedSnapshot && cachedSnapshot->cacheKey == *key) return cachedSnapshot;
  auto candidates = computeCandidates();
  if (!candidates) return nullptr;
  // The loader gets the present candidates along with the key. What it returns goes into memory
  // only, as it came from disk.
  if (auto loaded = loadPersistedProtectedTypeSnapshot(*key, candidates->all)) {
    cachedSnapshot = loaded;
    return loaded;
  }
  auto built = buildProtectedTypeSnapshot(descriptors, databaseIdentity, *key);
  if (!built) return nullptr;
  cacheAndPersist(built);
  return built;
}

// Doesn't consult the copy on disk. With allowRecent false it builds in every case, and a failed
// build leaves the previous cached snapshot in place.
std::shared_ptr<KavroProtectedTypeSnapshot> refreshedProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                           const std::string& databaseIdentity,
                                                                           bool allowRecent) {
  auto key = snapshotCacheKey(descriptors, databaseIdentity);
  if (!key) return nullptr;
  std::lock_guard lock(KavroProtectedTypeSnapshot::classMonitor());
  // A snapshot without a positive build time isn't reused. An age of 899 still counts as recent,
  // 900 doesn't.
  if (allowRecent && cachedSnapshot && cachedSnapshot->cacheKey == *key && cachedSnapshot->builtAt > 0 &&
      absoluteTimeNow() - cachedSnapshot->builtAt < 900)
    return cachedSnapshot;
  auto built = buildProtectedTypeSnapshot(descriptors, databaseIdentity, *key);
  if (!built) return nullptr;
  cacheAndPersist(built);
  return built;
}

// Clears memory only, so the next currentProtectedTypeSnapshot call may still load the persisted
// copy.
void resetSnapshotCache() {
  std::lock_guard lock(KavroProtectedTypeSnapshot::classMonitor());
  cachedSnapshot.reset();
}

}  // namespace quillet::iconservices::detail
