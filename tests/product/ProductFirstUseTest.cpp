// What a new user meets first on the real program (see ProductWorld.h: a fresh system root laid out by
// scripts/setup-platform-root, the real daemon, the installed application run by an ordinary account):
//
//  - the first start's check of file and folder icon ownership shows its banner ("Verifying file and folder icon
//    ownership …" with "Cancel check") only while the check runs;
//  - a category icon choice whose install never reached the icon cache (a unit of its content type missing, so
//    the daemon refuses the install and writes nothing) leaves Restore All nothing to restore: the run ends
//    clean, the choice is gone and the next start's replay is not held back;
//
// The window's debug log names the banners it shows ("Window banners: …"); the tests read what the user sees there.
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

// The lines of a run's standard error that name the window's banners, in order.
std::vector<std::string> bannerLines(const std::string& errors) {
  std::vector<std::string> lines;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Window banners: ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 16));
  }
  return lines;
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
  void prepare(bool display) {
    const std::string missing = ProductWorld::missingPrerequisites(display);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = display;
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

  // What a category apply leaves behind when its install fails at the daemon: the choice saved as waiting to be
  // applied, with its image, written by the application's own store as the user.
  void saveUnappliedCategoryChoice(const std::string& contentType) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(qRgb(32, 96, 200));
    const std::optional<platform::Bytes> png = categories::encodePNG(image);
    ASSERT_TRUE(png.has_value());
    const fs::path directory = categoryDirectory();
    const fs::path preferences = world.library / "Preferences";
    ASSERT_TRUE(runAs(world.user, [&] {
      std::error_code ignored;
      fs::create_directories(directory.parent_path(), ignored);
      const std::string filename = categories::pngFilename(contentType, *png);
      fs::create_directories(directory, ignored);
      ::chmod(directory.c_str(), 0700);
      finder::FinderIconBackupStore::defaultStateWriter(*png, directory / filename);
      categories::Override choice;
      choice.contentType = contentType;
      choice.pngFilename = filename;
      choice.iconStringID = "product-category-icon";
      choice.helperIdentifier = categories::helperIdentifier(contentType);
      choice.appliedAt = 800000000.0;
      choice.osBuild = "Version 1 (Build unapplied)";
      choice.state = categories::Override::State::pendingApply;
      auto defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", preferences);
      categories::OverridePersistence store(directory, defaults, categories::kOverridesDefaultsKey,
                                            finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
      store.save({{contentType, choice}}, store.load().revision);
      return true;
    })) << "could not save the category choice as the user";
  }

  // Removes one present store unit of a declared type, so that an install of that type's icon finds it missing
  // (the daemon then refuses the install and writes nothing). A root whose set-up cached no unit for the type
  // lacks them all already; then nothing is removed.
  void removeOneUnitOf(const std::string& contentType) {
    const CommandResult shown = shell(world.rootEnvironment() + " " +
                                      shellQuote((ProductWorld::buildDir() / "tools/quillet-iconservices").string()) +
                                      " show");
    std::istringstream lines(shown.output);
    bool inType = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != ' ') {
        inType = line == "type " + contentType;
        continue;
      }
      if (!inType || line.rfind("  unit ", 0) != 0 || line.find(" present") == std::string::npos) continue;
      std::istringstream words(line);
      std::string unit, descriptor, uuid;
      words >> unit >> descriptor >> uuid;
      const fs::path file = world.store / (uuid + ".isdata");
      ASSERT_TRUE(fs::exists(file)) << line;
      fs::remove(file);
      return;
    }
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
  EXPECT_TRUE(run.running()) << world.diagnostics("first");
}

// ---- a category choice that never reached the icon cache, then Restore All ----

TEST_F(ProductFirstUse, RestoreAllAfterACategoryApplyThatFailedEndsCleanWithNothingLeftToRestore) {
  constexpr const char* kContentType = "public.plain-text";
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  // The kind's units are not all cached (one is removed where the set-up cached them): its install must fail.
  ASSERT_NO_FATAL_FAILURE(removeOneUnitOf(kContentType));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  ASSERT_NO_FATAL_FAILURE(saveUnappliedCategoryChoice(kContentType));
  ASSERT_EQ(savedCategoryChoices(), std::optional<std::size_t>(1));

  // The start's replay of saved category icons installs the waiting choice through the daemon, which refuses it
  // for the missing unit and changes nothing; the choice stays saved. Then Restore All.
  Process& run = world.launch("restore");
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
  next.kill();
}

}  // namespace
}  // namespace quillet::product::testing

#endif
