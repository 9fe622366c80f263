#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "rules/IconResolver.h"
#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

const char* kRule1 = "00000000-0000-0000-0000-000000000001";
const char* kRule2 = "00000000-0000-0000-0000-000000000002";
const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRootB = "0000000B-0000-0000-0000-000000000000";

// Resolves through both resolvers and requires them to agree.
std::optional<ResolvedIconAssignment> resolveBoth(const RuleTarget& target, const std::vector<ItemIconOverride>& overrides,
                                                  const std::vector<IconRule>& rules,
                                                  const std::optional<ActiveIconTheme>& theme = std::nullopt,
                                                  const std::optional<UUIDSet>& roots = std::nullopt) {
  auto direct = resolveIconAssignment(target, overrides, rules, theme, roots);
  IconResolutionIndex index(overrides, rules, theme, roots);
  EXPECT_EQ(index.resolve(target), direct);
  return direct;
}

std::string iconOf(const std::optional<ResolvedIconAssignment>& result) {
  if (!result) return "<none>";
  return std::get<RuleIconReference::LibraryIcon>(result->icon.value).stringID.str();
}

ItemIconOverride overrideFor(RuleTargetIdentity identity, const char* icon) {
  return ItemIconOverride{std::move(identity), "/hint", RuleIconReference::libraryIcon(icon), Date{}};
}

TEST(MatcherTest, ContentTypesAndFallbacks) {
  struct Case {
    const char* name;
    RuleMatcher matcher;
    RuleTarget target;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"same type", RuleMatcher::contentType("public.png"), fileTarget(1, "public.png", "png"), true},
      {"type differs, fallback ignored", RuleMatcher::contentType("public.jpeg", Text("png")), fileTarget(1, "public.png", "png"), false},
      {"dynamic type uses fallback, any case", RuleMatcher::contentType("x.y", Text("PnG")), fileTarget(1, "dyn.abc", "png"), true},
      {"dynamic type, no fallback", RuleMatcher::contentType("x.y"), fileTarget(1, "dyn.abc", "png"), false},
      {"no type, empty fallback, no extension", RuleMatcher::contentType("x.y", Text("")), fileTarget(1, std::nullopt, ""), true},
      {"type is case-sensitive", RuleMatcher::contentType("Public.png"), fileTarget(1, "public.png", "png"), false},
      {"content type never matches folders", RuleMatcher::contentType("public.folder", Text("")), folderTarget(1, ""), false},
      {"role needs a role", RuleMatcher::folderRole(FolderRole::desktop), folderTarget(1, "desktop"), false},
      {"role matches", RuleMatcher::folderRole(FolderRole::desktop), folderTarget(1, "desktop", FolderRole::desktop), true},
      {"name exact", RuleMatcher::folderName("photos"), folderTarget(1, "photos"), true},
      {"name differs", RuleMatcher::folderName("Photos"), folderTarget(1, "photos"), false},
      {"all folders, not files", RuleMatcher::allFolders(), fileTarget(1, "public.png", "png"), false},
      {"application exact", RuleMatcher::application("com.a"), appTarget("com.a"), true},
      {"application case-sensitive", RuleMatcher::application("com.A"), appTarget("com.a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.matcher, c.target), c.matches) << c.name;
}

TEST(ResolverTest, OverridesComeFirstAndTheFirstOfTwoWins) {
  RuleTarget target = fileTarget(7, "public.png", "png");
  std::vector<ItemIconOverride> overrides = {overrideFor(fsIdentity(8), "other"), overrideFor(fsIdentity(7), "first"),
                                             overrideFor(fsIdentity(7), "second")};
  std::vector<IconRule> rules = {rule(kRule1, RuleMatcher::contentType("public.png"), "rule")};
  auto result = resolveBoth(target, overrides, rules);
  EXPECT_EQ(iconOf(result), "first");
  EXPECT_TRUE(result->source.isItemOverride());
}

TEST(ResolverTest, DisabledRulesNeverWin) {
  RuleTarget app = appTarget("com.a");
  IconRule disabled = rule(kRule1, RuleMatcher::application("com.a"), "rule");
  disabled.isEnabled = false;
  ActiveIconTheme theme{9, "T", "2", std::nullopt,
                        {ThemeAssignment{"x", RuleMatcher::application("com.a"), RuleIconReference::libraryIcon("theme"), 0}}, Date{}};
  auto result = resolveBoth(app, {}, {disabled}, theme);
  EXPECT_EQ(iconOf(result), "theme");
  EXPECT_EQ(result->source, (ResolvedRuleSource{ResolvedRuleSource::Theme{9, "2", "x"}}));
  EXPECT_FALSE(resolveBoth(app, {}, {disabled}));
}

TEST(ResolverTest, RankingOfRules) {
  RuleTarget folder = folderTarget(3, "photos", std::nullopt, {uuid(kRootA)});
  struct Case {
    const char* name;
    std::vector<IconRule> rules;
    const char* winner;
  };
  IconRule general = rule(kRule2, RuleMatcher::allFolders(), "general", 9000);
  IconRule generalWithLocations = general;
  generalWithLocations.locations = std::vector<RuleRoot>{RuleRoot{uuid(kRootA), "A", "/a", std::nullopt, false, std::nullopt}};
  IconRule byName = rule(kRule1, RuleMatcher::folderName("photos"), "name", 10);
  IconRule olderAllWithLocations = rule(kRule1, RuleMatcher::allFolders(), "located", 10);
  olderAllWithLocations.locations = generalWithLocations.locations;
  IconRule scopedOlder = rule(kRule1, RuleMatcher::allFolders(), "scoped", 10);
  scopedOlder.scopeIDs = {uuid(kRootA)};
  IconRule newer = rule(kRule1, RuleMatcher::allFolders(), "newer", 20);
  IconRule older = rule(kRule2, RuleMatcher::allFolders(), "older", 10);
  IconRule smallerID = rule(kRule1, RuleMatcher::allFolders(), "smaller", 10);
  IconRule greaterID = rule(kRule2, RuleMatcher::allFolders(), "greater", 10);
  const std::vector<Case> cases = {
      {"specific beats general, even newer with locations", {generalWithLocations, byName}, "name"},
      {"own locations beat none", {general, olderAllWithLocations}, "located"},
      {"scoped beats unscoped", {general, scopedOlder}, "scoped"},
      {"newer wins", {older, newer}, "newer"},
      {"newer wins either order", {newer, older}, "newer"},
      {"greater UUID wins", {greaterID, smallerID}, "greater"},
      {"greater UUID wins either order", {smallerID, greaterID}, "greater"},
  };
  for (const auto& c : cases) EXPECT_EQ(iconOf(resolveBoth(folder, {}, c.rules)), c.winner) << c.name;
  // Equal on everything: the earlier one stays.
  IconRule twin = smallerID;
  twin.icon = RuleIconReference::libraryIcon("twin");
  EXPECT_EQ(iconOf(resolveBoth(folder, {}, {smallerID, twin})), "smaller");
}

TEST(ResolverTest, EmptyOwnLocationsAdmitApplicationsOnly) {
  IconRule emptyLocations = rule(kRule1, RuleMatcher::allFolders(), "empty", 10);
  emptyLocations.locations = std::vector<RuleRoot>{};
  EXPECT_FALSE(resolveBoth(folderTarget(1, "x", std::nullopt, {uuid(kRootA)}), {}, {emptyLocations}));

  IconRule appEmpty = rule(kRule1, RuleMatcher::application("com.a"), "located", 10);
  appEmpty.locations = std::vector<RuleRoot>{};
  IconRule appPlain = rule(kRule2, RuleMatcher::application("com.a"), "plain", 99);
  EXPECT_EQ(iconOf(resolveBoth(appTarget("com.a"), {}, {appPlain, appEmpty})), "located");
}

TEST(ResolverTest, DocumentRootsLimitRulesWithoutLocations) {
  RuleRoot ownRoot{uuid(kRootB), "B", "/b", std::nullopt, false, std::nullopt};
  IconRule withLocation = rule(kRule1, RuleMatcher::contentType("public.png"), "located", 10);
  withLocation.locations = std::vector<RuleRoot>{ownRoot};
  IconRule plain = rule(kRule2, RuleMatcher::contentType("public.png"), "plain", 99);
  RuleTarget underOwnRoot = fileTarget(1, "public.png", "png", {uuid(kRootB)});
  UUIDSet documentRoots = {uuid(kRootA)};
  EXPECT_EQ(iconOf(resolveBoth(underOwnRoot, {}, {plain, withLocation}, std::nullopt, documentRoots)), "located");
  EXPECT_FALSE(resolveBoth(underOwnRoot, {}, {plain}, std::nullopt, documentRoots));
  EXPECT_FALSE(resolveBoth(fileTarget(2, "public.png", "png", {uuid(kRootA)}), {}, {plain}, std::nullopt, UUIDSet{}));
  EXPECT_EQ(iconOf(resolveBoth(fileTarget(2, "public.png", "png", {uuid(kRootA)}), {}, {plain}, std::nullopt, documentRoots)),
            "plain");
  // A target without scope IDs meets no scoped rule.
  IconRule scoped = plain;
  scoped.scopeIDs = {uuid(kRootA)};
  EXPECT_FALSE(resolveBoth(fileTarget(3, "public.png", "png"), {}, {scoped}));
}

TEST(ResolverTest, ThemeAssignments) {
  RuleTarget app = appTarget("com.a");
  auto a = [](const char* id, std::int64_t priority, RuleMatcher matcher = RuleMatcher::application("com.a")) {
    return ThemeAssignment{id, std::move(matcher), RuleIconReference::libraryIcon(id), priority};
  };
  ActiveIconTheme theme{1, "T", "v", std::nullopt, {a("low", 5), a("high", 10), a("other", 99, RuleMatcher::application("com.b"))}, Date{}};
  EXPECT_EQ(iconOf(resolveBoth(app, {}, {}, theme)), "high");
  theme.assignments = {a("b", 5), a("c", 5), a("a", 5)};
  EXPECT_EQ(iconOf(resolveBoth(app, {}, {}, theme)), "c");
  // Folder and content-type assignments are never used; files and folders get no theme icons.
  theme.assignments = {a("folders", 50, RuleMatcher::allFolders()), a("png", 50, RuleMatcher::contentType("public.png"))};
  EXPECT_FALSE(resolveBoth(folderTarget(1, "x"), {}, {}, theme));
  EXPECT_FALSE(resolveBoth(fileTarget(1, "public.png", "png"), {}, {}, theme));
  // A matching user rule hides the theme.
  theme.assignments = {a("top", 1000)};
  EXPECT_EQ(iconOf(resolveBoth(app, {}, {rule(kRule1, RuleMatcher::application("com.a"), "rule")}, theme)), "rule");
  EXPECT_FALSE(resolveBoth(app, {}, {}, std::nullopt));
}

// The index answers from its own copy: built from temporaries, or from lists that later change or go away,
// it still gives what the document said when it was built.
TEST(ResolverTest, IndexOwnsWhatItWasBuiltFrom) {
  RuleRoot root{uuid(kRootA), "A", "/a", std::nullopt, false, std::nullopt};
  auto makeRules = [&] {
    IconRule png = rule(kRule1, RuleMatcher::contentType("public.png"), "png-rule");
    png.locations = std::vector<RuleRoot>{root};
    return std::vector<IconRule>{png, rule(kRule2, RuleMatcher::folderName("photos"), "folder-rule")};
  };
  auto makeTheme = [] {
    return ActiveIconTheme{4, "T", "1", std::nullopt,
                           {ThemeAssignment{"x", RuleMatcher::application("com.a"), RuleIconReference::libraryIcon("theme"), 1}},
                           Date{}};
  };
  const RuleTarget png = fileTarget(1, "public.png", "png", {uuid(kRootA)});
  const RuleTarget folder = folderTarget(2, "photos", std::nullopt, {uuid(kRootA)});
  const RuleTarget overridden = fileTarget(3, "public.png", "png", {uuid(kRootA)});
  const RuleTarget app = appTarget("com.a");
  auto check = [&](const IconResolutionIndex& index) {
    EXPECT_EQ(iconOf(index.resolve(png)), "png-rule");
    EXPECT_EQ(iconOf(index.resolve(folder)), "folder-rule");
    EXPECT_EQ(iconOf(index.resolve(overridden)), "override");
    EXPECT_EQ(iconOf(index.resolve(app)), "theme");
  };

  // Every argument a temporary, the theme's optional made on the spot.
  IconResolutionIndex fromTemporaries({overrideFor(fsIdentity(3), "override")}, makeRules(), makeTheme(),
                                      UUIDSet{uuid(kRootA)});
  check(fromTemporaries);

  // Lists that the caller changes and then destroys after building.
  auto overrides = std::make_unique<std::vector<ItemIconOverride>>(std::vector<ItemIconOverride>{overrideFor(fsIdentity(3), "override")});
  auto rules = std::make_unique<std::vector<IconRule>>(makeRules());
  auto theme = std::make_unique<std::optional<ActiveIconTheme>>(makeTheme());
  IconResolutionIndex fromLists(*overrides, *rules, *theme, std::nullopt);
  (*rules)[0].icon = RuleIconReference::libraryIcon("changed");
  (*rules)[1].isEnabled = false;
  (**theme).assignments[0].icon = RuleIconReference::libraryIcon("changed");
  (*overrides)[0].icon = RuleIconReference::libraryIcon("changed");
  check(fromLists);
  overrides.reset();
  rules.reset();
  theme.reset();
  check(fromLists);
}

// The index must agree with the direct walk on every input; random documents over a small alphabet of
// names, types, roots and dates make ties and overlaps common.
TEST(ResolverTest, IndexAgreesWithTheDirectWalkOnRandomDocuments) {
  std::mt19937 random(20261216);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::vector<std::string> types = {"public.png", "public.jpeg", "dyn.a1", "Public.png"};
  const std::vector<std::string> extensions = {"png", "PNG", "jpg", ""};
  const std::vector<std::string> names = {"photos", "docs", "caf\xC3\xA9", "cafe\xCC\x81"};
  const std::vector<UUID> roots = {uuid(kRootA), uuid(kRootB), uuid("0000000C-0000-0000-0000-000000000000")};
  auto randomScope = [&] {
    UUIDSet set;
    for (const UUID& id : roots)
      if (pick(2)) set.insert(id);
    return set;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<IconRule> rules;
    int ruleCount = 1 + pick(12);
    for (int i = 0; i < ruleCount; ++i) {
      RuleMatcher matcher;
      switch (pick(5)) {
        case 0: matcher = RuleMatcher::application(pick(2) ? "com.a" : "com.b"); break;
        case 1: {
          std::optional<Text> fallback;
          if (pick(2)) fallback = Text(extensions[pick(4)]);
          matcher = RuleMatcher::contentType(types[pick(4)], fallback);
          break;
        }
        case 2: matcher = RuleMatcher::allFolders(); break;
        case 3: matcher = RuleMatcher::folderName(names[pick(4)]); break;
        default: matcher = RuleMatcher::folderRole(pick(2) ? FolderRole::desktop : FolderRole::home); break;
      }
      IconRule r;
      r.id = roots[pick(3)];  // duplicate IDs on purpose: ties must keep the earlier rule
      r.matcher = matcher;
      r.icon = RuleIconReference::libraryIcon("r" + std::to_string(i));
      r.scopeIDs = pick(2) ? randomScope() : UUIDSet{};
      if (pick(3) == 0) {
        std::vector<RuleRoot> locations;
        for (const UUID& id : randomScope()) locations.push_back(RuleRoot{id, "L", "/l", std::nullopt, false, std::nullopt});
        r.locations = locations;
      }
      r.isEnabled = pick(5) != 0;
      r.modifiedAt = Date{static_cast<double>(pick(3))};
      rules.push_back(r);
    }
    std::vector<ItemIconOverride> overrides;
    for (int i = 0; i < pick(4); ++i) overrides.push_back(overrideFor(fsIdentity(1 + pick(6)), "o"));
    std::optional<ActiveIconTheme> theme;
    if (pick(2)) {
      theme = ActiveIconTheme{1, "T", "v", std::nullopt, {}, Date{}};
      for (int i = 0; i < pick(5); ++i)
        theme->assignments.push_back(ThemeAssignment{std::to_string(pick(3)), pick(4) ? RuleMatcher::application(pick(2) ? "com.a" : "com.b") : RuleMatcher::allFolders(),
                                                     RuleIconReference::libraryIcon("t" + std::to_string(i)), pick(3)});
    }
    std::optional<UUIDSet> documentRoots;
    if (pick(2)) documentRoots = randomScope();
    std::vector<RuleTarget> targets = {
        appTarget(pick(2) ? "com.a" : "com.b"),
        fileTarget(1 + pick(6), pick(4) ? std::optional<std::string>(types[pick(4)]) : std::nullopt, extensions[pick(4)], randomScope()),
        folderTarget(1 + pick(6), names[pick(4)], pick(2) ? std::optional<FolderRole>(FolderRole::desktop) : std::nullopt, randomScope())};
    IconResolutionIndex index(overrides, rules, theme, documentRoots);
    for (const RuleTarget& target : targets)
      ASSERT_EQ(index.resolve(target), resolveIconAssignment(target, overrides, rules, theme, documentRoots)) << "round " << round;
  }
}

// A memo carried along a list answers each target as a lookup of its own would: runs of one content type or
// extension, a change back and forth, a type with no rule, dynamic types that go by the extension, canonically
// equivalent spellings, and a text met first as an extension and then as a content type (or in one target as
// both), whose rules differ.
TEST(IconResolutionIndexTest, MemoAlongAListGivesEachTargetsOwnResult) {
  const std::vector<IconRule> rules = {
      rule(kRule1, RuleMatcher::contentType("public.png", Text("PNG")), "png-rule"),
      rule(kRule2, RuleMatcher::contentType("public.jpeg", Text("jpg")), "jpeg-rule"),
      rule("00000000-0000-0000-0000-000000000003", RuleMatcher::contentType("caf\u00e9.type", Text("caf\u00e9")),
           "cafe-rule"),
      rule("00000000-0000-0000-0000-000000000004", RuleMatcher::contentType("plain", Text("dyn.z")), "plain-rule"),
  };
  struct Case {
    std::optional<std::string> type;
    const char* extension;
    const char* icon;
  };
  const std::vector<Case> cases = {
      {"public.png", "png", "png-rule"},        {"public.png", "png", "png-rule"},
      {"public.jpeg", "png", "jpeg-rule"},      {"public.png", "jpg", "png-rule"},
      {"public.text", "png", "<none>"},         {"public.png", "png", "png-rule"},
      {"dyn.a1", "png", "png-rule"},            {"dyn.a1", "jpg", "jpeg-rule"},
      {"dyn.a2", "jpg", "jpeg-rule"},           {std::nullopt, "PNG", "png-rule"},
      {std::nullopt, "txt", "<none>"},          {"public.jpeg", "txt", "jpeg-rule"},
      {"dyn.a1", "txt", "<none>"},              {"cafe\u0301.type", "x", "cafe-rule"},
      {"caf\u00e9.type", "x", "cafe-rule"},     {"public.png", "x", "png-rule"},
      {"dyn.a3", "cafe\u0301", "cafe-rule"},    {"dyn.a3", "caf\u00e9", "cafe-rule"},
      {"dyn.a3", "jpg", "jpeg-rule"},
      // A content type with the text of the extension before it, and an extension with its own type's text.
      {std::nullopt, "plain", "<none>"},        {"plain", "x", "plain-rule"},
      {"dyn.z", "dyn.z", "plain-rule"},
  };
  const IconResolutionIndex index({}, rules, std::nullopt, std::nullopt);
  IconResolutionIndex::Memo memo;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RuleTarget target = fileTarget(i + 1, cases[i].type, cases[i].extension);
    const auto remembered = index.resolve(target, memo);
    EXPECT_EQ(remembered, index.resolve(target)) << "target " << i;
    EXPECT_EQ(remembered, resolveIconAssignment(target, {}, rules, std::nullopt, std::nullopt)) << "target " << i;
    EXPECT_EQ(iconOf(remembered), cases[i].icon) << "target " << i;
  }
}

}  // namespace
}  // namespace quillet::rules
