// The shared store lock and keep-aside on real files: the repair of a planted lock file never lets two takers in
// nor moves a held lock file (threads and processes racing it), the keep-aside changes nothing of what it keeps,
// and the library store's lock is bounded and repaired like every other store's.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LibraryTestSupport.h"
#include "support/FlockHolder.h"
#include "library/DurableFiles.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"

namespace quillet::library {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The names come back sorted because a directory iterator promises no order. The prefix is matched
// as plain text, so "doc.json." finds the copies kept beside doc.json but not doc.json itself.
std::vector<std::string> namesStartingWith(const fs::path& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the takers of a lock saw while they held it, in memory shared by every thread and process of a test.
struct Witness {
  std::atomic<int> inside{0};
  std::atomic<int> twoInside{0};       // a taker found another one inside
  std::atomic<int> heldFileMoved{0};   // a holder's lock file was no longer the file at the name
  std::atomic<int> failures{0};        // a taker's call failed
  // Zero means that no round is open yet, which is why the forked takers count their rounds from
  // 1.
  std::atomic<int> round{0};
  // Runs on over the whole test and is not reset between rounds: with 4 takers, round 3 is over
  // when it reaches 12.
  std::atomic<int> done{0};
};

// One take of the lock through the taker's own folder descriptor, checked while held.
void takeOnce(const fs::path& directory, Witness& witness) {
  // An flock belongs to the open file description, so takers sharing one descriptor would not
  // conflict on the folder. Opening it anew here makes threads exclude each other just as
  // processes do.
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    ++witness.failures;
    return;
  }
  try {
    // The caller owns the returned descriptor and has to close it. A wait that outlasts the 20
    // seconds throws and is counted below as a failure, with the inside counter still untouched.
    const int fd = lockFileWithinBound("store.lock", folder, (directory / "store.lock").string(),
                                       std::chrono::milliseconds(20000));
    // fetch_add returns the value before the addition, so anything but 0 means that another taker
    // was already between this line and the matching fetch_sub.
    if (witness.inside.fetch_add(1) != 0) ++witness.twoInside;
    struct stat held {};
    struct stat named {};
    // Looks several times, yielding before each, to give racing takers a chance to replace the
    // file during the hold.
    for (int look = 0; look < 3; ++look) {
      std::this_thread::yield();
      // fstat describes the file that is locked, fstatat the object now at the name. Inode and
      // device together identify a file, and a link at the name must be compared as itself, not as
      // its target.
      if (::fstat(fd, &held) != 0 || ::fstatat(folder, "store.lock", &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        ++witness.heldFileMoved;
        break;
      }
    }
    // Has to come before the unlock: a taker admitted between an unlock and a later decrement
    // would still read 1 and be counted as a second one inside.
    witness.inside.fetch_sub(1);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  } catch (const std::exception&) {
    // Counted instead of thrown on, since an exception leaving a thread's function would end the
    // whole test program.
    ++witness.failures;
  }
  ::close(folder);
}

// Plants a symbolic link at the lock name (the lock file of the round before, if any, removed first).
void plantLink(const fs::path& directory) {
  std::error_code ignored;
  // Call this while no taker is inside, because removing a held lock file would itself show up as
  // a moved one. The name must also be free, or create_symlink throws.
  fs::remove(directory / "store.lock", ignored);
  fs::create_symlink(directory / "elsewhere", directory / "store.lock");
}

// The main thread is the extra party at both barriers. It plants the link before the start barrier
// lets the takers go together, and the end barrier keeps it from planting again until all six have
// released the lock.
TEST(StoreLockRepair, ThreadsRacingAPlantedLinkNeverHoldTogetherNorMoveAHeldLockFile) {
  const TempDir root;
  const fs::path directory = root.path() / "store";
  openPrivateDirectory(directory);
  constexpr int kTakers = 6;
  constexpr int kRounds = 150;
  Witness witness;
  std::barrier start(kTakers + 1);
  std::barrier end(kTakers + 1);
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        takeOnce(directory, witness);
        end.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    plantLink(directory);
    start.arrive_and_wait();
    end.arrive_and_wait();
  }
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(witness.twoInside.load(), 0);
  EXPECT_EQ(witness.heldFileMoved.load(), 0);
  EXPECT_EQ(witness.failures.load(), 0);
  // Each round moved the planted link aside, once, and nothing else.
  const auto aside = namesStartingWith(directory, "store.lock.unsafe-");
  // With 150 rounds there must be 150 names. More would mean that something besides the planted
  // link was moved, such as the regular file a faster taker had just made; fewer, that a link was
  // lost or left in place.
  EXPECT_EQ(aside.size(), static_cast<std::size_t>(kRounds));
  for (const auto& name : aside) EXPECT_TRUE(fs::is_symlink(directory / name)) << name;
  // The link's target is never created by the test, so it could exist only if a taker had created
  // its lock file through the link.
  EXPECT_FALSE(fs::exists(directory / "elsewhere")) << "the planted link was followed";
}

TEST(StoreLockRepair, ProcessesRacingAPlantedLinkNeverHoldTogetherNorMoveAHeldLockFile) {
  const TempDir root;
  const fs::path directory = root.path() / "store";
  openPrivateDirectory(directory);
  constexpr int kTakers = 4;
  constexpr int kRounds = 60;
  // The mapping must be MAP_SHARED: with a private one each forked child would count in its own
  // copy and the parent would see nothing.
  void* shared = ::mmap(nullptr, sizeof(Witness), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // Constructed before the first fork, so that each child starts with the counters already in
  // place and none constructs them again.
  auto* witness = new (shared) Witness;
  std::vector<pid_t> children;
  for (int i = 0; i < kTakers; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through the shared counters and leaves with _exit. Returning instead would
    // run the rest of this test, and the test runner after it, a second time in the child.
    if (pid == 0) {
      for (int round = 1; round <= kRounds; ++round) {
        while (witness->round.load() < round) ::usleep(100);
        takeOnce(directory, *witness);
        ++witness->done;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int round = 1; round <= kRounds; ++round) {
    plantLink(directory);
    // Opens the round, so it has to follow the planting. The wait after it holds back the next
    // planting until all four takers have come out of takeOnce.
    witness->round.store(round);
    while (witness->done.load() < round * kTakers) ::usleep(100);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(witness->twoInside.load(), 0);
  EXPECT_EQ(witness->heldFileMoved.load(), 0);
  EXPECT_EQ(witness->failures.load(), 0);
  EXPECT_EQ(namesStartingWith(directory, "store.lock.unsafe-").size(), static_cast<std::size_t>(kRounds));
  ::munmap(shared, sizeof(Witness));
}

TEST(StoreLockRepair, ARegularLockFileIsNotMovedAndAHeldFolderGuardBoundsTheWait) {
  const TempDir root;
  const fs::path directory = root.path() / "store";
  DirectoryDescriptor folder = openPrivateDirectory(directory);
  // A peer holding the folder's own flock (as a taker does for a moment) keeps every taker out: bounded.
  const int peer = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::flock(peer, LOCK_EX), 0);
  // The path argument "p" need not lead to the lock file, which is found by its name below the
  // folder descriptor.
  EXPECT_THROW(lockFileWithinBound("store.lock", folder.get(), "p", std::chrono::milliseconds(100)), LockWaitExpired);
  ::close(peer);
  // Closing the peer's descriptor dropped its flock, so the same call with the same short bound
  // now succeeds.
  const int fd = lockFileWithinBound("store.lock", folder.get(), "p", std::chrono::milliseconds(100));
  EXPECT_TRUE(namesStartingWith(directory, "store.lock.unsafe-").empty()) << "a regular lock file is not moved";
  ::close(fd);
}

// A forked child that changes its user after its parent took a lock takes locks in its own folder as that user:
// the lock file it makes is its user's, kept, not moved aside as another user's.
TEST(StoreLockRepair, AForkedChildOfAnotherUserKeepsTheLockFileItMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  const TempDir root;
  {
    // The parent's take has to come before the fork: whatever the process remembers of its user
    // from it is inherited by the child, which then runs as someone else.
    DirectoryDescriptor folder = openPrivateDirectory(root.path() / "parent");
    ::close(lockFileWithinBound("store.lock", folder.get(), "p", std::chrono::milliseconds(100)));
  }
  constexpr uid_t kOtherUser = 65534;
  const fs::path home = root.path() / "other";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
  // Lets the other user pass through the temporary root to its own folder without being able to
  // list the root.
  ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group ids go first, since a process that has given up root may no longer change them
    // freely.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(10);
    try {
      DirectoryDescriptor folder = openPrivateDirectory(home / "store");
      // The first round makes the lock file and the second meets it as an existing file, which is
      // where a comparison with the wrong user would move it aside. Closing the descriptor frees
      // the lock in between.
      for (int round = 0; round < 2; ++round)
        ::close(lockFileWithinBound("store.lock", folder.get(), "p", std::chrono::milliseconds(100)));
    } catch (...) {
      ::_exit(11);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no change of user, 11: the lock was not taken";
  EXPECT_TRUE(namesStartingWith(home / "store", "store.lock.unsafe-").empty());
  struct stat lockFile {};
  ASSERT_EQ(::stat((home / "store" / "store.lock").c_str(), &lockFile), 0);
  EXPECT_EQ(lockFile.st_uid, kOtherUser);
}

TEST(KeepAside, TheKeptObjectIsUnchangedItsModeIncluded) {
  const TempDir root;
  const fs::path directory = root.path() / "store";
  DirectoryDescriptor folder = openPrivateDirectory(directory);
  writeFile(directory / "doc.json", platform::byteView("{damaged"));
  ASSERT_EQ(::chmod((directory / "doc.json").c_str(), 0644), 0);
  const auto kept = keepDamagedFileAside("doc.json", folder.get(), "damaged");
  ASSERT_TRUE(kept);
  struct stat primary {};
  struct stat aside {};
  ASSERT_EQ(::lstat((directory / "doc.json").c_str(), &primary), 0);
  ASSERT_EQ(::lstat((directory / *kept).c_str(), &aside), 0);
  // The mask strips the file type: a regular file's st_mode of 0100644 becomes 0644.
  EXPECT_EQ(primary.st_mode & 07777, 0644u);
  // Both names exist and share one inode, so the kept object is a second name of the same file and
  // not a copy.
  EXPECT_EQ(aside.st_ino, primary.st_ino);
  // Met again, it is not kept twice.
  EXPECT_EQ(keepDamagedFileAside("doc.json", folder.get(), "damaged"), kept);
  EXPECT_EQ(namesStartingWith(directory, "doc.json.").size(), 1u);
}

TEST(InterruptedTemporaries, TheNextWriteOfTheSameStoreRemovesThemAndNothingElse) {
  const TempDir root;
  const fs::path directory = root.path() / "IconLibrary";
  fs::create_directories(directory);
  const std::string uuid = platform::makeUUIDString();
  const std::vector<std::string> leftovers = {".library-v1.json." + uuid + ".tmp",
                                              ".library-v1.backup.json." + platform::makeUUIDString() + ".tmp"};
  // Each of these misses the pattern of a temporary in one respect: no UUID, another document's
  // name, no leading dot.
  const std::vector<std::string> others = {".library-v1.json.not-a-uuid.tmp", ".other.json." + uuid + ".tmp",
                                           "library-v1.json." + uuid + ".tmp"};
  for (const auto& name : leftovers) writeFile(directory / name, platform::byteView("{\"cut"));
  for (const auto& name : others) writeFile(directory / name, platform::byteView("x"));
  // A link under a temporary's name was not made by a write: it stays.
  const std::string linked = ".library-v1.json." + platform::makeUUIDString() + ".tmp";
  fs::create_symlink(root.path() / "target", directory / linked);

  platform::UserDefaults defaults("orvex.Quillet", root.path() / "Preferences");
  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = directory;
  IconLibraryPersistence::Store store(configuration, defaults);
  IconLibrarySnapshot snapshot;
  snapshot.revision = 1;
  store.save(snapshot);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(directory / name))) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(directory / name)) << name;
  EXPECT_TRUE(fs::is_symlink(directory / linked));
  EXPECT_EQ(store.load().snapshot.revision, 1u);
}

TEST(LibraryStoreLock, AHeldLockGivesTheRetryableErrorAndHostileLockFilesAreRepaired) {
  const TempDir root;
  const fs::path directory = root.path() / "IconLibrary";
  const fs::path lock = directory / "library-v1.lock";
  platform::UserDefaults defaults("orvex.Quillet", root.path() / "Preferences");
  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = directory;
  configuration.lockWaitBound = std::chrono::milliseconds(200);
  IconLibraryPersistence::Store store(configuration, defaults);
  IconLibrarySnapshot snapshot;
  snapshot.revision = 1;
  store.save(snapshot);

  const fs::path elsewhere = root.path() / "elsewhere";
  const struct {
    const char* label;
    std::function<void()> plant;
  } forms[] = {
      {"symbolic link", [&] { fs::create_symlink(elsewhere, lock); }},
      {"symbolic link to a directory", [&] { fs::create_directory_symlink(root.path(), lock); }},
      {"directory", [&] { fs::create_directory(lock); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"hard link", [&] {
         writeFile(directory / "other", platform::byteView(""));
         fs::create_hard_link(directory / "other", lock);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.label);
    // Clears the lock file and what the previous form left aside, so that the count of one below
    // holds for each form by itself. remove_all is needed for the planted directory and does not
    // follow links.
    for (const auto& name : namesStartingWith(directory, "library-v1.lock")) fs::remove_all(directory / name);
    form.plant();
    // Loading comes before saving, so both meet the lock name in turn, yet just one object may end
    // up aside. The revision starts at 1 and rises by one per form, reaching 6 after the five
    // forms.
    EXPECT_EQ(store.load().snapshot.revision, snapshot.revision);
    snapshot.revision += 1;
    store.save(snapshot);
    EXPECT_FALSE(fs::exists(elsewhere));
    struct stat made {};
    ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    // A planted hard link has two names for its file, so a count of 1 shows that the lock is a new
    // file and not the one shared with "other".
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(namesStartingWith(directory, "library-v1.lock.unsafe-").size(), 1u);
  }

  // Skips just the part with a peer process; the planted forms above have been checked by then.
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  quillet::testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lock));
  for (const auto& [operation, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"load", [&] { store.load(); }}, {"save", [&] { store.save(snapshot); }}}) {
    SCOPED_TRACE(operation);
    try {
      call();
      ADD_FAILURE() << "the operation did not wait for the lock";
    } catch (const LockWaitExpired& error) {
      EXPECT_EQ(error.path(), lock.string());
      EXPECT_NE(std::string(error.what()).find("Try again"), std::string::npos) << error.what();
    }
  }
  peer.release();
  snapshot.revision += 1;
  // The operations that ran out of time must leave nothing behind that blocks the store: once the
  // peer lets go, the same store object saves and loads again.
  store.save(snapshot);
  EXPECT_EQ(store.load().snapshot.revision, snapshot.revision);
}

}  // namespace
}  // namespace quillet::library
