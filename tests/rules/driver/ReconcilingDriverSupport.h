#pragma once
// What the reconciliation drivers of the kill-at-every-point tests share: the document of a folder (and its load
// as verify meets it), one reconciliation of everything on a manual main executor, the check that the next pass
// finished the expected number of records, and the setup|reconcile|verify command line (on support/CrashDriver.h,
// which also gives the error exit).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rules/AppearanceStore.h"
#include "support/CrashDriver.h"

namespace quillet::rules::driver {

namespace fs = std::filesystem;

inline std::shared_ptr<AppearancePersistence> persistenceAt(const fs::path& folder) {
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  return std::make_shared<AppearancePersistence>(folder / "Appearance", options);
}

using testsupport::driverFailure;

// The folder's document as verify meets it, with the one rule setup gave it; 0 or the exit status. (A lock left
// held would block the load for ever: the process ends by alarm after 30 seconds.)
inline int loadWithItsRule(const fs::path& folder, AppearanceSnapshot& stored) {
  ::alarm(30);
  try {
    stored = persistenceAt(folder)->load();
  } catch (const std::exception& error) {
    return driverFailure(std::string("load failed: ") + error.what());
  }
  if (stored.userRules.size() != 1) return driverFailure("the rule was lost");
  return 0;
}

// One reconciliation of everything by a store over the folder's document with the applier; absent when the
// document did not load (its error in loadError) or the pass did not end in time.
inline std::optional<AppearanceReconciliationReport> reconcileOnce(const fs::path& folder,
                                                                   std::shared_ptr<IconRuleApplying> applier,
                                                                   platform::ManualMainExecutor& main,
                                                                   std::string* loadError = nullptr) {
  auto scanner = std::make_shared<LocalIconTargetScanner>();
  scanner->classifier.homeDirectory = (folder / "home").string();
  scanner->homeDirectory = scanner->classifier.homeDirectory;
  AppearanceStore::Options options;
  options.ownershipSearchRoots = std::vector<std::string>{"/Applications"};
  options.logSubsystem = "orvex.Quillet";
  options.mainExecutor = &main;
  AppearanceStore store(persistenceAt(folder), scanner, std::move(applier), options);
  if (store.loadError()) {
    if (loadError) *loadError = *store.loadError();
    return std::nullopt;
  }
  auto out = std::make_shared<std::optional<AppearanceReconciliationReport>>();
  [[maybe_unused]] auto runner = [](AppearanceStore* s, std::shared_ptr<std::optional<AppearanceReconciliationReport>> o)
      -> QCoro::Task<void> { *o = co_await s->reconcile(AppearanceReconciliationScope::all(), false); }(&store, out);
  main.runUntil([&] { return out->has_value(); }, std::chrono::seconds(20));
  return *out;
}

// The next pass ran without failures and left exactly count records, all active. 0 or the exit status.
inline int checkNextPassFinished(const fs::path& folder, const std::optional<AppearanceReconciliationReport>& report,
                                 const std::string& loadError, std::size_t count) {
  if (!report) return driverFailure("the next reconciliation did not run: " + loadError);
  if (report->failed != 0) return driverFailure("the next reconciliation failed: " + report->failures.front().message);
  AppearanceSnapshot after = persistenceAt(folder)->load();
  if (after.appliedLedger.size() != count) {
    return driverFailure("ledger holds " + std::to_string(after.appliedLedger.size()));
  }
  for (const AppliedTargetRecord& r : after.appliedLedger)
    if (!r.status.isActive()) return driverFailure("still pending: " + r.pathHint.str());
  return 0;
}

// name setup|reconcile|verify DIR; reconcile succeeds when the pass applied `applied` targets.
inline int driverMain(int argc, char** argv, const std::string& name, const std::function<int(const fs::path&)>& setup,
                      const std::function<std::optional<AppearanceReconciliationReport>(const fs::path&)>& reconcile,
                      std::int64_t applied, const std::function<int(const fs::path&)>& verify) {
  return testsupport::runDriverStep(
      argc, argv,
      {testsupport::DriverCommandLine::Order::stepThenFolder, 1, name + " setup|reconcile|verify DIR"},
      {{"setup", setup},
       {"reconcile",
        [&](const fs::path& folder) {
          std::optional<AppearanceReconciliationReport> report = reconcile(folder);
          return report && report->applied == applied ? 0 : 1;
        }},
       {"verify", verify}});
}

}  // namespace quillet::rules::driver
