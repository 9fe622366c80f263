// Driver of the plan store's kill-at-every-point test: PlanStoreCrashDriver <command> <directory>.
// setup-empty / setup-plan / setup-journal (a plan and one removal in its journal) prepare the directory;
// create / save (a removal: the journal's first line) / save-more (a removal appended to the journal) /
// save-whole (a target added: the whole plan written, the journal removed) / remove and remove-more (the same
// removals as save and save-more, taken out in place as a run does) / clear are the durable operations
// killed at each point; the verify commands exit 0 only when the plan on disk is the one from before or the one
// from after the operation, the next operation goes through and nothing of the journal outlives the clear.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "restoreall/IconRestoreAllPlanStore.h"

using quillet::restoreall::IconRestoreAllDirectTarget;
using quillet::restoreall::IconRestoreAllPlan;
using quillet::restoreall::IconRestoreAllPlanStore;

namespace {

IconRestoreAllDirectTarget target(std::uint64_t inode, std::string path) {
  return {quillet::rules::RuleTargetIdentity::fileSystem(1, inode, 2, 3, 0100000), std::move(path),
          IconRestoreAllDirectTarget::Source::finderBackup};
}

std::vector<IconRestoreAllDirectTarget> oldTargets() { return {target(1, "/one"), target(2, "/two"), target(3, "/three")}; }
std::vector<IconRestoreAllDirectTarget> newTargets() { return {target(8, "/eight"), target(9, "/nine")}; }

int fail(const std::string& message) {
  std::fprintf(stdout, "%s\n", message.c_str());
  return 1;
}

bool holds(const IconRestoreAllPlan& plan, std::uint64_t revision, const std::vector<IconRestoreAllDirectTarget>& targets) {
  return plan.revision == revision && plan.directTargets == IconRestoreAllPlan::normalizedDirectTargets(targets);
}

int run(const std::string& command, const std::filesystem::path& directory) {
  IconRestoreAllPlanStore store(directory);
  if (command == "setup-empty") {
    std::filesystem::remove_all(directory);
    return 0;
  }
  if (command == "setup-plan") {
    std::filesystem::remove_all(directory);
    const IconRestoreAllPlan first = store.createPlan({target(5, "/five")});
    IconRestoreAllPlan second = first;
    second.directTargets = oldTargets();
    store.savePlan(second, first.revision);  // revision 2; the backup holds revision 1
    return 0;
  }
  if (command == "setup-journal") {
    if (run("setup-plan", directory) != 0) return 1;
    return run("save", directory);  // revision 3: two, three (the journal's first line)
  }
  if (command == "save-more") {
    IconRestoreAllPlan plan = *store.loadPlan();
    plan.directTargets.pop_back();
    store.savePlan(plan, plan.revision);
    return 0;
  }
  if (command == "save-whole") {
    IconRestoreAllPlan plan = *store.loadPlan();
    plan.directTargets.push_back(target(7, "/seven"));
    store.savePlan(plan, plan.revision);
    return 0;
  }
  if (command == "create") {
    store.createPlan(newTargets());
    return 0;
  }
  if (command == "save") {
    IconRestoreAllPlan plan = *store.loadPlan();
    plan.directTargets.erase(plan.directTargets.begin());
    plan.requiresHelperInventoryAudit = false;
    store.savePlan(plan, plan.revision);
    return 0;
  }
  if (command == "remove") {
    IconRestoreAllPlan plan = *store.loadPlan();
    plan.requiresHelperInventoryAudit = false;
    store.removeDirectTarget(plan, 0);
    return 0;
  }
  if (command == "remove-more") {
    IconRestoreAllPlan plan = *store.loadPlan();
    store.removeDirectTarget(plan, plan.directTargets.size() - 1);
    return 0;
  }
  if (command == "clear") {
    store.clearPlan(store.loadPlan()->revision);
    return 0;
  }

  const std::optional<IconRestoreAllPlan> loaded = store.loadPlan();
  if (command == "verify-create-empty") {
    if (loaded && !holds(*loaded, 1, newTargets())) return fail("neither no plan nor the created one");
  } else if (command == "verify-create-over") {
    if (!loaded) return fail("the pending plan was lost");
    if (!holds(*loaded, 2, oldTargets()) && !holds(*loaded, 3, newTargets())) return fail("neither the old nor the new plan");
  } else if (command == "verify-save") {
    if (!loaded) return fail("the plan was lost");
    IconRestoreAllPlan after;
    const bool isOld = holds(*loaded, 2, oldTargets()) && loaded->requiresHelperInventoryAudit;
    const bool isNew = loaded->revision == 3 && loaded->directTargets.size() == 2 && !loaded->requiresHelperInventoryAudit;
    if (!isOld && !isNew) return fail("neither the old nor the saved plan");
  } else if (command == "verify-clear") {
    if (loaded && !holds(*loaded, 2, oldTargets())) return fail("a plan other than the pending one");
  } else if (command == "verify-save-more") {
    if (!loaded) return fail("the plan was lost");
    const bool isOld = holds(*loaded, 3, {target(2, "/two"), target(3, "/three")});
    const bool isNew = holds(*loaded, 4, {target(3, "/three")}) || holds(*loaded, 4, {target(2, "/two")});
    if (!isOld && !isNew) return fail("neither the journaled nor the saved plan");
    if (loaded->requiresHelperInventoryAudit) return fail("the journaled audit flag was lost");
  } else if (command == "verify-save-whole") {
    if (!loaded) return fail("the plan was lost");
    if (!holds(*loaded, 3, {target(2, "/two"), target(3, "/three")}) &&
        !holds(*loaded, 4, {target(2, "/two"), target(3, "/three"), target(7, "/seven")}))
      return fail("neither the journaled nor the saved plan");
  } else if (command == "verify-create-journal") {
    if (!loaded) return fail("the pending plan was lost");
    if (!holds(*loaded, 3, {target(2, "/two"), target(3, "/three")}) && !holds(*loaded, 4, newTargets()))
      return fail("neither the journaled nor the new plan");
  } else if (command == "verify-clear-journal") {
    if (loaded && !holds(*loaded, 3, {target(2, "/two"), target(3, "/three")}))
      return fail("a plan other than the journaled one");
  } else {
    return fail("unknown command " + command);
  }
  // Nothing blocks the next operation: a save on what was read, then a clear.
  const std::uint64_t revision = loaded ? loaded->revision : 0;
  const IconRestoreAllPlan saved = store.savePlan(loaded.value_or(IconRestoreAllPlan{}), revision);
  store.clearPlan(saved.revision);
  if (store.loadPlan()) return fail("the plan survived its clear");
  if (std::filesystem::exists(directory / "restore-all-v1.journal")) return fail("the journal survived the clear");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: PlanStoreCrashDriver <command> <directory>");
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    return fail(std::string("error: ") + error.what());
  }
}
