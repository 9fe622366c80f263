#pragma once
// What the reconciliation drivers of the kill-at-every-point tests share: the document of a folder, the error
// exit, one reconciliation of everything on a manual main executor, the check that the next pass finished the
// expected number of records, and the setup|reconcile|verify command line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rules/AppearanceStore.h"

namespace quillet::rules::driver {

namespace fs = std::filesystem;

inline std::shared_ptr<AppearancePersistence> persistenceAt(const fs::path& folder) {
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  return std::make_shared<AppearancePersistence>(folder / "Appearance", options);
}

inline int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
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
  if (!report) return fail("the next reconciliation did not run: " + loadError);
  if (report->failed != 0) return fail("the next reconciliation failed: " + report->failures.front().message);
  AppearanceSnapshot after = persistenceAt(folder)->load();
  if (after.appliedLedger.size() != count) return fail("ledger holds " + std::to_string(after.appliedLedger.size()));
  for (const AppliedTargetRecord& r : after.appliedLedger)
    if (!r.status.isActive()) return fail("still pending: " + r.pathHint.str());
  return 0;
}

// name setup|reconcile|verify DIR; reconcile succeeds when the pass applied `applied` targets.
inline int driverMain(int argc, char** argv, const std::string& name, const std::function<int(const fs::path&)>& setup,
                      const std::function<std::optional<AppearanceReconciliationReport>(const fs::path&)>& reconcile,
                      std::int64_t applied, const std::function<int(const fs::path&)>& verify) {
  if (argc != 3) return fail("usage: " + name + " setup|reconcile|verify DIR");
  const std::string command = argv[1];
  const fs::path folder = argv[2];
  if (command == "setup") return setup(folder);
  if (command == "reconcile") {
    std::optional<AppearanceReconciliationReport> report = reconcile(folder);
    return report && report->applied == applied ? 0 : 1;
  }
  if (command == "verify") return verify(folder);
  return fail("unknown command " + command);
}

}  // namespace quillet::rules::driver
