// A reconciliation checkpoint through the store's ledger document changes the published ledger in place (also after
// a checkpoint that replaced it whole): after every checkpoint, whatever it replaced, added or took out (first,
// middle, last, the same record twice), the
// published ledger is the document's, and it is what a fresh reader of the files loads; a checkpoint whose write
// fails leaves the published snapshot as it was, equal to the files.
#include <csignal>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "AppearanceStoreTestSupport.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearanceLedgerJournal.h"
#include "rules/AppearancePersistence.h"

namespace quillet::rules {
namespace {

using namespace testing;

class LedgerInPlace : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "Appearance"; }
  std::shared_ptr<AppearancePersistence> persistenceOf() const {
    AppearancePersistence::Options options;
    options.searchRoots = applicationRoots();
    return std::make_shared<AppearancePersistence>(folder(), std::move(options));
  }
  // What a reader of the files sees, read without changing them (a load would fold the journal): the document
  // with the journal's lines applied; its revision and ledger.
  std::pair<std::uint64_t, std::vector<AppliedTargetRecord>> onDisk() const {
    const std::string primary = readFile(folder() / AppearancePersistence::primaryFilename);
    const AppearanceSnapshot stored = decodeAppearanceSnapshot(primary);
    const fs::path journal = folder() / AppearancePersistence::journalFilename;
    if (!fs::exists(journal)) return {stored.revision, stored.appliedLedger};
    const ledgerjournal::Replay replay = ledgerjournal::replay(readFile(journal), primary, stored);
    EXPECT_TRUE(replay.bound);
    return {replay.revision, replay.ledger};
  }
  // Records named by inode, in the ledger's order (the order of their identities' stable keys).
  static AppliedTargetRecord record(std::uint64_t inode, const char* icon = "i") {
    return fileRecord(inode, "/Users/a/f" + std::to_string(inode), AppliedTargetStatus::active(),
                      {ResolvedRuleSource::ItemOverride{}}, icon);
  }
  void start(const std::vector<std::uint64_t>& inodes) {
    store = std::make_unique<AppearanceStore>(persistenceOf(), std::make_shared<NoScanner>(), nullptr, storeOptions());
    for (std::uint64_t inode : inodes) working.emplace(fsIdentity(inode), record(inode));
    saveLedgerCheckpoint(working, *store, store->timingLog());
    document.emplace(store->snapshot().appliedLedger, applicationRoots(), std::vector<std::string>{});
    // The first checkpoint through the document (as a pass's first one) follows the whole ledger.
    saveLedgerCheckpoint(working, *document, *store, store->timingLog());
  }
  // The same start, the document's first checkpoint then adding `added` records at once: more than a checkpoint
  // follows record by record, so the published ledger is replaced whole, and the checkpoints after it find their
  // records where that replacement put them (unless a record put in or taken out since moved them).
  void startReplacedWhole(const std::vector<std::uint64_t>& inodes, std::uint64_t firstAdded, std::uint64_t added) {
    start(inodes);
    for (std::uint64_t inode = firstAdded; inode < firstAdded + added; ++inode)
      working.emplace(fsIdentity(inode), record(inode));
    saveLedgerCheckpoint(working, *document, *store, store->timingLog());
    ASSERT_EQ(store->snapshot().appliedLedger, document->records());
  }
  // Every change a checkpoint can make, one after another: after each, the published ledger is the document's
  // and what a reader of the files loads.
  void expectEveryCheckpointFollowed() {
    const struct {
      const char* name;
      std::vector<std::pair<std::uint64_t, const char*>> changes;
    } rows[] = {
        {"one record replaced", {{40, "b"}}},
        {"the first and the last replaced", {{20, "c"}, {60, "c"}}},
        {"one added between", {{35, "d"}}},
        {"one added before the first five", {{11, "e"}}},
        {"one replaced after one was added before it", {{40, "e"}}},
        {"one added after the first five", {{70, "f"}}},
        {"the first taken out", {{11, nullptr}}},
        {"one replaced after one was taken out before it", {{50, "f"}}},
        {"a middle one taken out", {{35, nullptr}}},
        {"the last taken out", {{70, nullptr}}},
        {"one replaced twice", {{30, "g"}, {30, "h"}}},
        {"one added and taken out again", {{45, "i"}, {45, nullptr}}},
        {"one taken out and put back", {{50, nullptr}, {50, "j"}}},
        {"added, replaced and taken out at once", {{25, "k"}, {40, "k"}, {60, nullptr}}},
        {"one not in the ledger taken out", {{99, nullptr}}},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::uint64_t revision = store->snapshot().revision;
      checkpoint(row.changes);
      EXPECT_EQ(store->snapshot().revision, revision + 1);
      EXPECT_EQ(store->snapshot().appliedLedger, document->records()) << "the published ledger is the document's";
      EXPECT_EQ(store->snapshot().appliedLedger.size(), working.size());
      const auto [revisionOnDisk, ledgerOnDisk] = onDisk();
      EXPECT_EQ(revisionOnDisk, store->snapshot().revision);
      EXPECT_EQ(ledgerOnDisk, store->snapshot().appliedLedger) << "what a reader of the files sees";
    }
    EXPECT_EQ(persistenceOf()->load().appliedLedger, store->snapshot().appliedLedger);
  }
  // One checkpoint as a pass makes it: each change puts the record with that icon, or takes it out (null).
  void checkpoint(const std::vector<std::pair<std::uint64_t, const char*>>& changes) {
    std::vector<RuleTargetIdentity> touched;
    for (const auto& [inode, icon] : changes) {
      touched.push_back(fsIdentity(inode));
      working.erase(fsIdentity(inode));
      if (icon) working.emplace(fsIdentity(inode), record(inode, icon));
    }
    saveLedgerCheckpoint(working, touched, *document, *store, store->timingLog());
  }

  TemporaryDirectory dir;
  std::unique_ptr<AppearanceStore> store;
  AppearanceLedger working;
  std::optional<AppearanceLedgerDocument> document;
};

TEST_F(LedgerInPlace, EveryCheckpointLeavesThePublishedLedgerAsTheFilesHoldIt) {
  start({20, 30, 40, 50, 60});
  ASSERT_TRUE(document->startedInOrder());
  expectEveryCheckpointFollowed();
}

TEST_F(LedgerInPlace, AfterTheLedgerWasReplacedWholeEveryCheckpointLeavesThePublishedLedgerAsTheFilesHoldIt) {
  // Records whose keys ("fs:<device>:<inode>:...", compared as text) fall on both sides of the ones the checkpoints
  // change: 100 to 179 come before 20, and 11 comes between 119 and 120.
  startReplacedWhole({20, 30, 40, 50, 60}, 100, 80);
  expectEveryCheckpointFollowed();
}

TEST_F(LedgerInPlace, ACheckpointWhoseWriteFailsLeavesThePublishedSnapshotAsTheFilesHoldIt) {
  start({20, 30, 40});
  checkpoint({{30, "b"}});  // the journal exists from here on
  const AppearanceSnapshot before = store->snapshot();
  const fs::path journal = folder() / AppearancePersistence::journalFilename;
  ASSERT_TRUE(fs::exists(journal));
  const std::string journalBefore = readFile(journal);

  // The append refused by the file size limit (EFBIG).
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit original = limit;
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = journalBefore.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool threw = false;
  try {
    checkpoint({{40, "c"}, {35, "c"}, {20, nullptr}});
  } catch (const std::exception&) {
    threw = true;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(store->snapshot(), before) << "nothing published";
  EXPECT_EQ(readFile(journal), journalBefore) << "nothing appended";
  const auto [revisionOnDisk, ledgerOnDisk] = onDisk();
  EXPECT_EQ(revisionOnDisk, before.revision);
  EXPECT_EQ(ledgerOnDisk, before.appliedLedger) << "memory equals what is on disk";

  // The next checkpoint (a pass makes its document anew after a failure) goes on from there.
  document.emplace(store->snapshot().appliedLedger, applicationRoots(), std::vector<std::string>{});
  saveLedgerCheckpoint(working, *document, *store, store->timingLog());
  EXPECT_EQ(store->snapshot().appliedLedger, document->records());
  EXPECT_EQ(persistenceOf()->load().appliedLedger, store->snapshot().appliedLedger);
}

}  // namespace
}  // namespace quillet::rules
