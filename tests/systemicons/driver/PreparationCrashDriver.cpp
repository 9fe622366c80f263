// Runs the cache entry preparation of one application icon apply in a process of its own, with a bridge that
// either renders (prints "prepared") or kills the process from inside the rendering, so that the tests can see
// what a process that dies inside IconServices leaves behind.
//
//   PreparationCrashDriver <marker directory> <bundle identifier> <operating-system version> <render|die>
//
// Exit status 0 after a preparation that rendered, 1 with a line on standard error otherwise; killed by SIGKILL in
// the "die" mode.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <QBuffer>
#include <QImage>

#include "systemicons/CacheEntryPreparation.h"
#include "systemicons/IconServicesHealth.h"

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
  services.checkIconServicesHealth = [] { return si::IconServicesHealthOutcome::noResetNeeded; };
  services.bridge.replacementStoreUnits = [&mode](const quillet::iconservices::BridgeImage*,
                                                  const std::optional<quillet::iconservices::BridgeURL>&,
                                                  const std::optional<std::string>&, quillet::platform::Error*) {
    if (mode == "die") ::raise(SIGKILL);
    return std::optional<quillet::iconservices::StoreUnitRequest>(quillet::iconservices::StoreUnitRequest{
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1", quillet::platform::Bytes(48, 1)}});
  };
  const si::CacheEntryPreparationResult result =
      si::SystemIconService::prepareCacheEntries(services, {png(), argv[2], argv[3], "/Applications/Editor.app", ""});
  if (const auto* error = std::get_if<quillet::platform::Error>(&result)) {
    std::cerr << error->description << std::endl;
    return 1;
  }
  std::cout << "prepared" << std::endl;
  return 0;
}
