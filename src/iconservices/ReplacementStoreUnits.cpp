// Replacement store units for an application, produced only while the application's identity, the
// LaunchServices generation and the IconServices index stay unchanged and none of the entries belongs to a
// protected file or folder type.
#include <cmath>

#include "iconservices/BridgeInternal.h"

namespace quillet::iconservices::detail {
namespace {

using platform::Error;

// Renders an image into the cache entries of the target applications and hands them back only
// after checking them against the entries of protected types. buildApplicationStoreUnits makes one
// attempt: it takes a baseline, resolves the targets, reads the protected ownership, renders,
// counts overlaps and then checks that nothing moved meanwhile. An Attempt carries either the
// units or an error, with a mark for failures that a changing system may have caused. The bridge
// methods validate the input, hold the proof scope and repeat a marked failure once.
struct Attempt {
  std::optional<StoreUnitRequest> result;
  std::optional<Error> error;
  bool retryable = false;

  static Attempt failure(Error error, bool retryable = false) {
    Attempt attempt;
    attempt.error = std::move(error);
    attempt.retryable = retryable;
    return attempt;
  }
};

struct MatchResult {
  bool matches = false;
  // Filled in even without a match where it could be read, so the caller can tell a changed
  // database from a plain mismatch.
  std::optional<std::string> currentIdentity;
};

// With a URL the icon must bind to that exact application; without one the bundle identifier is
// enough. In both cases the database identity and the icon identity must equal the expected ones,
// and an absent value never equals a text.
MatchResult iconMatchesResolvedIdentity(const Id& icon, const std::string& bundleIdentifier,
                                        const std::optional<std::filesystem::path>& applicationURL,
                                        const std::shared_ptr<objc::Class>& recordClass,
                                        const std::string& expectedIdentity, const std::string& expectedIconIdentity) {
  MatchResult result;
  std::optional<std::string> iconIdentity;
  if (applicationURL) {
    auto binding = identifierIconBindsToApplication(icon, recordClass, *applicationURL, bundleIdentifier);
    if (!binding) return result;
    result.currentIdentity = binding->databaseIdentity;
    iconIdentity = binding->iconIdentity;
  } else {
    result.currentIdentity = boundApplicationDatabaseIdentity(icon, bundleIdentifier);
    iconIdentity = iconIdentityString(icon);
  }
  result.matches = result.currentIdentity == expectedIdentity && iconIdentity == expectedIconIdentity;
  return result;
}

std::set<std::string> keysOf(const StoreUnitRequest& request) {
  std::set<std::string> keys;
  for (const auto& entry : request) keys.insert(entry.first);
  return keys;
}

// The identifiers must not be empty, since front() is used when a URL is given; the bridge method
// checks this. A failure is marked retryable when the system was seen to change, and is otherwise
// final.
Attempt buildApplicationStoreUnits(const BridgeImage& image, const std::vector<std::string>& bundleIdentifiers,
                                   const std::optional<BridgeURL>& applicationURL, const std::vector<Id>& descriptors) {
  auto cacheClass = classNamed("ISIconCache");
  if (!methodMatchesSignature(cacheClass, "defaultIconCache", true, "@", 0, {}))
    return Attempt::failure(bridgeError(1, "This macOS version does not expose the required IconServices cache."));
  const Id cache = defaultIconCache();
  // The baseline is read before the targets are resolved. F0 stays the reference for the index
  // throughout the attempt, while G0 gives way to G, the identity the targets report.
  const std::optional<std::string> G0 = publicItemDatabaseIdentity();
  const std::optional<std::string> F0 = iconServicesIndexFingerprint(cache);
  if (!G0 || G0->empty() || !F0 || F0->empty())
    return Attempt::failure(bridgeError(1, "Quillet could not establish a stable IconServices ownership baseline."));

  std::string G;
  // Captures G by reference, so it compares with the value held at the time of the call.
  auto drift = [&]() {
    return identitiesDrifted(G, publicItemDatabaseIdentity(), F0, iconServicesIndexFingerprint(cache));
  };
  auto resolve = [&](bool fresh, Error* error) {
    if (applicationURL) return resolveExactApplicationTarget(bundleIdentifiers.front(), *applicationURL, fresh, error);
    return resolveApplicationTargets(bundleIdentifiers, fresh, error);
  };

  // Targets against a stable generation.
  Error resolutionError;
  auto targets = resolve(false, &resolutionError);
  // The second reading, after resolving, brackets the work: a change in between shows as a
  // difference from G0 or F0.
  const auto D1 = publicItemDatabaseIdentity();
  const auto F1 = iconServicesIndexFingerprint(cache);
  const char* resolvedChanged = "IconServices changed while Quillet resolved the application target.";
  // Tested before the targets are looked at, so a resolution that failed because the system
  // changed is retried instead of reported as a bad target.
  if (identitiesDrifted(G0, D1, F0, F1)) return Attempt::failure(bridgeError(1, resolvedChanged), true);
  if (targets) G = targets->databaseIdentity;
  const bool resolvedDrift = !G.empty() && identitiesDrifted(G0, G, F0, F1);
  if (!targets || resolvedDrift) {
    if (resolvedDrift) return Attempt::failure(bridgeError(1, resolvedChanged), true);
    return Attempt::failure(resolutionError);
  }
  // Stricter than the drift tests, which ignore missing values: if F1 could not be read there is
  // no drift, yet it differs from F0, and the attempt ends without a retry.
  if (G.empty() || D1 != G || F1 != F0)
    return Attempt::failure(bridgeError(1, "Quillet could not verify the application against a stable IconServices generation."));

  // Gathers the icon identities found by bundle identifier and by URL; the overlap count later
  // compares this set with the protected identities.
  std::set<std::string> identitySet(targets->iconIdentities.begin(), targets->iconIdentities.end());
  identitySet.insert(targets->urlIconIdentities.begin(), targets->urlIconIdentities.end());

  // The protected-type snapshot and the live ownership.
  auto snapshot = currentProtectedTypeSnapshot(descriptors, G);
  if (!snapshot || snapshot->protectedFileTypeIdentifiers.empty() || snapshot->protectedIconIdentities.empty() ||
      snapshot->protectedDirectProviderApplicationIdentities.empty()) {
    // The identities are read again to tell a changing system, worth a retry, from a snapshot that
    // cannot be built.
    const bool drifted = drift();
    return Attempt::failure(
        bridgeError(1, drifted ? "IconServices changed while Quillet built the ownership snapshot."
                               : "Quillet could not prove ownership of the registered file and folder icon cache. "
                                 "Application icon changes are disabled to protect unrelated items."),
        drifted);
  }
  // Records that the forced rebuild has been used, so that an overlap found later is not answered
  // with a second one in the same attempt.
  bool refreshed = false;
  auto owned = scanLiveOwnedStoreUnits(snapshot.get(), descriptors, G);
  if (!owned) {
    refreshed = true;
    // A scan without an answer may be due to an outdated snapshot, so it is rebuilt once and
    // scanned again before giving up.
    snapshot = refreshedProtectedTypeSnapshot(descriptors, G, true);
    if (snapshot) owned = scanLiveOwnedStoreUnits(snapshot.get(), descriptors, G);
    if (!snapshot || snapshot->protectedFileTypeIdentifiers.empty() || snapshot->protectedIconIdentities.empty() ||
        snapshot->protectedDirectProviderApplicationIdentities.empty() || !owned || owned->empty()) {
      const bool drifted = drift();
      return Attempt::failure(
          bridgeError(1, drifted ? "IconServices changed while Quillet read live cache ownership."
                                 : "Quillet could not read the current file and folder icon cache ownership. "
                                   "Application icon changes are disabled to protect unrelated items."),
          drifted);
    }
  }

  auto recordClass = classNamed("LSApplicationRecord");
  // Checks the targets' icons against the identities they were resolved with. It reads targets by
  // reference, so after the second resolution it checks the new ones. The lists in targets run in
  // parallel, and retryable is written only on a mismatch.
  auto everyTargetMatches = [&](bool& retryable) {
    for (std::size_t i = 0; i < targets->bundleIdentifiers.size(); ++i) {
      std::optional<std::filesystem::path> url;
      if (applicationURL) url = targets->applicationURLs[i];
      auto match = iconMatchesResolvedIdentity(targets->bundleIdentifierIcons[i], targets->bundleIdentifiers[i], url,
                                               recordClass, G, targets->iconIdentities[i]);
      if (!match.matches) {
        retryable = identitiesDrifted(G, match.currentIdentity, F0, iconServicesIndexFingerprint(cache)) || drift();
        return false;
      }
    }
    return true;
  };
  bool retryable = false;
  if (!everyTargetMatches(retryable))
    return Attempt::failure(bridgeError(1, "The LaunchServices application identity changed while Quillet validated cache ownership."),
                            retryable);

  // Re-resolve without any remembered icon.
  Error freshError;
  auto again = resolve(true, &freshError);
  if (!again) return Attempt::failure(freshError);
  if (applicationURL) {
    // An exact target has one application, so its first entries are compared.
    if (again->applicationURLs.front() != targets->applicationURLs.front() || again->iconIdentities.front().empty() ||
        again->urlIconIdentities.front().empty() || again->databaseIdentity != G)
      return Attempt::failure(bridgeError(1, "The exact application identity changed after the protected cache scan."));
  } else {
    // Identifiers and URLs must match in order. For the icon identities the counts are enough,
    // because new values are not refused but added to identitySet below.
    if (again->bundleIdentifiers != targets->bundleIdentifiers || again->applicationURLs != targets->applicationURLs ||
        again->iconIdentities.size() != targets->iconIdentities.size() ||
        again->urlIconIdentities.size() != targets->urlIconIdentities.size() || again->databaseIdentity != G)
      return Attempt::failure(bridgeError(1, "The application identities changed after the protected cache scan."));
  }
  // The identities of both resolutions are kept, so an icon that resolved to a protected entry in
  // either one still counts as an overlap.
  identitySet.insert(again->iconIdentities.begin(), again->iconIdentities.end());
  identitySet.insert(again->urlIconIdentities.begin(), again->urlIconIdentities.end());
  // From here on the freshly resolved icons are used for rendering and for the later match checks.
  targets = std::move(again);

  // Rendering: the bundle-identifier icons, then the bundle-URL icons when they fit.
  auto imageClass = classNamed("IFImage");
  auto storeUnitClass = classNamed("ISStoreUnit");
  StoreUnitRequest result;
  std::uint64_t total = 0;
  std::vector<KavroApplicationCacheLease> leases;
  RenderMemo drawn;  // both renderings draw each geometry of the image once between them
  // The bundle-identifier icons are required: a failure here ends the attempt, unlike the URL
  // icons below.
  if (auto failure = buildApplicationCacheLeases(targets->bundleIdentifierIcons, targets->bundleIdentifierIcons.size(),
                                                 descriptors, cache, image, imageClass, storeUnitClass, result, total,
                                                 leases, &drawn)) {
    const bool again = isRetryableMaterializationError(*failure) || drift();
    return Attempt::failure(*failure, again);
  }
  {
    std::vector<Id> urlIcons;
    auto bundleIconClass = classNamed("ISBundleIcon");
    for (std::size_t i = 0; i < targets->applicationURLs.size(); ++i) {
      const std::string path = targets->applicationURLs[i].string();
      // A remembered icon for this path and database identity is preferred; otherwise one is
      // created. An application that yields neither is left out.
      Id icon = lookUpURLIconLease(targets->bundleIdentifiers[i], path, G);
      if (!icon && methodMatchesSignature(bundleIconClass, "initWithBundleURL:", false, "@", 1, {"@"}))
        icon = newInstance(bundleIconClass, "initWithBundleURL:", runtime()->fileURL(path));
      if (icon) urlIcons.push_back(icon);
    }
    if (!urlIcons.empty()) {
      // The URL icons are rendered into separate containers, so a failure or too many entries
      // leaves the first rendering's units and leases untouched.
      StoreUnitRequest second;
      std::uint64_t secondTotal = total;
      std::vector<KavroApplicationCacheLease> secondLeases;
      auto failure = buildApplicationCacheLeases(urlIcons, 0, descriptors, cache, image, imageClass, storeUnitClass,
                                                 second, secondTotal, secondLeases, &drawn, &result);
      std::set<std::string> together = keysOf(result);
      for (const auto& entry : second) together.insert(entry.first);
      // The limit applies to distinct entries. If the first rendering gave A and B and the second
      // B and C, the union counts 3, not 4.
      if (!failure && together.size() <= kMaximumRequestEntries) {
        // An entry present in both keeps the bytes of the first rendering; in the example above
        // only C is added.
        for (auto& [uuid, bytes] : second)
          if (!result.count(uuid)) result[uuid] = std::move(bytes);
        total = secondTotal;
        leases.insert(leases.end(), secondLeases.begin(), secondLeases.end());
      }
    }
  }
  if (result.empty()) return Attempt::failure(bridgeError(2, "No cache identities were found for this application."));

  // Rendering takes time and may itself touch the cache, so the generation is compared with the
  // baseline again before the entries are judged.
  const auto D2 = publicItemDatabaseIdentity();
  const auto F2 = iconServicesIndexFingerprint(cache);
  if (identitiesDrifted(G, D2, F0, F2))
    return Attempt::failure(bridgeError(1, "IconServices changed while Quillet prepared the application cache entries."), true);
  if (D2 != G || F2 != F0)
    return Attempt::failure(bridgeError(1, "Quillet could not verify a stable IconServices generation after rendering."));

  // Overlaps with the protected types.
  const std::set<std::string> generated = keysOf(result);
  // Counts overlaps in two ways: the targets' icon identities against the protected ones, and the
  // generated entry UUIDs against the live owned units joined with the unaddressable provider
  // outputs.
  auto overlapsWith = [&](const KavroProtectedTypeSnapshot& used, const std::set<std::string>& ownedUnits) {
    std::set<std::string> protectedUUIDs = ownedUnits;
    std::set<std::string> protectedIdentities;
    {
      // The identities are copied under the snapshot's monitor, so the count below runs without
      // holding it.
      std::lock_guard monitor(used.monitor());
      protectedIdentities = used.protectedIconIdentities;
    }
    protectedUUIDs.insert(used.protectedUnaddressableProviderOutputUUIDs.begin(),
                          used.protectedUnaddressableProviderOutputUUIDs.end());
    return countProtectedOverlaps(identitySet, protectedIdentities, used.protectedDirectProviderApplicationIdentities,
                                  generated, protectedUUIDs);
  };
  std::int64_t overlaps = overlapsWith(*snapshot, *owned);
  // An overlap may come from an outdated snapshot, so it is confirmed against a rebuilt one unless
  // this attempt has already rebuilt it. A negative count, meaning the comparison could not be
  // completed, is handled further down.
  if (overlaps >= 1 && !refreshed) {
    auto fresh = refreshedProtectedTypeSnapshot(descriptors, G, true);
    if (!fresh || fresh->protectedFileTypeIdentifiers.empty() || fresh->protectedIconIdentities.empty() ||
        fresh->protectedDirectProviderApplicationIdentities.empty()) {
      const bool drifted = drift();
      return Attempt::failure(bridgeError(1, "Quillet could not refresh ownership of the registered file and folder icon "
                                             "cache. Application icon changes are disabled to protect unrelated items."),
                              drifted);
    }
    auto freshOwned = scanLiveOwnedStoreUnits(fresh.get(), descriptors, G);
    if (!freshOwned || freshOwned->empty()) {
      const bool drifted = drift();
      return Attempt::failure(bridgeError(1, "Quillet could not refresh the current file and folder icon cache "
                                             "ownership. Application icon changes are disabled to protect unrelated items."),
                              drifted);
    }
    bool matchRetryable = false;
    // The rebuild takes time, so the targets are checked again before the new ownership is used.
    if (!everyTargetMatches(matchRetryable))
      return Attempt::failure(bridgeError(1, "The LaunchServices application identity changed while Quillet refreshed cache ownership."),
                              matchRetryable);
    snapshot = fresh;
    owned = freshOwned;
    overlaps = overlapsWith(*snapshot, *owned);
    // The overlap has vanished, so ownership changed during the attempt. The units were prepared
    // under the old state and are dropped; a retry starts from the new one.
    if (overlaps == 0)
      return Attempt::failure(bridgeError(1, "IconServices refreshed cache ownership while Quillet prepared the application target."),
                              true);
  }

  // Repeated after the overlap count because the applications could have changed since the last
  // check.
  bool finalRetryable = false;
  if (!everyTargetMatches(finalRetryable))
    return Attempt::failure(identityDriftError("The LaunchServices application identity changed before Quillet completed the cache request."),
                            finalRetryable);

  // The overlap count is acted on only after this check, so a refusal or an approval is not based
  // on a state that has already passed.
  const StabilityResult stability = finalStabilityCheck(snapshot.get(), cache, G, F0);
  if (!stability.stable) {
    return Attempt::failure(bridgeError(1, stability.drift
                                               ? "IconServices changed while Quillet completed the application ownership proof."
                                               : "Quillet could not verify the final IconServices ownership snapshot."),
                            stability.drift);
  }

  if (overlaps < 0)
    return Attempt::failure(bridgeError(1, "Quillet could not complete the application and file-type cache ownership proof."));
  // A confirmed overlap is final and not retried: replacing these entries would also change the
  // icon of the protected type.
  if (overlaps > 0)
    return Attempt::failure(bridgeError(6, "The application icon resolves to cache entries owned by a registered file or "
                                           "folder type. Quillet refused the change to protect unrelated items."));
  // The leased entries must still be present at the very end; one that has gone may have been
  // replaced by the system, so the attempt is repeated.
  for (const KavroApplicationCacheLease& lease : leases)
    for (const KavroApplicationImageSlot& slot : lease.slots)
      if (!isLiveStoreUnitPresent(slot.uuid))
        return Attempt::failure(retryableMaterializationError("An application cache entry disappeared after the final ownership proof."),
                                true);
  // The one place where result is set, which is how the caller recognises success.
  Attempt success;
  success.result = std::move(result);
  return success;
}


}  // namespace
}  // namespace quillet::iconservices::detail

namespace quillet::iconservices {
using namespace detail;

std::optional<StoreUnitRequest> KavroIconServicesBridge::kavro_replacementStoreUnitsForImage(
    const BridgeImage* image, const std::vector<std::string>& applicationBundleIdentifiers,
    const std::optional<BridgeURL>& applicationURL, platform::Error* error) {
  // Opened before the work starts, so both attempts share one time budget unless an outer scope
  // already set it.
  KavroOwnershipProofScope scope;
  if (failIfIndexWasReset(error)) return std::nullopt;
  try {
    if (!isAvailable()) {
      store(error, bridgeError(1, "This macOS version does not expose the required IconServices runtime."));
      return std::nullopt;
    }
    if (auto gate = storeLocationGateError()) {
      store(error, *gate);
      return std::nullopt;
    }
    // One to eight identifiers are accepted; with a URL there must be exactly one, because the URL
    // names a single application.
    if (!isUsableImage(image) || applicationBundleIdentifiers.empty() || applicationBundleIdentifiers.size() > 8 ||
        (applicationURL && applicationBundleIdentifiers.size() != 1)) {
      store(error, bridgeError(2, "The icon image or target application is invalid."));
      return std::nullopt;
    }
    auto descriptors = renderableIcnsImageDescriptors(error);
    if (!descriptors) return std::nullopt;
    // Prepared once outside the loop, so a retry does not repeat the work.
    const BridgeImage prepared = preparedForRendering(*image);
    // Has no end condition because the second round always returns: the sole continue needs
    // attempt to be 1.
    for (int attempt = 1;; ++attempt) {
      Attempt outcome = buildApplicationStoreUnits(prepared, applicationBundleIdentifiers, applicationURL, *descriptors);
      if (outcome.result) return std::move(outcome.result);
      // Asked before the retry, so a cancelled or timed-out proof does not start a second attempt,
      // and its own message replaces the less exact error of the attempt.
      if (auto stopped = ownershipProofStopError()) {
        store(error, *stopped);
        return std::nullopt;
      }
      if (attempt == 1 && outcome.retryable) continue;
      store(error, outcome.error.value_or(bridgeError(1, "Quillet could not complete the IconServices ownership proof.")));
      return std::nullopt;
    }
  } catch (const objc::RaisedException& exception) {
    // Exceptions raised by the Objective-C runtime become an ordinary error here; C++ exceptions
    // of other types pass through to the caller.
    store(error, rejectedError(exception, "IconServices rejected the request: ", "IconServices rejected the request."));
    return std::nullopt;
  }
}

std::optional<StoreUnitRequest> KavroIconServicesBridge::replacementStoreUnitsForImage(
    const BridgeImage* image, const std::optional<BridgeURL>& targetApplicationURL,
    const std::optional<std::string>& bundleIdentifier, platform::Error* error) {
  // A reset index refuses every rendering before anything else is looked at, arguments included.
  if (failIfIndexWasReset(error)) return std::nullopt;
  // Both the URL and the identifier are needed to name one exact application; without this check
  // the missing optional would be dereferenced below.
  if (!targetApplicationURL || !bundleIdentifier) {
    store(error, bridgeError(2, "The exact application cache target is invalid."));
    return std::nullopt;
  }
  return kavro_replacementStoreUnitsForImage(image, {*bundleIdentifier}, targetApplicationURL, error);
}

// Without a URL the identifiers alone decide the targets, and the application URLs found for them
// must stay the same across both resolutions.
std::optional<StoreUnitRequest> KavroIconServicesBridge::replacementStoreUnitsForImage(
    const BridgeImage* image, const std::vector<std::string>& targetApplicationBundleIdentifiers, platform::Error* error) {
  return kavro_replacementStoreUnitsForImage(image, targetApplicationBundleIdentifiers, std::nullopt, error);
}

}  // namespace quillet::iconservices
