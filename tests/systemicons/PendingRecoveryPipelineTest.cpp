// The pending recovery pipeline against a scripted daemon: duplicate, late and missing replies, the one retry
// after an application-replaced error, the success steps in their order stopping at the first failure, the
// inventory proof with its one convergence, and the explicit preparation's verification of the older asset.
#include <gtest/gtest.h>

#include <fstream>

#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/PendingRecoveryWorld.h"

namespace quillet::systemicons::testing {
namespace {

using Op = PendingRecoveryOperation::Kind;
using SystemIconService::ExplicitPendingPreparationResult;
using SystemIconService::isApplicationReplacedDuringFinderTransaction;

// Builds the settings shared by the pipeline tests. The recorded generation and the marker's
// removal keep their defaults, under which a success also removes the marker; a test that needs
// something else changes the returned value.
PendingRecoverySettings settingsFor(const SystemIconOverridePending& pending, Op kind, const std::string& generation,
                                    bool retry) {
  PendingRecoverySettings settings;
  settings.bundleIdentifier = ApplyHarness::kBundle;
  settings.pending = pending;
  settings.operation = {kind, generation};
  settings.retryOnApplicationReplaced = retry;
  return settings;
}

// The settings are captured by value, so the start does not depend on the caller's copy. An empty
// outer optional means that the pipeline never completed, which is different from completing
// without an error.
std::optional<std::optional<platform::Error>> runPipeline(PendingRecoveryWorld& w, PendingRecoverySettings settings) {
  return w.run([&w, settings](PendingRecoveryCompletion done) {
    SystemIconService::startPendingRecovery(w.recovery, settings, std::move(done));
  });
}

// The second delivery of the reply arrives for an operation that is already decided. It must
// neither run the success steps again nor turn the finished success into an error.
TEST(PendingRecoveryPipeline, SuccessRecordsTheRollbackRemovesTheMarkerAndDiscardsOnceEvenWhenTheReplyComesTwice) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  ASSERT_TRUE(w.hasMarker());
  // The reply carries no error and is delivered twice.
  w.helper.script("abort", {HelperReply(std::nullopt, 2)});
  const auto result = runPipeline(w, settingsFor(pending, Op::finderAbort, w.generation, true));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(w.helper.callNames(), std::vector<std::string>{"abort"});
  EXPECT_EQ(w.helper.callsOf("abort").front().policy, Policy::requireEnabled);
  EXPECT_FALSE(w.pending().has_value());
  EXPECT_FALSE(w.hasMarker());
}

// The first reply decides the result. Were the late success let through, it would discard an
// override whose rollback has already been reported as failed.
TEST(PendingRecoveryPipeline, AFailureIsTheResultAndALateSuccessThroughTheSameGateChangesNothing) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  const auto before = w.durableState();
  // The error is delivered once, and a success for the same call is held back until releaseHeld().
  w.helper.script("abort", {HelperReply(plainHelperError(), 1, false, {std::nullopt}, true)});
  const auto result = runPipeline(w, settingsFor(pending, Op::finderAbort, w.generation, true));
  // The first operand says that a completion came, the second that it carried an error. The inner
  // optional is tested for presence here, not for its content.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->description, plainHelperError().description);
  // The state is compared only after the held success has been let out and the work it may have
  // started has settled; an earlier comparison would prove nothing about the late reply.
  w.helper.releaseHeld();
  w.settleAll();
  EXPECT_EQ(w.durableState(), before);
  EXPECT_EQ(w.pending(), pending);
}

// The pipeline has no answer of its own for a silent daemon: without a reply it reports neither
// success nor failure and leaves the override staged for a later recovery.
TEST(PendingRecoveryPipeline, AMissingReplyCompletesNothingAndChangesNothing) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  const auto before = w.durableState();
  w.helper.script("abort", {HelperReply(std::nullopt, 1, true)});
  const auto result = w.run(
      [&w, pending](PendingRecoveryCompletion done) {
        SystemIconService::startPendingRecovery(w.recovery, settingsFor(pending, Op::finderAbort, w.generation, false),
                                                std::move(done));
      },
      std::chrono::seconds(1));
  // The empty outer optional is the expected outcome here: the wait of one second ended without a
  // completion.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(w.durableState(), before);
}

// Both kinds of operation follow the same rule: at most one retry, only when it is allowed, and
// only with the same operation. Two replaced errors with a retry allowed therefore give two
// attempts, not three, and the second error becomes the result.
TEST(PendingRecoveryPipeline, AnApplicationReplacedErrorIsRetriedOnceWithTheSameOperation) {
  struct Case {
    const char* name;
    Op kind;
    bool retry;
    int replacedErrors;
    std::size_t attempts;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"abort retried then succeeds", Op::finderAbort, true, 1, 2, true},
      {"abort replaced twice", Op::finderAbort, true, 2, 2, false},
      {"abort without retry", Op::finderAbort, false, 1, 1, false},
      {"full restore retried then succeeds", Op::fullRestore, true, 1, 2, true},
      {"full restore replaced twice", Op::fullRestore, true, 2, 2, false},
      {"full restore without retry", Op::fullRestore, false, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    const auto before = w.durableState();
    std::vector<HelperReply> replies;
    // Only the errors are scripted. Once they are used up a further call succeeds, so one replaced
    // error with a retry allowed means an error, then a success, in two attempts. Both routes get
    // the same errors because the case's kind decides which one is used.
    for (int i = 0; i < c.replacedErrors; ++i) {
      replies.emplace_back(replacedError());
      w.fullRestoreReplies.push_back(replacedError());
    }
    w.helper.script("abort", replies);
    const auto result = runPipeline(w, settingsFor(pending, c.kind, w.generation, c.retry));
    ASSERT_TRUE(result.has_value());
    // An abort goes through the helper client and a full restore through the world's own recorded
    // calls. Each branch also checks that the other route stayed unused.
    if (c.kind == Op::finderAbort) {
      EXPECT_EQ(w.helper.callNames(), std::vector<std::string>(c.attempts, "abort"));
      EXPECT_TRUE(w.ownCalls().empty());
    } else {
      EXPECT_TRUE(w.helper.callNames().empty());
      EXPECT_EQ(w.ownCalls().size(), c.attempts);
      for (const auto& call : w.ownCalls()) {
        EXPECT_EQ(call.what, "restoreFull");
        // The generation and the application must be the same in each attempt, so a retry cannot
        // drift to another target.
        EXPECT_EQ(call.detail, w.generation + " " + pending.applicationURL);
      }
    }
    if (c.succeeds) {
      EXPECT_FALSE(result->has_value());
      EXPECT_FALSE(w.pending().has_value());
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_TRUE(isApplicationReplacedDuringFinderTransaction(**result));
      // Even after two attempts the override and its marker are unchanged, so a later recovery can
      // start from the same state.
      EXPECT_EQ(w.durableState(), before);
    }
  }
}

// The refusal has to come before any Finder abort is sent, and it must leave the staged work in
// place, since nothing has been rolled back.
TEST(PendingRecoveryPipeline, AnAbortOutsideTheManagedFoldersFailsWithoutContactingTheDaemon) {
  PendingRecoveryWorld w;
  auto pending = w.stage(w.generation);
  const auto before = w.durableState();
  auto settings = settingsFor(pending, Op::finderAbort, w.generation, true);
  // Only the copy inside the settings gets the foreign path. The stored override keeps its own, so
  // the refusal rests on what the pipeline was given.
  settings.pending.applicationURL = "/Elsewhere/Editor.app";
  const auto result = runPipeline(w, settings);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->code, 7);
  EXPECT_NE((*result)->description.find("The Finder icon target is outside a supported Applications folder."),
            std::string::npos);
  // Two records are accepted: no call at all, or the single entry "abort-refused". An entry
  // "abort" would mean that the mutation had been sent.
  EXPECT_TRUE(w.allCalls().empty() || w.helper.callNames() == std::vector<std::string>{"abort-refused"});
  EXPECT_EQ(w.durableState(), before);
}

// The success steps run in a fixed order: record the confirmed rollback, remove the marker,
// discard the override. Each block checks what stays behind when a step fails or is not asked for.
TEST(PendingRecoveryPipeline, EachSuccessStepStopsThePipelineWhereItFails) {
  {
    SCOPED_TRACE("the pending override changed before the rollback could be recorded");
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    // The hook runs after the abort was sent and before its reply, so the override changes between
    // the start of the pipeline and its first success step.
    w.helper.beforeReply["abort"] = [&w, pending] {
      // A newer staging of the same application replaces the token.
      w.store->discardPendingOverride(ApplyHarness::kBundle, pending.token);
      // The new staging has the same image, application and generation as the old one. Only the
      // token tells them apart, so the token must decide whether the rollback may be recorded.
      w.store->stagePendingOverride(w.image, ApplyHarness::kBundle, w.editor.string(), w.generation);
    };
    const auto result = runPipeline(w, settingsFor(pending, Op::finderAbort, w.generation, false));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->domain, kPendingRecoveryErrorDomain);
    EXPECT_EQ((*result)->code, 2);
    EXPECT_EQ((*result)->description, "The staged icon changed before its confirmed Finder rollback could be recorded.");
    ASSERT_TRUE(w.pending().has_value());
    EXPECT_NE(w.pending()->token, pending.token);
    // The newer override must not inherit the rollback confirmed for the older one. Marked as
    // rolled back, it would claim a state that its own transaction never reached.
    EXPECT_EQ(w.pending()->state, SystemIconOverridePending::State::pending);
    EXPECT_TRUE(w.hasMarker()) << "the marker stays when the rollback was not recorded";
  }
  {
    SCOPED_TRACE("the marker cannot be removed: the rollback stays recorded, the override stays");
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    // The marker directory is moved and a link to it put in its place. The marker can still be
    // reached by its path, yet the removal must fail and the pipeline must stop before the
    // discard.
    w.helper.beforeReply["abort"] = [&w] {
      const auto directory = w.markers->directoryURL();
      fs::rename(directory, directory.string() + ".moved");
      fs::create_directory_symlink(directory.string() + ".moved", directory);
    };
    const auto result = runPipeline(w, settingsFor(pending, Op::finderAbort, w.generation, false));
    ASSERT_TRUE(result && *result);
    ASSERT_TRUE(w.pending().has_value());
    EXPECT_EQ(w.pending()->token, pending.token);
    // The first step is already durable when the second fails. The override survives with its
    // rollback recorded, so a later recovery can see that the Finder part is done.
    EXPECT_EQ(w.pending()->state, SystemIconOverridePending::State::finderRollbackConfirmed);
  }
  {
    SCOPED_TRACE("a recorded generation is written with the confirmed rollback");
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    auto settings = settingsFor(pending, Op::finderAbort, w.generation, false);
    // The recorded generation equals the one the override was staged with, so the rollback is
    // accepted. With the marker's removal switched off the pipeline still goes on to discard the
    // override.
    settings.recordedGeneration = w.generation;
    settings.removesReapplyMarker = false;
    const auto result = runPipeline(w, settings);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(w.pending().has_value());
    EXPECT_TRUE(w.hasMarker()) << "the starter did not ask for the marker's removal";
  }
}

// ---- The inventory proof ----

struct ProofCase {
  // One row scripts the daemon's answers and lists the calls they must lead to. In the reply lists
  // an empty optional stands for a success.
  const char* name;
  // When true, the proof gets a generation to restore in the cache entries before it asks for the
  // first inventory.
  bool restoreFirst;
  // Inventories in the order the daemon answers them; "P" rows stand for the pending generation.
  std::function<std::vector<std::variant<HelperInventoryItems, platform::Error>>(PendingRecoveryWorld&)> inventories;
  std::vector<std::optional<platform::Error>> maskReplies;
  std::vector<std::optional<platform::Error>> restoreReplies;
  std::vector<std::string> helperCalls;
  // How many inventories the proof may ask for; one that polled until the list was empty would
  // exceed it.
  std::size_t inventoryRequests;
  std::optional<std::string> error;  // none: success
};

// An empty inventory proves success. An entry restored at the expected generation gets a Finder
// restore and must then be gone from a second inventory. An entry at another generation gets one
// mask to bring it to the expected one, and the new inventory is judged again. Anything else is an
// error and leaves the override in place.
TEST(PendingRecoveryInventoryProof, ProvesNothingIsLeftBeforeTheOverrideIsDiscarded) {
  const std::string other(64, 'f');
  const std::vector<ProofCase> cases = {
      {"nothing listed: success without a Finder mutation", true,
       [](PendingRecoveryWorld&) { return std::vector<std::variant<HelperInventoryItems, platform::Error>>{HelperInventoryItems{}}; },
       {}, {}, {"restoreEntries"}, 1, std::nullopt},
      {"one cache entry still manifested: unproven", false,
       [](PendingRecoveryWorld& w) {
         // The generation matches, but the entry is still manifested with one cache entry. The
         // proof must not repair this, so it ends after one inventory without a Finder mutation.
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{
             HelperInventoryItems{*w.item(TxState::manifested, w.generation, 1, w.generation)}};
       },
       {}, {}, {}, 1, std::string(kInventoryUnprovenMessage)},
      {"exact at the expected generation: Finder restore, then nothing listed", false,
       [](PendingRecoveryWorld& w) {
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{
             HelperInventoryItems{*w.item(TxState::restored, w.generation, 0, w.generation)}, HelperInventoryItems{}};
       },
       {}, {std::nullopt}, {"restore"}, 2, std::nullopt},
      {"still listed after the Finder restore", false,
       [](PendingRecoveryWorld& w) {
         // The same listing is answered before and after the restore. A successful reply to the
         // restore is not enough; the second inventory has the last word.
         auto listed = HelperInventoryItems{*w.item(TxState::restored, w.generation, 0, w.generation)};
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{listed, listed};
       },
       {}, {std::nullopt}, {"restore"}, 2, std::string(kStateLeftAfterRestorationMessage)},
      {"journal elsewhere: one mask, then exact, restore, nothing", false,
       [other](PendingRecoveryWorld& w) {
         // The longest path: the first inventory shows the other generation and leads to the mask,
         // the second shows the expected one and leads to the restore, and the third is empty.
         // That makes two mutations and three inventories.
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{
             HelperInventoryItems{*w.item(TxState::restored, other, 0, other)},
             HelperInventoryItems{*w.item(TxState::restored, w.generation, 0, w.generation)}, HelperInventoryItems{}};
       },
       {std::nullopt}, {std::nullopt}, {"mask", "restore"}, 3, std::nullopt},
      {"journal elsewhere twice: not converged", false,
       [other](PendingRecoveryWorld& w) {
         // The mask succeeded but the journal still names the other generation. The proof gives up
         // here, so a daemon that never converges cannot keep it in a loop.
         auto elsewhere = HelperInventoryItems{*w.item(TxState::restored, other, 0, other)};
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{elsewhere, elsewhere};
       },
       {std::nullopt}, {}, {"mask"}, 2, std::string(kJournalNotConvergedMessage)},
      {"Finder restore meets a replaced application no longer listed: success", false,
       [](PendingRecoveryWorld& w) {
         // A replaced application is not a failure by itself. The entry may have gone with the old
         // application, so the next inventory decides, and an empty one is a success.
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{
             HelperInventoryItems{*w.item(TxState::restored, w.generation, 0, w.generation)}, HelperInventoryItems{}};
       },
       {}, {replacedError()}, {"restore"}, 2, std::nullopt},
      {"Finder restore meets a replaced application still listed", false,
       [](PendingRecoveryWorld& w) {
         // The same replaced error with the entry still listed is a failure, and its message
         // differs from the one after a restore that succeeded.
         auto listed = HelperInventoryItems{*w.item(TxState::restored, w.generation, 0, w.generation)};
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{listed, listed};
       },
       {}, {replacedError()}, {"restore"}, 2, std::string(kReplacedApplicationStillListedMessage)},
      {"inventory error", false,
       [](PendingRecoveryWorld&) {
         return std::vector<std::variant<HelperInventoryItems, platform::Error>>{plainHelperError()};
       },
       {}, {}, {}, 1, plainHelperError().description},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    const auto before = w.durableState();
    // The inventories are built by a function because their items need this world's generation,
    // which does not exist when the table is written.
    for (auto& inventory : c.inventories(w)) w.inventories.push_back(std::move(inventory));
    std::vector<HelperReply> masks, restores;
    for (const auto& reply : c.maskReplies) masks.emplace_back(reply);
    for (const auto& reply : c.restoreReplies) restores.emplace_back(reply);
    // An empty script does not forbid a call, since an unscripted one succeeds, as the cache
    // restore of the first row does. The comparison of the call names below is what catches an
    // unexpected mutation.
    w.helper.script("mask", masks);
    w.helper.script("restore", restores);
    const auto restoreGeneration = c.restoreFirst ? std::optional<std::string>(w.generation) : std::nullopt;
    const auto result = w.run([&w, pending, restoreGeneration](PendingRecoveryCompletion done) {
      SystemIconService::recoverPendingThroughInventoryProof(w.recovery, pending, ApplyHarness::kBundle, w.generation,
                                                             restoreGeneration, std::move(done));
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(w.helper.callNames(), c.helperCalls);
    // Inventory requests are the only calls the world itself records on this path, so their number
    // is the number of inventories.
    EXPECT_EQ(w.ownCalls().size(), c.inventoryRequests);
    if (c.error) {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->description, *c.error);
      EXPECT_EQ(w.durableState(), before);
    } else {
      EXPECT_FALSE(result->has_value()) << (*result)->description;
      EXPECT_FALSE(w.pending().has_value());
      EXPECT_FALSE(w.hasMarker());
    }
  }
}

// The cache restore comes first, and its error is the result. An inventory taken after a failed
// restore could not prove that the override may be discarded.
TEST(PendingRecoveryInventoryProof, AFailedCacheOnlyRestoreEndsBeforeAnyInventory) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  const auto before = w.durableState();
  w.helper.script("restoreEntries", {HelperReply(plainHelperError())});
  const auto result = w.run([&w, pending](PendingRecoveryCompletion done) {
    SystemIconService::recoverPendingThroughInventoryProof(w.recovery, pending, ApplyHarness::kBundle, w.generation,
                                                           w.generation, std::move(done));
  });
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->description, plainHelperError().description);
  EXPECT_TRUE(w.ownCalls().empty());
  EXPECT_EQ(w.durableState(), before);
}

// ---- The explicit preparation ----

ExplicitPendingPreparationResult prepare(PendingRecoveryWorld& w, const SystemIconOverridePending& pending,
                                         std::optional<platform::Bytes> requested, const std::string& current) {
  SystemIconService::ExplicitPendingReconciliationInputs inputs;
  inputs.requestedPNGData = std::move(requested);
  // This path names no usable image. When no PNG bytes are given, the image comes from the world's
  // loader, which answers with w.image or with the scripted load error.
  inputs.imageURL = "/nowhere/icon.png";
  inputs.bundleIdentifier = ApplyHarness::kBundle;
  // The captured and the refreshed override are the same here, so a change made in the store by a
  // test can be noticed only if the preparation reads the store again.
  inputs.capturedPending = pending;
  inputs.refreshedPending = pending;
  inputs.applicationURL = w.editor.string();
  inputs.currentGenerationIdentifier = current;
  inputs.resolvedApplicationPath = resolvedStandardizedPath(w.editor);
  // w.run() carries only an optional error, so the real result travels through this box. It is
  // shared because a late completion may still write to it after this function has returned.
  auto box = std::make_shared<std::optional<ExplicitPendingPreparationResult>>();
  const auto done = w.run([&w, inputs, box](PendingRecoveryCompletion finish) {
    SystemIconService::prepareExplicitPendingReconciliation(
        w.recovery, inputs, [box, finish, &w](ExplicitPendingPreparationResult result) {
          // The completion must arrive on the service queue, where its receiver goes on to make
          // its decisions.
          EXPECT_TRUE(w.systemIcons.isCurrent());
          *box = std::move(result);
          // Called last, because it ends the wait in w.run(): the result has to be in the box by
          // then.
          finish(std::nullopt);
        });
  });
  EXPECT_TRUE(done.has_value());
  // Throws std::bad_optional_access if no result arrived, so a missing completion ends the test
  // instead of giving it a made-up value.
  return box->value();
}

// Two independent questions give the four purposes: whether the older override was staged at the
// current generation, and whether the requested bytes equal its verified asset.
TEST(ExplicitPendingPreparation, ClassifiesThePurposeFromTheVerifiedBytesAndGenerations) {
  struct Case {
    const char* name;
    bool pendingAtCurrent;
    bool sameBytes;
    ExplicitPendingReconciliationPurpose expected;
  };
  const std::vector<Case> cases = {
      {"same generation, same bytes", true, true, ExplicitPendingReconciliationPurpose::sameGenerationPendingRecovery},
      {"same generation, new bytes", true, false, ExplicitPendingReconciliationPurpose::sameGenerationNewIntent},
      {"other generation, same bytes", false, true, ExplicitPendingReconciliationPurpose::sameIntentMigration},
      {"other generation, new bytes", false, false,
       ExplicitPendingReconciliationPurpose::differentIntentObsoleteSupersession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRecoveryWorld w;
    const auto pending = w.stage(c.pendingAtCurrent ? w.generation : std::string(64, 'a'));
    platform::Bytes requested = w.image;
    // One zero byte at the end is enough for a new intent, because the bytes are compared and not
    // the picture they show.
    if (!c.sameBytes) requested.push_back(0);
    // Without PNG data the request's image is loaded on the main thread.
    w.image = requested;
    const auto result = prepare(w, pending, std::nullopt, w.generation);
    const auto* preparation = std::get_if<ExplicitPendingReconciliationPreparation>(&result);
    // The message is evaluated only when the assertion fails. The result then holds the error, so
    // reading it there cannot throw.
    ASSERT_NE(preparation, nullptr) << std::get<platform::Error>(result).description;
    EXPECT_EQ(preparation->purpose, c.expected);
    EXPECT_EQ(preparation->verifiedRequestedData, requested);
    EXPECT_EQ(preparation->currentGenerationIdentifier, w.generation);
    // The older asset's bytes are handed on as well, with the length recorded at staging, so the
    // next step need not read the file again.
    EXPECT_EQ(static_cast<std::int64_t>(preparation->verifiedPendingData.size()), pending.assetByteCount);
  }
}

// Each refusal happens during the verification, before the daemon is asked for anything, so the
// older override can still be settled afterwards.
TEST(ExplicitPendingPreparation, RefusesAnAlteredAssetAChangedOverrideOrApplicationAndChangesNothing) {
  struct Case {
    const char* name;
    // Runs after the staging and before the preparation. It is empty where only the generation
    // passed in differs.
    std::function<void(PendingRecoveryWorld&, const SystemIconOverridePending&)> disturb;
    bool currentMismatch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one byte of the older asset altered, same size",
       [](PendingRecoveryWorld&, const SystemIconOverridePending& p) {
         // Opened for reading and writing so that the file is not truncated. One byte at offset 20
         // is overwritten and the size stays the same, so a check of the length alone would miss
         // it.
         std::fstream file(p.imageURL, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(20);
         file.put('\x7f');
       },
       false, kOlderPendingAssetMismatchMessage},
      {"the older asset grew",
       [](PendingRecoveryWorld&, const SystemIconOverridePending& p) {
         // Appending leaves the recorded bytes intact and adds one. An asset that merely begins
         // with the right content must be refused too.
         std::ofstream file(p.imageURL, std::ios::app | std::ios::binary);
         file.put('x');
       },
       false, kOlderPendingAssetMismatchMessage},
      {"the older override was replaced",
       [](PendingRecoveryWorld& w, const SystemIconOverridePending& p) {
         // The replacement has the same image and generation, so only its new token shows that it
         // is another override.
         w.store->discardPendingOverride(ApplyHarness::kBundle, p.token);
         w.store->stagePendingOverride(w.image, ApplyHarness::kBundle, w.editor.string(), w.generation);
       },
       false, kPreviousPendingChangedDuringVerificationMessage},
      {"the application's generation moved on", nullptr, true,
       std::string(kTargetApplicationChangedPrefix) + "Quillet" + kTargetApplicationChangedSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRecoveryWorld w;
    const auto pending = w.stage(w.generation);
    // The check is needed: calling an empty std::function throws std::bad_function_call.
    if (c.disturb) c.disturb(w, pending);
    // Taken after the disturbance, which changes the durable state itself; the comparison must
    // show only what the preparation did.
    const auto before = w.durableState();
    const auto result = prepare(w, pending, w.image, c.currentMismatch ? std::string(64, 'a') : w.generation);
    const auto* error = std::get_if<platform::Error>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->description, c.expected);
    EXPECT_EQ(w.durableState(), before);
    EXPECT_TRUE(w.allCalls().empty());
  }
}

// No PNG bytes are passed, which forces the load. Its error must come back unchanged, since
// without the requested bytes no purpose can be chosen.
TEST(ExplicitPendingPreparation, AnImageThatCannotBeLoadedFailsThePreparation) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  w.imageLoadError = errorOf(kSystemIconsErrorDomain, 1, "The selected icon image could not be loaded.");
  const auto result = prepare(w, pending, std::nullopt, w.generation);
  const auto* error = std::get_if<platform::Error>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->description, "The selected icon image could not be loaded.");
}

// The function is called directly and the results are compared right after it, so it has to report
// before it returns. An error becomes false, no error becomes true.
TEST(PendingRecoveryPipeline, TheLaunchEndLogsEndsTheBundleOperationAndReportsABool) {
  PendingRecoveryWorld w;
  std::vector<bool> reported;
  SystemIconService::finishPendingFinderPreparationRecovery(*w.recovery, plainHelperError(), ApplyHarness::kBundle,
                                                            [&](bool ok) { reported.push_back(ok); });
  SystemIconService::finishPendingFinderPreparationRecovery(*w.recovery, std::nullopt, ApplyHarness::kBundle,
                                                            [&](bool ok) { reported.push_back(ok); });
  EXPECT_EQ(reported, (std::vector<bool>{false, true}));
  // The bundle's operation is ended once per call, after the failure as well; otherwise a failed
  // recovery would leave the application's operation open.
  EXPECT_EQ(w.count(std::string("end ") + ApplyHarness::kBundle), 2);
}

}  // namespace
}  // namespace quillet::systemicons::testing
