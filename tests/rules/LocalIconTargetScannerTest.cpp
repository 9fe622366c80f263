#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Json.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/RuleCoding.h"
#include "RulesTestSupport.h"

namespace quillet::rules {

struct LocalIconTargetScannerTestAccess {
  // Of each path, its place in the order of the last list that the scanner's memo holds (taking the memo as the
  // next scan does), or -1; and how many paths it holds, last.
  static std::vector<std::int64_t> heldPlaces(const LocalIconTargetScanner& scanner, const std::vector<std::string>& paths) {
    const std::unique_lock<std::mutex> taken = scanner.listOrder_.take();
    std::vector<std::int64_t> places;
    for (const std::string& path : paths) places.push_back(scanner.listOrder_.place(path, taken));
    places.push_back(static_cast<std::int64_t>(scanner.listOrder_.count(taken)));
    return places;
  }
};

namespace {

using namespace testing;

const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRootB = "0000000B-0000-0000-0000-000000000000";

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner.classifier.homeDirectory = (dir.path() / "home").string();
    scanner.homeDirectory = scanner.classifier.homeDirectory;
    scanner.classifier.installedApplicationSearchRoots = {(dir.path() / "System/Applications").string(),
                                                          (dir.path() / "Applications").string()};
    scanner.discoveryFolders = {(dir.path() / "Applications").string(), (dir.path() / "System/Applications").string()};
  }
  RuleRoot root(const char* id, const fs::path& path, std::optional<RuleTraversal> traversal = std::nullopt,
                bool hidden = false) const {
    return RuleRoot{uuid(id), "Root", path.string(), std::nullopt, hidden, traversal};
  }
  static std::vector<std::string> paths(const RuleScanResult& result) {
    std::vector<std::string> out;
    for (const RuleTarget& t : result.targets) out.push_back(t.url);
    return out;
  }
  // A scan of every item under r finds each expected target once and reports the expected issues in walk order.
  void expectScanOf(const fs::path& r, const std::set<std::string>& expectedTargets,
                    const std::vector<std::string>& expectedIssues) const {
    const RuleScanResult result =
        scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
    const std::vector<std::string> found = paths(result);
    EXPECT_EQ(found.size(), expectedTargets.size());
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expectedTargets);
    std::vector<std::string> issues;
    for (const RuleScanIssue& issue : result.issues) issues.push_back(issue.path.value_or(""));
    EXPECT_EQ(issues, expectedIssues);
  }
  std::string rel(const std::string& path) const { return path.substr(dir.str().size()); }
  std::vector<std::string> relPaths(const RuleScanResult& result) const {
    std::vector<std::string> out;
    for (const std::string& p : paths(result)) out.push_back(rel(p));
    return out;
  }

  TemporaryDirectory dir;
  LocalIconTargetScanner scanner;
};

TEST_F(ScannerTest, EmptyRequirementsTouchNothing) {
  scanner.discoveryFolders = {"/definitely/not/here"};
  RuleScanResult result = scanner.scanTargets({root(kRootA, "/nowhere")}, RuleScanRequirements::empty());
  EXPECT_TRUE(result.targets.empty());
  EXPECT_TRUE(result.issues.empty());
}

TEST_F(ScannerTest, ImmediateAndRecursiveTraversal) {
  fs::path r = dir.path() / "root";
  writeFile(r / "a.txt", "a");
  writeFile(r / "sub" / "b.txt", "b");
  writeFile(r / "sub" / "deep" / "c.txt", "c");
  writeFile(r / ".hidden", "h");
  RuleScanRequirements both{std::set<std::string>{}, true, true};
  RuleScanResult immediate = scanner.scanTargets({root(kRootA, r, RuleTraversal::immediate)}, both);
  EXPECT_EQ(relPaths(immediate), (std::vector<std::string>{"/root", "/root/a.txt", "/root/sub"}));
  RuleScanResult recursive = scanner.scanTargets({root(kRootA, r)}, both);
  EXPECT_EQ(relPaths(recursive), (std::vector<std::string>{"/root", "/root/a.txt", "/root/sub", "/root/sub/b.txt",
                                                           "/root/sub/deep", "/root/sub/deep/c.txt"}));
  RuleScanResult hidden = scanner.scanTargets({root(kRootA, r, RuleTraversal::immediate, true)}, both);
  EXPECT_EQ(relPaths(hidden), (std::vector<std::string>{"/root", "/root/.hidden", "/root/a.txt", "/root/sub"}));
  RuleScanResult filesOnly = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, false});
  EXPECT_EQ(relPaths(filesOnly), (std::vector<std::string>{"/root/a.txt", "/root/sub/b.txt", "/root/sub/deep/c.txt"}));
  EXPECT_TRUE(recursive.issues.empty());
}

// A scanner expects about as many targets as its last scan found; a tree that grew past that or shrank far
// below it still comes back whole and in list order, and so does one whose names sort unlike their bytes.
TEST_F(ScannerTest, RepeatedScansOfAGrowingAndShrinkingTreeStayWholeAndOrdered) {
  fs::path r = dir.path() / "root";
  RuleScanRequirements files{std::set<std::string>{}, true, false};
  const auto expectWholeAndOrdered = [&](std::size_t count) {
    RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, files);
    ASSERT_EQ(result.targets.size(), count);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < result.targets.size(); ++i) {
      seen.insert(result.targets[i].url);
      if (i > 0) {
        EXPECT_TRUE(RuleTarget::isOrderedBefore(result.targets[i - 1], result.targets[i])) << i;
      }
    }
    EXPECT_EQ(seen.size(), count);
  };
  for (int i = 0; i < 40; ++i) writeFile(r / ("f" + std::to_string(i)), "x");
  expectWholeAndOrdered(40);
  for (int i = 40; i < 700; ++i) writeFile(r / ("d" + std::to_string(i % 7)) / ("F" + std::to_string(i)), "x");
  expectWholeAndOrdered(700);
  fs::remove_all(r);
  for (const char* name : {"b10", "B9", "b9", "b2", "caf\xC3\xA9", "cafe", "Cafe"}) writeFile(r / name, "x");
  RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, files);
  EXPECT_EQ(relPaths(result), (std::vector<std::string>{"/root/b2", "/root/B9", "/root/b9", "/root/b10", "/root/Cafe",
                                                        "/root/cafe", "/root/caf\xC3\xA9"}));
}

// A scanner keeps the order of its last list and collates only the paths it did not hold: after every change of
// the tree its list is the one a scanner without that memo makes (a copy starts without one), target for target.
// The table's changes take each way of ordering: nothing new, paths gone, a few new ones placed among the known,
// too many new ones, a known name become a link to another known file, and paths that only their identities tell apart (canonically equivalent names), whose
// order must follow the identities when a file is replaced.
TEST_F(ScannerTest, RepeatedScansOrderTheirListsAsAScannerWithoutAMemo) {
  fs::path r = dir.path() / "root";
  RuleScanRequirements both{std::set<std::string>{}, true, true};
  for (int i = 0; i < 120; ++i) writeFile(r / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), "x");
  for (const char* name : {"b10", "B9", "b9", "b2", "caf\xC3\xA9", "cafe", "Cafe", "a", "a b/x", "a/x", "a-b"})
    writeFile(r / name / "item", "x");
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // A new file put in place of the old one (a new inode while the old one still stands, then a rename over it).
  const auto replace = [&](const fs::path& file) {
    writeFile(dir.path() / "replacement", "y");
    fs::rename(dir.path() / "replacement", file);
  };
  const std::string twin = "caf\xC3\xA9.txt", decomposedTwin = "cafe\xCC\x81.txt";
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"paths gone", [&] {
         fs::remove(r / "d1" / "f5");
         fs::remove_all(r / "B9");
       }},
      {"a few new", [&] {
         writeFile(r / "b5" / "item", "x");
         writeFile(r / "d2" / "f6a", "x");
         writeFile(r / "A B", "x");
         writeFile(r / "zz", "x");
         writeFile(r / "0", "x");
       }},
      {"renamed", [&] { fs::rename(r / "d3" / "f7", r / "d0" / "F7"); }},
      // A known name now a second link to a known file walked after it: the file keeps the first name, and the
      // place of its own name stays empty while every other place is filled.
      {"a name linked to another file", [&] {
         fs::remove(r / "d1" / "f1");
         fs::create_hard_link(r / "d1" / "f13", r / "d1" / "f1");
       }},
      {"many new", [&] {
         for (int i = 0; i < 60; ++i) writeFile(r / "d4" / ("g" + std::to_string(i)), "x");
       }},
      {"twins", [&] {
         writeFile(r / twin, "x");
         writeFile(r / decomposedTwin, "x");
       }},
      {"nothing after twins", [] {}},
      {"a twin replaced", [&] { replace(r / twin); }},
      {"the other twin replaced", [&] { replace(r / decomposedTwin); }},
      {"a twin gone", [&] { fs::remove(r / decomposedTwin); }},
      {"a few new after twins", [&] { writeFile(r / "b3", "x"); }},
  };
  const auto stableKeys = [](const RuleScanResult& result) {
    std::vector<std::string> keys;
    for (const RuleTarget& target : result.targets) keys.push_back(target.url + " " + target.identity.stableKey());
    return keys;
  };
  scanner.scanTargets({root(kRootA, r)}, both);
  for (const Change& change : changes) {
    change.apply();
    for (int again = 0; again < 2; ++again) {
      const RuleScanResult kept = scanner.scanTargets({root(kRootA, r)}, both);
      const LocalIconTargetScanner withoutMemo = scanner;
      const RuleScanResult made = withoutMemo.scanTargets({root(kRootA, r)}, both);
      EXPECT_EQ(stableKeys(kept), stableKeys(made)) << change.name;
      for (std::size_t i = 1; i < kept.targets.size(); ++i)
        EXPECT_TRUE(RuleTarget::isOrderedBefore(kept.targets[i - 1], kept.targets[i])) << change.name << " " << i;
    }
  }
  // The twins' order is their identities': the two files swapped between the two names (each name now has the
  // other's identity) puts the second first, which shows the memo follows the identities, not the order it kept.
  // (Replacing one twin by a new file until it comes second depended on the inode numbers the file system hands
  // out, which other processes share.)
  writeFile(r / decomposedTwin, "x");
  const auto twinsFirst = [&](const RuleScanResult& result) {
    for (const RuleTarget& target : result.targets)
      if (target.url == (r / twin).string() || target.url == (r / decomposedTwin).string()) return target.url;
    return std::string();
  };
  const std::string first = twinsFirst(scanner.scanTargets({root(kRootA, r)}, both));
  ASSERT_FALSE(first.empty());
  fs::rename(r / twin, dir.path() / "swapping");
  fs::rename(r / decomposedTwin, r / twin);
  fs::rename(dir.path() / "swapping", r / decomposedTwin);
  const RuleScanResult kept = scanner.scanTargets({root(kRootA, r)}, both);
  const LocalIconTargetScanner withoutMemo = scanner;
  EXPECT_EQ(stableKeys(kept), stableKeys(withoutMemo.scanTargets({root(kRootA, r)}, both)));
  EXPECT_NE(twinsFirst(kept), first) << "the twins kept the order the memo held after their identities swapped";
}

TEST_F(ScannerTest, NestedRootsUniteScopes) {
  fs::path outer = dir.path() / "outer";
  writeFile(outer / "inner" / "f.txt", "f");
  RuleScanResult result = scanner.scanTargets({root(kRootA, outer), root(kRootB, outer / "inner")},
                                              RuleScanRequirements{std::set<std::string>{}, true, false});
  ASSERT_EQ(result.targets.size(), 1u);
  EXPECT_EQ(result.targets[0].scopeIDs, (UUIDSet{uuid(kRootA), uuid(kRootB)}));
}

// An item found twice (a second link to a file; a nested root) is listed once, at the path the walk met first
// and with the scopes of both finds, in the first scan and in the scans after it that start from its list.
TEST_F(ScannerTest, AnItemFoundTwiceIsListedOnceInEveryScan) {
  fs::path r = dir.path() / "root";
  writeFile(r / "a.txt", "a");
  ASSERT_EQ(::link((r / "a.txt").c_str(), (r / "b.txt").c_str()), 0);
  writeFile(r / "sub" / "c.txt", "c");
  const RuleScanRequirements files{std::set<std::string>{}, true, false};
  const auto scan = [&] { return scanner.scanTargets({root(kRootA, r), root(kRootB, r / "sub")}, files); };
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> paths;
  };
  const std::vector<Step> steps = {
      {"first scan", [] {}, {"/root/a.txt", "/root/sub/c.txt"}},
      {"the same tree again", [] {}, {"/root/a.txt", "/root/sub/c.txt"}},
      {"the first link removed", [&] { fs::remove(r / "a.txt"); }, {"/root/b.txt", "/root/sub/c.txt"}},
      {"the first link back", [&] { ASSERT_EQ(::link((r / "b.txt").c_str(), (r / "a.txt").c_str()), 0); },
       {"/root/a.txt", "/root/sub/c.txt"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    RuleScanResult result = scan();
    EXPECT_EQ(relPaths(result), step.paths);
    ASSERT_EQ(result.targets.size(), 2u);
    EXPECT_EQ(result.targets[0].scopeIDs, (UUIDSet{uuid(kRootA)}));
    EXPECT_EQ(result.targets[1].scopeIDs, (UUIDSet{uuid(kRootA), uuid(kRootB)}));
    EXPECT_TRUE(result.issues.empty());
  }
}

TEST_F(ScannerTest, RootProblemsBecomeIssues) {
  fs::create_directories(dir.path() / "real" / "x");
  fs::create_symlink(dir.path() / "real", dir.path() / "linked");
  writeFile(dir.path() / "file.txt", "x");
  RuleScanRequirements both{std::set<std::string>{}, true, true};
  struct Case {
    fs::path path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"/", "The rule target URL is invalid."},
      {"relative/path", "The rule target URL is invalid."},
      {dir.path() / "linked", "Rules do not follow symbolic links."},
      {dir.path() / "linked" / "x", "Rules do not follow symbolic links."},
      {dir.path() / "file.txt", "The rule target is not a regular file or folder."},
  };
  for (const auto& c : cases) {
    RuleScanResult result = scanner.scanTargets({root(kRootA, c.path)}, both);
    EXPECT_TRUE(result.targets.empty()) << c.path;
    ASSERT_EQ(result.issues.size(), 1u) << c.path;
    EXPECT_EQ(result.issues[0].message, c.message) << c.path;
    EXPECT_EQ(result.issues[0].rootID, uuid(kRootA));
    EXPECT_EQ(result.issues[0].path, c.path.string());
  }
  RuleRoot stale = root(kRootA, dir.path() / "real");
  stale.bookmarkData = platform::Bytes{1};
  scanner.bookmarkResolver = [](const platform::Bytes&) { return std::pair<std::string, bool>{"/x", true}; };
  RuleScanResult result = scanner.scanTargets({stale}, both);
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].message, "This rule location needs to be selected again.");
}

TEST_F(ScannerTest, ItemsThatRulesNeverTouch) {
  fs::path r = dir.path() / "root";
  writeFile(r / "keep.txt", "k");
  makeBundle(r, "Inside.app", R"({"CFBundleIdentifier":"com.inside"})");
  writeFile(r / "Doc.rtfd" / "TXT.rtf", "x");
  fs::create_symlink(r / "keep.txt", r / "link.txt");
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", r / "escape");
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);
  RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
  EXPECT_EQ(relPaths(result), (std::vector<std::string>{"/root", "/root/keep.txt"}));
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].message, "The rule target is not a regular file or folder.");
  EXPECT_EQ(result.issues[0].path, (r / "pipe").string());
}

// A name that is no UTF-8 text can be neither a rule target nor written into a document: the item becomes an
// issue whose path shows the bad bytes as U+FFFD, and everything the scan answers can be encoded.
TEST_F(ScannerTest, AnItemWhoseNameIsNoTextBecomesAnIssue) {
  fs::path r = dir.path() / "root";
  writeFile(r / "ok.txt", "k");
  writeFile(r / "bad\377.png", "b");
  fs::create_directories(r / "folder\377");
  RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
  EXPECT_EQ(relPaths(result), (std::vector<std::string>{"/root", "/root/ok.txt"}));
  ASSERT_EQ(result.issues.size(), 2u);
  std::set<std::string> issuePaths;
  for (const RuleScanIssue& issue : result.issues) {
    EXPECT_EQ(issue.message, "The rule target URL is invalid.");
    issuePaths.insert(issue.path.value_or(""));
    EXPECT_NO_THROW(platform::json::encode(coding::encode(issue)));
  }
  EXPECT_EQ(issuePaths, (std::set<std::string>{(r / "bad\uFFFD.png").string(), (r / "folder\uFFFD").string()}));
  for (const RuleTarget& target : result.targets) EXPECT_NO_THROW(platform::json::encode(coding::encode(target)));
  try {
    scanner.classifier.classify((r / "bad\377.png").string(), {}, false);
    ADD_FAILURE() << "a name that is no text was classified";
  } catch (const RuleTargetClassificationError& error) {
    EXPECT_EQ(error.kind(), RuleTargetClassificationError::Kind::invalidURL);
  }
}

TEST_F(ScannerTest, IssuesAreCappedAtOneHundred) {
  fs::path r = dir.path() / "root";
  fs::create_directories(r);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(::mkfifo((r / ("p" + std::to_string(i))).c_str(), 0600), 0);
  RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, false});
  EXPECT_EQ(result.issues.size(), 100u);
}

TEST_F(ScannerTest, ApplicationsResolveInParallelWithIssues) {
  if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
  fs::path apps = dir.path() / "Applications";
  std::set<std::string> identifiers;
  std::map<std::string, std::string> locations;
  for (int i = 0; i < 12; ++i) {
    std::string id = "com.example.app" + std::to_string(i);
    locations[id] = makeBundle(apps, "App" + std::to_string(i) + ".app", R"({"CFBundleIdentifier":")" + id + R"("})").string();
    identifiers.insert(id);
  }
  fs::path big = apps / "Big.app";
  writeInfoPlist(big / "Contents/Info.plist", R"({"CFBundleIdentifier":"com.big"})", "xml", 1048577);
  locations["com.big"] = big.string();
  identifiers.insert("com.big");
  identifiers.insert("com.missing");
  scanner.classifier.installedApplicationURLCandidatesResolver = [locations](const std::string& id) {
    auto it = locations.find(id);
    return it == locations.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
  };
  RuleScanResult result = scanner.scanTargets({}, RuleScanRequirements{identifiers, false, false});
  EXPECT_EQ(result.targets.size(), 12u);
  for (std::size_t i = 1; i < result.targets.size(); ++i)
    EXPECT_TRUE(RuleTarget::isOrderedBefore(result.targets[i - 1], result.targets[i]));
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].applicationBundleIdentifier, "com.big");
  EXPECT_EQ(result.issues[0].message, "The application metadata is unexpectedly large.");
  EXPECT_FALSE(result.issues[0].rootID);
}

TEST_F(ScannerTest, DiscoveryKeepsTheFirstCopyAndOnlyUserFacingApplications) {
  if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
  fs::path first = makeBundle(dir.path() / "Applications", "Tool.app", R"({"CFBundleIdentifier":"com.tool"})");
  makeBundle(dir.path() / "System/Applications", "Tool.app", R"({"CFBundleIdentifier":"com.tool"})");
  makeBundle(dir.path() / "Applications", "Daemon.app", R"({"CFBundleIdentifier":"com.daemon","LSBackgroundOnly":true})");
  fs::path other = makeBundle(dir.path() / "System/Applications", "Other.app", R"({"CFBundleIdentifier":"com.other"})");
  RuleScanResult result = scanner.scanTargets({}, RuleScanRequirements{std::nullopt, false, false});
  EXPECT_EQ(paths(result), (std::vector<std::string>{first.string(), other.string()}));
}

TEST_F(ScannerTest, UnreadableFoldersBecomeIssuesOfTheWalk) {
  // Root reads every folder; the walk runs in a child that drops to the unprivileged "nobody" (65534).
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the walk as the unprivileged user nobody (65534)";
  fs::path r = dir.path() / "root";
  writeFile(r / "open" / "a.txt", "a");
  fs::create_directories(r / "locked");
  writeFile(r / "locked" / "secret.txt", "s");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(r / "locked", fs::perms::owner_all);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
    bool sawOpen = false;
    bool sawSecret = false;
    for (const RuleTarget& t : result.targets) {
      sawOpen |= t.url == (r / "open" / "a.txt").string();
      sawSecret |= t.url == (r / "locked" / "secret.txt").string();
    }
    if (!sawOpen || sawSecret) ::_exit(11);
    if (result.issues.size() != 1) ::_exit(12);
    const RuleScanIssue& issue = result.issues[0];
    if (issue.path != (r / "locked").string() || issue.rootID != uuid(kRootA)) ::_exit(13);
    if (issue.message.find(std::strerror(EACCES)) == std::string::npos) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: wrong targets, 12: issue count, "
                                       "13: issue path or root, 14: issue message";
}

// A root that cannot be read (EACCES) is not a missing root: its issue carries the system's description.
TEST_F(ScannerTest, AnUnreadableRootReportsTheSystemsDescription) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the scan as the unprivileged user nobody (65534)";
  fs::path r = dir.path() / "root";
  writeFile(r / "a.txt", "a");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(r, fs::perms::owner_all);  // root's own; nobody may not list it
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    RuleScanResult result = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
    for (const RuleTarget& t : result.targets) {
      if (t.url != r.string()) ::_exit(11);  // the root folder itself may be classified; nothing below it
    }
    if (result.issues.size() != 1) ::_exit(12);
    const RuleScanIssue& issue = result.issues[0];
    if (issue.rootID != uuid(kRootA)) ::_exit(13);
    if (issue.message == "The rule target no longer exists.") ::_exit(14);
    if (issue.message != std::strerror(EACCES)) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: items below the root found, 12: issue count, "
                                       "13: issue root, 14: reported as missing, 15: not the system's description";
  // A root that is gone is still reported as such.
  fs::permissions(r, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::remove_all(r);
  RuleScanResult gone = scanner.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
  ASSERT_EQ(gone.issues.size(), 1u);
  EXPECT_EQ(gone.issues[0].rootID, uuid(kRootA));
}

// A walk of many more items than the walk hands over at a time: every item is found once, and the issues
// keep the walk's order (folders in name order, each folder's items in name order), capped at the first 100.
// A first scan of a large tree (no last list to start from: its paths are keyed while the walk runs, on other
// threads) lists its targets as RuleTarget::sortList orders them, target for target: names whose numbers,
// letter case, accents, separators and canonically equivalent twins make that order differ from the walk's, in
// folders whose items the walk hands over in several batches.
TEST_F(ScannerTest, AFirstScanOfManyItemsIsInListOrder) {
  fs::path r = dir.path() / "root";
  std::set<std::string> expected = {r.string()};
  const auto add = [&](const fs::path& file) {
    writeFile(file, "x");
    for (fs::path at = file; at != r; at = at.parent_path()) expected.insert(at.string());
  };
  for (int i = 0; i < 6000; ++i) {
    const std::string n = std::to_string(i);
    add(r / ("d" + std::to_string(i % 3)) / ((i % 2 ? "F" : "f") + n + (i % 5 ? ".txt" : "")));
  }
  for (const char* name : {"b10", "B9", "b9", "b2", "caf\xC3\xA9", "cafe\xCC\x81", "cafe", "Cafe", "a", "a b", "a-b",
                           "d1 x", "d1-0", "d10"})
    add(r / name / "item");
  add(r / "a" / "x");
  add(r / "a b" / "x");
  const LocalIconTargetScanner fresh = scanner;
  const RuleScanResult result = fresh.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
  ASSERT_EQ(result.targets.size(), expected.size());
  std::vector<RuleTarget> sorted = result.targets;
  std::reverse(sorted.begin(), sorted.end());
  RuleTarget::sortList(sorted);
  const auto stableKeys = [](const std::vector<RuleTarget>& targets) {
    std::vector<std::string> keys;
    for (const RuleTarget& target : targets) keys.push_back(target.url + " " + target.identity.stableKey());
    return keys;
  };
  EXPECT_EQ(stableKeys(result.targets), stableKeys(sorted));
  const std::vector<std::string> found = paths(result);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
}

// A first scan of many items keeps the order it made (from keys made during its walk) for the scans after it:
// each of them, of the tree as it stands and after a few changes, lists what a scanner without that order lists.
TEST_F(ScannerTest, TheScansAfterAFirstScanOfManyItemsListWhatAFreshScannerLists) {
  fs::path r = dir.path() / "root";
  for (int i = 0; i < 9000; ++i)
    writeFile(r / ("d" + std::to_string(i % 7)) / ((i % 3 ? "f" : "F") + std::to_string(i)), "x");
  const RuleScanRequirements files{std::set<std::string>{}, true, false};
  const auto listed = [](const RuleScanResult& result) {
    std::vector<std::string> keys;
    for (const RuleTarget& target : result.targets) keys.push_back(target.url + " " + target.identity.stableKey());
    return keys;
  };
  const std::vector<std::function<void()>> changes = {
      [] {},
      [] {},
      [&] {
        writeFile(r / "d3" / "f10a", "x");
        fs::remove(r / "d1" / "f8");
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    const LocalIconTargetScanner fresh = scanner;  // a copy starts without the order of a last list
    const RuleScanResult expected = fresh.scanTargets({root(kRootA, r)}, files);
    EXPECT_EQ(listed(scanner.scanTargets({root(kRootA, r)}, files)), listed(expected)) << "scan " << i;
  }
}

// A folder of many items has its items' statuses read by more than one thread: each item is still taken for
// what it is (folders entered, links passed over, pipes reported in walk order) as in a folder of a few.
TEST_F(ScannerTest, AFolderOfManyItemsOfEveryKindIsWalkedItemByItem) {
  fs::path r = dir.path() / "root";
  const fs::path big = r / "big";
  fs::create_directories(big);
  writeFile(r / "target.txt", "t");
  writeFile(r / "elsewhere" / "hidden.txt", "h");
  std::set<std::string> expectedTargets = {r.string(), big.string(), (r / "target.txt").string(),
                                           (r / "elsewhere").string(), (r / "elsewhere" / "hidden.txt").string()};
  std::vector<std::string> expectedIssues;
  for (int i = 0; i < 700; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", i);
    const fs::path item = big / name;
    switch (i % 7) {
      case 0:  // a folder, entered
        writeFile(item / "in.txt", "x");
        expectedTargets.insert(item.string());
        expectedTargets.insert((item / "in.txt").string());
        break;
      case 1:  // links to a file and to a folder, passed over and never entered
        fs::create_symlink(i % 2 ? r / "target.txt" : r / "elsewhere", item);
        break;
      case 2:
        ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
        expectedIssues.push_back(item.string());
        break;
      default:
        writeFile(item, "");
        expectedTargets.insert(item.string());
        break;
    }
  }
  expectScanOf(r, expectedTargets, expectedIssues);
}

// A first scan of more targets than are moved into their order on one thread lists each of them once, in list
// order, as a scan of fewer does.
TEST_F(ScannerTest, AFirstScanOfTensOfThousandsOfItemsIsInListOrder) {
  fs::path r = dir.path() / "root";
  std::set<std::string> expected = {r.string()};
  for (int d = 0; d < 12; ++d) {
    const fs::path folder = r / ((d % 2 ? "D" : "d") + std::to_string(d * 7));
    fs::create_directories(folder);
    expected.insert(folder.string());
    for (int f = 0; f < 1500; ++f) {
      const fs::path file = folder / ((f % 3 ? "f" : "F") + std::to_string(f) + (f % 4 ? ".txt" : ""));
      writeFile(file, "");
      expected.insert(file.string());
    }
  }
  const LocalIconTargetScanner fresh = scanner;
  const RuleScanResult result = fresh.scanTargets({root(kRootA, r)}, RuleScanRequirements{std::set<std::string>{}, true, true});
  const std::vector<std::string> found = paths(result);
  ASSERT_EQ(found.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  std::vector<RuleTarget> sorted = result.targets;
  std::reverse(sorted.begin(), sorted.end());
  RuleTarget::sortList(sorted);
  EXPECT_TRUE(sorted == result.targets);
}

// A first scan of a large tree keys its paths while it walks and keeps the order it made for the next scan (made
// after the scan has handed its list back): the next scan finds every path of the list at its place in it, and
// lists the unchanged tree as the first did.
TEST_F(ScannerTest, AFirstScanOfManyItemsKeepsItsOrderForTheNextScan) {
  fs::path r = dir.path() / "root";
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 2500; ++f) writeFile(r / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), "");
  const LocalIconTargetScanner fresh = scanner;
  const RuleScanRequirements both{std::set<std::string>{}, true, true};
  const RuleScanResult first = fresh.scanTargets({root(kRootA, r)}, both);
  const std::vector<std::string> listed = paths(first);
  ASSERT_EQ(listed.size(), 7504u);  // the files, their folders and the root
  std::vector<std::int64_t> expected;
  for (std::size_t k = 0; k < listed.size(); ++k) expected.push_back(static_cast<std::int64_t>(k));
  expected.push_back(static_cast<std::int64_t>(listed.size()));
  EXPECT_EQ(LocalIconTargetScannerTestAccess::heldPlaces(fresh, listed), expected);
  const RuleScanResult again = fresh.scanTargets({root(kRootA, r)}, both);
  EXPECT_TRUE(again.targets == first.targets);
  EXPECT_EQ(LocalIconTargetScannerTestAccess::heldPlaces(fresh, listed), expected);
}

TEST_F(ScannerTest, AWalkOfManyItemsKeepsItsItemsAndTheOrderOfItsIssues) {
  fs::path r = dir.path() / "root";
  std::vector<std::string> expectedIssues;
  std::set<std::string> expectedTargets = {r.string()};
  for (const char* folder : {"a", "b", "c", "d"}) {
    std::vector<std::string> names;
    for (int i = 0; i < 330; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, i % 11 == 5 ? "n%03d.p" : "n%03d.txt", i);
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    fs::create_directories(r / folder);
    expectedTargets.insert((r / folder).string());
    for (const std::string& name : names) {
      const fs::path item = r / folder / name;
      if (name.ends_with(".p")) {
        ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
        expectedIssues.push_back(item.string());
      } else {
        writeFile(item, "");
        expectedTargets.insert(item.string());
      }
    }
  }
  ASSERT_GT(expectedIssues.size(), 100u);
  expectedIssues.resize(100);
  expectScanOf(r, expectedTargets, expectedIssues);
}

TEST(WithinRootTest, ComponentPrefixes) {
  EXPECT_TRUE(LocalIconTargetScanner::isWithinRoot("/a/b", "/a/b"));
  EXPECT_TRUE(LocalIconTargetScanner::isWithinRoot("/a/b/c", "/a/b/"));
  EXPECT_FALSE(LocalIconTargetScanner::isWithinRoot("/a/bc", "/a/b"));
  EXPECT_FALSE(LocalIconTargetScanner::isWithinRoot("/a", "/a/b"));
}

}  // namespace
}  // namespace quillet::rules
