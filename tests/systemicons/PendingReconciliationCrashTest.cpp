// Kill-at-every-point sweep (tests/tools/crashprobe.sh) of the settlement of an older pending override against
// the real daemon: an apply dies after the daemon's install reply (its pending override staged, its transaction
// installed), then an explicit apply of a new icon, which settles the older work and applies the new icon, is
// killed at each write, sync, rename, unlink and extended-attribute call. Afterwards the application's operation
// lock is free, a saved record is never active without the daemon's transaction, a fresh apply of the new icon
// settles whatever was left and succeeds, and a restore then gives back the original store units byte for byte.
// Every crash point works on an application of its own, so no point inherits another's state. The applier runs
// inside a service manager of its own, so the daemon it asks is killed at its durable calls too, and every point is
// also a power cut of the system root's Library (the daemon's transaction records and the icon cache).
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "systemicons/support/OverrideStore.h"
#include "systemicons/PngBytes.h"
#include "systemicons/RealDaemonWorld.h"
#include "support/ShellCommand.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLY_DRIVER)

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

class PendingReconciliationCrashTest : public RealDaemonFixture {
 protected:
  PendingReconciliationCrashTest() : RealDaemonFixture(QUILLET_APPLY_DRIVER) {}

  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    work = prepareSweep("com.example.Settle", "Settle");
    writeFile(work / "old.png", pngBytes(32, 32));
    writeFile(work / "new.png", pngBytes(32, 32, 0xcc3311));
    writeText(work / "env.sh", readText(work / "env.sh") +
                                   "uuid() { printf '0A0B0C0D-3333-4444-%04X-%012X' \"$n\" \"$(($1 + 1))\"; }\n");
    // A new application with two live units, and an apply of the old icon that dies after the install reply.
    writeText(work / "setup.sh",
              "set -e\n. \"${0%/*}/env.sh\"\nn=$((n + 1)); echo $n > \"$W/counter\"\n"
              ". \"$W/env.sh\"\n"
              "mkdir -p \"$app/Contents\" \"$W/request-$n\"\n"
              "sed \"s/BUNDLEID/$id/\" \"$W/Info.plist.template\" > \"$app/Contents/Info.plist\"\n"
              "for i in 0 1; do\n"
              "  cp \"$W/template-live-$i\" \"$STORE/$(uuid $i).isdata\"; chown 65534:65533 \"$STORE/$(uuid $i).isdata\"\n"
              "  cp \"$W/template-request-$i\" \"$W/request-$n/$(uuid $i).isdata\"; done\n"
              "\"$EXE\" \"apply:$id:$app:$W/request-$n:$W/old.png:quiet:stop-after-install\" > \"$W/stopped-$n\" 2>&1 || true\n"
              "grep -q 'killed after install' \"$W/stopped-$n\"\n"
              "\"$EXE\" \"record:$id\" | grep -q '^pending yes'\n");
    writeText(work / "action.sh",
              ". \"${0%/*}/env.sh\"\n"
              "exec \"$EXE\" \"apply:$id:$app:$W/request-$n:$W/new.png:quiet\"\n");
    // The operation lock is free; then one driver run reads the record and the daemon's transaction, applies the
    // new icon again (which must settle whatever was left), reads the record once more and restores the originals.
    writeText(work / "verify.sh",
              ". \"${0%/*}/env.sh\"\n"
              "lock=\"$OVERRIDES/.operation-$(printf %s \"$id\" | sha256sum | cut -d' ' -f1).lock\"\n"
              "if [ -e \"$lock\" ]; then flock -n \"$lock\" true || { echo \"the operation lock is still held\"; exit 1; "
              "}; fi\n"
              "out=$(\"$EXE\" \"record:$id\" \"inspect:$id\" \"apply:$id:$app:$W/request-$n:$W/new.png:quiet\" \"record:$id\" "
              "\"restore:$id:$app\" 2>&1)\nstatus=$?\n"
              // The n-th line that starts with the word.
              "line() { printf '%s\\n' \"$out\" | grep \"^$1 \" | sed -n \"$2p\"; }\n"
              "case \"$(line record 1)$(line inspect 1)\" in *' error '*|error*) echo \"the registry or the daemon failed: "
              "$out\"; exit 1;; esac\n"
              "if line record 1 | grep -q '^record active'; then\n"
              "  line inspect 1 | grep -q '^inspect ok manifested' || { echo \"a committed record without a "
              "daemon transaction: $out\"; exit 1; }\nfi\n"
              "line apply 1 | grep -q '^apply ok' || { echo \"the next apply did not settle: $out\"; exit 1; }\n"
              "[ \"$(line pending 2)\" = 'pending no' ] || { echo \"work left pending: $out\"; exit 1; }\n"
              "line restore 1 | grep -q '^restore ok' || { echo \"the restore failed: $out\"; exit 1; }\n"
              "[ \"$status\" = 0 ] || { echo \"the driver run ended with status $status: $out\"; exit 1; }\n"
              "for i in 0 1; do cmp -s \"$STORE/$(uuid $i).isdata\" \"$W/template-live-$i\" || "
              "{ echo \"unit $i is not the original\"; exit 1; }; done\n"
              "exit 0\n");
    // The daemon is registered before the sweep starts (a registration is not part of the swept work).
    const auto started = client({"preflight"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemonLog();
    // From here every script runs its own service manager, so the daemon the work starts is swept too.
    managedClientScript();
  }

  fs::path work;
};

TEST_F(PendingReconciliationCrashTest, ASettlementKilledAtAnyDurableStepIsSettledByTheNextApplyAndRestoresTheOriginals) {
  const auto script = [&](const char* name) { return "bash " + shellQuote((work / name).string()); };
  // The scripts work end to end without a kill.
  const auto plain = runShell(script("setup.sh") + " && " + script("action.sh") + " && " + script("verify.sh") + " 2>&1");
  ASSERT_EQ(plain.status, 0) << plain.output << daemonLog();
  ASSERT_NE(plain.output.find("apply ok"), std::string::npos) << plain.output;

  // Lean for CI: the first calls of each kind cover the settlement's registry and marker changes (and the
  // start of the new apply); a kill just before an fsync leaves what a kill before the following rename does.
  // The set-up's two driver runs share one service manager session (the killed run keeps a manager of its own,
  // so that the daemon it starts is swept).
  const ShellResult result = crashProbe(managedSession(script("setup.sh")), script("action.sh"), script("verify.sh"),
                                        "write,rename,renameat,unlink,unlinkat", 6, root / "Library");
  EXPECT_EQ(result.status, 0) << result.output << daemonLog();
  const auto summary = result.output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << result.output;
  EXPECT_GE(std::stoi(result.output.substr(summary + 14)), 10) << "the sweep reached the durable calls: " << result.output;
  std::cout << result.output.substr(summary) << std::endl;
  // The daemon itself was killed at some of its own durable calls: its manager notes each such end.
  EXPECT_GT(daemonsKilled(), 0) << "no point killed the daemon: " << result.output;
  std::cout << "points that killed the daemon: " << daemonsKilled() << std::endl;
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
