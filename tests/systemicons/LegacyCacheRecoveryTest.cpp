// Legacy cache recovery against a scripted environment: the refusals before the daemon is asked, what each
// inspected transaction state leads to, and the walk over locally preserved icons (their order, the count and
// size bounds, silent skips, code 94 moving on, the marker around each rendering, the application changing
// mid-walk) with the lease ended exactly once, only when the walk owns it. Candidate images are real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "systemicons/apply/LegacyCacheRecovery.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = contract::QuilletIconCacheTransactionState;
using Entries = LegacyRecoveryEnvironment::Entries;

const std::string kBundle = "com.example.Editor";
const std::string kApplication = "/Applications/Editor.app";
const std::string kGeneration(64, 'a');
// Differs from kGeneration so that a test can tell whether the daemon's generation or the
// application's own was sent with a restore.
const std::string kDaemonGeneration(64, 'b');
const std::string kSlotUUID = "0A0B0C0D-1111-2222-3333-000000000001";

// The description carries the code, so storeError(19) shows up in failure() as "store 19".
platform::Error storeError(std::int64_t code) { return platform::Error{kIconCacheStoreErrorDomain, code, {}, "store " + std::to_string(code)}; }

// One slot, listed under the same identifier in both fields. The scripted rendering returns its
// entry under that identifier, and the state carries no generation.
contract::QuilletIconCacheTransactionInspection legacyInspection() {
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = State::legacy;
  inspection.entryUUIDs = {kSlotUUID};
  inspection.storeUnitSlots = {{kSlotUUID, 16, 16, 1}};
  return inspection;
}

// The scripted world: what each call answered and what it was asked.
struct World {
  // Guards the recordings and the list of generations, which are touched from the queues and from
  // reply threads. The scripted answers are set before a recovery starts and are read without it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;                 // in order
  std::vector<std::pair<std::string, bool>> rendered;  // image text, normalizesSourceImage
  std::vector<Entries> offered;                   // expected entries sent to the daemon
  int leaseEnds = 0;

  std::optional<platform::Error> validationError;
  bool leaseGranted = true;
  std::optional<std::string> savedImage;
  bool savedImageThrows = false;
  std::vector<std::optional<std::string>> generations;  // answered in order; none: throw; the last one stays
  std::optional<contract::QuilletIconCacheTransactionInspection> inspection = legacyInspection();
  // Takes precedence over inspection: when it is set, the reply carries the error and no
  // inspection.
  std::optional<platform::Error> inspectionError;
  std::optional<platform::Error> applicationRestoreResult;
  // The daemon's answer to expected entries, by the image text that produced them; absent: code 94.
  std::map<std::string, std::optional<platform::Error>> restoreAnswers;
  bool beginThrows = false;
  bool removeThrows = false;
  bool serviceQueueWasCurrent = true;

  void note(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Written by the completion on another thread and read by the test, hence the mutex. An empty
// result means success, so count is what tells a success from no completion at all.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::optional<platform::Error> result;
  bool onServiceQueue = false;
};

class LegacyCacheRecoveryTest : public ::testing::Test {
 protected:
  // Builds a new environment around whatever world is current, so a test must replace and arrange
  // the world before it calls this.
  std::shared_ptr<const LegacyRecoveryEnvironment> environment() {
    auto env = std::make_shared<LegacyRecoveryEnvironment>();
    // The lambdas and their reply threads share ownership of this world, so a late reply from one
    // table row still has its own world after the fixture has moved on to the next.
    auto w = world;
    env->validateInstallation = [w] {
      if (w->validationError) throw platform::ErrorException(*w->validationError);
    };
    env->savedOverrideImageURL = [w](const std::string&) -> std::optional<std::string> {
      // A plain runtime_error and not a platform error, so the recovery has to cope with any
      // standard exception from this lookup.
      if (w->savedImageThrows) throw std::runtime_error("registry unreadable");
      return w->savedImage;
    };
    env->acquireOperationLease = [w](const std::string& bundle) {
      w->note("lease " + bundle);
      return w->leaseGranted;
    };
    env->endBundleOperation = [w](const std::string& bundle) {
      // note() takes and releases the mutex itself, so it has to finish before the lock below; one
      // thread cannot lock a std::mutex twice.
      w->note("end " + bundle);
      std::lock_guard lock(w->mutex);
      ++w->leaseEnds;
    };
    env->targetGenerationIdentifier = [w](const std::string& application, const std::string& bundle) {
      EXPECT_EQ(application, kApplication);
      EXPECT_EQ(bundle, kBundle);
      std::optional<std::string> answer;
      {
        std::lock_guard lock(w->mutex);
        // Appended directly because the mutex is already held, and note() would lock it again.
        w->calls.push_back("generation");
        if (w->generations.empty()) {
          answer = kGeneration;
        } else {
          answer = w->generations.front();
          // With {a, c} the first call answers a and every later one c. A single value is never
          // removed, so it answers all calls.
          if (w->generations.size() > 1) w->generations.erase(w->generations.begin());
        }
      }
      // Thrown after the lock is released. The message "not installed" is what the tests then
      // expect as the outcome.
      if (!answer) throw platform::ErrorException(SystemIconService::makeError("not installed"));
      return *answer;
    };
    env->inspectTransaction = [w](const std::string& bundle, PrivilegedHelperRegistrationPolicy policy,
                                  LegacyRecoveryEnvironment::InspectionCompletion completion) {
      w->note("inspect " + bundle);
      EXPECT_EQ(policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
      // Replies arrive on a queue of the helper client.
      std::thread([w, completion] {
        // Replying from a detached thread means the recovery must get back to the service queue by
        // itself, which the onServiceQueue flag makes visible.
        completion(w->inspectionError ? std::nullopt : w->inspection, w->inspectionError);
      }).detach();
    };
    env->restoreWithApplication = [w](const std::string& bundle, const std::string& generation,
                                      const std::string& application, PrivilegedHelperRegistrationPolicy policy,
                                      LegacyRecoveryEnvironment::Completion completion) {
      w->note("restoreApplication " + bundle + " " + generation + " " + application);
      EXPECT_EQ(policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
      std::thread([w, completion] { completion(w->applicationRestoreResult); }).detach();
    };
    env->restoreWithExpectedEntries = [w](const std::string& bundle, const std::string& generation,
                                          const Entries& entries, PrivilegedHelperRegistrationPolicy policy,
                                          LegacyRecoveryEnvironment::Completion completion) {
      EXPECT_EQ(policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
      // Code 94 is the default, the answer after which the walk tries the next candidate. A test
      // lists only the images that should end differently.
      std::optional<platform::Error> answer = storeError(kLegacyEntriesNotReproducedCode);
      {
        std::lock_guard lock(w->mutex);
        w->calls.push_back("restoreEntries " + bundle + " " + generation);
        w->offered.push_back(entries);
        // The scripted rendering returns the image's own text as the entry bytes, so the first
        // entry tells which candidate is being offered. This relies on at least one entry.
        const std::string image(entries.begin()->second.begin(), entries.begin()->second.end());
        // A key that is present with an empty value means the daemon accepts, which differs from
        // an absent key, where code 94 stands.
        if (auto found = w->restoreAnswers.find(image); found != w->restoreAnswers.end()) answer = found->second;
      }
      std::thread([answer, completion] { completion(answer); }).detach();
    };
    env->beginPreparation = [w, this](const std::string& bundle, const std::string& version) {
      EXPECT_TRUE(bridgeQueue.isCurrent());
      EXPECT_EQ(version, "Version 1 (Build 24A1)");
      // Noted before the throw, so a failed attempt to write the marker also appears in the calls.
      // Tests that count markers must allow for that.
      w->note("begin " + bundle);
      if (w->beginThrows) throw std::runtime_error("marker directory unsafe");
    };
    env->removeMarker = [w](const std::string& bundle) {
      // Also noted before the throw, so a removal that fails is still counted as attempted.
      w->note("remove " + bundle);
      if (w->removeThrows) throw std::runtime_error("marker not removed");
    };
    env->authorizeLegacyRestoreSlots = [w, this](platform::ByteView image, const std::string& bundle,
                                                 const std::vector<contract::QuilletIconCacheStoreUnitSlot>& storeUnitSlots,
                                                 bool normalizes) -> Entries {
      // Rendering is expected on the bridge queue, the same queue on which the marker is written.
      EXPECT_TRUE(bridgeQueue.isCurrent());
      EXPECT_EQ(bundle, kBundle);
      EXPECT_EQ(storeUnitSlots, legacyInspection().storeUnitSlots);
      // At most 64 bytes are kept, which is enough to identify an image and keeps a candidate at
      // the size bound from being copied into the recordings.
      const std::string text(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(image.size(), 64)));
      {
        std::lock_guard lock(w->mutex);
        w->calls.push_back("render");
        w->rendered.emplace_back(text, normalizes);
      }
      // Images whose text starts with "bad" fail here, after they were recorded, so rendered
      // counts attempts and not successes.
      if (text.rfind("bad", 0) == 0) throw platform::ErrorException(SystemIconService::makeError("not a valid image"));
      return Entries{{kSlotUUID, platform::Bytes(text.begin(), text.end())}};
    };
    env->operatingSystemVersion = [] { return std::string("Version 1 (Build 24A1)"); };
    // Plain pointers to the fixture's queues, so the environment must not be used once the fixture
    // is gone.
    env->serviceQueue = &serviceQueue;
    env->bridgeQueue = &bridgeQueue;
    return env;
  }

  fs::path image(const std::string& name, const std::string& content) {
    const fs::path path = dir.path() / name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned. Binary mode keeps the byte count exact, which the size bound test needs.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  LegacyRecoveryCompletion completion() {
    return [this](std::optional<platform::Error> result) {
      std::lock_guard lock(outcome.mutex);
      // Counts every call instead of setting a flag, so a completion that runs twice is noticed.
      ++outcome.count;
      outcome.result = std::move(result);
      outcome.onServiceQueue = serviceQueue.isCurrent();
      outcome.changed.notify_all();
    };
  }

  // Runs the recovery on the service queue and waits for its completion; reports whether it was called within
  // the call itself.
  bool recover(const std::vector<std::string>& downloads) {
    bool within = false;
    serviceQueue.sync([&] {
      SystemIconService::recoverLegacyApplicationIcon(environment(), completion(), kBundle, downloads, kApplication);
      // Locked only after the recovery call has returned, because a completion within that call
      // takes the same mutex. One that is queued to the service queue has to wait until this block
      // ends, so it is not counted here.
      std::lock_guard lock(outcome.mutex);
      within = outcome.count > 0;
    });
    waitForOutcome();
    return within;
  }

  void waitForOutcome() {
    std::unique_lock lock(outcome.mutex);
    // The predicate also covers a completion that ran before the wait began. The 30 seconds are a
    // guard against hanging, not a measured limit.
    ASSERT_TRUE(outcome.changed.wait_for(lock, 30s, [&] { return outcome.count > 0; })) << "no completion";
    // The drained queues may run a completion that needs this mutex, so holding it across the sync
    // calls could deadlock.
    lock.unlock();
    // Anything still queued would show up as a second completion.
    serviceQueue.sync([] {});
    bridgeQueue.sync([] {});
    // The service queue is drained a second time because work on the bridge queue may have handed
    // something back to it.
    serviceQueue.sync([] {});
    lock.lock();
    EXPECT_EQ(outcome.count, 1);
  }

  // Turns the result into one string, so that a table can hold successes and error messages in the
  // same column.
  std::string failure() {
    std::lock_guard lock(outcome.mutex);
    return outcome.result ? outcome.result->description : "success";
  }

  testsupport::ScopedTempDir dir{"quillet-legacy-recovery"};
  platform::DispatchQueue serviceQueue{"test.system-icons"};
  platform::DispatchQueue bridgeQueue{"test.system-icons.bridge"};
  std::shared_ptr<World> world = std::make_shared<World>();
  Outcome outcome;
};

TEST_F(LegacyCacheRecoveryTest, RefusalsBeforeTheDaemonIsAskedCompleteWithinTheCall) {
  struct Row {
    const char* what;
    std::function<void(World&)> arrange;
    std::string bundle;
    std::string message;
    // One only for the application that cannot be resolved: the lease is granted by then and must
    // be given back. The other refusals have no lease to end.
    int leaseEnds;
  };
  const std::vector<Row> rows = {
      {"daemon not installed", [](World& w) { w.validationError = platform::Error{"orvex.Quillet.PrivilegedHelper", 3, {}, "The helper is missing."}; },
       kBundle, "The helper is missing.", 0},
      {"empty bundle identifier", [](World&) {}, "", kLegacyRecoveryNoBundleIdentifierMessage, 0},
      {"lease held elsewhere", [](World& w) { w.leaseGranted = false; }, kBundle, kOperationInProgressMessage, 0},
      {"application not resolvable", [](World& w) { w.generations = {std::nullopt}; }, kBundle, "not installed", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    world = std::make_shared<World>();
    // waitForOutcome() expects exactly one completion, so the count has to start from zero in each
    // row.
    outcome.count = 0;
    row.arrange(*world);
    bool within = false;
    serviceQueue.sync([&] {
      SystemIconService::recoverLegacyApplicationIcon(environment(), completion(), row.bundle, {}, kApplication);
      within = outcome.count == 1;
    });
    waitForOutcome();
    // These refusals need no reply from a daemon, so the completion must have run before the call
    // returned.
    EXPECT_TRUE(within);
    EXPECT_EQ(failure(), row.message);
    EXPECT_EQ(world->leaseEnds, row.leaseEnds);
    for (const auto& call : world->callsSoFar()) EXPECT_NE(call.rfind("inspect", 0), 0u) << "the daemon was asked";
  }
}

TEST_F(LegacyCacheRecoveryTest, EachInspectedStateLeadsToItsOutcomeAndEndsTheLeaseOnce) {
  // Leaves the slots empty, since the states built with it are settled without rendering anything.
  auto inspectionOf = [](State state, std::optional<std::string> generation) {
    contract::QuilletIconCacheTransactionInspection inspection;
    inspection.state = state;
    inspection.targetGenerationIdentifier = std::move(generation);
    return inspection;
  };
  const platform::Error daemonDown{"orvex.Quillet.PrivilegedHelper", 4, {}, "The helper did not answer."};
  struct Row {
    const char* what;
    std::function<void(World&)> arrange;
    std::string outcome;
    // Empty means that no restore through the application may be requested in that row.
    std::optional<std::string> applicationRestore;  // the call expected
  };
  const std::vector<Row> rows = {
      {"inspection fails", [&](World& w) { w.inspectionError = daemonDown; }, "The helper did not answer.", std::nullopt},
      {"nothing held", [&](World& w) { w.inspection = inspectionOf(State::none, std::nullopt); },
       kNoRecoverableTransactionMessage, std::nullopt},
      {"already restored", [&](World& w) { w.inspection = inspectionOf(State::restored, std::nullopt); },
       kNoRecoverableTransactionMessage, std::nullopt},
      {"obsolete", [&](World& w) { w.inspection = inspectionOf(State::obsoleteManifested, kDaemonGeneration); },
       kNoRecoverableTransactionMessage, std::nullopt},
      {"manifested without a generation", [&](World& w) { w.inspection = inspectionOf(State::manifested, std::nullopt); },
       kNoRecoverableTransactionMessage, std::nullopt},
      // Restored at the daemon's generation although the application's own is another one.
      {"manifested", [&](World& w) { w.inspection = inspectionOf(State::manifested, kDaemonGeneration); }, "success",
       "restoreApplication " + kBundle + " " + kDaemonGeneration + " " + kApplication},
      {"manifested before the safety policy, daemon refuses",
       [&](World& w) {
         // The daemon's refusal has to arrive unchanged as the outcome, with its code 19 readable
         // in the text, and the lease still has to be ended.
         w.inspection = inspectionOf(State::manifestedPreSafetyPolicy, kDaemonGeneration);
         w.applicationRestoreResult = storeError(19);
       },
       "store 19", "restoreApplication " + kBundle + " " + kDaemonGeneration + " " + kApplication},
      {"legacy without any preserved icon", [](World&) {}, kNoPreservedIconMessage, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    world = std::make_shared<World>();
    outcome.count = 0;
    row.arrange(*world);
    // The inspection is answered from another thread, so none of these rows can complete within
    // the call.
    EXPECT_FALSE(recover({}));
    EXPECT_EQ(failure(), row.outcome);
    EXPECT_TRUE(outcome.onServiceQueue);
    EXPECT_EQ(world->leaseEnds, 1);
    const auto calls = world->callsSoFar();
    EXPECT_EQ(calls.back(), "end " + kBundle);  // nothing after the lease ended
    // The placeholder "-" equals no recorded call, so a row without an expected restore yields
    // false. This search does not notice a restore with other arguments; it looks for the exact
    // text.
    const bool restored = std::find(calls.begin(), calls.end(), row.applicationRestore.value_or("-")) != calls.end();
    EXPECT_EQ(restored, row.applicationRestore.has_value());
  }
}

TEST_F(LegacyCacheRecoveryTest, OnlyALaterCandidateReproducesTheLiveBytesAndTheWalkStopsThere) {
  world->savedImage = image("saved.png", "saved icon").string();
  const auto first = image("first.png", "first download");
  const auto second = image("second.png", "second download");
  const auto third = image("third.png", "third download");
  // The saved icon and the first download have no entry, so both get code 94 and the walk moves on
  // to this one.
  world->restoreAnswers["second download"] = std::nullopt;  // the daemon accepts the second download
  // The second download is given as a file URL and the others as plain paths, so both spellings
  // have to lead to the file.
  recover({first.string(), "file://" + second.string(), third.string()});
  EXPECT_EQ(failure(), "success");
  EXPECT_TRUE(outcome.onServiceQueue);
  // The saved icon is rendered as it is, while downloads are normalized. The third download is
  // absent because the walk has stopped.
  const std::vector<std::pair<std::string, bool>> rendered = {
      {"saved icon", false}, {"first download", true}, {"second download", true}};
  EXPECT_EQ(world->rendered, rendered);
  // Each candidate: marker, rendering, marker removed, generation checked again, then the daemon.
  const std::string restore = "restoreEntries " + kBundle + " " + kGeneration;
  std::vector<std::string> expected = {"lease " + kBundle, "generation", "inspect " + kBundle};
  for (int i = 0; i < 3; ++i) {
    // The second look at the generation comes after the marker is gone and right before the daemon
    // is asked, so a change during rendering is caught.
    expected.insert(expected.end(), {"begin " + kBundle, "render", "remove " + kBundle, "generation", restore});
  }
  expected.push_back("end " + kBundle);
  // Comparing the whole list, 19 calls here, also rules out extra calls and a lease that ends
  // early.
  EXPECT_EQ(world->callsSoFar(), expected);
  EXPECT_EQ(world->leaseEnds, 1);
}

TEST_F(LegacyCacheRecoveryTest, CandidateListsAtAndPastTheCountBound) {
  // The saved icon and 30 downloads, one of which is the saved icon written with "." and "..": 24 are tried,
  // the saved one once, first and as it is.
  world->savedImage = image("saved.png", "saved icon").string();
  std::vector<std::string> downloads = {(dir.path() / "sub" / ".." / "." / "saved.png").string()};
  // The path above passes through this folder, so it must exist before the recovery runs in case
  // the file system resolves the path.
  fs::create_directories(dir.path() / "sub");
  for (int i = 0; i < 30; ++i) downloads.push_back(image("d" + std::to_string(i) + ".png", "download " + std::to_string(i)).string());
  recover(downloads);
  EXPECT_EQ(failure(), kNoCandidateMatchedMessage);
  // The saved icon and 30 downloads make 31 different images. With 24 allowed, the saved icon and
  // downloads 0 to 22 are tried and the last 8 are not.
  ASSERT_EQ(world->rendered.size(), 24u);
  EXPECT_EQ(world->rendered.front(), std::make_pair(std::string("saved icon"), false));
  for (std::size_t i = 1; i < 24; ++i) {
    // The index is shifted by one because the saved icon takes the first place: position 23 holds
    // download 22.
    EXPECT_EQ(world->rendered[i], std::make_pair("download " + std::to_string(i - 1), true));
  }
  EXPECT_EQ(world->leaseEnds, 1);
}

TEST_F(LegacyCacheRecoveryTest, CandidatesAtAndPastTheSizeBoundAndUnreadableOnesAreSkippedSilently) {
  const std::string exact(kMaximumLegacyCandidateBytes, 'x');
  // The first five characters are replaced, not added, so the size stays exactly at the bound
  // while the text becomes recognizable.
  const auto atBound = image("exact.png", "exact" + exact.substr(5));
  // One byte more than the bound, the smallest size that has to be skipped.
  const auto pastBound = image("past.png", exact + "y");
  ASSERT_EQ(fs::file_size(atBound), kMaximumLegacyCandidateBytes);
  const auto link = dir.path() / "link.png";
  // The target is an ordinary readable image, so only the link itself can be the reason for
  // skipping it.
  fs::create_symlink(image("target.png", "through a link"), link);
  const auto fifo = dir.path() / "fifo.png";
  // Opening a FIFO for reading normally waits for a writer, and there is none here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // must not block the walk
  const auto folder = dir.path() / "folder.png";
  fs::create_directories(folder);
  const auto last = image("last.png", "last download");
  world->restoreAnswers["last download"] = std::nullopt;
  // The accepted image comes last, so success shows that the walk got past all six unusable
  // candidates and past the image at the bound, which the daemon answers with code 94.
  recover({pastBound.string(), "https://example.com/icon.png", (dir.path() / "missing.png").string(), link.string(),
           fifo.string(), folder.string(), atBound.string(), last.string()});
  EXPECT_EQ(failure(), "success");
  ASSERT_EQ(world->rendered.size(), 2u);
  // Five letters and 59 fillers make up the 64 bytes that the scripted rendering keeps.
  EXPECT_EQ(world->rendered[0].first, "exact" + std::string(59, 'x'));
  EXPECT_EQ(world->rendered[1].first, "last download");
}

TEST_F(LegacyCacheRecoveryTest, HowEachCandidateEndsDecidesWhetherTheWalkGoesOn) {
  struct Row {
    const char* what;
    std::function<void(World&)> arrange;
    std::string outcome;
    // Also selects the first image below: a row that expects 2 gets one that does not render. That
    // failed attempt counts, so the bad image and "two" together make 2.
    std::size_t rendered;
  };
  // In the last two rows the first generation is read before the walk and the second after the
  // first rendering. A different or unreadable one then ends the walk, so the remaining images are
  // not rendered.
  const std::vector<Row> rows = {
      {"a rejection other than 94 ends the walk with it",
       [](World& w) { w.restoreAnswers["one"] = storeError(19); }, "store 19", 1},
      {"an image that does not render is skipped", [](World& w) { w.restoreAnswers["two"] = std::nullopt; }, "success", 2},
      {"a marker that cannot be written skips every candidate unrendered",
       [](World& w) { w.beginThrows = true; }, kNoCandidateMatchedMessage, 0},
      {"a marker that cannot be removed discards the rendering",
       [](World& w) {
         w.removeThrows = true;
         // The daemon would accept this image, so the outcome would be success if the rendering
         // were still offered after the failed removal.
         w.restoreAnswers["one"] = std::nullopt;
       },
       kNoCandidateMatchedMessage, 3},
      {"the application changed before the daemon was asked",
       [](World& w) { w.generations = {kGeneration, std::string(64, 'c')}; },
       "The target application changed while its icon cache entries were being prepared. Quillet preserved the "
       "request for a safe retry.",
       1},
      {"the application went away before the daemon was asked",
       [](World& w) { w.generations = {kGeneration, std::nullopt}; }, "not installed", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    world = std::make_shared<World>();
    outcome.count = 0;
    row.arrange(*world);
    const std::string bad = row.rendered == 2 ? "bad image" : "one";
    recover({image("a.png", bad).string(), image("b.png", "two").string(), image("c.png", "three").string()});
    EXPECT_EQ(failure(), row.outcome);
    EXPECT_EQ(world->rendered.size(), row.rendered);
    EXPECT_EQ(world->leaseEnds, 1);
    // Every marker written was removed again; a marker that could not be written is left to the marker store
    // (an earlier interrupted attempt's marker must survive).
    const auto calls = world->callsSoFar();
    // When the marker cannot be written, the begin calls are still recorded although nothing was
    // written, so they count as zero and no removal may appear.
    EXPECT_EQ(world->beginThrows ? 0 : std::count(calls.begin(), calls.end(), "begin " + kBundle),
              std::count(calls.begin(), calls.end(), "remove " + kBundle));
  }
}

TEST_F(LegacyCacheRecoveryTest, AWalkThatDoesNotOwnTheLeaseLeavesItHeld) {
  for (const bool releasesLease : {false, true}) {
    SCOPED_TRACE(releasesLease);
    world = std::make_shared<World>();
    outcome.count = 0;
    // The first image renders but gets code 94, and the second file does not exist, so the walk
    // runs to its end for two different reasons.
    std::vector<SystemIconLegacyRecoveryCandidate> candidates = {
        {image("skip.png", "skipped").string(), true}, {(dir.path() / "gone.png").string(), true}};
    serviceQueue.sync([&] {
      // The walk is called directly, so no lease is requested here. The flag alone decides whether
      // the walk ends one when it finishes.
      SystemIconService::tryLegacyRecoveryCandidates(environment(), candidates, 0, legacyInspection(), kApplication,
                                                     kBundle, kGeneration, "Version 1 (Build 24A1)", releasesLease,
                                                     completion());
    });
    waitForOutcome();
    EXPECT_EQ(failure(), kNoCandidateMatchedMessage);
    EXPECT_EQ(world->leaseEnds, releasesLease ? 1 : 0);
  }
  // Starting past the end tries nothing.
  world = std::make_shared<World>();
  outcome.count = 0;
  serviceQueue.sync([&] {
    // Index 1 is just past the only candidate. The version "v" would fail the check in
    // beginPreparation if a candidate were tried after all.
    SystemIconService::tryLegacyRecoveryCandidates(environment(), {{image("x.png", "x").string(), false}}, 1,
                                                   legacyInspection(), kApplication, kBundle, kGeneration, "v", false,
                                                   completion());
  });
  waitForOutcome();
  EXPECT_EQ(failure(), kNoCandidateMatchedMessage);
  // Shows that the starting index was respected, since the message alone would be the same after a
  // candidate that was tried and not matched.
  EXPECT_TRUE(world->rendered.empty());
}

TEST_F(LegacyCacheRecoveryTest, AnUnreadableRegistryOnlyLosesTheSavedIcon) {
  // The lookup throws, which must count as having no saved icon and must not end the recovery.
  world->savedImageThrows = true;
  const auto download = image("d.png", "download");
  world->restoreAnswers["download"] = std::nullopt;
  recover({download.string()});
  EXPECT_EQ(failure(), "success");
  // The download is the only image rendered, and it is still normalized although it now comes
  // first: the flag follows where an image came from, not its position.
  EXPECT_EQ(world->rendered, (std::vector<std::pair<std::string, bool>>{{"download", true}}));
}

}  // namespace
}  // namespace quillet::systemicons
