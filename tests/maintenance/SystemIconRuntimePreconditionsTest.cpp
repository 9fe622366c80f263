// The laboratory checks against a laboratory laid out as root below a temporary system root: a prepared
// machine passes, and each single change refuses with its own message, in the checks' order. The protection
// status tool is a script that prints the chosen output (and one that never ends or prints without end).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "maintenance/RuntimeLabSupport.h"
#include "maintenance/ShellSupport.h"
#include "maintenance/SystemIconRuntimePreconditions.h"
#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/HostInformation.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using testing::output;
using testing::quote;

// Names the consumed-token file and is also what the environment answers, so the two agree until a
// case changes one of them.
constexpr const char* kToken = testing::kLabToken;

// Root is the default owner because the checks look at owner and group. A failed ASSERT returns
// from this helper only; the test is marked as failed, but the caller goes on.
void writeFile(const fs::path& path, const std::string& content, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  ASSERT_TRUE(testing::writeOwnedFile(path, content, mode, owner, group)) << path;
}

std::string plist(const std::string& body) { return testing::plistText(body); }
// The defaults make a marker that passes, and a case replaces one part. major is passed with its
// tags so that a case can change the type as well as the value, for example <integer>14</integer>.
// A good digest is the lower-case prefix followed by 64 lower-case hex digits.
std::string markerBody(const std::string& major = "<string>14</string>", const std::string& product = "14.5",
                       const std::string& digest = "sha256:" + std::string(64, 'a')) {
  return testing::labMarkerText(major, product, digest);
}
std::string appInfo(const std::string& identifier) { return testing::applicationInfo(identifier); }

// The host's answers come from callbacks that read the fixture's members when called. A test
// therefore changes a member such as console_ or model_ and the next failure() sees it, with no
// need to install the callback again.
class LaboratoryTest : public ::testing::Test {
 protected:
  // Runs before each test and again for every row of the case table, so it must be repeatable: it
  // lays the files and sets the callbacks anew, but leaves members such as token_ and model_ as
  // they are.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the laboratory files are root-owned; CI runs as root";
    root_ = dir_.path() / "system";
    lab_ = root_ / "Library/Application Support/QuilletRuntimeLab";
    target_ = testing::layLaboratory(root_);
    // Only records the answers. Nothing in SetUp writes the script, so the first check runs the
    // tool that layLaboratory put in place.
    tool("status", "System Integrity Protection status: enabled.");
    tool("authenticated-root", "Authenticated Root status: enabled");
    writeFile(root_ / "Applications/Quillet.app/Contents/Info.plist", appInfo("orvex.Quillet"), 0644);

    // Any name other than hw.model is answered with the build number, which matches the one in the
    // laid SystemVersion.plist.
    host_.sysctlText = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "hw.model") return model_;
      return std::string("23F79");
    };
    host_.effectiveUserID = [] { return uid_t{501}; };
    host_.consoleOwner = [this] { return console_; };
    host_.hasGraphicalSession = [this] { return session_; };
    host_.environmentVariable = [this](const char* name) -> std::optional<std::string> {
      // Fails the test if the checks ask the environment for anything but the token.
      EXPECT_STREQ(name, "QUILLET_RUNTIME_TOKEN");
      return token_;
    };
    host_.mainBundle = [this] {
      platform::MainBundleInfo info;
      info.identifier = bundleIdentifier_;
      info.bundlePath = bundlePath_;
      return info;
    };
    host_.operatingSystemVersion = [] { return std::string("Linux"); };
  }

  // The protection tool answers `first-argument` with this text.
  void tool(const std::string& argument, const std::string& text) { answers_[argument] = text; }
  // Puts the recorded answers into the script, so tool() must be called first. extra is shell text
  // for cases that need another exit status, other output or a hang.
  void writeTool(const std::string& extra = "") {
    writeFile(root_ / "usr/bin/csrutil",
              testing::protectionToolScript(answers_["status"], answers_["authenticated-root"], extra), 0755);
  }

  // Turns the outcome into one string, with an empty one for a laboratory that passes, so that the
  // case table can hold accepted and refused changes side by side.
  std::string failure() {
    try {
      R::checkLaboratoryPreconditions(host_);
    } catch (const platform::ErrorException& error) {
      return error.error().description;
    }
    return "";
  }

  // Declared first because the initialisers of host_ and bundlePath_ use it, and members are
  // initialised in the order of their declaration. Those two spell out the system path since root_
  // is still empty until SetUp runs.
  testsupport::ScopedTempDir dir_{"runtime-lab"};
  fs::path root_;
  fs::path lab_;
  fs::path target_;
  std::map<std::string, std::string> answers_;
  R::RuntimeHost host_{platform::Paths(dir_.path() / "system", dir_.path() / "Library")};
  std::optional<std::string> model_ = std::string("VirtualMac2,1");
  std::optional<uid_t> console_ = 501;
  bool session_ = true;
  std::optional<std::string> token_ = std::string(kToken);
  std::optional<std::string> bundleIdentifier_ = std::string("orvex.Quillet");
  std::optional<fs::path> bundlePath_ = dir_.path() / "system/Applications/Quillet.app";
};

TEST_F(LaboratoryTest, APreparedLaboratoryPassesAndEachChangeRefusesWithItsMessage) {
  ASSERT_EQ(failure(), "");
  // Numbered in the order the checks run, which is also the order of the cases below.
  const std::string m1 = R::kLabDirectoryMessage, m2 = R::kLabMarkerMetadataMessage, m3 = R::kLabMarkerMismatchMessage,
                    m4 = R::kTokenMalformedMessage, m5 = R::kTokenNotConsumedMessage,
                    m6 = R::kProtectionUnreadableMessage, m7 = R::kProtectionDisabledMessage,
                    m8 = R::kProductionInstallMessage;
  const fs::path marker = lab_ / "prepared-v1";
  const fs::path consumed = lab_ / (std::string("consumed-token-v1-") + kToken + ".plist");
  struct Case {
    // Runs on a laboratory that has just passed, so the result is due to this change alone. An
    // empty expected text means that the change must be accepted.
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  // Several rows sit in pairs on either side of a limit. Tool output of 4,096 bytes is read and
  // then judged to be the wrong answer (m7), while 4,097 bytes count as unreadable (m6). A marker
  // of 65,536 spaces after its normal text is over 64 KiB by the length of that text. Group 20 is
  // accepted on the marker, though a nonzero group is refused on the directory and on the consumed
  // token.
  const std::vector<Case> cases = {
      {"lab mode 0775", [&] { ::chmod(lab_.c_str(), 0775); }, m1},
      {"lab group not 0", [&] { ::chown(lab_.c_str(), 0, 1); }, m1},
      {"lab owner not 0", [&] { ::chown(lab_.c_str(), 1, 0); }, m1},
      {"lab is a link to a root directory",
       [&] {
         // The link leads to the original directory with its owner and mode intact, so the refusal
         // can only come from the link itself.
         fs::rename(lab_, lab_.parent_path() / "real");
         fs::create_symlink(lab_.parent_path() / "real", lab_);
       },
       m1},
      {"marker 0644", [&] { ::chmod(marker.c_str(), 0644); }, m2},
      {"marker second link", [&] { fs::create_hard_link(marker, dir_.path() / "link"); }, m2},
      {"marker owner not root", [&] { ::chown(marker.c_str(), 1, 0); }, m2},
      {"marker group staff accepted", [&] { ::chown(marker.c_str(), 0, 20); }, ""},
      {"marker missing", [&] { fs::remove(marker); }, m2},
      {"marker empty", [&] { writeFile(marker, "", 0444); }, m2},
      {"marker over 64 KiB", [&] { writeFile(marker, markerBody() + std::string(65536, ' '), 0444); }, m2},
      {"marker not a plist", [&] { writeFile(marker, "not a plist", 0444); },
       "The data couldn’t be read because it isn’t in the correct format."},
      {"marker an array", [&] { writeFile(marker, plist("<array/>"), 0444); }, m3},
      {"major as number 14", [&] { writeFile(marker, markerBody("<integer>14</integer>"), 0444); }, ""},
      {"major 14.5", [&] { writeFile(marker, markerBody("<string>14.5</string>"), 0444); }, m3},
      {"major as date", [&] { writeFile(marker, markerBody("<date>2026-01-01T00:00:00Z</date>"), 0444); }, m3},
      {"product 14.5.1", [&] { writeFile(marker, markerBody("<string>14</string>", "14.5.1"), 0444); }, m3},
      {"digest upper hex",
       [&] { writeFile(marker, markerBody("<string>14</string>", "14.5", "sha256:" + std::string(64, 'A')), 0444); },
       m3},
      {"digest prefix upper",
       [&] { writeFile(marker, markerBody("<string>14</string>", "14.5", "SHA256:" + std::string(64, 'a')), 0444); },
       m3},
      {"digest 63",
       [&] { writeFile(marker, markerBody("<string>14</string>", "14.5", "sha256:" + std::string(63, 'a')), 0444); },
       m3},
      {"system version missing", [&] { fs::remove(root_ / "System/Library/CoreServices/SystemVersion.plist"); }, m3},
      {"token unset", [&] { token_.reset(); }, m4},
      {"token empty", [&] { token_ = ""; }, m4},
      {"token upper", [&] { token_ = "11111111-2222-4333-8444-55555555555A"; }, m4},
      {"token without hyphens", [&] { token_ = "11111111222243338444555555555555"; }, m4},
      {"other token", [&] { token_ = "11111111-2222-4333-8444-555555555556"; }, m5},
      {"run token still present", [&] { writeFile(lab_ / "run-token-v1.plist", plist("<dict/>"), 0400); }, m5},
      {"consumed 0440", [&] { ::chmod(consumed.c_str(), 0440); }, m5},
      {"consumed group", [&] { ::chown(consumed.c_str(), 0, 1); }, m5},
      {"consumed empty", [&] { writeFile(consumed, "", 0400); }, m5},
      {"tool missing", [&] { fs::remove(root_ / "usr/bin/csrutil"); }, m6},
      {"tool fails", [&] { writeTool("exit 1\n"); }, m6},
      {"tool killed by a signal", [&] { writeTool("kill -9 $$\n"); }, m6},
      {"tool prints invalid UTF-8", [&] { writeTool("printf '\\377\\n'; exit 0\n"); }, m6},
      {"tool prints 4,097 bytes", [&] { writeTool("head -c 4097 /dev/zero | tr '\\0' a; exit 0\n"); }, m6},
      {"tool prints 4,096 bytes", [&] { writeTool("head -c 4096 /dev/zero | tr '\\0' a; exit 0\n"); }, m7},
      {"sip with a note",
       [&] {
         // The answer still begins with an enabled status, which shows that the line is compared
         // as a whole and not by its beginning.
         tool("status", "System Integrity Protection status: enabled (Custom Configuration).");
         writeTool();
       },
       m7},
      {"sip two lines",
       [&] {
         // The first line alone would pass; the second one makes the answer unacceptable.
         tool("status", "System Integrity Protection status: enabled.\nConfiguration: x");
         writeTool();
       },
       m7},
      {"authenticated root with full stop",
       [&] {
         // Accepted with or without the full stop, since SetUp uses the form without it.
         tool("authenticated-root", "Authenticated Root status: enabled.");
         writeTool();
       },
       ""},
      {"authenticated root disabled",
       [&] {
         tool("authenticated-root", "Authenticated Root status: disabled");
         writeTool();
       },
       m7},
      {"user id 500", [&] { host_.effectiveUserID = [] { return uid_t{500}; }; }, m8},
      {"console of another user", [&] { console_ = 502; }, m8},
      {"console unreadable", [&] { console_.reset(); }, m8},
      {"no graphical session", [&] { session_ = false; }, m8},
      {"physical hardware", [&] { model_ = "MacBookPro18,1"; }, m8},
      {"no model", [&] { model_.reset(); }, m8},
      {"model prefix lower case", [&] { model_ = "vmware7,1"; }, m8},
      {"QEMU model", [&] { model_ = "QEMU Virtual"; }, ""},
      {"development build", [&] { bundleIdentifier_ = "orvex.Quillet.Local"; }, m8},
      {"copy outside Applications",
       [&] {
         // The copy gets a valid Info.plist of its own, which leaves its location as the only
         // thing wrong.
         bundlePath_ = dir_.path() / "elsewhere/Quillet.app";
         writeFile(*bundlePath_ / "Contents/Info.plist", appInfo("orvex.Quillet"), 0644);
       },
       m8},
      {"link at Applications",
       [&] {
         // bundlePath_ still names the place under Applications, but a link to a complete copy now
         // stands there.
         const fs::path elsewhere = dir_.path() / "elsewhere/Quillet.app";
         writeFile(elsewhere / "Contents/Info.plist", appInfo("orvex.Quillet"), 0644);
         fs::remove_all(root_ / "Applications/Quillet.app");
         fs::create_symlink(elsewhere, root_ / "Applications/Quillet.app");
       },
       m8},
      {"target missing", [&] { fs::remove_all(target_); }, m8},
      {"target of another identifier",
       [&] { writeFile(target_ / "Contents/Info.plist", appInfo("com.apple.ActivityMonitor2"), 0644); }, m8},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh laboratory for every case
    // The second-link case leaves its link outside the system tree, where the clean-up below does
    // not reach. Removing a file that does not exist is not an error here.
    fs::remove(dir_.path() / "link");
    // Shows that the clean-up after the previous case was complete; otherwise a leftover change
    // could pass for the effect of this one.
    ASSERT_EQ(failure(), "") << "before " << c.name;
    c.change();
    EXPECT_EQ(failure(), c.expected) << c.name;
    // Start over from a clean tree.
    fs::remove_all(dir_.path() / "system");
    fs::remove_all(dir_.path() / "elsewhere");
    host_.effectiveUserID = [] { return uid_t{501}; };
    // SetUp does not restore these members, so without this a case such as console_ = 502 would
    // make every later laboratory fail before its own change.
    model_ = "VirtualMac2,1";
    console_ = 501;
    session_ = true;
    token_ = kToken;
    bundleIdentifier_ = "orvex.Quillet";
    bundlePath_ = dir_.path() / "system/Applications/Quillet.app";
    answers_.clear();
  }
}

TEST_F(LaboratoryTest, AProtectionToolThatNeverEndsIsKilledAtTheDeadline) {
  const fs::path pidFile = dir_.path() / "tool.pid";
  // exec replaces the shell but keeps its process id, so the number in the file belongs to the
  // process that hangs and can be probed after the kill.
  writeTool("echo $$ > " + quote(pidFile.string()) + "\nexec sleep 60\n");
  // The tool must have reached its hang (written its pid) before the deadline ends it; a deadline that passed
  // while a loaded machine was still starting the tool proves nothing, so it is tried again with twice the
  // deadline. Nothing is timed: the tool never ends on its own, so its end is the kill.
  pid_t pid = 0;
  // Tries 500 ms, 1 s, 2 s and so on up to 64 s, as the next doubling, 128 s, is over two minutes.
  // The first try that yields a process id ends the loop.
  for (std::chrono::milliseconds deadline(500); pid <= 0 && deadline <= std::chrono::minutes(2); deadline *= 2) {
    // Removes the number of an earlier try, so that a pid read below comes from this one.
    fs::remove(pidFile);
    host_.protectionToolDeadline = deadline;
    EXPECT_EQ(failure(), R::kProtectionUnreadableMessage) << "deadline " << deadline.count() << " ms";
    // A missing or empty file leaves pid at 0, which sends the loop round again.
    std::ifstream(pidFile) >> pid;
  }
  ASSERT_GT(pid, 0) << "the tool never started within the deadline";
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped

  // Endless output: reading stops one byte past the bound, and the writer is killed.
  writeTool("echo $$ > " + quote(pidFile.string()) + "\nexec yes\n");
  // Long enough that the bound on the output, and not the clock, is what should stop the tool.
  host_.protectionToolDeadline = std::chrono::milliseconds(60000);
  EXPECT_EQ(failure(), R::kProtectionUnreadableMessage);
  EXPECT_NE(::kill(std::stoi(output("cat " + quote(pidFile.string()))), 0), 0);
}

TEST_F(LaboratoryTest, MarkerTextAndSystemVersionAndTheHostProvider) {
  namespace pl = platform::plist;
  // An integer and a text both give "14", which is why the case with the major version as a number
  // is accepted above. A flag or an array has no text form and gives nothing.
  EXPECT_EQ(R::markerText(pl::Value(std::int64_t{14})), "14");
  EXPECT_EQ(R::markerText(pl::Value(14.5)), "14.5");
  EXPECT_EQ(R::markerText(pl::Value(std::string("x"))), "x");
  EXPECT_FALSE(R::markerText(pl::Value(true)).has_value());
  EXPECT_FALSE(R::markerText(pl::Value(pl::Array{})).has_value());
  EXPECT_EQ(R::readSystemVersion(host_), std::make_pair(std::string("14.5"), std::string("23F79")));
  // Here the product version is an integer, and readSystemVersion gives nothing for it even though
  // markerText accepts integers.
  writeFile(root_ / "System/Library/CoreServices/SystemVersion.plist",
            plist("<dict><key>ProductVersion</key><integer>14</integer><key>ProductBuildVersion</key>"
                  "<string>23F79</string></dict>"),
            0644);
  EXPECT_FALSE(R::readSystemVersion(host_).has_value());

  // The Linux provider: no model unless one is configured, so an ordinary machine is never a laboratory VM.
  platform::HostInformation information(root_, lab_ / "prepared-v1");
  // Unsets the variable for this scope, so a value in the environment of the test run cannot
  // decide the result.
  testsupport::ScopedEnvironment model("QUILLET_HW_MODEL", std::nullopt);
  // The result holds either an error number or the text; std::get throws if it is the other one,
  // which also fails the test.
  EXPECT_EQ(std::get<int>(information.sysctlString("hw.model")), ENOENT);
  writeFile(root_ / "etc/quillet-system-identity", "hw-model=VMware20,1\nosversion=23F79\n", 0644);
  // The value ends in a zero byte, as sysctl returns strings, so the expected text needs one added
  // explicitly.
  EXPECT_EQ(std::get<std::string>(information.sysctlString("hw.model")), std::string("VMware20,1") + '\0');
  EXPECT_EQ(std::get<std::string>(information.sysctlString("kern.osversion")), std::string("23F79") + '\0');
  // The variable takes precedence over the identity file, which still says VMware20,1 at this
  // point.
  model.set("QUILLET_HW_MODEL", "Parallels");
  EXPECT_EQ(std::get<std::string>(information.sysctlString("hw.model")), std::string("Parallels") + '\0');
  model.set("QUILLET_HW_MODEL", std::nullopt);
  EXPECT_FALSE(std::get<std::string>(information.sysctlString("hw.machine")).empty());
  EXPECT_EQ(information.consoleOwner(), uid_t{0});
  EXPECT_EQ(std::get<int>(information.sysctlString("hw.nothing")), ENOENT);
}

}  // namespace
}  // namespace quillet::maintenance
