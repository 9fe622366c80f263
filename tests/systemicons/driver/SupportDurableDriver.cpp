// Drives the durable state of the system icon support objects for the kill-at-every-point sweep. Each command
// works in <root>: the crash markers in <root>/markers, the legacy defaults and the ledger in <root>/prefs.
//
//   marker-seed <root>      a marker for "prewarm.app" with 1 attempt on "B1"
//   marker-record <root>    records one more attempt on "B1"
//   marker-remove <root>    removes the marker
//   marker-verify <root>    the marker reads (absent or 1-2 attempts), and a record and a remove both succeed
//   legacy-seed <root>      a legacy defaults marker holding "B1"
//   legacy-read <root>      the marked version (migrates the legacy marker)
//   legacy-verify <root>    the marked version is still "B1", the file holds 2 attempts, and a remove clears both
//   ledger-seed <root>      entries for "a" and "b"
//   ledger-record <root>    records "c", removes "a"
//   ledger-verify <root>    "b" is unchanged, "a" and "c" each old or new, and a further record works
//   guard-<build>-<die|live> <root>   the crash-marker guard around work that kills the process (die) or
//                                     prints "ran" (live), on the operating-system build <build>
// Exit status 0 on success, 1 with a line on standard error otherwise.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/UserDefaults.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/support/VerifiedInstallLedger.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;

namespace {

const std::string kIdentifier = "prewarm.app";

int fail(const std::string& message) {
  std::cerr << message << std::endl;
  return 1;
}

std::shared_ptr<quillet::platform::UserDefaults> defaults(const fs::path& root) {
  return std::make_shared<quillet::platform::UserDefaults>("orvex.Quillet", root / "prefs");
}

si::SystemIconReapplyMarkerStore markers(const fs::path& root) {
  return si::SystemIconReapplyMarkerStore(root / "markers", defaults(root), "systemIconReapplyInProgress.", 16384);
}

si::SystemIconVerifiedInstallLedger ledger(const fs::path& root) {
  return si::SystemIconVerifiedInstallLedger(defaults(root), "systemIconVerifiedInstalls.v1");
}

si::SystemIconVerifiedInstallLedger::Entry entryNamed(const std::string& name) {
  return {name + ".png", std::string(64, 'a'), "42-7.5"};
}

int run(const std::string& command, const fs::path& root) {
  if (command == "marker-seed") {
    auto store = markers(root);
    std::lock_guard guard(store.lock());
    store.writeMarker(kIdentifier, "B1", 1);
    return 0;
  }
  if (command == "marker-record") {
    markers(root).recordInterruptedAttempt(kIdentifier, "B1");
    return 0;
  }
  if (command == "marker-remove") {
    markers(root).removeMarker(kIdentifier);
    return 0;
  }
  if (command == "marker-verify") {
    auto store = markers(root);
    std::optional<si::SystemIconReapplyMarkerStore::Marker> marker;
    {
      std::lock_guard guard(store.lock());
      marker = store.readMarker(kIdentifier);
    }
    const std::int64_t before = marker ? marker->interruptedAttempts.value_or(1) : 0;
    if (marker && (before < 1 || before > 2 || marker->operatingSystemVersion != "B1")) {
      return fail("unexpected marker with " + std::to_string(before) + " attempts");
    }
    store.recordInterruptedAttempt(kIdentifier, "B1");
    std::lock_guard guard(store.lock());
    marker = store.readMarker(kIdentifier);
    if (!marker || marker->interruptedAttempts.value_or(1) != before + 1) return fail("the next record was lost");
    return 0;
  }
  if (command == "legacy-seed") {
    defaults(root)->set("systemIconReapplyInProgress." + kIdentifier, std::string("B1"));
    return 0;
  }
  if (command == "legacy-read") {
    return markers(root).markedOperatingSystemVersion(kIdentifier) == std::optional<std::string>("B1") ? 0 : 1;
  }
  if (command == "legacy-verify") {
    auto store = markers(root);
    if (store.markedOperatingSystemVersion(kIdentifier) != std::optional<std::string>("B1")) {
      return fail("the interrupted build was forgotten");
    }
    {
      std::lock_guard guard(store.lock());
      const auto marker = store.readMarker(kIdentifier);
      if (!marker || marker->interruptedAttempts != 2) return fail("no migrated marker with 2 attempts");
    }
    // A legacy key may outlive a kill after the file marker was written; clearing the marker clears both.
    store.removeMarker(kIdentifier);
    if (store.markedOperatingSystemVersion(kIdentifier)) return fail("the marker could not be cleared");
    if (defaults(root)->object("systemIconReapplyInProgress." + kIdentifier)) return fail("legacy key left behind");
    return 0;
  }
  if (command == "ledger-seed") {
    ledger(root).record(entryNamed("a"), "a");
    ledger(root).record(entryNamed("b"), "b");
    return 0;
  }
  if (command == "ledger-record") {
    ledger(root).record(entryNamed("c"), "c");
    ledger(root).record(std::nullopt, "a");
    return 0;
  }
  if (command == "ledger-verify") {
    auto book = ledger(root);
    if (book.entry("b") != entryNamed("b")) return fail("entry b was lost");
    const auto a = book.entry("a");
    const auto c = book.entry("c");
    if (a && *a != entryNamed("a")) return fail("entry a is damaged");
    if (c && *c != entryNamed("c")) return fail("entry c is damaged");
    if (!a && !c) return fail("a was removed before c was recorded");
    book.record(entryNamed("d"), "d");
    if (book.entry("d") != entryNamed("d") || book.entry("b") != entryNamed("b")) return fail("next record failed");
    return 0;
  }
  if (command.rfind("guard-", 0) == 0) {
    const std::string rest = command.substr(6);
    const std::string build = rest.substr(0, rest.find('-'));
    const bool die = rest.substr(rest.find('-') + 1) == "die";
    si::SystemIconService::performWithCrashMarker(markers(root), build, "prewarm.app", std::string("app"), [&] {
      if (die) ::raise(SIGKILL);
      std::cout << "ran" << std::endl;
    });
    return 0;
  }
  return fail("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: quillet-support-durable-driver <command> <root>");
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    return fail(std::string(argv[1]) + ": " + error.what());
  }
}
