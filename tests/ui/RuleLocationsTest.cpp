// The rule locations derived from the sidebar favourites, against a real appearance store and document.
#include "ui/model/RuleLocations.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/LocalIconTargetScanner.h"
#include "support/TempDir.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

using rules::RuleRoot;
using rules::RuleTraversal;
using rules::UUID;

// Only the last byte varies, so equal numbers give equal ids and the expected roots can be written
// out in the tables.
UUID uuid(std::uint8_t last) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = last;
  return UUID(bytes);
}

RuleRoot root(std::uint8_t id, const std::string& name, const std::string& path, bool hidden = false,
              std::optional<RuleTraversal> traversal = std::nullopt) {
  return RuleRoot{uuid(id), name, path, std::nullopt, hidden, traversal};
}

TEST(RuleRootsForFavorites, ExistingRootsAreKeptNewOnesMadeFresh) {
  // The name, hidden flag and traversal all differ from what a fresh root for this path would get.
  // A root rebuilt from the path would be called "projects" and fail the comparison, so a match
  // proves the stored root was reused.
  const RuleRoot projects = root(1, "Work", "/srv/projects", true, RuleTraversal::immediate);
  const RuleRoot music = root(2, "music", "/srv/music");
  // Made ids start at 100, clear of the stored roots' 1 to 3, so an id shows whether a root was
  // kept or created.
  std::uint8_t next = 100;
  const auto makeID = [&next] { return uuid(next++); };
  struct Case {
    const char* what;
    std::vector<std::string> favorites;
    std::vector<RuleRoot> current, expected;
  };
  const std::vector<Case> cases = {
      {"no favourites", {}, {projects}, {}},
      {"a new favourite", {"/home/ada"}, {}, {root(100, "ada", "/home/ada")}},
      {"dot components match the stored path", {"/srv/./x/../projects/"}, {projects}, {projects}},
      {"reordering keeps each root", {"/srv/music", "/srv/projects"}, {projects, music}, {music, projects}},
      {"a removed favourite drops its root", {"/srv/music"}, {projects, music}, {music}},
      {"the first of two roots with one path is reused", {"/srv/music"}, {music, root(3, "again", "/srv/music")}, {music}},
      {"a favourite listed twice gives two roots", {"/srv/music", "/srv/music"}, {music}, {music, music}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    // The counter is shared through the lambda's reference, so it is reset for each case; the
    // first root made is then 100 whatever ran before.
    next = 100;
    // The whole list is compared, so order, ids and stored options all count. For example,
    // "/srv/./x/../projects/" reduces to "/srv/projects" and must return the Work root untouched.
    EXPECT_EQ(ruleRootsForFavorites(entry.favorites, entry.current, makeID), entry.expected);
  }
}

// Runs the sync against a store that writes real files in a temporary folder. Members are
// destroyed in reverse order, so the store goes before the executor it points to and before the
// folder, which must stay declared first.
class RuleLocationSync : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    rules::AppearanceStore::Options options;
    // An empty list gives the store no folders to search for ownership, keeping the test away from
    // the machine's own files.
    options.ownershipSearchRoots = std::vector<std::string>{};
    options.mainExecutor = &main;
    store = std::make_unique<rules::AppearanceStore>(std::make_shared<rules::AppearancePersistence>(temp.path() / "Appearance"),
                                                     std::make_shared<rules::LocalIconTargetScanner>(), nullptr, options);
    ASSERT_EQ(store->loadError(), std::nullopt);
    // The log sink is shared by the process. The one replaced here is kept so that TearDown can
    // put it back for later tests.
    previous = platform::Logger::setSink(sink);
  }
  void TearDown() override { platform::Logger::setSink(previous); }

  // The store is a parameter so that a test can pass one that fails. "/home/ada" is the home
  // folder used when there are no favourites.
  RuleLocationSyncOutcome sync(rules::AppearanceStore& target, bool underTests = false) {
    return syncRuleLocationsWithFavorites(RuleLocationSyncInputs{favorites, "/home/ada", target, log, underTests});
  }
  // The document as the next launch reads it.
  std::vector<RuleRoot> savedRoots() { return rules::AppearancePersistence(temp.path() / "Appearance").load().roots; }

  testsupport::ScopedTempDir temp{"quillet-rule-locations"};
  platform::ManualMainExecutor main;
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", temp.path() / "Preferences");
  FavoritesStore favorites{defaults};
  platform::Logger log{"orvex.Quillet", "storage"};
  std::unique_ptr<rules::AppearanceStore> store;
  std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previous;
};

TEST_F(RuleLocationSync, WithoutFavouritesTheHomeFolderBecomesTheOneRootAndASecondRunWritesNothing) {
  EXPECT_EQ(sync(*store), RuleLocationSyncOutcome::updated);
  ASSERT_EQ(store->snapshot().roots.size(), 1u);
  const RuleRoot made = store->snapshot().roots.front();
  EXPECT_EQ(made.displayName.str(), "ada");
  EXPECT_EQ(made.path.str(), "/home/ada");
  EXPECT_FALSE(made.includesHiddenItems);
  EXPECT_EQ(made.traversal, std::nullopt);
  EXPECT_EQ(made.bookmarkData, std::nullopt);
  EXPECT_EQ(store->undoLabel(), std::optional<std::string>("Change Folders"));
  EXPECT_EQ(savedRoots(), store->snapshot().roots);
  // An unchanged outcome alone could hide a needless save, so the revision is compared as well.
  const std::uint64_t revision = store->snapshot().revision;
  EXPECT_EQ(sync(*store), RuleLocationSyncOutcome::unchanged);
  EXPECT_EQ(store->snapshot().revision, revision);
}

TEST_F(RuleLocationSync, ReorderedFavouritesReorderTheRootsWithTheirIdentities) {
  favorites.save({"/srv/a", "/srv/b"});
  ASSERT_EQ(sync(*store), RuleLocationSyncOutcome::updated);
  const std::vector<RuleRoot> first = store->snapshot().roots;
  // The trailing slash on /srv/b checks that the path still matches its stored root. Expected are
  // the same two roots swapped, ids included, not new ones.
  favorites.save({"/srv/b/", "/srv/a"});
  EXPECT_EQ(sync(*store), RuleLocationSyncOutcome::updated);
  EXPECT_EQ(store->snapshot().roots, (std::vector<RuleRoot>{first[1], first[0]}));
  EXPECT_EQ(savedRoots(), store->snapshot().roots);
}

TEST_F(RuleLocationSync, UnderUnitTestsNothingIsReadOrWritten) {
  EXPECT_EQ(sync(*store, /*underTests=*/true), RuleLocationSyncOutcome::skipped);
  EXPECT_TRUE(store->snapshot().roots.empty());
  // The favourites key must still be absent: the skipped run may not leave a default list behind.
  EXPECT_EQ(defaults->array(kSidebarFavoritePathsKey), std::nullopt);
}

// A document that loads but cannot be saved.
class UnsavablePersistence final : public rules::AppearancePersisting {
 public:
  rules::AppearanceSnapshot load() override { return {}; }
  // The attempt is counted before the throw, so saves tells how often a write was tried, not how
  // often one succeeded.
  rules::AppearanceSnapshot save(const rules::AppearanceSnapshot&, std::uint64_t) override {
    ++saves;
    throw std::runtime_error("The disk is full.");
  }
  int saves = 0;
};

TEST_F(RuleLocationSync, AFailedUpdateIsLoggedAndTriedAgainNextTime) {
  auto persistence = std::make_shared<UnsavablePersistence>();
  rules::AppearanceStore::Options options;
  options.ownershipSearchRoots = std::vector<std::string>{};
  options.mainExecutor = &main;
  rules::AppearanceStore failing(persistence, std::make_shared<rules::LocalIconTargetScanner>(), nullptr, options);
  EXPECT_EQ(sync(failing), RuleLocationSyncOutcome::failed);
  EXPECT_EQ(sync(failing), RuleLocationSyncOutcome::failed);
  // The failed save must leave the roots empty, so the second run again sees a difference and
  // tries once more. Had the store kept the new roots, that run would report unchanged and the
  // count would stay at 1.
  EXPECT_EQ(persistence->saves, 2);
  EXPECT_TRUE(failing.snapshot().roots.empty());
  // Each comparison yields 0 or 1, so the sum counts the matching error lines: one for each failed
  // run. The text includes the exception's message.
  int lines = 0;
  for (const platform::LogRecord& record : sink->records())
    lines += record.level == platform::LogLevel::error &&
             record.message == "Failed to update rule locations: The disk is full.";
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace quillet::ui
