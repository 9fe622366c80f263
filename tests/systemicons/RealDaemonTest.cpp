// The helper client against the real QuilletHelper over the XPC stand-in, under a temporary platform root: the
// client program is the signed application's executable, the service manager's stand-in registers and starts
// the daemon, and a health check, an install and its restore run end to end on the simulated icon cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "contract/SigningFixture.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"

#if defined(QUILLET_HELPER_PROGRAM) && defined(QUILLET_CLIENT_DRIVER)
#include "helper/DaemonProcessSupport.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;
using quillet::testing::SigningWorkspace;

constexpr uid_t kIconServicesUID = 65534;
constexpr gid_t kAdminGID = 65533;
const std::string kBundle = "com.example.Editor";
const std::string kGeneration(64, 'c');

platform::Bytes unit(std::uint8_t red, std::uint8_t green) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = 1;
  image.logicalHeight = 1;
  image.scale = 1;
  image.pixels = platform::Bytes{red, green, 0x40, 0xFF};
  return platform::storeunit::makeTabulatedUnit(0, 1, image);
}

void writeBytes(const fs::path& path, const platform::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

platform::Bytes readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests against the real daemon run as root (CI runs as root)";
    root = workspace.root() / "platform";
    for (const auto& level : {root, root / "Applications", root / "Library", root / "Library" / "Caches",
                              root / "Library" / "Application Support"}) {
      fs::create_directories(level);
      ::chmod(level.c_str(), 0755);
    }
    store = root / "Library" / "Caches" / "com.apple.iconservices.store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    ASSERT_EQ(::chown(store.c_str(), kIconServicesUID, kAdminGID), 0);

    bundle = workspace.makeBundle("platform/Applications", "orvex.Quillet", std::string("1"), fs::path(QUILLET_CLIENT_DRIVER));
    const auto helper = SigningWorkspace::helperOf(bundle);
    fs::copy_file(QUILLET_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    const auto plist = bundle / "Contents" / "Library" / "LaunchDaemons" / "orvex.Quillet.IconHelper.plist";
    fs::create_directories(plist.parent_path());
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "packaging" / "launchd" / "orvex.Quillet.IconHelper.plist", plist);
    const auto id = workspace.identity("7QHM4RKX2V");
    workspace.sign(helper, "orvex.Quillet.IconHelper", id, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    workspace.sign(bundle, "orvex.Quillet", id);
  }

  void TearDown() override {
    // Unregistering stops the daemon the service manager started.
    try {
      sm::DaemonService::daemonServiceWithPlistName(platform::Paths(root, root / "user"), bundle,
                                                    "orvex.Quillet.IconHelper.plist")
          .unregisterService();
    } catch (const platform::ErrorException&) {
    }
  }

  quillet::testing::ProgramResult client(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {(bundle / "Contents" / "MacOS" / "Quillet").string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return quillet::testing::runProgram(
        argv,
        {"QUILLET_PLATFORM_ROOT=" + root.string(), "QUILLET_USER_LIBRARY=" + (root / "user").string(),
         "QUILLET_CODESIGN_ANCHOR=" + workspace.anchorPublicKeyPath().string(),
         "QUILLET_ICONSERVICES_UID=" + std::to_string(kIconServicesUID),
         "QUILLET_ADMIN_GID=" + std::to_string(kAdminGID),
         // In a sanitized build, OpenSSL's per-thread state of the ended request threads is not a leak of ours.
         "ASAN_OPTIONS=detect_leaks=0"},
        std::chrono::seconds(240));
  }

  SigningWorkspace workspace;
  fs::path root;
  fs::path store;
  fs::path bundle;
};

TEST_F(RealDaemonTest, RegistersConnectsInstallsAndRestoresEndToEnd) {
  const std::string uuids[] = {"0A0B0C0D-1111-2222-3333-000000000001", "0A0B0C0D-1111-2222-3333-000000000002"};
  const auto request = workspace.root() / "request";
  fs::create_directories(request);
  for (int i = 0; i < 2; ++i) {
    const auto live = store / (uuids[i] + ".isdata");
    writeBytes(live, unit(static_cast<std::uint8_t>(i + 1), 0x01));
    ASSERT_EQ(::chown(live.c_str(), kIconServicesUID, kAdminGID), 0);
    writeBytes(request / (uuids[i] + ".isdata"), unit(static_cast<std::uint8_t>(i + 1), 0x02));
  }
  const auto result = client({"preflight", "install:" + kBundle + ":" + kGeneration + ":" + request.string(),
                              "inspect:" + kBundle, "inventory", "restore:" + kBundle + ":" + kGeneration, "status"});
  const auto log = sm::registrationDirectory(platform::Paths(root, root / "user")) / "orvex.Quillet.IconHelper.log";
  std::ifstream daemonLog(log);
  const std::string daemonText((std::istreambuf_iterator<char>(daemonLog)), std::istreambuf_iterator<char>());
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonText;
  EXPECT_EQ(result.out,
            "preflight ok\n"
            "install:" + kBundle + ":" + kGeneration + ":" + request.string() + " ok\n"
            "inspect:" + kBundle + " ok manifested 2\n"
            "inventory ok " + kBundle + "\n"
            "restore:" + kBundle + ":" + kGeneration + " ok\n"
            "status ok 1\n")
      << result.err << daemonText;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(readBytes(store / (uuids[i] + ".isdata")), unit(static_cast<std::uint8_t>(i + 1), 0x01));
}

}  // namespace
}  // namespace quillet::systemicons
#endif
