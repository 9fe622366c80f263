// The recovery plan store on real files: candidates, revisions, write order, bounds, damaged and newer files,
// symbolic links at its three names and the exclusive lock held by flock(1).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PlanTestSupport.h"
#include "support/FlockHolder.h"
#include "support/LockCases.h"
#include "library/DurableFiles.h"
#include "platform/LineJournal.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "restoreall/PlanRemovalJournal.h"

namespace quillet::restoreall {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = IconRestoreAllPlanStore::StoreError::Kind;

// Fixture for the tests below. Each test gets its own temporary root and one store object that
// lives as long as the test. Tests set up files by writing them directly, act through the store,
// then compare three views: the raw bytes on disk, what `store` returns, and what a newly built
// IconRestoreAllPlanStore on the same directory returns. Loops over rows share one directory, so
// they either wipe it or clear the plan between rows.
class PlanStore : public ::testing::Test {
 protected:
  // Two levels below the temporary root, and the fixture creates neither of them. Tests that start
  // from nothing therefore also exercise the store's own creation of the directory.
  fs::path directory() const { return root.path() / "Appearance" / "RestoreAll"; }
  fs::path primary() const { return directory() / IconRestoreAllPlanStore::primaryFilename; }
  fs::path backup() const { return directory() / IconRestoreAllPlanStore::backupFilename; }
  fs::path lockFile() const { return directory() / IconRestoreAllPlanStore::lockFilename; }

  // The plan the files hold, read without the store: the primary with the journal beside it applied.
  std::optional<IconRestoreAllPlan> filesPlan() const {
    // The same bytes are decoded and handed to the replay, because the journal's header is bound
    // to the exact bytes of the primary it belongs to. Encoding the decoded plan again instead
    // would rest the check on the encoder as well.
    const std::string bytes = readFile(primary());
    const std::optional<IconRestoreAllPlan> decoded = decodePlan(bytes);
    const fs::path journal = directory() / planjournal::kFilename;
    // A primary that is absent or does not decode gives no plan here. The backup is not consulted,
    // so this helper only suits states in which the primary is expected to be good.
    if (!decoded || !fs::exists(journal)) return decoded;
    return planjournal::replay(readFile(journal), bytes, *decoded).plan;
  }

  // Every operation of the store, each as a call that may throw.
  std::vector<std::pair<const char*, std::function<void()>>> everyOperation() const {
    // The lambdas capture the fixture and must not outlive it. The save expects revision 1, but
    // the tests that use this list set up files that have to be refused before any revision
    // matters, so each of them expects the file's error and never staleRevision.
    return {{"loadPlan", [this] { store.loadPlan(); }},
            {"createPlan", [this] { store.createPlan({fileTarget(1, 1, "/a")}); }},
            {"savePlan", [this] { store.savePlan(samplePlan(), 1); }},
            {"clearPlan", [this] { store.clearPlan(); }},
            {"clearPlan(1)", [this] { store.clearPlan(1); }}};
  }

  // The store error a call ends with (and its text), or nothing when it returns or throws something else.
  static std::optional<std::pair<Kind, std::string>> storeError(const std::function<void()>& call) {
    try {
      call();
    } catch (const IconRestoreAllPlanStore::StoreError& error) {
      // The text is copied into a string because the exception object, and with it the buffer
      // behind what(), ends with the handler.
      return std::make_pair(error.kind(), std::string(error.what()));
    } catch (...) {
    }
    // Returning normally and throwing some other type both end here. An empty result therefore
    // means "no store error" and not "success"; tests that need success say so with
    // EXPECT_NO_THROW or by using the returned plan.
    return std::nullopt;
  }

  // The POSIX error a call ends with: errno value and the path it names.
  static std::optional<std::pair<int, std::string>> posixError(const std::function<void()>& call) {
    try {
      call();
    } catch (const platform::ErrorException& error) {
      // The numeric code can be compared with an errno value only inside the POSIX domain. The
      // same number in another domain would mean something else, so it counts as no POSIX error.
      if (error.error().domain != platform::kPosixErrorDomain) return std::nullopt;
      return std::make_pair(static_cast<int>(error.error().code),
                            error.error().userInfo.value(platform::kFilePathErrorKey, std::string()));
    } catch (...) {
    }
    return std::nullopt;
  }

  // Puts plan files in place without the store. An empty optional writes no file, while an empty
  // string makes a file of zero bytes, and the tests treat these as different states. Files
  // already present under an omitted name are left there, so callers wipe the directory first when
  // that matters.
  void writePlanFiles(const std::optional<std::string>& primaryBytes, const std::optional<std::string>& backupBytes) {
    fs::create_directories(directory());
    if (primaryBytes) writeFile(primary(), *primaryBytes);
    if (backupBytes) writeFile(backup(), *backupBytes);
  }

  // The root must be declared before the store: members are initialised in declaration order, and
  // the store's initialiser calls directory(), which reads root. Destruction runs the other way,
  // so the store goes before its folder does.
  testsupport::ScopedTempDir root{"restoreall-store"};
  IconRestoreAllPlanStore store{directory()};
};

// A load on a directory that does not exist yet finds no plan but still leaves the directory and
// the lock file behind, since the lock has to exist before the files can be looked at under it.
TEST_F(PlanStore, AnEmptyDirectoryHasNoPlanAndGetsItsPrivateDirectoryAndLockFile) {
  EXPECT_EQ(store.loadPlan(), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(directory().c_str(), &info), 0);
  // The mask 07777 keeps the set-id and sticky bits as well as the permission bits, so the
  // comparison demands exactly 0700 and not merely that group and others are shut out.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // lstat does not follow a link, so the regular-file check on the next line is about the entry at
  // the lock's own name and would fail for a link to a regular file.
  ASSERT_EQ(::lstat(lockFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);

  // With no plan stored the current revision counts as 0. A clear without a revision and a clear
  // expecting 0 both succeed with nothing to remove, while one expecting 5 is stale, just as it
  // would be against a real plan at another revision.
  EXPECT_NO_THROW(store.clearPlan());
  EXPECT_NO_THROW(store.clearPlan(0));
  const auto stale = storeError([&] { store.clearPlan(5); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->first, Kind::staleRevision);
  EXPECT_EQ(stale->second, "Restore All changed in another window (current 0, expected 5).");
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_TRUE(fs::exists(lockFile()));
}

// The targets are given out of order and with one repeated, so three go in and two come out with
// "/a" first. The second create, over an existing plan, goes on counting (1, then 2) but takes a
// new operation identifier, and the plan it replaces becomes the backup.
TEST_F(PlanStore, CreateWritesTheBackupThenThePrimaryAndStartsANewOperationEachTime) {
  const IconRestoreAllPlan first = store.createPlan({fileTarget(2, 2, "/b"), fileTarget(1, 1, "/a"), fileTarget(1, 1, "/a")});
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.schemaVersion, 1);
  EXPECT_TRUE(first.requiresHelperInventoryAudit);
  ASSERT_EQ(first.directTargets.size(), 2u) << "the repeated target is written once";
  EXPECT_EQ(first.directTargets[0].pathHint, "/a");
  EXPECT_EQ(readFile(primary()), encodePlan(first));
  EXPECT_EQ(readFile(backup()), readFile(primary())) << "the first write puts the same plan in both files";

  const IconRestoreAllPlan second = store.createPlan({});
  EXPECT_EQ(second.revision, 2u);
  EXPECT_NE(second.operationID, first.operationID);
  EXPECT_EQ(readFile(primary()), encodePlan(second));
  EXPECT_EQ(readFile(backup()), encodePlan(first));
  EXPECT_EQ(store.loadPlan(), second) << "the returned plan is the plan as read back";
}

// A new operation started after a run has taken targets out (saves and removals in place, each a journal line)
// keeps the plan as it then stands as the backup, and the journal goes.
TEST_F(PlanStore, ANewPlanAfterRemovalsKeepsThePlanAsItStandsAsTheBackup) {
  std::vector<IconRestoreAllDirectTarget> targets = {appTarget("com.example.Editor", "/Applications/Editor.app")};
  for (std::uint64_t i = 0; i < 8; ++i) targets.push_back(fileTarget(4, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  const struct {
    const char* name;
    std::vector<std::size_t> saved;      // positions taken out through savePlan, one after another
    std::vector<std::size_t> inPlace;    // then through removeDirectTarget
  } rows[] = {
      {"saves only", {0, 3, 3}, {}},
      {"removals in place only", {}, {1, 1, 5}},
      {"saves, then removals in place", {2, 0}, {4, 0}},
  };
  // Positions refer to the plan as it stands at that step, not to the list first given. In the
  // last row, 9 targets become 8 and 7 through the two saves and then 6 and 5 through the two
  // removals in place, which is what the size check below works out.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IconRestoreAllPlan plan = store.createPlan(targets);
    for (const std::size_t position : row.saved) {
      IconRestoreAllPlan next = plan;
      next.directTargets.erase(next.directTargets.begin() + static_cast<std::ptrdiff_t>(position));
      // The returned plan carries the new revision, and the next save must present it as the
      // expected one. Keeping the old plan here would make the second save stale.
      plan = store.savePlan(std::move(next), plan.revision);
    }
    // The call works on the caller's plan itself: its target list and revision move along with the
    // stored ones, so nothing has to be assigned back. The checks below on the size and on the
    // backup's bytes rely on this.
    for (const std::size_t position : row.inPlace) store.removeDirectTarget(plan, position);
    // Without a journal at this point the row would prove nothing: the primary alone would already
    // be the plan as it stands, and copying its bytes to the backup would pass.
    ASSERT_TRUE(fs::exists(directory() / planjournal::kFilename));
    ASSERT_EQ(plan.directTargets.size(), targets.size() - row.saved.size() - row.inPlace.size());
    const IconRestoreAllPlan next = store.createPlan({fileTarget(9, 9, "/Users/kim/New")});
    EXPECT_EQ(readFile(backup()), encodePlan(plan)) << "the plan as it stood";
    EXPECT_EQ(readFile(primary()), encodePlan(next));
    EXPECT_FALSE(fs::exists(directory() / planjournal::kFilename));
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), next);
    store.clearPlan();
  }
}

// The store's own counters win over what the caller's plan says. The given plan claims revision 41
// and schema 9, yet with nothing stored and 0 expected it is written as revision 1 and schema 1.
// The operation, the creation time and the audit flag are kept, and the repeated first target is
// dropped.
TEST_F(PlanStore, SaveChecksTheRevisionAndKeepsTheOperation) {
  IconRestoreAllPlan given = samplePlan(41);
  given.schemaVersion = 9;
  given.directTargets.push_back(given.directTargets.front());
  const IconRestoreAllPlan written = store.savePlan(given, 0);
  EXPECT_EQ(written.revision, 1u);
  EXPECT_EQ(written.schemaVersion, 1);
  EXPECT_EQ(written.operationID, given.operationID);
  EXPECT_EQ(written.createdAt, given.createdAt);
  EXPECT_FALSE(written.requiresHelperInventoryAudit);
  EXPECT_EQ(written.directTargets.size(), 2u);

  store.savePlan(written, 1);
  // The revision moves from 1 to 2 with the save above, to 3 here and to 4 with the next one. The
  // later save that still expects 3 is then stale, and it must leave both files byte for byte as
  // they were.
  const IconRestoreAllPlan three = store.savePlan(*store.loadPlan(), 2);
  ASSERT_EQ(three.revision, 3u);
  EXPECT_EQ(store.savePlan(three, 3).revision, 4u);
  const std::string primaryBefore = readFile(primary());
  const std::string backupBefore = readFile(backup());
  const auto stale = storeError([&] { store.savePlan(three, 3); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->first, Kind::staleRevision);
  EXPECT_EQ(stale->second, "Restore All changed in another window (current 4, expected 3).");
  EXPECT_EQ(readFile(primary()), primaryBefore);
  EXPECT_EQ(readFile(backup()), backupBefore);
  EXPECT_EQ(storeError([&] { store.clearPlan(3); })->first, Kind::staleRevision);

  store.clearPlan(4);
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(fs::exists(lockFile()));
  EXPECT_EQ(store.loadPlan(), std::nullopt);
}

// Which file is used depends on validity first and revision second; at equal revisions the primary
// wins. When the backup is chosen, its exact bytes are put in the primary's place, so a load can
// write, though it leaves the backup as it was.
TEST_F(PlanStore, TheNewestCandidateWinsAndABackupIsCopiedOverThePrimary) {
  const std::string three = encodePlan(samplePlan(3));
  IconRestoreAllPlan fourPlan = samplePlan(4);
  const std::string four = encodePlan(fourPlan);
  // Changed after `four` was encoded, so there are two valid plans at revision 4 that differ only
  // in the audit flag. The row with equal revisions needs that difference to tell which of the two
  // files was taken.
  fourPlan.requiresHelperInventoryAudit = true;
  const std::string otherFour = encodePlan(fourPlan);
  struct Row {
    const char* name;
    std::optional<std::string> primary, backup;
    std::uint64_t revision;
    std::string primaryAfter;
  };
  // The last row turns an absolute path hint into a relative one by dropping its leading slash,
  // which the encoding writes as an escaped slash. The file is still well-formed JSON at the
  // higher revision 4, yet it loses to revision 3 because a plan that breaks a rule is no
  // candidate.
  const std::vector<Row> rows = {
      {"damaged primary, valid backup", "{not json", three, 3, three},
      {"primary of an older revision", three, four, 4, four},
      {"equal revisions: the primary, nothing written", four, otherFour, 4, four},
      {"only a backup (a first write cut short)", std::nullopt, three, 3, three},
      {"a primary that breaks a validity rule", replaced(four, "\\/Applications", "Applications"), three, 3, three},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(directory());
    writePlanFiles(row.primary, row.backup);
    const std::optional<IconRestoreAllPlan> loaded = store.loadPlan();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, row.revision);
    EXPECT_EQ(readFile(primary()), row.primaryAfter) << "exact bytes";
    EXPECT_EQ(readFile(backup()), *row.backup) << "the backup is not changed";
  }
}

// Each row makes a different operation meet the unusable file: a load that repairs the primary, a
// save that replaces the backup, and a clear that removes it. In each the damaged bytes must
// survive under another name in the same directory.
TEST_F(PlanStore, AnUnusableFileIsKeptAsideBeforeAnyWriteOrClearReplacesIt) {
  const std::string three = encodePlan(samplePlan(3));
  // Only the start of the name is matched, since the store picks what follows ".damaged-".
  // Everything found is collected, so a second copy of the same damaged file would fail the count
  // as well.
  const auto keptBeside = [&](const char* name) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(directory()))
      if (entry.path().filename().string().starts_with(std::string(name) + ".damaged-")) kept.push_back(entry.path());
    return kept;
  };
  struct Row {
    const char* name;
    std::optional<std::string> primary, backup;
    std::function<void()> operation;
    const char* damagedName;
    std::string damaged;
  };
  const std::vector<Row> rows = {
      {"a truncated primary repaired from the backup", three.substr(0, three.size() - 1), three,
       [&] { store.loadPlan(); }, IconRestoreAllPlanStore::primaryFilename, three.substr(0, three.size() - 1)},
      {"an empty backup replaced by a save", three, std::string(), [&] { store.savePlan(samplePlan(3), 3); },
       IconRestoreAllPlanStore::backupFilename, ""},
      {"a damaged backup removed by a clear", three, std::string("{"), [&] { store.clearPlan(3); },
       IconRestoreAllPlanStore::backupFilename, "{"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(directory());
    writePlanFiles(row.primary, row.backup);
    // Read before the operation, because afterwards the damaged file no longer stands at this name
    // and the mode found here would be that of its replacement, if there is one.
    const fs::perms damagedMode = fs::status(directory() / row.damagedName).permissions();
    EXPECT_NO_THROW(row.operation());
    const auto kept = keptBeside(row.damagedName);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept.front()), row.damaged);
    // The same object, nothing of it changed: a mode set on the second name would be the first name's too.
    EXPECT_EQ(fs::status(kept.front()).permissions(), damagedMode);
  }
}

// Fails every unlinkat after the first, as a clear cut short between its two removals would leave things.
std::atomic<int> unlinkCalls = 0;
// Stands in for unlinkat through the file system hook. The hook takes a plain function pointer,
// which cannot carry state, so the count lives in a variable at namespace scope. Failure is
// reported as the system call does it, with -1 and errno set.
int unlinkOnlyOnce(int directoryFd, const char* path, int flags) {
  // The increment yields the new count: the first call sees 1 and goes on to the real unlinkat,
  // the second sees 2 and fails with EIO, and so does each one after it.
  if (++unlinkCalls > 1) {
    errno = EIO;
    return -1;
  }
  return library::testing::systemFileSystemCalls().unlinkat(directoryFd, path, flags);
}

// The order of removals is what matters here. In the first row, taking the primary away first
// would leave the backup at revision 1, whose extra target has already been restored, and the next
// load would bring it back. In the second row the damaged primary has to go first, so that the
// current plan in the backup is what remains.
TEST_F(PlanStore, AClearCutShortBetweenItsRemovalsLeavesTheCurrentPlanPending) {
  IconRestoreAllPlan older = samplePlan(1);
  older.directTargets.push_back(fileTarget(5, 5, "/already/restored"));
  struct Row {
    const char* name;
    std::string primary, backup;
    IconRestoreAllPlan current;
  };
  const std::vector<Row> rows = {
      {"the primary holds the current plan, the backup an older one", encodePlan(samplePlan(2)), encodePlan(older),
       samplePlan(2)},
      {"a damaged primary and the current plan in the backup", "{damaged", encodePlan(samplePlan(2)), samplePlan(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(directory());
    writePlanFiles(row.primary, row.backup);
    // The count carries over from the previous row, so without this reset the first removal of the
    // next row would already fail.
    unlinkCalls = 0;
    library::testing::FileSystemCalls calls;
    calls.unlinkat = &unlinkOnlyOnce;
    const library::testing::FileSystemCalls previous = library::testing::setFileSystemCalls(calls);
    EXPECT_ANY_THROW(store.clearPlan(2));
    // The real calls must be back before the load and the second clear below, which are meant to
    // succeed. EXPECT_ANY_THROW does not leave the test when it fails, so this line is reached
    // either way and the replacement does not leak into later tests.
    library::testing::setFileSystemCalls(previous);
    EXPECT_EQ(store.loadPlan(), row.current) << "never the older plan of the backup";
    EXPECT_NO_THROW(store.clearPlan(2));
    EXPECT_EQ(store.loadPlan(), std::nullopt);
  }
}

// Some files may not be worked around even when the other one is good: a newer schema or an
// oversized file in either place stops the operation instead of falling back. Plain damage is
// fatal only when no valid candidate is left, which is why the row with schema 0 has it in both
// files.
TEST_F(PlanStore, UnreadableFilesFailEveryOperationAndStayUntouched) {
  const std::string valid = encodePlan(samplePlan(1));
  // Spaces after a JSON value are allowed, so padding changes the size without changing the plan.
  // This string is exactly the limit of 2097152 bytes and must still load, as the end of the test
  // shows; the row that adds one more space is over it and must be refused.
  std::string atLimit = valid + std::string(IconRestoreAllPlanStore::maximumPlanBytes - valid.size(), ' ');
  struct Row {
    const char* name;
    std::optional<std::string> primary, backup;
    Kind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a backup of a newer schema", valid, R"({"schemaVersion":2,"directTargets":"none"})", Kind::unsupportedSchema,
       "The saved Restore All recovery plan uses unsupported schema 2."},
      {"a primary of a newer schema", replaced(valid, R"("schemaVersion":1)", R"("schemaVersion":3)"), valid,
       Kind::unsupportedSchema, "The saved Restore All recovery plan uses unsupported schema 3."},
      {"a primary one byte over the limit", atLimit + " ", valid, Kind::planTooLarge,
       "The saved Restore All recovery plan exceeds its safety limit."},
      {"a primary that is not JSON and no backup", std::string("not json"), std::nullopt, Kind::invalidPlan,
       "The saved Restore All recovery plan is damaged."},
      {"schema version 0 in both", replaced(valid, R"("schemaVersion":1)", R"("schemaVersion":0)"),
       replaced(valid, R"("schemaVersion":1)", R"("schemaVersion":0)"), Kind::invalidPlan,
       "The saved Restore All recovery plan is damaged."},
      {"an empty backup alone", std::nullopt, std::string(), Kind::invalidPlan,
       "The saved Restore All recovery plan is damaged."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [operation, call] : everyOperation()) {
      SCOPED_TRACE(operation);
      // The files are made anew for each operation and not just for each row. If one operation
      // changed something, the next would otherwise start from that state, and its own check of
      // the bytes would say little.
      fs::remove_all(directory());
      writePlanFiles(row.primary, row.backup);
      const auto error = storeError(call);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->first, row.kind);
      EXPECT_EQ(error->second, row.text);
      // A file that was absent must stay absent: a failing operation may neither repair the
      // primary from an unusable backup nor create a first plan beside it.
      if (row.primary) {
        EXPECT_EQ(readFile(primary()), *row.primary);
      } else {
        EXPECT_FALSE(fs::exists(primary()));
      }
      if (row.backup) {
        EXPECT_EQ(readFile(backup()), *row.backup);
      } else {
        EXPECT_FALSE(fs::exists(backup()));
      }
    }
  }

  fs::remove_all(directory());
  writePlanFiles(atLimit, std::nullopt);
  ASSERT_EQ(fs::file_size(primary()), 2097152u);
  EXPECT_EQ(store.loadPlan(), samplePlan(1)) << "a file of exactly the limit is read";
}

// The bounds apply to what is written as well as to what is read, and they are checked before
// anything reaches the disk. Both ways in are tried, a create and a save that expects revision 0,
// because the directory holds no plan in either case.
TEST_F(PlanStore, WritesThatBreakABoundAreRefusedAndWriteNothing) {
  struct Row {
    const char* name;
    std::vector<IconRestoreAllDirectTarget> targets;
    Kind kind;
    std::string text;
  };
  std::vector<IconRestoreAllDirectTarget> many;
  // The second argument differs for each target, so removing repeats cannot bring the list back
  // under the bound: 5000 distinct targets remain against the 4096 allowed.
  for (std::uint64_t i = 0; i < 5000; ++i) many.push_back(fileTarget(1, i + 1, "/t"));
  std::vector<IconRestoreAllDirectTarget> large;  // 4096 targets of 4096-byte paths encode to about 16 MiB
  // The count of 600 and the hints of 1 + 4095 = 4096 bytes are each within their own bounds, so
  // only the size of the encoding can refuse this plan. The hints alone take 600 × 4096 = 2457600
  // bytes, more than the 2097152 allowed.
  for (std::uint64_t i = 0; i < 600; ++i) large.push_back(fileTarget(1, i + 1, "/" + std::string(4095, 'p')));
  const std::vector<Row> rows = {
      {"a line feed in a path hint", {fileTarget(1, 1, "/a\nb")}, Kind::invalidPlan,
       "The saved Restore All recovery plan is damaged."},
      {"a relative path hint", {fileTarget(1, 1, "a")}, Kind::invalidPlan, "The saved Restore All recovery plan is damaged."},
      {"a path hint that is not UTF-8", {fileTarget(1, 1, "/\xc3")}, Kind::invalidPlan,
       "The saved Restore All recovery plan is damaged."},
      {"5000 distinct targets", many, Kind::invalidPlan, "The saved Restore All recovery plan is damaged."},
      {"an encoding over 2 MiB", large, Kind::planTooLarge, "The saved Restore All recovery plan exceeds its safety limit."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(directory());
    auto error = storeError([&] { store.createPlan(row.targets); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->first, row.kind);
    EXPECT_EQ(error->second, row.text);
    IconRestoreAllPlan plan = samplePlan();
    plan.directTargets = row.targets;
    error = storeError([&] { store.savePlan(plan, 0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->first, row.kind);
    EXPECT_FALSE(fs::exists(primary()));
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(PlanStore, PlansAtEveryBoundAreWrittenAndReadBack) {
  std::vector<IconRestoreAllDirectTarget> targets;
  for (std::uint64_t i = 0; i < IconRestoreAllPlanStore::maximumTargetCount; ++i) targets.push_back(fileTarget(1, i + 1, "/t"));
  // One slash and 4095 letters make a hint of exactly the allowed 4096 bytes. Only one target gets
  // it, since 4096 hints of that length would break the bound on the whole encoding.
  targets.front().pathHint = "/" + std::string(IconRestoreAllPlanStore::maximumPathBytes - 1, 'p');
  const IconRestoreAllPlan written = store.createPlan(targets);
  EXPECT_EQ(written.directTargets.size(), 4096u);
  EXPECT_EQ(store.loadPlan(), written);
  targets.push_back(fileTarget(2, 1, "/one more"));
  IconRestoreAllPlan tooMany = written;
  tooMany.directTargets = targets;
  // The expected revision is the right one, so the refusal can only come from the 4097th target.
  // The load afterwards shows that the stored plan outlived the refused save.
  const auto error = storeError([&] { store.savePlan(tooMany, written.revision); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first, Kind::invalidPlan) << "4097 targets";
  EXPECT_EQ(store.loadPlan(), written);
}

// The plan is placed at the largest 64-bit revision, 2^64 - 1, after which the next would wrap
// round to 0 and look older than every other. Create and save are refused instead. A clear needs
// no new revision, so it still works and is the way out of this state.
TEST_F(PlanStore, TheLastRevisionIsExhausted) {
  writePlanFiles(encodePlan(samplePlan(18446744073709551615ULL)), std::nullopt);
  const std::string text = "The saved Restore All revision is exhausted.";
  auto error = storeError([&] { store.createPlan({}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first, Kind::revisionExhausted);
  EXPECT_EQ(error->second, text);
  error = storeError([&] { store.savePlan(samplePlan(), 18446744073709551615ULL); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first, Kind::revisionExhausted);
  // One below the current revision. The mismatch is reported in preference to the exhaustion, so a
  // caller with an outdated plan learns that it has to load again.
  EXPECT_EQ(storeError([&] { store.savePlan(samplePlan(), 18446744073709551614ULL); })->first, Kind::staleRevision);
  EXPECT_NO_THROW(store.clearPlan(18446744073709551615ULL));
}

// The link leads to a valid plan, so an operation that followed it would appear to succeed. Each
// operation must end with ELOOP instead, also when the link stands at the backup beside a good
// primary, and the error names the bare filename, not the full path.
TEST_F(PlanStore, ASymbolicLinkAtEitherPlanFileIsRefusedAndNotFollowed) {
  const fs::path elsewhere = root.path() / "elsewhere";
  const std::string valid = encodePlan(samplePlan(1));
  struct Row {
    const char* name;
    const char* filename;
    std::string expectedPath;
  };
  const std::vector<Row> rows = {
      {"primary", IconRestoreAllPlanStore::primaryFilename, IconRestoreAllPlanStore::primaryFilename},
      {"backup", IconRestoreAllPlanStore::backupFilename, IconRestoreAllPlanStore::backupFilename},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [operation, call] : everyOperation()) {
      SCOPED_TRACE(operation);
      fs::remove_all(directory());
      fs::remove(elsewhere);
      writePlanFiles(valid, valid);
      // The regular file has to go first, because create_symlink fails when something already
      // stands at the name.
      fs::remove(directory() / row.filename);
      writeFile(elsewhere, valid);
      fs::create_symlink(elsewhere, directory() / row.filename);
      const auto error = posixError(call);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->first, ELOOP);
      EXPECT_EQ(error->second, row.expectedPath);
      EXPECT_TRUE(fs::is_symlink(directory() / row.filename));
      EXPECT_EQ(readFile(elsewhere), valid) << "the link's target is untouched";
    }
  }
}

// The rows run on from one another: each change is made to the plan the row before it saved, so
// their order matters. The first two are removals and leave a journal behind for the reversal, and
// the row that clears the audit flag needs the flag still set from the create.
TEST_F(PlanStore, EverySaveStoresWhatDecodesBackIntoTheReturnedPlanAndThePreviousBytesAsTheBackup) {
  IconRestoreAllPlan plan = store.createPlan({appTarget("com.example.Editor", "/Applications/Editor.app"),
                                              fileTarget(3, 44, "/Users/kim/Report.pdf"), fileTarget(1, 2, "/Users/kim/a"),
                                              fileTarget(2, 9, "/Users/kim/b"), fileTarget(5, 1, "/Users/kim/c")});
  // A removal (targets taken out, the audit flag cleared) is appended to the journal, the plan files untouched;
  // any other save writes the whole plan (the previous plan to the backup first) and removes the journal.
  const struct {
    const char* name;
    bool removal;
    std::function<void(IconRestoreAllPlan&)> change;
  } rows[] = {
      {"a target taken out, as a run does", true, [](IconRestoreAllPlan& p) { p.directTargets.erase(p.directTargets.begin() + 1); }},
      {"the last target taken out", true, [](IconRestoreAllPlan& p) { p.directTargets.pop_back(); }},
      {"the targets reversed", false, [](IconRestoreAllPlan& p) { std::reverse(p.directTargets.begin(), p.directTargets.end()); }},
      {"a target added", false, [](IconRestoreAllPlan& p) { p.directTargets.push_back(fileTarget(7, 7, "/Users/kim/new")); }},
      {"a target twice", false, [](IconRestoreAllPlan& p) { p.directTargets.push_back(p.directTargets.front()); }},
      {"a path hint changed", false,
       [](IconRestoreAllPlan& p) { p.directTargets.front().pathHint += "/Cafe\u0301"; }},
      {"a creation time between milliseconds", false, [](IconRestoreAllPlan& p) { p.createdAt.millisecondsSince1970 += 0.25; }},
      {"another operation", false, [](IconRestoreAllPlan& p) { p.operationID = rules::UUID::random(); }},
      {"the audit done", true, [](IconRestoreAllPlan& p) { p.requiresHelperInventoryAudit = false; }},
      {"every target taken out", true, [](IconRestoreAllPlan& p) { p.directTargets.clear(); }},
  };
  const fs::path journal = directory() / "restore-all-v1.journal";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = readFile(primary());
    const std::string backupBefore = readFile(backup());
    // A journal that is absent counts as 0 bytes. The first removal after a whole write has to
    // create the file, header included, and the growth is still held under 200 bytes.
    const std::size_t journalBefore = fs::exists(journal) ? fs::file_size(journal) : 0;
    IconRestoreAllPlan next = plan;
    row.change(next);
    const IconRestoreAllPlan saved = store.savePlan(next, plan.revision);
    EXPECT_EQ(saved.revision, plan.revision + 1);
    EXPECT_EQ(saved.directTargets, IconRestoreAllPlan::normalizedDirectTargets(next.directTargets));
    if (row.removal) {
      EXPECT_EQ(readFile(primary()), before);
      EXPECT_EQ(readFile(backup()), backupBefore);
      ASSERT_TRUE(fs::exists(journal));
      EXPECT_GT(fs::file_size(journal), journalBefore);
      EXPECT_LT(fs::file_size(journal) - journalBefore, 200u) << "a removal's line names positions, not targets";
    } else {
      EXPECT_FALSE(fs::exists(journal));
      // The backup must be the previous plan as it stood, not a copy of the old primary. When the
      // row that reverses the targets runs, the primary on disk still lists five of them and the
      // journal takes out two, so the backup has to hold the three that were left.
      EXPECT_EQ(decodePlan(readFile(backup())), plan) << "the previous plan is the backup";
      const std::string stored = readFile(primary());
      const auto decoded = decodePlan(stored);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, saved);
      EXPECT_TRUE(encodePlan(saved) == stored) << "the stored bytes are the returned plan's encoding";
    }
    EXPECT_EQ(store.loadPlan(), saved);
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), saved);
    plan = saved;
  }
  store.clearPlan(plan.revision);
  EXPECT_FALSE(store.loadPlan());
  EXPECT_FALSE(fs::exists(journal));
}

// Saves that take targets out, one after another, each go on from the plan the store keeps of its last save:
// several targets at once (the first, the last, some apart), one, none with the audit cleared, the plan as the
// store returned it saved again, and at last every target. After each, the returned plan, the store's plan and
// the plan the files hold agree and the save was one journal line; a plan moved in or kept by the caller, and
// what the caller does with the returned plan afterwards, do not reach what the store holds.
TEST_F(PlanStore, RemovalsSavedOneAfterAnotherEachGoOnFromTheStoredPlan) {
  std::vector<IconRestoreAllDirectTarget> targets;
  for (std::uint64_t i = 0; i < 12; ++i) targets.push_back(fileTarget(4, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  targets.push_back(appTarget("com.example.Editor", "/Applications/Editor.app"));
  IconRestoreAllPlan plan = store.createPlan(targets);
  ASSERT_EQ(plan.directTargets.size(), 13u);
  // Read once for all the rows: each of them is a removal, so the primary has to keep these very
  // bytes from the first row to the last while the journal alone grows.
  const std::string primaryBytes = readFile(primary());
  const fs::path journal = directory() / planjournal::kFilename;
  const struct {
    const char* name;
    std::vector<std::size_t> positions;  // into the plan as it stands; every one when `all`
    bool all;
    bool clearsAudit;
    bool movedIn;
  } rows[] = {
      {"the first, the last and two apart", {0, 4, 5, 12}, false, false, true},
      {"one in the middle", {3}, false, false, false},
      {"none, the audit cleared", {}, false, true, true},
      {"the returned plan saved as it is", {}, false, false, false},
      {"the first two", {0, 1}, false, false, true},
      {"every target left", {}, true, false, false},
  };
  // The number of targets goes from 13 to 9, 8, 8, 8, 6 and 0. The rows that take nothing out
  // still have to raise the revision and append a line, including the one that saves the returned
  // plan unchanged.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t journalBefore = fs::exists(journal) ? fs::file_size(journal) : 0;
    IconRestoreAllPlan given = plan;
    if (row.all) given.directTargets.clear();
    // Walks the positions from the highest to the lowest, so that erasing one target does not
    // shift those still to be erased. This needs each row's positions in ascending order: for {0,
    // 4, 5, 12} position 12 goes first and 0 last.
    for (auto position = row.positions.rbegin(); position != row.positions.rend(); ++position)
      given.directTargets.erase(given.directTargets.begin() + static_cast<std::ptrdiff_t>(*position));
    if (row.clearsAudit) given.requiresHelperInventoryAudit = false;
    IconRestoreAllPlan expected = given;
    expected.revision = plan.revision + 1;
    // Copied before the save because `given` may be moved from. It is const and is the argument in
    // the rows that do not move, which lets the check below see whether the save changed the
    // caller's plan.
    const IconRestoreAllPlan kept = given;
    IconRestoreAllPlan saved = row.movedIn ? store.savePlan(std::move(given), plan.revision)
                                           : store.savePlan(kept, plan.revision);
    EXPECT_EQ(saved, expected);
    if (!row.movedIn) {
      EXPECT_EQ(kept.revision, plan.revision) << "the caller's kept plan is left as it was";
    }
    EXPECT_EQ(readFile(primary()), primaryBytes) << "a removal leaves the plan files";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_GT(fs::file_size(journal), journalBefore) << "one line appended";
    EXPECT_EQ(filesPlan(), expected) << "what the files hold";
    EXPECT_EQ(store.loadPlan(), expected) << "what the store holds";
    // The returned plan is spoilt on purpose. If it shared anything with what the store remembers,
    // the next load would show an empty list or the wrong audit flag. For the same reason the loop
    // goes on from `expected` and not from `saved`.
    saved.directTargets.clear();
    saved.requiresHelperInventoryAudit = !saved.requiresHelperInventoryAudit;
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), expected) << "the returned plan is the caller's own";
    plan = expected;
  }
  EXPECT_TRUE(plan.directTargets.empty());
  // A save that is no removal writes the whole plan after them.
  plan.directTargets.push_back(fileTarget(1, 1, "/Users/kim/new"));
  const IconRestoreAllPlan whole = store.savePlan(plan, plan.revision);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(decodePlan(readFile(primary())), whole);
  EXPECT_EQ(store.loadPlan(), whole);
}

TEST_F(PlanStore, AJournalLineCutShortOrDamagedEndsTheJournalAndAForeignJournalIsIgnored) {
  const fs::path journal = directory() / "restore-all-v1.journal";
  // The last column is an index into `states`: 0 is the plan as created, 1 and 2 are the plans
  // after the first and the second removal. Damage to the last line costs only that removal and
  // leaves state 1, while a broken header makes the whole journal void and leaves state 0.
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
    std::size_t removalsKept;
  } rows[] = {
      {"last line cut short", [](std::string& t) { t.resize(t.size() - 4); }, 1},
      {"last line without its newline", [](std::string& t) { t.pop_back(); }, 1},
      {"a byte of the last line changed", [](std::string& t) { t[t.size() - 5] ^= 1; }, 1},
      {"the header bound to other bytes", [](std::string& t) { t[20] ^= 1; }, 0},
      {"nothing but part of the header", [](std::string& t) { t.resize(12); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (IconRestoreAllPlanStore(directory()).loadPlan()) store.clearPlan();
    IconRestoreAllPlan plan =
        store.createPlan({fileTarget(1, 1, "/Users/kim/a"), fileTarget(1, 2, "/Users/kim/b"), fileTarget(1, 3, "/Users/kim/c")});
    std::vector<IconRestoreAllPlan> states{plan};
    for (int i = 0; i < 2; ++i) {
      IconRestoreAllPlan next = states.back();
      next.directTargets.erase(next.directTargets.begin());
      states.push_back(store.savePlan(next, next.revision));
    }
    std::string text = readFile(journal);
    row.damage(text);
    writeFile(journal, text);
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), states[row.removalsKept]);
    // The next save starts from that plan, writes it whole and removes the damaged journal.
    IconRestoreAllPlan added = states[row.removalsKept];
    // An added target means this save cannot be a removal, so it cannot go on as one more line
    // behind the damaged one.
    added.directTargets.push_back(fileTarget(1, 9, "/Users/kim/z"));
    const IconRestoreAllPlan saved = store.savePlan(added, added.revision);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(store.loadPlan(), saved);
  }
}

// A save whose given plan turns out not to be the stored plan with targets taken out only part way through it
// (the stored plan, with a journal beside it, walked up to there) is written whole: the backup is the stored plan
// exactly as it was, and the store and a fresh reader read the given plan.
TEST_F(PlanStore, ASaveThatIsNoRemovalPartWayThroughTheStoredPlanKeepsTheStoredPlanAsTheBackup) {
  std::vector<IconRestoreAllDirectTarget> targets;
  for (std::uint64_t i = 0; i < 9; ++i) targets.push_back(fileTarget(4, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  targets.push_back(appTarget("com.example.Editor", "/Applications/Editor.app"));
  const struct {
    const char* name;
    std::function<void(IconRestoreAllPlan&)> change;  // of the stored plan without its first target
  } rows[] = {
      {"the last path hint changed", [](IconRestoreAllPlan& p) { p.directTargets.back().pathHint += " copy"; }},
      {"a target in the middle replaced",
       [](IconRestoreAllPlan& p) { p.directTargets[4] = fileTarget(4, 999, "/Users/kim/Other"); }},
      {"two apart swapped", [](IconRestoreAllPlan& p) { std::swap(p.directTargets[2], p.directTargets[6]); }},
  };
  // Each row ends with a clear, so the next create starts from an empty store. From 10 targets the
  // two removals leave 8, and the given plan without its first has 7, which makes 6 the last valid
  // position, the highest one the rows use.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IconRestoreAllPlan plan = store.createPlan(targets);
    // Two removals: the second goes on from the plan the store keeps with the journal.
    for (int i = 0; i < 2; ++i) {
      IconRestoreAllPlan next = plan;
      next.directTargets.pop_back();
      plan = store.savePlan(std::move(next), plan.revision);
    }
    ASSERT_TRUE(fs::exists(directory() / planjournal::kFilename));
    IconRestoreAllPlan given = plan;
    // Taking out the first target makes the given plan begin like a genuine removal. The
    // difference the row then adds lies further in, after the comparison with the stored plan has
    // already passed over a missing target.
    given.directTargets.erase(given.directTargets.begin());
    row.change(given);
    const IconRestoreAllPlan saved = store.savePlan(given, plan.revision);
    EXPECT_FALSE(fs::exists(directory() / planjournal::kFilename)) << "written whole";
    EXPECT_EQ(readFile(backup()), encodePlan(plan)) << "the stored plan, as it was, is the backup";
    EXPECT_EQ(decodePlan(readFile(primary())), saved);
    EXPECT_EQ(saved.directTargets, IconRestoreAllPlan::normalizedDirectTargets(given.directTargets));
    EXPECT_EQ(store.loadPlan(), saved);
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), saved);
    store.clearPlan();
  }
}

// While a run saves its plan one removal after another, a given plan whose kept targets differ from the stored
// ones in any one field, however small (one byte, the length kept), is no removal: it is written whole.
TEST_F(PlanStore, AKeptTargetThatDiffersInOneFieldDuringARunIsWrittenWhole) {
  using FileSystem = rules::RuleTargetIdentity::FileSystem;
  std::vector<IconRestoreAllDirectTarget> targets = {appTarget("com.example.Editor", "/Applications/Editor.app"),
                                                     appTarget("com.example.Viewer", "/Applications/Viewer.app")};
  for (std::uint64_t i = 0; i < 8; ++i) targets.push_back(fileTarget(4, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  // Changes of the given plan (the stored one without its last target, six targets): [0] and [1] the applications,
  // [2] to [5] files.
  auto fileSystem = [](IconRestoreAllPlan& p) -> FileSystem& { return std::get<FileSystem>(p.directTargets[4].identity.value); };
  // Each row changes one thing in a target that is kept, and a removal line could not record that,
  // since it only names positions. If such a save were taken for a removal, the change would be
  // lost without an error. The file system rows reach into position 4, where std::get throws if
  // the target is not a file.
  const struct {
    const char* name;
    std::function<void(IconRestoreAllPlan&)> change;
  } rows[] = {
      {"a path hint's last byte", [](IconRestoreAllPlan& p) { p.directTargets[3].pathHint.back() = 'x'; }},
      {"a path hint's first byte after the slash", [](IconRestoreAllPlan& p) { p.directTargets[5].pathHint[1] = 'V'; }},
      {"a bundle identifier's last byte",
       [](IconRestoreAllPlan& p) { p.directTargets[1].identity = rules::RuleTargetIdentity::application(rules::Text("com.example.Viewes")); }},
      {"the source", [](IconRestoreAllPlan& p) { p.directTargets[2].source = IconRestoreAllDirectTarget::Source::legacyModifiedPath; }},
      {"the device", [&](IconRestoreAllPlan& p) { fileSystem(p).deviceID += 1; }},
      {"the inode", [&](IconRestoreAllPlan& p) { fileSystem(p).inode += 1000; }},
      {"the birth seconds", [&](IconRestoreAllPlan& p) { fileSystem(p).birthTimeSeconds += 1; }},
      {"the birth nanoseconds", [&](IconRestoreAllPlan& p) { fileSystem(p).birthTimeNanoseconds += 1; }},
      {"the file type", [&](IconRestoreAllPlan& p) { fileSystem(p).fileType = 0040000; }},
      {"a file identity made an application's",
       [](IconRestoreAllPlan& p) { p.directTargets[5].identity = rules::RuleTargetIdentity::application(rules::Text("com.example.Z")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IconRestoreAllPlan plan = store.createPlan(targets);
    for (int i = 0; i < 3; ++i) {  // three removals, each a journal line
      IconRestoreAllPlan next = plan;
      // Takes out positions 2, 3 and 4 of the list as it stands at each turn. Both applications
      // stay in front, the removed files are not neighbours, and 10 targets become 7. The given
      // plan below drops its last one too, which gives the six that the rows index.
      next.directTargets.erase(next.directTargets.begin() + 2 + i);
      plan = store.savePlan(std::move(next), plan.revision);
    }
    ASSERT_TRUE(fs::exists(directory() / planjournal::kFilename));
    IconRestoreAllPlan given = plan;
    given.directTargets.pop_back();
    row.change(given);
    const IconRestoreAllPlan saved = store.savePlan(given, plan.revision);
    EXPECT_FALSE(fs::exists(directory() / planjournal::kFilename)) << "written whole";
    EXPECT_EQ(readFile(backup()), encodePlan(plan)) << "the stored plan, as it was, is the backup";
    EXPECT_EQ(saved.directTargets, IconRestoreAllPlan::normalizedDirectTargets(given.directTargets));
    EXPECT_EQ(decodePlan(readFile(primary())), saved);
    EXPECT_EQ(store.loadPlan(), saved);
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), saved);
    store.clearPlan();
  }
}

// A removal whose line would take the journal past its bound is written whole, the stored plan (walked whole by
// the save) as the backup: the journal is filled, as a fresh reader finds it, to just under its bound.
TEST_F(PlanStore, ARemovalPastTheJournalsBoundIsWrittenWholeWithTheStoredPlanAsTheBackup) {
  std::vector<IconRestoreAllDirectTarget> targets;
  for (std::uint64_t i = 0; i < 6; ++i) targets.push_back(fileTarget(4, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  IconRestoreAllPlan plan = store.createPlan(targets);
  const std::string primaryBytes = readFile(primary());
  // This has to be the same bound the store uses, or the journal would be filled to the wrong
  // length. It is twice the primary's size but at least 65536 bytes, so the first term counts only
  // once the primary is larger than 32 KiB.
  const std::size_t bound = std::max<std::size_t>(2 * primaryBytes.size(), 64 * 1024);
  // Lines that take nothing out, up to the last that fits before the removal's line no longer does.
  std::string journal = platform::linejournal::headerLine(plan.revision, primaryBytes);
  std::uint64_t revision = plan.revision;
  // A line that takes nothing out is added only while it and a removal line after it both still
  // fit. When the loop stops there is room for one removal line, but not for an empty line and a
  // removal together, and so not for two removals either.
  while (journal.size() + planjournal::removalLineOf({}, true, revision + 1).size() +
             planjournal::removalLineOf({0}, true, revision + 2).size() <=
         bound)
    journal += planjournal::removalLineOf({}, true, ++revision);
  writeFile(directory() / planjournal::kFilename, journal);
  // The filler lines take no target out and keep the audit flag, so the plan they lead to differs
  // from the created one only in its revision, which is that of the last line.
  IconRestoreAllPlan stored = plan;
  stored.revision = revision;
  ASSERT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), stored);
  // One removal still fits; the next one does not.
  IconRestoreAllPlan next = stored;
  next.directTargets.erase(next.directTargets.begin());
  stored = IconRestoreAllPlanStore(directory()).savePlan(std::move(next), stored.revision);
  ASSERT_TRUE(fs::exists(directory() / planjournal::kFilename));
  // The primary's bytes have not changed, so the first removal did go into the journal. Had it
  // been written whole, the journal would be gone and the second removal would no longer meet a
  // full one.
  ASSERT_EQ(readFile(primary()), primaryBytes);
  next = stored;
  next.directTargets.erase(next.directTargets.begin() + 2);
  const IconRestoreAllPlan saved = IconRestoreAllPlanStore(directory()).savePlan(next, stored.revision);
  EXPECT_FALSE(fs::exists(directory() / planjournal::kFilename)) << "written whole";
  EXPECT_EQ(readFile(backup()), encodePlan(stored)) << "the stored plan, as it was, is the backup";
  EXPECT_EQ(readFile(primary()), encodePlan(saved));
  EXPECT_EQ(saved.directTargets, next.directTargets);
  EXPECT_EQ(saved.revision, stored.revision + 1);
  EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), saved);
}

// The store's lock in the table of lock cases every store with a lock runs: the store in a world holds a plan at
// revision 1; a repaired lock serves it and takes the next save and clear without blocking; a lock held past the
// bound refuses the load, the save and the clear with the retryable error, and once released the plan is unchanged.
testsupport::LockedStore lockedPlanStore() {
  // Nothing runs here: the returned description holds functions which the shared lock checks call.
  // What `open` returns is the directory that the operations and the two after-checks are given.
  testsupport::LockedStore store;
  store.label = "Restore All plan";
  store.lockName = IconRestoreAllPlanStore::lockFilename;
  store.open = [](const fs::path& world) {
    const fs::path directory = world / "Appearance" / "RestoreAll";
    fs::create_directories(directory);
    writeFile(directory / IconRestoreAllPlanStore::primaryFilename, encodePlan(samplePlan(1)));
    return directory;
  };
  // Each operation builds its own store with the bound it is handed, so the wait for the lock is
  // limited by the case and not by the default of the store. The save gives the plan that `open`
  // wrote at revision 1 and expects 1, so it is not stale when the lock can be had.
  store.operations = {
      {"loadPlan",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         IconRestoreAllPlanStore(directory, bound).loadPlan();
       }},
      {"savePlan",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         IconRestoreAllPlanStore(directory, bound).savePlan(samplePlan(1), 1);
       }},
      {"clearPlan",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         IconRestoreAllPlanStore(directory, bound).clearPlan();
       }}};
  store.afterRepair = [](const fs::path& directory, const std::string&) {
    EXPECT_TRUE(IconRestoreAllPlanStore(directory, std::chrono::milliseconds(300)).loadPlan()) << "the plan is served";
  };
  store.afterRelease = [](const fs::path& directory) {
    const auto plan = IconRestoreAllPlanStore(directory, std::chrono::milliseconds(300)).loadPlan();
    // ASSERT_TRUE leaves only this lambda and not the test that called it; here that is enough to
    // keep an empty plan from being dereferenced on the next line.
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->revision, 1u) << "nothing changed while the lock was held";
  };
  store.bound = std::chrono::milliseconds(300);
  return store;
}

TEST_F(PlanStore, AHostileLockFileIsMovedAsideAndMadeAnewWithoutBeingFollowedOrBlocking) {
  testsupport::checkHostileLockFiles(lockedPlanStore(), root.path());
}

TEST_F(PlanStore, AHeldLockIsNeverMovedWhateverStandsAtItsName) {
  testsupport::checkHeldLockEntriesAreNeverMoved(lockedPlanStore(), root.path());
}

TEST_F(PlanStore, ALockHeldByFlockPastTheBoundGivesTheRetryableErrorNamingTheLock) {
  testsupport::checkLockHeldPastTheBound(lockedPlanStore(), root.path());
}

// The system call a thread of this process is blocked in, from /proc (-1 when it is running or gone). A thread
// waiting for the lock sits in flock(2) or in the pause between two tries.
long blockedSystemCall(pid_t thread) {
  // The kernel starts this file with the number of the system call the thread is blocked in, and
  // std::stol stops at the space after it. For a running thread the file holds a word instead, so
  // the conversion throws and the result is -1.
  const std::string text = readFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
  try {
    return std::stol(text);
  } catch (...) {
    return -1;
  }
}

TEST_F(PlanStore, EveryOperationWaitsWhileFlockHoldsTheLockFromAShell) {
  // Besides the plan, this makes the directory and the lock file, which the peer then locks from
  // outside.
  store.createPlan({fileTarget(1, 1, "/a")});
  // flock(1) holds the lock until its shell reads a line from its standard input.
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lockFile()));

  std::vector<std::function<void()>> operations = {[this] { store.loadPlan(); },
                                                   [this] { store.createPlan({fileTarget(2, 2, "/b")}); },
                                                   [this] { store.clearPlan(); },
                                                   [this] { store.savePlan(samplePlan(), 1); }};
  std::vector<std::atomic<pid_t>> threadIDs(operations.size());
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Zero means that the thread has not yet published its identifier. It is set before the thread
    // starts, so the waiting loop cannot take an unset value for a thread that exists.
    threadIDs[i] = 0;
    threads.emplace_back([&, i] {
      // /proc lists threads by their kernel identifier, which std::thread does not offer, hence
      // the direct system call.
      threadIDs[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        operations[i]();
      } catch (const IconRestoreAllPlanStore::StoreError&) {
        // the save may meet a revision another of these operations wrote first
      }
      // Reached after a stale save too, since that error is caught above. The four operations run
      // in an order that is not fixed; when the clear goes before the save, for example, the save
      // expects 1 but finds 0.
      ++finished;
    });
  }
  // Wait (bounded) until every operation waits for the lock.
  bool allBlocked = false;
  // With a pause of at least one millisecond between tries, the limit is about 30 seconds or more,
  // so a slow machine has time while a thread that never blocks cannot hang the test here.
  for (int attempt = 0; attempt < 30000 && !allBlocked; ++attempt) {
    // Set anew in each round, so all four threads have to be found waiting within the same pass;
    // threads seen waiting at different times do not add up.
    allBlocked = true;
    for (auto& id : threadIDs) {
      const long call = id != 0 ? blockedSystemCall(id) : -1;
      allBlocked = allBlocked && (call == SYS_flock || call == SYS_nanosleep || call == SYS_clock_nanosleep);
    }
    if (!allBlocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An EXPECT and not an ASSERT, because the lock must still be released and the threads joined
  // after a failure. Leaving the test early would destroy joinable threads, which ends the whole
  // process.
  EXPECT_TRUE(allBlocked);
  EXPECT_EQ(finished, 0) << "no operation ran while the lock was held";
  peer.release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(finished, static_cast<int>(operations.size()));
  EXPECT_NO_THROW(store.loadPlan());
}

// Load and save each take the lock on their own, so another thread can write in between. The
// revision check turns that into a stale error and the writer tries again from a new load. With 4
// threads and 15 writes each, the plan must end with 60 targets and, as the create made revision
// 1, at revision 61.
TEST_F(PlanStore, StoresOnOneDirectoryInSeveralThreadsLoseNoWrite) {
  // Gives the threads a plan to load; without it the first `*own.loadPlan()` would dereference an
  // empty optional.
  IconRestoreAllPlanStore(directory()).createPlan({});
  constexpr int kThreads = 4;
  constexpr int kWritesEach = 15;
  std::atomic<int> staleRetries = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const IconRestoreAllPlanStore own(directory());  // a store object of its own, as each window has
      // The count goes up only after a save that succeeded, so a stale attempt repeats the same
      // target on a freshly loaded plan. Thread and count together make each target distinct, so
      // none is dropped as a repeat.
      for (int written = 0; written < kWritesEach;) {
        IconRestoreAllPlan plan = *own.loadPlan();
        plan.directTargets.push_back(fileTarget(static_cast<std::uint64_t>(t) + 1, static_cast<std::uint64_t>(written) + 1, "/t"));
        try {
          own.savePlan(plan, plan.revision);
          ++written;
        } catch (const IconRestoreAllPlanStore::StoreError& error) {
          // Only a stale revision is an expected outcome. Any other error escapes the thread,
          // which ends the test program, so it cannot pass as a retry.
          if (error.kind() != Kind::staleRevision) throw;
          ++staleRetries;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const IconRestoreAllPlan plan = *store.loadPlan();
  EXPECT_EQ(plan.revision, 1u + kThreads * kWritesEach);
  EXPECT_EQ(plan.directTargets.size(), static_cast<std::size_t>(kThreads * kWritesEach)) << "every write kept";
}

// A store starts from what its own process wrote last only while the files are still those: a save, a whole
// write or a clear made by another process in between is read, whichever file it changed.
TEST_F(PlanStore, WhatAnotherProcessWroteSinceThisProcessSavedIsReadAfresh) {
  const struct {
    const char* name;
    std::function<void(IconRestoreAllPlan&)> change;  // the other process's change of the plan it loads
    bool clears;
  } rows[] = {
      {"a target taken out (a journal line)", [](IconRestoreAllPlan& p) { p.directTargets.pop_back(); }, false},
      {"a target added (both plan files)", [](IconRestoreAllPlan& p) { p.directTargets.push_back(fileTarget(8, 8, "/Users/kim/x")); }, false},
      {"the audit done (a journal line)", [](IconRestoreAllPlan& p) { p.requiresHelperInventoryAudit = false; }, false},
      {"the plan cleared", nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IconRestoreAllPlan plan = store.createPlan(
        {fileTarget(1, 1, "/Users/kim/a"), fileTarget(1, 2, "/Users/kim/b"), fileTarget(1, 3, "/Users/kim/c")});
    // This process's own save: a removal, appended to the journal.
    IconRestoreAllPlan next = plan;
    next.directTargets.erase(next.directTargets.begin());
    plan = store.savePlan(next, plan.revision);

    // A real process is needed, since a second store object here would share this process's
    // memory. The child begins with a copy of whatever this process remembers of its own save, but
    // what it writes afterwards reaches the parent only through the files.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 1;
      try {
        const IconRestoreAllPlanStore other(directory());
        // The child reports through its exit status alone, which starts at 1 and becomes 0 only
        // when the whole operation went through. It leaves with _exit so that it does not run on
        // into the rest of the test or the test program's exit handlers.
        if (row.clears) {
          other.clearPlan();
        } else {
          IconRestoreAllPlan theirs = *other.loadPlan();
          row.change(theirs);
          other.savePlan(theirs, theirs.revision);
        }
        status = 0;
      } catch (...) {
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The same store object that made the save above. In the first row the create made revision 1,
    // this process's save 2 and the other process's save 3, so an answer from memory would show 2.
    const std::optional<IconRestoreAllPlan> seen = store.loadPlan();
    EXPECT_EQ(seen, IconRestoreAllPlanStore(directory()).loadPlan()) << "what a fresh reader of the files sees";
    if (row.clears) {
      EXPECT_FALSE(seen);
      // The fallback is a kind that is not expected, so a save that wrongly succeeds fails the
      // comparison instead of dereferencing an empty optional. After the clear the current
      // revision is 0, which makes this save stale and keeps the cleared plan from coming back.
      EXPECT_EQ(storeError([&] { store.savePlan(plan, plan.revision); }).value_or(std::make_pair(Kind::invalidPlan, std::string())).first,
                Kind::staleRevision);
      continue;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->revision, plan.revision + 1);
    // The row's change is applied to this process's own last plan, which gives the targets and the
    // audit flag that the other process must have stored, worked out without reading its files.
    IconRestoreAllPlan expected = plan;
    row.change(expected);
    EXPECT_EQ(seen->directTargets, IconRestoreAllPlan::normalizedDirectTargets(expected.directTargets));
    EXPECT_EQ(seen->requiresHelperInventoryAudit, expected.requiresHelperInventoryAudit);
    // A save from the plan this process held before is refused; one from the plan read now goes on from it.
    EXPECT_EQ(storeError([&] { store.savePlan(plan, plan.revision); }).value_or(std::make_pair(Kind::invalidPlan, std::string())).first,
              Kind::staleRevision);
    // Goes on from the plan just read, so its revision is the current one. At least one target is
    // left in each of these rows, which the erase below needs: 3 were created, one was taken out
    // here and at most one by the other process.
    IconRestoreAllPlan after = *seen;
    after.directTargets.erase(after.directTargets.begin());
    const IconRestoreAllPlan saved = store.savePlan(after, seen->revision);
    EXPECT_EQ(IconRestoreAllPlanStore(directory()).loadPlan(), saved);
    store.clearPlan(saved.revision);
  }
}

}  // namespace
}  // namespace quillet::restoreall
