// Runs the cache entry preparation of one application icon apply in a process of its own, with a bridge that
// either renders (prints "prepared") or kills the process from inside the rendering, so that the tests can see
// what a process that dies inside IconServices leaves behind.
//
//   PreparationCrashDriver <marker directory> <bundle identifier> <operating-system version> <render|die|verify>
//
// Exit status 0 after a preparation that rendered, 1 with a line on standard error otherwise; killed by SIGKILL in
// the "die" mode. "verify" checks what a preparation killed at any point left: no marker, or a readable marker of
// that build with one attempt that does not yet stop automatic work; then a new preparation must render and leave no
// marker behind.
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QBuffer>
#include <QImage>

#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/restore/RestoreRoles.h"
#include "systemicons/support/IconServicesHealth.h"

namespace si = quillet::systemicons;

namespace {

quillet::platform::Bytes png() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(0xff336699);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return quillet::platform::Bytes(data.begin(), data.end());
}

// One unit from the replacement call, or ("die") the process killed inside it; nothing else is asked of it.
class DyingBridge final : public si::IconServicesBridge {
 public:
  explicit DyingBridge(std::string mode) : mode_(std::move(mode)) {}

  std::optional<quillet::iconservices::StoreUnitRequest> replacementStoreUnits(
      const quillet::iconservices::BridgeImage*, const std::optional<quillet::iconservices::BridgeURL>&,
      const std::optional<std::string>&, quillet::platform::Error*) override {
    if (mode_ == "die") ::raise(SIGKILL);
    return std::optional<quillet::iconservices::StoreUnitRequest>(quillet::iconservices::StoreUnitRequest{
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1", quillet::platform::Bytes(48, 1)}});
  }
  std::optional<quillet::iconservices::StoreUnitRequest> legacyRestoreAuthorization(
      const quillet::iconservices::BridgeImage*, const std::string&, const nlohmann::json&,
      quillet::platform::Error*) override {
    return std::nullopt;
  }
  bool prewarmOwnershipProof() override { return false; }
  void setOwnershipProofTimeBudget(double) override {}
  void setOwnershipProofProgressHandler(quillet::iconservices::OwnershipProofProgressHandler) override {}

 private:
  const std::string mode_;
};

// IconServices that never needs a reset.
class HealthyIconServices final : public si::IconServicesHealthCheck {
 public:
  si::IconServicesHealthOutcome checkIconServicesHealth() override {
    return si::IconServicesHealthOutcome::noResetNeeded;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: PreparationCrashDriver <marker directory> <bundle> <version> <render|die>" << std::endl;
    return 1;
  }
  const std::string mode = argv[4];
  si::CacheEntryPreparationServices services;
  services.markerStore = std::make_shared<const si::SystemIconReapplyMarkerStore>(
      argv[1], nullptr, si::SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
      si::SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes);
  if (mode == "verify") {
    const auto& markers = *services.markerStore;
    std::optional<si::SystemIconReapplyMarkerStore::Marker> marker;
    try {
      std::lock_guard guard(markers.lock());
      marker = markers.readMarker(argv[2]);
    } catch (const std::exception& error) {
      std::cerr << "unreadable marker: " << error.what() << std::endl;
      return 1;
    }
    if (marker && (marker->operatingSystemVersion != argv[3] || marker->interruptedAttempts.value_or(1) != 1)) {
      std::cerr << "unexpected marker" << std::endl;
      return 1;
    }
    if (markers.markedOperatingSystemVersion(argv[2])) {
      std::cerr << "automatic work stopped after one interrupted preparation" << std::endl;
      return 1;
    }
  }
  HealthyIconServices healthy;
  services.health = &healthy;
  services.bridge.bridge = std::make_shared<DyingBridge>(mode);
  const si::CacheEntryPreparationResult result =
      si::SystemIconService::prepareCacheEntries(services, {png(), argv[2], argv[3], "/Applications/Editor.app", ""});
  if (const auto* error = std::get_if<quillet::platform::Error>(&result)) {
    std::cerr << error->description << std::endl;
    return 1;
  }
  if (mode == "verify") {
    std::lock_guard guard(services.markerStore->lock());
    if (services.markerStore->readMarker(argv[2])) {
      std::cerr << "the marker stayed after a preparation that rendered" << std::endl;
      return 1;
    }
  }
  std::cout << "prepared" << std::endl;
  return 0;
}
