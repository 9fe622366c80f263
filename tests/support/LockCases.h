#pragma once
// The cases of a store's lock file, one table for every store that takes the stores' shared lock
// (platform/StoreLock.h). Each store supplies a small adapter (LockedStore): where its lock lives, the operations
// that take it, and the refusal it gives.
//  - checkHostileLockFiles: whatever stands at the lock's name (a symbolic link to nothing or to a file, a
//    directory, empty or not, a FIFO, a second link of another file, another user's file) is moved aside
//    unfollowed, exactly once, and the lock file is made anew: a regular file of one link, the effective user's,
//    mode 0600, which the next operations do not repair again and which is the very lock the store takes (held
//    through another open file description, it keeps the store out).
//  - checkHeldLockEntriesAreNeverMoved: whatever stands at the lock's name while another process (flock(1)) holds
//    it (the store's own lock file given a second link in its folder or elsewhere, or another owner; a planted
//    file of two links; a directory) is never moved or replaced: every operation is refused with the store's
//    retryable error and the held object stays at the name, so two holders at once are impossible; once the
//    holder lets go, it is moved aside once and the lock file made anew. A symbolic link to a held file is moved
//    aside (the held file, which is not at the name, is left alone) and the store takes a lock file of its own.
//  - checkLockHeldPastTheBound: another holder (flock(1), or another open file description of this process) keeps
//    the lock past the store's bound: every operation is refused with the store's retryable error; once the holder
//    lets go, the store's own checks run (nothing changed meanwhile, a later try passes).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/StoreLock.h"
#include "support/FlockHolder.h"

namespace quillet::testsupport {

struct LockedStore {
  struct Operation {
    std::string name;
    // Runs the operation on the store in the directory, waiting at most `bound` for the lock; a refusal is thrown.
    std::function<void(const std::filesystem::path& directory, std::chrono::milliseconds bound)> run;
    // False for an operation that never says it was refused (it is run by the repair cases only).
    bool reportsRefusal = true;
  };

  std::string label;
  std::string lockName;
  // Lays out the store's world below `world` (a fresh folder; the store's documents as its own tests want them)
  // and answers the directory that holds the lock file.
  std::function<std::filesystem::path(const std::filesystem::path& world)> open;
  // The operations that take the lock; the first is the one that meets (and repairs) what stands at its name.
  std::vector<Operation> operations;
  // Checks the refusal of an operation while the lock was held. Default: LockWaitExpired naming the lock file and
  // saying to try again.
  std::function<void(const std::exception& refusal, const std::filesystem::path& lock)> refused;
  // Optional: the store's own checks once the object planted at the lock's name was moved aside.
  std::function<void(const std::filesystem::path& directory, const std::string& form)> afterRepair;
  // Optional: the store's own checks once the holder let go (nothing changed meanwhile; a later try passes).
  std::function<void(const std::filesystem::path& directory)> afterRelease;
  std::chrono::milliseconds bound{200};
};

namespace lockcases {

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::filesystem::path> movedAside(const std::filesystem::path& directory,
                                                     const std::string& lockName) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(lockName + ".unsafe-")) found.push_back(entry.path());
  return found;
}

inline void expectRetryableLockError(const std::exception& refusal, const std::filesystem::path& lock) {
  const auto* expired = dynamic_cast<const platform::LockWaitExpired*>(&refusal);
  ASSERT_NE(expired, nullptr) << "not the retryable error: " << refusal.what();
  EXPECT_EQ(expired->path(), lock.string());
  EXPECT_NE(std::string(refusal.what()).find(lock.string()), std::string::npos) << refusal.what();
  EXPECT_NE(std::string(refusal.what()).find("Try again"), std::string::npos) << refusal.what();
}

// Runs the operation while the lock is held: it must be refused, with the store's refusal.
inline void expectRefused(const LockedStore& store, const LockedStore::Operation& operation,
                          const std::filesystem::path& directory) {
  SCOPED_TRACE(operation.name);
  const std::filesystem::path lock = directory / store.lockName;
  try {
    operation.run(directory, store.bound);
    ADD_FAILURE() << "the operation did not wait for the held lock";
  } catch (const std::exception& refusal) {
    if (store.refused) {
      store.refused(refusal, lock);
    } else {
      expectRetryableLockError(refusal, lock);
    }
  }
}

struct Hostile {
  const char* form;
  std::function<void(const std::filesystem::path& lock, const std::filesystem::path& elsewhere)> plant;
};

inline const std::vector<Hostile>& hostiles() {
  namespace fs = std::filesystem;
  static const std::vector<Hostile> forms = {
      {"symbolic link to nothing",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"symbolic link to a file",
       [](const fs::path& lock, const fs::path& elsewhere) {
         writeText(elsewhere, "not a lock");
         fs::create_symlink(elsewhere, lock);
       }},
      {"empty directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); }},
      {"FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      // A character device with the numbers of /dev/null (a FIFO again where this process may not make one).
      {"device",
       [](const fs::path& lock, const fs::path&) {
         if (::mknod(lock.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
           ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         }
       }},
      {"hard link",
       [](const fs::path& lock, const fs::path&) {
         writeText(lock.parent_path() / "other-file", "not a lock");
         fs::create_hard_link(lock.parent_path() / "other-file", lock);
       }},
      {"other owner",
       [](const fs::path& lock, const fs::path&) {
         writeText(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);  // run as root only
       }},
  };
  return forms;
}

struct HeldEntry {
  const char* form;
  // Plants the object at the lock's name (the store's lock file is already there) and answers the path that the
  // second holder locks.
  std::function<std::filesystem::path(const std::filesystem::path& lock, const std::filesystem::path& world)> plant;
  // Whether the held object stands at the lock's name (else a link to it does).
  bool heldAtTheName = true;
  bool needsRoot = false;
};

inline const std::vector<HeldEntry>& heldEntries() {
  namespace fs = std::filesystem;
  static const std::vector<HeldEntry> forms = {
      {"the lock file with a second link in its folder",
       [](const fs::path& lock, const fs::path&) {
         fs::create_hard_link(lock, lock.parent_path() / "second-link");
         return lock;
       }},
      {"the lock file with a second link elsewhere",
       [](const fs::path& lock, const fs::path& world) {
         fs::create_hard_link(lock, world / "second-link");
         return lock;
       }},
      {"the lock file of another owner",
       [](const fs::path& lock, const fs::path&) {
         EXPECT_EQ(::chown(lock.c_str(), 4242, 4242), 0);  // run as root only
         return lock;
       },
       true, true},
      {"a planted file of two links",
       [](const fs::path& lock, const fs::path& world) {
         fs::remove(lock);
         writeText(world / "planted", "not a lock");
         fs::create_hard_link(world / "planted", lock);
         return lock;
       }},
      {"a directory",
       [](const fs::path& lock, const fs::path&) {
         fs::remove(lock);
         fs::create_directories(lock / "inside");
         return lock;
       }},
      {"a symbolic link to a held file",
       [](const fs::path& lock, const fs::path& world) {
         fs::remove(lock);
         writeText(world / "held-elsewhere", "");
         fs::create_symlink(world / "held-elsewhere", lock);
         return world / "held-elsewhere";
       },
       false},
  };
  return forms;
}

inline ino_t inodeAt(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace lockcases

inline void checkHeldLockEntriesAreNeverMoved(const LockedStore& store, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(store.operations.empty());
  for (const lockcases::HeldEntry& entry : lockcases::heldEntries()) {
    if (entry.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(store.label + ", held: " + entry.form);
    const fs::path world = root / (store.label + "-held-" + entry.form);
    fs::create_directories(world);
    const fs::path directory = store.open(world);
    const fs::path lock = directory / store.lockName;
    // The store's own lock file, made by a first operation.
    ASSERT_NO_THROW(store.operations.front().run(directory, store.bound));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    const fs::path heldPath = entry.plant(lock, world);
    const ino_t held = lockcases::inodeAt(heldPath);
    const ino_t planted = lockcases::inodeAt(lock);
    ASSERT_NE(held, 0u);
    FlockHolder peer;
    ASSERT_TRUE(peer.take(heldPath.string()));

    if (entry.heldAtTheName) {
      // Held: refused as any held lock, and the held object stays where its holder took it.
      for (const LockedStore::Operation& operation : store.operations) {
        if (operation.reportsRefusal) lockcases::expectRefused(store, operation, directory);
      }
      EXPECT_EQ(lockcases::inodeAt(lock), held) << "the held object was moved or replaced";
      EXPECT_TRUE(lockcases::movedAside(directory, store.lockName).empty()) << "something held was moved aside";
      ASSERT_TRUE(peer.release());
    } else {
      // The link is no lock of the store's: moved aside unfollowed, and the store's new lock file is not the held one.
      EXPECT_NO_THROW(store.operations.front().run(directory, store.bound));
      EXPECT_NE(lockcases::inodeAt(lock), held);
      EXPECT_EQ(lockcases::inodeAt(heldPath), held) << "the held file was moved";
      ASSERT_TRUE(peer.release());
    }

    // Nobody holds it now: the first operation repairs the name once, keeping the planted object aside.
    EXPECT_NO_THROW(store.operations.front().run(directory, store.bound));
    struct stat made {};
    ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    const std::vector<fs::path> aside = lockcases::movedAside(directory, store.lockName);
    ASSERT_EQ(aside.size(), 1u) << "moved aside once";
    EXPECT_EQ(lockcases::inodeAt(aside.front()), planted) << "the planted object itself, moved aside";
    // And the new lock file is the one the store takes: held by flock(1), the store does not get in.
    FlockHolder second;
    ASSERT_TRUE(second.take(lock.string()));
    for (const LockedStore::Operation& operation : store.operations) {
      if (operation.reportsRefusal) lockcases::expectRefused(store, operation, directory);
    }
  }
}

inline void checkHostileLockFiles(const LockedStore& store, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(store.operations.empty());
  for (const lockcases::Hostile& hostile : lockcases::hostiles()) {
    if (std::string(hostile.form) == "other owner" && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(store.label + ", " + hostile.form);
    const fs::path world = root / (store.label + "-" + hostile.form);
    fs::create_directories(world);
    const fs::path directory = store.open(world);
    const fs::path lock = directory / store.lockName;
    const fs::path elsewhere = world / "elsewhere";
    hostile.plant(lock, elsewhere);
    struct stat planted {};
    ASSERT_EQ(::lstat(lock.c_str(), &planted), 0);

    EXPECT_NO_THROW(store.operations.front().run(directory, store.bound));
    if (std::string(hostile.form) == "symbolic link to a file") {
      EXPECT_EQ(lockcases::readText(elsewhere), "not a lock") << "the link was not followed";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the link was not followed";
    }
    if (std::string(hostile.form) == "hard link") {
      EXPECT_EQ(lockcases::readText(directory / "other-file"), "not a lock");
    }
    struct stat made {};
    ASSERT_EQ(::lstat(lock.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    const std::vector<fs::path> aside = lockcases::movedAside(directory, store.lockName);
    ASSERT_EQ(aside.size(), 1u) << "moved aside once";
    struct stat kept {};
    ASSERT_EQ(::lstat(aside.front().c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, planted.st_ino) << "the planted object itself, moved aside";
    if (store.afterRepair) store.afterRepair(directory, hostile.form);

    // The new lock file is not repaired again.
    for (const LockedStore::Operation& operation : store.operations) {
      SCOPED_TRACE(operation.name);
      EXPECT_NO_THROW(operation.run(directory, store.bound));
    }
    EXPECT_EQ(lockcases::movedAside(directory, store.lockName).size(), 1u) << "repaired once only";
    // And it is the lock the store takes: held through another open file description, the store does not get in.
    const int other = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    for (const LockedStore::Operation& operation : store.operations) {
      if (operation.reportsRefusal) lockcases::expectRefused(store, operation, directory);
    }
    ::close(other);
  }
}

inline void checkLockHeldPastTheBound(const LockedStore& store, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const bool byFlock : {true, false}) {
    SCOPED_TRACE(store.label + (byFlock ? ", held by flock(1)" : ", held by another open file description"));
    const fs::path world = root / (store.label + (byFlock ? "-held-by-flock" : "-held-here"));
    fs::create_directories(world);
    const fs::path directory = store.open(world);
    const fs::path lock = directory / store.lockName;
    FlockHolder peer;
    int held = -1;
    if (byFlock) {
      ASSERT_TRUE(peer.take(lock.string()));
    } else {
      held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    for (const LockedStore::Operation& operation : store.operations) {
      if (operation.reportsRefusal) lockcases::expectRefused(store, operation, directory);
    }
    if (byFlock) {
      EXPECT_TRUE(peer.release());
    } else {
      ::close(held);
    }
    // Released: the store's own checks, then the first operation goes through.
    if (store.afterRelease) store.afterRelease(directory);
    EXPECT_NO_THROW(store.operations.front().run(directory, store.bound)) << "released, the lock is taken";
  }
}

}  // namespace quillet::testsupport
