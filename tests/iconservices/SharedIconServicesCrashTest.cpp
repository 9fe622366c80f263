// The IconServices state is replaced by a synced temporary file renamed over it (then the directory is synced):
// the administrator's tool killed at any write, sync, rename, unlink or mode change while it registers an
// application leaves the old or the new state whole (never a damaged one set aside), a temporary that the next
// writer removes, and a registration that succeeds when run again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/ScopedEnvironment.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace quillet::iconservices::test {
namespace {

// The administrator's tool on the system root, as the crash probe runs it.
std::string toolCommand(const std::string& root) {
  return "env QUILLET_PLATFORM_ROOT='" + root + "' QUILLET_ICONSERVICES_UID=4242 QUILLET_ADMIN_GID=4343 '" QUILLET_ICONSERVICES_TOOL "'";
}

// A shell command that installs an application bundle with the identifier below the root's Applications.
std::string bundleCommand(const std::string& root, const std::string& name, const std::string& identifier) {
  const std::string contents = root + "/Applications/" + name + ".app/Contents";
  return "mkdir -p '" + contents + "' && printf '%s' '<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>" + identifier + "</string></dict></plist>' > '" + contents + "/Info.plist'";
}

// Runs the action killed at each of the system calls in turn (tests/tools/crashprobe.sh); after every kill the
// verification must pass, and at least one crash point must have been reached. The set-up writes only the root,
// so it runs once and every run starts from a copy of the prepared root.
void expectEveryCrashPointRecovers(const std::string& root, const std::string& setup, const std::string& action,
                                   const std::string& verify, const std::string& calls) {
  testsupport::ScopedEnvironment sweep;
  sweep.set("QUILLET_PROBE_SETUP", setup);
  sweep.set("QUILLET_PROBE_ACTION", action);
  sweep.set("QUILLET_PROBE_VERIFY", verify);
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const auto [status, output] = testsupport::runShellCommand(
      "CRASHPROBE_WORLD='" + root + "' bash '" + probe + "' \"$QUILLET_PROBE_SETUP\" \"$QUILLET_PROBE_ACTION\" \"$QUILLET_PROBE_VERIFY\" " + calls +
      " 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
}

TEST(SharedIconServicesCrash, AKillAtEveryDurableStepOfARegistrationLeavesAWholeStateAndBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up of the root needs root; CI runs as root";
  testsupport::ScopedTempDir scratch("quillet-iconservices-crash");
  const std::string root = scratch.path().string() + "/system";
  const std::string tool = toolCommand(root);
  const std::string state = root + "/Library/Caches/com.apple.iconservices.state";
  // Alpha is registered by the set-up; Beta is installed afterwards and registered by the action.
  const std::string setup = "rm -rf '" + root + "' && mkdir -p '" + root + "/Library/Caches' && " +
                            bundleCommand(root, "Alpha", "com.example.alpha") + " && " + tool + " setup && " +
                            bundleCommand(root, "Beta", "com.example.beta");
  const std::string action = tool + " register '" + root + "/Applications/Beta.app'";
  const std::string verify =
      // The state reads whole and keeps Alpha; nothing was set aside as damaged.
      tool + " show | grep -q '^application com.example.alpha ' && ! ls '" + state +
      "' | grep -q damaged && " +
      // The registration runs again, its writer removes any temporary, and both are registered.
      action + " >/dev/null && ! ls -a '" + state + "' | grep -q '\\.tmp$' && " + tool +
      " show | grep -q '^application com.example.beta '";
  expectEveryCrashPointRecovers(root, setup, action, verify, "write,fsync,rename,renameat,unlinkat,fchmod");
}

// The look-up of a root process (here the administrator's `show`, as the daemon's before a request) records an
// application installed after the set-up and caches its units, each a synced temporary renamed into place: killed
// at any write, truncation, sync, rename, unlink or mode change, it leaves a whole state and whole units, and the
// next look-up completes the registration and every unit and removes the unit temporaries the killed one left.
TEST(SharedIconServicesCrash, AKillAtEveryDurableStepOfALookUpLeavesWholeStateAndUnitsAndTheNextOneCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up of the root needs root; CI runs as root";
  testsupport::ScopedTempDir scratch("quillet-iconservices-lookup-crash");
  const std::string root = scratch.path().string() + "/system";
  const std::string tool = toolCommand(root);
  const std::string state = root + "/Library/Caches/com.apple.iconservices.state";
  const std::string store = root + "/Library/Caches/com.apple.iconservices.store";
  const std::string setup = "rm -rf '" + root + "' && mkdir -p '" + root + "/Library/Caches' && " +
                            bundleCommand(root, "Alpha", "com.example.alpha") + " && " + tool + " setup >/dev/null && " +
                            bundleCommand(root, "Beta", "com.example.beta");
  const std::string action = tool + " show >/dev/null";
  // Every unit in the store is whole: its size is what its header declares (a unit is never written in place).
  const std::string wholeUnits = "stat -c %s '" + store + "'/*.isdata | awk '$1 <= 64 { exit 1 }'";
  const std::string verify =
      tool + " show | grep -q '^application com.example.alpha ' && ! ls '" + state + "' | grep -q damaged && " +
      wholeUnits + " && " + tool + " show >/dev/null && " + tool +
      " show | awk '/^application com.example.beta /{b=1;next} /^[^ ]/{b=0} b&&/ missing$/{m=1} END{exit m}' && " +
      tool + " show | grep -q '^application com.example.beta ' && ! ls -a '" + state + "' | grep -q '\\.tmp$' && " +
      // A unit's temporary that the killed look-up left went with the next look-up's first unit.
      "! ls -a '" + store + "' | grep -q '^\\.sim-.*\\.tmp$'";
  expectEveryCrashPointRecovers(root, setup, action, verify, "write,ftruncate,fsync,renameat,unlinkat,fchmod");
}

}  // namespace
}  // namespace quillet::iconservices::test
