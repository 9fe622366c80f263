// Taking one target out of the plan in place (removeDirectTarget) beside the ordinary save of the plan without
// it: the same plan written and returned, the same files read back by a fresh reader, and a removal that fails
// leaves the caller's plan as the files still hold it.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "PlanTestSupport.h"
#include "restoreall/IconRestoreAllPlanStore.h"

namespace quillet::restoreall {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = IconRestoreAllPlanStore::StoreError::Kind;

class PlanRemovalInPlace : public ::testing::Test {
 protected:
  fs::path inPlaceDirectory() const { return root.path() / "InPlace" / "RestoreAll"; }
  fs::path savedDirectory() const { return root.path() / "Saved" / "RestoreAll"; }
  fs::path journal() const { return inPlaceDirectory() / "restore-all-v1.journal"; }

  // The same plan written to both directories (the same operation and creation time).
  IconRestoreAllPlan start(std::vector<IconRestoreAllDirectTarget> targets) {
    IconRestoreAllPlan plan = samplePlan(0);
    plan.requiresHelperInventoryAudit = true;
    plan.directTargets = std::move(targets);
    saved = IconRestoreAllPlanStore(savedDirectory()).savePlan(plan, 0);
    return IconRestoreAllPlanStore(inPlaceDirectory()).savePlan(plan, 0);
  }

  // The kind of store error a call ends with; nothing when it returns.
  static std::optional<Kind> storeErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const IconRestoreAllPlanStore::StoreError& error) {
      return error.kind();
    }
    return std::nullopt;
  }

  testsupport::ScopedTempDir root{"restoreall-in-place"};
  IconRestoreAllPlanStore store{inPlaceDirectory()};
  IconRestoreAllPlanStore savedStore{savedDirectory()};
  IconRestoreAllPlan saved;  // the same plan, kept through savePlan
};

std::vector<IconRestoreAllDirectTarget> someTargets(std::size_t count) {
  std::vector<IconRestoreAllDirectTarget> targets = {appTarget("com.example.Editor", "/Applications/Editor.app"),
                                                     appTarget("com.example.Viewer", "/Applications/Viewer.app")};
  for (std::size_t i = 0; targets.size() < count; ++i)
    targets.push_back(fileTarget(7, 100 + i, "/Users/kim/Folder " + std::to_string(i)));
  return targets;
}

TEST_F(PlanRemovalInPlace, EachRemovalEqualsTheSaveOfThePlanWithoutThatTarget) {
  // Positions taken out one after another (into the plan as it stands then), with the caller's change of the
  // audit flag before some; the last rows empty the plan.
  const struct {
    const char* name;
    std::size_t position;
    bool clearsAudit;
  } rows[] = {
      {"the first target (a journal begins)", 0, false}, {"a middle target", 3, false},
      {"the last target", 6, false},                     {"the first again", 0, false},
      {"with the audit cleared", 1, true},               {"the first", 0, false},
      {"the middle one of three", 1, false},             {"the second of two", 1, false},
      {"the only one left", 0, false},
  };
  IconRestoreAllPlan plan = start(someTargets(9));
  ASSERT_EQ(plan, saved);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.position, plan.directTargets.size());
    const std::string primaryBefore = readFile(inPlaceDirectory() / IconRestoreAllPlanStore::primaryFilename);
    if (row.clearsAudit) {
      plan.requiresHelperInventoryAudit = false;
      saved.requiresHelperInventoryAudit = false;
    }
    IconRestoreAllPlan without = saved;
    without.directTargets.erase(without.directTargets.begin() + static_cast<std::ptrdiff_t>(row.position));
    saved = savedStore.savePlan(without, saved.revision);

    store.removeDirectTarget(plan, row.position);
    EXPECT_EQ(plan, saved) << "the plan as the save returns it";
    EXPECT_EQ(readFile(inPlaceDirectory() / IconRestoreAllPlanStore::primaryFilename), primaryBefore)
        << "a removal appends to the journal and leaves the plan files";
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), plan) << "what a fresh reader of the files sees";
    EXPECT_EQ(store.loadPlan(), plan);
  }
  EXPECT_TRUE(plan.directTargets.empty());
  EXPECT_FALSE(plan.requiresHelperInventoryAudit);
  // A whole save after the removals goes on from the plan they left.
  plan.directTargets.push_back(fileTarget(1, 1, "/Users/kim/new"));
  const IconRestoreAllPlan audited = store.savePlan(plan, plan.revision);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), audited);
}

TEST_F(PlanRemovalInPlace, APlanThatIsNotTheStoredOneIsSavedWhole) {
  // What the store holds differs from the caller's plan in a part a cheap check sees: the removal is the
  // ordinary save of the caller's plan without the target (written whole unless that is a removal from the
  // stored plan after all).
  const struct {
    const char* name;
    std::function<void(IconRestoreAllPlan&)> change;
    bool whole;
  } rows[] = {
      {"another operation", [](IconRestoreAllPlan& p) { p.operationID = rules::UUID::random(); }, true},
      {"another creation time", [](IconRestoreAllPlan& p) { p.createdAt.millisecondsSince1970 += 1; }, true},
      {"another target at the position", [](IconRestoreAllPlan& p) { p.directTargets[1].pathHint += " copy"; }, false},
      {"one target more", [](IconRestoreAllPlan& p) { p.directTargets.push_back(fileTarget(9, 9, "/Users/kim/z")); },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IconRestoreAllPlan plan = start(someTargets(4));
    store.removeDirectTarget(plan, 0);  // a journal line, so that the whole write also removes the journal
    ASSERT_TRUE(fs::exists(journal()));
    row.change(plan);
    IconRestoreAllPlan expected = plan;
    expected.directTargets.erase(expected.directTargets.begin() + 1);
    expected.directTargets = IconRestoreAllPlan::normalizedDirectTargets(expected.directTargets);
    expected.revision += 1;
    store.removeDirectTarget(plan, 1);
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(fs::exists(journal()), !row.whole);
    if (row.whole) {
      EXPECT_EQ(decodePlan(readFile(inPlaceDirectory() / IconRestoreAllPlanStore::primaryFilename)), plan);
    }
    EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), plan);
    store.clearPlan();
    savedStore.clearPlan();
  }
}

TEST_F(PlanRemovalInPlace, AFailedRemovalLeavesThePlanAsTheFilesHoldIt) {
  IconRestoreAllPlan plan = start(someTargets(5));
  store.removeDirectTarget(plan, 0);
  const IconRestoreAllPlan before = plan;

  // Another store saved in between: stale, nothing written.
  {
    IconRestoreAllPlan theirs = *IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan();
    theirs.requiresHelperInventoryAudit = false;
    const IconRestoreAllPlan written = IconRestoreAllPlanStore(inPlaceDirectory()).savePlan(theirs, theirs.revision);
    EXPECT_EQ(storeErrorOf([&] { store.removeDirectTarget(plan, 0); }), Kind::staleRevision);
    EXPECT_EQ(plan, before);
    EXPECT_EQ(store.loadPlan(), written);
    plan = written;
  }

  // The journal's append refused by the file size limit (EFBIG): the plan stays, and the files hold it.
  {
    store.removeDirectTarget(plan, 1);
    const IconRestoreAllPlan held = plan;
    const std::string journalBefore = readFile(journal());
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit original = limit;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = journalBefore.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool threw = false;
    try {
      store.removeDirectTarget(plan, 0);
    } catch (const std::exception&) {
      threw = true;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(plan, held) << "the caller's plan is unchanged";
    EXPECT_EQ(readFile(journal()), journalBefore) << "nothing was appended";
    EXPECT_EQ(store.loadPlan(), plan) << "memory equals what is on disk";
    EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), plan);

    // The next removal goes on from there.
    IconRestoreAllPlan expected = plan;
    expected.directTargets.erase(expected.directTargets.begin());
    expected.revision += 1;
    store.removeDirectTarget(plan, 0);
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), plan);
  }

  // A position past the targets is refused before anything is read.
  EXPECT_THROW(store.removeDirectTarget(plan, plan.directTargets.size()), std::out_of_range);
  EXPECT_EQ(IconRestoreAllPlanStore(inPlaceDirectory()).loadPlan(), plan);
}

}  // namespace
}  // namespace quillet::restoreall
