// Drives a reconciliation through the real appearance applier and the real icon manager, for the
// kill-at-every-point test:
//   applier_driver setup     DIR   a fresh tree DIR/root with two text files, the rule artwork and a stored
//                                  document whose rule gives text files that artwork; nothing applied yet
//   applier_driver reconcile DIR   one reconciliation that gives both files their custom icon
//   applier_driver verify    DIR   the document loads; no file carries a custom icon that the ledger does not
//                                  record; a further reconciliation ends without failures and leaves both files
//                                  active with their icons
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QImage>

#include "finder/IconManager.h"
#include "platform/NotificationCenter.h"
#include "platform/qt/Workspace.h"
#include "rules/AppearanceIconApplier.h"
#include "rules/AppearanceStore.h"
#include "systemicons/DesktopRefresh.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;

const char* kFiles[] = {"a.txt", "b.txt"};

std::shared_ptr<AppearancePersistence> persistenceAt(const fs::path& folder) {
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  return std::make_shared<AppearancePersistence>(folder / "Appearance", options);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The custom-icon flag of the FinderInfo attribute.
bool carriesCustomIcon(const fs::path& path) {
  unsigned char info[32] = {};
  const ssize_t size = ::getxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info);
  return size > 8 && (info[8] & 0x04) != 0;
}

std::optional<AppearanceReconciliationReport> reconcileOnce(const fs::path& folder, std::string* loadError = nullptr) {
  platform::ManualMainExecutor main;
  platform::NotificationCenter center;
  finder::IconManager::Dependencies deps;
  deps.workspace = std::make_shared<platform::Workspace>(folder / "side-store");
  deps.backupDirectory = folder / "Backups";
  deps.mainExecutor = &main;
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  AppearanceIconApplier::Configuration configuration;
  configuration.appearanceDirectory = folder / "Appearance";
  configuration.iconManager = finder::IconManager::make(deps);
  configuration.mainExecutor = &main;
  configuration.notificationCenter = &center;
  configuration.indexEpoch = [] { return std::optional<std::string>(); };
  configuration.makeRefreshBatch = [] {
    return finder::SystemIconRefreshBatch::make(
        [](std::vector<systemicons::SystemIconRefreshTarget>,
           std::shared_ptr<systemicons::SystemIconRefreshCompletion> completion) { completion->finish(); });
  };
  auto scanner = std::make_shared<LocalIconTargetScanner>();
  scanner->classifier.homeDirectory = (folder / "home").string();
  scanner->homeDirectory = scanner->classifier.homeDirectory;
  AppearanceStore::Options options;
  options.ownershipSearchRoots = std::vector<std::string>{"/Applications"};
  options.logSubsystem = "orvex.Quillet";
  options.mainExecutor = &main;
  AppearanceStore store(persistenceAt(folder), scanner, AppearanceIconApplier::make(configuration), options);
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

int setup(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder / "root");
  for (const char* name : kFiles) std::ofstream(folder / "root" / name) << name;
  fs::create_directories(folder / "Appearance" / "Assets");
  QImage art(32, 32, QImage::Format_ARGB32);
  art.fill(QColor(200, 60, 30, 255));
  if (!art.save(QString::fromStdString((folder / "Appearance" / "Assets" / "art.png").string()), "PNG"))
    return fail("could not write the artwork");
  auto persistence = persistenceAt(folder);
  AppearanceSnapshot s = persistence->load();
  s.roots = {RuleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", (folder / "root").string(),
                      std::nullopt, false, std::nullopt}};
  IconRule rule;
  rule.id = *UUID::parse("00000001-0000-0000-0000-000000000000");
  rule.matcher = RuleMatcher::contentType("public.plain-text");
  rule.icon = RuleIconReference::managedAsset("art.png", std::string(64, 'a'));
  s.userRules = {rule};
  persistence->save(s, s.revision);
  return 0;
}

int verify(const fs::path& folder) {
  ::alarm(30);  // a lock left held would block the load for ever
  AppearanceSnapshot stored;
  try {
    stored = persistenceAt(folder)->load();
  } catch (const std::exception& error) {
    return fail(std::string("load failed: ") + error.what());
  }
  if (stored.userRules.size() != 1) return fail("the rule was lost");
  for (const char* name : kFiles) {
    const fs::path path = folder / "root" / name;
    if (!carriesCustomIcon(path)) continue;
    bool recorded = false;
    for (const AppliedTargetRecord& r : stored.appliedLedger)
      recorded = recorded || ((r.status.isActive() || r.status.isPendingApply()) && r.pathHint.str() == path.string());
    if (!recorded) return fail(std::string("an icon the ledger does not record: ") + name);
  }
  std::string loadError;
  std::optional<AppearanceReconciliationReport> report = reconcileOnce(folder, &loadError);
  if (!report) return fail("the next reconciliation did not run: " + loadError);
  if (report->failed != 0) return fail("the next reconciliation failed: " + report->failures.front().message);
  AppearanceSnapshot after = persistenceAt(folder)->load();
  if (after.appliedLedger.size() != 2) return fail("ledger holds " + std::to_string(after.appliedLedger.size()));
  for (const AppliedTargetRecord& r : after.appliedLedger)
    if (!r.status.isActive()) return fail("still pending: " + r.pathHint.str());
  for (const char* name : kFiles)
    if (!carriesCustomIcon(folder / "root" / name)) return fail(std::string("no icon on ") + name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: applier_driver setup|reconcile|verify DIR");
  const std::string command = argv[1];
  const fs::path folder = argv[2];
  if (command == "setup") return setup(folder);
  if (command == "reconcile") {
    std::optional<AppearanceReconciliationReport> report = reconcileOnce(folder);
    return report && report->applied == 2 ? 0 : 1;
  }
  if (command == "verify") return verify(folder);
  return fail("unknown command " + command);
}
