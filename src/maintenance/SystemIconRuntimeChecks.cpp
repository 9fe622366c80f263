/*
 * Gathers evidence about the Activity Monitor icon from the Helper, the saved overrides, Finder
 * metadata and fresh renders, and throws when it disagrees with the recorded State.
 * RuntimeServices turns the Helper's callbacks into blocking calls with a time limit, and the
 * checks reach the Helper only through those function objects. The render waits share one polling
 * loop that needs two matching probes in a row. The two proofs at the end combine the smaller
 * checks: one for a run that was prepared but should have changed nothing, the other for a
 * finished restore.
 */
#include "maintenance/SystemIconRuntimeChecks.h"

#include <sys/xattr.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "finder/FinderIconMetadata.h"
#include "maintenance/SystemIconRuntimeRender.h"
#include "platform/Xattr.h"
#include "systemicons/helperclient/ApplicationIdentity.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using contract::QuilletIconCacheTransactionState;

// Waits for a one-shot reply of the helper client, at most the limit.
template <class T>
T awaitReply(std::future<std::pair<std::optional<T>, std::optional<platform::Error>>> future,
             std::chrono::seconds limit) {
  // A timeout abandons the wait but doesn't cancel the request; the callback may still run later.
  if (future.wait_for(limit) != std::future_status::ready)
    throwRuntimeError("The Helper did not answer within " + std::to_string(limit.count()) + " seconds.");
  // get() may be called only once on a future, so both halves of the pair are taken together. The
  // error is examined before the value, so a reply carrying both counts as a failure.
  auto [value, error] = future.get();
  if (error) throw platform::ErrorException(*error);
  if (!value) throwRuntimeError("The Helper returned no reply.");
  return std::move(*value);
}

// Joins a callback to a future. The box is held by shared_ptr in the callback as well as by the
// waiting call, so a reply that arrives after the timeout still finds a live promise.
template <class T>
struct OneShot {
  std::promise<std::pair<std::optional<T>, std::optional<platform::Error>>> promise;
  std::once_flag once;
  void deliver(std::optional<T> value, std::optional<platform::Error> error) {
    // Setting a promise twice throws std::future_error, so the flag lets the first reply through
    // and ignores later ones.
    std::call_once(once, [&] { promise.set_value({std::move(value), std::move(error)}); });
  }
};

}  // namespace

// Builds the services around the shared Helper manager. The lambdas capture host, the limit and
// the probe options by value, so the result may outlive the arguments passed here.
RuntimeServices RuntimeServices::live(const RuntimeHost& host, std::chrono::seconds requestLimit) {
  RuntimeServices services;
  services.preflight = [requestLimit](Policy policy) {
    auto box = std::make_shared<OneShot<bool>>();
    auto future = box->promise.get_future();
    systemicons::PrivilegedHelperManager::shared().preflight(policy, [box](std::optional<platform::Error> error) {
      // Preflight reports success merely by the absence of an error, while awaitReply treats a
      // missing value as a failure, so success is turned into true.
      box->deliver(error ? std::nullopt : std::optional<bool>(true), error);
    });
    awaitReply(std::move(future), requestLimit);
  };
  services.inspect = [requestLimit](const std::string& bundleIdentifier, Policy policy) {
    using Inspection = contract::QuilletIconCacheTransactionInspection;
    auto box = std::make_shared<OneShot<Inspection>>();
    auto future = box->promise.get_future();
    systemicons::PrivilegedHelperManager::shared().inspectTransaction(
        bundleIdentifier, policy, [box](std::optional<Inspection> inspection, std::optional<platform::Error> error) {
          box->deliver(std::move(inspection), std::move(error));
        });
    return awaitReply(std::move(future), requestLimit);
  };
  services.inventory = [requestLimit](Policy policy) {
    using Items = std::vector<contract::QuilletHelperTransactionInventoryItem>;
    auto box = std::make_shared<OneShot<Items>>();
    auto future = box->promise.get_future();
    systemicons::PrivilegedHelperManager::shared().inventoryTransactions(
        policy, [box](std::optional<Items> items, std::optional<platform::Error> error) {
          box->deliver(std::move(items), std::move(error));
        });
    return awaitReply(std::move(future), requestLimit);
  };
  services.targetGenerationIdentifier = [host] {
    return systemicons::SystemIconService::targetGenerationIdentifier(
        host.targetURL().string(), kTargetBundleIdentifier, platform::Paths::home().string(), host.paths);
  };
  const ProbeOptions probe = ProbeOptions::live(host);
  services.freshRenderProbe = [probe] { return QuilletSystemIconRuntime::freshRenderProbe(probe); };
  services.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return services;
}

// ---- the daemon ----

std::string inspectionStateText(QuilletIconCacheTransactionState state) {
  return std::string(contract::rawText(state));
}

contract::QuilletIconCacheTransactionInspection helperInspection(const RuntimeServices& services) {
  return services.inspect(kTargetBundleIdentifier, RuntimeServices::Policy::requireEnabled);
}

std::vector<InventoryItem> helperInventory(const RuntimeServices& services) {
  std::vector<InventoryItem> items;
  for (const auto& item : services.inventory(RuntimeServices::Policy::requireEnabled)) {
    items.push_back(item.fields());
  }
  return items;
}

void checkNoUninspectableTransaction(const std::vector<InventoryItem>& inventory) {
  for (const InventoryItem& item : inventory)
    if (item.uninspectableReason) throwRuntimeError("The Helper reported an uninspectable transaction.");
}

// Requires the manifested state, the recorded target generation, and the expected UUIDs both as
// entries and as store unit slots. The slot list is compared as a vector, so a different order or
// a repeated UUID fails as well as a missing one.
void checkCommittedEntriesAttested(const contract::QuilletIconCacheTransactionInspection& inspection,
                                   const State& state) {
  std::vector<std::string> slotUUIDs;
  for (const auto& slot : inspection.storeUnitSlots) slotUUIDs.push_back(slot.uuid);
  // The optional generation is tested before it is dereferenced; an absent one counts as a
  // mismatch.
  if (inspection.state != QuilletIconCacheTransactionState::manifested || !inspection.targetGenerationIdentifier ||
      *inspection.targetGenerationIdentifier != state.targetGenerationIdentifier ||
      inspection.entryUUIDs != state.expectedEntryUUIDs || slotUUIDs != state.expectedEntryUUIDs)
    throwRuntimeError("The Helper did not attest the exact committed Activity Monitor cache entries.");
}

void checkCommittedInventory(const std::vector<InventoryItem>& inventory, const State& state) {
  // Runs first so that an uninspectable item gets its own message instead of the general mismatch
  // below.
  checkNoUninspectableTransaction(inventory);
  // The size test has to come first, since it guards every inventory[0] that follows. A second
  // transaction fails the check even when the first matches, and so does an item that carries a
  // Finder layer application path.
  const bool matches = inventory.size() == 1 && inventory[0].operationIdentifier == kTargetBundleIdentifier &&
                       inventory[0].state == "manifested" && inventory[0].targetGenerationIdentifier &&
                       *inventory[0].targetGenerationIdentifier == state.targetGenerationIdentifier &&
                       inventory[0].cacheEntryCount == static_cast<std::int64_t>(state.expectedEntryUUIDs.size()) &&
                       !inventory[0].finderLayerApplicationPath;
  if (!matches) throwRuntimeError("The Helper inventory did not match the committed runtime transaction.");
}

// ---- saved overrides ----

void checkNoSavedOverrideIntent(const RuntimeServices& services) {
  const auto inventory = services.savedRestoreInventory();
  if (!inventory.candidates.empty() || !inventory.unresolvedBundleIdentifiers.empty())
    throwRuntimeError("The runtime VM has persisted or staged Quillet override intent.");
}

void checkPersistedOverride(const RuntimeServices& services) {
  const auto inventory = services.savedRestoreInventory();
  // Exactly one candidate is accepted, and unresolved identifiers fail the check even when that
  // candidate is the right one.
  if (inventory.candidates.size() != 1 || inventory.candidates[0].bundleIdentifier != kTargetBundleIdentifier ||
      !inventory.unresolvedBundleIdentifiers.empty())
    throwRuntimeError("Quillet did not persist the committed Activity Monitor override.");
}

// ---- the target ----

std::optional<platform::Bytes> readFinderInfo(const RuntimeHost& host) {
  const std::string path = host.targetURL().string();
  const std::string name = platform::xattr::linuxName(platform::xattr::kFinderInfo);
  // A null buffer of size 0 asks only for the attribute's length. The l variant reads the path
  // itself and doesn't follow a final symbolic link.
  const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) {
    // A missing attribute is a normal state and gives nullopt; any other error must not be
    // mistaken for it, or the baseline would record no FinderInfo.
    if (errno == ENODATA) return std::nullopt;
    throwPosixError("read Activity Monitor FinderInfo", kTargetPath, errno);
  }
  if (size != 32) throwRuntimeError("Activity Monitor has malformed FinderInfo metadata.");
  platform::Bytes bytes(32);
  const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
  // The attribute can change between the two calls. A failed read reports errno, while a short
  // one, say 16 bytes, sets no errno and is reported as EIO.
  if (got != 32) throwPosixError("read Activity Monitor FinderInfo", kTargetPath, got < 0 ? errno : EIO);
  return bytes;
}

// Takes the snapshot that checkTargetUnchanged later compares as a whole: identity, FinderInfo
// digest and custom icon flag.
FinderBaseline finderBaseline(const RuntimeHost& host) {
  finder::FinderInspection inspection;
  try {
    inspection = finder::FinderIconMetadata::inspect(host.targetURL().string());
  } catch (const finder::FinderIconMetadata::InspectionError& error) {
    // Repackages the inspection failure as a platform error, keeping its kind as the numeric code,
    // so that it leaves here in the same form as a Helper error.
    platform::Error carried;
    carried.domain = "orvex.Quillet.FinderIconMetadata.InspectionError";
    carried.code = static_cast<std::int64_t>(error.kind());
    carried.description = error.what();
    throw platform::ErrorException(std::move(carried));
  }
  const auto finderInfo = readFinderInfo(host);
  FinderBaseline baseline;
  baseline.identity = inspection.identity;
  // Hashed only when the attribute exists, which keeps a missing FinderInfo distinct from one
  // holding 32 zero bytes.
  if (finderInfo) baseline.finderInfoSHA256 = sha256Hex(*finderInfo);
  baseline.hasCustomIcon = inspection.hasCustomIcon;
  return baseline;
}

void checkTargetUnchanged(const State& state, const RuntimeHost& host, const RuntimeServices& services) {
  constexpr const char* kChanged = "Activity Monitor's identity or Finder metadata changed during the runtime test.";
  if (services.targetGenerationIdentifier() != state.targetGenerationIdentifier) throwRuntimeError(kChanged);
  // Compared by equality with a newly taken snapshot, so a FinderInfo attribute that was added,
  // removed or altered is a change even if the bundle's generation is the same.
  if (!(finderBaseline(host) == state.baselineFinder)) throwRuntimeError(kChanged);
}

// ---- renderings ----

namespace {

// The shared loop: take a probe, judge it with the remembered one, return or remember and sleep.
RenderedImage probeLoop(
    const RuntimeServices& services, int limit, std::chrono::milliseconds pause,
    const std::function<bool(const RenderedImage& probe)>& remembers,
    const std::function<bool(const RenderedImage& probe, const std::optional<RenderedImage>& previous)>& ends,
    const char* failure) {
  // Holds the previous probe only if it qualified, so a match always means two consecutive probes.
  std::optional<RenderedImage> remembered;
  for (int pass = 0; pass < limit; ++pass) {
    RenderedImage probe = services.freshRenderProbe();
    // Judged before the probe is remembered; the other way round it would be compared with itself.
    // With digests A, B, B the third pass returns.
    if (ends(probe, remembered)) return probe;
    // A probe that doesn't qualify clears the memory, so equal renders on either side of it don't
    // count as a pair. The condition is evaluated before the move, while probe is still intact.
    remembered = remembers(probe) ? std::optional<RenderedImage>(std::move(probe)) : std::nullopt;
    services.sleep(pause);
  }
  throwRuntimeError(failure);
}

}  // namespace

// Any image may serve as the baseline as long as it repeats. The pauses add up to at most 20 × 300
// ms = 6 seconds, besides the time the probes take.
RenderedImage stableBaselineRender(const RuntimeServices& services) {
  return probeLoop(
      services, 20, std::chrono::milliseconds(300), [](const RenderedImage&) { return true; },
      [](const RenderedImage& probe, const std::optional<RenderedImage>& previous) {
        return previous && previous->rgbaSHA256 == probe.rgbaSHA256;
      },
      "Activity Monitor's baseline icon did not stabilize.");
}

RenderedImage stableMarkerRender(const std::string& baselineDigest, const std::vector<std::int64_t>& baselineSignature,
                                 const std::vector<std::int64_t>& markerSignature, const RuntimeServices& services) {
  // How much the untouched icon already resembles the marker; the threshold below rises with it.
  const double baselineSimilarity = signatureSimilarity(baselineSignature, markerSignature);
  const auto qualifies = [&](const RenderedImage& probe) {
    const double similarity = signatureSimilarity(probe.colorSignature, markerSignature);
    // The image must differ from the baseline, reach 0.82 and beat the baseline's own similarity
    // by 0.12. With a baseline of 0.50 the fixed 0.82 decides; with 0.75 the probe needs 0.87. The
    // margin takes over above 0.70.
    return probe.rgbaSHA256 != baselineDigest && similarity >= 0.82 && similarity >= baselineSimilarity + 0.12;
  };
  return probeLoop(
      services, 60, std::chrono::milliseconds(500), qualifies,
      [&](const RenderedImage& probe, const std::optional<RenderedImage>& previous) {
        // The digest comparison demands the same pixels twice, so two different renders that both
        // resemble the marker are not yet stable. Pauses total at most 30 seconds.
        return qualifies(probe) && previous && previous->rgbaSHA256 == probe.rgbaSHA256;
      },
      "Activity Monitor did not render the stable runtime marker.");
}

RenderedImage baselineReturnProof(const std::string& baselineDigest, const RuntimeServices& services) {
  // Compares exact digests, not signatures: a render that merely looks like the baseline is no
  // proof of return. One matching probe isn't enough either; the next must match too.
  const auto isBaseline = [&](const RenderedImage& probe) { return probe.rgbaSHA256 == baselineDigest; };
  return probeLoop(
      services, 60, std::chrono::milliseconds(500), isBaseline,
      [&](const RenderedImage& probe, const std::optional<RenderedImage>& previous) {
        return isBaseline(probe) && previous && previous->rgbaSHA256 == probe.rgbaSHA256;
      },
      "Activity Monitor did not return to its baseline rendered icon.");
}

// ---- proofs ----

bool committedReplacementFlag(const State& state, QuilletIconCacheTransactionState inspectionState) {
  // Decides whether a replacement was ever committed, for use by proveRestoreReceipt. A recorded
  // applied render settles it whatever the Helper now says.
  if (state.appliedRenderSHA256) return true;
  switch (inspectionState) {
    case QuilletIconCacheTransactionState::manifestedPreSafetyPolicy:
    case QuilletIconCacheTransactionState::manifested:
      return true;
    case QuilletIconCacheTransactionState::restored:
      // A restored receipt proves a commit only if it is new. With baseline "none" and now
      // restored, this run made it; with baseline "restored" it may be the older receipt, so the
      // answer is false.
      return state.baselineHelperInspectionState != "restored";
    default:
      return false;
  }
}

void proveRestoreReceipt(const State& state, bool committedReplacement, const RuntimeHost& host,
                         const RuntimeServices& services) {
  const auto inspection = helperInspection(services);
  // A restored receipt is accepted outright. State none passes only when nothing was committed and
  // the baseline was none too; after a commit it would mean that the receipt is missing.
  const bool accepted = inspection.state == QuilletIconCacheTransactionState::restored ||
                        (inspection.state == QuilletIconCacheTransactionState::none && !committedReplacement &&
                         state.baselineHelperInspectionState == "none");
  if (!accepted) throwRuntimeError("The Helper did not prove a completed restore receipt.");
  const auto inventory = helperInventory(services);
  // Checked before emptiness so that an uninspectable item is named as such. Even with a restored
  // receipt the inventory has to be empty.
  checkNoUninspectableTransaction(inventory);
  if (!inventory.empty()) throwRuntimeError("The runtime VM has an existing active Helper transaction.");
  checkNoSavedOverrideIntent(services);
  checkTargetUnchanged(state, host, services);
}

// Validates the state before anything relies on it, then runs preflight, which throws if the
// Helper isn't ready, ahead of the queries.
void provePreparedStateUnchanged(const State& state, const RuntimeHost& host, const RuntimeServices& services) {
  validateState(state);
  services.preflight(RuntimeServices::Policy::requireEnabled);
  const auto inspection = helperInspection(services);
  // Stricter than the restore proof: the state must equal the baseline text exactly, so a baseline
  // of "none" that now reads "restored" fails here.
  if (inspectionStateText(inspection.state) != state.baselineHelperInspectionState)
    throwRuntimeError("Helper state changed after the runtime test was prepared.");
  const auto inventory = helperInventory(services);
  checkNoUninspectableTransaction(inventory);
  if (!inventory.empty()) throwRuntimeError("The runtime VM has an existing active Helper transaction.");
  checkNoSavedOverrideIntent(services);
  checkTargetUnchanged(state, host, services);
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
