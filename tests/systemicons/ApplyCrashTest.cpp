// Kill-at-every-point sweep of the application's own icon apply (its entry, live services and rendering) against
// the real daemon (tests/tools/crashprobe.sh): the applier is killed at each write, sync, rename, unlink and extended-attribute call of one apply, on the
// entries road and on the Finder pre-mask road. Afterwards a saved record is never active without the daemon's
// transaction for it, the override registry still loads, the application's operation lock is free, and the next
// apply completes. Every crash point applies to an application of its own, so no point inherits another's state.
// The applier runs inside a service manager of its own, so the daemon it asks is killed at its durable calls too.
// Every point is also a power cut of the system root (the applications, the IconServices store, the daemon's
// transactions, the user's registry), derived from the kill's own run (crashpoint both: every process stops at the
// call, the root is copied, and the kill goes on; the check runs on the kill's root, then on the root made what
// the cut left), and so is the apply's end. The cuts run in the shipped build's run of the sweep (see
// cutInShippedBuild()).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "systemicons/RealDaemonWorld.h"
#include "systemicons/support/OverrideStore.h"
#include "support/ShellCommand.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLY_DRIVER)

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

class ApplyCrashTest : public RealDaemonFixture {
 protected:
  ApplyCrashTest() : RealDaemonFixture(QUILLET_APPLY_DRIVER) {}
  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    work = prepareSweep("com.example.Crash", "Crash");
    // A new application with two live units and their replacements, flagged when "$W/flagged" exists. Its bundle
    // has the program folder every installed application has (the simulated IconServices' registration in the
    // driver would otherwise make it, unsynced, during the swept apply).
    writeText(work / "setup.sh",
              "set -e\n. \"${0%/*}/env.sh\"\nn=$((n + 1)); echo $n > \"$W/counter\"; echo $n > \"$ROOT/sweep-point\"\n"
              ". \"$W/env.sh\"\n"
              "mkdir -p \"$app/Contents/MacOS\" \"$W/request-$n\"\n"
              "sed \"s/BUNDLEID/$id/\" \"$W/Info.plist.template\" > \"$app/Contents/Info.plist\"\n"
              "for i in 0 1; do uuid=$(printf '0A0B0C0D-2222-3333-%04X-%012X' \"$n\" \"$((i + 1))\")\n"
              "  cp \"$W/template-live-$i\" \"$STORE/$uuid.isdata\"; chown 65534:65533 \"$STORE/$uuid.isdata\"\n"
              "  cp \"$W/template-request-$i\" \"$W/request-$n/$uuid.isdata\"; done\n"
              "if [ -e \"$W/flagged\" ]; then setfattr -n user.com.apple.FinderInfo -v "
              "0x0000000000000000040000000000000000000000000000000000000000000000 \"$app\"; fi\n");
    // (Commands given to it run first, in the same driver run.)
    writeText(work / "action.sh",
              ". \"${0%/*}/env.sh\"\n"
              "exec \"$EXE\" \"$@\" \"apply:$id:$app:$W/request-$n:$W/icon.png\"\n");
    // The operation lock of the killed apply is free; then one driver run reads the killed apply's record and
    // its daemon transaction and makes the next apply (of the next application, laid out first; neither read
    // changes what the apply finds). That apply completes. It also settles what the killed one left half done (a
    // registry whose backup is a save behind, say), so every point of the sweep starts from the state a whole
    // apply leaves and makes the calls of the sweep's first run.
    // The killed point's application is named inside the system root (the check runs on the kill's root and then
    // on the cut's, and its first run lays out the next application).
    writeText(work / "verify.sh",
              ". \"${0%/*}/env.sh\"\n"
              "read -r point < \"$ROOT/sweep-point\"; killed=com.example.Crash$point\n"
              "lock=\"$OVERRIDES/.operation-$(printf %s \"$killed\" | sha256sum | cut -d' ' -f1).lock\"\n"
              "if [ -e \"$lock\" ]; then flock -n \"$lock\" true || { echo \"the operation lock is still held\"; exit 1; "
              "}; fi\n"
              "out=$(bash \"${0%/*}/setup.sh\" 2>&1 && bash \"${0%/*}/action.sh\" \"record:$killed\" \"inspect:$killed\" 2>&1)\n"
              "status=$?\n"
              "if printf '%s\\n' \"$out\" | grep -q -E '^(record|inspect) error'; then echo \"the registry or the daemon "
              "failed: $out\"; exit 1; fi\n"
              "if printf '%s\\n' \"$out\" | grep -q '^record active'; then\n"
              "  printf '%s\\n' \"$out\" | grep -q '^inspect ok manifested' || { echo \"a committed record without a "
              "daemon transaction: $out\"; exit 1; }\nfi\n"
              "printf '%s\\n' \"$out\" | grep -q '^apply ok' || { echo \"the next apply did not complete: $out\"; "
              "exit 1; }\n"
              "[ \"$status\" = 0 ] || { echo \"the driver run ended with status $status: $out\"; exit 1; }\n"
              "exit 0\n");
    fs::copy_file(image, work / "icon.png");
    // The daemon is registered before the sweep starts (a registration is not part of the swept work).
    const auto started = client({"preflight"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemonLog();
    // From here every script runs its own service manager, so the daemon the work starts is swept too.
    managedClientScript();
  }
  // Each point's kill and power cut come from one run of the apply (see crashProbe()).
  void sweep() {
    const auto script = [&](const char* name) { return "bash " + shellQuote((work / name).string()); };
    // One whole apply first: the first apply of a world also lays out what every later one finds made (the user's
    // Library folders, the registry's first documents, the simulated IconServices of the driver's process), so
    // without it the count of the sweep's first run would not be that of the runs it kills.
    const auto prepared = runShell(script("setup.sh") + " && " + script("action.sh") + " 2>&1");
    ASSERT_EQ(prepared.status, 0) << prepared.output;
    ASSERT_NE(prepared.output.find("apply ok"), std::string::npos) << prepared.output;
    const ShellResult result =
        crashProbe(script("setup.sh"), script("action.sh"), script("verify.sh"),
                   "write,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,fsetxattr,setxattr,lsetxattr", 40,
                   cutInShippedBuild(root), true);
    EXPECT_EQ(result.status, 0) << result.output << daemonLog();
    EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << result.output;
    std::cout << result.output.substr(result.output.rfind("crash points: ") == std::string::npos
                                          ? 0
                                          : result.output.rfind("crash points: "))
              << std::endl;
    // The daemon itself was killed at some of its own durable calls: its manager notes each such end.
    EXPECT_GT(daemonsKilled(), 0) << "no point killed the daemon: " << result.output;
    std::cout << "points that killed the daemon: " << daemonsKilled() << std::endl;
    // The sweep's last uninterrupted run committed (the scripts work end to end).
    const auto last = runShell(script("setup.sh") + " && " + script("action.sh") + " && " + script("verify.sh"));
    EXPECT_EQ(last.status, 0) << last.output;
    EXPECT_NE(last.output.find("apply ok"), std::string::npos) << last.output;
  }

  fs::path work;
};

TEST_F(ApplyCrashTest, AnApplyKilledAtAnyDurableStepNeverLeavesACommittedRecordWithoutADaemonTransaction) {
  sweep();
}

TEST_F(ApplyCrashTest, AMaskedApplyKilledAtAnyDurableStepNeverLeavesACommittedRecordWithoutADaemonTransaction) {
  writeText(work / "flagged", "");
  sweep();
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
