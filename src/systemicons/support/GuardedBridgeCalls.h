#pragma once
// The thin wrappers through which the system icon services reach the IconServices bridge: the durable
// crash-marker guard around the riskiest calls (work interrupted twice on one operating-system build is
// skipped there from then on), the marker version tests, the one-time ownership-proof budget and progress
// handler, the replacement-store-unit and legacy-restore wrappers, and delivery on the system-icons queue.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/support/SupportRoles.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/support/VerifiedInstallLedger.h"

namespace quillet::systemicons {

inline constexpr const char* kOwnershipProofPrewarmKey = "prewarm.ownership-proof";
inline constexpr const char* kInvalidSavedOverrideImageMessage = "A saved system icon override is not a valid image.";
inline constexpr const char* kNoLegacySlotsMessage = "The Helper returned no legacy cache slots to authorize.";
inline constexpr const char* kLegacySlotsNotReproducedMessage =
    "IconServices did not reproduce the exact legacy cache slots reported by the Helper.";

// The bridge roles the wrappers use (SupportRoles.h); live() is the process's bridge, the shared proof progress
// and the legacy rasteriser. Without a bridge the ownership proof counts as not passed and no budget or handler
// is set (the store-unit wrappers need one); without a progress nothing is reported or cleared; without a
// normaliser a legacy image is used as decoded.
struct BridgeCalls {
  std::shared_ptr<IconServicesBridge> bridge;
  std::shared_ptr<OwnershipProofProgressReport> progress;
  std::shared_ptr<LegacyImageNormalizer> legacyImages;

  static BridgeCalls live();
};

namespace SystemIconService {

// The process's operating-system version text: "Version <release> (Build <build>)" from the kernel release and
// the stand-in's "kern.osversion".
std::string operatingSystemVersionString();

// The shared marker store (the default directory, the standard user defaults, "systemIconReapplyInProgress.",
// 16,384 bytes) and the shared verified-install ledger ("systemIconVerifiedInstalls.v1").
const SystemIconReapplyMarkerStore& sharedReapplyMarkerStore();
const SystemIconVerifiedInstallLedger& sharedVerifiedInstallLedger();

// Runs the operation at most once: skipped when the primary or the related key is marked for the current version
// (or unreadable); otherwise an attempt is recorded under the primary key (the operation is skipped when that
// fails), the operation runs outside any lock, and the primary marker is removed. The related key is only read.
// Never fails.
void performWithCrashMarker(const SystemIconReapplyMarkerStore& store, const std::string& currentVersion,
                            const std::string& key, const std::optional<std::string>& relatedKey,
                            const std::function<void()>& operation);
void performWithCrashMarker(const std::string& key, const std::optional<std::string>& relatedKey,
                            const std::function<void()>& operation);
// The guarded ownership-proof prewarm; once the proof ran, the progress it reported is cleared.
void prewarmOwnershipProofWithCrashMarker(const SystemIconReapplyMarkerStore& store, const std::string& currentVersion,
                                          const BridgeCalls& bridge, const std::string& key,
                                          const std::optional<std::string>& relatedKey, bool& result);
void prewarmOwnershipProofWithCrashMarker(const std::string& key, const std::optional<std::string>& relatedKey,
                                          bool& result);

bool reapplyMarkerMatchesSystemVersion(const std::optional<std::string>& markedVersion, const std::string& currentVersion);
bool reapplyMarkerBelongsToOtherSystemVersion(const std::optional<std::string>& markedVersion,
                                              const std::string& currentVersion, bool explicitRequest);

// The budget text as a number of seconds: the whole text, C locale, no leading white space or zero byte;
// infinity and NaN are numbers. None when it does not parse.
std::optional<double> parseOwnershipProofBudget(const char* text);
// Sets the budget from "QUILLET_OWNERSHIP_PROOF_BUDGET_SECONDS" when it parses to 1 or more, and always installs
// the progress handler.
void configureOwnershipProofBudget(const BridgeCalls& bridge, const char* environmentValue);
void configureOwnershipProofBudget();

// Throw platform::ErrorException (the bridge's error, or a system-icon error with the messages above).
iconservices::StoreUnitRequest replacementStoreUnits(const BridgeCalls& bridge, const iconservices::BridgeImage& image,
                                                     const std::optional<iconservices::BridgeURL>& applicationURL,
                                                     const std::optional<std::string>& bundleIdentifier);
iconservices::StoreUnitRequest authorizeLegacyRestoreSlots(
    const BridgeCalls& bridge, platform::ByteView imageBytes, const std::string& bundleIdentifier,
    const std::vector<contract::QuilletIconCacheStoreUnitSlot>& storeUnitSlots, bool normalizeSourceImage);

// The serial queues "orvex.Quillet.system-icons" (user-initiated) and "orvex.Quillet.system-icons.prewarm".
platform::DispatchQueue& systemIconQueue();
platform::DispatchQueue& prewarmQueue();
// The serial queue "orvex.Quillet.system-icons.bridge"; creating it first configures the ownership-proof budget
// and progress handler, once per process.
platform::DispatchQueue& bridgeQueue();
// Calls the completion with the result on the system-icons queue, never on the caller's stack.
void completeOnServiceQueue(std::optional<platform::Error> result,
                            std::function<void(std::optional<platform::Error>)> completion);

// The guarded prewarm of one application ("prewarm." + identifier, related key the identifier).
void prewarmApplication(const std::string& bundleIdentifier, const std::optional<std::string>& applicationPath);
// Queues the guarded prewarm on the prewarm queue and returns at once.
void schedulePrewarm(const std::string& bundleIdentifier, const std::optional<std::string>& applicationPath);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
