// The install steps of an application icon apply against the real QuilletHelper under a temporary platform root
// (as root): the entries land in the IconServices store, the saved record is active, the verified install is in
// the ledger and the daemon holds the transaction; a bundle whose Finder custom-icon flag was set with setfattr(1)
// is masked by the daemon's ticket before anything else is asked of the daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include "systemicons/ApplyDaemonWorld.h"

#ifdef QUILLET_HAS_APPLY_DAEMON_WORLD

namespace quillet::systemicons::testing {
namespace {

class RealDaemonApplyTest : public ::testing::Test, public ApplyDaemonWorld {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests against the real daemon run as root (CI runs as root)";
    setUp();
  }
  void TearDown() override { tearDown(); }
};

TEST_F(RealDaemonApplyTest, AnApplyLeavesTheUnitsInTheStoreTheRecordActiveAndTheLedgerEntry) {
  const auto result = client({applyCommand(0), "record:" + kBundle, "inspect:" + kBundle});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const std::string out = result.out;
  EXPECT_EQ(out.substr(0, out.find("record ")), "call install registerIfNeeded\nrefresh 1\napply ok\n") << out;
  EXPECT_NE(out.find("record active "), std::string::npos) << out;
  EXPECT_NE(out.find("pending no\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ledger none"), std::string::npos) << "the verified install is recorded: " << out;
  EXPECT_NE(out.find("inspect ok manifested 2\n"), std::string::npos) << out << daemonLog();
  for (int i = 0; i < 2; ++i) {
    const auto uuid = unitUUID(0, i);
    EXPECT_EQ(readFile(store / (uuid + ".isdata")), readFile(requestDirectory(0) / (uuid + ".isdata")))
        << "the daemon wrote the rendered unit " << uuid;
  }
}

TEST_F(RealDaemonApplyTest, AFlaggedBundleIsMaskedFirstAndEndsWithItsCustomIconFlagCleared) {
  const auto app = applicationPath(0);
  // The Finder custom-icon flag, set from outside with the real tool: byte 8 = 0x04 of 32 bytes.
  const std::string value = "0x0000000000000000040000000000000000000000000000000000000000000000";
  ASSERT_EQ(std::system(("setfattr -n user.com.apple.FinderInfo -v " + value + " '" + app.string() + "'").c_str()), 0);
  const auto result = client({applyCommand(0), "record:" + kBundle, "inspect:" + kBundle});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const std::string out = result.out;
  EXPECT_EQ(out.rfind("call mask registerIfNeeded\n", 0), 0u) << "the first daemon call is the mask: " << out;
  EXPECT_EQ(out.substr(0, out.find("record ")),
            "call mask registerIfNeeded\ncall install registerIfNeeded\nrefresh 1\napply ok\n")
      << out << daemonLog();
  EXPECT_NE(out.find("record active "), std::string::npos) << out;
  EXPECT_NE(out.find("inspect ok manifested 2\n"), std::string::npos) << out;
  const std::string dump =
      commandOutput("getfattr -e hex -n user.com.apple.FinderInfo '" + app.string() + "' 2>/dev/null");
  // getfattr prints "user.com.apple.FinderInfo=0x" followed by 64 hexadecimal digits; byte 8 is digits 16 and 17.
  const auto at = dump.find("=0x");
  ASSERT_NE(at, std::string::npos) << dump;
  const std::string hex = dump.substr(at + 3);
  ASSERT_GE(hex.size(), 64u) << dump;
  const int byte8 = std::stoi(hex.substr(16, 2), nullptr, 16);
  EXPECT_EQ(byte8 & 0x04, 0) << "the mask stays on the bundle: Finder shows the installed icon, not its own";
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
