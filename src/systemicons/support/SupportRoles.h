#pragma once
// The roles through which the system-icon support objects reach the IconServices bridge and the window: one
// small interface per role, each with one live class (named beside it) and one fake per role in the tests.

#include <QImage>
#include <nlohmann/json.hpp>

#include "iconservices/KavroIconServicesBridge.h"
#include "systemicons/helperclient/HelperRoles.h"

namespace quillet::systemicons {

class SystemIconOwnershipProofProgress;

// The IconServices bridge (KavroIconServicesBridge) as the system-icon services call it. Live:
// liveIconServicesBridge() (GuardedBridgeCalls.cpp).
class IconServicesBridge {
 public:
  virtual ~IconServicesBridge() = default;
  // The replacement store units of the image for the application; the bridge queue; none, with *error set, when
  // the bridge cannot make them.
  virtual std::optional<iconservices::StoreUnitRequest> replacementStoreUnits(
      const iconservices::BridgeImage* image, const std::optional<iconservices::BridgeURL>& applicationURL,
      const std::optional<std::string>& bundleIdentifier, platform::Error* error) = 0;
  // The store units of the image for exactly the legacy slots (an array of slot dictionaries); the bridge queue;
  // none, with *error set, when the bridge refuses.
  virtual std::optional<iconservices::StoreUnitRequest> legacyRestoreAuthorization(
      const iconservices::BridgeImage* image, const std::string& bundleIdentifier, const nlohmann::json& storeUnitSlots,
      platform::Error* error) = 0;
  // Runs the ownership proof unless it ran; true when it passed; the bridge queue; never throws.
  virtual bool prewarmOwnershipProof() = 0;
  // The time the ownership proof may take, in seconds; any thread; never throws.
  virtual void setOwnershipProofTimeBudget(double seconds) = 0;
  // The handler the proof reports its progress to, from the proof's threads; any thread; never throws.
  virtual void setOwnershipProofProgressHandler(iconservices::OwnershipProofProgressHandler handler) = 0;
};

// The ownership-proof progress the window shows. Live: ownershipProofProgressOf() (GuardedBridgeCalls.cpp).
class OwnershipProofProgressReport {
 public:
  virtual ~OwnershipProofProgressReport() = default;
  // Posts one report of the proof's progress to the main thread; any thread; never throws.
  virtual void report(const std::string& stage, std::uint64_t completed, std::uint64_t total) = 0;
  // Clears the progress shortly, after a call that may have reported it; any thread; never throws.
  virtual void scheduleClear() = 0;
};

// The legacy recovery image's normalisation (512 × 512). Live: liveLegacyImageNormalizer() (GuardedBridgeCalls.cpp).
class LegacyImageNormalizer {
 public:
  virtual ~LegacyImageNormalizer() = default;
  // The normalised image; the main thread only; never throws.
  virtual QImage normalizeLegacyRecoveryImage(const QImage& image) = 0;
};

// The live bridge roles: the process's bridge, the progress of the given model (the shared one in the
// application) and the legacy rasteriser.
std::shared_ptr<IconServicesBridge> liveIconServicesBridge();
std::shared_ptr<OwnershipProofProgressReport> ownershipProofProgressOf(SystemIconOwnershipProofProgress& progress);
std::shared_ptr<LegacyImageNormalizer> liveLegacyImageNormalizer();

}  // namespace quillet::systemicons
