/*
 * Exercises the static calls of SystemIconService that stand between its callers and the icon
 * bridge. Several guard tests imitate a crash by planting a marker in a store under a temporary
 * folder and let the guard decide whether the work runs; one starts a driver program that really
 * dies. The marker's build and its count of interrupted attempts are the state that carries over
 * from one call to the next. The later tests put a scripted bridge behind BridgeCalls, set its
 * answer or failure before the call, and then read what the bridge and the progress recorder
 * counted.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/HelperRoleFakes.h"
#include "systemicons/PngBytes.h"
#include "systemicons/support/ProofProgress.h"
#include "support/ShellCommand.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;

namespace fs = std::filesystem;
using Store = SystemIconReapplyMarkerStore;

// A marker store of its own for each test. The root folder is declared first because the defaults
// and the store take their paths from it, and members are built in the order of declaration and
// destroyed in reverse.
struct GuardHarness {
  testsupport::ScopedTempDir root{"quillet-guard"};
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", root.path() / "prefs");
  Store store{root.path() / "markers", defaults, "systemIconReapplyInProgress.", 16384};
  int runs = 0;
  // The count the marker held while the work was running. A skipped run leaves the earlier value
  // here, so it means something only together with a rise in runs.
  std::optional<std::int64_t> attemptsDuringRun;

  // Runs the guard with work that notes the marker as it stands at that moment. By default the
  // work's own key is "prewarm.app" and the related key is "app", so a marker under either name
  // can decide the outcome.
  void guarded(const std::string& version, const std::string& key = "prewarm.app",
               std::optional<std::string> related = std::string("app")) {
    SystemIconService::performWithCrashMarker(store, version, key, related, [&] {
      ++runs;
      std::lock_guard guard(store.lock());
      const auto marker = store.readMarker(key);
      attemptsDuringRun = marker ? marker->interruptedAttempts : std::nullopt;
    });
  }
  // Plants the marker a dead process would have left, so a test can set any number of
  // interruptions without dying itself.
  void leave(const std::string& key, const std::string& version, std::int64_t attempts) {
    std::lock_guard guard(store.lock());
    store.writeMarker(key, version, attempts);
  }
  bool hasMarker(const std::string& key) {
    std::lock_guard guard(store.lock());
    return store.readMarker(key).has_value();
  }
};

// The marker is written before the work starts, already counting this attempt, which is why the
// work reads 1 and not 0. It is taken away once the work returns, so a normal finish leaves no
// interruption behind.
TEST(CrashMarkerGuard, RunsOnceUnderAMarkerThatIsGoneAfterwards) {
  GuardHarness h;
  h.guarded("B1");
  EXPECT_EQ(h.runs, 1);
  EXPECT_EQ(h.attemptsDuringRun, 1);
  EXPECT_FALSE(h.hasMarker("prewarm.app"));
}

// The count in the marker decides: a planted 1 lets the work run and is raised to 2 for its
// duration, while a planted 2 stops it. Under B2 the same marker no longer counts, and the
// attempts start again at 1.
TEST(CrashMarkerGuard, SkipsWorkInterruptedTwiceOnThisBuildOnly) {
  GuardHarness h;
  h.leave("prewarm.app", "B1", 1);  // one crash
  h.guarded("B1");
  EXPECT_EQ(h.runs, 1) << "one interruption is retried";
  EXPECT_EQ(h.attemptsDuringRun, 2);
  h.leave("prewarm.app", "B1", 2);  // a second crash
  h.guarded("B1");
  EXPECT_EQ(h.runs, 1) << "skipped on the same build";
  EXPECT_TRUE(h.hasMarker("prewarm.app")) << "a skip writes and removes nothing";
  h.guarded("B2");
  EXPECT_EQ(h.runs, 2) << "another build runs it again";
  EXPECT_EQ(h.attemptsDuringRun, 1);
}

// The work's own key has no marker here, so the skip comes from the related "app" marker alone.
// Its count must still be 3 afterwards: the guard may read the related marker but neither raise
// nor remove it.
TEST(CrashMarkerGuard, ARelatedMarkerBlocksButIsNeverTouched) {
  GuardHarness h;
  h.leave("app", "B1", 3);
  h.guarded("B1");
  EXPECT_EQ(h.runs, 0);
  std::lock_guard guard(h.store.lock());
  EXPECT_EQ(h.store.readMarker("app")->interruptedAttempts, 3);
}

// Root can open the file whoever owns it, so it is the foreign owner that makes the marker count
// as unreadable. The build inside cannot be relied on then, so B9 is skipped as well, although a
// readable B1 marker with one attempt would stop neither build.
TEST(CrashMarkerGuard, AnUnreadableMarkerSkipsOnEveryBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the marker to another user (CI runs as root)";
  GuardHarness h;
  h.leave("prewarm.app", "B1", 1);
  const fs::path file = h.root.path() / "markers" / Store::markerFilename("prewarm.app");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  h.guarded("B1");
  h.guarded("B9");
  EXPECT_EQ(h.runs, 0);
}

// The older form of a marker is a defaults value that holds just the build, under the store's
// prefix followed by the key. It has no count, so the guard treats it as used up: it skips, writes
// a file marker with 2 attempts, which is enough to skip this build again, and drops the defaults
// value.
TEST(CrashMarkerGuard, ALegacyValueOfTheCurrentBuildSkipsAndLeavesAFileMarker) {
  GuardHarness h;
  h.defaults->set("systemIconReapplyInProgress.prewarm.app", std::string("B1"));
  h.guarded("B1");
  EXPECT_EQ(h.runs, 0);
  std::lock_guard guard(h.store.lock());
  EXPECT_EQ(h.store.readMarker("prewarm.app")->interruptedAttempts, 2);
  EXPECT_FALSE(h.defaults->object("systemIconReapplyInProgress.prewarm.app"));
}

// The scripted proof would answer true, so a result that is still false after the second call
// shows that the proof was skipped and the caller's variable left alone. The number of proof runs
// confirms it.
TEST(CrashMarkerGuard, OwnershipProofVariantStoresTheAnswerOnlyWhenItRuns) {
  GuardHarness h;
  auto fake = std::make_shared<ScriptedIconServicesBridge>();
  fake->proofPasses = true;
  BridgeCalls bridge;
  bridge.bridge = fake;
  bool result = false;
  SystemIconService::prewarmOwnershipProofWithCrashMarker(h.store, "B1", bridge, kOwnershipProofPrewarmKey, std::nullopt,
                                                          result);
  EXPECT_TRUE(result);
  h.leave(kOwnershipProofPrewarmKey, "B1", 2);
  bool skipped = false;
  SystemIconService::prewarmOwnershipProofWithCrashMarker(h.store, "B1", bridge, kOwnershipProofPrewarmKey, std::nullopt,
                                                          skipped);
  EXPECT_FALSE(skipped);
  EXPECT_EQ(fake->proofRuns, 1);
}

// The start-up prewarm reports the proof's progress (the window's "Verifying …" banner): once the proof is over,
// ready or not, that progress is cleared; a prewarm that the marker skips shows nothing and clears nothing.
TEST(CrashMarkerGuard, TheOwnershipProofPrewarmEndsTheProgressItReported) {
  for (const bool ready : {true, false}) {
    GuardHarness h;
    platform::ManualMainExecutor main;
    SystemIconOwnershipProofProgress progress(main);
    auto fake = std::make_shared<ScriptedIconServicesBridge>();
    fake->proofPasses = ready;
    fake->progressDuringProof = ScriptedIconServicesBridge::Progress{"Verifying file and folder icon ownership", 4, 4};
    BridgeCalls bridge;
    bridge.bridge = fake;
    bridge.progress = ownershipProofProgressOf(progress);
    SystemIconService::configureOwnershipProofBudget(bridge, nullptr);  // installs the handler, as at start-up
    // Starts as the opposite of the expected answer, so the check below holds only if the prewarm
    // really wrote its result.
    bool result = !ready;
    SystemIconService::prewarmOwnershipProofWithCrashMarker(h.store, "B1", bridge, kOwnershipProofPrewarmKey,
                                                            std::nullopt, result);
    EXPECT_EQ(result, ready);
    EXPECT_EQ(fake->proofRuns, 1);
    // Progress reaches its status through the main executor, and this one runs posted work only
    // when told to. Without this step the check would look at the status before the posted updates
    // had arrived.
    main.runPending();
    // The text after the check is evaluated only when the check fails, so an empty status is never
    // dereferenced.
    EXPECT_FALSE(progress.status().has_value()) << "ready " << ready << ": " << progress.status()->progressText();

    // Marked twice on this build: the proof does not run, and nothing was shown.
    h.leave(kOwnershipProofPrewarmKey, "B1", 2);
    // A recorder replaces the real progress because a status that is empty anyway could not show
    // whether a clear had been sent; the recorder counts clears.
    auto recorded = std::make_shared<RecordingOwnershipProofProgress>();
    bridge.progress = recorded;
    SystemIconService::prewarmOwnershipProofWithCrashMarker(h.store, "B1", bridge, kOwnershipProofPrewarmKey,
                                                            std::nullopt, result);
    EXPECT_EQ(recorded->clears.load(), 0);
    EXPECT_EQ(fake->proofRuns, 1);
  }
}

// The process really dies inside the guarded work: twice on one build, and the third start skips it.
TEST(CrashMarkerGuard, AProcessKilledTwiceInsideTheWorkSkipsItOnThatBuild) {
  testsupport::ScopedTempDir root("quillet-guard-process");
  const std::string driver = shellQuote(QUILLET_SUPPORT_DURABLE_DRIVER);
  const std::string dir = shellQuote(root.str());
  // The driver prints "ran" when the guarded work runs, so empty output means a skip. Its error
  // output is thrown away to keep the comparison exact.
  auto run = [&](const std::string& command) { return runShell(driver + " " + command + " " + dir + " 2>/dev/null"); };
  EXPECT_NE(run("guard-B1-die").status, 0);
  EXPECT_EQ(run("guard-B1-live").output, "ran\n") << "one death is retried";
  // The live run above finished and so removed its marker, which put the count back to nothing.
  // Two new deaths are therefore needed before the build is skipped.
  EXPECT_NE(run("guard-B1-die").status, 0);
  EXPECT_NE(run("guard-B1-die").status, 0);
  EXPECT_EQ(run("guard-B1-live").output, "") << "skipped after two deaths on this build";
  EXPECT_EQ(run("guard-B2-live").output, "ran\n") << "runs on another build";
}

// The two questions are not simple opposites. Without an explicit request they are: a marker of
// this build, or an unreadable one, matches and does not belong to another version. With an
// explicit request the second answer is also true, so B1 gives true for both and a user's own
// request is not held back by the marker.
TEST(MarkerVersionTests, FollowTheTable) {
  const std::string unreadable = Store::kUnreadableMarkerPlaceholder;
  struct Case {
    std::optional<std::string> marked;
    bool explicitRequest;
    bool matches;
    bool otherVersion;
  };
  const Case cases[] = {
      {std::nullopt, false, false, true}, {std::string("B1"), false, true, false},
      {std::string("B0"), false, false, true}, {unreadable, false, true, false},
      {std::string("B1"), true, true, true},   {unreadable, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemIconService::reapplyMarkerMatchesSystemVersion(c.marked, "B1"), c.matches) << c.marked.value_or("-");
    EXPECT_EQ(SystemIconService::reapplyMarkerBelongsToOtherSystemVersion(c.marked, "B1", c.explicitRequest),
              c.otherVersion)
        << c.marked.value_or("-") << c.explicitRequest;
  }
}

// "Whole" is about the text: all of it must be a number, so " 90" and "90s" are refused while
// "1e2" gives 100. The value must also be at least 1, which rules out 0.5 and nan but lets
// infinity through.
TEST(OwnershipProofBudget, OnlyWholeNumbersOfAtLeastOneSecondReachTheBridge) {
  struct Case {
    const char* text;
    std::optional<double> applied;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{"90", 90.0}, {"1", 1.0},          {"0.5", std::nullopt}, {" 90", std::nullopt},
                        {"90s", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {"inf", inf},
                        {"nan", std::nullopt}, {"1e2", 100.0}};
  for (const auto& c : cases) {
    // A new fake for each case, so that a budget or handler count from an earlier row cannot stand
    // in for this one.
    auto fake = std::make_shared<ScriptedIconServicesBridge>();
    BridgeCalls bridge;
    bridge.bridge = fake;
    SystemIconService::configureOwnershipProofBudget(bridge, c.text);
    EXPECT_EQ(fake->budget, c.applied) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(fake->handlersInstalled, 1) << "the progress handler is always installed";
  }
  // The parser itself accepts nan; it is the lower limit that keeps it from the bridge, since any
  // comparison with nan is false. For the same reason this check needs isnan and not an equality.
  EXPECT_TRUE(std::isnan(*SystemIconService::parseOwnershipProofBudget("nan")));
}

// The legacy bridge answers with units for the given UUIDs, or with the failure.
struct FakeBridge {
  std::shared_ptr<ScriptedIconServicesBridge> bridge = std::make_shared<ScriptedIconServicesBridge>();
  std::shared_ptr<RecordingOwnershipProofProgress> progress = std::make_shared<RecordingOwnershipProofProgress>();
  std::vector<std::string> answerUUIDs;
  std::optional<platform::Error> failure;
  // Copies the answer or the failure into the scripted bridge at the moment of the call, so both
  // must be set beforehand. A failure wins over the UUIDs and stays in force for later calls.
  // Bridge and progress are shared with the returned calls, so the counts add up over several of
  // them.
  BridgeCalls calls() {
    if (failure) {
      bridge->failure = *failure;
      bridge->legacyUnits.reset();
    } else {
      iconservices::StoreUnitRequest units;
      for (const auto& uuid : answerUUIDs) units[uuid] = platform::Bytes(29, 'u');
      bridge->legacyUnits = units;
    }
    BridgeCalls calls;
    calls.bridge = bridge;
    calls.progress = progress;
    calls.legacyImages = std::make_shared<ScalingLegacyImageNormalizer>();
    return calls;
  }
};

// Flattens the error into "domain code description" so that one string comparison covers all
// three, with "(none)" for a normal return. Any other kind of exception passes through and fails
// the test.
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::ErrorException& error) {
    return error.error().domain + " " + std::to_string(error.error().code) + " " + error.error().description;
  }
  return "(none)";
}

// Each refused case spoils one thing: the image, the slot list, or the set of units that comes
// back. A missing unit and an extra one are refused alike, while "exact" answers in reverse order
// to show that the order does not matter.
TEST(LegacyRestoreAuthorization, NeedsAnImageSlotsAndExactlyTheSlotsBack) {
  const std::vector<contract::QuilletIconCacheStoreUnitSlot> cacheSlots{{"U1", 16, 16, 1}, {"U2", 32, 32, 2}};
  const auto png = pngBytes(8, 8);
  struct Case {
    const char* name;
    platform::Bytes image;
    std::vector<contract::QuilletIconCacheStoreUnitSlot> cacheSlots;
    std::vector<std::string> answer;
    std::string expected;
  };
  const std::string domain = "orvex.Quillet.SystemIcons 1 ";
  const Case cases[] = {
      {"not an image", platform::Bytes{'x'}, cacheSlots, {"U1", "U2"}, domain + kInvalidSavedOverrideImageMessage},
      {"no cacheSlots", png, {}, {"U1"}, domain + kNoLegacySlotsMessage},
      {"one missing", png, cacheSlots, {"U1"}, domain + kLegacySlotsNotReproducedMessage},
      {"one extra", png, cacheSlots, {"U1", "U2", "U3"}, domain + kLegacySlotsNotReproducedMessage},
      {"exact", png, cacheSlots, {"U2", "U1"}, "(none)"},
  };
  for (const auto& c : cases) {
    FakeBridge fake;
    fake.answerUUIDs = c.answer;
    const auto bridge = fake.calls();
    EXPECT_EQ(failureOf([&] { SystemIconService::authorizeLegacyRestoreSlots(bridge, c.image, "com.example.Mail", c.cacheSlots, false); }),
              c.expected)
        << c.name;
  }
  // The last argument is now true, and the 8 by 8 image reaches the bridge as 512 by 512. The JSON
  // is compared as text, so the key order and the sizes written as 16.0 and 32.0 count too.
  FakeBridge fake;
  fake.answerUUIDs = {"U1", "U2"};
  const auto units = SystemIconService::authorizeLegacyRestoreSlots(fake.calls(), png, "com.example.Mail", cacheSlots, true);
  EXPECT_EQ(units.size(), 2u);
  EXPECT_EQ(fake.bridge->receivedSize, QSize(512, 512)) << "normalised";
  EXPECT_EQ(fake.bridge->receivedSlots.dump(),
            R"([{"logicalHeight":16.0,"logicalWidth":16.0,"scale":1,"uuid":"U1"},)"
            R"({"logicalHeight":32.0,"logicalWidth":32.0,"scale":2,"uuid":"U2"}])");
  EXPECT_EQ(fake.progress->clears.load(), 1);
  // The same fake goes on, so its clear count rises from 1 to 2 when the bridge fails.
  fake.failure = platform::Error{"orvex.Quillet.IconServices", 6, {}, "owned"};
  EXPECT_EQ(failureOf([&] { SystemIconService::authorizeLegacyRestoreSlots(fake.calls(), png, "m", cacheSlots, false); }),
            "orvex.Quillet.IconServices 6 owned");
  EXPECT_EQ(fake.progress->clears.load(), 2) << "cleared on failure too";
}

// One call fails and one succeeds, and each must clear the progress, which makes 2. The failure is
// never taken back: setting the replacement units is enough to make the second call succeed.
TEST(ReplacementStoreUnits, PassesTheBridgeErrorAndAlwaysClearsTheProgress) {
  auto fake = std::make_shared<ScriptedIconServicesBridge>();
  auto progress = std::make_shared<RecordingOwnershipProofProgress>();
  BridgeCalls bridge;
  bridge.bridge = fake;
  bridge.progress = progress;
  fake->failure = platform::Error{"orvex.Quillet.IconServices", 3, {}, "no"};
  EXPECT_EQ(failureOf([&] { SystemIconService::replacementStoreUnits(bridge, iconservices::BridgeImage(), std::nullopt, std::nullopt); }),
            "orvex.Quillet.IconServices 3 no");
  fake->replacementUnits = iconservices::StoreUnitRequest{{"U", platform::Bytes(29, 1)}};
  EXPECT_EQ(SystemIconService::replacementStoreUnits(bridge, iconservices::BridgeImage(), std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(progress->clears.load(), 2);
  EXPECT_EQ(fake->replacementCalls, 2);
}

TEST(CompleteOnServiceQueue, NeverRunsOnTheCallersStack) {
  // The completion runs on another thread, so its answer comes back through a promise. The limit
  // of ten seconds turns a completion that never arrives into a failed test and not a hanging one.
  std::promise<bool> onQueue;
  bool returned = false;
  SystemIconService::completeOnServiceQueue(std::nullopt, [&](std::optional<platform::Error>) {
    onQueue.set_value(SystemIconService::systemIconQueue().isCurrent());
  });
  returned = true;
  auto future = onQueue.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace quillet::systemicons::testing
