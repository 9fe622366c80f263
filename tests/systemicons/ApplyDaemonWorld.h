#pragma once
// A temporary platform root with the real QuilletHelper behind a signed application bundle whose executable is
// the apply driver, one target application, live IconServices store units the daemon may replace and a request
// directory with their replacements. Shared by the real-daemon apply tests and the crash sweep.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/SigningFixture.h"
#include "helper/DaemonProcessSupport.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "systemicons/PngBytes.h"
#include "systemicons/SystemIconsSupport.h"

#if defined(QUILLET_HELPER_PROGRAM) && defined(QUILLET_SOURCE_DIR)
#define QUILLET_HAS_APPLY_DAEMON_WORLD 1

namespace quillet::systemicons::testing {

class ApplyDaemonWorld {
 public:
  static constexpr uid_t kIconServicesUID = 65534;
  static constexpr gid_t kAdminGID = 65533;
  inline static const std::string kBundle = "com.example.Editor";

  static platform::Bytes unit(std::uint8_t red, std::uint8_t green) {
    platform::storeunit::UnitImage image;
    image.logicalWidth = 1;
    image.logicalHeight = 1;
    image.scale = 1;
    image.pixels = platform::Bytes{red, green, 0x40, 0xFF};
    return platform::storeunit::makeTabulatedUnit(0, 1, image);
  }
  // A live unit as IconServices keeps it for slot 0 (16 pt) or 1 (32 pt) of an application at scale 1, the
  // slots the apply driver's simulated IconServices shows: the flat version-9 layout, its pixels of one tint.
  static platform::Bytes slotUnit(int slot, std::uint8_t red, std::uint8_t green) {
    const int side = slot == 0 ? 16 : 32;
    platform::storeunit::UnitImage image;
    image.logicalWidth = static_cast<float>(side);
    image.logicalHeight = static_cast<float>(side);
    image.scale = 1;
    for (int p = 0; p < side * side; ++p) image.pixels.insert(image.pixels.end(), {red, green, 0x40, 0xFF});
    return platform::storeunit::makeTahoeFlatUnit(image, platform::storeunit::kTahoeLenientFlatWord44);
  }
  static void writeFile(const fs::path& path, const platform::Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static platform::Bytes readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  static void giveToIconServices(const fs::path& path) {
    if (::chown(path.c_str(), kIconServicesUID, kAdminGID) != 0) throw std::runtime_error("chown " + path.string());
  }

  // Lays out the root, the signed bundle (whose executable is a copy of executableSource), the target
  // application(s), the live units and the index file. Throws when a step fails.
#ifdef QUILLET_APPLY_DRIVER
  void setUp(int applications = 1) { setUpWith(applications, fs::path(QUILLET_APPLY_DRIVER)); }
#endif
  void setUpWith(int applications, const fs::path& executableSource) {
    root = workspace.root() / "platform";
    for (const auto& level : {root, root / "Applications", root / "Library", root / "Library" / "Caches",
                              root / "Library" / "Application Support"}) {
      fs::create_directories(level);
      ::chmod(level.c_str(), 0755);
    }
    store = root / "Library" / "Caches" / "com.apple.iconservices.store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    giveToIconServices(store);

    bundle = workspace.makeBundle("platform/Applications", "orvex.Quillet", std::string("1"), executableSource);
    const auto helper = quillet::testing::SigningWorkspace::helperOf(bundle);
    fs::copy_file(QUILLET_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    const auto plist = bundle / "Contents" / "Library" / "LaunchDaemons" / "orvex.Quillet.IconHelper.plist";
    fs::create_directories(plist.parent_path());
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "packaging" / "launchd" / "orvex.Quillet.IconHelper.plist", plist);
    const auto id = workspace.identity("7QHM4RKX2V");
    workspace.sign(helper, "orvex.Quillet.IconHelper", id, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    workspace.sign(bundle, "orvex.Quillet", id);

    for (int a = 0; a < applications; ++a) addApplication(a);
    image = workspace.root() / "icon.png";
    writeFile(image, pngBytes(32, 32));
    // The per-user IconServices index, so that the apply reads the same index epoch at lease and commit.
    const auto index = platform::Paths(root, root / "user").perUserCacheDirectory(::geteuid()) /
                       "com.apple.iconservices" / "store.index";
    writeFile(index, platform::Bytes{1});
  }

  // Application a: "App<a>.app" ("Editor.app" for 0) with bundle identifier kBundle (+ "<a>"), two live units
  // (its two slots) and a request directory naming them (an apply through the apply driver writes there the
  // entries it sends to the daemon).
  void addApplication(int a) {
    const std::string identifier = bundleIdentifier(a);
    const auto app = applicationPath(a);
    writeText(app / "Contents" / "Info.plist", infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    const auto request = requestDirectory(a);
    fs::create_directories(request);
    for (int i = 0; i < 2; ++i) {
      const auto uuid = unitUUID(a, i);
      const auto live = store / (uuid + ".isdata");
      writeFile(live, slotUnit(i, static_cast<std::uint8_t>(a + 1), static_cast<std::uint8_t>(i + 1)));
      giveToIconServices(live);
      writeFile(request / (uuid + ".isdata"),
                slotUnit(i, static_cast<std::uint8_t>(a + 1), static_cast<std::uint8_t>(i + 0x80)));
    }
  }
  static std::string bundleIdentifier(int a) { return a == 0 ? kBundle : kBundle + std::to_string(a); }
  fs::path applicationPath(int a) const {
    return root / "Applications" / (a == 0 ? std::string("Editor.app") : "App" + std::to_string(a) + ".app");
  }
  fs::path requestDirectory(int a) const { return workspace.root() / ("request-" + std::to_string(a)); }
  static std::string unitUUID(int a, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "0A0B0C0D-1111-2222-%04X-%012X", a, i + 1);
    return text;
  }
  std::string applyCommand(int a, bool automatic = false) const {
    return "apply:" + bundleIdentifier(a) + ":" + applicationPath(a).string() + ":" + requestDirectory(a).string() +
           ":" + image.string() + (automatic ? ":automatic" : "");
  }

  void tearDown() {
    try {
      platform::servicemanagement::DaemonService::daemonServiceWithPlistName(platform::Paths(root, root / "user"), bundle,
                                                                            "orvex.Quillet.IconHelper.plist")
          .unregisterService();
    } catch (const platform::ErrorException&) {
    }
  }

  std::vector<std::string> environment() const {
    return {"QUILLET_PLATFORM_ROOT=" + root.string(), "QUILLET_USER_LIBRARY=" + (root / "user").string(),
            "HOME=" + (workspace.root() / "home").string(),
            "QUILLET_CODESIGN_ANCHOR=" + workspace.anchorPublicKeyPath().string(),
            "QUILLET_ICONSERVICES_UID=" + std::to_string(kIconServicesUID),
            "QUILLET_ADMIN_GID=" + std::to_string(kAdminGID), "ASAN_OPTIONS=detect_leaks=0"};
  }
  fs::path executable() const { return bundle / "Contents" / "MacOS" / "Quillet"; }

  quillet::testing::ProgramResult client(const std::vector<std::string>& commands) const {
    std::vector<std::string> argv = {executable().string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return quillet::testing::runProgram(argv, environment(), std::chrono::seconds(240));
  }

  std::string daemonLog() const {
    const auto log = platform::servicemanagement::registrationDirectory(platform::Paths(root, root / "user")) /
                     "orvex.Quillet.IconHelper.log";
    return readText(log);
  }

  quillet::testing::SigningWorkspace workspace;
  fs::path root;
  fs::path store;
  fs::path bundle;
  fs::path image;
};

}  // namespace quillet::systemicons::testing

#endif
