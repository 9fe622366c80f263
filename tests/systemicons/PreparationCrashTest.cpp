/*
 * Kills a real child process during icon preparation and checks what its marker makes of later
 * applies. The driver runs as a separate program, so only the marker directory on disk carries
 * state from one run to the next. After each run decide() sends a request through the real apply
 * entry, with fakes around it but the real marker store, and reports whether it went on to
 * preparation. The first test walks through a fixed sequence of deaths and a completed run; the
 * second hands the driver to a script that stops it at its file operations.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "support/ShellCommand.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

namespace fs = std::filesystem;

constexpr const char* kBundle = "com.example.Editor";
constexpr const char* kThisBuild = "Version 6.1.0 (Build 25A354)";
constexpr const char* kNextBuild = "Version 6.2.0 (Build 25B78)";

// Runs the preparation driver; the raw wait status.
int runDriver(const fs::path& markers, const std::string& version, const std::string& mode) {
  // exec replaces the shell with the driver, so a signal that kills the driver shows up in the
  // wait status as a signal. A shell left in between could turn it into an ordinary exit code, and
  // the WIFSIGNALED checks would fail.
  const std::string command = "exec " + shellQuote(QUILLET_PREPARATION_CRASH_DRIVER) + " " +
                              shellQuote(markers.string()) + " " + kBundle + " " + shellQuote(version) + " " + mode +
                              " >/dev/null 2>&1";
  return ::system(command.c_str());
}

// What the apply entry decides for the application with the markers the children left.
struct EntryDecision {
  bool handedToPreparation = false;
  std::optional<platform::Error> failure;
  int endedOperations = 0;
};

// The markers of a real store.
class StoreReapplyMarks final : public ReapplyMarks {
 public:
  // Keeps only a reference, so the store must outlive this object.
  explicit StoreReapplyMarks(const SystemIconReapplyMarkerStore& markers) : markers_(markers) {}
  std::optional<std::string> markedOperatingSystemVersion(const std::string& bundleIdentifier) override {
    return markers_.markedOperatingSystemVersion(bundleIdentifier);
  }

 private:
  const SystemIconReapplyMarkerStore& markers_;
};

// Sends one request through the apply entry and sums up where it went. Each call builds its own
// fakes, so decisions influence each other only through the marker store.
EntryDecision decide(const SystemIconReapplyMarkerStore& markers, const std::string& runningBuild, bool explicitApply) {
  EntryDecision decision;
  ApplyEntryFakes fakes(nullptr, runningBuild);
  fakes.generations.generation = std::string(64, 'a');
  fakes.failures.completes = false;
  StoreReapplyMarks marks(markers);
  RoleTrace roadsTaken;
  FakeApplyRoads roads(&roadsTaken);
  SystemIconService::ApplyEntryEnvironment environment = fakes.environment();
  // Replaces two of the fakes' parts: the marks, so that the entry sees what the children left on
  // disk, and the roads, so that the path taken is recorded.
  environment.reapplyMarks = &marks;
  environment.roads = &roads;
  SystemIconApplyRequest arguments;
  arguments.bundleIdentifier = kBundle;
  // This flag is the only difference between an explicit and an automatic request here.
  arguments.allowsPrivilegedHelperRegistration = explicitApply;
  arguments.completion =
      std::make_shared<SystemIconBoolCompletion>([](SystemIconBoolCompletion::Result) {}, false, "Apply");
  arguments.imageURL = "/Users/me/icon.png";
  arguments.applicationURL = "/Applications/Editor.app";
  SystemIconService::applyApplicationIcon(environment, arguments);
  // A refused request takes no road, which leaves handedToPreparation false and puts its error
  // into the reported failure. A road other than preparation fails the test at once.
  for (const std::string& road : roadsTaken) {
    if (road == "road:prepare") {
      decision.handedToPreparation = true;
    } else {
      ADD_FAILURE() << "no " << road << " expected";
    }
  }
  decision.failure = fakes.failures.reported;
  decision.endedOperations = fakes.leases.ended;
  return decision;
}

// The steps build on each other through the marker on disk, so their order is part of the test:
// one death, a second death, then a completed run.
TEST(PreparationCrash, AChildDyingInsideTheRendererLeavesItsMarkerAndAutomaticAppliesOnThatBuildStop) {
  testsupport::ScopedTempDir temp("quillet-preparation-crash");
  const fs::path directory = temp.path() / "SystemIconReapplyMarkers";
  const SystemIconReapplyMarkerStore markers(directory, nullptr,
                                             SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
                                             SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes);
  // Reads the marker from the store again on each call, under the store's lock, so it reflects
  // what the last child left.
  auto marker = [&]() {
    std::lock_guard guard(markers.lock());
    return markers.readMarker(kBundle);
  };

  // A first death inside IconServices leaves the marker of this build with one attempt; one interrupted attempt
  // is not yet held against the application.
  int status = runDriver(directory, kThisBuild, "die");
  // Requires death by SIGKILL in particular, so a driver that fails to start or exits with an
  // error is not mistaken for the planned interruption.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(marker());
  EXPECT_EQ(marker()->operatingSystemVersion, kThisBuild);
  EXPECT_EQ(marker()->interruptedAttempts, 1);
  EXPECT_TRUE(decide(markers, kThisBuild, false).handedToPreparation);

  // A second death on the same build: automatic applies of the application stop there.
  status = runDriver(directory, kThisBuild, "die");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The count grows by one with each death on the same build. One interrupted attempt still lets
  // an automatic apply through; the second one stops it.
  EXPECT_EQ(marker()->interruptedAttempts, 2);

  const EntryDecision automatic = decide(markers, kThisBuild, false);
  EXPECT_FALSE(automatic.handedToPreparation);
  ASSERT_TRUE(automatic.failure);
  EXPECT_EQ(automatic.failure->description,
            "Quillet skipped this automatic icon update because its previous IconServices preparation was interrupted "
            "on this macOS build. Apply it explicitly to retry.");
  // The refused apply must still end the operation it began, exactly once.
  EXPECT_EQ(automatic.endedOperations, 1);

  // An explicit apply goes on, and so does an automatic one on another build.
  EXPECT_TRUE(decide(markers, kThisBuild, true).handedToPreparation);
  EXPECT_TRUE(decide(markers, kNextBuild, false).handedToPreparation);

  // A preparation that completes (the explicit retry) removes the marker: automatic applies go on again.
  status = runDriver(directory, kThisBuild, "render");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(marker());
  EXPECT_TRUE(decide(markers, kThisBuild, false).handedToPreparation);
}

// Runs the driver under a script with a list of file system calls to stop at, and lets the
// driver's "verify" mode judge the marker that is left.
TEST(PreparationCrash, APreparationKilledAtAnyDurableStepLeavesAMarkerThatNeitherLiesNorBlocks) {
  testsupport::ScopedTempDir temp("quillet-preparation-sweep");
  const std::string driver = shellQuote(QUILLET_PREPARATION_CRASH_DRIVER);
  const std::string directory = shellQuote((temp.path() / "markers").string());
  // Shared by the render and the verify command, so both work on the same directory, application
  // and build.
  const std::string arguments = " " + directory + " " + kBundle + " " + shellQuote(kThisBuild) + " ";
  const std::string setup = "rm -rf " + directory;
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  // The commands already contain quoted parts and are quoted once more as a whole, so that the
  // script receives each of them as a single argument.
  const ShellResult result =
      runShell("CRASHPROBE_POWER_CUT=" + shellQuote(temp.path().string()) + " bash " + shellQuote(probe) + " " +
               shellQuote(setup) + " " + shellQuote(driver + arguments + "render") +
               " " + shellQuote(driver + arguments + "verify") +
               " write,fsync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  // A zero status alone would also fit a run that never interrupted anything. The output must
  // therefore report its crash points, and their number must not be 0.
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace quillet::systemicons::testing
