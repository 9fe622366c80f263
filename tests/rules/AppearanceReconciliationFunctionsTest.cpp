// The pass functions of the reconciliation, as tables: scan demand, roots and their locations, the path
// containment test on real folders with links, pending override targets, the no-work decision, the ledger sets,
// the checkpoint and the failures.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Logger.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "AppearanceStoreTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

// The same id strings are passed to root() further down, so the id sets the tests expect can be
// compared with the ids of roots built from text.
const UUID kRootA = uuid("11111111-1111-1111-1111-111111111111");
const UUID kRootB = uuid("22222222-2222-2222-2222-222222222222");
const AppearanceReconciliationScope kAll = AppearanceReconciliationScope::all();
// This scope admits one application. It serves as the narrow counterpart of kAll: files and
// com.example.mail must drop out of results under it, while com.example.notes stays.
const AppearanceReconciliationScope kNotesOnly = AppearanceReconciliationScope::applications({"com.example.notes"});

// Sets isEnabled explicitly, whatever rule() leaves there, so a case can put a disabled rule
// beside an enabled one that differs in nothing else.
IconRule enabledRule(const char* id, RuleMatcher matcher, bool enabled = true) {
  IconRule r = rule(id, std::move(matcher), "x");
  r.isEnabled = enabled;
  return r;
}

// ---- Scan demand, roots ----

struct DemandCase {
  const char* name;
  AppearanceSnapshot snapshot;
  AppearanceScanDemand expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DemandCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const DemandCase& c, std::ostream* out) { *out << c.name; }

class ScanDemand : public ::testing::TestWithParam<DemandCase> {};

TEST_P(ScanDemand, CollectsWhatRulesThemeAndLiveRecordsNeed) {
  EXPECT_EQ(scanDemand(GetParam().snapshot), GetParam().expected);
}

// Starts from a default snapshot and lets the case change it, so each table row states just the
// fields that matter to it and everything else counts as absent.
AppearanceSnapshot with(std::function<void(AppearanceSnapshot&)> change) {
  AppearanceSnapshot s;
  change(s);
  return s;
}

// The expected demand is written in field order: the application identifiers, then the flag that
// files are needed, then the flag that folders are needed. A pair of empty braces means that
// nothing has to be scanned. The case names become part of the test names, so they must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanDemand,
    ::testing::Values(
        DemandCase{"OnlyDisabledRules", with([](AppearanceSnapshot& s) {
                     // Enabled, these two matchers would ask for folders and files. The empty
                     // result therefore shows that isEnabled is checked before the matcher is
                     // looked at.
                     s.userRules = {enabledRule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::allFolders(), false),
                                    enabledRule("aaaaaaaa-0000-0000-0000-000000000002", RuleMatcher::contentType("public.text"), false)};
                   }),
                   {}},
        DemandCase{"EnabledRulesByMatcher", with([](AppearanceSnapshot& s) {
                     // An application matcher contributes its identifier to the set, while a
                     // content type matcher raises the file flag. Neither of them asks for
                     // folders.
                     s.userRules = {enabledRule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::application("com.example.a")),
                                    enabledRule("aaaaaaaa-0000-0000-0000-000000000002", RuleMatcher::contentType("public.text"))};
                   }),
                   {{"com.example.a"}, true, false}},
        DemandCase{"FolderRoleRule", with([](AppearanceSnapshot& s) {
                     s.userRules = {enabledRule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::folderRole(FolderRole::desktop))};
                   }),
                   {{}, false, true}},
        DemandCase{"EveryThemeAssignment", with([](AppearanceSnapshot& s) {
                     // Assignments of the active theme count like enabled rules, even with no user
                     // rules in the snapshot. The application assignment adds its identifier and
                     // the folder name assignment raises the folder flag.
                     s.activeTheme = theme(1, "T", {assignment("a", RuleMatcher::application("com.example.t")),
                                                    assignment("b", RuleMatcher::folderName("docs"))});
                   }),
                   {{"com.example.t"}, false, true}},
        DemandCase{"QuarantinedFileCountsFailedApplicationDoesNot", with([](AppearanceSnapshot& s) {
                     // A live record keeps its target in the scan even when no rule mentions it.
                     // The quarantined file still raises the file flag, and the pending
                     // application adds its identifier, but failed and unavailable applications
                     // are left out.
                     s.appliedLedger = {fileRecord(1, "/f", AppliedTargetStatus::quarantined("q")),
                                        appRecord("com.example.failed", AppliedTargetStatus::failed("f")),
                                        appRecord("com.example.gone", AppliedTargetStatus::unavailable("u")),
                                        appRecord("com.example.pending", AppliedTargetStatus::pendingApply())};
                   }),
                   {{"com.example.pending"}, true, false}},
        DemandCase{"FolderRecordOfAnExistingOverrideAddsNothing", with([](AppearanceSnapshot& s) {
                     // The override carries the same identity as the folder record, so the
                     // override already accounts for that folder and no folder scan is needed. The
                     // next case removes just the override and gets the folder flag.
                     s.appliedLedger = {folderRecord(2, "/d", AppliedTargetStatus::active())};
                     s.itemOverrides = {itemOverride(fsIdentity(2, 16384), "/d", "o")};
                   }),
                   {}},
        DemandCase{"FolderRecordOfARemovedOverrideNeedsFolders", with([](AppearanceSnapshot& s) {
                     s.appliedLedger = {folderRecord(2, "/d", AppliedTargetStatus::active())};
                   }),
                   {{}, false, true}},
        DemandCase{"ApplicationOverrideRecordStillAddsItsApplication", with([](AppearanceSnapshot& s) {
                     // Unlike a folder, an application with a matching override still adds its
                     // identifier. The record's source is set to an item override so that both
                     // halves of the folder exemption hold here and the difference comes from the
                     // kind of target alone.
                     AppliedTargetRecord r = appRecord("com.example.a", AppliedTargetStatus::active());
                     r.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
                     s.appliedLedger = {r};
                     s.itemOverrides = {itemOverride(RuleTargetIdentity::application("com.example.a"), "/A.app", "o")};
                   }),
                   {{"com.example.a"}, false, false}}),
    [](const ::testing::TestParamInfo<DemandCase>& info) { return std::string(info.param.name); });

// Roots are collected in a fixed order, the snapshot's own roots first and the locations of
// enabled rules after them, and an id that has been taken is not taken again.
TEST(RuleRoots, ActiveRootsTakeTheFirstOfEachIdThenNewLocationsOfEnabledRules) {
  AppearanceSnapshot s;
  // Two entries share an id but not a path. The first one wins, so "/again" must not show up in
  // the result.
  s.roots = {root("11111111-1111-1111-1111-111111111111", "/first"), root("11111111-1111-1111-1111-111111111111", "/again"),
             root("22222222-2222-2222-2222-222222222222", "/second")};
  IconRule located = enabledRule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::allFolders());
  // "/dup" has the id of "/second" and is dropped although its path is new, because duplicates are
  // judged by id. "/third" has a new id and is appended.
  located.locations = std::vector<RuleRoot>{root("22222222-2222-2222-2222-222222222222", "/dup"),
                                            root("33333333-3333-3333-3333-333333333333", "/third")};
  IconRule disabled = enabledRule("aaaaaaaa-0000-0000-0000-000000000002", RuleMatcher::allFolders(), false);
  disabled.locations = std::vector<RuleRoot>{root("44444444-4444-4444-4444-444444444444", "/never")};
  // The disabled rule stands first, so its location would come ahead of "/third" if disabled rules
  // were not skipped.
  s.userRules = {disabled, located};

  std::vector<std::string> paths;
  for (const RuleRoot& r : activeRuleRoots(s)) paths.push_back(r.path.str());
  EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/second", "/third"}));
  // The global ids cover the snapshot's own roots. The location with the third id is an active
  // root but does not belong to this set.
  EXPECT_EQ(globalRootIDs(s), (UUIDSet{kRootA, kRootB}));

  // A location list that is present but empty differs from one with entries: the enabled rule now
  // makes the result nullopt, although both roots are still in the snapshot. Code that uses the
  // result has to tell nullopt from an empty set.
  located.locations = std::vector<RuleRoot>{};
  s.userRules = {disabled, located};
  EXPECT_EQ(globalRootIDs(s), std::nullopt);
}

TEST(RuleRoots, LocationsPreferAUsableBookmarkAndFallBackToThePath) {
  // There is no bookmark yet, so the stored path is used, in normal form: "/stored/./path/" loses
  // its dot component and its trailing slash.
  RuleRoot r = root("11111111-1111-1111-1111-111111111111", "/stored/./path/");
  EXPECT_EQ(rootLocation(r), (RuleRootLocation{"/stored/path", RuleTraversal::recursive}));
  r.traversal = RuleTraversal::immediate;
  // When no resolver is passed, the bookmark bytes themselves are read as a path. It wins over the
  // stored path and is normalised too, so the double slash collapses. The traversal is still the
  // root's own.
  r.bookmarkData = platform::bytesFromString("/bookmarked//folder");
  EXPECT_EQ(rootLocation(r), (RuleRootLocation{"/bookmarked/folder", RuleTraversal::immediate}));

  using Resolved = std::pair<std::string, bool>;
  // The flag beside the resolved path decides whether it may be used: false accepts "/resolved",
  // true rejects it and brings back the stored path. A resolver that throws has the same effect as
  // a rejection, so the exception does not reach the caller.
  EXPECT_EQ(rootLocation(r, [](const platform::Bytes&) { return Resolved{"/resolved", false}; }).url, "/resolved");
  EXPECT_EQ(rootLocation(r, [](const platform::Bytes&) { return Resolved{"/resolved", true}; }).url, "/stored/path");
  EXPECT_EQ(rootLocation(r, [](const platform::Bytes&) -> Resolved { throw std::runtime_error("gone"); }).url,
            "/stored/path");
}

// Builds a real directory tree, since resolving symbolic links needs the file system and cannot be
// tested on path strings alone.
class WithinRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base() / "root" / "sub" / "deeper");
    // The name begins with the whole name of the root, so a plain string prefix test would wrongly
    // place this folder inside it.
    fs::create_directories(base() / "rootextra");
    fs::create_directories(base() / "other");
    writeFile(base() / "root" / "file", "x");
    writeFile(base() / "root" / "sub" / "file", "x");
    // The three links cover the three ways a link can matter: the root is reached through one, an
    // outside link points in, and an inside link points out.
    fs::create_directory_symlink(base() / "root", base() / "rootlink");
    fs::create_symlink(base() / "root" / "sub" / "file", base() / "other" / "link-in");
    fs::create_symlink(base() / "other", base() / "root" / "escape");
  }
  fs::path base() const { return dir.path(); }
  std::string at(const std::string& relative) const { return (base() / relative).string(); }
  TemporaryDirectory dir;
};

TEST_F(WithinRoot, ContainmentIsByWholeComponentsAfterLinksAndDotsAreResolved) {
  struct Case {
    std::string url;
    std::string root;
    RuleTraversal traversal;
    bool inside;
  };
  // Recursive accepts the root and everything below it, while immediate accepts the root and its
  // direct children.
  const auto R = RuleTraversal::recursive;
  const auto I = RuleTraversal::immediate;
  // Both paths are resolved before they are compared. For example, "rootlink/sub/file" becomes
  // "root/sub/file", which lies two components below the root, so immediate rejects it, whereas
  // "rootlink/file" lies one below and passes. "rootextra/x" was never created, so a missing path
  // must still get an answer. The root "/" needs its own cases because it already ends in the
  // separator, and a comparison that adds another one would match nothing.
  const std::vector<Case> cases = {
      {at("root"), at("root"), R, true},
      {at("root"), at("root"), I, true},
      {at("root/file"), at("root"), R, true},
      {at("root/sub/deeper"), at("root"), R, true},
      {at("root/file"), at("root"), I, true},
      {at("root/sub/file"), at("root"), I, false},
      {at("rootextra"), at("root"), R, false},          // a prefix that is not a whole component
      {at("rootextra/x"), at("root"), R, false},
      {at("root/sub/../../other"), at("root"), R, false},  // ".." leaves the root
      {at("root/sub/.."), at("root"), R, true},
      {at("root/./sub/"), at("root"), I, true},
      {at("other/link-in"), at("root"), R, true},       // a link that resolves into the root
      {at("root/escape"), at("root"), R, false},        // a link inside that resolves out of it
      {at("root/file"), at("rootlink"), R, true},       // the root itself through a link
      {at("rootlink/sub/file"), at("root"), I, false},
      {at("rootlink/file"), at("root"), I, true},
      {at("other"), "/", R, true},
      {"/", "/", I, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isURLWithinRoot(c.url, c.root, c.traversal), c.inside)
        << c.url << " in " << c.root << (c.traversal == R ? " recursive" : " immediate");
  }
}

// ---- Targets ----

class PendingOverrides : public ::testing::Test {
 protected:
  // The classifier is pointed at the temporary folder before make() first uses it, so
  // classification does not depend on the home folder of whoever runs the tests.
  void SetUp() override { classifier.homeDirectory = dir.str(); }
  // Writes a real file and classifies it, so the target carries the identity the file has on disk
  // at that moment. Later changes to the file do not alter the returned target, which is what the
  // replaced and removed files rely on.
  RuleTarget make(const std::string& name) {
    writeFile(dir.path() / name, name);
    return classifier.classify((dir.path() / name).string(), {}, false);
  }
  // The zero handed to fileRecord is a filler: identity and kind are overwritten with those of the
  // classified target. The record then matches the file on disk and the override made from the
  // same target.
  static AppliedTargetRecord pendingRecord(const RuleTarget& target, AppliedTargetStatus status = AppliedTargetStatus::pendingApply()) {
    AppliedTargetRecord r = fileRecord(0, target.url, std::move(status));
    r.targetIdentity = target.identity;
    r.targetKind = target.kind;
    return r;
  }
  TemporaryDirectory dir;
  IconTargetClassifier classifier;
};

// Six records go in and one target comes out. Each of the other five fails a single condition:
// another file at the path, already seen, not pending, no override, or no file left.
TEST_F(PendingOverrides, OnlyPendingOverrideRecordsOfTheSameItemInScopeAndUnseenBecomeTargets) {
  const RuleTarget kept = make("kept.txt");
  const RuleTarget replaced = make("replaced.txt");
  const RuleTarget seenAlready = make("seen.txt");
  const RuleTarget active = make("active.txt");
  const RuleTarget noOverride = make("nooverride.txt");
  const RuleTarget gone = make("gone.txt");
  // Another file now lies at the overridden path.
  writeFile(dir.path() / "newcomer.txt", "n");
  // The newcomer is created while the old file still exists, so the two cannot share an inode
  // number. Renaming it over the old path leaves the path valid but gives it a different identity,
  // and that must keep the override from being applied to a foreign file.
  fs::rename(dir.path() / "newcomer.txt", dir.path() / "replaced.txt");
  fs::remove(dir.path() / "gone.txt");

  AppearanceSnapshot s;
  // The target named noOverride is left out on purpose, so its pending record has no override to
  // go with.
  for (const RuleTarget* t : {&kept, &replaced, &seenAlready, &active, &gone})
    s.itemOverrides.push_back(itemOverride(t->identity, t->url, "o"));
  s.appliedLedger = {pendingRecord(kept), pendingRecord(replaced), pendingRecord(seenAlready),
                     pendingRecord(active, AppliedTargetStatus::active()), pendingRecord(noOverride), pendingRecord(gone)};
  // Differs from the record of the kept file in its source alone. It is held back here and becomes
  // the whole ledger at the end of the test.
  AppliedTargetRecord fromRule = pendingRecord(kept);
  fromRule.source = ResolvedRuleSource{ResolvedRuleSource::UserRule{kRootA}};

  // The set is both input and output: the identity in it suppresses a target, and every target
  // that is returned gets added to it.
  RuleTargetIdentitySet seen{seenAlready.identity};
  const std::vector<RuleTarget> targets = pendingItemOverrideTargets(s, kAll, seen, classifier);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].identity, kept.identity);
  EXPECT_EQ(targets[0].url, kept.url);
  // The target is classified again from its path without any rule root, so it belongs to no scope.
  EXPECT_TRUE(targets[0].scopeIDs.empty());
  EXPECT_TRUE(seen.contains(kept.identity));

  // A second call adds nothing (now seen); an applications scope never holds files.
  EXPECT_TRUE(pendingItemOverrideTargets(s, kAll, seen, classifier).empty());
  // A fresh set is used so that the empty result comes from the scope and not from the identities
  // seen by the earlier calls.
  RuleTargetIdentitySet none;
  EXPECT_TRUE(pendingItemOverrideTargets(s, kNotesOnly, none, classifier).empty());
  // The override for the kept file still exists and the record is still pending, so the source, a
  // user rule, is what excludes it.
  s.appliedLedger = {fromRule};
  EXPECT_TRUE(pendingItemOverrideTargets(s, kAll, none, classifier).empty());
}

TEST(TargetIndexes, PairsKeepListOrderAndTheFirstTargetOfAnIdentityWins) {
  RuleTarget a = fileTarget(1, std::nullopt, "txt");
  RuleTarget b = fileTarget(2, std::nullopt, "txt");
  // The copy keeps the identity and changes the url, which makes it possible to see which of two
  // targets with one identity ends up in the map.
  RuleTarget a2 = a;
  a2.url = "/elsewhere";
  const auto pairs = pairsByIdentity(std::vector<RuleTarget>{a, b, a2});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].first, a.identity);
  // Three pairs shrink to two entries, because the later target with the identity of the first one
  // is ignored. Its url "/elsewhere" must not replace the original.
  const auto map = targetsByIdentity(pairs);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(a.identity).url, a.url);

  const auto records = pairsByIdentity(std::vector<AppliedTargetRecord>{fileRecord(5, "/x", AppliedTargetStatus::active())});
  EXPECT_EQ(records.at(0).first, fsIdentity(5));

  RuleTargetIdentityMap<ResolvedIconAssignment> assignments;
  // The assignments are inserted in another order than the list below, so the result can follow
  // that list only by walking it.
  assignments.emplace(a.identity, ResolvedIconAssignment{{ResolvedRuleSource::ItemOverride{}}, RuleIconReference::libraryIcon("A")});
  assignments.emplace(fsIdentity(3), ResolvedIconAssignment{{ResolvedRuleSource::ItemOverride{}}, RuleIconReference::libraryIcon("C")});
  assignments.emplace(b.identity, ResolvedIconAssignment{{ResolvedRuleSource::ItemOverride{}}, RuleIconReference::libraryIcon("B")});
  const std::vector<RuleTargetIdentity> order{b.identity, fsIdentity(3), fsIdentity(4), a.identity};
  // An identity yields an entry when it is in the given set and has both a target and an
  // assignment. The order list decides the sequence, which puts B ahead of A.
  const auto upcoming = makeUpcomingIconApplications(order, {a.identity, b.identity, fsIdentity(3), fsIdentity(4)}, map, assignments);
  ASSERT_EQ(upcoming.size(), 2u);  // 3 has no target, 4 has neither
  EXPECT_EQ(upcoming[0].icon, RuleIconReference::libraryIcon("B"));
  EXPECT_EQ(upcoming[1].target, a);
  // With the set reduced to one identity the others are skipped, although their targets and
  // assignments are still there.
  EXPECT_EQ(makeUpcomingIconApplications(order, {a.identity}, map, assignments).size(), 1u);
}

// ---- The no-work decision ----

struct UnchangedCase {
  const char* name;
  bool application;
  // Runs on a baseline that counts as unchanged, so each row alters what it is about and expects
  // the decision to flip or to hold.
  std::function<void(AppliedTargetRecord&, RuleTarget&, AppearanceSnapshot&)> change;
  std::optional<std::string> currentEpoch;
  bool unchanged;
};

void PrintTo(const UnchangedCase& c, std::ostream* out) { *out << c.name; }

class Unchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(Unchanged, IsDecidedByRecordEpochIconStatusGenerationAndRequest) {
  const UnchangedCase& c = GetParam();
  RuleTarget target = c.application ? appTarget("com.example.notes") : fileTarget(1, std::nullopt, "txt");
  AppliedTargetRecord record = c.application ? appRecord("com.example.notes", AppliedTargetStatus::active())
                                             : fileRecord(1, "/f", AppliedTargetStatus::active());
  record.icon = RuleIconReference::libraryIcon("want");
  AppearanceSnapshot snapshot;
  // The change has to run before the record is put into the ledger, because the ledger key is
  // taken from the record. The NoRecord case depends on this: it changes the identity, the record
  // is filed under another key, and the lookup for the target finds nothing.
  c.change(record, target, snapshot);
  AppearanceLedger ledger;
  ledger.emplace(record.targetIdentity, record);
  const ResolvedIconAssignment assignment{{ResolvedRuleSource::ItemOverride{}}, RuleIconReference::libraryIcon("want")};
  EXPECT_EQ(isTargetUnchanged(target, assignment, ledger, c.currentEpoch, snapshot), c.unchanged);
}

using R = AppliedTargetRecord;
using T = RuleTarget;
using S = AppearanceSnapshot;

// Epochs count for applications and not for files. A recorded "1-2.3" against a current "1-2.4"
// calls for work, but if either side is missing there is nothing to compare and the target stays
// unchanged. The recorded value "0-0.0" differs from the current epoch and so forces work.
// Fingerprints are one-sided: a target that has one needs an equal one in the record, while a
// fingerprint found in the record alone is no objection.
INSTANTIATE_TEST_SUITE_P(
    Table, Unchanged,
    ::testing::Values(
        UnchangedCase{"ActiveFileSameIcon", false, [](R&, T&, S&) {}, "1-2.3", true},
        UnchangedCase{"NoRecord", false, [](R& r, T&, S&) { r.targetIdentity = fsIdentity(99); }, std::nullopt, false},
        UnchangedCase{"FileIgnoresEpochs", false, [](R& r, T&, S&) { r.iconServicesIndexEpoch = Text("9-9.9"); }, "1-2.3", true},
        UnchangedCase{"ApplicationWithoutRecordedEpoch", true, [](R&, T&, S&) {}, "1-2.3", true},
        UnchangedCase{"ApplicationSameEpoch", true, [](R& r, T&, S&) { r.iconServicesIndexEpoch = Text("1-2.3"); }, "1-2.3", true},
        UnchangedCase{"ApplicationMovedEpoch", true, [](R& r, T&, S&) { r.iconServicesIndexEpoch = Text("1-2.3"); }, "1-2.4", false},
        UnchangedCase{"ApplicationSentinelEpoch", true, [](R& r, T&, S&) { r.iconServicesIndexEpoch = Text("0-0.0"); }, "1-2.3", false},
        UnchangedCase{"ApplicationNoCurrentEpoch", true, [](R& r, T&, S&) { r.iconServicesIndexEpoch = Text("1-2.3"); }, std::nullopt, true},
        UnchangedCase{"OtherIcon", false, [](R& r, T&, S&) { r.icon = RuleIconReference::libraryIcon("old"); }, std::nullopt, false},
        UnchangedCase{"Pending", false, [](R& r, T&, S&) { r.status = AppliedTargetStatus::pendingApply(); }, std::nullopt, false},
        UnchangedCase{"TargetFingerprintWithoutRecordFingerprint", true,
                      [](R&, T& t, S&) { t.applicationGenerationFingerprint = validFingerprint(); }, std::nullopt, false},
        UnchangedCase{"EqualFingerprints", true,
                      [](R& r, T& t, S&) { t.applicationGenerationFingerprint = r.applicationGenerationFingerprint = validFingerprint(); },
                      std::nullopt, true},
        UnchangedCase{"NewGeneration", true,
                      [](R& r, T& t, S&) {
                        t.applicationGenerationFingerprint = r.applicationGenerationFingerprint = validFingerprint();
                        // Both sides were just given the same fingerprint, so changing one field
                        // of the target's copy makes them differ by that field alone. That is
                        // enough to count as a new generation.
                        t.applicationGenerationFingerprint->inode = 77;
                      },
                      std::nullopt, false},
        UnchangedCase{"RecordFingerprintOnlyIsFine", true,
                      [](R& r, T&, S&) { r.applicationGenerationFingerprint = validFingerprint(); }, std::nullopt, true},
        UnchangedCase{"UnsatisfiedRequest", true,
                      [](R&, T&, S& s) { s.applicationReapplyRequestGenerations = {{"com.example.notes", 2}}; }, std::nullopt, false},
        UnchangedCase{"SatisfiedRequest", true,
                      [](R& r, T&, S& s) {
                        // The request is met because the record has satisfied generation 2, the
                        // same number that was requested. In the case before this one the record
                        // has no such number and the target needs work.
                        s.applicationReapplyRequestGenerations = {{"com.example.notes", 2}};
                        r.satisfiedApplicationReapplyRequestGeneration = 2;
                      },
                      std::nullopt, true},
        UnchangedCase{"StoredZeroIsNoRequest", true,
                      [](R&, T&, S& s) { s.applicationReapplyRequestGenerations = {{"com.example.notes", 0}}; }, std::nullopt, true}),
    [](const ::testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

// Covers the helpers behind the decision above with a null record, which stands for a target that
// has no entry in the ledger.
TEST(ReapplyGenerations, PendingGenerationIsAbsentForZeroMissingAndFiles) {
  S s;
  EXPECT_EQ(pendingReapplyGeneration(RuleTargetIdentity::application("a"), s), std::nullopt);
  // A stored zero means the same as no entry, so "a" has nothing pending while "b" reports 3.
  s.applicationReapplyRequestGenerations = {{"a", 0}, {"b", 3}};
  EXPECT_EQ(pendingReapplyGeneration(RuleTargetIdentity::application("a"), s), std::nullopt);
  EXPECT_EQ(pendingReapplyGeneration(RuleTargetIdentity::application("b"), s), 3u);
  EXPECT_EQ(pendingReapplyGeneration(fsIdentity(1), s), std::nullopt);
  // Without a record, a request is satisfied only if none is pending: "a" has just a zero and
  // passes, "b" waits for generation 3 and does not. In the same way a null record matches a
  // target that carries no fingerprint.
  EXPECT_TRUE(reapplyRequestSatisfied(nullptr, RuleTargetIdentity::application("a"), s));
  EXPECT_FALSE(reapplyRequestSatisfied(nullptr, RuleTargetIdentity::application("b"), s));
  EXPECT_TRUE(generationFingerprintMatches(nullptr, fileTarget(1, std::nullopt, "txt")));
}

TEST(IndexEpochs, TheRecordedEpochIsTheBeforeEpochOnlyWhenNothingMoved) {
  using O = std::optional<std::string>;
  struct Case {
    O before, after, start, expected;
  };
  // The epoch is recorded as it is when before and after agree and no start value contradicts
  // them. If any reading moved, appeared or vanished, "0-0.0" is recorded instead, as for "1-2.3"
  // followed by "1-2.4". A later pass then sees a recorded epoch that differs from the current one
  // and does the application again. With all three missing, nothing is recorded.
  const std::vector<Case> cases = {
      {"1-2.3", "1-2.3", std::nullopt, "1-2.3"}, {"1-2.3", "1-2.4", "1-2.3", "0-0.0"},
      {"1-2.3", std::nullopt, "1-2.3", "0-0.0"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "1-2.3", std::nullopt, "0-0.0"}, {std::nullopt, std::nullopt, "1-2.3", "0-0.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(indexEpochToRecord(c.before, c.after, c.start), c.expected)
        << c.before.value_or("-") << " " << c.after.value_or("-") << " " << c.start.value_or("-");
}

// ---- Ledger sets and checkpoints ----

TEST(LedgerSets, UntouchedAndOutsideIdentitiesHonourScopeAndExclusions) {
  const RuleTargetIdentity notes = RuleTargetIdentity::application("com.example.notes");
  const RuleTargetIdentity mail = RuleTargetIdentity::application("com.example.mail");
  const std::vector<RuleTargetIdentity> ids{fsIdentity(1), notes, mail, fsIdentity(2), fsIdentity(3)};
  const RuleTargetIdentitySet empty;
  // Each exclusion removes one identity: file 1, mail and file 3 are each named by a different
  // set. What remains keeps the order of the input list.
  EXPECT_EQ(untouchedLedgerIdentities(ids, kAll, {fsIdentity(1)}, empty, {mail}, {fsIdentity(3)}),
            (std::vector<RuleTargetIdentity>{notes, fsIdentity(2)}));
  // With no exclusions at all, the scope alone removes the files and the other application.
  EXPECT_EQ(untouchedLedgerIdentities(ids, kNotesOnly, empty, empty, empty, empty), std::vector<RuleTargetIdentity>{notes});

  // Each record tests one rule. File 1 lies directly in the root, folder 3 is deeper and is
  // covered by the recursive root alone, "/rx" merely shares a text prefix with "/r", file 5 is
  // excluded by identity, and the application lies outside every root but is not judged by
  // location.
  AppearanceLedger ledger;
  for (const AppliedTargetRecord& r :
       {fileRecord(1, "/r/inside", AppliedTargetStatus::active()), fileRecord(2, "/elsewhere/x", AppliedTargetStatus::active()),
        folderRecord(3, "/r/deep/er", AppliedTargetStatus::active()), fileRecord(4, "/rx", AppliedTargetStatus::failed("f")),
        fileRecord(5, "/out", AppliedTargetStatus::active()), appRecord("com.example.notes", AppliedTargetStatus::active(), "/nowhere/N.app")})
    ledger.emplace(r.targetIdentity, r);
  std::vector<RuleTargetIdentity> outside = ledgerIdentitiesOutsideRoots(
      ledger, kAll, {fsIdentity(5)}, empty, empty, {{"/r", RuleTraversal::immediate}, {"/r", RuleTraversal::recursive}});
  // Sorted before comparing, so the test does not depend on the order in which the ledger is
  // walked.
  std::sort(outside.begin(), outside.end(), [](const auto& a, const auto& b) { return a.stableKey() < b.stableKey(); });
  EXPECT_EQ(outside, (std::vector<RuleTargetIdentity>{fsIdentity(2), fsIdentity(4)}));
  // The scope leaves just the application, which is exempt from the location test, so even an
  // empty list of roots reports nothing.
  EXPECT_TRUE(ledgerIdentitiesOutsideRoots(ledger, kNotesOnly, empty, empty, empty, {}).empty());
}

// A list is taken for the ledger's sorted records exactly when sorting the ledger gives it: the same records, field
// for field, in the ledger's order.
TEST(LedgerSets, AListIsTheSortedLedgerExactlyWhenSortingGivesIt) {
  AppearanceLedger ledger;
  // Keys that sort as text, not as numbers: inode 100 before inode 20.
  const AppliedTargetRecord a = fileRecord(100, "/a", AppliedTargetStatus::active());
  const AppliedTargetRecord b = fileRecord(20, "/b", AppliedTargetStatus::active());
  const AppliedTargetRecord c = fileRecord(3, "/c", AppliedTargetStatus::active());
  const AppliedTargetRecord app = appRecord("com.example.notes", AppliedTargetStatus::active());
  for (const AppliedTargetRecord& r : {c, a, app, b}) ledger.emplace(r.targetIdentity, r);
  // Same identity as b but another status, so a check that compares identities alone would take
  // the list for the ledger.
  AppliedTargetRecord changed = b;
  changed.status = AppliedTargetStatus::pendingApply();
  const AppliedTargetRecord other = fileRecord(4, "/d", AppliedTargetStatus::active());
  // The wrong lists are chosen so that simpler checks would let some through. The one with a
  // repeated record has the right length and holds nothing foreign, yet b is missing from it, and
  // the swapped ones hold exactly the right records.
  const std::vector<std::pair<const char*, std::vector<AppliedTargetRecord>>> cases = {
      {"sorted", {app, a, b, c}},
      {"two swapped", {app, b, a, c}},
      {"first and last swapped", {c, a, b, app}},
      {"one repeated in place of another", {app, a, a, c}},
      {"one changed", {app, a, changed, c}},
      {"one missing", {app, a, b}},
      {"one more", {app, a, b, c, other}},
      {"another in place of one", {app, a, b, other}},
      {"none", {}},
  };
  for (const auto& [what, records] : cases) {
    SCOPED_TRACE(what);
    // The expectation is computed by really sorting the ledger, so the shortcut is held to the
    // meaning of the full comparison. The fixed answers after the loop guard against both
    // functions being wrong in the same way.
    EXPECT_EQ(isSortedLedgerOf(records, ledger), records == sortedLedgerRecords(ledger));
  }
  EXPECT_TRUE(isSortedLedgerOf({app, a, b, c}, ledger));
  EXPECT_TRUE(isSortedLedgerOf({}, AppearanceLedger{}));
  EXPECT_FALSE(isSortedLedgerOf({a}, AppearanceLedger{}));
}

TEST(LedgerSets, SortedRecordsFollowTheLedgerOrderAndTheFirstChangeIsFound) {
  AppearanceLedger ledger;
  // The paths run opposite to the inode numbers, so the expected order a, b shows that sorting
  // goes by identity key and not by path.
  const AppliedTargetRecord b = fileRecord(20, "/a", AppliedTargetStatus::active());
  const AppliedTargetRecord a = fileRecord(10, "/z", AppliedTargetStatus::active());
  const AppliedTargetRecord app = appRecord("com.example.notes", AppliedTargetStatus::active());
  for (const AppliedTargetRecord& r : {b, a, app}) ledger.emplace(r.targetIdentity, r);
  EXPECT_EQ(sortedLedgerRecords(ledger), (std::vector<AppliedTargetRecord>{app, a, b}));  // stable keys

  EXPECT_EQ(firstChangedLedgerRecord({app, a, b}, ledger), std::nullopt);
  AppliedTargetRecord changed = a;
  changed.status = AppliedTargetStatus::pendingApply();
  const AppliedTargetRecord missing = fileRecord(30, "/m", AppliedTargetStatus::active());
  // Both the changed and the missing record count as changes, and the one that comes first in the
  // list is returned. The next expectation swaps them and gets the missing one.
  EXPECT_EQ(firstChangedLedgerRecord({app, changed, missing}, ledger), changed);
  EXPECT_EQ(firstChangedLedgerRecord({missing, changed}, ledger), missing);
}

// Stands in for the real store and notes what it was given. With failure set it throws instead of
// returning a snapshot.
class RecordingLedgerStore final : public AppliedLedgerReplacing {
 public:
  std::vector<std::vector<AppliedTargetRecord>> calls;
  std::vector<std::optional<std::string>> labels;
  std::exception_ptr failure;
  AppearanceSnapshot replaceAppliedLedger(std::vector<AppliedTargetRecord> records, std::optional<std::string> label) override {
    // The call is noted before the failure is thrown, so failed attempts are recorded as well.
    // This has to be a copy, because the records are moved into the snapshot further down.
    calls.push_back(records);
    labels.push_back(label);
    if (failure) std::rethrow_exception(failure);
    AppearanceSnapshot s;
    // The call was already added, so the first one yields 41 + 1 = 42, the revision the checkpoint
    // is expected to hand back.
    s.revision = 41 + calls.size();
    s.appliedLedger = std::move(records);
    return s;
  }
};

TEST(LedgerCheckpoint, SavesTheSortedLedgerWithoutALabelAndLogsItsDurationAlsoOnFailure) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The sink is shared by the whole process, so the previous one is kept and put back once both
  // saves are done. The checks in between do not end the test when they fail, so the restoring
  // line is still reached.
  auto previous = platform::Logger::setSink(sink);
  const platform::Logger timing("orvex.Quillet", "timing");
  std::uint64_t now = 5'000'000'000;
  // Every reading moves the time on, so the result also depends on the clock being read once
  // before and once after the save. The first save reads 5,000,000,000 and 5,007,900,000 ns, and
  // the difference of 7.9 ms is cut down to 7, not rounded to 8.
  auto clock = [&now] {
    const std::uint64_t value = now;
    now += 7'900'000;  // 7.9 ms between the two readings
    return value;
  };
  AppearanceLedger ledger;
  for (const AppliedTargetRecord& r : {fileRecord(2, "/b", AppliedTargetStatus::active()), fileRecord(1, "/a", AppliedTargetStatus::active())})
    ledger.emplace(r.targetIdentity, r);
  RecordingLedgerStore store;

  EXPECT_EQ(saveLedgerCheckpoint(ledger, store, timing, clock), 42u);
  EXPECT_EQ(store.calls.at(0), sortedLedgerRecords(ledger));
  EXPECT_EQ(store.labels.at(0), std::nullopt);

  // The error must reach the caller unchanged in type, and the duration must be logged all the
  // same. That is why two log records are expected below.
  store.failure = std::make_exception_ptr(AppearancePersistenceError::staleRevision(9, 8));
  EXPECT_THROW(saveLedgerCheckpoint(ledger, store, timing, clock), AppearancePersistenceError);
  platform::Logger::setSink(previous);

  const std::vector<platform::LogRecord> records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  for (const platform::LogRecord& record : records) {
    EXPECT_EQ(record.category, "timing");
    EXPECT_EQ(record.level, platform::LogLevel::debug);
    EXPECT_EQ(record.message, "Ledger checkpoint took 7ms");
  }
}

// ---- Failures ----

TEST(Failures, ScanIssuesOfApplicationsInScopeBecomeResolveFailures) {
  // An issue about an application, without a root or a path. The random id is not part of the
  // expected failure.
  const RuleScanIssue issue{UUID::random(), std::nullopt, std::nullopt, "com.example.notes", "Not installed."};
  const auto failure = scanIssueFailure(issue, kNotesOnly);
  ASSERT_TRUE(failure.has_value());
  // A missing path becomes an empty string, and the message is taken over as it stands.
  EXPECT_EQ(*failure, (AppearanceReconciliationFailure{RuleTargetIdentity::application("com.example.notes"), "",
                                                       AppearanceReconciliationFailure::Operation::resolve,
                                                       "Not installed.", AppearanceReconciliationFailureReason::general, true}));
  RuleScanIssue withPath = issue;
  withPath.path = "/Applications/Notes.app";
  EXPECT_EQ(scanIssueFailure(withPath, kAll)->path, "/Applications/Notes.app");
  // The same issue now names an application outside the scope, so it yields no failure.
  withPath.applicationBundleIdentifier = "com.example.mail";
  EXPECT_EQ(scanIssueFailure(withPath, kNotesOnly), std::nullopt);
  // An issue about a root names no application, so there is no target to attach a failure to, even
  // in the widest scope.
  const RuleScanIssue rootIssue{UUID::random(), kRootA, "/r", std::nullopt, "Unreadable."};
  EXPECT_EQ(scanIssueFailure(rootIssue, kAll), std::nullopt);
}

TEST(Failures, EarlierFailedAndUnavailableRecordsBecomePreviousAttemptFailures) {
  const RuleTargetIdentitySet empty;
  const AppliedTargetRecord failed = fileRecord(1, "/f", AppliedTargetStatus::failed("It failed."));
  // The three sets hold identities to leave out. They start empty so that status and scope alone
  // decide.
  const auto failure = previousAttemptFailure(failed, kAll, empty, empty, empty);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "It failed.");
  EXPECT_EQ(failure->path, "/f");
  EXPECT_EQ(failure->operation, AppearanceReconciliationFailure::Operation::previousAttempt);
  EXPECT_TRUE(failure->wasAttempted);
  EXPECT_EQ(previousAttemptFailure(appRecord("com.example.notes", AppliedTargetStatus::unavailable("Gone.")), kNotesOnly,
                                   empty, empty, empty)->message, "Gone.");
  // The next three checks each take away one condition: the file is outside an applications scope,
  // its identity is in one of the sets, or its status is quarantined, which is not reported as an
  // earlier failure.
  EXPECT_EQ(previousAttemptFailure(failed, kNotesOnly, empty, empty, empty), std::nullopt);
  EXPECT_EQ(previousAttemptFailure(failed, kAll, empty, {fsIdentity(1)}, empty), std::nullopt);
  EXPECT_EQ(previousAttemptFailure(fileRecord(1, "/f", AppliedTargetStatus::quarantined("q")), kAll, empty, empty, empty),
            std::nullopt);
}

// An error that knows its own remedy, as the applier's errors do.
class ProvidingError : public std::runtime_error, public AppearanceReconciliationFailureReasonProviding {
 public:
  explicit ProvidingError(AppearanceReconciliationFailureReason reason) : std::runtime_error("applier"), reason_(reason) {}
  AppearanceReconciliationFailureReason failureReason() const override { return reason_; }

 private:
  AppearanceReconciliationFailureReason reason_;
};

TEST(Failures, ReasonsComeFromTheErrorItselfOrFromTheHelpersRestartCode) {
  using Reason = AppearanceReconciliationFailureReason;
  auto helper = [](std::int64_t code) {
    // The error is wrapped as an exception pointer because that is what
    // reconciliationFailureReason takes. The domain is fixed here, so the code is the one thing
    // that varies.
    return std::make_exception_ptr(platform::ErrorException(platform::Error{kPrivilegedHelperErrorDomain, code, {}, "h"}));
  };
  struct Case {
    std::exception_ptr error;
    Reason expected;
  };
  // Two reasons are passed on from an error that provides them, but a restart reason given that
  // way turns into general. A restart is accepted only from the helper's domain with code 9: code
  // 1 in that domain and code 9 in another one both give general, as does an error that carries no
  // reason.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ProvidingError(Reason::appManagementAuthorizationRequired)), Reason::appManagementAuthorizationRequired},
      {std::make_exception_ptr(ProvidingError(Reason::protectedApplicationCacheConflict)), Reason::protectedApplicationCacheConflict},
      {std::make_exception_ptr(ProvidingError(Reason::systemRestartRequired)), Reason::general},
      {helper(9), Reason::systemRestartRequired},
      {helper(1), Reason::general},
      {std::make_exception_ptr(platform::ErrorException(platform::Error{"other", 9, {}, "o"})), Reason::general},
      {std::make_exception_ptr(std::runtime_error("plain")), Reason::general},
  };
  // The index is printed on failure because an exception pointer has no readable form to tell the
  // cases apart.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reconciliationFailureReason(cases[i].error), cases[i].expected) << i;
  // The error's own text comes first and the notice about the skipped changes follows after a
  // space, so the text should be a complete sentence.
  EXPECT_EQ(skippedBatchMessage(platform::Error{kPrivilegedHelperErrorDomain, 4, {}, "The helper did not answer."}),
            "The helper did not answer. Remaining application icon changes were skipped in this batch.");
}

}  // namespace
}  // namespace quillet::rules
