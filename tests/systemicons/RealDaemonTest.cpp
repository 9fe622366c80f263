// The helper client against the real QuilletHelper over the XPC stand-in, under a temporary platform root: the
// client program is the signed application's executable, which registers the daemon; the system root's service
// manager starts it, and a health check, an install and its restore run end to end on the simulated icon cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_CLIENT_DRIVER)

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::runShell;
using testing::shellQuote;
using testing::ShellResult;
using testing::writeText;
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

// An install through the real daemon killed at each of its durable calls (the client's and the daemon's: the
// sweep's scripts run the client inside a service manager of their own, which starts the daemon), and also cut
// off there as a power cut of the system root's Library: the next restore of that application (the user's restore,
// which sends no expected entries) gives back both originals, or, when the install had backed up nothing yet,
// answers that there is no backup with both originals still live. It never takes what the install left for a
// backup that predates transaction manifests. Every point installs for an application of its own.
TEST_F(RealDaemonTest, AnInstallKilledAtAnyDurableCallIsRestoredByTheNextRestore) {
  ASSERT_EQ(client({"preflight"}).status, 0) << daemonLog();
  const fs::path work = prepareSweep("com.example.Install", "Install");
  managedClientScript();
  // Units as the daemon installs them (the templates of prepareSweep() are what an apply renders from).
  for (int i = 0; i < 2; ++i) {
    writeFile(work / ("template-live-" + std::to_string(i)), unit(static_cast<std::uint8_t>(i + 1), 0x01));
    writeFile(work / ("template-request-" + std::to_string(i)), unit(static_cast<std::uint8_t>(i + 1), 0x02));
  }
  writeText(work / "env.sh", readText(work / "env.sh") + "generation=" + kGeneration +
                                 "\nuuid() { printf '0A0B0C0D-5555-6666-%04X-%012X' \"$n\" \"$(($1 + 1))\"; }\n");
  writeText(work / "setup.sh",
            "set -e\n. \"${0%/*}/env.sh\"\nn=$((n + 1)); echo $n > \"$W/counter\"\n. \"$W/env.sh\"\n"
            "mkdir -p \"$W/request-$n\"\n"
            "for i in 0 1; do\n"
            "  cp \"$W/template-live-$i\" \"$STORE/$(uuid $i).isdata\"; chown 65534:65533 \"$STORE/$(uuid $i).isdata\"\n"
            "  cp \"$W/template-request-$i\" \"$W/request-$n/$(uuid $i).isdata\"; done\n");
  writeText(work / "action.sh",
            ". \"${0%/*}/env.sh\"\nexec \"$EXE\" \"install:$id:$generation:$W/request-$n\"\n");
  writeText(work / "verify.sh",
            ". \"${0%/*}/env.sh\"\n"
            "out=$(\"$EXE\" \"restore:$id:$generation\" 2>&1)\n"
            "case \"$out\" in\n"
            "  \"restore:$id:$generation ok\") ;;\n"
            "  \"restore:$id:$generation error \"*' 23 No original icon cache backup or completed-restore receipt is "
            "available.')\n"
            "    ! ls \"$ROOT/Library/Application Support/Quillet/IconCacheBackups/$id\"/*.isdata >/dev/null 2>&1 || "
            "{ echo \"no backup named, but originals are backed up: $out\"; exit 1; };;\n"
            // (the reason comes last in a long answer: the sweep shows a failing point's first 300 characters)
            "  *) reason=${out#*safe retry. }; echo \"the restore failed: ${reason#restore:$id:$generation }\"; exit 1;;\n"
            "esac\n"
            "for i in 0 1; do cmp -s \"$STORE/$(uuid $i).isdata\" \"$W/template-live-$i\" || "
            "{ echo \"unit $i is not the original after: $out\"; exit 1; }; done\n");
  const auto script = [&](const char* name) { return "bash " + shellQuote((work / name).string()); };
  // The scripts work end to end: the install completes and the restore gives the originals back.
  const auto plain = runShell(script("setup.sh") + " && " + script("action.sh") + " && " + script("verify.sh") + " 2>&1");
  ASSERT_EQ(plain.status, 0) << plain.output << daemonLog();
  ASSERT_NE(plain.output.find(" ok"), std::string::npos) << plain.output;

  const ShellResult result =
      crashProbe(script("setup.sh"), script("action.sh"), script("verify.sh"),
                 "write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,fchown,fchmod", 100000, root / "Library");
  EXPECT_EQ(result.status, 0) << result.output << daemonLog();
  const auto summary = result.output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << result.output;
  // The daemon's preparation journal, manifest, two backups, install journal, two entries and committed manifest are
  // each written, synced and renamed: well over a hundred points with their power cuts.
  EXPECT_GE(std::stoi(result.output.substr(summary + 14)), 100) << result.output;
  std::cout << result.output.substr(summary) << std::endl;
  // The daemon itself was killed at some of its own durable calls: its manager notes each such end.
  EXPECT_GT(daemonsKilled(), 0) << "no point killed the daemon: " << result.output;
  std::cout << "points that killed the daemon: " << daemonsKilled() << std::endl;
}

}  // namespace
}  // namespace quillet::systemicons
#endif
