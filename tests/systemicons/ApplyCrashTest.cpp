// Kill-at-every-point sweep of the application's own icon apply (its entry, live services and rendering) against
// the real daemon (tests/tools/crashprobe.sh): the applier is killed at each write, sync, rename, unlink and extended-attribute call of one apply, on the
// entries road and on the Finder pre-mask road (also with the mask put back by the application's side). Afterwards
// the application's FinderInfo is one the daemon's Finder-layer record of it recognises, a saved record is never
// active without the daemon's transaction for it, the override registry still loads, the application's operation
// lock is free, and the next apply completes. Every crash point applies to an application of its own, so no point inherits another's state.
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
    // (Commands given to it run first, in the same driver run.) A sweep whose apply fails by design gives the
    // apply's further fields in "$W/apply-fields" and the end it must come to (a pattern of its last line) in
    // "$W/apply-end"; the check's own apply (SWEEP_CHECK set) is a plain one.
    writeText(work / "action.sh",
              ". \"${0%/*}/env.sh\"\n"
              "if [ -n \"${SWEEP_CHECK:-}\" ] || [ ! -f \"$W/apply-fields\" ]; then\n"
              "  exec \"$EXE\" \"$@\" \"apply:$id:$app:$W/request-$n:$W/icon.png\"\nfi\n"
              "read -r fields < \"$W/apply-fields\"\n"
              "out=$(\"$EXE\" \"$@\" \"apply:$id:$app:$W/request-$n:$W/icon.png$fields\")\n"
              "printf '%s\\n' \"$out\"\n"
              "printf '%s\\n' \"$out\" | tail -n 1 | grep -q -f \"$W/apply-end\"\n");
    // Whether the application's FinderInfo is a state the daemon's Finder-layer record of it recognises (the
    // states its next mask, abort, restore, install preparation and commit accept): with no record, the
    // FinderInfo the application had before it was first applied ("$W/flagged": the custom-icon flag set, else
    // none); with a record, that original recorded, and the FinderInfo the record's pending ticket may leave (its
    // expected or its desired value), the mask once the record holds the mask confirmed or committed, else the
    // original or the mask. A FinderInfo write whose sync is missing fails this after a power cut.
    writeText(work / "finder.sh",
              ". \"${0%/*}/env.sh\"\n"
              "id=$1; app=$2\n"
              "zero=0000000000000000000000000000000000000000000000000000000000000000\n"
              "original=$zero; [ -e \"$W/flagged\" ] && original=0000000000000000040000000000000000000000000000000000000000000000\n"
              "value=$(getfattr --absolute-names -e hex -n user.com.apple.FinderInfo \"$app\" 2>/dev/null | "
              "sed -n 's/^user\\.com\\.apple\\.FinderInfo=0x//p')\n"
              "[ -n \"$value\" ] || value=$zero\n"
              "record=\"$ROOT/Library/Application Support/Quillet/ApplicationFinderLayers/$(printf %s \"$id\" | sha256sum | cut -d' ' -f1).json\"\n"
              "if [ ! -e \"$record\" ]; then\n"
              "  [ \"$value\" = \"$original\" ] && exit 0\n"
              "  echo \"the FinderInfo of $app is $value, and the daemon has no Finder-layer record of it (its original: $original)\"; exit 1\n"
              "fi\n"
              "field() { jq -r \"$1 // empty\" \"$record\"; }\n"
              "bytes() { field \"$1\" | base64 -d | xxd -p -c 64; }\n"
              "recorded=$(bytes .originalFinderInfo); masked=$(bytes .maskedFinderInfo)\n"
              "[ \"$recorded\" = \"$original\" ] || { echo \"the daemon recorded $recorded as the original FinderInfo of $app, not $original\"; exit 1; }\n"
              "kind=$(field .pendingMutation.operationKind); confirmed=$(field .pendingMaskConfirmed)\n"
              "if [ -n \"$kind\" ] && { [ \"$kind\" != mask ] || [ \"$confirmed\" != true ]; }; then\n"
              "  allowed=\"$(bytes .pendingMutation.expectedFinderInfo) $(bytes .pendingMutation.desiredFinderInfo)\"; what=\"its pending $kind ticket's\"\n"
              "elif [ \"$confirmed\" = true ] || { [ -n \"$(field .committedGenerationIdentifier)\" ] && [ -z \"$(field .pendingGenerationIdentifier)\" ]; }; then\n"
              "  allowed=$masked; what=\"its confirmed mask\"\n"
              "else\n"
              "  allowed=\"$recorded $masked\"; what=\"its original or its mask\"\n"
              "fi\n"
              "case \" $allowed \" in *\" $value \"*) exit 0;; esac\n"
              "echo \"the FinderInfo of $app is $value, not $what ($allowed) by the daemon's record $(cat \"$record\")\"; exit 1\n");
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
              // First, before anything runs: the killed apply's application and the daemon's record of it.
              "bash \"${0%/*}/finder.sh\" \"$killed\" \"$ROOT/Applications/Crash$point.app\" || exit 1\n"
              "lock=\"$OVERRIDES/.operation-$(printf %s \"$killed\" | sha256sum | cut -d' ' -f1).lock\"\n"
              "if [ -e \"$lock\" ]; then flock -n \"$lock\" true || { echo \"the operation lock is still held\"; exit 1; "
              "}; fi\n"
              "out=$(bash \"${0%/*}/setup.sh\" 2>&1 && SWEEP_CHECK=1 bash \"${0%/*}/action.sh\" \"record:$killed\" \"inspect:$killed\" 2>&1)\n"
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
  // Each point's kill and power cut come from one run of the apply (see crashProbe()), which ends with the line
  // "ending" (by default a plain apply's).
  void sweep(const std::string& ending = "apply ok") {
    const auto script = [&](const char* name) { return "bash " + shellQuote((work / name).string()); };
    // One whole apply first: the first apply of a world also lays out what every later one finds made (the user's
    // Library folders, the registry's first documents, the simulated IconServices of the driver's process), so
    // without it the count of the sweep's first run would not be that of the runs it kills. Then the check's own
    // plain apply, which comes before every later run of the action.
    const auto prepared = runShell(script("setup.sh") + " && " + script("action.sh") + " && " + script("setup.sh") +
                                   " && SWEEP_CHECK=1 " + script("action.sh") + " 2>&1");
    ASSERT_EQ(prepared.status, 0) << prepared.output;
    ASSERT_NE(prepared.output.find(ending), std::string::npos) << prepared.output;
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
    EXPECT_NE(last.output.find(ending), std::string::npos) << last.output;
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

// The masked road whose mask the application's side puts back: the executor writes and syncs the mask, then finds
// the application replaced (its generation changed) and writes the original FinderInfo back and syncs it; the
// daemon's abort ticket for the failed mask and its confirmation follow, and the apply fails. Killed or cut off at
// any durable call, the application's FinderInfo is the original or what the daemon's record of it recognises
// (with the rollback's sync missing, a cut after the abort's confirmation leaves the mask on an application the
// daemon no longer has a record of), the next apply completes, and the cut at the end finds everything durable.
TEST_F(ApplyCrashTest, AMaskedApplyWhoseMaskIsPutBackLeavesTheOriginalFinderInfoAtAnyDurableStep) {
  writeText(work / "flagged", "");
  writeText(work / "apply-fields", ":mask-rolled-back\n");
  writeText(work / "apply-end", "^apply error .*The application changed before its Finder icon layer could be updated\n");
  sweep("apply error");
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
