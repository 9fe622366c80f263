// Drives a reconciliation from its own process, for the kill-at-every-point test:
//   reconciliation_driver setup     DIR   a fresh tree DIR/root with three text files and a stored document
//                                         whose rule gives text files an icon; nothing applied yet
//   reconciliation_driver reconcile DIR   one reconciliation (pre-apply checkpoint, an apply and a checkpoint
//                                         per file) with an applier that changes nothing on disk
//   reconciliation_driver verify    DIR   the document loads; every record is a pending or an active one of the
//                                         three files; a further reconciliation ends without failures, leaves
//                                         the three files active (nothing lost, nothing blocks it) and no
//                                         ledger journal beside the document
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ReconcilingDriverSupport.h"
#include "rules/AppearanceStore.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;

class QuietApplier final : public IconRuleApplying {
 public:
  void beginReconciliationBatch(bool) override {}
  std::optional<std::string> iconServicesIndexEpoch() const override { return std::nullopt; }
  QCoro::Task<void> apply(RuleIconReference, RuleTarget) override { co_return; }
  QCoro::Task<void> restore(RuleTarget) override { co_return; }
  QCoro::Task<void> endReconciliationBatch() override { co_return; }
  void applyAhead(std::vector<UpcomingIconApplication>) override {}
};

const char* kFiles[] = {"a.txt", "b.txt", "c.txt"};

using driver::driverFailure;
using driver::persistenceAt;

std::optional<AppearanceReconciliationReport> reconcileOnce(const fs::path& folder, std::string* loadError = nullptr) {
  platform::ManualMainExecutor main;
  return driver::reconcileOnce(folder, std::make_shared<QuietApplier>(), main, loadError);
}

int setup(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder / "Appearance", ignored);
  fs::create_directories(folder / "root");
  for (const char* name : kFiles) std::ofstream(folder / "root" / name) << name;
  auto persistence = persistenceAt(folder);
  AppearanceSnapshot s = persistence->load();
  s.roots = {RuleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", (folder / "root").string(),
                      std::nullopt, false, std::nullopt}};
  IconRule rule;
  rule.id = *UUID::parse("00000001-0000-0000-0000-000000000000");
  rule.matcher = RuleMatcher::contentType("public.plain-text");
  rule.icon = RuleIconReference::libraryIcon("t");
  s.userRules = {rule};
  persistence->save(s, s.revision);
  return 0;
}

int verify(const fs::path& folder) {
  AppearanceSnapshot stored;
  if (const int status = driver::loadWithItsRule(folder, stored)) return status;
  for (const AppliedTargetRecord& r : stored.appliedLedger) {
    if (!r.status.isActive() && !r.status.isPendingApply()) {
      return driverFailure("unexpected status of " + r.pathHint.str());
    }
    if (fs::path(r.pathHint.str()).parent_path() != folder / "root") {
      return driverFailure("unexpected record " + r.pathHint.str());
    }
  }
  std::string loadError;
  std::optional<AppearanceReconciliationReport> report = reconcileOnce(folder, &loadError);
  // The pass folds its checkpoints' journal into the document as it ends.
  if (fs::exists(folder / "Appearance" / AppearancePersistence::journalFilename))
    return driverFailure("the ledger journal outlived the pass");
  return driver::checkNextPassFinished(folder, report, loadError, 3);
}

}  // namespace

int main(int argc, char** argv) {
  return driver::driverMain(
      argc, argv, "reconciliation_driver", setup, [](const fs::path& folder) { return reconcileOnce(folder); }, 3,
      verify);
}
