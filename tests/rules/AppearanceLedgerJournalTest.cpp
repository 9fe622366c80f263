// The ledger journal of the appearance document: a checkpoint appends only the records it changed; a load (of
// any object, in any process) applies the whole lines of a journal bound to the primary it lies beside and
// folds them into the document; a damaged or foreign journal is ignored; the journal is folded at its bound and
// by settle().
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AppearanceStoreTestSupport.h"
#include "library/StoreLockGate.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearancePersistence.h"
#include "platform/Json.h"
#include "platform/LineJournal.h"
#include "rules/AppearanceLedgerJournal.h"
#include "rules/RuleCoding.h"
#include "support/CodecTables.h"

namespace quillet::rules {
namespace {

using namespace testing;

const std::vector<std::string> kRoots = {"/System/Applications", "/Applications"};

class LedgerJournalTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "Appearance"; }
  fs::path primary() const { return folder() / AppearancePersistence::primaryFilename; }
  fs::path backup() const { return folder() / AppearancePersistence::backupFilename; }
  fs::path journal() const { return folder() / AppearancePersistence::journalFilename; }
  std::unique_ptr<AppearancePersistence> store() const {
    AppearancePersistence::Options options;
    options.searchRoots = kRoots;
    return std::make_unique<AppearancePersistence>(folder(), std::move(options));
  }
  static ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
  }
  static AppliedTargetRecord record(std::uint64_t inode, const char* icon = "i", std::size_t pathLength = 0) {
    std::string path = "/Users/a/f" + std::to_string(inode);
    if (pathLength > path.size()) path += "/" + std::string(pathLength - path.size() - 1, 'p');
    return fileRecord(inode, path, AppliedTargetStatus::active(), {ResolvedRuleSource::ItemOverride{}}, icon);
  }

  // A stored document with three records; the persistence object that saved it, and a ledger document on it.
  void start() {
    persistence = store();
    AppearanceSnapshot s = persistence->load();
    s.appliedLedger = {record(1), record(2), record(3)};
    published = persistence->save(s, s.revision);
    ledger.emplace(published.appliedLedger, kRoots, std::vector<std::string>{});
  }
  // One checkpoint as the store makes it: puts (or, for a null record, removes) and saves the ledger.
  std::optional<AppearanceSnapshot> checkpoint(const std::vector<std::pair<std::uint64_t, const char*>>& changes,
                                               std::size_t pathLength = 0) {
    AppearanceLedger working;
    for (const AppliedTargetRecord& r : ledger->records()) working.emplace(r.targetIdentity, r);
    std::vector<RuleTargetIdentity> touched;
    for (const auto& [inode, icon] : changes) {
      touched.push_back(fsIdentity(inode));
      working.erase(fsIdentity(inode));
      if (icon) working.emplace(fsIdentity(inode), record(inode, icon, pathLength));
    }
    ledger->update(working, touched);
    AppearanceSnapshot head = published;
    head.appliedLedger.clear();
    std::optional<AppearanceSnapshot> stored = persistence->saveLedger(head, *ledger, published.revision);
    ledger->takeChanges();
    published.revision += 1;
    published.appliedLedger = ledger->records();
    return stored;
  }

  TemporaryDirectory dir;
  std::unique_ptr<AppearancePersistence> persistence;
  AppearanceSnapshot published;
  std::optional<AppearanceLedgerDocument> ledger;
};

TEST_F(LedgerJournalTest, CheckpointsAppendWhatChangedAndTheNextLoadFoldsThem) {
  start();
  const std::string stored = readFile(primary());
  const ino_t primaryInode = inodeOf(primary());
  const std::string storedBackup = readFile(backup());
  EXPECT_EQ(checkpoint({{4, "a"}}), std::nullopt);
  EXPECT_EQ(checkpoint({{2, "b"}, {5, "c"}}), std::nullopt);
  EXPECT_EQ(checkpoint({{1, nullptr}}), std::nullopt);
  // The document and its backup are untouched; the journal holds a header and one line a checkpoint, each far
  // smaller than the document.
  EXPECT_EQ(readFile(primary()), stored);
  EXPECT_EQ(inodeOf(primary()), primaryInode);
  EXPECT_EQ(readFile(backup()), storedBackup);
  const std::string text = readFile(journal());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_LT(text.size(), stored.size() * 2);

  // Another object (as another process would) sees the checkpoints: same ledger, same revision.
  AppearanceSnapshot loaded = store()->load();
  EXPECT_EQ(loaded.revision, published.revision);
  EXPECT_EQ(loaded.appliedLedger, published.appliedLedger);
  ASSERT_EQ(loaded.appliedLedger.size(), 4u);
  // That load folded the journal: the document now holds the checkpoints in its own format, the backup the
  // document the journal was bound to.
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(decodeAppearanceSnapshot(readFile(primary())).appliedLedger, published.appliedLedger);
  EXPECT_EQ(readFile(backup()), stored);
  // The first object finds the files changed and saves in the ordinary way, on the folded document.
  EXPECT_NE(checkpoint({{6, "d"}}), std::nullopt);
  EXPECT_EQ(store()->load().appliedLedger, published.appliedLedger);
}

TEST_F(LedgerJournalTest, ADamagedTailOrAForeignJournalIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::size_t linesKept;  // checkpoint lines that still count
  };
  const std::vector<Case> cases = {
      {"last line cut short", [](std::string& t) { t.resize(t.size() - 5); }, 1},
      {"last line without its newline", [](std::string& t) { t.pop_back(); }, 1},
      {"a byte of the last line changed", [](std::string& t) { t[t.size() - 10] ^= 1; }, 1},
      {"a byte of the first checkpoint changed (ends the journal there)",
       [](std::string& t) { t[t.find('\n') + 30] ^= 1; }, 0},
      {"header cut short", [](std::string& t) { t.resize(10); }, 0},
      {"header bound to other bytes", [](std::string& t) { t[t.find("\"size\":") + 7] ^= 1; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    start();
    const std::vector<AppliedTargetRecord> atStart = published.appliedLedger;
    const std::uint64_t startRevision = published.revision;
    checkpoint({{4, "a"}});
    const std::vector<AppliedTargetRecord> afterFirst = published.appliedLedger;
    checkpoint({{5, "b"}});
    std::string text = readFile(journal());
    c.damage(text);
    writeFile(journal(), text);
    AppearanceSnapshot loaded = store()->load();
    EXPECT_EQ(loaded.revision, startRevision + c.linesKept);
    EXPECT_EQ(loaded.appliedLedger, c.linesKept == 1 ? afterFirst : atStart);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

TEST_F(LedgerJournalTest, AJournalLeftBesideADocumentSinceReplacedIsIgnored) {
  start();
  checkpoint({{4, "a"}});
  const std::string left = readFile(journal());
  // Another writer folds the journal and saves once more; the old journal then reappears (as a crash between
  // the write of the document and the journal's removal would leave it).
  auto other = store();
  AppearanceSnapshot s = other->load();
  s.appliedLedger = {record(9)};
  other->save(s, s.revision);
  writeFile(journal(), left);
  AppearanceSnapshot loaded = store()->load();
  EXPECT_EQ(loaded.appliedLedger, std::vector<AppliedTargetRecord>{record(9)});
  EXPECT_EQ(loaded.revision, s.revision + 1);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(LedgerJournalTest, SettleAndTheBoundFoldTheJournal) {
  start();
  checkpoint({{4, "a"}});
  ASSERT_TRUE(fs::exists(journal()));
  const std::uint64_t revision = published.revision;
  persistence->settle();
  EXPECT_FALSE(fs::exists(journal()));
  AppearanceSnapshot folded = decodeAppearanceSnapshot(readFile(primary()));
  EXPECT_EQ(folded.revision, revision);
  EXPECT_EQ(folded.appliedLedger, published.appliedLedger);
  persistence->settle();  // nothing to fold: nothing written
  EXPECT_FALSE(fs::exists(journal()));
  // After settling, the object still appends (it knows the files it wrote).
  checkpoint({{5, "b"}});
  EXPECT_TRUE(fs::exists(journal()));

  // Large records: the journal passes its bound (twice the document, at least the floor) and the checkpoint
  // writes the whole document instead; the journal then starts again.
  const std::size_t large = 8 * 1024;
  bool folds = false;
  for (std::uint64_t inode = 100; inode < 100 + 2 * AppearancePersistence::journalFloorBytes / large + 8; ++inode) {
    checkpoint({{inode, "c"}}, large);
    const std::size_t journalSize = fs::exists(journal()) ? fs::file_size(journal()) : 0;
    EXPECT_LE(journalSize, std::max(AppearancePersistence::journalGrowthFactor * fs::file_size(primary()),
                                    AppearancePersistence::journalFloorBytes));
    folds = folds || journalSize == 0;
  }
  EXPECT_TRUE(folds);
  AppearanceSnapshot loaded = store()->load();
  EXPECT_EQ(loaded.appliedLedger, published.appliedLedger);
  EXPECT_EQ(loaded.revision, published.revision);
}


// A checkpoint after the rest of the document changed writes the whole document with it (the checkpoints after
// it append again); a rest that the document would refuse is refused, though the ledger saves before it passed.
TEST_F(LedgerJournalTest, ACheckpointAfterTheRestOfTheDocumentChangedWritesItWhole) {
  start();
  checkpoint({{4, "a"}});
  ASSERT_TRUE(fs::exists(journal()));
  published.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{{"com.example.app", 2}};
  checkpoint({{5, "b"}});
  EXPECT_FALSE(fs::exists(journal()));
  const AppearanceSnapshot written = decodeAppearanceSnapshot(readFile(primary()));
  EXPECT_EQ(written.applicationReapplyRequestGenerations, published.applicationReapplyRequestGenerations);
  EXPECT_EQ(written.appliedLedger, published.appliedLedger);
  EXPECT_EQ(written.revision, published.revision);
  checkpoint({{6, "c"}});
  EXPECT_TRUE(fs::exists(journal()));

  published.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{{"com.example.app", 0}};
  EXPECT_THROW(checkpoint({{7, "d"}}), AppearancePersistenceError);
  published.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{{"com.example.app", 2}};
  checkpoint({{8, "e"}});
  const AppearanceSnapshot loaded = store()->load();
  EXPECT_EQ(loaded.applicationReapplyRequestGenerations, published.applicationReapplyRequestGenerations);
  EXPECT_EQ(loaded.appliedLedger, published.appliedLedger);
  EXPECT_EQ(loaded.revision, published.revision);
}

// settle() at the end of a pass, given the ledger its checkpoints saved, writes the document from memory only
// while the files are as this object left them and every change of the ledger was saved: what it writes is what
// folding the files gives (the same bytes), the backup is the document the journal was bound to, and a change
// of the ledger made in memory only, or files another writer changed, are never taken for what is stored.
TEST_F(LedgerJournalTest, SettlingFromTheSavedLedgerWritesWhatFoldingTheFilesGives) {
  struct Case {
    const char* name;
    bool changedInMemoryOnly;  // the ledger document changed after the last checkpoint, not saved
    bool otherWriter;          // another object appended a checkpoint to the journal meanwhile
  };
  const std::vector<Case> cases = {
      {"as saved", false, false},
      {"a change in memory only", true, false},
      {"another writer's checkpoint", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    start();
    checkpoint({{4, "a"}});
    checkpoint({{2, "b"}, {3, nullptr}});
    const std::string boundTo = readFile(primary());
    AppearanceSnapshot head = published;
    head.appliedLedger.clear();
    std::vector<AppliedTargetRecord> saved = published.appliedLedger;
    std::uint64_t revision = published.revision;
    if (c.changedInMemoryOnly) {
      AppearanceLedger working;
      for (const AppliedTargetRecord& r : ledger->records()) working.emplace(r.targetIdentity, r);
      working.erase(fsIdentity(1));
      working.emplace(fsIdentity(1), record(1, "unsaved"));
      ledger->update(working, {fsIdentity(1)});
    }
    if (c.otherWriter) {
      auto other = store();
      AppearanceSnapshot s = other->load();  // folds the journal
      AppearanceLedgerDocument document(s.appliedLedger, kRoots, {});
      AppearanceLedger working;
      for (const AppliedTargetRecord& r : s.appliedLedger) working.emplace(r.targetIdentity, r);
      working.emplace(fsIdentity(7), record(7, "o"));
      document.update(working, {fsIdentity(7)});
      AppearanceSnapshot otherHead = s;
      otherHead.appliedLedger.clear();
      other->saveLedger(otherHead, document, s.revision);  // appended: the journal now holds its line
      saved = document.records();
      revision = s.revision + 1;
    }
    // What folding the files gives, from a copy of the folder.
    const fs::path copy = dir.path() / "copy";
    fs::remove_all(copy);
    fs::copy(folder(), copy);
    AppearancePersistence::Options options;
    options.searchRoots = kRoots;
    AppearancePersistence(copy, std::move(options)).settle();

    persistence->settle(head, *ledger);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(readFile(primary()), readFile(copy / AppearancePersistence::primaryFilename));
    if (!c.otherWriter) {
      EXPECT_EQ(readFile(backup()), boundTo);
    }
    const AppearanceSnapshot loaded = store()->load();
    EXPECT_EQ(loaded.appliedLedger, saved);
    EXPECT_EQ(loaded.revision, revision);
  }
}

// A checkpoint line runs with the number-literal and duplicate-key tables (support/CodecTables.h), through the
// journal's replay over a primary at revision 99: the identity of a record it sets and of one it removes, and
// its revision (which must follow the primary's).
// The checkpoints of a pass keep the folder, the lock file and the journal open from one to the next: each is
// used again only while its name still shows it, so that a folder, lock file or journal that another process put
// in its place meanwhile is the one written (and locked), never the one kept; settle() closes them.
TEST_F(LedgerJournalTest, ACheckpointNeverWritesOrLocksThroughADescriptorWhoseNameNowShowsAnotherObject) {
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const std::vector<Case> cases = {
      {"the folder moved away and a copy of it put in its place",
       [this] {
         const fs::path old = folder().string() + ".moved";
         fs::rename(folder(), old);
         fs::create_directory(folder());
         fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
         for (const fs::directory_entry& entry : fs::directory_iterator(old))
           fs::copy_file(entry.path(), folder() / entry.path().filename());
       }},
      {"the journal replaced by a copy of itself",
       [this] {
         const std::string text = readFile(journal());
         writeFile(folder() / "journal.copy", text);
         fs::rename(folder() / "journal.copy", journal());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(folder().string() + ".moved");
    start();
    checkpoint({{4, "a"}});
    checkpoint({{5, "b"}});
    c.replace();
    EXPECT_NO_THROW({
      checkpoint({{6, "c"}});
      checkpoint({{7, "d"}});
    });
    // What another object (another process) reads at the path holds every checkpoint.
    AppearanceSnapshot loaded = store()->load();
    EXPECT_EQ(loaded.appliedLedger, published.appliedLedger);
    EXPECT_EQ(loaded.revision, published.revision);
    ASSERT_EQ(loaded.appliedLedger.size(), 7u);
    persistence.reset();
  }
}

TEST_F(LedgerJournalTest, ALockFileReplacedBetweenCheckpointsIsTheOneTaken) {
  start();
  checkpoint({{4, "a"}});
  // Another process moves the lock file aside, makes a new one and holds it.
  const fs::path lock = folder() / AppearancePersistence::lockFilename;
  fs::rename(lock, folder() / "appearance-v1.lock.old");
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    library::StoreLockNoWaitScope noWait;
    EXPECT_THROW(checkpoint({{5, "b"}}), library::StoreInUse);
  }
  ::close(held);
  checkpoint({{5, "b"}});
  AppearanceSnapshot loaded = store()->load();
  EXPECT_EQ(loaded.appliedLedger, published.appliedLedger);
  EXPECT_EQ(loaded.revision, published.revision);
}

TEST_F(LedgerJournalTest, CheckpointsKeepTheJournalOpenUntilSettle) {
  auto openOnJournal = [&] {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      // A descriptor of the journal since removed reads "<path> (deleted)".
      if (!error && target.string().starts_with(journal().string())) ++count;
    }
    return count;
  };
  start();
  checkpoint({{4, "a"}});
  checkpoint({{5, "b"}});
  EXPECT_EQ(openOnJournal(), 1);
  persistence->settle();
  EXPECT_EQ(openOnJournal(), 0);
  EXPECT_FALSE(fs::exists(journal()));
  // The next pass opens them again.
  checkpoint({{6, "c"}});
  EXPECT_EQ(openOnJournal(), 1);
  EXPECT_EQ(store()->load().appliedLedger, published.appliedLedger);
}

TEST(LedgerJournalCodecTables, ACheckpointLineFollowsTheNumberAndDuplicateKeyTables) {
  using quillet::testing::CodecField;
  namespace lines = platform::linejournal;
  const std::string primaryBytes = "the primary's bytes";
  const AppliedTargetRecord kept = fileRecord(41, "/Users/a/kept", AppliedTargetStatus::active());
  AppearanceSnapshot empty;
  empty.revision = 99;
  AppearanceSnapshot holding = empty;
  holding.appliedLedger = {kept};
  const std::string header = lines::headerLine(empty.revision, primaryBytes);
  const std::string set = R"({"remove":[],"revision":100,"set":[)" +
                          platform::json::encode(coding::encode(fileRecord(7, "/Users/a/set", AppliedTargetStatus::active()))) +
                          "]}";
  platform::json::TextWriter identity;
  coding::write(identity, kept.targetIdentity);
  const std::string remove = R"({"remove":[)" + identity.take() + R"(],"revision":100,"set":[]})";
  // The ledger after the one line, nothing when the line was not applied.
  const auto replayed = [&](const AppearanceSnapshot& primary, const std::string& text)
      -> std::optional<std::vector<AppliedTargetRecord>> {
    const ledgerjournal::Replay replay = ledgerjournal::replay(header + lines::sealedLine(text), primaryBytes, primary);
    if (!replay.bound || replay.lines != 1 || replay.revision != 100) return std::nullopt;
    return replay.ledger;
  };
  const auto setIdentity = [&](auto member) {
    return [&, member](const std::string& text) -> std::optional<decltype(member(RuleTargetIdentity::FileSystem{}))> {
      const auto ledger = replayed(empty, text);
      if (!ledger || ledger->size() != 1) return std::nullopt;
      return member(std::get<RuleTargetIdentity::FileSystem>(ledger->at(0).targetIdentity.value));
    };
  };
  using F = RuleTargetIdentity::FileSystem;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("ledger journal set record", set, "inode",
                                         setIdentity([](const F& f) { return f.inode; })),
      CodecField::integer<std::uint64_t>("ledger journal set record", set, "deviceID",
                                         setIdentity([](const F& f) { return f.deviceID; })),
      CodecField::integer<std::int64_t>("ledger journal set record", set, "birthTimeSeconds",
                                        setIdentity([](const F& f) { return f.birthTimeSeconds; })),
      CodecField::integer<std::uint32_t>("ledger journal set record", set, "fileType",
                                         setIdentity([](const F& f) { return f.fileType; })),
      CodecField::integer<std::uint64_t>(
          "ledger journal line", set, "revision",
          [&](const std::string& text) -> std::optional<std::uint64_t> {
            const ledgerjournal::Replay replay =
                ledgerjournal::replay(header + lines::sealedLine(text), primaryBytes, empty);
            if (!replay.bound || replay.lines != 1) return std::nullopt;
            return replay.revision;
          },
          [](std::uint64_t revision) { return revision == 100; }),
      CodecField::integer<std::uint64_t>(
          "ledger journal removed identity", remove, "inode",
          [&](const std::string& text) -> std::optional<std::uint64_t> {
            const auto ledger = replayed(holding, text);
            if (!ledger || !ledger->empty()) return std::nullopt;
            return std::get<F>(kept.targetIdentity.value).inode;
          },
          [&](std::uint64_t inode) { return inode == std::get<F>(kept.targetIdentity.value).inode; }),
  });
}

}  // namespace
}  // namespace quillet::rules
