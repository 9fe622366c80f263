// The helper client against the real QuilletHelper over the XPC stand-in, under a temporary platform root: the
// client program is the signed application's executable, the service manager's stand-in registers and starts
// the daemon, and a health check, an install and its restore run end to end on the simulated icon cache.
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

}  // namespace
}  // namespace quillet::systemicons
#endif
