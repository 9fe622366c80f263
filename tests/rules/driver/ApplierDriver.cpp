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
#include "applier/AppearanceIconApplier.h"
#include "ReconcilingDriverSupport.h"
#include "rules/AppearanceStore.h"
#include "systemicons/support/DesktopRefresh.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;

const char* kFiles[] = {"a.txt", "b.txt"};

using driver::driverFailure;
using driver::persistenceAt;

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
  return driver::reconcileOnce(folder, AppearanceIconApplier::make(configuration), main, loadError);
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
    return driverFailure("could not write the artwork");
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
  AppearanceSnapshot stored;
  if (const int status = driver::loadWithItsRule(folder, stored)) return status;
  for (const char* name : kFiles) {
    const fs::path path = folder / "root" / name;
    if (!carriesCustomIcon(path)) continue;
    bool recorded = false;
    for (const AppliedTargetRecord& r : stored.appliedLedger)
      recorded = recorded || ((r.status.isActive() || r.status.isPendingApply()) && r.pathHint.str() == path.string());
    if (!recorded) return driverFailure(std::string("an icon the ledger does not record: ") + name);
  }
  std::string loadError;
  std::optional<AppearanceReconciliationReport> report = reconcileOnce(folder, &loadError);
  if (const int status = driver::checkNextPassFinished(folder, report, loadError, 2)) return status;
  for (const char* name : kFiles)
    if (!carriesCustomIcon(folder / "root" / name)) return driverFailure(std::string("no icon on ") + name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return driver::driverMain(
      argc, argv, "applier_driver", setup, [](const fs::path& folder) { return reconcileOnce(folder); }, 2, verify);
}
