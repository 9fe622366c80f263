// One table over the daemon's own durable files: what stands at one of their names when it is not a regular file
// of the daemon's (a directory, a FIFO, a socket, a device, a symbolic link, a second link of another file). Where
// the file holds nothing but coordination (the Finder-layer lock, the global icon-cache lock) or is a leftover of a
// publication cut short (the Finder-layer temporaries), the entry is moved aside unfollowed, as the exact object,
// unless someone holds it, and the store goes on; where the file is the only record of the user's state
// (transaction manifests, journals, receipts, tombstones, original backups and markers, the retired-archive
// manifest, the transactions' temporaries, Finder-layer states and receipts), the daemon refuses with the file and
// the cause named in the reply and the log, and leaves the entry where it is, on every try. The service manager's
// files (the registrations, the copies of the property lists, the launch records, their temporaries, its lock) and
// the daemon's log hold nothing a fresh file loses: what stands at their names is moved aside, named in the log
// (and in the reply where a request met it), and the next write succeeds; a log is never written through a link
// or into anything but a file of its own. At the manager's sockets, and at the socket the daemon's own listener
// binds when no manager passes it one, whatever is no socket is moved aside and the socket bound afresh, a socket
// nobody listens on is replaced, and one another process serves is left to it. Each entry moved aside is named
// once in the log that sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FinderLayerSupport.h"
#include "HelperTestSupport.h"
#include "IconCacheEngineSupport.h"
#include "contract/HelperProtocol.h"
#include "helper/daemon/DaemonLog.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "platform/StoreLock.h"
#include "platform/XpcConnection.h"
#include "platform/servicemanagement/Registrations.h"
#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "platform/iconservices/SimulatedIconServicesState.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "support/FlockHolder.h"
#include "support/LockCases.h"
#include "support/PlantedEntries.h"
#include "support/ScopedServiceManager.h"

namespace quillet::helper::test {
namespace {

namespace fs = std::filesystem;

struct Entry {
  const char* kind;
  // The cause a refusal or the log names for it.
  const char* cause;
  // Plants the entry at `name`; `outside` is a file in another folder, `valid` (when given) a path of the same file
  // system holding bytes the store would accept.
  std::function<void(const fs::path& name, const fs::path& outside, const fs::path& valid)> plant;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {"directory", "a directory",
       [](const fs::path& name, const fs::path&, const fs::path&) {
         fs::create_directory(name);
         writeFile(name / "inside", std::string_view("kept"));
       }},
      {"FIFO", "a FIFO",
       [](const fs::path& name, const fs::path&, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"socket", "a socket",
       [](const fs::path& name, const fs::path&, const fs::path&) { testsupport::plantSocket(name); }},
      {"device", "a device",
       [](const fs::path& name, const fs::path&, const fs::path&) {
         ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
       }},
      {"symbolic link", "a symbolic link",
       [](const fs::path& name, const fs::path& outside, const fs::path&) { fs::create_symlink(outside, name); }},
      {"second link of another file", "a file with 2 links",
       [](const fs::path& name, const fs::path& outside, const fs::path& valid) {
         fs::create_hard_link(valid.empty() ? outside : valid, name);
       }},
  };
  return table;
}

// "<path> is <cause>, not a regular file; it was left in place." ("<path> is a file with 2 links; …").
std::string leftInPlace(const fs::path& path, const Entry& entry) {
  const std::string cause = entry.cause;
  return path.string() + " is " + cause + (cause.starts_with("a file ") ? "" : ", not a regular file") +
         "; it was left in place.";
}

struct Planted {
  struct stat status {};
  std::string outsideBytes;
};

Planted plant(const Entry& entry, const fs::path& name, const fs::path& outside, const fs::path& valid = {}) {
  writeFile(outside, std::string_view("someone else's bytes"));
  entry.plant(name, outside, valid);
  Planted planted;
  EXPECT_EQ(::lstat(name.c_str(), &planted.status), 0);
  planted.outsideBytes = "someone else's bytes";
  return planted;
}

bool sameObject(const fs::path& path, const struct stat& planted) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_ino == planted.st_ino && now.st_dev == planted.st_dev &&
         now.st_mode == planted.st_mode;
}

std::vector<std::string> setAsideNames(const fs::path& directory, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& child : fs::directory_iterator(directory)) {
    const std::string childName = child.path().filename().string();
    if (childName.starts_with(name + ".unsafe-") && isSetAsideEntryName(childName)) found.push_back(childName);
  }
  return found;
}

// --- The icon-cache transaction records: named refusals, the entry left in place ---------------------------------

struct TransactionRecord {
  const char* label;
  std::string name;
  std::function<void(int transactionFd)> read;
  // Writes a valid record of this name into the folder (for the second-link case), when the table has one.
  std::function<void(const TemporaryTree& tree, int folderFd)> writeValid = {};
};

std::vector<TransactionRecord> transactionRecords() {
  return {
      {"transaction manifest", kTransactionManifestName, [](int fd) { (void)readTransactionManifest(fd, kBundle); },
       [](const TemporaryTree& tree, int fd) {
         writeTransactionManifest(tree.context(), kBundle, {kUUID1}, kGeneration, std::nullopt, fd, false, 1);
       }},
      {"preparation journal", kPreparationJournalName, [](int fd) { (void)readPreparationJournal(fd, kBundle); }},
      {"install journal", kInstallJournalName, [](int fd) { (void)readInstallJournal(fd, kBundle); }},
      {"restore journal", kRestoreJournalName, [](int fd) { (void)readRestoreJournal(fd, kBundle); }},
      {"restore receipt", kRestoreCompletionReceiptName, [](int fd) { (void)readRestoreCompletionReceipt(fd); },
       [](const TemporaryTree&, int fd) { writeRestoreCompletionReceipt(fd); }},
      {"rollover journal", kRolloverJournalName, [](int fd) { (void)readRolloverJournal(fd, kBundle); }},
      {"rollover tombstone", kRolloverTombstoneName, [](int fd) { (void)readRolloverTombstone(fd, kBundle); }},
      {"retired-archive manifest", kRetiredLegacyManifestName,
       [](int fd) { (void)readRetiredLegacyArchiveManifest(fd); }},
      {"original backup", kUUID1 + kIsdataSuffix, [](int fd) { (void)readOriginalBackupSet(fd); },
       [](const TemporaryTree& tree, int) {
         writeFile(tree.root() / "valid" / (kUUID1 + kIsdataSuffix), validUnit());
       }},
      {"original backup (scan)", kUUID1 + kIsdataSuffix, [](int fd) { (void)scanOriginalBackupSet(fd); }},
      {"missing-entry marker", kUUID1 + kMissingSuffix, [](int fd) { (void)readOriginalBackupSet(fd); }},
      // What a publication cut short leaves is a regular file, removed under the global lock; nothing else at such
      // a name is removed.
      {"unpublished temporary", ".kavro-" + kUUID2 + ".tmp",
       [](int fd) { removeUnpublishedTemporaryRecords(kBundle, fd); }},
  };
}

// Captures the log for one test.
struct CapturedLog {
  std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previous = platform::Logger::setSink(sink);
  ~CapturedLog() { platform::Logger::setSink(previous); }
};

// How often `fragment` occurs in `text`.
int occurrencesIn(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (auto at = text.find(fragment); !fragment.empty() && at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// How many records of the captured log hold `fragment`.
int recordsHolding(const CapturedLog& log, const std::string& fragment) {
  int count = 0;
  for (const platform::LogRecord& record : log.sink->records()) count += occurrencesIn(record.message, fragment);
  return count;
}

TEST(DaemonStoreDamageTable, TransactionRecordsRefuseWhatIsNoRegularFileNamingItAndLeaveItInPlace) {
  QUILLET_REQUIRE_ROOT();
  const CapturedLog log;
  for (const TransactionRecord& record : transactionRecords()) {
    for (const Entry& entry : entries()) {
      SCOPED_TRACE(std::string(record.label) + ", " + entry.kind + " at " + record.name);
      TemporaryTree tree;
      const fs::path transaction = tree.makeDirectory("tx");
      tree.makeDirectory("valid");
      const UniqueFd fd = tree.open("tx");
      const bool secondLink = std::string(entry.kind) == "second link of another file";
      fs::path valid;
      if (secondLink) {
        if (!record.writeValid) continue;
        const UniqueFd validFd = tree.open("valid");
        record.writeValid(tree, validFd.get());
        valid = tree.root() / "valid" / record.name;
      }
      const fs::path outside = tree.root() / "outside";
      const Planted planted = plant(entry, transaction / record.name, outside, valid);

      if (secondLink) {
        // A second link of a root-owned file in a root-owned folder gives nobody else a way to change it: the
        // record is read as any other (and its other name is left alone).
        EXPECT_NO_THROW(record.read(fd.get()));
        EXPECT_TRUE(sameObject(transaction / record.name, planted.status));
        continue;
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          record.read(fd.get());
          ADD_FAILURE() << "read what is no regular file";
        } catch (const IconCacheStoreFailure& failure) {
          EXPECT_TRUE(failure.code() == 55 || failure.code() == 51 || failure.code() == 98) << failure.message();
          EXPECT_NE(failure.message().find(leftInPlace(transaction / record.name, entry)), std::string::npos)
              << failure.message();
        }
      }
      EXPECT_TRUE(log.sink->contains(leftInPlace(transaction / record.name, entry))) << "the log names it too";
      EXPECT_TRUE(sameObject(transaction / record.name, planted.status)) << "left where it is, unchanged";
      EXPECT_TRUE(setAsideNames(transaction, record.name).empty());
      EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "never followed";
      if (S_ISDIR(planted.status.st_mode)) {
        EXPECT_EQ(platform::stringFromBytes(readFile(transaction / record.name / "inside")), "kept");
      }
    }
  }
}

// A replacing publication never removes what stands at its name: the manifest's rewrite is refused, naming it.
TEST(DaemonStoreDamageTable, AReplacingPublicationRefusesToRemoveWhatIsNoRegularFile) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    if (std::string(entry.kind) == "second link of another file") continue;  // a regular file: replaced as always
    SCOPED_TRACE(entry.kind);
    TemporaryTree tree;
    const fs::path transaction = tree.makeDirectory("tx");
    const UniqueFd fd = tree.open("tx");
    const fs::path outside = tree.root() / "outside";
    const Planted planted = plant(entry, transaction / kTransactionManifestName, outside);
    EXPECT_STORE_FAILURE(
        writeTransactionManifest(tree.context(), kBundle, {kUUID1}, kGeneration, std::nullopt, fd.get(), true, 1), 68,
        "Could not publish an icon cache file: " + leftInPlace(transaction / kTransactionManifestName, entry));
    EXPECT_TRUE(sameObject(transaction / kTransactionManifestName, planted.status));
    // A journal is never replaced: its publication names what stands at its name.
    entry.plant(transaction / kInstallJournalName, outside, {});
    struct stat journal {};
    ASSERT_EQ(::lstat((transaction / kInstallJournalName).c_str(), &journal), 0);
    EXPECT_STORE_FAILURE(publishRecoveryJournal(platform::bytesFromString("{}"), kInstallJournalName, fd.get(), "large"),
                         68,
                         "Could not publish an icon cache file: " + leftInPlace(transaction / kInstallJournalName, entry));
    EXPECT_TRUE(sameObject(transaction / kInstallJournalName, journal));
    EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes);
    for (const std::string& name : directoryNames(transaction)) {
      EXPECT_FALSE(isUnpublishedTemporaryName(name)) << "no temporary file is left: " << name;
    }
  }
}

// The IconServices store is written by the IconServices user, not only by the daemon: an entry that is no regular
// file at a live entry's name is refused by name and left to its owner; one at a temporary name is passed over
// (only a regular leftover of the daemon's own writes is removed), and nothing in it is followed.
TEST(DaemonStoreDamageTable, TheIconServicesStoreRefusesUnusableEntriesByNameAndLeavesThemToItsOwner) {
  QUILLET_REQUIRE_ROOT();
  const CapturedLog log;
  for (const Entry& entry : entries()) {
    if (std::string(entry.kind) == "second link of another file") continue;  // a regular file: read as any other
    SCOPED_TRACE(entry.kind);
    EngineTree tree;
    const std::vector<std::string> uuids = entryUUIDs(2);
    materialize(tree, {uuids[0]});
    const fs::path outside = tree.root() / "outside";
    const fs::path live = tree.store() / (uuids[1] + ".isdata");
    const Planted planted = plant(entry, live, outside);
    const UniqueFd store(::open(tree.store().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(store);
    EXPECT_STORE_FAILURE((void)readLiveStoreEntries(uuids, store.get(), 1 << 20), 55,
                         "An icon cache file has unsafe ownership, type, or size. " + leftInPlace(live, entry));
    EXPECT_TRUE(log.sink->contains(leftInPlace(live, entry)));
    EXPECT_TRUE(sameObject(live, planted.status));
    EXPECT_EQ(readLiveStoreEntries({uuids[0]}, store.get(), 1 << 20).at(uuids[0]), originalUnit(1))
        << "the other entries are read as before";

    const fs::path stranded = tree.store() / (".kavro-" + platform::makeUUIDString() + ".tmp");
    const fs::path leftover = tree.store() / (".kavro-" + platform::makeUUIDString() + ".tmp");
    const Planted temporary = plant(entry, stranded, outside);
    writeFile(leftover, std::string_view("half written"));
    removeStrandedStoreTemporaryFiles(store.get(), ::geteuid());
    EXPECT_TRUE(sameObject(stranded, temporary.status)) << "passed over, not removed";
    EXPECT_FALSE(fs::exists(leftover)) << "the daemon's own leftover is removed";
    EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "never followed";
  }
}

// --- The Finder-layer journal ------------------------------------------------------------------------------------

class FinderLayerDamage : public ::testing::Test {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
  std::string support() const { return tree_.tree().applicationSupport().string(); }
  void makeJournal() { FinderLayerJournalFrame frame(support(), std::chrono::milliseconds(200)); }
  void publishSample(const std::string& bundle) {
    FinderLayerJournalFrame frame(support(), std::chrono::milliseconds(200));
    publishFinderLayerRecord(sampleFinderLayerRecord(bundle, (tree_.apps() / (bundle + ".app")).string()),
                             finderLayerRecordFileName(bundle), frame.journalFd());
  }
  FinderLayerTree tree_;
  ApplicationFinderLayerStore store_ = tree_.store();
};

// The lock holds no state: whatever is at its name and nobody holds is moved aside, as the very object, and the
// journal goes on with a lock of its own, which the next frame takes unrepaired.
TEST_F(FinderLayerDamage, TheLockIsMovedAsideUnfollowedAndTheJournalGoesOn) {
  for (const Entry& entry : entries()) {
    for (const bool inventoryFirst : {false, true}) {
      SCOPED_TRACE(std::string(entry.kind) + (inventoryFirst ? ", met by the inventory" : ", met by a writer"));
      const CapturedLog log;
      FinderLayerTree tree;
      ApplicationFinderLayerStore store = tree.store();
      const auto frameSupport = tree.tree().applicationSupport().string();
      {
        FinderLayerJournalFrame frame(frameSupport, std::chrono::milliseconds(200));
        publishFinderLayerRecord(sampleFinderLayerRecord("a.app", (tree.apps() / "A.app").string()),
                                 finderLayerRecordFileName("a.app"), frame.journalFd());
      }
      const fs::path lock = tree.journal() / kFinderLayerLockName;
      fs::remove(lock);
      writeFile(tree.tree().root() / "other-file", std::string_view("not a lock"));
      const Planted planted = plant(entry, lock, tree.tree().root() / "outside", tree.tree().root() / "other-file");

      if (inventoryFirst) {
        EXPECT_EQ(store.inventory().size(), 1u) << "the inventory is not blocked by the entry";
      } else {
        EXPECT_NO_THROW(FinderLayerJournalFrame(frameSupport, std::chrono::milliseconds(200)));
      }
      const std::vector<std::string> kept = setAsideNames(tree.journal(), kFinderLayerLockName);
      ASSERT_EQ(kept.size(), 1u) << "kept aside exactly once";
      EXPECT_TRUE(sameObject(tree.journal() / kept.front(), planted.status)) << "the planted object itself";
      const std::string cause = entry.cause;
      EXPECT_TRUE(log.sink->contains(lock.string() + " is " + cause +
                                     (cause.starts_with("a file ") ? "" : ", not a regular file") +
                                     "; it was moved aside as " + kept.front()))
          << "the log names the file, the cause and the second name";
      if (S_ISDIR(planted.status.st_mode)) {
        EXPECT_EQ(platform::stringFromBytes(readFile(tree.journal() / kept.front() / "inside")), "kept");
      }
      EXPECT_EQ(platform::stringFromBytes(readFile(tree.tree().root() / "outside")), planted.outsideBytes);
      EXPECT_EQ(platform::stringFromBytes(readFile(tree.tree().root() / "other-file")), "not a lock");

      struct stat made {};
      ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
      EXPECT_TRUE(S_ISREG(made.st_mode));
      EXPECT_EQ(made.st_nlink, 1u);
      EXPECT_EQ(made.st_mode & 07777, 0600u);
      // Later writes and reads go on, with no repair again, and the aside name is no unexpected entry.
      EXPECT_NO_THROW(FinderLayerJournalFrame(frameSupport, std::chrono::milliseconds(200)));
      EXPECT_EQ(store.inventory().size(), 1u);
      EXPECT_EQ(setAsideNames(tree.journal(), kFinderLayerLockName).size(), 1u);
      struct stat again {};
      ASSERT_EQ(::lstat(lock.c_str(), &again), 0);
      EXPECT_EQ(again.st_ino, made.st_ino) << "the lock made is the lock taken";
      // The lock made is the one the journal takes: held elsewhere, it keeps the writer out.
      testsupport::FlockHolder holder;
      ASSERT_TRUE(holder.take(lock.string()));
      EXPECT_FINDER_POSIX_FAILURE(FinderLayerJournalFrame(frameSupport, std::chrono::milliseconds(100)), 110,
                                  "lock the application Finder icon journal", EWOULDBLOCK);
    }
  }
}

// A repair cut short after its move aside leaves no lock beside the one it moved: the inventory, which makes no
// lock of its own otherwise, recognises that and makes it, as the repair would have.
TEST_F(FinderLayerDamage, ARepairCutShortAfterTheMoveAsideIsFinishedByTheInventory) {
  publishSample("a.app");
  const fs::path lock = tree_.journal() / kFinderLayerLockName;
  fs::rename(lock, tree_.journal() / (std::string(kFinderLayerLockName) + ".unsafe-20261220T011500Z"));
  EXPECT_EQ(store_.inventory().size(), 1u);
  struct stat made {};
  ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  // Without such a second name a missing lock is still refused.
  fs::remove(lock);
  fs::remove(tree_.journal() / (std::string(kFinderLayerLockName) + ".unsafe-20261220T011500Z"));
  EXPECT_FINDER_POSIX_FAILURE(store_.inventory(), 110, "open the application Finder icon journal lock", ENOENT);
}

// A lock file someone holds is never moved or replaced, whatever its link count or mode: the writer is refused as
// busy, naming the file, and the held file stays at the name; once the holder lets go it is moved aside once.
TEST_F(FinderLayerDamage, AHeldLockIsNeverMovedWhateverItsLinksOrMode) {
  ASSERT_EQ(std::system("command -v flock >/dev/null"), 0) << "flock(1) is required (util-linux)";
  struct Damage {
    const char* label;
    const char* cause;
    std::function<void(const fs::path& lock, const fs::path& root)> apply;
  };
  const std::vector<Damage> damages = {
      {"second link in another folder", "a file with 2 links",
       [](const fs::path& lock, const fs::path& root) { fs::create_hard_link(lock, root / "second-link"); }},
      {"second link beside it", "a file with 2 links",
       [](const fs::path& lock, const fs::path&) { fs::create_hard_link(lock, lock.parent_path() / "copy.lock"); }},
      {"wider mode", "a file of mode 0644", [](const fs::path& lock, const fs::path&) { fs::permissions(lock, fs::perms(0644)); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.label);
    FinderLayerTree tree;
    const auto frameSupport = tree.tree().applicationSupport().string();
    { FinderLayerJournalFrame frame(frameSupport, std::chrono::milliseconds(200)); }
    const fs::path lock = tree.journal() / kFinderLayerLockName;
    struct stat original {};
    ASSERT_EQ(::lstat(lock.c_str(), &original), 0);
    testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lock.string()));
    damage.apply(lock, tree.tree().root());
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FINDER_FAILURE(FinderLayerJournalFrame(frameSupport, std::chrono::milliseconds(100)), 110,
                            lock.string() + " is " + damage.cause +
                                " and another process holds it; it was left in place. Try again once it lets go.");
    }
    struct stat still {};
    ASSERT_EQ(::lstat(lock.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, original.st_ino) << "the held file stays at the name";
    EXPECT_TRUE(setAsideNames(tree.journal(), kFinderLayerLockName).empty());
    ASSERT_TRUE(holder.release());
    EXPECT_NO_THROW(FinderLayerJournalFrame(frameSupport, std::chrono::milliseconds(200)));
    const auto kept = setAsideNames(tree.journal(), kFinderLayerLockName);
    ASSERT_EQ(kept.size(), 1u);
    struct stat aside {};
    ASSERT_EQ(::lstat((tree.journal() / kept.front()).c_str(), &aside), 0);
    EXPECT_EQ(aside.st_ino, original.st_ino);
    struct stat made {};
    ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
    EXPECT_NE(made.st_ino, original.st_ino);
    EXPECT_EQ(made.st_nlink, 1u);
  }
}

// What stands at a temporary name is a leftover the lock holder clears: a regular file is removed as before, any
// other entry is moved aside, never removed, and the journal goes on.
TEST_F(FinderLayerDamage, AnEntryAtATemporaryNameIsMovedAsideInsteadOfBlockingTheJournal) {
  publishSample("a.app");
  for (const Entry& entry : entries()) {
    if (std::string(entry.kind) == "second link of another file") continue;  // a regular file: removed as before
    for (const std::string& name : {"." + finderLayerRecordFileName("a.app") + "." + platform::makeUUIDString() + ".tmp",
                                    ".receipt." + platform::makeUUIDString() + ".tmp"}) {
      SCOPED_TRACE(std::string(entry.kind) + " at " + name);
      const Planted planted = plant(entry, tree_.journal() / name, tree_.tree().root() / "outside");
      EXPECT_EQ(store_.inventory().size(), 1u);
      const auto kept = setAsideNames(tree_.journal(), name);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(sameObject(tree_.journal() / kept.front(), planted.status));
      EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.journal() / name)));
      EXPECT_EQ(platform::stringFromBytes(readFile(tree_.tree().root() / "outside")), planted.outsideBytes);
      EXPECT_NO_THROW(publishSample("b.app")) << "a writer goes on";
      EXPECT_EQ(store_.inventory().size(), 2u);
      fs::remove(tree_.journal() / finderLayerRecordFileName("b.app"));
    }
  }
}

// A state file or a receipt is the only record of the application's Finder icon and of a confirmed mutation: what
// stands at its name otherwise is refused, named, and left in place.
TEST_F(FinderLayerDamage, StatesAndReceiptsRefuseWhatIsNoRegularFileNamingIt) {
  makeJournal();
  const UniqueFd journal = tree_.tree().open(tree_.journal().lexically_relative(tree_.tree().root()));
  struct Name {
    const char* label;
    std::string name;
    std::function<void()> read;
  };
  const std::vector<Name> names = {
      {"state", finderLayerRecordFileName("a.app"), [&] { (void)store_.inventory(); }},
      {"receipt", finderMutationReceiptFileName("a.app"),
       [&] { (void)readFinderMutationReceipt("a.app", journal.get()); }},
  };
  for (const Name& name : names) {
    for (const Entry& entry : entries()) {
      SCOPED_TRACE(std::string(name.label) + ", " + entry.kind);
      const fs::path path = tree_.journal() / name.name;
      writeFile(tree_.tree().root() / "other-file", std::string_view("{}"));
      const Planted planted = plant(entry, path, tree_.tree().root() / "outside", tree_.tree().root() / "other-file");
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          name.read();
          ADD_FAILURE() << "read what is no regular file";
        } catch (const ApplicationFinderLayerFailure& failure) {
          EXPECT_EQ(failure.code(), 111);
          EXPECT_NE(failure.message().find(leftInPlace(path, entry)), std::string::npos)
              << failure.message();
        }
      }
      EXPECT_TRUE(sameObject(path, planted.status));
      EXPECT_EQ(platform::stringFromBytes(readFile(tree_.tree().root() / "outside")), planted.outsideBytes);
      fs::remove_all(path);
      fs::remove(tree_.tree().root() / "other-file");
    }
  }
}

// --- The service manager's files and the daemon's log ------------------------------------------------------------

namespace sm = platform::servicemanagement;

constexpr const char* kPlistName = "orvex.Quillet.IconHelper.plist";
constexpr const char* kLabel = "orvex.Quillet.IconHelper";

// A system root with its installed application, whose launch daemon the stand-in registers.
struct ServiceWorld {
  TemporaryTree tree;
  platform::Paths paths{tree.root() / "root", tree.root() / "user"};
  fs::path bundle = paths.systemRoot() / "Applications" / "Quillet.app";

  ServiceWorld() {
    fs::create_directories(bundle / "Contents" / "Library" / "HelperTools");
    fs::create_directories(bundle / "Contents" / "Library" / "LaunchDaemons");
    writeFile(bundle / "Contents" / "Library" / "HelperTools" / "QuilletHelper", std::string_view("#!/bin/sh\n"), 0755);
    writeFile(bundle / "Contents" / "Library" / "LaunchDaemons" / kPlistName, std::string_view(plist()), 0644);
    fs::create_directories(registrations());
    fs::create_directories(paths.libraryLaunchDaemons());
  }
  static std::string plist() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Label</key><string>orvex.Quillet.IconHelper</string>\n"
           "<key>BundleProgram</key><string>Contents/Library/HelperTools/QuilletHelper</string>\n"
           "<key>MachServices</key><dict><key>orvex.Quillet.IconHelper</key><true/></dict>\n</dict>\n</plist>\n";
  }
  fs::path registrations() const { return sm::registrationDirectory(paths); }
  sm::DaemonService service(uid_t caller = 0) const {
    sm::DaemonServiceOptions options;
    options.callerUid = caller;
    return sm::DaemonService::daemonServiceWithPlistName(paths, bundle, kPlistName, options);
  }
  UniqueFd open(const fs::path& directory) const {
    return UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
};

std::string movedAsideSentence(const fs::path& path, const Entry& entry, const std::string& aside) {
  const std::string cause = entry.cause;
  return path.string() + " is " + cause + (cause.starts_with("a file ") ? "" : ", not a regular file") +
         "; it was moved aside as " + aside;
}

// Checks that the planted object lies, unchanged and unfollowed, at exactly one second name beside `path` (a planted
// folder with its contents) and answers that name; empty when there is none.
std::string expectKeptAsideOnce(const fs::path& path, const Planted& planted, const fs::path& outside) {
  const std::vector<std::string> kept = setAsideNames(path.parent_path(), path.filename().string());
  EXPECT_EQ(kept.size(), 1u) << "kept aside exactly once";
  if (kept.empty()) return {};
  EXPECT_TRUE(sameObject(path.parent_path() / kept.front(), planted.status)) << "the planted object itself";
  if (S_ISDIR(planted.status.st_mode)) {
    EXPECT_EQ(platform::stringFromBytes(readFile(path.parent_path() / kept.front() / "inside")), "kept");
  }
  EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "never followed or written";
  return kept.front();
}

// The same, and that the log says so; answers the sentence.
std::string expectMovedAside(const CapturedLog& log, const fs::path& path, const Entry& entry, const Planted& planted,
                             const fs::path& outside) {
  const std::string kept = expectKeptAsideOnce(path, planted, outside);
  if (kept.empty()) return {};
  const std::string sentence = movedAsideSentence(path, entry, kept);
  EXPECT_TRUE(log.sink->contains(sentence)) << "the log names the file, the cause and the second name";
  return sentence;
}

// A launch record of no process (past the largest process id): ending it ends nothing.
constexpr const char* kNoProcess = "999999999 17\n";

bool isSecondLink(const Entry& entry) { return std::string(entry.kind) == "second link of another file"; }

// A registration, the copy of the property list and a launch record: a regular file of one link at the name after
// the write, holding what was written.
void expectWritten(const fs::path& path, const std::string& fragment) {
  struct stat made {};
  ASSERT_EQ(::lstat(path.c_str(), &made), 0) << path;
  EXPECT_TRUE(S_ISREG(made.st_mode)) << path;
  EXPECT_EQ(made.st_nlink, 1u) << path;
  EXPECT_NE(platform::stringFromBytes(readFile(path)).find(fragment), std::string::npos) << path;
}

TEST(DaemonStoreDamageTable, TheServiceManagersFilesMoveWhatStandsAtTheirNamesAsideAndTheNextWriteSucceeds) {
  QUILLET_REQUIRE_ROOT();
  struct Name {
    const char* label;
    std::function<fs::path(const ServiceWorld&)> path;
    // The write that meets the entry; then what it wrote holds `fragment`.
    std::function<void(const ServiceWorld&)> write;
    std::string fragment;
  };
  const std::string pidTemporary = "." + std::string(kLabel) + ".pid.tmp-" + std::to_string(::getpid());
  const std::vector<Name> names = {
      {"registration", [](const ServiceWorld& w) { return w.registrations() / (std::string(kPlistName) + ".state"); },
       [](const ServiceWorld& w) { w.service().registerService(); }, "\"status\":\"enabled\""},
      {"copy of the property list", [](const ServiceWorld& w) { return w.paths.libraryLaunchDaemons() / kPlistName; },
       [](const ServiceWorld& w) { w.service().registerService(); }, "<key>Label</key>"},
      {"temporary of the registration",
       [](const ServiceWorld& w) {
         return w.registrations() / ("." + std::string(kPlistName) + ".state.tmp-" + std::to_string(::getpid()));
       },
       [](const ServiceWorld& w) { w.service().registerService(); }, ""},
      // The launch record: the look for a daemon left running (at the manager's start, at an unregistration
      // without a manager), then the record of the next start.
      {"launch record", [](const ServiceWorld& w) { return w.registrations() / (std::string(kLabel) + ".pid"); },
       [](const ServiceWorld& w) {
         w.service().registerService();
         const UniqueFd directory = w.open(w.registrations());
         EXPECT_EQ(sm::detail::stopRecordedDaemon(directory.get(), kLabel, std::chrono::seconds(5)), std::nullopt);
         sm::detail::publishAtomically(directory.get(), std::string(kLabel) + ".pid", kNoProcess, 0644);
       },
       kNoProcess},
      {"temporary of the launch record", [pidTemporary](const ServiceWorld& w) { return w.registrations() / pidTemporary; },
       [](const ServiceWorld& w) {
         w.service().registerService();
         const UniqueFd directory = w.open(w.registrations());
         sm::detail::publishAtomically(directory.get(), std::string(kLabel) + ".pid", kNoProcess, 0644);
       },
       ""},
  };
  for (const Name& name : names) {
    for (const Entry& entry : entries()) {
      SCOPED_TRACE(std::string(name.label) + ", " + entry.kind);
      const CapturedLog log;
      ServiceWorld world;
      const fs::path path = name.path(world);
      const fs::path outside = world.tree.root() / "outside";
      const Planted planted = plant(entry, path, outside);
      ASSERT_NO_THROW(name.write(world));
      if (isSecondLink(entry)) {
        // A regular file: the publication's rename gives the name a file of its own (a temporary's name is
        // removed as a leftover); the other name keeps its bytes.
        EXPECT_TRUE(setAsideNames(path.parent_path(), path.filename().string()).empty());
        EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes);
      } else {
        expectMovedAside(log, path, entry, planted, outside);
      }
      if (name.fragment.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "no temporary is left";
      } else {
        expectWritten(path, name.fragment);
      }
      // And later: the registration is enabled and ends as always.
      EXPECT_EQ(world.service().status(), sm::ServiceStatus::enabled);
      EXPECT_NO_THROW(world.service().unregisterService());
      EXPECT_EQ(world.service().status(), sm::ServiceStatus::notRegistered);
    }
  }
}

// The manager's sockets (its control socket, the daemons' readiness socket, each registration's service socket):
// what stands at one of their names and is no socket (a directory, a FIFO, a device, a symbolic link, a regular file,
// a second link of another file) is moved aside, unfollowed, as the very object, named in the manager's log, and the
// manager binds afresh and serves; a socket nobody listens on is replaced as a leftover; a socket another process
// serves is never touched (the manager refuses, naming the path).
struct ManagerSocket {
  const char* label;
  fs::path (*path)(const platform::Paths&);
  int type;
  // Whether the manager goes on without it (a service socket) or refuses to start (its own sockets).
  bool managerStartsWithout;
};

const std::vector<ManagerSocket>& managerSockets() {
  static const std::vector<ManagerSocket> table = {
      {"control socket", [](const platform::Paths& p) { return sm::detail::managerSocketPath(p); }, SOCK_STREAM, false},
      {"readiness socket", [](const platform::Paths& p) { return sm::detail::notifySocketPath(p); }, SOCK_DGRAM, false},
      {"service socket", [](const platform::Paths& p) { return platform::xpc::machServiceSocketPath(p, kLabel); },
       SOCK_STREAM, true},
  };
  return table;
}

// Whether a socket of `type` at `path` takes a connection (a stream socket listens, a datagram socket is bound).
bool takesConnection(const fs::path& path, int type) {
  const UniqueFd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A socket of `type` bound (and listening, for a stream socket) at `path`, served by the test.
UniqueFd servedSocket(const fs::path& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

// The manager of the world, started as the administrator starts it.
void startManager(testsupport::ScopedServiceManager& manager, const ServiceWorld& world) {
  manager.start(world.paths.systemRoot(), {}, QUILLET_SERVICE_MANAGER);
}

// The manager of the world run until it ends by itself (bounded: killed after two minutes): its status and notes.
std::pair<int, std::string> runManagerToItsEnd(const ServiceWorld& world) {
  const fs::path notes = world.tree.root() / "manager-notes";
  const std::string program = QUILLET_SERVICE_MANAGER;
  std::string root = "QUILLET_PLATFORM_ROOT=" + world.paths.systemRoot().string();
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int log = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    char* envp[] = {root.data(), path.data(), nullptr};
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  if (child <= 0) return {-1, ""};
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  pollfd ended{pidfd.get(), POLLIN, 0};
  if (::poll(&ended, 1, 120000) != 1) {
    ADD_FAILURE() << "the manager did not end";
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {status, platform::stringFromBytes(readFile(notes))};
}

// What the manager, once started, serves at every socket name: its control socket answers, the readiness socket is
// bound, the service socket listens.
void expectServing(const ServiceWorld& world) {
  EXPECT_TRUE(sm::serviceManagerRunning(world.paths));
  for (const ManagerSocket& socket : managerSockets()) {
    const fs::path path = socket.path(world.paths);
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << path;
    EXPECT_TRUE(S_ISSOCK(now.st_mode)) << path;
    EXPECT_TRUE(takesConnection(path, socket.type)) << path;
  }
}

// What can stand at a socket's name and is no socket: every entry of the table but the socket, and a regular file.
std::vector<Entry> entriesThatAreNoSocket() {
  std::vector<Entry> kinds;
  for (const Entry& entry : entries()) {
    if (std::string(entry.kind) != "socket") kinds.push_back(entry);
  }
  kinds.push_back({"regular file", "a regular file",
                   [](const fs::path& name, const fs::path&, const fs::path&) {
                     writeFile(name, std::string_view("a file"));
                   }});
  return kinds;
}

// Checks that the planted entry that was no socket lies, unchanged and unfollowed, at exactly one second name beside
// `path`; answers the sentence that names it ("<path> is <kind>, not a socket; it was moved aside as <name>").
std::string expectMovedAsideFromSocketName(const fs::path& path, const Entry& entry, const Planted& planted,
                                           const fs::path& outside) {
  const std::string kept = expectKeptAsideOnce(path, planted, outside);
  if (kept.empty()) return {};
  if (S_ISREG(planted.status.st_mode)) {
    EXPECT_EQ(platform::stringFromBytes(readFile(path.parent_path() / kept)),
              isSecondLink(entry) ? planted.outsideBytes : "a file");
  }
  const std::string cause = isSecondLink(entry) ? "a regular file" : entry.cause;
  return path.string() + " is " + cause + ", not a socket; it was moved aside as " + kept;
}

TEST(DaemonStoreDamageTable, WhatStandsAtTheManagersSocketNamesIsMovedAsideAndTheManagerServes) {
  QUILLET_REQUIRE_ROOT();
  for (const ManagerSocket& socket : managerSockets()) {
    for (const Entry& entry : entriesThatAreNoSocket()) {
      SCOPED_TRACE(std::string(socket.label) + ", " + entry.kind);
      ServiceWorld world;
      world.service().registerService();
      const fs::path path = socket.path(world.paths);
      fs::create_directories(path.parent_path());
      const fs::path outside = world.tree.root() / "outside";
      const Planted planted = plant(entry, path, outside);
      testsupport::ScopedServiceManager manager;
      ASSERT_NO_THROW(startManager(manager, world));
      const std::string sentence = expectMovedAsideFromSocketName(path, entry, planted, outside);
      ASSERT_FALSE(sentence.empty());
      EXPECT_EQ(occurrencesIn(manager.log(), sentence), 1) << "named once in the manager's log\n" << manager.log();
      expectServing(world);
      // And later: a manager started anew serves as always, with nothing more moved.
      manager.stop();
      ASSERT_NO_THROW(startManager(manager, world));
      expectServing(world);
      EXPECT_EQ(setAsideNames(path.parent_path(), path.filename().string()).size(), 1u);
    }
  }
}

TEST(DaemonStoreDamageTable, AtTheManagersSocketNamesAStaleSocketIsReplacedAndAServedOneNeverTouched) {
  QUILLET_REQUIRE_ROOT();
  for (const ManagerSocket& socket : managerSockets()) {
    SCOPED_TRACE(socket.label);
    {
      // Nobody listens: a leftover, replaced without a trace.
      ServiceWorld world;
      world.service().registerService();
      const fs::path path = socket.path(world.paths);
      fs::create_directories(path.parent_path());
      { const UniqueFd left = servedSocket(path, socket.type); }
      struct stat stale {};
      ASSERT_EQ(::lstat(path.c_str(), &stale), 0);
      testsupport::ScopedServiceManager manager;
      ASSERT_NO_THROW(startManager(manager, world));
      EXPECT_FALSE(sameObject(path, stale)) << "bound afresh";
      EXPECT_TRUE(setAsideNames(path.parent_path(), path.filename().string()).empty());
      expectServing(world);
    }
    {
      // Another process serves it: left to it, the manager refusing by the path.
      ServiceWorld world;
      world.service().registerService();
      const fs::path path = socket.path(world.paths);
      fs::create_directories(path.parent_path());
      const UniqueFd theirs = servedSocket(path, socket.type);
      struct stat served {};
      ASSERT_EQ(::lstat(path.c_str(), &served), 0);
      const std::string refusal = path.string() + " is a socket another process serves; it was left in place";
      testsupport::ScopedServiceManager manager;
      if (socket.managerStartsWithout) {
        ASSERT_NO_THROW(startManager(manager, world));
        EXPECT_TRUE(sm::serviceManagerRunning(world.paths));
        EXPECT_NE(manager.log().find("not serving " + std::string(kLabel) + ": " + refusal), std::string::npos)
            << manager.log();
      } else {
        // Run to its end (a ping at the control socket would wait on the test's socket, which never answers).
        const auto [status, notes] = runManagerToItsEnd(world);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << notes;
        EXPECT_NE(notes.find(refusal), std::string::npos) << notes;
      }
      EXPECT_TRUE(sameObject(path, served)) << "never touched";
      EXPECT_TRUE(takesConnection(path, socket.type)) << "still theirs";
      EXPECT_TRUE(setAsideNames(path.parent_path(), path.filename().string()).empty());
    }
  }
}

// The manager's log names each entry it moved aside once, whichever of its paths met it: an unusable entry at a
// registration's name (met when the registrations are read) and one at a socket's name (met when it binds).
TEST(DaemonStoreDamageTable, TheManagersLogNamesEachEntryMovedAsideOnce) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    if (isSecondLink(entry)) continue;  // a regular file at a registration's name is read as a registration
    SCOPED_TRACE(entry.kind);
    ServiceWorld world;
    world.service().registerService();
    const fs::path registration = world.registrations() / "orvex.Other.plist.state";
    const fs::path outside = world.tree.root() / "outside";
    const Planted planted = plant(entry, registration, outside);
    const fs::path control = sm::detail::managerSocketPath(world.paths);
    fs::create_directories(control.parent_path());
    const Planted atSocket = plant(entriesThatAreNoSocket().front(), control, world.tree.root() / "outside-2");
    testsupport::ScopedServiceManager manager;
    ASSERT_NO_THROW(startManager(manager, world));
    const std::string kept = expectKeptAsideOnce(registration, planted, outside);
    ASSERT_FALSE(kept.empty()) << manager.log();
    const std::string sentence = movedAsideSentence(registration, entry, kept);
    const std::string socketSentence =
        expectMovedAsideFromSocketName(control, entriesThatAreNoSocket().front(), atSocket, world.tree.root() / "outside-2");
    // Stopped first: every line it wrote is in its log.
    manager.stop();
    const std::string notes = manager.log();
    EXPECT_EQ(occurrencesIn(notes, sentence), 1) << notes;
    EXPECT_EQ(occurrencesIn(notes, socketSentence), 1) << notes;
    EXPECT_EQ(occurrencesIn(notes, "it was moved aside as"), 2) << notes;
  }
}

// --- The daemon's own listener (when no service manager passes it a socket) -------------------------------------

const std::string kListenerHealth = "16:" + std::string(64, 'e');

// A listener of the helper's protocol at `path` (as the daemon makes it) that answers every health check.
std::unique_ptr<platform::xpc::Listener> healthCheckListener(const fs::path& path) {
  return std::make_unique<platform::xpc::Listener>(
      path, contract::makeHelperXPCInterface(),
      [](const platform::xpc::PeerIdentity&) { return std::optional<std::string>(); },
      [](const std::string& selector, platform::xpc::Array, platform::xpc::ReplyHandle reply) {
        if (selector == contract::selectors::healthCheck) {
          reply.send({platform::xpc::Value(kListenerHealth), platform::xpc::Value()});
        } else {
          reply.send({platform::xpc::Value()});
        }
      });
}

// A real client at `path`: it connects, asks for a health check and is answered by the listener.
::testing::AssertionResult answersAHealthCheck(const fs::path& path) {
  try {
    const auto connection = platform::xpc::Connection::connect(
        path, contract::makeHelperXPCInterface(),
        [](const platform::xpc::PeerIdentity&) { return std::optional<std::string>(); });
    const platform::xpc::CallResult result =
        connection->call(std::string(contract::selectors::healthCheck), {}, std::chrono::seconds(60));
    if (!result.reply) {
      return ::testing::AssertionFailure() << (result.error ? result.error->description : std::string("no reply"));
    }
    const auto health = (*result.reply)[0].as<std::string>();
    if (!health || *health != kListenerHealth) return ::testing::AssertionFailure() << "another reply";
    return ::testing::AssertionSuccess();
  } catch (const platform::ErrorException& e) {
    return ::testing::AssertionFailure() << e.error().description;
  }
}

// Another process serving a socket at a path: python3 binds and listens there, says so, answers each connection
// with "python", and ends when its standard input closes (stop(), or the end of the peer's scope).
class PythonSocketServer final {
 public:
  PythonSocketServer() = default;
  PythonSocketServer(const PythonSocketServer&) = delete;
  PythonSocketServer& operator=(const PythonSocketServer&) = delete;
  ~PythonSocketServer() { stop(); }

  ::testing::AssertionResult start(const fs::path& path) {
    static const char* const script =
        "import os, select, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.bind(sys.argv[1])\n"
        "s.listen(8)\n"
        "print('listening', flush=True)\n"
        "while True:\n"
        "    ready, _, _ = select.select([s, 0], [], [])\n"
        "    if 0 in ready and not os.read(0, 1):\n"
        "        break\n"
        "    if s in ready:\n"
        "        c, _ = s.accept()\n"
        "        try:\n"
        "            c.sendall(b'python')\n"
        "        except OSError:\n"
        "            pass\n"
        "        c.close()\n";
    int toPeer[2], fromPeer[2];
    if (::pipe2(toPeer, O_CLOEXEC) != 0 || ::pipe2(fromPeer, O_CLOEXEC) != 0) {
      return ::testing::AssertionFailure() << "pipe failed";
    }
    const std::string pathText = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toPeer[0], 0);
      ::dup2(fromPeer[1], 1);
      ::execlp("python3", "python3", "-c", script, pathText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    toPeer_ = toPeer[1];
    fromPeer_ = fromPeer[0];
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    // Its first line, read as it comes (a pipe may give it in pieces).
    std::string said;
    while (said.size() < 32 && (said.empty() || said.back() != '\n')) {
      pollfd ready{fromPeer_, POLLIN, 0};
      char byte = 0;
      if (::poll(&ready, 1, 60000) != 1 || ::read(fromPeer_, &byte, 1) != 1) break;
      said += byte;
    }
    if (said != "listening\n") return ::testing::AssertionFailure() << "python3 did not listen: \"" << said << "\"";
    return ::testing::AssertionSuccess();
  }

  // Ends python3 and waits for it.
  void stop() {
    if (toPeer_ >= 0) ::close(toPeer_);
    toPeer_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (fromPeer_ >= 0) ::close(fromPeer_);
    fromPeer_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
};

// What a connection to the stream socket at `path` is first told ("" when it cannot connect).
std::string firstWordsAt(const fs::path& path) {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "";
  std::string words;
  char buffer[64];
  for (ssize_t n; (n = ::read(probe.get(), buffer, sizeof buffer)) > 0;) words.append(buffer, static_cast<std::size_t>(n));
  return words;
}

// The daemon's socket folder and name, in a folder as root makes it (root's, 0755).
struct ListenerWorld {
  TemporaryTree tree;
  fs::path folder = tree.makeDirectory("run/xpc", 0755);
  fs::path path = folder / kLabel;
  fs::path outside = tree.root() / "outside";
};

// Whatever stands at the listener's socket name and is no socket is moved aside as the very object (never
// followed, opened or removed), named once in the log with its kind and second name, and the listener binds afresh
// and serves a real client; a listener made later serves as well, with nothing more moved.
TEST(DaemonStoreDamageTable, TheDaemonsOwnListenerMovesAsideWhatIsNoSocketAtItsNameAndServes) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entriesThatAreNoSocket()) {
    SCOPED_TRACE(entry.kind);
    const CapturedLog log;
    ListenerWorld world;
    const Planted planted = plant(entry, world.path, world.outside);
    auto listener = healthCheckListener(world.path);
    ASSERT_NO_THROW(listener->activate());
    const std::string sentence = expectMovedAsideFromSocketName(world.path, entry, planted, world.outside);
    ASSERT_FALSE(sentence.empty());
    EXPECT_EQ(recordsHolding(log, sentence), 1) << "named once in the log";
    struct stat bound {};
    ASSERT_EQ(::lstat(world.path.c_str(), &bound), 0);
    EXPECT_TRUE(S_ISSOCK(bound.st_mode));
    EXPECT_TRUE(answersAHealthCheck(world.path));
    listener.reset();
    auto later = healthCheckListener(world.path);
    ASSERT_NO_THROW(later->activate());
    EXPECT_TRUE(answersAHealthCheck(world.path));
    EXPECT_EQ(setAsideNames(world.folder, kLabel).size(), 1u);
    EXPECT_EQ(recordsHolding(log, "it was moved aside as"), 1);
  }
}

// A socket nobody serves at the name is a leftover and replaced without a trace; one that another process (python3)
// serves is left to it, untouched and still its own, and the listen fails naming it, on every try; once that process
// has ended its socket is a leftover, and the listener serves.
TEST(DaemonStoreDamageTable, TheDaemonsOwnListenerReplacesAStaleSocketAndLeavesAServedOneToItsServer) {
  QUILLET_REQUIRE_ROOT();
  {
    SCOPED_TRACE("stale socket");
    const CapturedLog log;
    ListenerWorld world;
    { const UniqueFd left = servedSocket(world.path, SOCK_STREAM); }
    struct stat stale {};
    ASSERT_EQ(::lstat(world.path.c_str(), &stale), 0);
    auto listener = healthCheckListener(world.path);
    ASSERT_NO_THROW(listener->activate());
    EXPECT_TRUE(setAsideNames(world.folder, kLabel).empty());
    EXPECT_FALSE(log.sink->contains("moved aside"));
    EXPECT_TRUE(answersAHealthCheck(world.path)) << "bound afresh";
  }
  {
    SCOPED_TRACE("socket another process serves");
    const CapturedLog log;
    ListenerWorld world;
    PythonSocketServer python;
    ASSERT_TRUE(python.start(world.path));
    struct stat served {};
    ASSERT_EQ(::lstat(world.path.c_str(), &served), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto listener = healthCheckListener(world.path);
      try {
        listener->activate();
        ADD_FAILURE() << "listened where another process serves";
      } catch (const platform::ErrorException& e) {
        EXPECT_EQ(e.error().description,
                  world.path.string() + " is a socket another process serves; it was left in place.");
      }
    }
    EXPECT_TRUE(sameObject(world.path, served)) << "never touched";
    EXPECT_EQ(firstWordsAt(world.path), "python") << "still its server's";
    EXPECT_TRUE(setAsideNames(world.folder, kLabel).empty());
    python.stop();
    auto listener = healthCheckListener(world.path);
    ASSERT_NO_THROW(listener->activate());
    EXPECT_TRUE(answersAHealthCheck(world.path));
    EXPECT_TRUE(setAsideNames(world.folder, kLabel).empty());
  }
}

// The listener is privileged code: its folder's rules stay before anything at the name is looked at. A folder not
// owned by this process's user (root for the daemon), one its group or others may write to, or a symbolic link in
// its place is refused, and what stands at the name is left as it is.
TEST(DaemonStoreDamageTable, TheDaemonsOwnListenerStillRefusesAFolderOthersControlAndMovesNothing) {
  QUILLET_REQUIRE_ROOT();
  struct Folder {
    const char* label;
    std::function<void(const ListenerWorld&)> spoil;
    // What the refusal says after "... or is writable by its group or others".
    std::function<std::string(const ListenerWorld&)> detail;
  };
  const std::vector<Folder> folders = {
      {"owned by another user", [](const ListenerWorld& w) { ASSERT_EQ(::chown(w.folder.c_str(), 1000, 1000), 0); },
       [](const ListenerWorld&) { return std::string(); }},
      {"writable by others", [](const ListenerWorld& w) { ASSERT_EQ(::chmod(w.folder.c_str(), 0757), 0); },
       [](const ListenerWorld& w) { return " (" + w.folder.string() + " is writable by others)"; }},
      {"writable by its group", [](const ListenerWorld& w) { ASSERT_EQ(::chmod(w.folder.c_str(), 0775), 0); },
       [](const ListenerWorld& w) { return " (" + w.folder.string() + " is writable by its group)"; }},
  };
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.label);
    ListenerWorld world;
    const Planted planted = plant(entries().front(), world.path, world.outside);
    folder.spoil(world);
    auto listener = healthCheckListener(world.path);
    try {
      listener->activate();
      ADD_FAILURE() << "listened in a folder others control";
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error().description, "The service directory " + world.folder.string() +
                                           " or a directory above it is not owned by this user or root, or is "
                                           "writable by its group or others" +
                                           folder.detail(world) + ".");
    }
    EXPECT_TRUE(sameObject(world.path, planted.status)) << "nothing at the name was moved";
    EXPECT_EQ(platform::stringFromBytes(readFile(world.path / "inside")), "kept");
    EXPECT_TRUE(setAsideNames(world.folder, kLabel).empty());
  }
  {
    SCOPED_TRACE("a symbolic link in the folder's place");
    ListenerWorld world;
    const Planted planted = plant(entries().front(), world.path, world.outside);
    const fs::path linked = world.tree.root() / "run" / "linked";
    fs::create_directory_symlink(world.folder, linked);
    auto listener = healthCheckListener(linked / kLabel);
    try {
      listener->activate();
      ADD_FAILURE() << "listened through a symbolic link";
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error().description, "The service directory " + linked.string() +
                                           " or a directory above it is not owned by this user or root, or is "
                                           "writable by its group or others.");
    }
    EXPECT_TRUE(sameObject(world.path, planted.status)) << "nothing at the name was moved";
    EXPECT_TRUE(setAsideNames(world.folder, kLabel).empty());
  }
}

// A client looks at the manager's lock to tell whether a manager runs (registering, stopping the manager): what
// stands at its name and is no regular file is no manager, and the look neither waits on a FIFO nor opens through
// a link; only a manager or an unregistration, taking the lock, moves it aside (the lock table above).
TEST(DaemonStoreDamageTable, AClientsLookAtTheManagersLockNeverWaitsOnWhatStandsAtItsName) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.kind);
    ServiceWorld world;
    const fs::path lock = world.registrations() / sm::detail::kManagerLockName;
    const fs::path outside = world.tree.root() / "outside";
    const Planted planted = plant(entry, lock, outside);
    // In a child, so that a look that waits shows as a child that does not end (it is killed then).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        world.service().registerService();
        sm::stopServiceManager(world.paths, std::chrono::seconds(5));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(sm::serviceManagerRunning(world.paths) ? 3 : 0);
    }
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(pidfd);
    pollfd ended{pidfd.get(), POLLIN, 0};
    const bool endedInTime = ::poll(&ended, 1, 60000) == 1;
    if (!endedInTime) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(endedInTime) << "the look waited on what stands at the lock's name";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(world.service().status(), sm::ServiceStatus::enabled);
    EXPECT_TRUE(sameObject(lock, planted.status)) << "a look changes nothing";
    EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes);
  }
}

// An unregistration removes the copy of the property list: what stands at its name and is no regular file is moved
// aside instead (a directory there kept every unregistration from ending), and the next registration succeeds.
TEST(DaemonStoreDamageTable, AnUnregistrationMovesAsideWhatStandsAtTheCopyOfThePropertyList) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.kind);
    const CapturedLog log;
    ServiceWorld world;
    world.service().registerService();
    const fs::path copy = world.paths.libraryLaunchDaemons() / kPlistName;
    fs::remove(copy);
    const fs::path outside = world.tree.root() / "outside";
    const Planted planted = plant(entry, copy, outside);
    ASSERT_NO_THROW(world.service().unregisterService());
    EXPECT_EQ(world.service().status(), sm::ServiceStatus::notRegistered);
    if (isSecondLink(entry)) {
      EXPECT_TRUE(setAsideNames(copy.parent_path(), kPlistName).empty()) << "a regular copy is removed";
      EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "its other name is kept";
    } else {
      expectMovedAside(log, copy, entry, planted, outside);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_NO_THROW(world.service().registerService());
    expectWritten(copy, "<key>Label</key>");
  }
}

// An unregistration that meets what is no regular file at the registration's name says so (the caller is told the
// file and its cause), moves it aside, and the next registration succeeds; any user is told the file in the
// status's explanation until then.
TEST(DaemonStoreDamageTable, AnUnusableRegistrationIsNamedToTheCallerAndMovedAsideByItsNextWriter) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    if (isSecondLink(entry)) continue;  // a regular file: read as any registration
    SCOPED_TRACE(entry.kind);
    const CapturedLog log;
    ServiceWorld world;
    const fs::path state = world.registrations() / (std::string(kPlistName) + ".state");
    const Planted planted = plant(entry, state, world.tree.root() / "outside");
    const std::string cause = entry.cause;
    EXPECT_EQ(world.service(1000).statusExplanation(),
              "The Quillet Helper needs an administrator's approval: only root can register and start its launch "
              "daemon. Start Quillet once as root (for example with sudo), or install the systemd units of "
              "packaging/systemd. Its registration is unusable: " +
                  state.string() + " is " + cause + ", not a regular file.");
    EXPECT_EQ(world.service().statusExplanation(),
              "The Quillet Helper is not registered yet. Its registration is unusable: " + state.string() + " is " +
                  cause + ", not a regular file.");
    EXPECT_TRUE(sameObject(state, planted.status)) << "a look changes nothing";
    try {
      world.service().unregisterService();
      ADD_FAILURE() << "unregistered what is no registration";
    } catch (const platform::ErrorException& failure) {
      EXPECT_EQ(failure.error().code, sm::kJobNotFound);
      const auto kept = setAsideNames(world.registrations(), state.filename().string());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(failure.error().description, "The launch daemon " + std::string(kPlistName) +
                                                 " is not registered: " +
                                                 movedAsideSentence(state, entry, kept.front()) + ".");
    }
    expectMovedAside(log, state, entry, planted, world.tree.root() / "outside");
    EXPECT_NO_THROW(world.service().registerService());
    EXPECT_EQ(world.service().status(), sm::ServiceStatus::enabled);
    EXPECT_EQ(world.service().statusExplanation(), "");
  }
}

// The daemon's log (its standard error, opened by the service manager) and the login-items requests: whatever is
// at the name and is not a regular file of one link is moved aside, never followed or written into, and the log
// goes on in a fresh file of its own.
TEST(DaemonStoreDamageTable, ALogNeverWritesThroughWhatStandsAtItsNameButMovesItAside) {
  QUILLET_REQUIRE_ROOT();
  struct Log {
    const char* label;
    std::string name;
    // Opens and writes one line as its writer does; answers the line expected in the file.
    std::function<std::string(const ServiceWorld&, std::vector<std::string>& notes)> write;
  };
  const std::vector<Log> logs = {
      {"the daemon's log", std::string(kLabel) + ".log",
       [](const ServiceWorld& w, std::vector<std::string>& notes) {
         const UniqueFd directory = w.open(w.registrations());
         platform::UniqueFd log = sm::detail::openAppendedLog(directory.get(), std::string(kLabel) + ".log", notes);
         EXPECT_TRUE(log);
         EXPECT_EQ(::fcntl(log.get(), F_GETFL) & O_NONBLOCK, 0) << "the daemon's standard error blocks as a file";
         EXPECT_EQ(::write(log.get(), "daemon line\n", 12), 12);
         return std::string("daemon line\n");
       }},
      {"the login-items requests", "login-items-requests.log",
       [](const ServiceWorld& w, std::vector<std::string>&) {
         (void)sm::openSystemSettingsLoginItems(w.paths);
         return std::string("login items settings requested at ");
       }},
  };
  for (const Log& target : logs) {
    for (const Entry& entry : entries()) {
      SCOPED_TRACE(std::string(target.label) + ", " + entry.kind);
      const CapturedLog log;
      ServiceWorld world;
      const fs::path path = world.registrations() / target.name;
      const fs::path outside = world.tree.root() / "outside";
      const Planted planted = plant(entry, path, outside);
      // A FIFO with a reader would take whatever a writer opens it for: nothing may reach the reader.
      UniqueFd reader;
      if (S_ISFIFO(planted.status.st_mode)) {
        reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
      }
      std::vector<std::string> notes;
      const std::string line = target.write(world, notes);
      const std::string sentence = expectMovedAside(log, path, entry, planted, outside);
      // Named once: the shared stores log says it (in the manager, on its standard error, its log), and the
      // writer's notes, which the manager writes to the same log, do not say it again.
      EXPECT_EQ(recordsHolding(log, sentence), 1);
      EXPECT_TRUE(notes.empty()) << notes.front();
      expectWritten(path, line);
      if (reader) {
        char byte = 0;
        EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
      }
      // The next writer appends to the same fresh file, with no repair again.
      std::vector<std::string> again;
      (void)target.write(world, again);
      EXPECT_TRUE(again.empty());
      EXPECT_EQ(setAsideNames(world.registrations(), target.name).size(), 1u);
    }
  }
}

// The daemon's log rotates into "<name>.1": what stands there and is no regular file is moved aside first (a
// directory would make every rotation fail, anything else would be removed by the rename), and the new file's
// first line names it.
TEST(DaemonStoreDamageTable, TheDaemonLogsRotationMovesAsideWhatStandsAtItsSecondName) {
  QUILLET_REQUIRE_ROOT();
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.kind);
    TemporaryTree tree;
    const fs::path folder = tree.makeDirectory("logs");
    const fs::path path = folder / (std::string(kLabel) + ".log");
    const fs::path rotated = folder / (std::string(kLabel) + ".log.1");
    const fs::path outside = tree.root() / "outside";
    const Planted planted = plant(entry, rotated, outside);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    constexpr std::uint64_t kCap = 1024;
    const auto sink = daemon::RotatingLogSink::forDescriptor(fd.get(), kCap, false);
    ASSERT_TRUE(sink);
    const auto writeLine = [&](int i) {
      sink->write(platform::LogRecord{kLabel, "listener", platform::LogLevel::error,
                                      "line " + std::to_string(i) + " " + std::string(40, 'x')});
    };
    // Up to the first rotation: the file moved aside is then the regular file at the second name.
    int written = 0;
    while (written < 100 &&
           !(fs::is_regular_file(fs::symlink_status(rotated)) && !sameObject(rotated, planted.status))) {
      writeLine(written++);
    }
    ASSERT_LT(written, 100) << "the log rotated";
    const std::string afterRotation = platform::stringFromBytes(readFile(path));
    for (int i = written; i < 40; ++i) writeLine(i);
    if (isSecondLink(entry)) {
      // A regular file: replaced by the rotation as the file moved aside before; the other name keeps its bytes.
      EXPECT_TRUE(setAsideNames(folder, rotated.filename().string()).empty());
      EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes);
    } else {
      const auto kept = setAsideNames(folder, rotated.filename().string());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(sameObject(folder / kept.front(), planted.status));
      EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes);
      // The first line of the new file names it, then the line that made the log rotate.
      const std::string sentence = movedAsideSentence(rotated, entry, kept.front());
      EXPECT_EQ(afterRotation.rfind(std::string(kLabel) + ":stores error: " + sentence + "\n", 0), 0u) << afterRotation;
      EXPECT_NE(afterRotation.find("line " + std::to_string(written - 1) + " "), std::string::npos) << afterRotation;
    }
    struct stat made {};
    ASSERT_EQ(::lstat(rotated.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode)) << "the rotation went on";
    EXPECT_NE(platform::stringFromBytes(readFile(path)).find("line 39 "), std::string::npos) << "the log goes on";
    EXPECT_LE(fs::file_size(path), kCap);
  }
}

// --- The IconServices stand-in's own files ----------------------------------------------------------------------

// Its state's temporaries (a regular one is a writer's leftover, removed; anything else moved aside) and its index
// (what the rename would remove, or a directory that would keep the index from being written for good, moved
// aside first): the next write succeeds.
TEST(DaemonStoreDamageTable, TheIconServicesStandInMovesAsideWhatStandsAtItsStateTemporariesAndItsIndex) {
  QUILLET_REQUIRE_ROOT();
  namespace sim = platform::iconservices;
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.kind);
    const CapturedLog log;
    TemporaryTree tree;
    const fs::path outside = tree.root() / "outside";
    {
      SCOPED_TRACE("state temporary");
      const fs::path directory = tree.makeDirectory("state");
      sim::StateFile(directory).update([](sim::ServiceState&) { return true; }, [] { return sim::ServiceState::fresh(); });
      const fs::path temporary =
          directory / ("." + std::string(sim::kStateFileName) + "." + platform::makeUUIDString() + ".tmp");
      const fs::path leftover =
          directory / ("." + std::string(sim::kStateFileName) + "." + platform::makeUUIDString() + ".tmp");
      const Planted planted = plant(entry, temporary, outside);
      writeFile(leftover, std::string_view("half written"));
      sim::StateFile(directory).update([](sim::ServiceState& state) { ++state.sequence; return true; },
                                       [] { return sim::ServiceState::fresh(); });
      EXPECT_FALSE(fs::exists(leftover)) << "a writer's leftover is removed";
      if (isSecondLink(entry)) {
        EXPECT_FALSE(fs::exists(temporary)) << "a regular file there is a leftover";
        EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "its other name is kept";
      } else {
        expectMovedAside(log, temporary, entry, planted, outside);
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
      }
      const sim::StateFile::Reading reading = sim::StateFile(directory).read();
      ASSERT_EQ(reading.status, sim::StateFile::Status::loaded) << reading.problem;
      EXPECT_EQ(reading.state->sequence, sim::ServiceState::fresh().sequence + 1) << "the write went on";
    }
    {
      SCOPED_TRACE("index");
      const platform::Paths paths(tree.root() / "system", tree.root() / "Library");
      fs::create_directories(paths.systemRoot() / "Library" / "Caches");
      const auto services = sim::SimulatedIconServices::open(std::make_shared<platform::objc::Runtime>(), paths);
      const fs::path index = services->indexPath();
      ASSERT_TRUE(fs::is_regular_file(index));
      fs::remove(index);
      const Planted planted = plant(entry, index, outside);
      ASSERT_NO_THROW(services->rewriteIndex());
      if (isSecondLink(entry)) {
        EXPECT_TRUE(setAsideNames(index.parent_path(), "store.index").empty());
        EXPECT_EQ(platform::stringFromBytes(readFile(outside)), planted.outsideBytes) << "its other name is kept";
      } else {
        expectMovedAside(log, index, entry, planted, outside);
      }
      expectWritten(index, "index ");
    }
  }
}

// --- The daemon's two locks through the stores' shared lock table ------------------------------------------------

testsupport::LockedStore finderLayerLock() {
  testsupport::LockedStore store;
  store.label = "Finder-layer journal";
  store.lockName = kFinderLayerLockName;
  store.open = [](const fs::path& world) {
    const fs::path support = world / "Library" / "Application Support";
    fs::create_directories(support);
    { FinderLayerJournalFrame frame(support.string(), std::chrono::milliseconds(200)); }
    const fs::path journal = support / kFinderLayerProductDirectoryName / kFinderLayerJournalDirectoryName;
    fs::remove(journal / kFinderLayerLockName);
    return journal;
  };
  store.operations = {{"a writer's frame", [](const fs::path& journal, std::chrono::milliseconds bound) {
                         FinderLayerJournalFrame frame(journal.parent_path().parent_path().string(), bound);
                       }}};
  store.refused = [](const std::exception& refusal, const fs::path& lock) {
    const auto* failure = dynamic_cast<const ApplicationFinderLayerFailure*>(&refusal);
    ASSERT_NE(failure, nullptr) << refusal.what();
    EXPECT_EQ(failure->code(), 110) << failure->message();
    EXPECT_EQ(failure->underlyingErrno(), std::optional<std::int32_t>(EWOULDBLOCK)) << failure->message();
    struct stat named {};
    if (::lstat(lock.c_str(), &named) == 0 && !(S_ISREG(named.st_mode) && named.st_nlink == 1 &&
                                                (named.st_mode & 07777) == 0600 && named.st_uid == 0)) {
      EXPECT_NE(failure->message().find(lock.string() + " is "), std::string::npos) << "names the held entry";
    }
  };
  return store;
}

testsupport::LockedStore globalTransactionLock() {
  auto trees = std::make_shared<std::map<std::string, std::shared_ptr<EngineTree>>>();
  testsupport::LockedStore store;
  store.label = "global icon-cache transaction";
  store.lockName = ".icon-cache-global.lock";
  store.open = [trees](const fs::path&) {
    auto tree = std::make_shared<EngineTree>();
    { GlobalTransactionLockHandle lock = tree->makeStore().acquireGlobalTransactionLock(); }
    fs::remove(tree->quillet() / ".icon-cache-global.lock");
    (*trees)[tree->quillet().string()] = tree;
    return tree->quillet();
  };
  store.operations = {{"acquireGlobalTransactionLock", [trees](const fs::path& directory, std::chrono::milliseconds) {
                         GlobalTransactionLockHandle lock =
                             trees->at(directory.string())->makeStore().acquireGlobalTransactionLock();
                       }}};
  store.refused = [](const std::exception& refusal, const fs::path&) {
    const auto* failure = dynamic_cast<const IconCacheStoreFailure*>(&refusal);
    ASSERT_NE(failure, nullptr) << refusal.what();
    EXPECT_EQ(failure->code(), 99) << failure->message();
    EXPECT_TRUE(failure->message().starts_with("Another Quillet Helper is updating the global icon cache. Try again"))
        << failure->message();
  };
  return store;
}

// The service manager's lock, as the manager takes it at its start and an unregistration without a manager does.
testsupport::LockedStore serviceManagerLock() {
  testsupport::LockedStore store;
  store.label = "service manager";
  store.lockName = sm::detail::kManagerLockName;
  store.open = [](const fs::path& world) {
    const platform::Paths paths(world / "root", world / "user");
    (void)sm::detail::openRegistrationDirectory(paths, true);
    return sm::registrationDirectory(paths);
  };
  store.operations = {{"takeManagerLock", [](const fs::path& directory, std::chrono::milliseconds bound) {
                         const fs::path root = directory.parent_path().parent_path().parent_path().parent_path();
                         const platform::Paths paths(root, root.parent_path() / "user");
                         const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                         ASSERT_TRUE(fd);
                         (void)sm::detail::takeManagerLock(paths, fd.get(), bound);
                       }}};
  return store;
}

// The IconServices stand-in's state lock, as each writer of its state takes it.
testsupport::LockedStore iconServicesStateLock() {
  namespace sim = platform::iconservices;
  testsupport::LockedStore store;
  store.label = "IconServices state";
  store.lockName = sim::kStateLockName;
  store.open = [](const fs::path& world) {
    const fs::path directory = world / "iconservices";
    sim::StateFile(directory).update([](sim::ServiceState&) { return true; }, [] { return sim::ServiceState::fresh(); });
    fs::remove(directory / sim::kStateLockName);
    return directory;
  };
  store.operations = {{"a writer's update", [](const fs::path& directory, std::chrono::milliseconds bound) {
                         sim::StateFile(directory, bound)
                             .update([](sim::ServiceState& state) { ++state.sequence; return true; },
                                     [] { return sim::ServiceState::fresh(); });
                       }}};
  store.refused = [](const std::exception& refusal, const fs::path& lock) {
    const auto* busy = dynamic_cast<const sim::StateBusy*>(&refusal);
    ASSERT_NE(busy, nullptr) << refusal.what();
    EXPECT_EQ(std::string(busy->what()),
              "Another operation is still holding the lock \u201c" + lock.string() + "\u201d. Try again in a moment.");
  };
  store.afterRelease = [](const fs::path& directory) {
    const sim::StateFile::Reading reading = sim::StateFile(directory).read();
    EXPECT_EQ(reading.status, sim::StateFile::Status::loaded) << reading.problem;
  };
  return store;
}

class DaemonLocks : public ::testing::TestWithParam<testsupport::LockedStore (*)()> {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
  TemporaryTree tree_;
};

TEST_P(DaemonLocks, WhateverStandsAtTheLockNameIsMovedAsideOnceAndTheLockMadeAnew) {
  testsupport::checkHostileLockFiles(GetParam()(), tree_.root());
}

TEST_P(DaemonLocks, AnEntrySomeoneHoldsAtTheLockNameIsNeverMoved) {
  testsupport::checkHeldLockEntriesAreNeverMoved(GetParam()(), tree_.root());
}

TEST_P(DaemonLocks, ALockHeldElsewhereRefusesAndIsTakenOnceLetGo) {
  testsupport::checkLockHeldPastTheBound(GetParam()(), tree_.root());
}

std::string daemonLockName(const ::testing::TestParamInfo<testsupport::LockedStore (*)()>& info) {
  static const char* const names[] = {"FinderLayer", "GlobalIconCache", "ServiceManager", "IconServicesState"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Stores, DaemonLocks,
                         ::testing::Values(&finderLayerLock, &globalTransactionLock, &serviceManagerLock,
                                           &iconServicesStateLock),
                         daemonLockName);

TEST(DaemonStoreDamageTable, SetAsideNamesAreTold) {
  EXPECT_TRUE(isSetAsideEntryName(".finder-layer-global.lock.unsafe-20261220T011500Z"));
  EXPECT_TRUE(isSetAsideEntryName("x.unsafe-20261220T011500Z-12"));
  for (const char* other : {".unsafe-20261220T011500Z", "x.unsafe-20261220T0115Z", "x.unsafe-20261220T011500Z-",
                            "x.unsafe-20261220T011500Zx", "x.damaged-20261220T011500Z", "x.unsafe-2026122XT011500Z"}) {
    EXPECT_FALSE(isSetAsideEntryName(other)) << other;
  }
}

}  // namespace
}  // namespace quillet::helper::test
