// The recovery plan builder over a real plan store and a real Finder icon backup store in a temporary folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PlanTestSupport.h"
#include "finder/FinderIconBackupStore.h"
#include "platform/Crypto.h"
#include "platform/Logger.h"
#include "restoreall/IconRestoreAllPlanBuilder.h"

namespace quillet::restoreall {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using rules::AppliedTargetStatus;
using rules::RuleIconReference;

// Builds recovery plans with makeRecoveryPlan and checks which targets get in, under which source,
// and what is left on disk. The fixture's build() joins three inputs: the ledger and overrides of
// an in-memory snapshot, the plan already pending in planStore, and the records in backups. Tests
// arrange some of these first, then compare the returned plan with the expected targets or with
// what planStore loads back. Both stores use real files under root, so a test can damage them.
// kDigest is 64 hex digits, and its first 20 are the short digest in legacyAsset()'s filename.
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

RuleIconReference managedAsset(std::string filename, std::string sha256) {
  return {RuleIconReference::ManagedAsset{rules::Text(std::move(filename)), rules::Text(std::move(sha256))}};
}

RuleIconReference legacyAsset() { return managedAsset("legacy-0123456789abcdef0123.png", kDigest); }

RuleIconReference libraryIcon() { return {RuleIconReference::LibraryIcon{rules::Text("icon-1")}}; }

rules::ItemIconOverride itemOverride(const rules::RuleTargetIdentity& identity, std::string path, RuleIconReference icon) {
  rules::ItemIconOverride item;
  item.targetIdentity = identity;
  item.pathHint = rules::Text(std::move(path));
  item.icon = std::move(icon);
  return item;
}

rules::AppliedTargetRecord ledgerRecord(const rules::RuleTargetIdentity& identity, AppliedTargetStatus status) {
  rules::AppliedTargetRecord record;
  record.targetIdentity = identity;
  // Differs from the path hints the tests give their overrides, so a plan showing /ledger would
  // have taken its path from the wrong side.
  record.pathHint = rules::Text("/ledger");
  record.icon = libraryIcon();
  record.status = std::move(status);
  return record;
}

class PlanBuilder : public ::testing::Test {
 protected:
  // A backup record of a file (no context) or of an application folder (with its bundle's context).
  void addBackup(const std::string& path, const finder::FinderItemIdentity& identity,
                 const std::optional<std::string>& bundle = std::nullopt) {
    finder::FinderIconBackupRecord record;
    record.targetPath = path;
    record.identity = identity;
    // The item had no custom icon before, yet such a record still yields a target, as the Finder
    // backup test shows.
    record.hadCustomIcon = false;
    if (bundle) {
      finder::FinderIconApplicationContext context;
      context.bundleIdentifier = *bundle;
      // Repeats the folder's own device, inode and birth time, so the context describes the same
      // folder as the record's identity; the Info.plist values are fixed fillers.
      auto& g = context.generation;
      g.deviceID = identity.deviceID;
      g.inode = identity.inode;
      g.birthTimeSeconds = identity.birthTimeSeconds;
      g.birthTimeNanoseconds = identity.birthTimeNanoseconds;
      g.infoPlistDeviceID = 7;
      g.infoPlistInode = 1001;
      g.versionMetadataSHA256 = platform::sha256Hex(std::string_view("version 1"));
      record.applicationContext = context;
    }
    // Writes the state straight into the store under the filename derived from the path, so no
    // item has to exist at that path.
    backups.writeState(finder::FinderIconLoadedState{record}, finder::FinderIconBackupStore::stateFilename(path));
  }

  IconRestoreAllPlan build() { return makeRecoveryPlan(snapshot, planStore, backups); }

  // Declared before the stores because members are built in this order: their folders come from
  // root.path(), and root is destroyed after them.
  testsupport::ScopedTempDir root{"restoreall-builder"};
  IconRestoreAllPlanStore planStore{root.path() / "Appearance" / "RestoreAll"};
  finder::FinderIconBackupStore backups{root.path() / "FinderIconBackups"};
  rules::AppearanceSnapshot snapshot;
};

TEST(PlanBuilderLegacyAsset, RecognisesOnlyTheExactLegacyNamingAndDigest) {
  const std::string digit20 = "0123456789abcdef0123";
  struct Row {
    const char* name;
    RuleIconReference icon;
    bool legacy;
  };
  // A legacy name is legacy-, 20 lower-case hex digits and .png, and the 64-digit digest, which
  // may use capitals, must begin with those 20. Some rows shift the digest along with the name so
  // that one rule alone fails: for 19 digits, both drop the leading 0 and the digest gains a
  // trailing 0, so its length and its beginning still fit.
  const std::vector<Row> rows = {
      {"20 lower-case digits and a digest beginning with them", managedAsset("legacy-" + digit20 + ".png", kDigest), true},
      {"the digest in capitals", managedAsset("legacy-" + digit20 + ".png", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"), true},
      {"an upper-case digit in the filename", managedAsset("legacy-0123456789ABCDEF0123.png", kDigest), false},
      {"19 digits", managedAsset("legacy-" + digit20.substr(1) + ".png", std::string(kDigest).substr(1) + "0"), false},
      {"21 digits", managedAsset("legacy-" + digit20 + "4.png", kDigest), false},
      {"the suffix in capitals", managedAsset("legacy-" + digit20 + ".PNG", kDigest), false},
      {"another prefix", managedAsset("Legacy-" + digit20 + ".png", kDigest), false},
      {"a digest that does not begin with the short digest", managedAsset("legacy-" + digit20 + ".png", std::string(64, 'a')), false},
      {"a digest of 63 digits", managedAsset("legacy-" + digit20 + ".png", std::string(kDigest).substr(1)), false},
      {"a digest with a letter past f", managedAsset("legacy-" + digit20 + ".png", digit20 + std::string(43, '0') + "g"), false},
      {"a non-hex short digest", managedAsset("legacy-0123456789abcdef012z.png", "0123456789abcdef012z" + std::string(44, '0')), false},
      {"a library icon", libraryIcon(), false},
  };
  for (const Row& row : rows) EXPECT_EQ(isLegacyManagedAsset(row.icon), row.legacy) << row.name;
}

TEST_F(PlanBuilder, NothingToRestoreWritesAnEmptyFirstPlan) {
  const IconRestoreAllPlan plan = build();
  EXPECT_EQ(plan.revision, 1u);
  EXPECT_TRUE(plan.directTargets.empty());
  // The audit flag is set even with no direct targets, so an empty plan still asks for the helper
  // inventory audit.
  EXPECT_TRUE(plan.requiresHelperInventoryAudit);
  EXPECT_EQ(planStore.loadPlan(), plan);
}

// An override whose ledger status is active, pending or quarantined becomes an appearanceOverride
// target whatever its icon. With a failed status or no ledger record it counts only if its icon is
// a legacy asset, then as legacyModifiedPath. So inode 4 (failed, legacy) gets in, while inode 5
// (unavailable, library icon) and inode 7 (unrecorded, library icon) drop out.
TEST_F(PlanBuilder, ItemOverridesBecomeTargetsByTheLedgerAndTheirIcon) {
  const auto id = [](std::uint64_t inode) { return fileIdentity(4, inode); };
  snapshot.appliedLedger = {ledgerRecord(id(1), AppliedTargetStatus::active()),
                            ledgerRecord(id(2), AppliedTargetStatus::pendingApply()),
                            ledgerRecord(id(3), AppliedTargetStatus::quarantined("kept")),
                            ledgerRecord(id(4), AppliedTargetStatus::failed("no")),
                            ledgerRecord(id(5), AppliedTargetStatus::unavailable("gone"))};
  snapshot.itemOverrides = {itemOverride(id(1), "/active", legacyAsset()),  // in the ledger: an override, legacy or not
                            itemOverride(id(2), "/pending", libraryIcon()),
                            itemOverride(id(3), "/quarantined", libraryIcon()),
                            itemOverride(id(4), "/failed-legacy", legacyAsset()),
                            itemOverride(id(5), "/unavailable", libraryIcon()),
                            itemOverride(id(6), "/unrecorded-legacy", legacyAsset()),
                            itemOverride(id(7), "/unrecorded", libraryIcon())};
  const IconRestoreAllPlan plan = build();
  std::vector<std::pair<std::string, Source>> got;
  for (const auto& target : plan.directTargets) got.emplace_back(target.pathHint, target.source);
  // Seven overrides leave five targets, ordered by identity key; the inodes have one digit, so
  // text order and number order agree here.
  const std::vector<std::pair<std::string, Source>> expected = {{"/active", Source::appearanceOverride},
                                                                {"/pending", Source::appearanceOverride},
                                                                {"/quarantined", Source::appearanceOverride},
                                                                {"/failed-legacy", Source::legacyModifiedPath},
                                                                {"/unrecorded-legacy", Source::legacyModifiedPath}};
  EXPECT_EQ(got, expected);
}

TEST_F(PlanBuilder, APendingPlanHandsOnOnlyTheTargetsThatStillStandForWork) {
  const auto id = [](std::uint64_t inode) { return fileIdentity(5, inode); };
  // Nothing else supplies targets: the snapshot has no overrides and the backup store has no
  // records, so what the new plan holds came from this one.
  planStore.createPlan({{id(1), "/override-active", Source::appearanceOverride},
                        {id(2), "/override-failed", Source::appearanceOverride},
                        {id(3), "/override-unavailable", Source::appearanceOverride},
                        {id(4), "/override-gone", Source::appearanceOverride},
                        {id(5), "/backup-gone", Source::finderBackup},
                        {id(6), "/legacy", Source::legacyModifiedPath}});
  const IconRestoreAllPlan pending = *planStore.loadPlan();
  snapshot.appliedLedger = {ledgerRecord(id(1), AppliedTargetStatus::active()),
                            ledgerRecord(id(2), AppliedTargetStatus::failed("restore failed")),
                            ledgerRecord(id(3), AppliedTargetStatus::unavailable("volume gone"))};
  const IconRestoreAllPlan plan = build();
  std::vector<std::string> paths;
  for (const auto& target : plan.directTargets) paths.push_back(target.pathHint);
  // Of the pending overrides, the active one is handed on; those failed, unavailable or absent
  // from the ledger drop out. The backup and legacy targets stay, although neither the ledger nor
  // the backup store knows them.
  EXPECT_EQ(paths, (std::vector<std::string>{"/override-active", "/backup-gone", "/legacy"}));
  // The new plan replaces the pending one as the next revision, 1 to 2, but under a fresh
  // operation ID.
  EXPECT_EQ(plan.revision, pending.revision + 1);
  EXPECT_NE(plan.operationID, pending.operationID);
  EXPECT_TRUE(plan.requiresHelperInventoryAudit);
}

TEST_F(PlanBuilder, FinderBackupsYieldApplicationOrFileSystemIdentitiesAndMergeWithOverrides) {
  const finder::FinderItemIdentity app{6, 60, 1700000000, 1, finder::kFileTypeDirectory};
  // 0100000 is octal for a regular file in the POSIX mode bits, 32768 in decimal.
  const finder::FinderItemIdentity file{6, 61, 1700000001, 2, 0100000};
  const finder::FinderItemIdentity overridden{6, 62, 1700000002, 3, 0100000};
  addBackup("/Applications/Editor.app", app, "com.example.Editor");
  addBackup("/Users/kim/Report.pdf", file);
  addBackup("/Users/kim/Overridden.txt", overridden);
  const rules::RuleTargetIdentity overriddenIdentity = rules::RuleTargetIdentity::fileSystem(6, 62, 1700000002, 3, 0100000);
  snapshot.appliedLedger = {ledgerRecord(overriddenIdentity, AppliedTargetStatus::active())};
  snapshot.itemOverrides = {itemOverride(overriddenIdentity, "/Users/kim/Overridden.txt", libraryIcon())};

  const IconRestoreAllPlan plan = build();
  ASSERT_EQ(plan.directTargets.size(), 3u);
  // The record carries a bundle context, so its target is identified by the bundle identifier and
  // not by device and inode.
  EXPECT_EQ(plan.directTargets[0],
            appTarget("com.example.Editor", "/Applications/Editor.app", Source::finderBackup));
  EXPECT_EQ(plan.directTargets[1].identity, rules::RuleTargetIdentity::fileSystem(6, 60 + 1, 1700000001, 2, 0100000));
  EXPECT_EQ(plan.directTargets[1].source, Source::finderBackup);
  EXPECT_EQ(plan.directTargets[2].identity, overriddenIdentity);
  EXPECT_EQ(plan.directTargets[2].source, Source::appearanceOverride) << "the item is listed once, as an override";
}

TEST_F(PlanBuilder, FailuresWriteNoPlan) {
  const IconRestoreAllPlan pending = planStore.createPlan({fileTarget(1, 1, "/pending")});
  const fs::path primary = planStore.directoryURL / IconRestoreAllPlanStore::primaryFilename;
  const fs::path backup = planStore.directoryURL / IconRestoreAllPlanStore::backupFilename;
  const std::string pendingBytes = readFile(primary);
  // undo runs after the checks, so each row starts from the same pending plan; message is looked
  // for inside the error text, not compared whole.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string message;
  };
  const fs::path damagedRecord = backups.directoryURL / finder::FinderIconBackupStore::stateFilename("/Users/kim/x");
  const std::vector<Row> rows = {
      {"the backup store's folder is a file",
       [&] { writeFile(backups.directoryURL, "not a folder"); },
       [&] { fs::remove(backups.directoryURL); },
       "refused to use an unsafe managed directory: " + backups.directoryURL.string()},
      {"a damaged backup record",
       [&] {
         fs::create_directories(backups.directoryURL);
         writeFile(damagedRecord, "{");
       },
       [&] { fs::remove(damagedRecord); },
       ""},
      {"an unreadable pending plan",
       [&] {
         // Both files are damaged, so neither can supply the pending plan.
         writeFile(primary, "{");
         writeFile(backup, "{");
       },
       [&] {
         writeFile(primary, pendingBytes);
         writeFile(backup, pendingBytes);
       },
       "The saved Restore All recovery plan is damaged."},
  };
  // Gives the builder a target the pending plan lacks, so a plan written by mistake would change
  // the primary's bytes.
  snapshot.appliedLedger = {ledgerRecord(fileIdentity(9, 9), AppliedTargetStatus::active())};
  snapshot.itemOverrides = {itemOverride(fileIdentity(9, 9), "/new", libraryIcon())};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Read after arrange(), since one row itself overwrites the primary with damaged text.
    const std::string before = readFile(primary);
    try {
      build();
      ADD_FAILURE() << "the builder returned";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(primary), before);
    row.undo();
  }
  EXPECT_EQ(*planStore.loadPlan(), pending);
  EXPECT_EQ(build().revision, pending.revision + 1) << "with the failures gone the builder writes";
}

// A directory or a link at the backup store's lock name is no failure: it is moved aside (once, logged) and the
// lock made anew, so the plan is written.
TEST_F(PlanBuilder, AHostileBackupLockIsMovedAsideAndThePlanIsWritten) {
  const fs::path backupLock = backups.directoryURL / backups.lockFilename;
  snapshot.appliedLedger = {ledgerRecord(fileIdentity(9, 9), AppliedTargetStatus::active())};
  snapshot.itemOverrides = {itemOverride(fileIdentity(9, 9), "/new", libraryIcon())};
  // Counts the plans written: planStore is kept across both forms, so the first saves revision 1
  // and the second revision 2.
  std::uint64_t revision = 0;
  for (const char* form : {"directory", "symbolic link"}) {
    SCOPED_TRACE(form);
    // Empties the backup folder so that the entry set aside by the first form is not counted for
    // the second.
    fs::remove_all(backups.directoryURL);
    fs::create_directories(backups.directoryURL);
    if (std::string(form) == "directory") {
      fs::create_directories(backupLock / "inside");
    } else {
      // Points at a name that does not exist. Opening the lock through the link with creation
      // would make a file there, which the check on elsewhere would reveal.
      fs::create_symlink(root.path() / "elsewhere", backupLock);
    }
    const auto log = std::make_shared<platform::CapturingLogSink>();
    // The sink is shared by the whole process, so it must be put back; the catch below keeps an
    // exception from skipping that.
    const auto previousSink = platform::Logger::setSink(log);
    IconRestoreAllPlan plan;
    try {
      plan = build();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the builder failed: " << error.what();
    }
    platform::Logger::setSink(previousSink);
    EXPECT_EQ(plan.revision, ++revision);
    EXPECT_EQ(planStore.loadPlan(), plan);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "elsewhere"))) << "the link was not followed";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backupLock))) << "the lock was not made anew";
    int keptAside = 0;
    for (const auto& entry : fs::directory_iterator(backups.directoryURL)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(std::string(backups.lockFilename) + ".unsafe-")) continue;
      ++keptAside;
      EXPECT_EQ(fs::is_symlink(entry.symlink_status()), std::string(form) == "symbolic link") << name;
      EXPECT_TRUE(log->contains("it was moved aside as " + name)) << "the repair is not logged";
    }
    EXPECT_EQ(keptAside, 1);
  }
}

}  // namespace
}  // namespace quillet::restoreall
