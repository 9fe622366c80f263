/*
 * Tests that derive from the fixture run the bridge's static functions against a simulated world
 * kept in a temporary directory. SetUp points two environment variables at that directory before
 * the world reads its paths from them, and installs the runtime before the world is opened on it.
 * The bridge's state, the shared runtime, the main bundle info and the environment belong to the
 * process, so TearDown clears them before another test starts.
 */
#pragma once
// A fresh simulated platform per test: temporary system root and user Library, a new object runtime with the
// simulated frameworks registered, and the bridge's process-wide state forgotten.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <memory>
#include <string>

#include "iconservices/BridgeInternal.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Crypto.h"
#include "platform/MainBundle.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "support/TempDir.h"

namespace quillet::iconservices::test {

namespace sim = platform::iconservices;
namespace objc = platform::objc;
using Bridge = KavroIconServicesBridge;

inline constexpr const char* kTargetIdentifier = "com.example.target";
inline constexpr const char* kViewerIdentifier = "com.example.viewer";
inline constexpr const char* kDocumentType = "com.example.document";

// The fill is needed because a QImage made from a size starts with uninitialised pixels.
inline QImage solidImage(int width, int height, QColor colour = QColor(200, 40, 90, 255)) {
  QImage image(width, height, QImage::Format_RGBA8888);
  image.fill(colour);
  return image;
}

class BridgeTest : public ::testing::Test {
 protected:
  // Has to be repeatable on one object: a test may call TearDown and SetUp in a loop, and root
  // with its files stays.
  void SetUp() override {
    systemRoot = root.path() / "system";
    userLibrary = root.path() / "user" / "Library";
    std::filesystem::create_directories(systemRoot);
    std::filesystem::create_directories(userLibrary);
    ::setenv("QUILLET_PLATFORM_ROOT", systemRoot.c_str(), 1);
    ::setenv("QUILLET_USER_LIBRARY", userLibrary.c_str(), 1);
    platform::MainBundleInfo info;
    info.identifier = "orvex.Quillet";
    platform::MainBundle::setInfoForTesting(info);
    runtime = std::make_shared<objc::Runtime>();
    objc::Runtime::installShared(runtime);
    identity = std::make_shared<platform::StaticSystemIdentity>();
    identity->iconServicesUID = ::geteuid();
    identity->adminGID = ::getegid();
    world = sim::SimulatedIconServices::open(runtime, platform::Paths::fromEnvironment(), identity);
    Bridge::resetProcessStateForTesting();
    // The hook only counts its calls in pauses. It captures this, so it is usable only while the
    // fixture lives.
    detail::setPauseForTesting([this] { ++pauses; });
    // Sizes are points and a scale: {16, 16, 2} is 32 pixels wide and its slot is named "32x32@2".
    world->setDescriptors({{16, 16, 1}, {16, 16, 2}, {32, 32, 1}, {32, 32, 2}});
    image = BridgeImage(solidImage(64, 64));
  }

  void TearDown() override {
    Bridge::resetProcessStateForTesting();
    objc::Runtime::installShared(nullptr);
    platform::MainBundle::setInfoForTesting(std::nullopt);
    ::unsetenv("QUILLET_PLATFORM_ROOT");
    ::unsetenv("QUILLET_USER_LIBRARY");
  }

  // The target application and a viewer application whose bundle provides the icon of a claimed document
  // type (so that the ownership proof has direct providers).
  void addStandardApplications() {
    viewerPath = world->addApplication({kViewerIdentifier, "Viewer", {{{kDocumentType}, std::nullopt}}, false});
    targetPath = world->addApplication({kTargetIdentifier, "Target", {}, false});
  }

  std::string slotUUID(const std::string& iconKey, const std::string& slot) { return world->unitUUID(iconKey, slot); }

  // Declared first and so destroyed last, after the world that works in this directory.
  testsupport::ScopedTempDir root{"quillet-iconservices"};
  std::filesystem::path systemRoot, userLibrary, viewerPath, targetPath;
  std::shared_ptr<objc::Runtime> runtime;
  std::shared_ptr<platform::StaticSystemIdentity> identity;
  std::shared_ptr<sim::SimulatedIconServices> world;
  BridgeImage image;
  int pauses = 0;
};

}  // namespace quillet::iconservices::test
