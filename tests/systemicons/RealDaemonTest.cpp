// The helper client against the real QuilletHelper over the XPC stand-in, under a temporary platform root: the
// client program is the signed application's executable, which registers the daemon; the system root's service
// manager starts it, and a health check, an install and its restore run end to end on the simulated icon cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_CLIENT_DRIVER)

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
const std::string kGeneration(64, 'c');

class RealDaemonTest : public testing::RealDaemonFixture {
 protected:
  RealDaemonTest() : RealDaemonFixture(QUILLET_CLIENT_DRIVER) {}
};

TEST_F(RealDaemonTest, RegistersConnectsInstallsAndRestoresEndToEnd) {
  const std::string uuids[] = {"0A0B0C0D-1111-2222-3333-000000000001", "0A0B0C0D-1111-2222-3333-000000000002"};
  const auto request = workspace.root() / "request";
  fs::create_directories(request);
  for (int i = 0; i < 2; ++i) {
    writeLiveUnit(uuids[i], unit(static_cast<std::uint8_t>(i + 1), 0x01));
    writeFile(request / (uuids[i] + ".isdata"), unit(static_cast<std::uint8_t>(i + 1), 0x02));
  }
  const auto result = client({"preflight", "install:" + kBundle + ":" + kGeneration + ":" + request.string(),
                              "inspect:" + kBundle, "inventory", "restore:" + kBundle + ":" + kGeneration, "status"});
  const std::string daemonText = daemonLog();
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonText;
  EXPECT_EQ(result.out,
            "preflight ok\n"
            "install:" + kBundle + ":" + kGeneration + ":" + request.string() + " ok\n"
            "inspect:" + kBundle + " ok manifested 2\n"
            "inventory ok " + kBundle + "\n"
            "restore:" + kBundle + ":" + kGeneration + " ok\n"
            "status ok 1\n")
      << result.err << daemonText;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(readFile(store / (uuids[i] + ".isdata")), unit(static_cast<std::uint8_t>(i + 1), 0x01));
}

// An ordinary member of the admin group, after the administrator registered the daemon and started the service
// manager: the application neither registers nor unregisters (it could not), takes the registration as it is, has
// the service manager start the daemon and is served.
TEST_F(RealDaemonTest, AnOrdinaryMemberOfTheAdminGroupUsesTheAdministratorsRegistration) {
  namespace sm = platform::servicemanagement;
  ASSERT_EQ(::system("command -v setpriv >/dev/null 2>&1"), 0) << "setpriv is needed";
  constexpr uid_t kMember = 64999;
  for (fs::path level = root; level != level.root_path(); level = level.parent_path()) {
    if (level.string().size() <= fs::temp_directory_path().string().size()) break;
    ::chmod(level.c_str(), 0755);
  }
  // What the set-up lays out: the recorded accounts, the anchor, the registration, the service manager.
  testing::writeText(root / "etc" / "quillet-system-identity",
            "iconservices-uid=" + std::to_string(kIconServicesUID) + "\nadmin-gid=" + std::to_string(kAdminGID) + "\n");
  fs::create_directories(root / "Library" / "Security");
  fs::copy_file(workspace.anchorPublicKeyPath(), root / "Library" / "Security" / "QuilletCodeSigningAnchor.pem");
  const platform::Paths paths(root, root / "user");
  sm::DaemonService::daemonServiceWithPlistName(paths, bundle, "orvex.Quillet.IconHelper.plist").registerService();
  const fs::path stateFile = sm::registrationDirectory(paths) / "orvex.Quillet.IconHelper.plist.state";
  const std::string registration = testing::readText(stateFile);
  ensureServiceManager();
  ASSERT_FALSE(sm::runningDaemon(paths, "orvex.Quillet.IconHelper"));

  const fs::path home = workspace.root() / "member";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kMember, kMember), 0);
  ::chmod(home.c_str(), 0700);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kMember),
                                   "--regid=" + std::to_string(kMember), "--groups=" + std::to_string(kAdminGID),
                                   executable().string(), "preflight", "preflight"};
  auto settings = environment();
  settings.push_back("QUILLET_USER_LIBRARY=" + (home / "Library").string());
  settings.push_back("HOME=" + home.string());
  const auto result = quillet::testing::runProgram(argv, settings, std::chrono::seconds(240));
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  EXPECT_EQ(result.out, "preflight ok\npreflight ok\n") << result.err << daemonLog();
  EXPECT_TRUE(sm::runningDaemon(paths, "orvex.Quillet.IconHelper"));
  EXPECT_EQ(testing::readText(stateFile), registration);  // registered once, by the administrator
}

}  // namespace
}  // namespace quillet::systemicons
#endif
