#pragma once
// A temporary platform root for the tests against the real QuilletHelper: the IconServices store owned by the
// simulated "_iconservices" account, and the signed application installed at /Applications/Quillet.app with a
// test driver as its executable and the real daemon packaged inside it. The service manager's stand-in starts
// the daemon for the driver; tearing down unregisters it, which stops it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contract/SigningFixture.h"
#include "helper/DaemonProcessSupport.h"
#include "platform/Bytes.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace quillet::systemicons::testing {

inline void writeBytes(const std::filesystem::path& path, const platform::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline platform::Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class RealDaemonFixture : public ::testing::Test {
 protected:
  static constexpr uid_t kIconServicesUID = 65534;
  static constexpr gid_t kAdminGID = 65533;

  // driver: the program installed as the application's executable; helperProgram: the daemon.
  RealDaemonFixture(std::filesystem::path driver, std::filesystem::path helperProgram)
      : driver_(std::move(driver)), helperProgram_(std::move(helperProgram)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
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

    bundle = workspace.makeBundle("platform/Applications", "orvex.Quillet", std::string("1"), driver_);
    const auto helper = quillet::testing::SigningWorkspace::helperOf(bundle);
    fs::copy_file(helperProgram_, helper, fs::copy_options::overwrite_existing);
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
      platform::servicemanagement::DaemonService::daemonServiceWithPlistName(platform::Paths(root, root / "user"),
                                                                            bundle, "orvex.Quillet.IconHelper.plist")
          .unregisterService();
    } catch (const platform::ErrorException&) {
    }
  }

  // The settings the application and its daemon read, as "NAME=value" texts.
  std::vector<std::string> clientEnvironment() const {
    return {"QUILLET_PLATFORM_ROOT=" + root.string(), "QUILLET_USER_LIBRARY=" + (root / "user").string(),
            "QUILLET_CODESIGN_ANCHOR=" + workspace.anchorPublicKeyPath().string(),
            "QUILLET_ICONSERVICES_UID=" + std::to_string(kIconServicesUID),
            "QUILLET_ADMIN_GID=" + std::to_string(kAdminGID), "QT_QPA_PLATFORM=offscreen",
            // In a sanitized build, OpenSSL's per-thread state of the ended request threads is not a leak of ours.
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  std::filesystem::path executable() const { return bundle / "Contents" / "MacOS" / "Quillet"; }

  // Runs the driver with the commands.
  quillet::testing::ProgramResult client(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {executable().string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return quillet::testing::runProgram(argv, clientEnvironment(), std::chrono::seconds(240));
  }

  std::string daemonLog() const {
    const auto log = platform::servicemanagement::registrationDirectory(platform::Paths(root, root / "user")) /
                     "orvex.Quillet.IconHelper.log";
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  quillet::testing::SigningWorkspace workspace;
  std::filesystem::path root;
  std::filesystem::path store;
  std::filesystem::path bundle;

 private:
  std::filesystem::path driver_;
  std::filesystem::path helperProgram_;
};

}  // namespace quillet::systemicons::testing
