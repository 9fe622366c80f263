// Transaction inspection: the state an application's transaction directory is classified as (with sorted entry
// and slot lists), the refusals of records of another build, the recovery baselines of pending work, and the
// proof of obsolete eligibility. Inspection must never change a file.
#include <gtest/gtest.h>

#include <functional>

#include "IconCacheEngineSupport.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

using State = IconCacheTransactionInspectionState;
// Differs from the build that installs use by default, so inspecting under it makes committed
// records look foreign.
const std::string kOtherBuild = "24A100";

// Names and contents of every file of the transaction directory, to prove an inspection changed nothing.
std::map<std::string, platform::Bytes> snapshotOf(const std::filesystem::path& directory) {
  // Comparing two such maps reveals an added, removed or rewritten file. Modes, owners and
  // timestamps are not captured.
  std::map<std::string, platform::Bytes> files;
  for (const std::string& name : sortedNames(directory)) files[name] = readFile(directory / name);
  return files;
}

// Goes through the real install instead of writing records by hand, so the tests start from the
// records that a commit leaves. An argument for build changes which build those records name.
void install(const EngineTree& tree, const std::vector<std::string>& uuids, std::string build = kBuild,
             const std::string& generation = kGeneration) {
  IconCacheStore store = tree.makeStore(std::move(build));
  store.installBatch(desiredRequest(uuids), kBundle, generation, 1);
}

// Uses a new store object, so the answer rests on the files and not on anything an installing
// store kept in memory or had injected. Passing another build makes the same tree appear foreign.
IconCacheTransactionInspection inspect(const EngineTree& tree, std::string build = kBuild) {
  IconCacheStore store = tree.makeStore(std::move(build));
  return store.inspectTransaction(kBundle);
}

// The units in these tests are 1 x 1 at scale 1, so the expected slots follow from the identities
// alone, in the order given.
std::vector<IconCacheStoreUnitSlot> unitSlots(const std::vector<std::string>& uuids) {
  std::vector<IconCacheStoreUnitSlot> slots;
  for (const std::string& uuid : uuids) slots.push_back({uuid, 1, 1, 1});
  return slots;
}

// Reads and encodes with the production functions, so the manifest stays well formed and differs
// only in what the callback changes. A failed assertion here returns from this helper alone, not
// from the calling test.
void rewriteManifest(const EngineTree& tree, const std::function<void(IconCacheBackupTransactionManifest&)>& change) {
  UniqueFd directory(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto manifest = readTransactionManifest(directory.get(), kBundle);
  ASSERT_TRUE(manifest.has_value());
  change(*manifest);
  writeFile(tree.transaction() / kTransactionManifestName, encodeTransactionManifest(*manifest));
}

// Rewrites the committed manifest as one of an earlier schema: 1 records no build, 2 records the build only.
void downgradeManifest(const EngineTree& tree, std::int64_t schemaVersion) {
  rewriteManifest(tree, [schemaVersion](IconCacheBackupTransactionManifest& manifest) {
    manifest.schemaVersion = schemaVersion;
    if (schemaVersion == 1) manifest.operatingSystemBuild.reset();
    // These three go for both schemas, which is why the rows using this helper expect no target
    // generation.
    manifest.targetGenerationIdentifier.reset();
    manifest.installedEntrySHA256.reset();
    manifest.ownershipSafetyPolicyVersion.reset();
  });
}

// The strings are a contract with a reader outside this code, so renaming an enumerator must not
// alter them.
TEST(TransactionInspection, StateNamesAreTheOnesTheApplicationReads) {
  const std::vector<std::pair<State, std::string>> names = {
      {State::none, "none"},
      {State::restored, "restored"},
      {State::legacy, "legacy"},
      {State::obsoleteManifested, "obsoleteManifested"},
      {State::manifestedPreSafetyPolicy, "manifestedPreSafetyPolicy"},
      {State::manifested, "manifested"}};
  for (const auto& [state, name] : names) EXPECT_EQ(inspectionStateName(state), name);
}

// One row per classification: how the directory is laid out, and what the inspection answers.
TEST(TransactionInspection, StatesTable) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(3);
  struct Row {
    const char* what;
    // Runs after the live store has been filled with original units for the identities, so a row
    // only describes what happens from there. Install and inspection may use different builds: the
    // one below belongs to the inspection alone.
    std::function<void(const EngineTree&)> arrange;
    std::string build;
    State state;
    std::vector<std::string> entries;
    // When set, the generation must be the one the install used; when clear, it must be absent.
    // Expected slots are likewise derived from the entries or must be empty.
    bool hasGeneration;
    bool hasSlots;
  };
  const std::vector<Row> rows = {
      {"no transaction directory", [](const EngineTree&) {}, kBuild, State::none, {}, false, false},
      {"an empty transaction directory",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Emptying the directory but keeping it shows that its mere existence does not count as a
         // transaction.
         for (const std::string& name : sortedNames(tree.transaction())) std::filesystem::remove(tree.transaction() / name);
       },
       kBuild, State::none, {}, false, false},
      {"only the completed-restore receipt",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Restoring the committed install removes its records except the receipt, so the state is
         // restored and no entries are listed.
         tree.makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt);
       },
       kBuild, State::restored, {}, false, false},
      {"a committed install of this build",
       [&](const EngineTree& tree) { install(tree, uuids); }, kBuild, State::manifested, uuids, true, true},
      {"a committed install with one entry deleted by IconServices",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // The manifest is intact, yet one absent live entry is enough to lose the full manifested
         // state. The entry is still listed.
         tree.removeLive(uuids[1]);
       },
       kBuild, State::manifestedPreSafetyPolicy, uuids, true, true},
      {"a committed install with one entry back at its original",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Unit numbers start at 1, so originalUnit(3) is the original of uuids[2]. Bytes of
         // another unit would be neither installed nor original, which is refused with 94.
         tree.writeLive(uuids[2], originalUnit(3));
       },
       kBuild, State::manifestedPreSafetyPolicy, uuids, true, true},
      {"a committed install without an ownership-safety policy version",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Live bytes and all other manifest fields remain as committed, so the missing policy
         // version alone lowers the state.
         rewriteManifest(tree, [](auto& manifest) { manifest.ownershipSafetyPolicyVersion.reset(); });
       },
       kBuild, State::manifestedPreSafetyPolicy, uuids, true, true},
      {"a committed install of another build", [&](const EngineTree& tree) { install(tree, uuids); }, kOtherBuild,
       State::obsoleteManifested, uuids, true, false},
      {"original backups without a manifest",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Without the manifest, the identities have to come from the backups, and no generation
         // is known.
         std::filesystem::remove(tree.transaction() / kTransactionManifestName);
       },
       kBuild, State::legacy, uuids, false, true},
      {"a schema-1 manifest (no recorded build), inspected under another build",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // With no recorded build there is nothing to hold against the inspecting build, so the
         // result is legacy. A schema-2 manifest does record one and is refused with 90 in the
         // same situation.
         downgradeManifest(tree, 1);
       },
       kOtherBuild, State::legacy, uuids, false, true},
      {"a schema-2 manifest of this build",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         downgradeManifest(tree, 2);
       },
       kBuild, State::legacy, uuids, false, true},
      {"an interrupted install (its journal pending)",
       [&](const EngineTree& tree) {
         IconCacheStore store = tree.makeStore();
         // Stops after the second of three write attempts. The expected entries are still all
         // three, because the pending install covers every identity and not only those already
         // written.
         store.injectedInstallInterruptionAfterWriteAttempt = 2;
         EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96);
         ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kInstallJournalName));
       },
       kBuild, State::manifestedPreSafetyPolicy, uuids, true, true},
  };
  for (const Row& row : rows) {
    // A fresh tree for each row keeps the leftovers of one layout out of the next.
    EngineTree tree("/dev/shm");
    materialize(tree, uuids);
    row.arrange(tree);
    // Taken after the arrangement, so only changes made by the inspection can show up as a
    // difference.
    const auto before = snapshotOf(tree.transaction());
    const auto liveBefore = snapshotOf(tree.store());
    IconCacheTransactionInspection result;
    try {
      result = inspect(tree, row.build);
    } catch (const IconCacheStoreFailure& failure) {
      ADD_FAILURE() << row.what << ": " << failure.code() << " " << failure.message();
      // An unexpected refusal counts against its own row only; the remaining rows still run.
      continue;
    }
    // Compares names rather than enumerators so that a mismatch prints readable words.
    EXPECT_EQ(inspectionStateName(result.state), inspectionStateName(row.state)) << row.what;
    EXPECT_EQ(result.entryUUIDs, row.entries) << row.what;
    EXPECT_EQ(result.targetGenerationIdentifier, row.hasGeneration ? std::optional(kGeneration) : std::nullopt)
        << row.what;
    EXPECT_EQ(result.storeUnitSlots, row.hasSlots ? unitSlots(row.entries) : std::vector<IconCacheStoreUnitSlot>{})
        << row.what;
    EXPECT_EQ(snapshotOf(tree.transaction()), before) << row.what << ": the inspection changed a record";
    EXPECT_EQ(snapshotOf(tree.store()), liveBefore) << row.what << ": the inspection changed the live store";
  }
}

// One row per refusal: the layout, the build the store runs, and the exact failure.
TEST(TransactionInspection, RefusalsTable) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(2);
  struct Row {
    const char* what;
    std::function<void(const EngineTree&)> arrange;
    // The build of the inspecting store, not the one that wrote the records; several rows differ
    // from an accepted layout in this alone.
    std::string build;
    std::int64_t code;
    std::string message;
  };
  // Leaves an install of two entries interrupted after the first write attempt, with its journal
  // pending. Code 96 is the injected interruption itself, not the refusal that the row checks.
  auto interruptedInstall = [&](const EngineTree& tree) {
    IconCacheStore store = tree.makeStore();
    store.injectedInstallInterruptionAfterWriteAttempt = 1;
    EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96);
  };
  const std::vector<Row> rows = {
      {"an install journal of another build", interruptedInstall, kOtherBuild, 90,
       "The pending icon install belongs to a different macOS cache generation."},
      {"an install journal whose entry lost its original record",
       [&](const EngineTree& tree) {
         interruptedInstall(tree);
         // The journal still names both entries, so removing one backup leaves an identity that
         // could not be recovered.
         std::filesystem::remove(tree.transaction() / (uuids[1] + ".isdata"));
       },
       kBuild, 85, "The pending icon transaction has an incomplete original recovery baseline."},
      {"a restore journal whose original digests no longer match the backups",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         IconCacheRestoreJournal journal = makeJournal<IconCacheRestoreJournal>(kBundle, uuids, kBuild, kGeneration);
         // Digests of 64 hex digits have the length of a real SHA-256, so the journal can be
         // decoded and the refusal comes from comparing them with the backups.
         for (const std::string& uuid : uuids) journal.originalEntrySHA256[uuid] = std::string(64, 'c');
         for (const std::string& uuid : uuids) journal.authorizedSourceSHA256[uuid] = {std::string(64, 'd')};
         writeFile(tree.transaction() / kRestoreJournalName, encodeRestoreJournal(journal));
       },
       kBuild, 85, "The pending icon transaction's original recovery baseline changed."},
      {"a preparation journal of another build",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // The committed install belongs to the inspecting build and would be accepted; only the
         // journal names the other one.
         writeFile(tree.transaction() / kPreparationJournalName,
                   encodePreparationJournal(
                       makeJournal<IconCachePreparationJournal>(kBundle, uuids, kOtherBuild, kGeneration)));
       },
       kBuild, 90, "The pending icon preparation belongs to a different macOS cache generation."},
      {"a preparation journal whose unbacked entry is gone from the store",
       [&](const EngineTree& tree) {
         // Installs the first entry only, so the second has no backup although the journal below
         // names both. Once its live file is removed too, no copy of its original is left to
         // recover from.
         install(tree, {uuids[0]});
         std::filesystem::remove(tree.transaction() / kTransactionManifestName);
         writeFile(tree.transaction() / kPreparationJournalName,
                   encodePreparationJournal(makeJournal<IconCachePreparationJournal>(kBundle, uuids, kBuild, kGeneration)));
         tree.removeLive(uuids[1]);
       },
       kBuild, 19,
       "A live icon cache entry disappeared and the pending transaction has no authoritative recovery baseline for "
       "it."},
      {"a committed entry rewritten to unrelated bytes",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Same entry, but a variant that was never installed. An entry that is absent or back at
         // its original is tolerated; one with unknown bytes is not.
         tree.writeLive(uuids[0], desiredUnit(1, 0x09));
       },
       kBuild, 94, "The live icon cache no longer matches the transaction's committed installed bytes or authoritative original."},
      {"a manifest entry with a missing marker",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         std::filesystem::remove(tree.transaction() / (uuids[1] + ".isdata"));
         // An empty marker in place of the backup means the entry does have a record, but not one
         // holding original bytes. That gives a different message from having no record at all, as
         // in the next row, with the same code 85.
         writeFile(tree.transaction() / (uuids[1] + ".missing"), platform::Bytes{});
       },
       kBuild, 85, "The icon transaction inspection found incomplete original records."},
      {"a manifest whose entry has no original record",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Neither a backup nor a marker remains for the second entry, while the manifest still
         // lists it.
         std::filesystem::remove(tree.transaction() / (uuids[1] + ".isdata"));
       },
       kBuild, 85, "The icon transaction inspection found an incomplete original backup set."},
      {"a schema-3 manifest of another build without a policy version",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Under the installing build this same manifest is merely classified lower. Under another
         // build the policy version is part of the proof needed for retirement, so its absence
         // becomes a refusal.
         rewriteManifest(tree, [](auto& manifest) { manifest.ownershipSafetyPolicyVersion.reset(); });
       },
       kOtherBuild, 90,
       "The icon transaction belongs to a different macOS cache generation and lacks the complete committed safety "
       "evidence required for retirement."},
      {"a schema-2 manifest of another build",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // The recorded build survives the downgrade, so the mismatch is noticed, but the evidence
         // needed to call the transaction obsolete is gone.
         downgradeManifest(tree, 2);
       },
       kOtherBuild, 90,
       "The icon transaction belongs to a different macOS cache generation and lacks the complete committed safety "
       "evidence required for retirement."},
      {"an obsolete transaction with an unsafe-legacy missing record",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Without this extra record, the transaction would be obsoleteManifested under the other
         // build. The prefix is what marks the record, which otherwise names an ordinary entry of
         // the install.
         writeFile(tree.transaction() / (std::string(kLegacyUnsafePrefix) + uuids[0] + ".missing"), platform::Bytes{});
       },
       kOtherBuild, 85,
       "This original-icon backup contains an incomplete legacy superset migration. Quillet preserved every record "
       "for explicit recovery and refused automatic reuse."},
      {"an obsolete transaction with an unfinished publication",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Stands for a publication that stopped before its temporary file was renamed or removed.
         // The content does not matter here; its presence blocks retirement.
         writeFile(tree.transaction() / ".kavro-manifest.tmp", platform::Bytes{1});
       },
       kOtherBuild, 91, "The obsolete icon transaction contains unresolved recovery records and cannot be retired."},
      {"an obsolete transaction with a staged rollover baseline",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         // Even a staged copy with the correct original bytes blocks retirement, since it belongs
         // to work that has not finished.
         writeFile(tree.transaction() / (std::string(kStagedBaselinePrefix) + uuids[0] + ".isdata"), originalUnit(1));
       },
       kOtherBuild, 91, "The obsolete icon transaction contains unresolved forward state and cannot be retired."},
      {"a legacy entry gone from the store",
       [&](const EngineTree& tree) {
         install(tree, uuids);
         std::filesystem::remove(tree.transaction() / kTransactionManifestName);
         // With a manifest, a deleted live entry only lowers the state; with nothing but backups
         // it is refused.
         tree.removeLive(uuids[0]);
       },
       kBuild, 90, "A legacy original-icon backup is missing a live, overwrite-only cache entry."},
  };
  for (const Row& row : rows) {
    EngineTree tree("/dev/shm");
    materialize(tree, uuids);
    row.arrange(tree);
    const auto before = snapshotOf(tree.transaction());
    try {
      inspect(tree, row.build);
      // Reached only when no exception was thrown, so a layout that is wrongly accepted fails its
      // row.
      ADD_FAILURE() << row.what << ": the inspection succeeded";
    } catch (const IconCacheStoreFailure& failure) {
      EXPECT_EQ(failure.code(), row.code) << row.what << ": " << failure.message();
      EXPECT_EQ(failure.message(), row.message) << row.what;
    }
    // A refusal has to leave the records as they were as well. Only the transaction directory is
    // compared here, not the live store.
    EXPECT_EQ(snapshotOf(tree.transaction()), before) << row.what << ": the inspection changed a record";
  }
}

// A committed transaction's live entries are all read before any of them is judged: an entry that no longer holds
// the installed bytes or its original is refused only when every read has passed, so a refusal of a later entry's
// read (here a folder where the unit was) comes first.
TEST(TransactionInspection, EveryCommittedLiveEntryIsReadBeforeOneIsJudged) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(2);
  ASSERT_LT(uuids[0], uuids[1]);  // the manifest lists (and the inspection reads) them in this order
  EngineTree tree("/dev/shm");
  materialize(tree, uuids);
  install(tree, uuids);
  // Spoils the first entry alone, to show that by itself it yields 94. The second half keeps this
  // damage in place and adds a later one, so 55 instead of 94 proves the order.
  tree.writeLive(uuids[0], desiredUnit(1, 0x09));
  EXPECT_STORE_FAILURE(inspect(tree), 94,
                       "The live icon cache no longer matches the transaction's committed installed bytes or "
                       "authoritative original.");
  tree.removeLive(uuids[1]);
  // A directory under the unit's name makes the read itself fail, unlike an absent file, which is
  // tolerated.
  std::filesystem::create_directory(tree.store() / (uuids[1] + ".isdata"));
  try {
    inspect(tree);
    ADD_FAILURE() << "the inspection succeeded";
  } catch (const IconCacheStoreFailure& failure) {
    EXPECT_EQ(failure.code(), 55) << failure.message();
    // Only the start is compared, because the message goes on with details of the file.
    EXPECT_TRUE(failure.message().starts_with("An icon cache file has unsafe ownership, type, or size. "))
        << failure.message();
  }
}

// A rollover interrupted before the old generation committed: every identity of both generations is inspected,
// sorted, although the new generation's UUIDs sort before the old ones; with the receipt only the new ones.
TEST(TransactionInspection, PendingRolloverListsBothGenerationsSortedUntilTheOldOneCommits) {
  QUILLET_REQUIRE_ROOT();
  const auto all = entryUUIDs(4);
  // The old generation takes the upper half on purpose: listing old entries and then new ones
  // would give 2, 3, 0, 1, so only a real sort produces the expected order.
  const std::vector<std::string> oldUUIDs{all[2], all[3]}, newUUIDs{all[0], all[1]};
  auto oldRequest = [&] {
    return std::map<std::string, platform::Bytes>{{all[2], desiredUnit(3)}, {all[3], desiredUnit(4)}};
  };
  auto newRequest = [&] {
    // A second argument of 3 gives the new generation its own image bytes.
    return std::map<std::string, platform::Bytes>{{all[0], desiredUnit(1, 3)}, {all[1], desiredUnit(2, 3)}};
  };
  for (const bool committedOld : {false, true}) {
    EngineTree tree("/dev/shm");
    materialize(tree, all);
    tree.makeStore().installBatch(oldRequest(), kBundle, kGeneration, 1);
    IconCacheStore store = tree.makeStore();
    // The two hooks stop the same rollover at different points. One fails once the old
    // generation's receipt is written, the other at the first write attempt of its restore, before
    // it has committed.
    if (committedOld)
      store.injectedRolloverFailureAfterReceipt = true;
    else
      store.injectedRestoreInterruptionAfterWriteAttempt = 1;
    EXPECT_ANY_THROW(store.installBatch(newRequest(), kBundle, kOtherGeneration, 1));
    // These two assertions confirm that the interruption landed where intended; otherwise the
    // checks below could pass or fail for an unrelated reason.
    ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kRolloverJournalName));
    ASSERT_EQ(std::filesystem::exists(tree.transaction() / kRestoreCompletionReceiptName), committedOld);
    const auto result = inspect(tree);
    EXPECT_EQ(result.state, State::manifestedPreSafetyPolicy);
    EXPECT_EQ(result.entryUUIDs, committedOld ? newUUIDs : all);
    // The target is the new generation at both points, even while old entries are still listed.
    EXPECT_EQ(result.targetGenerationIdentifier, std::optional(kOtherGeneration));
    EXPECT_EQ(result.storeUnitSlots, unitSlots(result.entryUUIDs));
    EXPECT_STORE_FAILURE(inspect(tree, kOtherBuild), 90,
                         "The pending icon rollover belongs to a different macOS cache generation.");
  }
}

// 64 distinct identities in a pending rollover are inspected; 65 are refused.
TEST(TransactionInspection, PendingRolloverInspectsAtMost64Identities) {
  QUILLET_REQUIRE_ROOT();
  for (const unsigned total : {64u, 65u}) {
    const auto all = entryUUIDs(total);
    // Splits 64 into 32 old and 32 new, and 65 into 32 and 33. Each generation alone stays far
    // below the limit, so the refusal must come from counting both together.
    const unsigned oldCount = total / 2;
    std::map<std::string, platform::Bytes> oldRequest, newRequest;
    for (unsigned i = 0; i < total; ++i)
      (i < oldCount ? oldRequest : newRequest)[all[i]] = desiredUnit(i + 1, i < oldCount ? 2 : 3);
    EngineTree tree("/dev/shm");
    materialize(tree, all);
    tree.makeStore().installBatch(oldRequest, kBundle, kGeneration, 1);
    IconCacheStore store = tree.makeStore();
    // Interrupting before the old generation commits is essential: after its receipt only the new
    // half would be listed and 65 would never be reached.
    store.injectedRestoreInterruptionAfterWriteAttempt = 1;
    EXPECT_ANY_THROW(store.installBatch(newRequest, kBundle, kOtherGeneration, 1));
    ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kRolloverJournalName));
    if (total == 64) {
      // Equality with the full list also shows that nothing is cut off at the limit.
      EXPECT_EQ(inspect(tree).entryUUIDs, all);
    } else {
      EXPECT_STORE_FAILURE(inspect(tree), 87,
                           "The pending icon rollover contains too many cache identities for safe inspection.");
    }
  }
}

// Baselines of a pending rollover: an original backup that matches neither recorded digest, and (after the new
// generation committed) a staged baseline of a UUID that is not a new entry.
TEST(TransactionInspection, RolloverBaselineRefusals) {
  QUILLET_REQUIRE_ROOT();
  const auto all = entryUUIDs(4);
  // Old entries are all[0] and all[1], new ones all[2] and all[3]. The flag chooses whether the
  // rollover stops before or after the old generation's receipt.
  auto arrange = [&](EngineTree& tree, bool committedOld) {
    materialize(tree, all);
    tree.makeStore().installBatch({{all[0], desiredUnit(1)}, {all[1], desiredUnit(2)}}, kBundle, kGeneration, 1);
    IconCacheStore store = tree.makeStore();
    if (committedOld)
      store.injectedRolloverFailureAfterReceipt = true;
    else
      store.injectedRestoreInterruptionAfterWriteAttempt = 1;
    EXPECT_ANY_THROW(
        store.installBatch({{all[2], desiredUnit(3, 3)}, {all[3], desiredUnit(4, 3)}}, kBundle, kOtherGeneration, 1));
  };
  {
    EngineTree tree("/dev/shm");
    arrange(tree, false);
    // The tree has only four entries, so unit 9 is the original of none of them and its digest
    // cannot match what was recorded for all[0].
    writeFile(tree.transaction() / (all[0] + ".isdata"), originalUnit(9));
    EXPECT_STORE_FAILURE(inspect(tree), 85, "The pending icon rollover's original recovery baseline changed.");
  }
  {
    EngineTree tree("/dev/shm");
    arrange(tree, false);
    // all[2] belongs to the new generation, whose originals are staged until the old one commits;
    // dropping one leaves that set incomplete.
    std::filesystem::remove(tree.transaction() / (std::string(kStagedBaselinePrefix) + all[2] + ".isdata"));
    EXPECT_STORE_FAILURE(inspect(tree), 85, "The staged new-generation icon baseline is incomplete.");
  }
  {
    // The journal's new generation committed (its manifest published) while the rollover journal still stands.
    EngineTree tree("/dev/shm");
    arrange(tree, true);
    UniqueFd directory(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The identities, build and generation are taken from the journal itself, so the manifest
    // written below looks like the commit of exactly this rollover and not of another one.
    const auto journal = readRolloverJournal(directory.get(), kBundle);
    ASSERT_TRUE(journal.has_value());
    IconCacheBackupTransactionManifest manifest;
    manifest.bundleIdentifier = kBundle;
    manifest.entryUUIDs = journal->newEntryUUIDs;
    manifest.operatingSystemBuild = journal->operatingSystemBuild;
    manifest.targetGenerationIdentifier = journal->targetGenerationIdentifier;
    writeFile(tree.transaction() / kTransactionManifestName, encodeTransactionManifest(manifest));
    // all[0] is an old entry. Its bytes are its true original, so the refusal is about whose
    // baseline is staged, not about what it contains.
    writeFile(tree.transaction() / (std::string(kStagedBaselinePrefix) + all[0] + ".isdata"), originalUnit(1));
    EXPECT_STORE_FAILURE(inspect(tree), 85, "The committed icon rollover contains an unrelated staged recovery baseline.");
  }
}

TEST(TransactionInspection, RefusesAnInvalidBundleIdentifierAndRequiresRoot) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  IconCacheStore store = tree.makeStore();
  // Neither live entries nor a transaction are set up, so the refusal depends on the identifier
  // alone, here one with a parent-directory step.
  EXPECT_STORE_FAILURE_CODE(store.inspectTransaction("../escape"), 26);
}

}  // namespace
}  // namespace quillet::helper::test
