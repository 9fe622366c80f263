// The Finder-layer journal on disk: identifiers and paths, the protected directories and lock (bounded wait,
// against flock(1) as the other holder), state files and receipts, and the inventory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FinderLayerSupport.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/Crypto.h"
#include "support/FlockHolder.h"

namespace quillet::helper::test {
namespace fs = std::filesystem;
namespace {

// Most of these tests build a scratch tree, let a journal frame create the directories and the
// lock inside it, and then use the frame's directory descriptor to publish, read and remove files.
// A frame holds the exclusive lock while it lives, so tests that need the lock free afterwards
// build it in a block or as a temporary. The inventory is reached through the tree's store and
// takes a shared lock of its own once there are state files. Faults are planted directly on disk,
// and each check names the failure code and message it expects. The 50 ms bound keeps the cases
// that must fail on a held lock short.
constexpr std::chrono::milliseconds kShortBound{50};

TEST(FinderLayerJournal, IdentifiersAndAbsolutePaths) {
  for (const char* valid : {"a.b", "x.y.z", "A1.b-2_c"}) EXPECT_NO_THROW(validateApplicationBundleIdentifier(valid)) << valid;
  // Each entry breaks one rule: a single component, an empty component in the middle, at the start
  // or at the end, a component that starts with a hyphen or ends with an underscore, no text at
  // all, and a slash.
  for (const std::string& invalid : std::vector<std::string>{"alpha", "a..b", ".a.b", "a.b.", "a.-b", "a.b_", "", "a.b/c"}) {
    EXPECT_FINDER_FAILURE(validateApplicationBundleIdentifier(invalid), 101, "The application bundle identifier is invalid.");
  }
  // With the leading "a." this makes 255 characters, the longest identifier accepted; the next
  // check has 256.
  EXPECT_NO_THROW(validateApplicationBundleIdentifier("a." + std::string(253, 'b')));
  EXPECT_FINDER_FAILURE(validateApplicationBundleIdentifier("a." + std::string(254, 'b')), 101,
                        "The application bundle identifier is invalid.");
  EXPECT_NO_THROW(validateApplicationGenerationIdentifier(std::string(64, 'f')));
  // The length is right at 64, so only the uppercase digit can cause the refusal.
  EXPECT_FINDER_FAILURE(validateApplicationGenerationIdentifier(std::string(63, 'f') + "F"), 101,
                        "The application generation identifier is invalid.");
  EXPECT_EQ(finderLayerRecordFileName("a.b"), platform::sha256Hex(std::string_view("a.b")) + ".json");

  EXPECT_EQ(absolutePathComponents("/Applications/Tool.app"), (std::vector<std::string>{"Applications", "Tool.app"}));
  // A refused path comes back as an empty list, not as an exception, so callers must test for
  // empty. The explicit length 4 keeps the embedded NUL in the string; without it the literal
  // would end at "/x", which is a valid path.
  for (const std::string& rejected : std::vector<std::string>{"/", "relative/x", "//x", "/x//y", "/x/", "/x/./y", "/x/../y",
                                     std::string("/x\0y", 4), "/" + std::string(1024, 'a')}) {
    EXPECT_TRUE(absolutePathComponents(rejected).empty()) << rejected;
  }
  // The slash and 1023 characters make 1024 bytes, the longest path accepted; the rejected one
  // above has 1025.
  EXPECT_FALSE(absolutePathComponents("/" + std::string(1023, 'a')).empty());
}

TEST(FinderLayerJournal, FrameCreatesProtectedDirectoriesAndRefusesUnsafeOnes) {
  QUILLET_REQUIRE_ROOT();
  FinderLayerTree tree;
  const auto support = tree.tree().applicationSupport().string();
  { FinderLayerJournalFrame frame(support, kShortBound); }
  struct stat info {};
  // The frame is already gone here, so the directory and the lock file must outlast it.
  ASSERT_EQ(::stat(tree.journal().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tree.journal() / kFinderLayerLockName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A product directory of another group is fine; a journal directory of another group or mode is not.
  ASSERT_EQ(::chown((tree.journal().parent_path()).c_str(), 0, 80), 0);
  // The temporary frame ends with its statement, which frees the lock before the next frame asks
  // for it.
  EXPECT_NO_THROW(FinderLayerJournalFrame(support, kShortBound));
  ASSERT_EQ(::chmod(tree.journal().c_str(), 0755), 0);
  EXPECT_FINDER_FAILURE(FinderLayerJournalFrame(support, kShortBound), 110,
                        "The application Finder icon journal has unsafe ownership or permissions.");
  // The mode is put back before the group changes, so the second refusal can only come from the
  // group.
  ASSERT_EQ(::chmod(tree.journal().c_str(), 0700), 0);
  ASSERT_EQ(::chown(tree.journal().c_str(), 0, 20), 0);
  EXPECT_FINDER_FAILURE(FinderLayerJournalFrame(support, kShortBound), 110,
                        "The application Finder icon journal has unsafe ownership or permissions.");
  // The directory must pass its own check again, or the lock cases below would never reach the
  // lock.
  ASSERT_EQ(::chown(tree.journal().c_str(), 0, 0), 0);

  // A lock with a second link or a wider mode that nobody holds is moved aside (the very file) and made anew.
  const auto lock = tree.journal() / kFinderLayerLockName;
  // The second pass works on the lock that the first pass had made anew, so each fault is tested
  // alone.
  for (const bool secondLink : {true, false}) {
    struct stat before {};
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);
    if (secondLink) {
      ASSERT_EQ(::link(lock.c_str(), (tree.tree().root() / "second-link").c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    }
    EXPECT_NO_THROW(FinderLayerJournalFrame(support, kShortBound));
    struct stat made {};
    ASSERT_EQ(::stat(lock.c_str(), &made), 0);
    // The old file still exists under another name, so its inode number cannot have been reused: a
    // different number proves a new file.
    EXPECT_NE(made.st_ino, before.st_ino);
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    bool kept = false;
    for (const auto& child : fs::directory_iterator(tree.journal())) {
      struct stat aside {};
      // The name alone is not enough, because on the second pass the file set aside by the first
      // may be there too. The inode number tells which one is this pass's old lock.
      kept = kept || (isSetAsideEntryName(child.path().filename().string()) &&
                      ::lstat(child.path().c_str(), &aside) == 0 && aside.st_ino == before.st_ino);
    }
    EXPECT_TRUE(kept) << "the old lock is kept aside";
  }
  ASSERT_EQ(::unlink((tree.tree().root() / "second-link").c_str()), 0);

  // A symbolic link on the support path is never followed.
  fs::create_symlink(tree.tree().root() / "Library", tree.tree().root() / "LinkedLibrary");
  // The link leads to the real Library folder, so the path would work if links were followed.
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR on Linux.
  EXPECT_FINDER_POSIX_FAILURE(
      FinderLayerJournalFrame((tree.tree().root() / "LinkedLibrary" / "Application Support").string(), kShortBound),
      110, "open the application support path without following symbolic links", ENOTDIR);  // Linux's errno
  EXPECT_FINDER_FAILURE(FinderLayerJournalFrame("Library/Application Support", kShortBound), 110,
                        "The application support path is invalid.");
}

TEST(FinderLayerJournal, LockWaitIsBoundedAndRetryable) {
  QUILLET_REQUIRE_ROOT();
  ASSERT_EQ(std::system("command -v flock >/dev/null"), 0) << "flock(1) is required (util-linux)";
  FinderLayerTree tree;
  const auto support = tree.tree().applicationSupport().string();
  { FinderLayerJournalFrame frame(support, kShortBound); }
  testsupport::FlockHolder holder;
  // The lock file must exist and be free at this point, which is why a frame was made and ended
  // above.
  ASSERT_TRUE(holder.take((tree.journal() / kFinderLayerLockName).string()));
  EXPECT_FINDER_POSIX_FAILURE(FinderLayerJournalFrame(support, kShortBound), 110,
                              "lock the application Finder icon journal", EWOULDBLOCK);
  // The inventory waits for writers the same bounded way.
  auto store = tree.store();
  // The store carries its own wait bound, separate from the one passed to a frame.
  store.lockWaitBound = kShortBound;
  // Published through a plain directory descriptor, since a frame would fail while the holder has
  // the lock. The state file is needed because an inventory without any does not ask for the lock.
  // The temporary descriptor stays open until the call has returned.
  publishFinderLayerRecord(sampleFinderLayerRecord("a.app", (tree.apps() / "A.app").string()),
                           finderLayerRecordFileName("a.app"),
                           tree.tree().open(tree.journal().lexically_relative(tree.tree().root())).get());
  EXPECT_FINDER_POSIX_FAILURE(store.inventory(), 110, "lock the application Finder icon journal for inspection",
                              EWOULDBLOCK);
  holder.release();
  EXPECT_NO_THROW(FinderLayerJournalFrame(support, kShortBound));
  EXPECT_EQ(store.inventory().size(), 1u);

  // A shared holder lets the inventory through but not a writer.
  testsupport::FlockHolder reader;
  ASSERT_TRUE(reader.take((tree.journal() / kFinderLayerLockName).string(), testsupport::FlockHolder::Mode::shared));
  EXPECT_EQ(store.inventory().size(), 1u);
  EXPECT_FINDER_POSIX_FAILURE(FinderLayerJournalFrame(support, kShortBound), 110,
                              "lock the application Finder icon journal", EWOULDBLOCK);
}

TEST(FinderLayerJournal, StateFilesAndReceiptsArePublishedReadAndRemoved) {
  QUILLET_REQUIRE_ROOT();
  FinderLayerTree tree;
  // The frame lives to the end of the test: the descriptor taken from it is used throughout.
  FinderLayerJournalFrame frame(tree.tree().applicationSupport().string(), kShortBound);
  const int dir = frame.journalFd();
  const auto record = sampleFinderLayerRecord();
  const auto name = finderLayerRecordFileName(record.bundleIdentifier);
  // A missing state file is an empty result, not a failure.
  EXPECT_FALSE(readFinderLayerRecord(name, dir).has_value());
  publishFinderLayerRecord(record, name, dir);
  EXPECT_EQ(readFinderLayerRecord(name, dir), record);
  EXPECT_EQ(readFile(tree.journal() / name), encodeFinderLayerRecord(record));
  struct stat info {};
  ASSERT_EQ(::stat((tree.journal() / name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The two names are the lock and the state file.
  EXPECT_EQ(directoryNames(tree.journal()).size(), 2u) << "no temporary file is left";

  // Too large to publish: nothing is written, the previous state stays.
  auto huge = record;
  // The path alone is 14 + 8200 + 4 = 8218 bytes, so the encoded state must exceed the 8192 that a
  // reader accepts.
  huge.applicationPath = "/Applications/" + std::string(8200, 'x') + ".app";
  EXPECT_FINDER_FAILURE(publishFinderLayerRecord(huge, name, dir), 111, "The application Finder icon state is too large.");
  EXPECT_EQ(readFinderLayerRecord(name, dir), record);

  // 8192 bytes are read, 8193 are not, nor a second hard link.
  writeFile(tree.journal() / name, std::string(8193, ' '));
  EXPECT_FINDER_FAILURE(readFinderLayerRecord(name, dir), 111, "The requested application metadata file is invalid.");
  auto exact = platform::bytesFromString(platform::stringFromBytes(encodeFinderLayerRecord(record)));
  // Spaces after the closing brace do not change the JSON value, so the padded file still decodes
  // to the same record and only its size is tested.
  exact.resize(8192, ' ');
  writeFile(tree.journal() / name, exact);
  EXPECT_EQ(readFinderLayerRecord(name, dir), record);
  ASSERT_EQ(::link((tree.journal() / name).c_str(), (tree.tree().root() / "extra").c_str()), 0);
  // Unlike a lock with a second link, a state file is not moved aside; the message gives its path
  // and link count instead.
  EXPECT_FINDER_FAILURE(readFinderLayerRecord(name, dir), 111,
                        "The application Finder icon state is unusable: " + (tree.journal() / name).string() +
                            " is a file with 2 links; it was left in place.");
  ASSERT_EQ(::unlink((tree.tree().root() / "extra").c_str()), 0);

  removeFinderLayerRecord(name, dir);
  EXPECT_FALSE(fs::exists(tree.journal() / name));
  // Removing a record that is already gone succeeds, so a removal can be repeated.
  EXPECT_NO_THROW(removeFinderLayerRecord(name, dir));

  ApplicationFinderLayerMutationTicketPayload payload = makeMutationTicketPayload(
      record, {"mask", platform::Bytes(32, 3), std::string(64, 'b'), finderInfoWithByte8(4), finderInfoWithByte8(0)});
  EXPECT_FALSE(readFinderMutationReceipt(record.bundleIdentifier, dir).has_value());
  // The state file was removed above and is not published again, so a receipt can be written and
  // read without one.
  publishFinderMutationReceipt(payload, dir);
  EXPECT_EQ(readFinderMutationReceipt(record.bundleIdentifier, dir), payload);
  EXPECT_TRUE(fs::exists(tree.journal() / finderMutationReceiptFileName(record.bundleIdentifier)));
}

TEST(FinderLayerJournal, DirectoryEntriesAreValidatedStrictly) {
  const std::string digest(64, 'a');
  EXPECT_NO_THROW(validateFinderLayerDirectoryEntries(
      {".finder-layer-global.lock", digest + ".json", digest + ".mutation-receipt"}));
  // The last entry is a well-formed temporary name and is still refused, so leftovers have to be
  // cleared or filtered out before a listing is validated.
  for (const std::string& bad : std::vector<std::string>{"note.txt", std::string(64, 'A') + ".json", digest + ".jsonx",
                                "." + digest + ".json." + platform::makeUUIDString() + ".tmp"}) {
    EXPECT_FINDER_FAILURE(validateFinderLayerDirectoryEntries({bad}), 111,
                          "The application Finder icon journal contains an unexpected entry.");
  }
  EXPECT_TRUE(isFinderLayerTemporaryName("." + digest + ".json." + platform::makeUUIDString() + ".tmp"));
  EXPECT_TRUE(isFinderLayerTemporaryName(".receipt." + platform::makeUUIDString() + ".tmp"));
  // The middle part must be a UUID; the dot and the suffix alone do not make a temporary name.
  EXPECT_FALSE(isFinderLayerTemporaryName(".receipt.x.tmp"));
  EXPECT_FALSE(isFinderLayerTemporaryName("note.tmp"));
}

// Fixture for the inventory tests. The tree and the store are built before SetUp runs, but no
// journal exists until a test first asks for its descriptor, so a test can also start from
// nothing.
class FinderLayerInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  // The first call makes the directories and the lock through a frame and keeps a duplicate of its
  // directory descriptor. The frame then ends and frees the lock, while the duplicate stays
  // usable; holding the frame instead would make later frames time out.
  int journalFd() {
    if (!frameFd_) {
      FinderLayerJournalFrame frame(tree_.tree().applicationSupport().string(), kShortBound);
      frameFd_ = UniqueFd(::dup(frame.journalFd()));
    }
    return frameFd_.get();
  }
  // Writes without holding the lock, which is enough here because nothing else uses the tree at
  // the same time.
  void publish(const std::string& bundle, const std::string& path) {
    publishFinderLayerRecord(sampleFinderLayerRecord(bundle, path), finderLayerRecordFileName(bundle), journalFd());
  }
  FinderLayerTree tree_;
  // Initialised from the tree, so it must be declared after it.
  ApplicationFinderLayerStore store_ = tree_.store();
  UniqueFd frameFd_;
};

TEST_F(FinderLayerInventory, MissingOrEmptyJournalsListNothing) {
  EXPECT_TRUE(store_.inventory().empty());
  // The folders are made by hand, one level at a time, because journalFd() would create the lock
  // as well.
  tree_.tree().makeDirectory("Library/Application Support/Quillet", 0700);
  EXPECT_TRUE(store_.inventory().empty());
  tree_.tree().makeDirectory("Library/Application Support/Quillet/ApplicationFinderLayers", 0700);
  EXPECT_TRUE(store_.inventory().empty()) << "no lock is needed without state files";
  // State files without a lock file: the inventory needs the lock now.
  writeFile(tree_.journal() / finderLayerRecordFileName("a.app"),
            encodeFinderLayerRecord(sampleFinderLayerRecord("a.app", (tree_.apps() / "A.app").string())));
  // The inventory does not create a missing lock; it reports ENOENT.
  EXPECT_FINDER_POSIX_FAILURE(store_.inventory(), 110, "open the application Finder icon journal lock", ENOENT);
}

TEST_F(FinderLayerInventory, ListsSortedByBundleIdentifierAndRefusesBadRecords) {
  publish("b.app", (tree_.apps() / "B.app").string());
  publish("a.app", (tree_.apps() / "A.app").string());
  const auto listed = store_.inventory();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].operationIdentifier, "a.app");
  EXPECT_EQ(listed[1].operationIdentifier, "b.app");
  EXPECT_EQ(listed[0].pendingGenerationIdentifier, std::string(64, 'b'));

  // A state file under another bundle identifier's name.
  fs::copy_file(tree_.journal() / finderLayerRecordFileName("a.app"), tree_.journal() / finderLayerRecordFileName("c.app"));
  // The copied content still names a.app, while its file name is the digest of c.app. Each bad
  // file is removed before the next is planted, so every failure has one cause.
  EXPECT_FINDER_FAILURE(store_.inventory(), 111,
                        "The application Finder icon journal inventory contains an invalid or duplicate record.");
  fs::remove(tree_.journal() / finderLayerRecordFileName("c.app"));

  // A path in a home folder.
  publish("home.app", "/Users/me/Applications/Tool.app");
  // Publishing accepted this path; it is the inventory that checks where a saved path lies.
  EXPECT_FINDER_FAILURE(store_.inventory(), 111,
                        "A saved application Finder icon path is outside the supported Applications folders.");
  fs::remove(tree_.journal() / finderLayerRecordFileName("home.app"));

  // An invalid state file fails the call and stays.
  const auto invalid = tree_.journal() / finderLayerRecordFileName("d.app");
  writeFile(invalid, std::string("{}"));
  EXPECT_FINDER_FAILURE(store_.inventory(), 111, "The saved application Finder icon state is invalid.");
  EXPECT_TRUE(fs::exists(invalid));
  fs::remove(invalid);

  // A note in the journal directory.
  writeFile(tree_.journal() / "note.txt", std::string("hello"));
  EXPECT_FINDER_FAILURE(store_.inventory(), 111, "The application Finder icon journal contains an unexpected entry.");
  fs::remove(tree_.journal() / "note.txt");
  // The two good records are still listed after all the refusals, so a failed inventory does not
  // damage them.
  EXPECT_EQ(store_.inventory().size(), 2u);
}

TEST_F(FinderLayerInventory, LeftoverTemporaryFilesAreRemovedUnderTheLockInsteadOfFailingForGood) {
  publish("a.app", (tree_.apps() / "A.app").string());
  const auto stateTemporary =
      tree_.journal() / ("." + finderLayerRecordFileName("a.app") + "." + platform::makeUUIDString() + ".tmp");
  const auto receiptTemporary = tree_.journal() / (".receipt." + platform::makeUUIDString() + ".tmp");
  // One leftover is cut off in the middle of its JSON and the other is empty: they are recognised
  // by name, whatever they hold.
  writeFile(stateTemporary, std::string("{\"partial"));
  writeFile(receiptTemporary, std::string(""));
  EXPECT_EQ(store_.inventory().size(), 1u);
  EXPECT_FALSE(fs::exists(stateTemporary));
  EXPECT_FALSE(fs::exists(receiptTemporary));

  // The mutating frame clears them as well.
  writeFile(stateTemporary, std::string("x"));
  { FinderLayerJournalFrame frame(tree_.tree().applicationSupport().string(), kShortBound); }
  EXPECT_FALSE(fs::exists(stateTemporary));
}

TEST_F(FinderLayerInventory, CountAndPathBoundsHold) {
  // 1024 records with 1024-byte paths total exactly the bound and are accepted; one more record is refused.
  const std::string prefix = tree_.apps().string() + "/";
  for (int i = 0; i < 1024; ++i) {
    // The filler shrinks as the number grows, so that prefix, filler, number and ".app" always
    // make 1024 bytes: record 1023 gets three characters fewer than record 7. Over 1024 records
    // that is 1,048,576 bytes of paths. The applications themselves are never created, since the
    // paths are only stored as text.
    std::string component = std::string(1024 - prefix.size() - 4 - std::to_string(i).size(), 'x');
    const std::string bundle = "bundle.n" + std::to_string(i);
    if (i == 0) journalFd();  // the frame makes the directories and the lock
    // Written directly: 1024 synchronised publications would only slow the test down.
    writeFile(tree_.journal() / finderLayerRecordFileName(bundle),
              encodeFinderLayerRecord(sampleFinderLayerRecord(bundle, prefix + component + std::to_string(i) + ".app")));
  }
  EXPECT_EQ(store_.inventory().size(), 1024u);
  publish("bundle.extra", prefix + "E.app");
  // The extra record exceeds the path total as well as the count; the failure reported is the one
  // for the count.
  EXPECT_FINDER_FAILURE(store_.inventory(), 111, "The application Finder icon journal inventory contains too many records.");
}

TEST(FinderLayerInventoryAccess, RefusesProcessesThatAreNotRoot) {
  FinderLayerTree tree;
  const auto store = tree.store();
  // The status tells the outcomes apart: 0 for a refusal with code 100, 2 for a refusal with
  // another code, 1 when the inventory ran. This tree has no journal, for which root gets an empty
  // list, so the refusal comes from who is asking and not from what is on disk.
  const int status = runAsNobody([&] {
    try {
      store.inventory();
    } catch (const ApplicationFinderLayerFailure& failure) {
      return failure.code() == 100 ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillet::helper::test
