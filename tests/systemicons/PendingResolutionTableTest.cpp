// The resolution of an older pending override against the daemon's inspection, as tables: every inspected state
// with the pending, transaction and current generations, the explicit flag and the preparation's purpose; and the
// same decisions driven through the queue against a scripted daemon, recording which request each row sends.
// Every refusal leaves the registry, the asset and the marker byte-identical and sends nothing.
#include <gtest/gtest.h>

#include "systemicons/PendingRecoveryWorld.h"

namespace quillet::systemicons::testing {
namespace {

using Purpose = ExplicitPendingReconciliationPurpose;
using Decision = PendingResolutionDecision;

// Four distinct 64-character generations: P for the pending override's, T for the transaction's, C
// for the current one, and kOther for an application that changed in between. They must stay
// distinct, because symbol() tells them apart by value and the expected texts rely on its letters.
const std::string kP(64, 'a');
const std::string kT(64, 'b');
const std::string kC(64, 'c');
const std::string kOther(64, 'd');

// Shortens a generation to the letter used in the expected texts. An empty one prints as "-", as
// in the rows that settle without an operation, and anything else, kOther included, prints as "?".
// No expected text holds "?", so a decision that carries an unplanned generation fails its row.
std::string symbol(const std::string& generation) {
  if (generation == kP) return "P";
  if (generation == kT) return "T";
  if (generation == kC) return "C";
  if (generation.empty()) return "-";
  return "?";
}

// Flattens a decision into one line, so a single string comparison covers the chosen action, its
// generations and its flags. For example, a cache-only restore of T without a retry that must then
// prove P reads "restore-cache T retry=0 proof P". A new field of a decision goes unchecked by the
// table until it is printed here.
std::string describe(const Decision& decision) {
  if (auto* settle = std::get_if<Decision::Settle>(&decision.action)) {
    const auto& s = settle->settings;
    std::string op;
    switch (s.operation.kind) {
      case PendingRecoveryOperation::Kind::finderAbort: op = "abort"; break;
      case PendingRecoveryOperation::Kind::fullRestore: op = "restore+app"; break;
      case PendingRecoveryOperation::Kind::cacheOnlyRestore: op = "restore-cache"; break;
      case PendingRecoveryOperation::Kind::none: op = "none"; break;
    }
    std::string text = op + " " + symbol(s.operation.generation) + " retry=" + std::to_string(s.retryOnApplicationReplaced);
    // The two ways of finishing print differently: an inventory proof names the generation it
    // expects, while a confirmation shows what it records and whether it leaves the marker. Since
    // no expected text holds "keep-marker", a confirming decision that would keep the marker fails
    // its row.
    if (s.successSteps == PendingRecoverySettings::SuccessSteps::inventoryProof) {
      text += " proof " + symbol(s.expectedGeneration);
    } else {
      text += " confirm";
      if (s.recordedGeneration) text += " record " + symbol(*s.recordedGeneration);
      if (!s.removesReapplyMarker) text += " keep-marker";
    }
    return text;
  }
  if (auto* retire = std::get_if<Decision::Retire>(&decision.action)) {
    // For a legacy retirement data=1 means the pending bytes are attached. For an obsolete one
    // both the pending and the requested bytes must be there, so a request that carries only one
    // of them prints data=0.
    const auto& r = retire->request;
    if (r.finish == PendingRetirementRequest::Finish::legacy) {
      return "retire legacy " + symbol(r.currentGenerationIdentifier) +
             " data=" + std::to_string(r.verifiedPendingData.has_value());
    }
    return "retire obsolete " + symbol(r.currentGenerationIdentifier) +
           " differs=" + std::to_string(r.pendingGenerationDiffersFromCurrent) +
           " data=" + std::to_string(r.verifiedPendingData.has_value() && r.verifiedRequestedData.has_value());
  }
  // With Settle and Retire ruled out this must be a Refuse. std::get throws if another alternative
  // is ever added to the action, so a new one needs its own branch above.
  return "refuse: " + std::get<Decision::Refuse>(decision.action).error.description;
}

// One case of the decision table: the inputs and the text describe() must give. Rows are filled by
// position, so a new field belongs at the end or every row has to be adapted.
struct Row {
  const char* name;
  TxState state;
  // Without a value the pending override has no stored generation, which is the case of the
  // "unversioned" rows.
  std::optional<std::string> p;
  std::optional<std::string> t;
  bool explicitWork;
  std::optional<Purpose> purpose;  // none: no preparation
  // Read only when a purpose is set, since the bytes belong to the preparation. In rows without a
  // purpose the value has no effect.
  bool sameBytes = false;
  std::optional<std::string> c = kC;  // none: computing C fails
  // The generation the preparation was made for, while c is the one computed during the decision.
  // Giving them different values plays an application that changed in between: c = kOther with cp
  // = kC leads to kChanged when superseding, and c = kC with cp = kOther to the refusal in
  // "obsolete-prepared-then-changed".
  std::string cp = kC;
  std::string expected;
};

// The name in the middle must equal the last argument that the table test gives to
// decidePendingResolution, or the rows that expect this refusal fail.
const std::string kChanged = std::string("refuse: ") + kTargetApplicationChangedPrefix + "Quillet" +
                             kTargetApplicationChangedSuffix;
// Repeats the text of the error thrown by the test's generation callback. A row that expects it
// therefore shows that the failure reaches the refusal with its own description.
const std::string kBroken = "refuse: The bundle is gone.";
std::string refusal(const char* message) { return std::string("refuse: ") + message; }

std::vector<Row> rows() {
  const auto diff = Purpose::differentIntentObsoleteSupersession;
  const auto same = Purpose::sameGenerationPendingRecovery;
  const auto newer = Purpose::sameGenerationNewIntent;
  const auto migrate = Purpose::sameIntentMigration;
  using S = TxState;
  // The columns are name, state, pending generation, transaction generation, explicit flag,
  // purpose, same bytes, c, cp and expected text, so the usual "kC, kC" pair means computed and
  // prepared generation agree. Neighbouring rows mostly differ in one input: with P pending and
  // superseded, a manifested transaction at P gets a full restore of P, one at T a cache-only
  // restore of T followed by a proof of P, and one at C a refusal.
  return {
      // A different explicit icon supersedes the older request.
      {"supersede-matches-pending", S::manifested, kP, kP, true, diff, false, kC, kC, "restore+app P retry=1 confirm"},
      {"supersede-older-generation", S::manifested, kP, kT, true, diff, false, kC, kC, "restore-cache T retry=0 proof P"},
      {"supersede-transaction-at-current", S::manifested, kP, kC, true, diff, false, kC, kC,
       refusal(kSupersessionUnsupportedMessage)},
      {"supersede-restored-with-generation", S::restored, kP, kT, true, diff, false, kC, kC,
       refusal(kSupersessionUnsupportedMessage)},
      {"supersede-restored-without-generation", S::restored, kP, std::nullopt, true, diff, false, kC, kC,
       "none - retry=0 proof C"},
      {"supersede-restored-application-changed", S::restored, kP, std::nullopt, true, diff, false, kOther, kC, kChanged},
      {"supersede-absent", S::none, kP, std::nullopt, true, diff, false, kC, kC, "abort P retry=1 confirm"},
      {"supersede-absent-generation-fails", S::none, kP, std::nullopt, true, diff, false, std::nullopt, kC, kBroken},
      {"supersede-absent-application-changed", S::none, kP, std::nullopt, true, diff, false, kOther, kC, kChanged},
      {"supersede-legacy", S::legacy, kP, std::nullopt, true, diff, false, kC, kC,
       refusal(kSupersessionUnsupportedMessage)},
      {"supersede-obsolete", S::obsoleteManifested, kP, kT, true, diff, false, kC, kC,
       "retire obsolete C differs=1 data=1"},
      {"supersede-obsolete-without-generation", S::obsoleteManifested, kP, std::nullopt, true, diff, false, kC, kC,
       refusal(kSupersessionUnsupportedMessage)},
      // Obsolete manifested transactions.
      {"obsolete-automatic", S::obsoleteManifested, kP, kT, false, std::nullopt, false, kC, kC,
       refusal(kObsoleteNeedsExplicitApplyMessage)},
      {"obsolete-automatic-without-generation", S::obsoleteManifested, kP, std::nullopt, false, std::nullopt, false,
       kC, kC, refusal(kObsoleteNeedsExplicitApplyMessage)},
      {"obsolete-explicit-without-generation", S::obsoleteManifested, kP, std::nullopt, true, std::nullopt, false, kC,
       kC, refusal(kObsoleteWithoutGenerationMessage)},
      {"obsolete-explicit-pending-at-current", S::obsoleteManifested, kC, kT, true, std::nullopt, false, kC, kC,
       "retire obsolete C differs=0 data=0"},
      {"obsolete-explicit-pending-elsewhere", S::obsoleteManifested, kP, kT, true, std::nullopt, false, kC, kC,
       refusal(kPendingOtherGenerationUnverifiedMessage)},
      {"obsolete-prepared-then-changed", S::obsoleteManifested, kP, kT, true, same, true, kC, kOther,
       refusal(kApplicationChangedAfterObsoletePreparationMessage)},
      {"obsolete-prepared", S::obsoleteManifested, kC, kT, true, same, true, kC, kC, "retire obsolete C differs=0 data=1"},
      {"obsolete-without-pending-generation", S::obsoleteManifested, std::nullopt, kT, true, std::nullopt, false, kC,
       kC, "retire obsolete C differs=0 data=0"},
      {"obsolete-generation-fails", S::obsoleteManifested, kP, kT, true, std::nullopt, false, std::nullopt, kC, kBroken},
      // A pending override written before generations were stored.
      {"unversioned-none", S::none, std::nullopt, std::nullopt, false, std::nullopt, false, kC, kC,
       "abort C retry=0 confirm record C"},
      {"unversioned-none-generation-fails", S::none, std::nullopt, std::nullopt, false, std::nullopt, false,
       std::nullopt, kC, kBroken},
      {"unversioned-restored", S::restored, std::nullopt, kT, false, std::nullopt, false, kC, kC,
       "restore+app C retry=0 confirm record C"},
      {"unversioned-restored-unbound", S::restored, std::nullopt, kT, false, std::nullopt, false, std::nullopt, kC,
       refusal(kRestoredUnboundMessage)},
      {"unversioned-legacy", S::legacy, std::nullopt, std::nullopt, true, std::nullopt, false, kC, kC,
       "retire legacy C data=0"},
      {"unversioned-legacy-generation-fails", S::legacy, std::nullopt, std::nullopt, true, std::nullopt, false,
       std::nullopt, kC, kBroken},
      {"unversioned-manifested-without-generation", S::manifested, std::nullopt, std::nullopt, true, std::nullopt,
       false, kC, kC, refusal(kLegacyPendingWithoutGenerationMessage)},
      {"unversioned-pre-safety-policy", S::manifestedPreSafetyPolicy, std::nullopt, kT, false, std::nullopt, false, kC,
       kC, "restore+app T retry=0 confirm record T"},
      // An applicable preparation of explicit work.
      // (P is C in the same-generation rows.)
      {"prepared-none", S::none, kC, std::nullopt, true, same, true, kC, kC, "abort C retry=1 confirm"},
      {"prepared-restored-with-generation", S::restored, kC, kT, true, same, true, kC, kC,
       "restore+app C retry=1 confirm"},
      {"prepared-restored-without-generation", S::restored, kC, std::nullopt, true, newer, false, kC, kC,
       "none - retry=0 proof C"},
      {"new-intent-with-identical-bytes-does-not-apply", S::restored, kC, std::nullopt, true, newer, true, kC, kC,
       "restore+app C retry=1 confirm"},
      {"prepared-legacy", S::legacy, kC, std::nullopt, true, same, true, kC, kC, refusal(kTransactionMismatchMessage)},
      {"prepared-migration-other-transaction", S::manifested, kP, kT, true, migrate, true, kC, kC,
       "restore-cache T retry=0 proof C"},
      {"prepared-migration-with-different-bytes-does-not-apply", S::manifested, kP, kT, true, migrate, false, kC, kC,
       refusal(kTransactionMismatchMessage)},
      {"prepared-matching-transaction", S::manifestedPreSafetyPolicy, kP, kP, true, migrate, true, kC, kC,
       "restore+app P retry=1 confirm"},
      {"prepared-but-automatic", S::manifested, kP, kT, false, migrate, true, kC, kC,
       std::string("refuse: ") + kUpdatedApplicationRequiresExplicitApplyMessage},
      // No preparation.
      {"plain-none", S::none, kP, std::nullopt, false, std::nullopt, false, kC, kC, "abort P retry=0 confirm"},
      {"plain-restored", S::restored, kP, kT, false, std::nullopt, false, kC, kC, "restore+app P retry=0 confirm"},
      {"plain-legacy", S::legacy, kP, std::nullopt, true, std::nullopt, false, kC, kC,
       refusal(kTransactionMismatchMessage)},
      {"plain-manifested-at-pending", S::manifested, kP, kP, false, std::nullopt, false, kC, kC,
       "restore+app P retry=0 confirm"},
      {"plain-manifested-elsewhere-explicit", S::manifested, kP, kT, true, std::nullopt, false, kC, kC,
       refusal(kTransactionMismatchMessage)},
      {"plain-manifested-elsewhere-automatic", S::manifested, kP, kT, false, std::nullopt, false, kC, kC,
       std::string("refuse: ") + kUpdatedApplicationRequiresExplicitApplyMessage},
      {"plain-manifested-without-generation", S::manifested, kP, std::nullopt, false, std::nullopt, false, kC, kC,
       refusal(kTransactionMismatchMessage)},
  };
}

// Turns a row into the inputs of a decision. Both the direct table and the queued one go through
// it, so the two tests describe a case the same way. It reads neither c nor the expected text; the
// caller supplies the current generation separately.
PendingResolutionInputs inputsOf(const Row& row, const SystemIconOverridePending& pending) {
  PendingResolutionInputs inputs;
  inputs.pending = pending;
  // Overrides the generation of the copied pending override, so one template serves every row. The
  // token and the application path stay those of the template.
  inputs.pending.targetGenerationIdentifier = row.p;
  inputs.bundleIdentifier = ApplyHarness::kBundle;
  inputs.inspection.state = row.state;
  inputs.inspection.targetGenerationIdentifier = row.t;
  inputs.operatingSystemVersion = PendingRecoveryWorld::kVersion;
  inputs.explicitWork = row.explicitWork;
  // Without a purpose no preparation is set at all, and sameBytes and cp are left unread.
  if (row.purpose) {
    ExplicitPendingReconciliationPreparation preparation;
    preparation.purpose = *row.purpose;
    preparation.verifiedPendingData = platform::Bytes{1, 2, 3};
    // The differing bytes have the same length and differ only in the last one, so a comparison by
    // size alone would wrongly take them for the same icon.
    preparation.verifiedRequestedData = row.sameBytes ? platform::Bytes{1, 2, 3} : platform::Bytes{1, 2, 4};
    preparation.currentGenerationIdentifier = row.cp;
    preparation.applicationPath = "/Applications/Editor.app";
    inputs.preparation = preparation;
  }
  return inputs;
}

// Asks the decision function directly, with no queue or daemon involved, and compares the
// flattened answer with the row. The current generation is handed over as a callback, which lets
// the test count how often it is computed and make it fail.
TEST(PendingResolutionTable, EachInspectedStateAndGenerationCombinationGetsItsRow) {
  SystemIconOverridePending pending;
  pending.token.rawValue = "6f1d2c3b-0000-4000-8000-000000000001";
  pending.applicationURL = "/Applications/Editor.app";
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    int computed = 0;
    // Throws when the row has no c. What becomes of the failure depends on the row: most pass its
    // description on as kBroken, while "unversioned-restored-unbound" expects a refusal with a
    // message of its own.
    const std::function<std::string()> current = [&] {
      ++computed;
      if (!row.c) throw platform::ErrorException(errorOf("orvex.Quillet.Test", 3, "The bundle is gone."));
      return *row.c;
    };
    const auto decision = SystemIconService::decidePendingResolution(inputsOf(row, pending), current, "Quillet");
    EXPECT_EQ(describe(decision), row.expected);
    // Zero calls pass as well, so the table does not check whether a decision needed the
    // generation, only that it was not computed twice.
    EXPECT_LE(computed, 1) << "the current generation is computed at most once";
    // The token and the bundle identifier do not appear in the flattened text, so they are
    // compared here. A settlement that names another override would otherwise pass its row.
    if (auto* settle = std::get_if<Decision::Settle>(&decision.action)) {
      EXPECT_EQ(settle->settings.pending.token, pending.token);
      EXPECT_EQ(settle->settings.bundleIdentifier, ApplyHarness::kBundle);
    }
  }
}

// The purpose follows from two questions: whether the pending and the current generation are
// equal, and whether the icon bytes are. The four cases cover each combination of the answers.
TEST(PendingResolutionTable, ExplicitPurposeIsClassifiedByGenerationAndBytes) {
  struct Case {
    std::string p;
    std::string c;
    bool sameBytes;
    Purpose expected;
  };
  // For example, P against C with the same bytes is a migration, because the icon stayed the same
  // while the generation moved on. The same generations with different bytes mean another icon,
  // which supersedes the older request.
  const std::vector<Case> cases = {
      {kP, kP, true, Purpose::sameGenerationPendingRecovery},
      {kP, kP, false, Purpose::sameGenerationNewIntent},
      {kP, kC, true, Purpose::sameIntentMigration},
      {kP, kC, false, Purpose::differentIntentObsoleteSupersession},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemIconService::classifyExplicitPendingPurpose(c.p, c.c, c.sameBytes), c.expected);
  }
}

// The rows driven through the queue with the world's real generation as C: which request each sends, and what
// the pending override and its marker look like afterwards.
struct QueuedRow {
  const char* name;
  TxState state;
  // True stages the pending override at the world's own generation, false at kP. The world's
  // generation takes the place of C in this test.
  bool pendingAtCurrent;
  std::optional<std::string> t;  // "P" stands for the pending generation
  bool explicitWork;
  std::optional<Purpose> purpose;
  bool sameBytes;
  std::vector<std::string> helperCalls;  // Finder-layer mutations and cache-only restores
  std::vector<std::string> ownCalls;     // full restores, inventories, retirements
  // False also covers a request that was sent but did not settle: the "retire obsolete" row
  // records retireObsolete and still expects an error, unchanged durable state and the pending
  // override in place.
  bool settles;                          // success and the pending override gone; else nothing changed
};

// Stages a pending override for each row, lets the service resolve it against the row's
// inspection, and compares the recorded requests and the durable state with the row. The table
// above fixes what is decided; this one fixes what a decision sends and leaves behind.
TEST(PendingResolutionTable, QueuedRowsSendTheirOneRequestAndRefusalsChangeNothing) {
  // In "supersede older generation" P is pending and T belongs to the transaction, which the
  // direct table answers with "restore-cache T retry=0 proof P". Here that shows up as
  // restoreEntries on the helper followed by an inventory among the own calls.
  const std::vector<QueuedRow> table = {
      {"abort at pending", TxState::none, false, std::nullopt, false, std::nullopt, false, {"abort"}, {}, true},
      {"full restore at pending", TxState::restored, false, kT, false, std::nullopt, false, {}, {"restoreFull"}, true},
      {"supersede older generation", TxState::manifested, false, kT, true,
       Purpose::differentIntentObsoleteSupersession, false, {"restoreEntries"}, {"inventory"}, true},
      {"proof without operation", TxState::restored, true, std::nullopt, true, Purpose::sameGenerationNewIntent, false,
       {}, {"inventory"}, true},
      {"retire obsolete", TxState::obsoleteManifested, true, kT, true, std::nullopt, false, {}, {"retireObsolete"},
       false},
      {"legacy refused", TxState::legacy, false, std::nullopt, true, std::nullopt, false, {}, {}, false},
      {"automatic obsolete refused", TxState::obsoleteManifested, false, kT, false, std::nullopt, false, {}, {}, false},
      {"other generation automatic refused", TxState::manifested, false, kT, false, std::nullopt, false, {}, {}, false},
      {"supersession unsupported", TxState::restored, false, kT, true, Purpose::differentIntentObsoleteSupersession,
       false, {}, {}, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A new world for each row keeps recorded calls, registry and marker of one row out of the
    // next.
    PendingRecoveryWorld w;
    const auto pending = w.stage(row.pendingAtCurrent ? w.generation : kP);
    // Taken after staging and before the run, so the comparison below sees only what the
    // resolution itself changed.
    const auto before = w.durableState();
    // The computed and the prepared generation are both the world's own, so no row here meets a
    // changed application. The expected text stays empty because inputsOf() does not read it.
    Row shape{row.name, row.state, pending.targetGenerationIdentifier, row.t, row.explicitWork, row.purpose,
              row.sameBytes, w.generation, w.generation, ""};
    auto inputs = inputsOf(shape, pending);
    const auto result = w.run([&w, inputs](PendingRecoveryCompletion done) {
      SystemIconService::resolvePendingAgainstInspection(w.recovery, inputs, std::move(done));
    });
    // The result is nested: the outer optional tells whether the completion was called, the inner
    // one holds the error, if any. This has to be asserted first, because the checks below
    // dereference the outer one.
    ASSERT_TRUE(result.has_value()) << "no completion";
    // The whole list is compared, so an additional, missing or reordered request fails the row.
    EXPECT_EQ(w.helper.callNames(), row.helperCalls);
    std::vector<std::string> own;
    for (const auto& call : w.ownCalls()) {
      own.push_back(call.what);
      // The policy is the same for explicit and automatic rows: explicit work does not loosen it.
      EXPECT_EQ(call.policy, Policy::requireEnabled);
    }
    EXPECT_EQ(own, row.ownCalls);
    for (const auto& call : w.helper.calls) EXPECT_EQ(call.policy, Policy::requireEnabled);
    if (row.settles) {
      // The description is only evaluated when the expectation fails, which is when there is an
      // error to read.
      EXPECT_FALSE(result->has_value()) << (*result)->description;
      EXPECT_FALSE(w.pending().has_value());
      EXPECT_FALSE(w.hasMarker());
    } else {
      EXPECT_TRUE(result->has_value());
      EXPECT_EQ(w.durableState(), before) << "a refusal changes nothing";
      EXPECT_EQ(w.pending(), pending);
    }
  }
}

// Covers the step between inspection and resolution with one world and two hand-overs. The first
// carries an error and no inspection and must leave everything as it was; the second depends on
// that, because it resolves the same pending override.
TEST(PendingResolutionTable, InspectionHandOverPassesAnInspectErrorOnWithoutAnyRequest) {
  PendingRecoveryWorld w;
  const auto pending = w.stage(w.generation);
  const auto before = w.durableState();
  const auto result = w.run([&w, pending](PendingRecoveryCompletion done) {
    SystemIconService::deliverInspectionToPendingResolution(w.recovery, std::nullopt, plainHelperError(), pending,
                                                            ApplyHarness::kBundle, PendingRecoveryWorld::kVersion,
                                                            true, std::nullopt, std::move(done));
  });
  // Checks both levels: the completion was called, and it was called with an error.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->description, plainHelperError().description);
  EXPECT_TRUE(w.allCalls().empty());
  EXPECT_EQ(w.durableState(), before);

  // A successful inspection that found no transaction, so the pending override is settled with an
  // abort.
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = TxState::none;
  const auto settled = w.run([&w, pending, inspection](PendingRecoveryCompletion done) {
    SystemIconService::deliverInspectionToPendingResolution(w.recovery, inspection, std::nullopt, pending,
                                                            ApplyHarness::kBundle, PendingRecoveryWorld::kVersion,
                                                            true, std::nullopt, std::move(done));
  });
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->has_value());
  // The helper's list covers both runs, so a single "abort" also confirms that the failed
  // inspection sent nothing.
  EXPECT_EQ(w.helper.callNames(), std::vector<std::string>{"abort"});
  EXPECT_FALSE(w.pending().has_value());
}

}  // namespace
}  // namespace quillet::systemicons::testing
