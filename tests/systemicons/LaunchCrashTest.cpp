// The crash matrix of the launch work against the real daemon (tests/tools/crashprobe.sh): the application's
// driver applies an icon to a Finder-flagged application and restores it again, and is killed at each durable
// write, unlink and extended-attribute write of that work in turn. A fresh launch pass then settles the application
// (a saved record with the daemon's transaction, or no record, no pending work and no installed transaction) or
// leaves it exactly as it found it; a second pass changes neither the registry nor the icon cache, and a later
// restore gives back the original store units and FinderInfo byte for byte. Every crash point works on an
// application of its own. The driver runs inside a service manager of its own, so the daemon it asks is killed at
// its durable calls too, and every point is also a power cut of the system root's Library (the daemon's
// transaction records and the icon cache).
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "systemicons/RealDaemonWorld.h"
#include "support/ShellCommand.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_LAUNCH_DRIVER)

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

class LaunchCrashTest : public RealDaemonFixture {
 protected:
  LaunchCrashTest() : RealDaemonFixture(QUILLET_LAUNCH_DRIVER) {}
  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(runShell("command -v getfattr >/dev/null").status, 0) << "getfattr is required (scripts/install-deps)";
    work = workspace.root() / "sweep";
    fs::create_directories(work);
    for (int i = 0; i < 2; ++i) {
      writeFile(work / ("template-live-" + std::to_string(i)), slotUnit(i, 0x10, static_cast<std::uint8_t>(i + 1)));
    }
    writeText(work / "Info.plist.template", infoPlistXML("BUNDLEID", std::string("1"), std::string("1.0")));
    // Every driver run sees one IconServices index epoch ("stable-epoch"): the simulated IconServices lays out its
    // index anew in each process, which would otherwise look like an IconServices reset to every later run.
    std::string env;
    for (const auto& assignment : environment()) env += "export " + shellQuote(assignment) + "\n";
    env += "W=" + shellQuote(work.string()) + "\nROOT=" + shellQuote(root.string()) + "\nSTORE=" +
           shellQuote(store.string()) + "\nEXE=" + shellQuote((workspace.root() / "managed-client.sh").string()) +
           "\nn=$(cat \"$W/counter\" 2>/dev/null || echo 0)\nid=com.example.Crash$n\n"
           "app=\"$ROOT/Applications/Crash$n.app\"\nunits=\"$W/request-$n\"\n"
           "uuid0=$(printf '0A0B0C0D-4444-5555-%04X-%012X' \"$n\" 1)\nuuid1=$(printf '0A0B0C0D-4444-5555-%04X-%012X' "
           "\"$n\" 2)\n"
           "snapshot() { cat \"$STORE/$uuid0.isdata\" \"$STORE/$uuid1.isdata\" | sha256sum; "
           "getfattr --absolute-names -e hex -n user.com.apple.FinderInfo \"$app\" 2>/dev/null | grep FinderInfo; }\n";
    writeText(work / "env.sh", env);
    // A new flagged application with two live units; the original units and FinderInfo are kept aside.
    writeText(work / "setup.sh",
              "set -e\n. \"${0%/*}/env.sh\"\nn=$((n + 1)); echo $n > \"$W/counter\"\n"
              ". \"$W/env.sh\"\n"
              "mkdir -p \"$app/Contents\" \"$units\"\n"
              "sed \"s/BUNDLEID/$id/\" \"$W/Info.plist.template\" > \"$app/Contents/Info.plist\"\n"
              "for i in 0 1; do uuid=$(printf '0A0B0C0D-4444-5555-%04X-%012X' \"$n\" \"$((i + 1))\")\n"
              "  cp \"$W/template-live-$i\" \"$STORE/$uuid.isdata\"; chown 65534:65533 \"$STORE/$uuid.isdata\"\n"
              "  cp \"$W/template-live-$i\" \"$units/$uuid.isdata\"; done\n"
              "setfattr -n user.com.apple.FinderInfo -v "
              "0x0000000000000000040000000000000000000000000000000000000000000000 \"$app\"\n"
              "snapshot > \"$W/original-$n\"\n");
    writeText(work / "action.sh",
              ". \"${0%/*}/env.sh\"\n"
              "exec \"$EXE\" stable-epoch \"apply|$id|$app|$units|$W/icon.png\" \"restore|$id|$app\"\n");
    // The first launch pass after the kill either settles the application (a saved record with the daemon's
    // transaction, or no record, no pending work and no installed transaction) or leaves it exactly as it found it
    // (registry state, store units and FinderInfo); a second pass changes nothing; a restore then gives back the
    // original units and FinderInfo.
    writeText(work / "verify.sh",
              ". \"${0%/*}/env.sh\"\n"
              "fail() { echo \"$1: $out\"; exit 1; }\n"
              "found=$(\"$EXE\" stable-epoch \"state|$id\" 2>&1 | sed -n \"s/^state|$id ok //p\")\n"
              "found_units=$(snapshot)\n"
              "out=$(\"$EXE\" stable-epoch \"register|$id|$app|$units\" launch \"state|$id\" \"inspect|$id\" 2>&1) || fail \"the "
              "launch pass failed\"\n"
              "state=$(printf '%s\\n' \"$out\" | sed -n \"s/^state|$id ok //p\")\n"
              "first=$(printf '%s\\n' \"$out\" | grep -E '^(call|nslog)|Preserving|could not' | tr '\\n' ';')\n"
              "inspected=$(printf '%s\\n' \"$out\" | sed -n \"s/^inspect|$id //p\")\n"
              "case \"$state\" in\n"
              "  *pending*) settled=no;;\n"
              "  active*) case \"$inspected\" in 'ok manifested'*) settled=yes;; *) fail \"a saved record without its "
              "daemon transaction\";; esac;;\n"
              "  none|'none ledger'|'none marker') case \"$inspected\" in 'ok none 0'|'ok restored 0') settled=yes;; *) fail "
              "\"no record but an installed daemon transaction\";; esac;;\n"
              "  *) settled=no;;\n"
              "esac\n"
              "if [ \"$settled\" = no ]; then\n"
              "  [ \"$state\" = \"$found\" ] && [ \"$(snapshot)\" = \"$found_units\" ] || fail \"[$first] found '$found', the "
              "pass left '$state' neither settled nor as it was\"\n"
              "fi\n"
              "before=$(snapshot)\n"
              "again=$(\"$EXE\" stable-epoch \"register|$id|$app|$units\" launch \"state|$id\" 2>&1) || { out=$again; fail \"the "
              "second pass failed\"; }\n"
              "[ \"$(printf '%s\\n' \"$again\" | sed -n \"s/^state|$id ok //p\")\" = \"$state\" ] || { out=$again; "
              "fail \"the second pass changed the registry (was $state)\"; }\n"
              "[ \"$(snapshot)\" = \"$before\" ] || { out=$again; fail \"the second pass changed the icon cache\"; }\n"
              "out=$(\"$EXE\" stable-epoch \"register|$id|$app|$units\" \"restore|$id|$app\" \"state|$id\" 2>&1 | grep -v '^register' | grep -i 'restore' | tr '\\n' ';')\n"
              "[ \"$(snapshot)\" = \"$(cat \"$W/original-$n\")\" ] || fail \"[$first] after '$state' the restore did "
              "not give back the original units and FinderInfo\"\n"
              "exit 0\n");
    fs::copy_file(image, work / "icon.png");
    // The daemon is registered before the sweep starts; from then on every script runs the application inside a
    // service manager of its own (managedClientScript()), so the daemon it starts is swept too.
    const auto started = client({"preflight"});
    ASSERT_EQ(started.status, 0) << started.out << started.err << daemonLog();
    managedClientScript();
  }

  fs::path work;
};

TEST_F(LaunchCrashTest, ApplyAndRestoreKilledAtAnyDurableWriteAreSettledOrLeftAsTheyWereByTheNextLaunch) {
  const auto script = [&](const char* name) { return "bash " + shellQuote((work / name).string()); };
  // The scripts work end to end without a crash: the apply and the restore succeed and the checks pass.
  const auto clean = runShell(script("setup.sh") + " && " + script("action.sh") + " && " + script("verify.sh"));
  ASSERT_EQ(clean.status, 0) << clean.output << daemonLog();
  EXPECT_NE(clean.output.find("apply|"), std::string::npos) << clean.output;
  EXPECT_EQ(clean.output.find(" error "), std::string::npos) << clean.output;

  const ShellResult result =
      // The check's four driver runs are served by one service manager session and the daemon it starts after
      // the kill (the killed run keeps a manager of its own, so that the daemon it starts is swept).
      crashProbe(script("setup.sh"), script("action.sh"), managedSession(script("verify.sh")),
                 "fsync,rename,renameat,unlink,unlinkat,fsetxattr,setxattr,lsetxattr,fremovexattr,removexattr", 9,
                 root / "Library");
  EXPECT_EQ(result.status, 0) << result.output << daemonLog();
  std::cout << result.output.substr(result.output.rfind("crash points: ") == std::string::npos
                                        ? 0
                                        : result.output.rfind("crash points: "))
            << std::endl;
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << result.output;
  // The daemon itself was killed at some of its own durable calls: its manager notes each such end.
  EXPECT_GT(daemonsKilled(), 0) << "no point killed the daemon: " << result.output;
  std::cout << "points that killed the daemon: " << daemonsKilled() << std::endl;
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
