/*
 * Drives SystemIconService::applyApplicationIcon() through a scripted environment and checks which
 * gate stops an apply, which road takes it on and who ends the bundle operation. The fakes of
 * ScriptedEntry note their steps in one shared trace, so a test sets the answers first, calls
 * run(), and then reads the outcome, the trace and the hand-over kept by the fake roads. A refusal
 * before the lease ends nothing, a failure after it ends the operation and then reports, and a
 * hand-over leaves the operation to the road. The last two tests replace single fakes with the
 * real override store, and one also with the real leases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/OverrideStoreSupport.h"
#include "support/FlockHolder.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/apply/SystemIconService.h"
#include "support/ScopedEnvironment.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using Road = SystemIconPendingReconciliationHandOver::Road;

const std::string kBundle = "com.example.Editor";
// kGeneration is what the fake computes unless a case sets another answer. kOtherGeneration is the
// mismatch, used either as the generation the caller expects or as the one stored with an older
// override.
const std::string kGeneration(64, 'a');
const std::string kOtherGeneration(64, 'b');
// The same path as the default of run(), so a request and an override built with it name one
// application. The settlement table varies it by a trailing slash and by another folder.
const std::string app = "/Applications/Editor.app";
// The macOS version given to the entry. A marker with exactly this text makes an automatic apply
// stop; one with another text, such as "Version 5.0 (Build 23A1)", lets it go on.
const std::string kThisBuild = "Version 6.1.0 (Build 24A1)";
// What a marker that exists but cannot be read is reported as. It differs from having no marker:
// an automatic apply stops on it as on a marker of this build, while an explicit one goes on.
constexpr const char* kPlaceholder = SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder;

// The domain and code belong to no error of the entry, so an error that comes back with them was
// passed through from a fake and not made by the entry itself.
platform::Error plainError(const std::string& text) {
  platform::Error error;
  error.domain = "test.domain";
  error.code = 42;
  error.description = text;
  return error;
}

// The generation is optional because an override may have been stored without one, and the entry
// treats that as a case of its own.
SystemIconOverridePending pendingOverride(const std::string& token, SystemIconOverridePending::State state,
                                          std::optional<std::string> generation, const std::string& applicationURL) {
  SystemIconOverridePending pending;
  pending.token.rawValue = token;
  pending.state = state;
  pending.targetGenerationIdentifier = std::move(generation);
  pending.applicationURL = applicationURL;
  return pending;
}

// A scripted entry environment: every call is traced in order, every answer is set by the case.
struct ScriptedEntry : ApplyEntryFakes {
  using PendingAnswer = FakePendingOverrideLookup::Answer;

  // The fakes note into it (pendingOverrides: step 6, then step 12).
  std::vector<std::string> trace;
  // Set: the entry checks the user's authorisation, failing with this error when it holds one.
  std::optional<FakeHelperAuthorisation> authorisation;

  // The entry checks the user's authorisation, failing with the error when one is given.
  void checkAuthorisation(std::optional<platform::Error> error = std::nullopt) {
    // Must come before environment(), which passes on the address of the value held here, or null
    // while there is none. With null the gate leaves no "authorisation" step in the trace, which
    // is why most expected traces lack it.
    authorisation.emplace(&trace);
    authorisation->error = std::move(error);
  }

  // The base class is built before the trace member, so its constructor may keep this address but
  // must not write through it yet. The generation is set here so that a case which scripts nothing
  // gets past the generation step.
  ScriptedEntry() : ApplyEntryFakes(&trace, kThisBuild) { generations.generation = kGeneration; }

  // Built anew by each call from the current state of the fakes. A test that wants a real part in
  // place of a fake changes the returned value and passes it to runEntry() itself.
  SystemIconService::ApplyEntryEnvironment environment() {
    return ApplyEntryFakes::environment(authorisation ? &*authorisation : nullptr);
  }

  // An explicit apply is one the user asked for, an automatic one is not; the gates differ between
  // them. "expected" is the generation the caller believes the application has, and none means
  // that no comparison is wanted.
  std::optional<platform::Error> run(bool explicitApply, std::optional<std::string> expected = std::nullopt,
                                     const std::string& bundleIdentifier = kBundle,
                                     const std::string& applicationURL = "/Applications/Editor.app") {
    return runEntry(environment(), explicitApply, std::move(expected), bundleIdentifier, applicationURL);
  }

  // Runs the entry with the environment; the outcome when the completion was finished, else none.
  static std::optional<platform::Error> runEntry(const SystemIconService::ApplyEntryEnvironment& environment,
                                                 bool explicitApply, std::optional<std::string> expected,
                                                 const std::string& bundleIdentifier,
                                                 const std::string& applicationURL) {
    // Two levels: the outer one tells whether the completion was finished, the inner one holds its
    // error, or none on success. The completion refers to this local, and a hand-over keeps the
    // request with that completion, so nothing may finish it after runEntry() has returned.
    std::optional<std::optional<platform::Error>> outcome;
    auto completion = std::make_shared<SystemIconBoolCompletion>(
        [&outcome](std::optional<platform::Error> result) { outcome = result; }, true, "Apply " + bundleIdentifier);
    SystemIconApplyRequest request;
    request.bundleIdentifier = bundleIdentifier;
    // This flag and approvalRecoveryAllowed are set together, so an explicit apply may register
    // the helper and recover an approval, and an automatic one may do neither.
    request.allowsPrivilegedHelperRegistration = explicitApply;
    request.completion = completion;
    request.imageURL = "/tmp/icon.png";
    request.expectedTargetGenerationIdentifier = std::move(expected);
    request.applicationURL = applicationURL;
    request.approvalRecoveryAllowed = explicitApply;
    SystemIconService::applyApplicationIcon(environment, request);
    // An unfinished completion and one finished without an error both come back as none. A test
    // can therefore conclude a refusal from a value, but must look at the roads or the recorded
    // failure to learn that an apply was handed over.
    return outcome ? *outcome : std::nullopt;
  }
};

// Turns the steps "approval" and "report" into "approval, report", so that one comparison checks
// both the steps and their order and a failure prints the whole path. An empty trace gives empty
// text.
std::string joined(const std::vector<std::string>& trace) {
  std::string text;
  for (const auto& step : trace) text += (text.empty() ? "" : ", ") + step;
  return text;
}

// ---- Refusals before the bundle operation, in their order ----

TEST(ApplyEntry, RefusalsBeforeTheLeaseComeInTheirOrderAndNeverTakeOrEndTheOperation) {
  // Several cases make later gates fail as well, so that the message shows which gate came first.
  // The first one has an active approval cycle, an invalid installation, no identifier and a
  // refused lease, yet must report the approval.
  struct Case {
    const char* name;
    bool explicitApply;
    bool approvalActive;
    std::optional<platform::Error> installationError;
    std::string bundleIdentifier;
    bool leaseGranted;
    std::string expectedMessage;
    std::string expectedTrace;
  };
  const platform::Error notInstalled = plainError("Quillet must be in the Applications folder.");
  const std::vector<Case> cases = {
      {"automatic apply during an approval cycle", false, true, notInstalled, "", false,
       kApprovalInProgressMessage, "approval, report"},
      {"installation not valid (checked before the identifier)", false, false, notInstalled, "", false,
       notInstalled.description, "approval, installation, report"},
      {"explicit apply during an approval cycle skips that gate", true, true, notInstalled, kBundle, true,
       notInstalled.description, "installation, report"},
      {"empty bundle identifier, before the lease", false, false, std::nullopt, "", true, kNoBundleIdentifierMessage,
       "approval, installation, report"},
      {"bundle operation held", true, false, std::nullopt, kBundle, false, kOperationInProgressMessage,
       "installation, lease, report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEntry entry;
    entry.approval.active = c.approvalActive;
    entry.installation.error = c.installationError;
    entry.leases.granted = c.leaseGranted;
    // No expected generation is passed: these cases must stop before a generation is computed, and
    // their traces hold no "generation" step.
    const auto outcome = entry.run(c.explicitApply, std::nullopt, c.bundleIdentifier);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->description, c.expectedMessage);
    EXPECT_EQ(joined(entry.trace), c.expectedTrace);
    // Also zero when the lease was refused: the operation then belongs to another holder, and
    // ending it here would release something this apply did not take.
    EXPECT_EQ(entry.leases.ended, 0);
    EXPECT_FALSE(entry.roads.applyHandOver);
    EXPECT_FALSE(entry.roads.reconciliation);
  }
}

// A user the daemon does not serve is told so right after the installation check: before the identifier, the
// bundle operation and every step that reads this user's IconServices state; the refusal is the daemon's own.
TEST(ApplyEntry, AUserTheDaemonDoesNotServeIsRefusedBeforeAnythingElseCanFail) {
  // Built by the same functions that give the daemon's refusal its form, so the comparison below
  // covers the whole error and not only its message.
  const platform::Error notAuthorised = privilegedHelperNSError(*helperUserAuthorisationRefusal({601, 601, {}}, 80));
  for (const bool explicitApply : {true, false}) {
    SCOPED_TRACE(explicitApply ? "explicit" : "automatic");
    ScriptedEntry entry;
    entry.checkAuthorisation(notAuthorised);
    // The identifier passed below is empty and the generation would fail too. Either would give a
    // different error if it were checked before the authorisation.
    entry.generations.generation = plainError("IconServices could not be read.");
    const auto outcome = entry.run(explicitApply, std::nullopt, "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, notAuthorised);
    EXPECT_EQ(joined(entry.trace), explicitApply ? "installation, authorisation, report"
                                                 : "approval, installation, authorisation, report");
    EXPECT_EQ(entry.leases.ended, 0);
    EXPECT_FALSE(entry.roads.applyHandOver);
  }
  // An installation that is not valid is still told first; a served user goes on to the road.
  ScriptedEntry broken;
  // Both gates fail here. The installation comes first, so the trace must stop without an
  // "authorisation" step.
  broken.checkAuthorisation(notAuthorised);
  broken.installation.error = plainError("Quillet must be in the Applications folder.");
  EXPECT_EQ(broken.run(true)->description, "Quillet must be in the Applications folder.");
  EXPECT_EQ(joined(broken.trace), "installation, report");
  ScriptedEntry served;
  served.checkAuthorisation();  // checked, and served
  // The expected generation equals the scripted one, so the comparison passes and the apply
  // reaches rendering. The trace is the usual one with "authorisation" added between the
  // installation and the lease.
  served.run(false, kGeneration);
  EXPECT_EQ(joined(served.trace),
            "approval, installation, authorisation, lease, pending, generation, marker, finderinfo, road:prepare");
}

TEST(ApplyEntry, TheEntrysOwnRefusalsAreSystemIconErrors) {
  // The refused lease is used because the entry makes that error itself. The errors scripted
  // through plainError() carry their own domain and would tell nothing about the entry's.
  ScriptedEntry entry;
  entry.leases.granted = false;
  const auto outcome = entry.run(false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->domain, "orvex.Quillet.SystemIcons");
  EXPECT_EQ(outcome->code, 1);
}

// ---- Without a pending override ----

TEST(ApplyEntry, FailuresAfterTheLeaseEndTheOperationOnceBeforeTheReport) {
  // Each case lets the gates before its own pass, so the failure comes from the step it names. The
  // operation is held by then, and each of these exits has to give it back exactly once.
  const platform::Error notInstalledApp = plainError("The target is not an installed application.");
  const platform::Error inspection = plainError("The item is a symbolic link.");
  struct Case {
    const char* name;
    bool explicitApply;
    std::variant<std::string, platform::Error> generation;
    std::optional<std::string> expected;
    std::optional<std::string> marked;
    std::variant<bool, platform::Error> finderFlag;
    std::string expectedMessage;
  };
  const std::string skipped = std::string("Quillet") + kInterruptedPreparationSkippedSuffix;
  // In the last case the expected generation equals the computed one and there is no marker, so
  // the apply gets as far as the FinderInfo. Both marker cases are automatic, because an explicit
  // apply is not stopped by a marker.
  const std::vector<Case> cases = {
      {"generation cannot be computed", true, notInstalledApp, std::nullopt, std::nullopt, false,
       notInstalledApp.description},
      {"expected generation differs", true, kGeneration, kOtherGeneration, std::nullopt, false,
       kExpectedGenerationChangedMessage},
      {"automatic apply, marker of this build", false, kGeneration, std::nullopt, kThisBuild, false, skipped},
      {"automatic apply, unreadable marker counts as this build", false, kGeneration, std::nullopt,
       std::string(kPlaceholder), false, skipped},
      {"FinderInfo inspection fails", false, kGeneration, kGeneration, std::nullopt, inspection,
       inspection.description},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEntry entry;
    entry.generations.generation = c.generation;
    entry.marks.marked = c.marked;
    entry.finderInfo.finderFlag = c.finderFlag;
    const auto outcome = entry.run(c.explicitApply, c.expected);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->description, c.expectedMessage);
    EXPECT_EQ(entry.leases.ended, 1);
    // Guards the index below: the size is unsigned, so size() - 2 would wrap round to a huge value
    // for a trace of fewer than two steps.
    ASSERT_GE(entry.trace.size(), 2u);
    // The order matters to whoever waits for the outcome: when the completion is told of the
    // failure, the bundle operation is already free and a new apply of the same application can
    // take it.
    EXPECT_EQ(entry.trace[entry.trace.size() - 2], "end " + kBundle) << joined(entry.trace);
    EXPECT_EQ(entry.trace.back(), "report");
    EXPECT_FALSE(entry.roads.applyHandOver);
  }
}

TEST(ApplyEntry, TheFinderFlagChoosesThePreMaskRoadAndItsAbsenceTheBridgeRoad) {
  struct Case {
    const char* name;
    bool explicitApply;
    std::optional<std::string> marked;
    bool flag;
    std::string road;
  };
  // The marker decides whether the apply goes on, the flag decides only the road. An explicit
  // apply with an unreadable marker and the flag set therefore still goes to "road:premask", and a
  // marker of another macOS build does not stop an automatic apply.
  const std::vector<Case> cases = {
      {"no marker, no flag", false, std::nullopt, false, "road:prepare"},
      {"flag set", false, std::nullopt, true, "road:premask"},
      {"explicit apply despite a marker of this build", true, kThisBuild, false, "road:prepare"},
      {"explicit apply despite an unreadable marker", true, std::string(kPlaceholder), true, "road:premask"},
      {"automatic apply after a macOS update", false, std::string("Version 5.0 (Build 23A1)"), false,
       "road:prepare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEntry entry;
    entry.marks.marked = c.marked;
    entry.finderInfo.finderFlag = c.flag;
    const auto outcome = entry.run(c.explicitApply);
    // The outcome cannot show this, since none also stands for a success. The recorded failure,
    // the untouched operation and the last step of the trace together prove that the apply was
    // handed over.
    EXPECT_FALSE(entry.failures.reported);
    EXPECT_EQ(entry.leases.ended, 0) << "the road owns the bundle operation";
    EXPECT_EQ(entry.trace.back(), c.road) << joined(entry.trace);
    ASSERT_TRUE(entry.roads.applyHandOver);
    const SystemIconApplyHandOver& handOver = *entry.roads.applyHandOver;
    EXPECT_EQ(handOver.request.bundleIdentifier, kBundle);
    EXPECT_EQ(handOver.targetGenerationIdentifier, kGeneration) << "C travels on";
    // The road receives the generation and the macOS version that the gates worked with, so that
    // it does not depend on reading them a second time.
    EXPECT_EQ(handOver.operatingSystemVersion, kThisBuild);
    EXPECT_EQ(handOver.request.allowsPrivilegedHelperRegistration, c.explicitApply);
    // The policy follows from the request's registration flag: an automatic apply needs a helper
    // that is already enabled, and only an explicit one may register it.
    EXPECT_EQ(handOver.request.registrationPolicy(), c.explicitApply ? PrivilegedHelperRegistrationPolicy::registerIfNeeded
                                                            : PrivilegedHelperRegistrationPolicy::requireEnabled);
  }
}

TEST(ApplyEntry, TheGatesRunInTheirOrderOnTheRoadToRendering) {
  ScriptedEntry entry;
  // An automatic apply is used because it passes the approval gate, which an explicit one skips.
  // Comparing the expected generation leaves no step of its own in the trace.
  entry.run(false, kGeneration);
  EXPECT_EQ(joined(entry.trace),
            "approval, installation, lease, pending, generation, marker, finderinfo, road:prepare");
}

TEST(ApplyEntry, AnUnreadableRegistryCountsAsNoPendingOverride) {
  ScriptedEntry entry;
  // This is the first read, before anything was captured. With nothing to settle the apply goes on
  // to rendering; a read that fails after an override was captured is handed to the settlement as
  // a failure, as the next test shows.
  entry.pendingOverrides.reads = {ScriptedEntry::PendingAnswer(plainError("The manifest cannot be read."))};
  entry.run(false);
  EXPECT_EQ(entry.trace.back(), "road:prepare");
  EXPECT_FALSE(entry.failures.reported);
}

// ---- With a captured pending override ----

TEST(ApplyEntry, AnOlderPendingOverrideIsHandedToTheSettlementWithTheRightOutcome) {
  const std::string token = "6f1f3c2e-8a2b-4d55-9a7e-0d1b2c3d4e5f";
  using State = SystemIconOverridePending::State;
  // Wraps the override as a successful answer that found one. An empty optional means a read that
  // found nothing, and an error means a read that failed; the table needs all three.
  const auto pending = [&](State state, std::optional<std::string> generation, const std::string& path = app) {
    return std::optional<SystemIconOverridePending>(pendingOverride(token, state, std::move(generation), path));
  };
  const platform::Error readError = plainError("The manifest lock cannot be taken.");
  // The captured override is the same for each case. The second read is the check that it is still
  // there, "refreshed" is its re-validation, and the last two fields are what the settlement must
  // be given.
  struct Case {
    const char* name;
    bool explicitApply;
    std::optional<std::string> expected;
    ScriptedEntry::PendingAnswer secondRead;
    std::variant<std::optional<SystemIconOverridePending>, platform::Error> refreshed;
    std::variant<std::string, platform::Error> generation;
    Road road;
    std::optional<std::string> failure;  // none: success without a preparation (or the explicit road)
  };
  // The explicit case for the same application has another generation and the path
  // "/Applications/Editor.app/", and is still prepared: neither the generation nor the trailing
  // slash counts there. The same generation mismatch in an automatic apply becomes a failure that
  // asks for an explicit one. A different folder is another copy and fails too. An override
  // without a generation is reconciled without a failure on both kinds of apply.
  const std::vector<Case> cases = {
      {"second read fails", true, std::nullopt, readError, pending(State::pending, kGeneration), kGeneration,
       Road::reconcile, readError.description},
      {"pending override gone", true, std::nullopt, std::optional<SystemIconOverridePending>(),
       pending(State::pending, kGeneration), kGeneration, Road::reconcile, kPreviousPendingChangedMessage},
      {"pending override replaced", true, std::nullopt,
       std::optional<SystemIconOverridePending>(pendingOverride("00000000-0000-4000-8000-000000000000",
                                                                State::pending, kGeneration, app)),
       pending(State::pending, kGeneration), kGeneration, Road::reconcile, kPreviousPendingChangedMessage},
      {"rollback already confirmed", false, std::nullopt, pending(State::finderRollbackConfirmed, kGeneration),
       pending(State::pending, kGeneration), kGeneration, Road::reconcile, std::nullopt},
      {"re-validation fails", true, std::nullopt, pending(State::pending, kGeneration), readError, kGeneration,
       Road::reconcile, readError.description},
      {"re-validation finds nothing", true, std::nullopt, pending(State::pending, kGeneration),
       std::optional<SystemIconOverridePending>(), kGeneration, Road::reconcile, kPreviousPendingUnverifiedMessage},
      {"generation cannot be computed", true, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, kGeneration), platform::Error(plainError("not installed")), Road::reconcile,
       std::string("not installed")},
      {"expected generation differs", true, kOtherGeneration, pending(State::pending, kGeneration),
       pending(State::pending, kGeneration), kGeneration, Road::reconcile, kExplicitRequestCapturedChangedMessage},
      {"explicit, override without a generation", true, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, std::nullopt), kGeneration, Road::reconcile, std::nullopt},
      {"explicit, same application", true, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, kOtherGeneration, app + "/"), kGeneration, Road::prepareExplicitReconciliation,
       std::nullopt},
      {"explicit, another copy of the application", true, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, kGeneration, "/Users/me/Applications/Editor.app"), kGeneration, Road::reconcile,
       kExplicitApplicationMismatchMessage},
      {"automatic, same generation", false, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, kGeneration), kGeneration, Road::reconcile, std::nullopt},
      {"automatic, override without a generation", false, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, std::nullopt), kGeneration, Road::reconcile, std::nullopt},
      {"automatic, application updated since", false, std::nullopt, pending(State::pending, kGeneration),
       pending(State::pending, kOtherGeneration), kGeneration, Road::reconcile,
       std::string(kUpdatedApplicationRequiresExplicitApplyMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEntry entry;
    // Answers are given in the order of the reads: the first is captured by the entry, the second
    // must still carry its token. An answer that is gone or has another token counts as changed.
    entry.pendingOverrides.reads = {ScriptedEntry::PendingAnswer(pending(State::pending, kGeneration)), c.secondRead};
    entry.pendingOverrides.refreshed = c.refreshed;
    entry.generations.generation = c.generation;
    entry.approval.active = false;
    entry.run(c.explicitApply, c.expected, kBundle, app);
    // Checked first, since the expectations below read the hand-over. Even a failure goes this way
    // and not through the entry's own report, because the captured override still has to be
    // settled.
    ASSERT_TRUE(entry.roads.reconciliation) << joined(entry.trace);
    EXPECT_EQ(entry.leases.ended, 0) << "the settlement ends the operation";
    EXPECT_FALSE(entry.failures.reported);
    EXPECT_FALSE(entry.roads.applyHandOver);
    EXPECT_EQ(entry.roads.reconciliation->road, c.road);
    // The token is that of the first read, even where the second read found a different override.
    // The settlement must act on what was captured and not on a newer override that this apply
    // does not own.
    EXPECT_EQ(entry.roads.reconciliation->capturedPendingOverride.token.rawValue, token);
    if (c.failure) {
      ASSERT_TRUE(entry.roads.reconciliation->failure);
      EXPECT_EQ(entry.roads.reconciliation->failure->description, *c.failure);
    } else {
      // An absent failure is a result in its own right: it tells the settlement to reconcile, or
      // to prepare the explicit apply, without an error to report from the entry.
      EXPECT_FALSE(entry.roads.reconciliation->failure);
    }
    EXPECT_EQ(std::count(entry.trace.begin(), entry.trace.end(), "marker"), 0) << "the pending road reads no marker";
  }
}

// ---- The real operation lease and override store ----

// Every file below the folder with its size and modification time.
std::map<std::string, std::string> treeState(const fs::path& folder) {
  std::map<std::string, std::string> state;
  if (!fs::exists(folder)) return state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    state[entry.path().string()] = std::to_string(info.st_size) + "@" + std::to_string(info.st_mtim.tv_sec) + "." +
                                   std::to_string(info.st_mtim.tv_nsec);
  }
  return state;
}

TEST(ApplyEntry, ALeaseHeldByFlockInAnotherProcessRefusesAndWritesNothing) {
  OverrideStoreWorld world;
  // The live leases are given no world, so the folders have to reach them through the environment.
  // Both variables must be set before the lock's folder is worked out below, or the test would
  // lock a file in a different place.
  testsupport::ScopedEnvironment root("QUILLET_PLATFORM_ROOT", world.systemRoot().string());
  testsupport::ScopedEnvironment library("QUILLET_USER_LIBRARY", (fs::path(world.home()) / "Library").string());
  const std::string application = world.editor.string();
  const std::string generation =
      SystemIconService::targetGenerationIdentifier(application, kBundle, world.home(), world.paths());
  // A staged pending override, so that the store has files that must stay unchanged.
  world.store->stagePendingOverride(pngBytes(64, 64), kBundle, application, generation);
  // The lock must be the very file that the live lease takes for this bundle. The folder and the
  // file name therefore come from the store's and the lease's own functions and are not spelled
  // out here.
  const fs::path directory =
      SystemIconOverrideStore::defaultDirectoryURL(platform::MainBundle::identifier(), platform::Paths::fromEnvironment());
  fs::create_directories(directory);
  ::chmod(directory.c_str(), 0700);
  const fs::path lockFile = directory / SystemIconOperationLease::lockFilename(kBundle);
  testsupport::FlockHolder holder;
  // The lock is taken before the snapshot, so that anything this does to the lock file is already
  // part of "before" and is not counted against the refused apply.
  ASSERT_TRUE(holder.take(lockFile.string()));
  const auto before = treeState(fs::path(world.home()) / "Library");

  ScriptedEntry entry;
  StorePendingOverrideLookup stored(*world.store);
  // Only the leases and the override lookup are real here; the other gates keep their scripted
  // answers, so the held lock is the one reason for the refusal.
  auto environment = entry.environment();
  environment.leases = &liveOperationLeases();
  environment.pendingOverrides = &stored;
  const auto outcome = ScriptedEntry::runEntry(environment, true, std::nullopt, kBundle, application);

  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->description, kOperationInProgressMessage);
  // The lease also has a registry inside this process. A bundle left active there after the
  // refusal would block later applies even once the other holder had released the file.
  EXPECT_FALSE(SystemIconService::operationRegistry().isActive(kBundle)) << "the registry is unchanged";
  EXPECT_EQ(treeState(fs::path(world.home()) / "Library"), before) << "a refusal writes nothing";
  EXPECT_TRUE(world.store->pendingOverride(kBundle)) << "the staged override is kept";
}

// The generation of the world's applications for its user.
class WorldTargetGenerations final : public TargetGenerations {
 public:
  // Keeps a reference, so the world must outlive this object; in the test below it is declared
  // first. The home and paths come from the world, so no environment variables are needed.
  explicit WorldTargetGenerations(const OverrideStoreWorld& world) : world_(world) {}
  std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) override {
    return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier, world_.home(),
                                                         world_.paths());
  }

 private:
  const OverrideStoreWorld& world_;
};

TEST(ApplyEntry, AnOlderPendingOverrideInTheRealStoreIsKeptWhenItsSettlementRefuses) {
  OverrideStoreWorld world;
  const std::string application = world.editor.string();
  const std::string generation =
      SystemIconService::targetGenerationIdentifier(application, kBundle, world.home(), world.paths());
  // Staged with the generation that WorldTargetGenerations computes again during the apply. The
  // automatic apply thus meets an override of the same generation and goes to the settlement.
  const auto token = world.store->stagePendingOverride(pngBytes(64, 64), kBundle, application, generation);
  const auto before = treeState(world.directory());

  ScriptedEntry entry;
  StorePendingOverrideLookup stored(*world.store);
  WorldTargetGenerations generations(world);
  // The lease stays a fake, so that its "ended" count can be checked. The callback below refers to
  // this local, which therefore has to live until the run is over.
  auto environment = entry.environment();
  environment.pendingOverrides = &stored;
  environment.generations = &generations;
  entry.roads.settle = [&](const SystemIconPendingReconciliationHandOver& handOver) {
    EXPECT_EQ(handOver.capturedPendingOverride.token, token);
    // A failed assertion leaves the callback at once, before the operation is ended or anything is
    // reported. The completion then stays unfinished, and the check of the outcome after the run
    // fails as well.
    ASSERT_TRUE(handOver.refreshedPendingOverride);
    EXPECT_EQ(handOver.targetGenerationIdentifier, generation);
    // A settlement that refuses: it ends the operation and reports, as every refusal of the settlement does.
    environment.leases->end(handOver.request.bundleIdentifier);
    environment.outcomes->reportOutcome(std::nullopt, plainError("The settlement refused."),
                                        handOver.request.completion);
  };
  const auto outcome = ScriptedEntry::runEntry(environment, false, std::nullopt, kBundle, application);

  ASSERT_TRUE(outcome) << joined(entry.trace);
  EXPECT_EQ(outcome->description, "The settlement refused.");
  EXPECT_EQ(entry.leases.ended, 1);
  // Read back from the store itself. The entry may hand an override over but must not drop or
  // replace it, so after a refused settlement the same token and generation remain for a later
  // attempt.
  const auto kept = world.store->pendingOverride(kBundle);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, token);
  EXPECT_EQ(kept->targetGenerationIdentifier, generation);
}

}  // namespace
}  // namespace quillet::systemicons::testing
