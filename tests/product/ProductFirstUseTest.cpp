// What a new user meets first on the real program (see ProductWorld.h: a fresh system root laid out by
// scripts/setup-platform-root, the real daemon, the installed application run by an ordinary account):
//
//  - the first start's check of file and folder icon ownership shows its banner ("Verifying file and folder icon
//    ownership …" with "Cancel check") only while the check runs;
//  - a category icon chosen through the Apply To page whose install never reached the icon cache (a unit of its
//    content type missing, so the daemon refuses the install and writes nothing) leaves Restore All nothing to
//    restore: the run ends clean, the choice is gone and the next start's replay is not held back;
//  - a user outside the admin group who gives a kind an icon is told first that it is not authorised to use the
//    daemon.
//
// The window's debug log names the banners it shows ("Window banners: …") and the Apply To page's message
// ("Apply To message: …"); the tests read what the user sees there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <QImage>

#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"
#include "platform/UserDefaults.h"
#include "product/ProductWindow.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kOwnershipBanner = "Verifying file and folder icon ownership";

// The messages the Apply To page showed, in order ("Apply To message: …" lines of the window's debug log), the
// page's "none" left out.
std::vector<std::string> applyToMessages(const std::string& errors) {
  std::vector<std::string> messages;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Apply To message: ");
    if (at != std::string::npos && line.substr(at + 18) != "none") messages.push_back(line.substr(at + 18));
  }
  return messages;
}

// Runs body in a child process with the account's ids (no supplementary groups); true when it exited 0.
bool runAs(const Account& account, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(3);
    bool done = false;
    try {
      done = body();
    } catch (...) {
      done = false;
    }
    ::_exit(done ? 0 : 4);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProductFirstUse : public ::testing::Test {
 protected:
  void prepare(bool display, bool adminMember = true) {
    const std::string missing = ProductWorld::missingPrerequisites(display);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = display;
    options.adminMember = adminMember;
    world.setUp(options);
  }
  void TearDown() override { world.tearDown(); }

  fs::path categoryDirectory() const { return world.library / "Application Support/Quillet/CategoryIcons"; }

  // The saved category choices as the application's own store reads them (as the user).
  std::optional<std::size_t> savedCategoryChoices() const {
    const fs::path directory = categoryDirectory();
    const fs::path count = world.userHome / "category-count";
    std::error_code ignored;
    fs::remove(count, ignored);
    const bool read = runAs(world.user, [&] {
      categories::OverridePersistence store(directory, nullptr, categories::kOverridesDefaultsKey,
                                            finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
      const std::size_t saved = store.load().overrides.size();
      std::ofstream(count) << saved;
      return true;
    });
    const std::string text = readText(count);
    fs::remove(count, ignored);
    if (!read || text.empty()) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(text));
  }

  // Removes one present store unit of a declared type, so that an install of that type's icon finds it missing
  // (the daemon then refuses the install and writes nothing). A root whose set-up cached no unit for the type
  // lacks them all already; then nothing is removed.
  void removeOneUnitOf(const std::string& contentType) {
    const std::vector<std::string> present = world.typeUnitFiles(contentType);
    if (present.empty()) return;
    const fs::path file = world.store / present.front();
    ASSERT_TRUE(fs::exists(file)) << file;
    fs::remove(file);
  }

  ProductWorld world;
  WindowSteps steps{world};
};

// ---- the first start's ownership check ----

TEST_F(ProductFirstUse, TheFirstStartsOwnershipCheckBannerEndsWhenTheCheckEnds) {
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  Process& run = world.launch("first");
  // The check is the prewarm of the daemon's ownership proof that follows the start-up replay; it logs its end.
  ASSERT_TRUE(world.waitForLog("first", "Ownership proof prewarm", minutes(6))) << world.diagnostics("first");
  // The check showed its banner while it ran, and the window took it away again.
  const bool ended = waitUntil(
      [&] {
        const std::vector<std::string> banners = bannerLines(world.errors("first"));
        return !banners.empty() && banners.back().find(kOwnershipBanner) == std::string::npos;
      },
      minutes(2));
  const std::vector<std::string> banners = bannerLines(world.errors("first"));
  EXPECT_TRUE(std::any_of(banners.begin(), banners.end(),
                          [](const std::string& shown) { return shown.find(kOwnershipBanner) != std::string::npos; }))
      << "the check's banner was never shown" << world.diagnostics("first");
  EXPECT_TRUE(ended) << "the banner stayed: " << (banners.empty() ? "(none)" : banners.back())
                     << world.diagnostics("first");
  // The first start goes on past its start-up replay.
  EXPECT_TRUE(world.runsPastItsStartup("first"));
  EXPECT_TRUE(run.running()) << world.diagnostics("first");
}

// ---- a category choice that never reached the icon cache, then Restore All ----

TEST_F(ProductFirstUse, RestoreAllAfterACategoryApplyThatFailedEndsCleanWithNothingLeftToRestore) {
  constexpr const char* kContentType = "public.plain-text";
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  // The kind's units are not all cached (one is removed where the set-up cached them): its install must fail.
  ASSERT_NO_FATAL_FAILURE(removeOneUnitOf(kContentType));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();

  // The user gives the kind a library picture through the Apply To page: the daemon refuses the install for the
  // missing unit and changes nothing; the choice stays saved as waiting to be applied. Then Restore All.
  const fs::path picture = steps.userPicture("Green Square.png", QColor(31, 163, 97));
  Process& run = world.launch("restore");
  ASSERT_NO_FATAL_FAILURE(steps.applyPictureToKind("restore", kContentType, picture, QColor(31, 163, 97)));
  ASSERT_TRUE(waitUntil([&] { return savedCategoryChoices() == std::optional<std::size_t>(1); }, minutes(4),
                        seconds(1)))
      << "the choice was not saved" << world.diagnostics("restore");
  // The page tells why: the kind's one missing unit.
  ASSERT_TRUE(waitUntil([&] { return !applyToMessages(world.errors("restore")).empty(); }, minutes(4)))
      << "the page showed no message" << world.diagnostics("restore");
  const std::string why = applyToMessages(world.errors("restore")).front();
  EXPECT_NE(why.find("has not cached all required icon representations (1 missing)"), std::string::npos)
      << why << world.diagnostics("restore");
  EXPECT_TRUE(world.systemSnapshot() == baseline) << ProductWorld::difference(baseline, world.systemSnapshot());
  ASSERT_NO_FATAL_FAILURE(steps.chooseRestoreAll("restore"));
  const bool ended = waitUntil(
      [&] {
        const std::vector<std::string> banners = bannerLines(world.errors("restore"));
        return !world.restoreAllPlanPresent() && !banners.empty() &&
               banners.back().find("Restored ") != std::string::npos;
      },
      minutes(6));
  const std::vector<std::string> banners = bannerLines(world.errors("restore"));
  EXPECT_TRUE(ended) << "plan present: " << world.restoreAllPlanPresent() << "; last banner: "
                     << (banners.empty() ? "(none)" : banners.back()) << world.diagnostics("restore");
  for (const std::string& shown : banners) {
    EXPECT_EQ(shown.find("still need attention"), std::string::npos) << shown << world.diagnostics("restore");
  }
  EXPECT_NE(world.errors("restore").find("Category icon public.plain-text never reached the icon cache"),
            std::string::npos)
      << world.diagnostics("restore");
  EXPECT_EQ(savedCategoryChoices(), std::optional<std::size_t>(0));
  EXPECT_TRUE(world.systemSnapshot() == baseline) << ProductWorld::difference(baseline, world.systemSnapshot());
  ASSERT_NO_FATAL_FAILURE(steps.quit(run, "restore"));

  // The next start's replay of saved application icons is not held back by a plan.
  Process& next = world.launch("next");
  ASSERT_TRUE(world.waitForLog("next", "Ownership proof prewarm", minutes(6))) << world.diagnostics("next");
  EXPECT_EQ(world.errors("next").find("Skipped saved-icon startup replay"), std::string::npos)
      << world.diagnostics("next");
  EXPECT_FALSE(world.restoreAllPlanPresent());
  EXPECT_TRUE(world.runsPastItsStartup("next"));
  next.kill();
}

// ---- a user outside the admin group ----

TEST_F(ProductFirstUse, AUserOutsideTheAdminGroupIsToldItIsNotAuthorisedWhenItAppliesAnIcon) {
  constexpr const char* kNotAuthorised = "This user is not authorised to use Quillet Helper.";
  ASSERT_NO_FATAL_FAILURE(prepare(true, false));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  const QColor colour(201, 143, 23);
  const fs::path picture = steps.userPicture("Amber Square.png", colour);
  Process& run = world.launch("outsider");
  ASSERT_NO_FATAL_FAILURE(steps.applyPictureToKind("outsider", "public.plain-text", picture, colour));
  // The first thing the page tells the user is that the user may not use the daemon (the request's failure names
  // it as its cause); nothing else failed first.
  ASSERT_TRUE(waitUntil([&] { return !applyToMessages(world.errors("outsider")).empty(); }, minutes(4)))
      << "the page showed no message" << world.diagnostics("outsider");
  const std::vector<std::string> messages = applyToMessages(world.errors("outsider"));
  EXPECT_NE(messages.front().find(kNotAuthorised), std::string::npos)
      << messages.front() << world.diagnostics("outsider");
  EXPECT_TRUE(world.systemSnapshot() == baseline) << ProductWorld::difference(baseline, world.systemSnapshot());
  EXPECT_TRUE(run.running()) << world.diagnostics("outsider");
}

}  // namespace
}  // namespace quillet::product::testing

#endif
