#pragma once
// The steps the self-test's runs are made of: asking the privileged daemon about the target, reading the saved
// overrides, taking the target's Finder baseline, and judging fresh renderings (a stable baseline, a stable
// marker, the baseline again). Each block returns a value or throws the exact error of its step; the services
// it calls are function objects so that a run (and a test) supplies them.
//
// Seams: applying the marker and restoring the target go through the system icon service's apply and
// restore, which this build does not have yet; RuntimeServices::live() leaves applyReplacement,
// restoreReplacement, savedRestoreInventory and removeSavedOverride empty for them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "maintenance/SystemIconRuntimePreconditions.h"
#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/Bytes.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

struct RuntimeServices {
  using Policy = systemicons::PrivilegedHelperRegistrationPolicy;
  // The daemon: each throws platform::ErrorException with the helper client's error.
  std::function<void(Policy)> preflight;
  std::function<contract::QuilletIconCacheTransactionInspection(const std::string& bundleIdentifier, Policy)> inspect;
  std::function<std::vector<contract::QuilletHelperTransactionInventoryItem>(Policy)> inventory;
  // The system icon service and its override store.
  std::function<systemicons::SystemIconOverrideRestoreInventory()> savedRestoreInventory;
  std::function<void(const std::filesystem::path& imageURL)> applyReplacement;
  std::function<void()> restoreReplacement;
  std::function<void()> removeSavedOverride;
  // The target's generation identifier now (throws when it is not the installed application).
  std::function<std::string()> targetGenerationIdentifier;
  std::function<RenderedImage()> freshRenderProbe;
  std::function<void(std::chrono::milliseconds)> sleep;

  // The shared helper client (each request waited for, at most `requestLimit`), the generation identifier of
  // the host's target, fresh probes of this executable, real sleeps. The four seams above stay empty.
  static RuntimeServices live(const RuntimeHost& host, std::chrono::seconds requestLimit = std::chrono::seconds(600));
};

inline constexpr const char* kApplicationErrorDomain = "orvex.Quillet.IconManager";

// ---- the daemon ----
std::string inspectionStateText(contract::QuilletIconCacheTransactionState state);
contract::QuilletIconCacheTransactionInspection helperInspection(const RuntimeServices& services);
std::vector<InventoryItem> helperInventory(const RuntimeServices& services);
void checkNoUninspectableTransaction(const std::vector<InventoryItem>& inventory);
void checkCommittedEntriesAttested(const contract::QuilletIconCacheTransactionInspection& inspection,
                                   const State& state);
void checkCommittedInventory(const std::vector<InventoryItem>& inventory, const State& state);

// ---- saved overrides ----
void checkNoSavedOverrideIntent(const RuntimeServices& services);
void checkPersistedOverride(const RuntimeServices& services);

// ---- the target ----
// The 32 FinderInfo bytes of the target, absent when it has none.
std::optional<platform::Bytes> readFinderInfo(const RuntimeHost& host);
FinderBaseline finderBaseline(const RuntimeHost& host);
void checkTargetUnchanged(const State& state, const RuntimeHost& host, const RuntimeServices& services);

// ---- renderings ----
RenderedImage stableBaselineRender(const RuntimeServices& services);
RenderedImage stableMarkerRender(const std::string& baselineDigest, const std::vector<std::int64_t>& baselineSignature,
                                 const std::vector<std::int64_t>& markerSignature, const RuntimeServices& services);
RenderedImage baselineReturnProof(const std::string& baselineDigest, const RuntimeServices& services);

// ---- proofs ----
// Whether the restore routine must see a committed replacement undone (from the state and the inspection).
bool committedReplacementFlag(const State& state, contract::QuilletIconCacheTransactionState inspectionState);
void proveRestoreReceipt(const State& state, bool committedReplacement, const RuntimeHost& host,
                         const RuntimeServices& services);
void provePreparedStateUnchanged(const State& state, const RuntimeHost& host, const RuntimeServices& services);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
