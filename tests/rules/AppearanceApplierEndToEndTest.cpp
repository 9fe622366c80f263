// A reconciliation through the real appearance applier and the real icon manager on a temporary rule root:
// files and a folder get their custom icons (checked with getfattr), and removing the rule gives every item back
// byte for byte, extended attributes included.
#include <QImage>
#include <gtest/gtest.h>

#include "ApplierTestSupport.h"
#include "ReconciliationTestSupport.h"
#include "finder/IconManager.h"
#include "platform/qt/Workspace.h"

namespace quillet::rules::testing {
namespace {

// Returns what the command writes to standard output and drops its exit status, so a command that
// fails to start and one that prints nothing both give an empty string. The tests read that empty
// string as a result: no getfattr installed, or no attributes on the item.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Every entry below the root with its bytes and its extended attributes as getfattr dumps them.
std::map<std::string, std::string> stateOf(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The iterator does not yield the root itself, so the root's own attributes are missing from
    // this map and the test compares them separately.
    const std::string key = fs::relative(entry.path(), root).string();
    std::string value = entry.is_regular_file() ? readFile(entry.path()) : std::string("<dir>");
    // The -m - pattern takes in attributes of every namespace, and hex encoding keeps binary
    // values comparable as text. The path passes through a shell and therefore has to be quoted.
    value += "|" + run("getfattr --absolute-names -e hex -d -m - " + shellQuote(entry.path().string()) + " 2>/dev/null");
    state[key] = value;
  }
  return state;
}

class ApplierEndToEnd : public ReconciliationFixture {
 protected:
  void SetUp() override {
    ReconciliationFixture::SetUp();
    if (run("command -v getfattr").empty()) GTEST_SKIP() << "getfattr is not installed";
    finder::IconManager::Dependencies deps;
    deps.workspace = std::make_shared<platform::Workspace>(dir->path() / "side-store");
    deps.backupDirectory = dir->path() / "Support" / "FinderIconBackups";
    deps.mainExecutor = &main;
    // Gives no classification for any path, so the fixture's files and folders are not taken for
    // applications here.
    deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    manager = finder::IconManager::make(deps);
    AppearanceIconApplier::Configuration configuration;
    configuration.appearanceDirectory = supportFolder();
    configuration.iconManager = manager;
    configuration.mainExecutor = &main;
    configuration.indexEpoch = [] { return std::optional<std::string>(); };
    configuration.notificationCenter = &center;
    // The batch's action finishes its completion at once, so a pass can end without any system
    // icon being refreshed.
    configuration.makeRefreshBatch = [] {
      return finder::SystemIconRefreshBatch::make(
          [](std::vector<systemicons::SystemIconRefreshTarget>,
             std::shared_ptr<systemicons::SystemIconRefreshCompletion> completion) { completion->finish(); });
    };
    realApplier = AppearanceIconApplier::make(configuration);
    // Stores only the item count of each notice: the length of the vector tells how many notices
    // came, its elements how many items each one named. The callback captures this fixture, so
    // TearDown has to remove it.
    token = center.addObserver(systemicons::kRefreshFolderIconsNotification, [this](const nlohmann::json& info) {
      notices.push_back(info.at(systemicons::kChangedItemsKey).size());
    });
  }
  void TearDown() override { center.removeObserver(token); }

  // Writes the picture to the Assets folder below the configured appearance directory, where the
  // applier looks up managed assets by name. Both rules of the test share art.png, and the second
  // call rewrites it with the same pixels. The digest is not computed from the picture.
  IconRule assetRule(const char* id, RuleMatcher matcher) {
    const fs::path image = supportFolder() / "Assets" / "art.png";
    fs::create_directories(image.parent_path());
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(QColor(20, 140, 220, 255));
    EXPECT_TRUE(picture.save(QString::fromStdString(image.string()), "PNG"));
    IconRule r = rule(id, std::move(matcher), "unused");
    r.icon = RuleIconReference::managedAsset("art.png", std::string(64, 'a'));
    return r;
  }

  std::shared_ptr<finder::IconManager> manager;
  std::shared_ptr<AppearanceIconApplier> realApplier;
  platform::NotificationCenter center;
  std::uint64_t token = 0;
  std::vector<std::size_t> notices;
};

TEST_F(ApplierEndToEnd, ReconcilingAppliesRealIconsAndRemovingTheRuleRestoresEveryByte) {
  writeFile(root / "a.txt", "alpha");
  writeFile(root / "b.txt", "beta");
  writeFile(root / "keep.bin", "not matched");
  fs::create_directories(root / "Folder");
  writeFile(root / "Folder" / "inner.dat", "inside");
  // Has to be taken before the first pass, since it is the state that the restored tree must
  // equal.
  const std::map<std::string, std::string> before = stateOf(root);
  const std::string rootAttributesBefore = run("getfattr --absolute-names -d -m - " + shellQuote(root.string()));
  seed([&](AppearanceSnapshot& s) {
    s.roots = {ruleRoot("00000000-0000-0000-0000-0000000000A1", root)};
    s.userRules = {assetRule("00000000-0000-0000-0000-0000000000B1", RuleMatcher::contentType("public.plain-text")),
                   assetRule("00000000-0000-0000-0000-0000000000B2", RuleMatcher::allFolders())};
  });
  makeStore(realApplier);
  const AppearanceReconciliationReport first = reconcileAll();
  EXPECT_EQ(first.failed, 0) << (first.failures.empty() ? "" : first.failures[0].message);
  std::vector<std::string> recorded;
  for (const AppliedTargetRecord& record : storedLedger()) recorded.push_back(record.pathHint.str());
  // Sorting makes the comparison independent of ledger order. The root comes first as a prefix of
  // the other paths, and Folder precedes a.txt because upper-case letters sort first in byte
  // order.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{root.string(), (root / "Folder").string(), (root / "a.txt").string(),
                                                (root / "b.txt").string()}))
      << "the rule root is a folder too";
  // The four are the root, Folder, a.txt and b.txt; keep.bin and inner.dat match neither rule.
  EXPECT_EQ(first.applied, 4);
  for (const char* item : {"a.txt", "b.txt", "Folder"}) {
    const std::string attributes = run("getfattr --absolute-names -d -m - " + shellQuote((root / item).string()));
    EXPECT_NE(attributes.find("user.com.apple.FinderInfo"), std::string::npos) << item;
  }
  // A folder's custom icon is kept in a file inside it whose name is Icon followed by a carriage
  // return.
  EXPECT_TRUE(fs::exists(root / "Folder" / "Icon\r"));
  EXPECT_EQ(run("getfattr --absolute-names -d -m - " + shellQuote((root / "keep.bin").string())), "");
  EXPECT_EQ(notices, std::vector<std::size_t>{4}) << "one notice for the pass, each item once";

  // With no rules left, the second pass has nothing to apply and must give back the four items
  // recorded in the ledger.
  store->commit(std::nullopt, [](AppearanceSnapshot& s) { s.userRules.clear(); });
  const AppearanceReconciliationReport second = reconcileAll();
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.restored, 4);
  // Comparing whole maps also catches entries that were added: an Icon file left in Folder would
  // show up as an extra key.
  EXPECT_EQ(stateOf(root), before);
  EXPECT_EQ(run("getfattr --absolute-names -d -m - " + shellQuote(root.string())), rootAttributesBefore);
  EXPECT_TRUE(storedLedger().empty());
}

}  // namespace
}  // namespace quillet::rules::testing
