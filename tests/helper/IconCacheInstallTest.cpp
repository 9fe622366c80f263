// The install road of the icon-cache engine: what a complete install leaves, the order of its refusals, the
// global lock and store-directory gates, ownership overlap, header comparison, interrupted installs, and the
// four hardened behaviours (lock self-repair, exchange-only replacement, stranded temporary files, memo trust).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Crypto.h"
#include "platform/IconServicesStoreUnit.h"
#include "support/FlockHolder.h"

namespace quillet::helper::test {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so each test starts from its own tree. The
// install, restore and interruptInstall helpers also make a new IconCacheStore per call, so what
// one step hands to the next passes through the files in the tree and not through a store object.
class IconCacheInstallTest : public ::testing::Test {
 protected:
  // Root is needed because the tests give files to other users and groups and expect the lock to
  // belong to uid 0.
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }

  // A failure is not caught here. It ends a test that uses the call as preparation, and a test
  // that checks the call itself wraps it in EXPECT_NO_THROW. Tests that read stage timings or
  // inject faults call installBatch on their own store instead, because the store made here is
  // gone on return.
  void install(const std::vector<std::string>& uuids, const std::string& generation = kGeneration,
               const std::string& bundle = kBundle) {
    IconCacheStore store = tree.makeStore();
    store.installBatch(desiredRequest(uuids), bundle, generation, 1);
  }
  // Passing no expected entries is enough when the transaction has a manifest or a journal to go
  // by. Legacy backups without a manifest cannot be adopted this way, so tests for those call
  // restoreTransaction with the expected entries.
  void restore(const std::string& generation = kGeneration) {
    IconCacheStore store = tree.makeStore();
    store.restoreTransaction(kBundle, generation, std::nullopt);
  }
  // An install of these entries stopped (as by a crash) right after its afterWrites-th live write.
  void interruptInstall(const std::vector<std::string>& uuids, std::int64_t afterWrites) {
    IconCacheStore store = tree.makeStore();
    // The injection counts write attempts on live entries. With three entries and a value of 2,
    // the first two hold the requested image, the third still holds its original, and the install
    // journal stays in the transaction directory for the next store to find.
    store.injectedInstallInterruptionAfterWriteAttempt = afterWrites;
    EXPECT_STORE_FAILURE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96,
                         "A test-injected hard interruption occurred during install.");
  }
  // Hands back the failure itself, for tests that also look at additionalUserInfo or at the stage
  // names the store kept. Only IconCacheStoreFailure is caught, so an exception of another type
  // still ends the test. The caller passes the store because its state after the failure is often
  // checked too.
  IconCacheStoreFailure installFailure(IconCacheStore& store, std::map<std::string, platform::Bytes> entries,
                                       const std::string& bundle = kBundle, std::int64_t policy = 1,
                                       const std::string& generation = kGeneration) {
    try {
      store.installBatch(std::move(entries), bundle, generation, policy);
    } catch (const IconCacheStoreFailure& failure) {
      return failure;
    }
    ADD_FAILURE() << "the install succeeded";
    // No test expects code 0 or an empty message, so after an unexpected success the caller's own
    // comparisons fail as well.
    return IconCacheStoreFailure(0, "");
  }

  EngineTree tree;
};

// Leaves out the timings, which differ from run to run, and keeps the names in recorded order. For
// a refused install the list shows how far it got: a busy lock leaves just "validate", and missing
// entries leave "validate" and "ownership".
std::vector<std::string> stageNames(const IconCacheStore& store) {
  std::vector<std::string> names;
  for (const auto& [name, milliseconds] : store.lastInstallStageMilliseconds) names.push_back(name);
  return names;
}

TEST_F(IconCacheInstallTest, FreshInstallWritesEveryEntryWithIconServicesOwnershipAndCommitsTheTransaction) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  IconCacheStore store = tree.makeStore();
  // Called on a local store and not through the helper, because the stage timings checked next
  // live in the store object.
  store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);

  EXPECT_EQ(stageNames(store), (std::vector<std::string>{"validate", "ownership", "preflight", "headers", "write"}));
  EXPECT_NE(store.installStageSummary().find("validate="), std::string::npos);
  // Units are numbered from 1 while the vector starts at 0, so entry 0 is compared with
  // desiredUnit(1) and originalUnit(1). The live file must hold the requested image and the file
  // of the same name in the transaction directory the bytes it replaced.
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))));
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link left in place of the entry would show up
    // with its own type bits and mode instead of those of its target.
    ASSERT_EQ(::lstat((tree.store() / (uuids[i] + ".isdata")).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kIconServicesTestUID);
    EXPECT_EQ(status.st_gid, kAdminTestGID);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(tree.transaction() / (uuids[i] + ".isdata")), originalUnit(static_cast<unsigned>(i + 1)));
  }
  // The list is the complete expected content of the directory: the manifest and one backup per
  // entry. A leftover journal or temporary file would therefore make the comparison fail, which
  // checking each expected file for existence would not do.
  std::vector<std::string> expectedRecords = {".transaction-v1.json"};
  for (const auto& uuid : uuids) expectedRecords.push_back(uuid + ".isdata");
  std::sort(expectedRecords.begin(), expectedRecords.end());
  EXPECT_EQ(sortedNames(tree.transaction()), expectedRecords) << "no journal and no temporary file remains";
  for (const auto& name : sortedNames(tree.store())) EXPECT_FALSE(name.starts_with(".kavro-")) << name;

  // readTransactionManifest takes an open directory and not a path, so the test opens the
  // transaction directory itself. UniqueFd closes it at the end of the test.
  UniqueFd transaction(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto manifest = readTransactionManifest(transaction.get(), kBundle);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->schemaVersion, 3);
  EXPECT_EQ(manifest->entryUUIDs, uuids);
  EXPECT_EQ(manifest->targetGenerationIdentifier, kGeneration);
  EXPECT_EQ(manifest->ownershipSafetyPolicyVersion, 1);
  // A fatal check, because the loop below dereferences the optional.
  ASSERT_TRUE(manifest->installedEntrySHA256);
  // The manifest records digests of the installed bytes, not of the originals. A missing UUID
  // would make at() throw and so fail the test as well.
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(manifest->installedEntrySHA256->at(uuids[i]), platform::sha256Hex(desiredUnit(static_cast<unsigned>(i + 1))));

  // The lock file outlives the install. Regular type, mode 0600, owner root and a single link are
  // the properties that later acquisitions look for;
  // LockFileStatesAreMovedAsideOrFinishedAsTheirOriginAllows breaks them one at a time.
  struct stat lock {};
  ASSERT_EQ(::lstat((tree.quillet() / ".icon-cache-global.lock").c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_nlink, 1u);
}

TEST_F(IconCacheInstallTest, ReinstallRestoreAndInstallAgainEachComplete) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  install(uuids);
  // At this point the live entries already hold the requested image. If the second install backed
  // them up again, the originals would be lost, and the restore below would bring back desiredUnit
  // instead of originalUnit.
  install(uuids);
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))));
  restore();
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1))));
  // The receipt is all that a finished restore leaves. It tells the next restore that there is
  // nothing more to put back, and the next install that it has to take new backups.
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
  restore();  // a second restore only repeats the clean-up
  install(uuids);
  EXPECT_EQ(tree.live(uuids[0]), std::optional(desiredUnit(1)));
  // The backup was gone after the restore, so this one was made by the last install, from the live
  // original that the restore had put back.
  EXPECT_EQ(readFile(tree.transaction() / (uuids[0] + ".isdata")), originalUnit(1));
}

TEST_F(IconCacheInstallTest, AReinstallHoldsNoOriginalsBytesBesideTheLiveEntriesItReplaces) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  install(uuids);
  // An outer scope keeps what the reinstall left in the memo.
  DigestMemoScope outer;
  IconCacheStore store = tree.makeStore();
  // The variant 0x03 gives bytes that differ from the image already installed, so the live entries
  // visibly change while the backups must stay as the first install made them.
  store.installBatch(desiredRequest(uuids, 0x03), kBundle, kGeneration, 1);
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    const auto index = static_cast<unsigned>(i + 1);
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(index, 0x03)));
    EXPECT_EQ(readFile(tree.transaction() / (uuids[i] + ".isdata")), originalUnit(index));
    EXPECT_EQ(memoisedBytes(originalUnit(index)), nullptr) << "the original backup was read for its digest only";
  }
}

TEST_F(IconCacheInstallTest, RefusalsComeInTheirOrderBeforeAnythingIsTouched) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  IconCacheStore store = tree.makeStore();
  // One refusal: the arguments for installBatch and the code and message that must come back.
  struct Case {
    std::map<std::string, platform::Bytes> entries;
    std::string bundle;
    std::int64_t policy;
    std::string generation;
    std::int64_t code;
    std::string message;
  };
  std::map<std::string, platform::Bytes> tooMany;
  // 65 entries are one more than the limit of 64, while each UUID and each unit is well formed, so
  // only the count can be at fault.
  for (unsigned i = 1; i <= 65; ++i) tooMany[uuidNumber(i)] = desiredUnit(i);
  // The UUID has the right shape and is wrong only in its lower-case letters, which shows that
  // names are compared in upper case and not folded.
  std::map<std::string, platform::Bytes> lowerCase = {{"aaaaaaaa-0000-4000-8000-000000000000", desiredUnit(1)}};
  // The earlier cases break several rules at once, so the code that comes back shows which check
  // runs first. The first has an unsupported policy and a bad bundle identifier and must give 97,
  // not 27. The second has a bad bundle identifier and no entries and must give 27, not 10. The
  // last two break a single rule each.
  const Case cases[] = {
      {desiredRequest(uuids), "bad bundle", 2, kGeneration, 97, "The client icon-cache ownership safety policy is unsupported."},
      {{}, "bad bundle", 1, kGeneration, 27, "The application bundle identifier contains unsupported characters."},
      {{}, "a..b", 1, kGeneration, 26, "The application bundle identifier is invalid."},
      {{}, kBundle, 1, "ABC", 93, "The target application generation identifier is invalid."},
      {{}, kBundle, 1, kGeneration, 10, "The icon cache request must contain between 1 and 64 entries."},
      {tooMany, kBundle, 1, kGeneration, 10, "The icon cache request must contain between 1 and 64 entries."},
      {lowerCase, kBundle, 1, kGeneration, 13, "An icon cache entry has an invalid UUID filename."},
  };
  // All cases go through the same store, so each refusal must also leave that object fit for the
  // next call.
  for (const Case& c : cases) {
    IconCacheStoreFailure failure = installFailure(store, c.entries, c.bundle, c.policy, c.generation);
    EXPECT_EQ(failure.code(), c.code) << failure.message();
    EXPECT_EQ(failure.message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(tree.quillet())) << "no refusal before the lock creates anything";
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
}

TEST_F(IconCacheInstallTest, NotRunningAsRootFailsFirstAndKeepsThePreviousStageTimings) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  IconCacheStore store = tree.makeStore();
  // Fills the stage timings with a finished run. The refused call below must leave exactly these
  // values, which shows that the root check comes before the timings are reset.
  store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
  const auto before = store.lastInstallStageMilliseconds;
  // The lambda reports through its return value: 0 for the right failure with unchanged timings, 1
  // for another failure or changed timings, and 2 when the install succeeded without root. Only 0
  // passes.
  const int status = runAsNobody([&] {
    try {
      store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    } catch (const IconCacheStoreFailure& failure) {
      return failure.code() == 25 && failure.message() == "The Quillet Helper must run as root." &&
                     store.lastInstallStageMilliseconds == before
                 ? 0
                 : 1;
    }
    return 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(IconCacheInstallTest, MissingEntriesAreReportedWithTheirUUIDsAndChangeNothing) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  // The middle entry is removed, so the reported UUID must come from looking at each entry and
  // cannot just be the first or last of the request.
  tree.removeLive(uuids[1]);
  IconCacheStore store = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 19);
  EXPECT_EQ(failure.message(),
            "macOS has not cached all required icon representations (1 missing). No icon cache entries were changed; "
            "the request may be retried after the app icon is materialized.");
  EXPECT_EQ(failure.additionalUserInfo()[kIconCacheFailureKindKey], "requestedEntriesMissing");
  // The UUIDs travel as a JSON array beside the message, which only gives their number, so a
  // caller can tell which entries to have materialized before it retries.
  EXPECT_EQ(failure.additionalUserInfo()[kMissingIconCacheEntryUUIDsKey], nlohmann::json::array({uuids[1]}));
  // The list ends with "ownership", so the missing entry was found before the preflight stage was
  // recorded as done and before headers were compared or anything was written.
  EXPECT_EQ(stageNames(store), (std::vector<std::string>{"validate", "ownership"}));
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
}

TEST_F(IconCacheInstallTest, NonRegularLiveEntriesAreRejected) {
  const auto uuids = entryUUIDs(1);
  // Variant 0 plants a symbolic link and variant 1 a directory under the entry's name. No live
  // entry was materialized beforehand, so the planted object is the only thing there.
  for (int variant = 0; variant < 2; ++variant) {
    const auto path = tree.store() / (uuids[0] + ".isdata");
    // In the second round this removes the link planted in the first. remove_all deletes the link
    // itself and does not follow it, and it accepts a path that does not exist, as in the first
    // round.
    std::filesystem::remove_all(path);
    if (variant == 0) {
      // The target is an existing regular file, so a check that followed the link would accept the
      // entry. The refusal shows that the link itself is examined.
      ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    }
    IconCacheStore store = tree.makeStore();
    IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
    EXPECT_EQ(failure.code(), 51) << failure.message();
  }
}

TEST_F(IconCacheInstallTest, HeaderMismatchIsRefusedBeforeAnyRecordIsWritten) {
  const auto uuids = entryUUIDs(1);
  platform::storeunit::UnitImage image;
  // A picture of 2 by 2 at scale 1 has four pixels, and the 16 bytes give four bytes to each. The
  // unit is thus well formed in itself and can only fail the comparison with the header of the
  // requested unit.
  image.logicalWidth = 2;
  image.logicalHeight = 2;
  image.scale = 1;
  image.pixels = platform::Bytes(16, 0x33);
  tree.writeLive(uuids[0], platform::storeunit::makeTabulatedUnit(0, 1, image));
  IconCacheStore store = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 15);
  EXPECT_EQ(failure.message(), "Icon cache entry " + uuids[0] +
                                   " does not match the live macOS store-unit header. No icon cache entries were "
                                   "changed.");
  // The header comparison runs before the transaction directory is made, so a refused request
  // leaves no backup or journal that a later install would have to settle.
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
}

TEST_F(IconCacheInstallTest, OverlapWithAnotherApplicationsTransactionIsRefusedWithTheSharedUUIDs) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  // The other application now holds entries 1 and 2. The request below asks for 0 and 1, so
  // exactly one UUID is shared, and that is the one the failure must name.
  install({uuids[1], uuids[2]}, kGeneration, "other.vendor.App");
  IconCacheStore store = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(store, desiredRequest({uuids[0], uuids[1]}));
  EXPECT_EQ(failure.code(), 98);
  EXPECT_EQ(failure.message(),
            "Icon cache UUID ownership overlaps another active or retired transaction (alpha.beta.App and "
            "other.vendor.App, 1 shared). Quillet made no changes and preserved every backup for ordered recovery.");
  EXPECT_EQ(failure.additionalUserInfo()[kRequestedOperationIdentifierKey], kBundle);
  EXPECT_EQ(failure.additionalUserInfo()[kConflictingOperationIdentifierKey], "other.vendor.App");
  EXPECT_EQ(failure.additionalUserInfo()[kOverlappingEntryUUIDsKey], nlohmann::json::array({uuids[1]}));
  // Entry 0 belongs to nobody else and is still left alone: one shared UUID refuses the whole
  // request, not just the shared entry.
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
}

TEST_F(IconCacheInstallTest, ASecondProcessHoldingTheLockIsRefusedWithoutWaiting) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  install(uuids);  // creates the lock file
  // flock(1) plays the other daemon: it holds the lock until its stdin closes.
  const std::string lockPath = (tree.quillet() / ".icon-cache-global.lock").string();
  testsupport::FlockHolder peer;
  // A fatal check, because without a peer that really holds the lock the install below would
  // succeed and the refusal would not be tested.
  ASSERT_TRUE(peer.take(lockPath));
  IconCacheStore store = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 99);
  EXPECT_EQ(failure.message(), "Another Quillet Helper is updating the global icon cache. Try again after it finishes.");
  // The lock is asked for after the request has been validated and before ownership is examined,
  // so a busy lock leaves only the first stage in the list.
  EXPECT_EQ(stageNames(store), std::vector<std::string>{"validate"});
  peer.release();
  EXPECT_NO_THROW(install(uuids)) << "after the other process released the lock";
}

TEST_F(IconCacheInstallTest, LockFileStatesAreMovedAsideOrFinishedAsTheirOriginAllows) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  ::mkdir(tree.quillet().c_str(), 0700);
  const auto lockPath = tree.quillet() / ".icon-cache-global.lock";
  // One state in which the lock file may be found, the function that creates it, and the outcome.
  // In both outcomes a root-owned file of mode 0600 with one link ends up at the name; the cases
  // differ in whether it is the planted file or a new one.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool movedAside;  // else finished in place
  };
  const Case cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink("/tmp/elsewhere", lockPath.c_str()), 0); }, true},
      {"directory", [&] { ASSERT_EQ(::mkdir(lockPath.c_str(), 0700), 0); }, true},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); }, true},
      {"mode 0644", [&] { writeFile(lockPath, platform::Bytes{}, 0644); }, true},
      {"other owner", [&] { writeFile(lockPath, platform::Bytes{}, 0600, 65534, 0); }, true},
      {"second hard link",
       [&] {
         writeFile(lockPath, platform::Bytes{}, 0600);
         ASSERT_EQ(::link(lockPath.c_str(), (tree.quillet() / "extra").c_str()), 0);
       },
       true},
      // Root-created but never secured (a crash between creation and fchown/fchmod): finished, not moved.
      {"root 0400", [&] { writeFile(lockPath, platform::Bytes{}, 0400); }, false},
      {"root 0600 group 7", [&] { writeFile(lockPath, platform::Bytes{}, 0600, 0, 7); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rounds leave the new lock and the object moved aside, whose names share this prefix.
    // Clearing both starts each round without a lock file and makes the later count of one kept
    // object refer to this round alone.
    for (const auto& child : std::filesystem::directory_iterator(tree.quillet())) {
      if (child.path().filename().string().starts_with(".icon-cache-global.lock")) std::filesystem::remove_all(child);
    }
    // Left behind by the hard-link case. In the other rounds the file does not exist, which remove
    // reports by returning false and not by throwing.
    std::filesystem::remove(tree.quillet() / "extra");
    c.arrange();
    // The inode number is the identity of the planted object. Comparing it later tells a file that
    // was repaired in place from one that was moved aside and replaced.
    struct stat planted {};
    // A fatal assertion inside the arrange lambda only leaves the lambda. This one stops the test
    // if nothing was planted, since a missing lock file would simply be created and the case would
    // prove nothing.
    ASSERT_EQ(::lstat(lockPath.c_str(), &planted), 0);
    IconCacheStore store = tree.makeStore();
    {
      // The handle lives only in this block, so the lock is free again before the acquisition
      // further down.
      GlobalTransactionLockHandle held = store.acquireGlobalTransactionLock();
      // The lock taken is the one at the name: another open file description cannot take it meanwhile.
      int other = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(other, 0);
      // flock belongs to the open file description, so a second open conflicts even within one
      // process. LOCK_NB turns the conflict into an error; without it the test would wait for a
      // lock that it holds itself.
      EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
      ::close(other);
    }
    struct stat status {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_nlink, 1u);
    std::vector<std::string> kept;
    for (const auto& child : std::filesystem::directory_iterator(tree.quillet())) {
      const std::string name = child.path().filename().string();
      // Requires both the general form of a set-aside name and this particular prefix, so a file
      // moved aside under some other name would not be counted and the check for exactly one would
      // fail.
      if (isSetAsideEntryName(name) && name.starts_with(".icon-cache-global.lock.unsafe-")) kept.push_back(name);
    }
    if (!c.movedAside) {
      // A file that root created with too few permission bits or the wrong group is corrected
      // through its mode and group, so the inode stays the same and nothing is set aside.
      EXPECT_EQ(status.st_ino, planted.st_ino) << "finished in place";
      EXPECT_TRUE(kept.empty());
      continue;
    }
    // The planted object still exists under its new name, so its inode number cannot have been
    // reused and a different number does mean a new file.
    EXPECT_NE(status.st_ino, planted.st_ino);
    ASSERT_EQ(kept.size(), 1u) << "kept aside once";
    struct stat aside {};
    ASSERT_EQ(::lstat((tree.quillet() / kept.front()).c_str(), &aside), 0);
    // The same inode and the same mode show that the object was renamed, not copied or altered, so
    // whatever someone left at the name can still be inspected.
    EXPECT_EQ(aside.st_ino, planted.st_ino) << "the very object";
    EXPECT_EQ(aside.st_mode, planted.st_mode) << "unchanged";
    // The next acquisition takes the new lock without any repair.
    EXPECT_NO_THROW(store.acquireGlobalTransactionLock());
    struct stat again {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &again), 0);
    // A second repair would have replaced the file and changed the inode, so an equal number shows
    // that the repaired lock is accepted as it stands.
    EXPECT_EQ(again.st_ino, status.st_ino);
  }
}

// A lock file someone holds is never moved, whatever its link count: the acquisition is refused as busy (naming a
// file of more than one link) and the held file stays at the name; once the holder lets go it is moved aside.
TEST_F(IconCacheInstallTest, AHeldLockFileWithASecondLinkIsNeverMoved) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  install(uuids);  // creates the lock file
  const auto lockPath = tree.quillet() / ".icon-cache-global.lock";
  struct stat original {};
  // Keeps the inode of the lock that the first install made, to compare it once while the peer
  // holds the lock and once after the release.
  ASSERT_EQ(::lstat(lockPath.c_str(), &original), 0);
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lockPath.string()));
  // The link is added after the peer has taken the lock. The file then has two reasons against it,
  // being held and having a second link, and being held must decide.
  ASSERT_EQ(::link(lockPath.c_str(), (tree.quillet() / "extra").c_str()), 0);
  IconCacheStore store = tree.makeStore();
  EXPECT_STORE_FAILURE(store.acquireGlobalTransactionLock(), 99,
                       "Another Quillet Helper is updating the global icon cache. Try again after it finishes. " +
                           lockPath.string() + " is a file with 2 links; it was left in place.");
  struct stat still {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, original.st_ino);
  peer.release();
  // The second link is still there, so this acquisition finds a file that it may now move aside.
  // The returned handle is not kept, so the lock is free again for the install at the end.
  EXPECT_NO_THROW(store.acquireGlobalTransactionLock());
  struct stat made {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &made), 0);
  // The original file still has at least the name "extra", so its inode number is in use and
  // cannot be given to the new lock.
  EXPECT_NE(made.st_ino, original.st_ino);
  EXPECT_EQ(made.st_nlink, 1u);
  EXPECT_NO_THROW(install(uuids)) << "the store goes on";
}

TEST_F(IconCacheInstallTest, LockDirectoryModesAreRefusedOrFinished) {
  IconCacheStore store = tree.makeStore();
  ::mkdir(tree.quillet().c_str(), 0755);
  ::chmod(tree.quillet().c_str(), 0755);
  // Mode 0755 opens the directory to group and others and is refused. Mode 0500 gives them nothing
  // and only lacks the owner's write bit, so it is raised to 0700 below.
  EXPECT_STORE_FAILURE(store.acquireGlobalTransactionLock(), 48,
                       "An icon backup directory has unsafe ownership, type, or permissions.");
  ::chmod(tree.quillet().c_str(), 0500);  // what a narrow umask leaves of our own mkdir
  EXPECT_NO_THROW(store.acquireGlobalTransactionLock());
  struct stat status {};
  ASSERT_EQ(::stat(tree.quillet().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(IconCacheInstallTest, StoreDirectoryTrust) {
  IconCacheStore store = tree.makeStore();
  ::chmod(tree.store().c_str(), 01777);
  // Write permission for everyone is refused even with the sticky bit set, while 0775 passes:
  // writing by the group is accepted for this directory.
  EXPECT_STORE_FAILURE(store.openTrustedStoreDirectory(), 43, "A protected path component has unsafe ownership or permissions.");
  ::chmod(tree.store().c_str(), 0775);
  EXPECT_NO_THROW(store.openTrustedStoreDirectory());
  ::chown(tree.store().c_str(), 0, 0);
  // The mode is still the accepted 0775, so this refusal comes from the changed owner and group
  // alone.
  EXPECT_STORE_FAILURE_CODE(store.openTrustedStoreDirectory(), 43);
}

TEST_F(IconCacheInstallTest, SameRequestAfterAnInterruptedInstallResumesTheCommit) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  // Two of three writes were made: entries 0 and 1 hold the requested image and entry 2 its
  // original, which is the mixed state the next install has to complete.
  interruptInstall(uuids, 2);
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".install-v1.json"));
  EXPECT_EQ(tree.live(uuids[2]), std::optional(originalUnit(3)));
  install(uuids);
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))));
  // The journal must be gone once the install is complete; otherwise the next call would take the
  // transaction for an interrupted one.
  EXPECT_FALSE(std::filesystem::exists(tree.transaction() / ".install-v1.json"));
}

TEST_F(IconCacheInstallTest, OtherGenerationAfterAnInterruptedInstallRollsBackToTheOriginalsFirst) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  interruptInstall(uuids, 2);
  // Only the generation differs from the interrupted request. That is enough for the engine not to
  // resume: entries 0 and 1 go back to their originals first, and the new install then takes its
  // backups from those.
  install(uuids, kOtherGeneration);
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))));
    EXPECT_EQ(readFile(tree.transaction() / (uuids[i] + ".isdata")), originalUnit(static_cast<unsigned>(i + 1)))
        << "the backup is the original, not the bytes of the interrupted install";
  }
}

TEST_F(IconCacheInstallTest, EntryRemovedDuringAnInterruptedInstallIsRecoveredAndReported) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  interruptInstall(uuids, 2);
  // Entry 2 had not been written when the install stopped, so it is the original that disappears
  // here. IconServices may drop entries at any time, and recovery has to cope with a name that is
  // no longer there.
  tree.removeLive(uuids[2]);
  IconCacheStore next = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(next, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 19);
  // Code 19 also stands for entries missing at the start of a request. The failure kind tells the
  // two apart: here an interrupted install was rolled back first, so live entries did change
  // during the call.
  EXPECT_EQ(failure.additionalUserInfo()[kIconCacheFailureKindKey], "interruptedInstallRecoveredEntriesMissing");
  EXPECT_EQ(failure.additionalUserInfo()[kMissingIconCacheEntryUUIDsKey], nlohmann::json::array({uuids[2]}));
  EXPECT_TRUE(failure.message().starts_with("IconServices removed 1 cache entries during an interrupted install."));
  // Entries 0 and 1 held the requested image after the interruption. The call fails and yet puts
  // both back to their originals, so no half-installed set remains.
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
  EXPECT_EQ(tree.live(uuids[1]), std::optional(originalUnit(2)));
  EXPECT_FALSE(tree.live(uuids[2])) << "a removed entry is not recreated";
}

TEST_F(IconCacheInstallTest, AFailedWriteRollsBackTheEntriesWrittenBeforeIt) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  IconCacheStore store = tree.makeStore();
  // The third write attempt fails after two have succeeded, so the rollback has two entries to put
  // back. Unlike the injected interruption, this failure leaves the store running and able to undo
  // its work.
  store.injectedStoreWriteFailureAttempt = 3;
  EXPECT_STORE_FAILURE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 92,
                       "A test-injected icon cache write failed.");
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1))));
  EXPECT_NO_THROW(install(uuids)) << "the journal left behind is resumed";
  EXPECT_EQ(tree.live(uuids[2]), std::optional(desiredUnit(3)));
}

// The bytes a rollback puts back come from wherever they are kept: here the live entries hold an earlier
// install of the same generation, which neither the new request nor the original backups hold.
TEST_F(IconCacheInstallTest, AFailedReinstallRollsBackToTheImageInstalledBefore) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  install(uuids);
  IconCacheStore store = tree.makeStore();
  store.injectedStoreWriteFailureAttempt = 3;
  // The variant 0x07 matches neither the image installed before nor the originals. After the
  // failure each entry must hold the default variant again, so putting back the backups from the
  // transaction directory would be wrong.
  EXPECT_STORE_FAILURE(store.installBatch(desiredRequest(uuids, 0x07), kBundle, kGeneration, 1), 92,
                       "A test-injected icon cache write failed.");
  for (std::size_t i = 0; i < uuids.size(); ++i)
    EXPECT_EQ(tree.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))));
}

TEST_F(IconCacheInstallTest, AnEntryRewrittenByIconServicesAfterAnInterruptionIsPreserved) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  // After one write, entry 0 holds the requested image and entry 1 its original. These are the
  // states that the journal can account for.
  interruptInstall(uuids, 1);
  // Unit 99 is neither the original of entry 1 nor its requested image, so it stands for newer
  // content that IconServices wrote. Overwriting it would lose data of which there is no backup.
  platform::Bytes newer = originalUnit(99);
  tree.writeLive(uuids[1], newer);
  IconCacheStore next = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(next, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 94);
  EXPECT_EQ(failure.message(),
            "A live icon cache entry is outside the interrupted install's exact proven states. Quillet preserved it.");
  EXPECT_EQ(tree.live(uuids[1]), std::optional(newer));
}

TEST_F(IconCacheInstallTest, ReplacementNeverRecreatesAnEntryIconServicesDeletedMeanwhile) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  // IconServices deletes the first entry after the engine checked it exists and created its replacement, right
  // before the replacement is put in place (the second rename that names the entry: the first is its backup).
  int renamesOfFirst = 0;
  faults::beginTracking((tree.root() / ".stash").string());
  // The observer runs at each tracked file operation, which lets the test act between two steps of
  // one installBatch call. It captures local variables by reference, so tracking has to end before
  // they go out of scope.
  faults::setObserver([&](std::int64_t, const faults::Point& point) {
    if (point.kind == faults::PointKind::rename && point.name == uuids[0] + ".isdata" && ++renamesOfFirst == 2)
      tree.removeLive(uuids[0]);
  });
  IconCacheStore store = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
  faults::endTracking();
  // Proves that the deletion took place at the intended moment. If the engine named the entry in
  // fewer renames, the observer would never delete it and the test would not cover the race.
  EXPECT_EQ(renamesOfFirst, 2);
  EXPECT_EQ(failure.code(), 19) << failure.message();
  EXPECT_EQ(failure.additionalUserInfo()[kIconCacheFailureKindKey], "interruptedInstallRecoveredEntriesMissing");
  // A plain rename would have created the entry again. An exchange needs both names to exist, so
  // it fails once the entry is gone, and the loss is reported instead.
  EXPECT_FALSE(tree.live(uuids[0])) << "the deleted entry stays deleted";
  EXPECT_EQ(tree.live(uuids[1]), std::optional(originalUnit(2)));
  for (const auto& name : sortedNames(tree.store())) EXPECT_FALSE(name.starts_with(".kavro-")) << name;
}

TEST_F(IconCacheInstallTest, TemporaryFilesStrandedInTheStoreAreRemovedUnderTheLock) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  // The three files differ in one respect each. This one has a name of the right form and belongs
  // to IconServices, so it is removed. The next has no UUID in its name, and the last has a proper
  // name but belongs to uid 1234, so both stay.
  const std::string stranded = ".kavro-" + platform::makeUUIDString() + ".tmp";
  writeFile(tree.store() / stranded, platform::byteView("old bytes"), 0600, kIconServicesTestUID, kAdminTestGID);
  writeFile(tree.store() / ".kavro-not-a-uuid.tmp", platform::byteView("x"), 0600);
  const std::string foreign = ".kavro-" + platform::makeUUIDString() + ".tmp";
  writeFile(tree.store() / foreign, platform::byteView("x"), 0600, 1234, 1234);
  install(uuids);
  const auto names = sortedNames(tree.store());
  EXPECT_EQ(std::count(names.begin(), names.end(), stranded), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".kavro-not-a-uuid.tmp"), 1) << "only our own names";
  EXPECT_EQ(std::count(names.begin(), names.end(), foreign), 1) << "only files of root or IconServices";
}

TEST_F(IconCacheInstallTest, FileReadMemoNeverServesBytesOfASameSizeRewrite) {
  const auto dir = tree.root() / "memo";
  ::mkdir(dir.c_str(), 0700);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An open scope switches the memo on for the reads below. Without it there would be no
  // remembered bytes that could be returned by mistake.
  DigestMemoScope scope;
  // Whether two writes share a timestamp depends on timing, so one round could pass by luck. Name
  // and size stay equal throughout, which leaves the content as the only certain difference.
  for (int round = 0; round < 50; ++round) {
    // Two same-size contents written back to back land in one timestamp tick more often than not.
    writeFile(dir / "f", "AAAA");
    ASSERT_EQ(platform::stringFromBytes(*readBoundedIconCacheFile("f", fd.get(), 100, true)), "AAAA");
    writeFile(dir / "f", "BBBB");
    ASSERT_EQ(platform::stringFromBytes(*readBoundedIconCacheFile("f", fd.get(), 100, true)), "BBBB") << round;
  }
  EXPECT_EQ(digestMemoStatistics().fileReadEntries, 0u) << "files changed within the last second are not memoised";
}

TEST_F(IconCacheInstallTest, InterruptedPreparationIsResumedBySameRequestAndUndoneByAnother) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  {
    IconCacheStore store = tree.makeStore();
    store.injectedInterruptionBeforePreparationManifest = true;
    EXPECT_STORE_FAILURE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96,
                         "A test-injected interruption occurred before preparation manifest publication.");
    // The journal is published before any backup is made, so at this stop it is the only record
    // and the live entries have not been touched.
    EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".prepare-v1.json"});
  }
  install(uuids);
  EXPECT_EQ(tree.live(uuids[0]), std::optional(desiredUnit(1)));
  // Puts the originals back and leaves only the receipt, so the second half starts a new
  // preparation from a finished transaction.
  restore();

  {
    IconCacheStore store = tree.makeStore();
    // The stop comes after one of two backups, so the next install finds a journal that names two
    // entries and the copy of only one.
    store.injectedInterruptionAfterPreparationBackupCount = 1;
    EXPECT_STORE_FAILURE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96,
                         "A test-injected interruption occurred during original backup preparation.");
  }
  install(uuids, kOtherGeneration);  // the other request settles the preparation as a no-op restore first
  EXPECT_EQ(tree.live(uuids[1]), std::optional(desiredUnit(2)));
  UniqueFd transaction(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The manifest must carry the second request's generation, which shows that the interrupted
  // preparation was dropped and not completed under its old identity.
  EXPECT_EQ(readTransactionManifest(transaction.get(), kBundle)->targetGenerationIdentifier, kOtherGeneration);
}

TEST_F(IconCacheInstallTest, InterruptedPreparationWithAChangedEntryKeepsEveryRecord) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  IconCacheStore store = tree.makeStore();
  // Both backups are written before the stop, so the records are complete and only the live entry
  // changed below can stand in the way.
  store.injectedInterruptionAfterPreparationBackupCount = 2;
  EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1), 96);
  // The entry no longer equals its backup. Settling the preparation as a restore with nothing to
  // do would delete the records while claiming that the originals are in place, which is no longer
  // true.
  tree.writeLive(uuids[0], originalUnit(77));
  const auto before = sortedNames(tree.transaction());
  IconCacheStore next = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(next, desiredRequest(uuids), kBundle, 1, kOtherGeneration);
  EXPECT_EQ(failure.code(), 94);
  EXPECT_EQ(failure.message(),
            "A cache entry changed during interrupted preparation. Quillet preserved the records instead of claiming "
            "a no-op restore.");
  EXPECT_EQ(sortedNames(tree.transaction()), before);
}

TEST_F(IconCacheInstallTest, InterruptedInstallUnderAnotherBuildIsNotRestored) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  interruptInstall(uuids, 1);
  // Bundle and generation in the restore below are those of the interrupted install, so the other
  // build string alone causes the refusal.
  IconCacheStore updated = tree.makeStore("24A100");
  EXPECT_STORE_FAILURE(updated.restoreTransaction(kBundle, kGeneration, std::nullopt), 90,
                       "The interrupted icon install belongs to a different target generation.");
  // Entry 0 keeps the image written before the interruption. The refused restore neither rolls it
  // back nor removes the journal, so a store with the matching build can still do both.
  EXPECT_EQ(tree.live(uuids[0]), std::optional(desiredUnit(1)));
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".install-v1.json"));
  restore();  // under the build that wrote it the install is rolled back
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
}

TEST_F(IconCacheInstallTest, RestoreAfterTheReceiptOnlyFinishesTheCleanUp) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  install(uuids);
  IconCacheStore store = tree.makeStore();
  store.injectedInterruptionAfterRestoreReceipt = true;
  EXPECT_STORE_FAILURE(store.restoreTransaction(kBundle, kGeneration, std::nullopt), 96,
                       "A test-injected hard interruption occurred after the restore receipt.");
  // The manifest is still there beside the receipt, so the next restore finds records of an
  // apparently installed transaction and must let the receipt decide.
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".transaction-v1.json"));
  restore();
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
  EXPECT_EQ(tree.live(uuids[1]), std::optional(originalUnit(2)));
}

// A restore reads the live entries once before its journal and keeps them for a rollback (the memo lent their
// digests, as the service's restore worker opens a memo scope): a write that fails puts every entry restored before
// it back to the bytes that stood there (the installed ones), so memory and disk agree, and the next restore
// completes from the journal left behind. With the memo's scope open and without it, at every write.
TEST_F(IconCacheInstallTest, AFailedRestoreWriteRollsBackTheEntriesRestoredBeforeIt) {
  for (const bool scoped : {true, false}) {
    // With write 1 failing nothing has been restored yet, with write 2 one entry has to be rolled
    // back, and with write 3 two entries.
    for (const std::int64_t failing : {1, 2, 3}) {
      // Each combination needs its own tree, because the fixture's tree would carry the files of
      // one round over into the next.
      EngineTree fresh;
      const auto uuids = entryUUIDs(3);
      materialize(fresh, uuids);
      fresh.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
      {
        // The optional opens the scope only in the rounds that ask for it. It is declared before
        // the store and is therefore destroyed after it, so the memo covers the store's whole
        // life.
        std::optional<DigestMemoScope> scope;
        if (scoped) scope.emplace();
        IconCacheStore store = fresh.makeStore();
        store.injectedStoreWriteFailureAttempt = failing;
        EXPECT_STORE_FAILURE(store.restoreTransaction(kBundle, kGeneration, std::nullopt), 92,
                             "A test-injected icon cache write failed.");
      }
      for (std::size_t i = 0; i < uuids.size(); ++i)
        EXPECT_EQ(fresh.live(uuids[i]), std::optional(desiredUnit(static_cast<unsigned>(i + 1))))
            << "scope " << scoped << ", write " << failing << " failed, entry " << i;
      // The journal stays although the rollback succeeded, and the next restore continues from it.
      EXPECT_TRUE(std::filesystem::exists(fresh.transaction() / ".restore-v1.json"));
      {
        // A new scope, so the second restore cannot draw on what the memo held during the failed
        // one and has to read the files again.
        std::optional<DigestMemoScope> scope;
        if (scoped) scope.emplace();
        EXPECT_NO_THROW(fresh.makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt));
      }
      for (std::size_t i = 0; i < uuids.size(); ++i)
        EXPECT_EQ(fresh.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1))))
            << "scope " << scoped << ", write " << failing << " failed, entry " << i;
    }
  }
}

// An entry IconServices rewrites after the restore read the live entries (here while the restore journal is
// published) is read again right before its write, found changed and kept; the entry restored before it is put
// back to what stood there before the restore.
TEST_F(IconCacheInstallTest, AnEntryRewrittenAfterTheRestoreReadItIsPreserved) {
  for (const bool scoped : {true, false}) {
    EngineTree fresh;
    const auto uuids = entryUUIDs(3);
    materialize(fresh, uuids);
    fresh.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    const platform::Bytes newer = originalUnit(99);
    bool rewritten = false;
    faults::beginTracking((fresh.root() / ".stash").string());
    faults::setObserver([&](std::int64_t, const faults::Point& point) {
      // The first operation that names the restore journal comes after the live entries were read
      // and before any of them is written. The flag limits the rewrite to that one moment, since
      // publishing the journal may name it more than once.
      if (!rewritten && point.name == ".restore-v1.json") {
        rewritten = true;
        fresh.writeLive(uuids[1], newer);
      }
    });
    {
      std::optional<DigestMemoScope> scope;
      if (scoped) scope.emplace();
      IconCacheStore store = fresh.makeStore();
      EXPECT_STORE_FAILURE(store.restoreTransaction(kBundle, kGeneration, std::nullopt), 94,
                           "A live icon cache entry changed immediately before restore. Quillet preserved it.");
    }
    // The observer refers to variables of this loop round, so it has to be gone before the round
    // ends.
    faults::endTracking();
    EXPECT_TRUE(rewritten);
    // Entry 0 had already been restored when the change in entry 1 was found, so the requested
    // image here shows the rollback. Entry 2 holds the same kind of image for another reason: its
    // turn never came.
    EXPECT_EQ(fresh.live(uuids[0]), std::optional(desiredUnit(1))) << "scope " << scoped;
    EXPECT_EQ(fresh.live(uuids[1]), std::optional(newer)) << "scope " << scoped;
    EXPECT_EQ(fresh.live(uuids[2]), std::optional(desiredUnit(3))) << "scope " << scoped;
  }
}

TEST_F(IconCacheInstallTest, CommittedCleanUpRemovesTheReceiptLastAndKeepsQuarantinedRecords) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  install(uuids);
  // Writing the receipt by hand turns the finished install into a transaction whose restore is
  // committed, with the manifest and both backups still to be removed.
  writeFile(tree.transaction() / ".restore-complete-v1", platform::byteView("Kavro restore committed v1\n"));
  // A quarantined record is recognised by the prefix together with a valid UUID and is kept. The
  // file written after it has the same prefix but "nope" in place of the UUID, so it is removed
  // like any other record.
  const std::string quarantined = std::string(".legacy-unsafe-v1-") + uuids[0] + ".isdata";
  writeFile(tree.transaction() / quarantined, originalUnit(1));
  writeFile(tree.transaction() / ".legacy-unsafe-v1-nope.isdata", originalUnit(1));
  UniqueFd transaction(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  IconCacheStore store = tree.makeStore();
  faults::beginTracking((tree.root() / ".stash").string());
  store.removeCompletedBackups(transaction.get(), {}, 0);
  std::vector<std::string> sequence;
  // Each operation becomes a text such as "unlink:.restore-complete-v1", so kind and name can be
  // compared together and in order.
  for (const auto& point : faults::points()) sequence.push_back(std::string(faults::pointKindName(point.kind)) + ":" + point.name);
  faults::endTracking();
  ASSERT_GE(sequence.size(), 3u);
  // The receipt goes last because it is the proof that the restore was committed. If the clean-up
  // stops earlier, the receipt is still there and the next call can carry on, whereas without it
  // the remaining records would look like an install.
  EXPECT_EQ(sequence[sequence.size() - 2], "unlink:.restore-complete-v1");
  EXPECT_EQ(sequence.back(), "fsync:");
  // Operations come in pairs, the removal at an even index and its sync at the next. The bound
  // leaves out the last pair, checked above: in a sequence of ten, i takes 0, 2, 4 and 6.
  for (std::size_t i = 0; i + 2 < sequence.size(); i += 2) {
    EXPECT_TRUE(sequence[i].starts_with("unlink:")) << sequence[i];
    EXPECT_EQ(sequence[i + 1], "fsync:") << "each removal is synced before the next";
  }
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{quarantined});
}

TEST_F(IconCacheInstallTest, CleanUpRefusesForeignAndNonRegularFilesBeforeRemovingAnything) {
  const auto uuids = entryUUIDs(1);
  materialize(tree, uuids);
  install(uuids);
  // One entry that must be refused, placed beside records that could all be removed. The unchanged
  // listing below shows that the whole directory is examined before the first removal.
  ASSERT_EQ(::symlink("/etc/passwd", (tree.transaction() / "link").c_str()), 0);
  const auto before = sortedNames(tree.transaction());
  UniqueFd transaction(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  IconCacheStore store = tree.makeStore();
  EXPECT_STORE_FAILURE(store.removeCompletedBackups(transaction.get(), {}, 0), 79,
                       "A non-regular or incorrectly owned icon backup was rejected during cleanup. " +
                           (tree.transaction() / "link").string() +
                           " is a symbolic link, not a regular file; it was left in place.");
  EXPECT_EQ(sortedNames(tree.transaction()), before);
  EXPECT_NO_THROW(removeCompletedTransactionFiles({".install-v1.json"}, transaction.get(), 0)) << "absent: only a sync";
}

TEST_F(IconCacheInstallTest, LegacyBackupsAreAdoptedOnlyWhenEveryLiveEntryIsProvablyOriginalOrRequested) {
  const auto uuids = entryUUIDs(2);
  materialize(tree, uuids);
  // A legacy transaction: backups for exactly the requested entries, no manifest; the first entry still holds
  // the request's image already (an earlier install), the second its original.
  tree.makeStore().acquireGlobalTransactionLock();  // creates "Quillet"
  ::mkdir((tree.quillet() / "IconCacheBackups").c_str(), 0700);
  ::mkdir(tree.transaction().c_str(), 0700);
  // These backups are written by hand and no manifest exists, which is what makes the transaction
  // a legacy one.
  writeFile(tree.transaction() / (uuids[0] + ".isdata"), originalUnit(1));
  writeFile(tree.transaction() / (uuids[1] + ".isdata"), originalUnit(2));
  tree.writeLive(uuids[0], desiredUnit(1));

  tree.writeLive(uuids[1], originalUnit(55));  // neither original nor requested
  const auto before = sortedNames(tree.transaction());
  IconCacheStore refused = tree.makeStore();
  IconCacheStoreFailure failure = installFailure(refused, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 94);
  EXPECT_EQ(failure.message(),
            "The exact legacy backup contains a live cache entry whose validated pixels match neither its "
            "authoritative original nor this request's regenerated desired image. Quillet preserved the legacy "
            "transaction unchanged.");
  EXPECT_EQ(sortedNames(tree.transaction()), before);

  tree.writeLive(uuids[1], originalUnit(2));
  // Entry 0 now equals the requested image and entry 1 its backup, so both are accounted for and
  // the old backups are adopted as the originals.
  install(uuids);
  EXPECT_EQ(tree.live(uuids[1]), std::optional(desiredUnit(2)));
  restore();
  // The live entry held the requested image before the adoption, so its original can only have
  // come from the legacy backup.
  EXPECT_EQ(tree.live(uuids[0]), std::optional(originalUnit(1)));
  EXPECT_EQ(tree.live(uuids[1]), std::optional(originalUnit(2)));
}

// A restore that adopts a legacy backup publishes its preparation journal before its manifest. Stopped between the
// two, it leaves that journal beside the legacy originals while the live entries still hold the installed image.
// A fresh preparation never has originals before its manifest, so the next restore with the expected entries drops
// only that journal and adopts again: a wrong image is refused as it is for any legacy backup, the right one
// restores. A journal beside records that are not exactly its own originals stays an interrupted preparation and
// is refused with every record kept.
TEST_F(IconCacheInstallTest, ALegacyAdoptionStoppedBeforeItsManifestIsAdoptedAgainByTheNextRestore) {
  const auto uuids = entryUUIDs(2);
  // restoreTransaction takes the entries in their validated form, while installBatch takes the raw
  // request, so the request goes through the same validation first.
  const auto expected = validateInstallRequestEntries(desiredRequest(uuids));
  const std::string journal = ".prepare-v1.json";
  // One change made to the records after the adoption was stopped, and the code with which the
  // next restore has to refuse it.
  struct Case {
    const char* name;
    std::function<void(const EngineTree&)> alter;
    int refusal;  // 0: the restore restores
  };
  const std::vector<Case> cases = {
      {"the legacy originals as they were", [](const EngineTree&) {}, 0},
      {"one original record gone",
       [&](const EngineTree& t) { std::filesystem::remove(t.transaction() / (uuids[1] + ".isdata")); }, 94},
      {"a missing-entry marker instead of an original",
       [&](const EngineTree& t) {
         std::filesystem::remove(t.transaction() / (uuids[1] + ".isdata"));
         writeFile(t.transaction() / (uuids[1] + ".missing"), std::string_view());
       },
       85},
      {"an original beyond the journal's entries",
       [](const EngineTree& t) { writeFile(t.transaction() / (uuidNumber(9) + ".isdata"), originalUnit(9)); }, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTree legacy;
    materialize(legacy, uuids);
    legacy.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    // Without its manifest a finished install is just a set of originals beside live entries that
    // hold the installed image, which the inspection below must report as legacy.
    std::filesystem::remove(legacy.transaction() / kTransactionManifestName);
    const IconCacheTransactionInspection legacyInspection = legacy.makeStore().inspectTransaction(kBundle);
    ASSERT_EQ(legacyInspection.state, IconCacheTransactionInspectionState::legacy);
    {
      IconCacheStore stopped = legacy.makeStore();
      stopped.injectedInterruptionBeforePreparationManifest = true;
      EXPECT_STORE_FAILURE(stopped.restoreTransaction(kBundle, kGeneration, expected), 96,
                           "A test-injected interruption occurred before preparation manifest publication.");
    }
    ASSERT_EQ(sortedNames(legacy.transaction()),
              (std::vector<std::string>{journal, uuids[0] + ".isdata", uuids[1] + ".isdata"}));
    c.alter(legacy);
    // Listed after the alteration, so the later comparisons show that a refused restore removes
    // nothing, the journal included.
    const auto records = sortedNames(legacy.transaction());
    // Inspected as the legacy backup it is, so that the application offers its images for the adoption.
    if (c.refusal == 0) {
      EXPECT_EQ(legacy.makeStore().inspectTransaction(kBundle), legacyInspection);
    }

    // Without the expected entries nothing can be adopted: the records stay as they are.
    EXPECT_THROW(legacy.makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt), IconCacheStoreFailure);
    EXPECT_EQ(sortedNames(legacy.transaction()), records);
    if (c.refusal != 0) {
      EXPECT_STORE_FAILURE_CODE(legacy.makeStore().restoreTransaction(kBundle, kGeneration, expected), c.refusal);
      EXPECT_EQ(sortedNames(legacy.transaction()), records);
      EXPECT_EQ(legacy.live(uuids[0]), std::optional(desiredUnit(1)));
      continue;
    }
    // Another image than the installed one: refused as for any legacy backup, with only the journal gone.
    const auto otherImage = validateInstallRequestEntries(desiredRequest(uuids, 0x03));
    // Only the image variant differs from what is installed. The journal is already dropped when
    // the live entries are compared, so this refusal leaves the plain legacy backup, and the
    // restore with the right image below still works from it.
    EXPECT_STORE_FAILURE(legacy.makeStore().restoreTransaction(kBundle, kGeneration, otherImage), 94,
                         "The exact legacy backup contains a live cache entry whose validated pixels match neither "
                         "its authoritative original nor this request's regenerated desired image. Quillet "
                         "preserved the legacy transaction unchanged.");
    EXPECT_EQ(sortedNames(legacy.transaction()),
              (std::vector<std::string>{uuids[0] + ".isdata", uuids[1] + ".isdata"}));
    EXPECT_EQ(readFile(legacy.transaction() / (uuids[0] + ".isdata")), originalUnit(1));
    EXPECT_EQ(readFile(legacy.transaction() / (uuids[1] + ".isdata")), originalUnit(2));

    EXPECT_NO_THROW(legacy.makeStore().restoreTransaction(kBundle, kGeneration, expected));
    EXPECT_EQ(legacy.live(uuids[0]), std::optional(originalUnit(1)));
    EXPECT_EQ(legacy.live(uuids[1]), std::optional(originalUnit(2)));
    EXPECT_EQ(sortedNames(legacy.transaction()), std::vector<std::string>{".restore-complete-v1"});
  }
}

// The same journal left by the install's own adoption, or by a restore's, is met by the next install too: it
// adopts the legacy originals again and installs, and the restore after it brings the originals back.
TEST_F(IconCacheInstallTest, ALegacyAdoptionStoppedBeforeItsManifestIsAdoptedAgainByTheNextInstall) {
  const auto uuids = entryUUIDs(2);
  const auto expected = validateInstallRequestEntries(desiredRequest(uuids));
  // Each pair names a way to start the adoption and runs it on a store that is set to stop before
  // the manifest. Both must leave the same three records, so the install that follows need not
  // know which one left them.
  const std::vector<std::pair<const char*, std::function<void(IconCacheStore&)>>> stoppedAdoptions = {
      {"an install's adoption",
       [&](IconCacheStore& store) { store.installBatch(desiredRequest(uuids), kBundle, kGeneration, 1); }},
      {"a restore's adoption",
       [&](IconCacheStore& store) { store.restoreTransaction(kBundle, kGeneration, expected); }},
  };
  for (const auto& [name, stop] : stoppedAdoptions) {
    SCOPED_TRACE(name);
    EngineTree legacy;
    materialize(legacy, uuids);
    legacy.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    std::filesystem::remove(legacy.transaction() / kTransactionManifestName);
    {
      IconCacheStore stopped = legacy.makeStore();
      stopped.injectedInterruptionBeforePreparationManifest = true;
      EXPECT_STORE_FAILURE(stop(stopped), 96,
                           "A test-injected interruption occurred before preparation manifest publication.");
    }
    ASSERT_EQ(sortedNames(legacy.transaction()),
              (std::vector<std::string>{".prepare-v1.json", uuids[0] + ".isdata", uuids[1] + ".isdata"}));
    EXPECT_NO_THROW(legacy.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1));
    EXPECT_EQ(legacy.live(uuids[0]), std::optional(desiredUnit(1)));
    EXPECT_EQ(readFile(legacy.transaction() / (uuids[0] + ".isdata")), originalUnit(1));
    // No expected entries are needed any more, because the install has completed the adoption and
    // published a manifest.
    EXPECT_NO_THROW(legacy.makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt));
    EXPECT_EQ(legacy.live(uuids[0]), std::optional(originalUnit(1)));
    EXPECT_EQ(legacy.live(uuids[1]), std::optional(originalUnit(2)));
  }
}

// Another entry set or build over a committed install is a generation rollover; backups that no longer cover
// the committed transaction are never mixed into one, and entries that already hold the requested bytes cannot
// prove a clean baseline.
TEST_F(IconCacheInstallTest, BackupsThatDoNotFitTheRequestAreNeitherReusedNorMixed) {
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  install({uuids[0], uuids[1]});
  // Moves one backup out of the transaction, so the manifest still lists two entries while only
  // one original is left. It is kept aside to be put back for the second half.
  ASSERT_EQ(::rename((tree.transaction() / (uuids[1] + ".isdata")).c_str(), (tree.root() / "aside").c_str()), 0);
  IconCacheStore store = tree.makeStore();
  // The request adds a third entry and so calls for a rollover. That would have to start from the
  // originals of the old transaction, one of which is gone.
  IconCacheStoreFailure failure = installFailure(store, desiredRequest(uuids));
  EXPECT_EQ(failure.code(), 85) << failure.message();
  EXPECT_EQ(failure.message(),
            "The existing icon transaction is incomplete. Quillet refused to mix it with a new application "
            "generation.");
  EXPECT_EQ(tree.live(uuids[2]), std::optional(originalUnit(3)));
  ASSERT_EQ(::rename((tree.root() / "aside").c_str(), (tree.transaction() / (uuids[1] + ".isdata")).c_str()), 0);

  const auto namesBefore = sortedNames(tree.transaction());
  // The transaction is complete again and the entries are the same, so only the build differs. The
  // live entries already hold the requested bytes, and taking those as new originals would make
  // the installed image the one a later restore brings back.
  IconCacheStore otherBuild = tree.makeStore("24A100");
  failure = installFailure(otherBuild, desiredRequest({uuids[0], uuids[1]}));
  EXPECT_EQ(failure.code(), 94);
  EXPECT_EQ(failure.message(),
            "The new application generation already contains the requested icon bytes. Quillet could not prove a "
            "clean restore baseline and preserved the old transaction.");
  EXPECT_TRUE(failure.additionalUserInfo().empty()) << "no new application generation on this build";
  EXPECT_EQ(sortedNames(tree.transaction()), namesBefore);
  EXPECT_EQ(tree.live(uuids[0]), std::optional(desiredUnit(1)));
}

TEST_F(IconCacheInstallTest, StoreCreationNeedsBothSystemAccounts) {
  platform::StaticSystemIdentity identity = tree.identity();
  // This works on a local copy, so the fixture's own identity keeps both accounts. With both
  // removed, code 20 shows that the _iconservices account is checked first; with that one set
  // again, the missing admin group gives 21.
  identity.iconServicesUID.reset();
  identity.adminGID.reset();
  EXPECT_STORE_FAILURE(IconCacheStore(tree.paths(), identity), 20, "The _iconservices system account is unavailable.");
  identity.iconServicesUID = kIconServicesTestUID;
  EXPECT_STORE_FAILURE(IconCacheStore(tree.paths(), identity), 21, "The admin system group is unavailable.");
}

}  // namespace
}  // namespace quillet::helper::test
