// The cache ownership proof: which store units the icons of protected types own right now.
#include <algorithm>

#include "iconservices/BridgeInternal.h"

namespace quillet::iconservices::detail {

namespace {
// Finds out which store units the icons of protected file types own in the live cache, and answers
// whether given UUIDs are among them. A scan asks the cache about each protected type and
// descriptor and keeps its result in the snapshot, together with the index fingerprint it was
// taken under. While the fingerprint stays the same, later scans reuse that result. The snapshot's
// live fields are shared between threads and are accessed under its monitor. Callers scan first,
// use the result and then check that the index has not moved on.
constexpr const char* kCheckingStage = "Checking the live icon cache";
}

// An empty optional means that ownership could not be proved, not that nothing is owned. The
// fingerprint is read before and after the walk, and a result counts only if both readings agree.
std::optional<std::set<std::string>> scanLiveOwnedStoreUnits(KavroProtectedTypeSnapshot* snapshot,
                                                             const std::vector<Id>& descriptors,
                                                             const std::string& expectedIdentity) {
  if (!snapshot || descriptors.empty() || expectedIdentity.empty()) return std::nullopt;
  // Held for the whole scan: a second thread waits here and can then take the finished result from
  // the snapshot instead of walking the types again.
  std::lock_guard monitor(snapshot->monitor());
  Id cache = defaultIconCache();
  auto fingerprint = iconServicesIndexFingerprint(cache);
  if (!fingerprint) return std::nullopt;
  if (snapshot->liveIndexFingerprint == *fingerprint && snapshot->liveOwnedStoreUnitUUIDs)
    return snapshot->liveOwnedStoreUnitUUIDs;

  auto typeIconClass = classNamed("ISTypeIcon");
  if (!methodMatchesSignature(typeIconClass, "initWithType:", false, "@", 1, {"@"}) ||
      !methodMatchesSignature(typeIconClass, "makeResourceProvider", false, "@", 0, {}))
    return std::nullopt;
  if (!answers(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"}))
    return std::nullopt;

  std::set<std::string> owned;
  std::set<std::string> identities = snapshot->protectedIconIdentities;
  const std::size_t typeCount = snapshot->protectedFileTypeIdentifiers.size();
  if (identities.empty() || typeCount == 0) return std::nullopt;
  // Each type is read twice and so may add two identities at most. With 3 types the limit is 6,
  // and a seventh distinct identity ends the scan. The count starts from the identities the
  // snapshot already holds, not from zero.
  const std::size_t limit = 2 * typeCount;

  std::uint64_t k = 0;
  for (const std::string& type : snapshot->protectedFileTypeIdentifiers) {  // ascending
    // Stop requests and progress are handled at every 16th type: with 40 types that is at 0, 16
    // and 32. A cancellation can thus wait for up to 16 types.
    if (k % 16 == 0) {
      if (ownershipProofStopReason() != 0) return std::nullopt;
      reportOwnershipProofProgress(kCheckingStage, k, typeCount);
    }
    ++k;
    Id icon = newInstance(typeIconClass, "initWithType:", runtime()->string(type));
    Id provider = objc::idValue(send(icon, "makeResourceProvider"));
    // Checked for each type, so a LaunchServices database that changes in the middle of the walk
    // ends the scan instead of mixing two states.
    if (launchServicesDatabaseIdentity(provider) != expectedIdentity) return std::nullopt;
    auto identity = iconIdentityString(icon);
    if (!identity) return std::nullopt;
    identities.insert(*identity);
    if (identities.size() > limit) return std::nullopt;
    for (const Id& descriptor : descriptors) {
      if (!descriptor || isNull(descriptor) || !hasDescriptorGeometryInterface(descriptor->isa())) return std::nullopt;
      Id uuid, token;
      auto found = objc::boolValue(
          send(cache, "findStoreUnitForIcon:descriptor:UUID:validationToken:", {icon, descriptor, &uuid, &token}));
      // A miss only means that the cache holds no unit for this pair, so the scan goes on. A hit
      // whose UUID cannot be read ends it, since an owned unit would otherwise go unreported.
      if (!found.value_or(false)) continue;
      auto text = uuidText(uuid);
      if (!text) return std::nullopt;
      owned.insert(*text);
    }
    // Read again because the identity may have changed during the lookups; both readings are kept.
    auto again = iconIdentityString(icon);
    if (!again) return std::nullopt;
    identities.insert(*again);
    if (identities.size() > limit) return std::nullopt;
  }

  if (publicItemDatabaseIdentity() != expectedIdentity) return std::nullopt;
  // An index that changed during the walk makes the collected set unreliable, and an empty set is
  // treated as a failed proof.
  if (iconServicesIndexFingerprint(cache) != *fingerprint || owned.empty()) return std::nullopt;
  // The snapshot is written only after all checks have passed, so an abandoned scan leaves its
  // earlier state untouched.
  snapshot->protectedIconIdentities = identities;
  snapshot->liveIndexFingerprint = *fingerprint;
  snapshot->liveOwnedStoreUnitUUIDs = owned;
  return owned;
}

// Copies the recorded fingerprint under the monitor and reads the current one after releasing it.
// A snapshot without a completed scan has an empty fingerprint and never matches.
bool snapshotMatchesLiveIndex(KavroProtectedTypeSnapshot* snapshot) {
  if (!snapshot) return false;
  if (!methodMatchesSignature(classNamed("ISIconCache"), "defaultIconCache", true, "@", 0, {})) return false;
  std::string live;
  {
    std::lock_guard monitor(snapshot->monitor());
    live = snapshot->liveIndexFingerprint;
  }
  auto current = iconServicesIndexFingerprint(defaultIconCache());
  return !live.empty() && current && *current == live;
}

// Reports two separate facts: drift, when identitiesDrifted finds a change against the expected or
// the recorded values, and stable, when everything is present and equal. Both can be false, for
// instance when a value is missing and no drift was found.
StabilityResult finalStabilityCheck(KavroProtectedTypeSnapshot* snapshot, const Id& cache,
                                    const std::optional<std::string>& expectedIdentity,
                                    const std::optional<std::string>& expectedFingerprint) {
  std::optional<std::string> live;
  if (snapshot) {
    std::lock_guard monitor(snapshot->monitor());
    live = snapshot->liveIndexFingerprint;
  }
  auto identity = publicItemDatabaseIdentity();
  auto fingerprint = iconServicesIndexFingerprint(cache);
  StabilityResult result;
  result.drift = identitiesDrifted(expectedIdentity, identity, expectedFingerprint, fingerprint) ||
                 identitiesDrifted(expectedIdentity, identity, live, fingerprint);
  auto nonEmptyEqual = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && !a->empty() && b && *a == *b;
  };
  // If the expected and recorded fingerprints are both "A" and the index now gives "A", this part
  // holds; a recorded "B" breaks it. Two empty strings do not count as equal, and without a
  // snapshot there is no recorded value, so the result cannot be stable.
  result.stable = !result.drift && nonEmptyEqual(expectedIdentity, identity) &&
                  nonEmptyEqual(expectedFingerprint, fingerprint) && nonEmptyEqual(live, fingerprint);
  return result;
}

}  // namespace quillet::iconservices::detail

namespace quillet::iconservices {
using namespace detail;

// Intersects the requested UUIDs with those owned by protected types, and returns the answer only
// if the index still matches the scan it rests on. An empty list is a valid answer: none is
// shared.
std::optional<std::vector<std::string>> KavroIconServicesBridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(
    const nlohmann::json& uuids, platform::Error* error) {
  KavroOwnershipProofScope scope;
  if (failIfIndexWasReset(error)) return std::nullopt;
  try {
    if (!isAvailable() || !uuids.is_array() || uuids.empty() || uuids.size() > 64) {
      store(error, bridgeError(2, "The cache UUID set to classify is invalid."));
      return std::nullopt;
    }
    std::set<std::string> requested;
    for (const auto& entry : uuids) {
      if (!entry.is_string()) {
        store(error, bridgeError(2, "The cache UUID set to classify is invalid."));
        return std::nullopt;
      }
      const std::string text = entry.get<std::string>();
      auto parsed = objc::parseUUID(text);
      const bool canonical = parsed && objc::UUIDObject(nullptr, *parsed).uuidString() == text;
      // The insertion doubles as the duplicate test, since it reports false for a UUID already in
      // the set.
      if (!canonical || !requested.insert(text).second) {
        store(error, bridgeError(2, "Cache UUIDs must be unique canonical uppercase UUID strings."));
        return std::nullopt;
      }
    }
    auto descriptors = icnsImageDescriptors();
    if (!descriptors || descriptors->empty() || descriptors->size() > 64) {
      store(error, bridgeError(1, "IconServices returned an unsupported descriptor collection."));
      return std::nullopt;
    }
    // A missing identity becomes an empty string, which the scan refuses, so it ends in the error
    // below.
    const std::string identity = publicItemDatabaseIdentity().value_or("");
    auto snapshot = refreshedProtectedTypeSnapshot(*descriptors, identity, false);
    std::optional<std::set<std::string>> owned;
    if (snapshot) owned = scanLiveOwnedStoreUnits(snapshot.get(), *descriptors, identity);
    if (!snapshot || !owned || owned->empty()) {
      // If the proof was stopped, that reason is reported in place of the general message.
      store(error, ownershipProofStopError().value_or(
                       bridgeError(1, "Quillet could not prove ownership of the registered file and folder icon cache.")));
      return std::nullopt;
    }
    std::set<std::string> protectedUUIDs = *owned;
    // These UUIDs come from the snapshot and not from the live scan, so they have to be added to
    // the protected set separately.
    protectedUUIDs.insert(snapshot->protectedUnaddressableProviderOutputUUIDs.begin(),
                          snapshot->protectedUnaddressableProviderOutputUUIDs.end());
    std::vector<std::string> shared;
    for (const std::string& uuid : requested)
      if (protectedUUIDs.count(uuid)) shared.push_back(uuid);
    // Comes after the comparison so that a change of the index up to this point discards the
    // answer.
    if (!snapshotMatchesLiveIndex(snapshot.get())) {
      store(error, bridgeError(1, "The IconServices cache index changed while Quillet was validating legacy cache "
                                  "ownership. Try again."));
      return std::nullopt;
    }
    std::sort(shared.begin(), shared.end());
    return shared;
  } catch (const objc::RaisedException& exception) {
    store(error, rejectedError(exception, "IconServices rejected the request: ", "IconServices rejected the request."));
    return std::nullopt;
  }
}

// Builds or fetches the snapshot ahead of time. Failures, raised exceptions included, come back as
// plain false without an error value.
bool KavroIconServicesBridge::prewarmOwnershipProof() {
  if (indexWasReset()) return false;
  try {
    if (!isAvailable()) return false;
    auto descriptors = icnsImageDescriptors();
    auto identity = publicItemDatabaseIdentity();
    if (!descriptors || descriptors->empty() || !identity || identity->empty()) return false;
    return currentProtectedTypeSnapshot(*descriptors, *identity) != nullptr;
  } catch (const objc::RaisedException&) {
    return false;
  }
}

}  // namespace quillet::iconservices
