// Applying a library icon from the panel: the application context and empty-context title for each destination,
// the guards of the choose-icon action and where each path goes; then the category path against a real category
// controller (scripted install).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "categories/CategoryTestSupport.h"
#include "platform/Crypto.h"
#include "ui/TestApplication.h"
#include "ui/model/MainWindowApply.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using categories::IconCategory;
using Context = mutations::IconApplicationContext;
using Feedback = mutations::IconActionController::Feedback;

// The last value marks a custom category. It is false here; the tests that need a custom one build
// it by hand with true.
IconCategory categoryOf(const std::string& id, const std::string& title) { return IconCategory{id, title, "doc", false}; }

TEST(MainWindowApply, ContextAndTitleFollowTheDestinationAndSelection) {
  const WorkspaceDestination folder = WorkspaceDestination::location("/Users/me");
  const WorkspaceDestination applyTo = WorkspaceDestination::appearance();
  const IconCategory pdf = categoryOf("com.adobe.pdf", "PDF");
  const IconCategory text = categoryOf("public.plain-text", "Text");
  const IconCategory removedCustom{"org.example.gone", "Gone", "doc", true};
  // The removed custom category is left out on purpose. Being selected is not enough: a category
  // must also be in this list to become a context.
  const std::vector<IconCategory> offered = {pdf, text};
  categories::OverrideMap overrides;
  overrides["com.adobe.pdf"].iconStringID = "sun-icon";
  // Assigning through the brackets creates the entry, so the map holds this category with no icon
  // in it. That is a different case from having no entry, which is tried after the table.
  overrides["public.plain-text"].iconStringID = std::nullopt;

  struct Case {
    const char* name;
    WorkspaceDestination destination;
    std::set<fs::path> items;
    std::optional<IconCategory> category;
    Context expected;
    const char* title;
  };
  // Each destination looks at its own kind of selection: a folder ignores a selected category, and
  // Apply To ignores selected items. The expected context is empty wherever the matching selection
  // is missing.
  const std::vector<Case> cases = {
      {"folder, nothing selected", folder, {}, std::nullopt, Context{}, "Select an item"},
      {"folder, one item", folder, {"/Users/me/a.txt"}, std::nullopt, Context{Context::Items{{"/Users/me/a.txt"}}},
       "Select an item"},
      {"folder ignores a category left selected", folder, {}, pdf, Context{}, "Select an item"},
      {"Apply To, no category", applyTo, {"/Users/me/a.txt"}, std::nullopt, Context{}, "Choose a destination"},
      {"Apply To, a category with a saved icon", applyTo, {}, pdf,
       Context{Context::Category{"com.adobe.pdf", "PDF", std::string("sun-icon")}}, "Choose a destination"},
      {"Apply To, an override without an icon", applyTo, {}, text,
       Context{Context::Category{"public.plain-text", "Text", std::nullopt}}, "Choose a destination"},
      {"Apply To, a removed custom category", applyTo, {}, removedCustom, Context{}, "Choose a destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(libraryApplicationContext(c.destination, c.items, c.category, offered, overrides), c.expected);
    // Compares the characters. EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(emptyContextTitle(c.destination), c.title);
  }
  // A category the controller offers without any override entry.
  const IconCategory image = categoryOf("public.image", "Image");
  // No entry in the overrides gives the same context as an entry without an icon: the category is
  // still a destination, with no saved icon to report.
  EXPECT_EQ(libraryApplicationContext(applyTo, {}, image, {pdf, image}, overrides),
            (Context{Context::Category{"public.image", "Image", std::nullopt}}));
}

// The action's reach as recordings.
struct RecordingTargets {
  // Both flags are read when a callback runs, not when the targets are built, so a test can switch
  // them between two calls.
  bool isRestoring = false;
  bool loadFailed = false;
  std::vector<std::vector<fs::path>> itemApplies;
  std::vector<Feedback> feedback;
  std::vector<std::pair<std::string, IconCategory>> categoryApplies;
  // The success callbacks are kept and not called. The test decides when an install counts as
  // confirmed by calling one itself.
  std::vector<std::function<void()>> successActions;
  std::vector<std::string> recents;
  std::vector<IconCategory> offered;

  // The callbacks capture this object's address, so it must stay in place for as long as the
  // returned targets are used.
  MainWindowApplyTargets targets() {
    MainWindowApplyTargets t;
    t.isRestoring = [this] { return isRestoring; };
    t.appearanceLoadFailed = [this] { return loadFailed; };
    t.applyToItems = [this](const library::Icon&, std::vector<fs::path> items) { itemApplies.push_back(items); };
    t.showItemFeedback = [this](Feedback f) { feedback.push_back(std::move(f)); };
    // The one callback that does real work: it decodes the file. The artwork tests therefore need
    // actual files on disk, which the fixture below writes.
    t.canLoadImage = [](const fs::path& path) { return categories::loadImageFile(path).has_value(); };
    t.availableCategories = [this] { return offered; };
    t.applyToCategory = [this](const library::Icon& icon, const IconCategory& category, std::function<void()> done) {
      categoryApplies.emplace_back(icon.stringId, category);
      successActions.push_back(std::move(done));
    };
    t.addToRecents = [this](const library::Icon& icon) { recents.push_back(icon.stringId); };
    return t;
  }
};

class MainWindowApplyAction : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    // A fresh identifier in the name keeps runs that happen at the same time out of each other's
    // files.
    directory_ = fs::temp_directory_path() / ("quillet-apply-" + platform::makeUUIDString());
    fs::create_directories(directory_);
    categories::testing::writePNG(directory_ / "sun.png", categories::testing::solidImage(qRgb(255, 200, 0)));
    // This text file and the directory below both end in .png, so the name alone cannot pass for
    // an image; the content has to be decoded.
    categories::testing::writeText(directory_ / "broken.png", "not an image");
    fs::create_directories(directory_ / "folder.png");
  }
  void TearDown() override { fs::remove_all(directory_); }

  // The id is a new UUID for each call and differs from stringId. The recordings note stringId, so
  // the expected values use the short names.
  library::Icon icon(const std::string& stringId, std::optional<std::string> url) const {
    library::Icon value;
    value.id = platform::makeUUIDString();
    value.stringId = stringId;
    value.name = stringId;
    value.localImageURLString = std::move(url);
    return value;
  }
  // The path is joined without percent-encoding, so it may hold only characters that stand for
  // themselves in a URL.
  std::string fileURL(const std::string& name) const { return "file://" + (directory_ / name).string(); }

  fs::path directory_;
};

TEST_F(MainWindowApplyAction, NothingHappensWhileRestoreAllRunsOrWithoutDestination) {
  RecordingTargets r;
  const library::Icon sun = icon("sun", fileURL("sun.png"));
  // Both obstacles are set at once to fix the order of the checks: a running restore ends the
  // action silently, before the unreadable records could produce a feedback.
  r.isRestoring = true;
  r.loadFailed = true;
  applyLibraryIcon(r.targets(), sun, Context{Context::Items{{"/tmp/a"}}});
  applyLibraryIcon(r.targets(), sun, Context{Context::Category{"com.adobe.pdf", "PDF", std::nullopt}});
  r.isRestoring = false;
  // The records still count as unreadable here, yet no feedback is expected. An empty context
  // therefore ends the action before that check as well.
  applyLibraryIcon(r.targets(), sun, Context{});
  EXPECT_TRUE(r.itemApplies.empty());
  EXPECT_TRUE(r.feedback.empty());
  EXPECT_TRUE(r.categoryApplies.empty());
}

TEST_F(MainWindowApplyAction, ItemsGoToTheItemActionUnlessTheIconRecordsAreUnreadable) {
  RecordingTargets r;
  const library::Icon sun = icon("sun", fileURL("sun.png"));
  // Written with b.app first, while the apply below is expected to receive the folder first: the
  // paths arrive in sorted order, not in the order written.
  const Context items{Context::Items{{"/Users/me/b.app", "/Users/me/a folder"}}};

  r.loadFailed = true;
  applyLibraryIcon(r.targets(), sun, items);
  EXPECT_TRUE(r.itemApplies.empty());
  ASSERT_EQ(r.feedback.size(), 1u);
  EXPECT_EQ(r.feedback[0].kind, Feedback::Kind::failed);
  EXPECT_EQ(r.feedback[0].message, "Quillet couldn’t read its icon records, so changes are paused. Use Retry below.");
  EXPECT_TRUE(r.feedback[0].targets.empty());

  // Each feedback is a new one.
  applyLibraryIcon(r.targets(), sun, items);
  ASSERT_EQ(r.feedback.size(), 2u);
  // The two messages have the same text, so the id is what tells a repeated refusal from the first
  // one.
  EXPECT_NE(r.feedback[0].id, r.feedback[1].id);

  r.loadFailed = false;
  applyLibraryIcon(r.targets(), sun, items);
  ASSERT_EQ(r.itemApplies.size(), 1u);
  EXPECT_EQ(r.itemApplies[0], (std::vector<fs::path>{"/Users/me/a folder", "/Users/me/b.app"}));
  // The count stays at the two earlier refusals, so handing the items over adds no feedback of its
  // own.
  EXPECT_EQ(r.feedback.size(), 2u);
}

TEST_F(MainWindowApplyAction, ACategoryNeedsReadableLocalArtwork) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
  };
  // From no location at all to a path that exists but holds no image. The outcome has to be the
  // same for all five, since the message speaks only of missing artwork.
  const std::vector<Case> missing = {
      {"no local image", std::nullopt},
      {"a web location", std::string("https://example.org/sun.png")},
      {"a file that is gone", fileURL("gone.png")},
      {"a file that is no image", fileURL("broken.png")},
      {"a directory", fileURL("folder.png")},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so that the single feedback expected below belongs to this
    // case alone.
    RecordingTargets r;
    applyLibraryIcon(r.targets(), icon("moon", c.url), Context{Context::Category{"com.adobe.pdf", "PDF", std::nullopt}});
    EXPECT_TRUE(r.categoryApplies.empty());
    ASSERT_EQ(r.feedback.size(), 1u);
    EXPECT_EQ(r.feedback[0].kind, Feedback::Kind::failed);
    EXPECT_EQ(r.feedback[0].message,
              "This icon’s artwork is missing from your library. Re-import or download it again, then try once more.");
    EXPECT_TRUE(r.feedback[0].targets.empty());
  }
}

TEST_F(MainWindowApplyAction, ACategoryIsAppliedWithTheControllersCategoryAndRecentsOnlyOnSuccess) {
  RecordingTargets r;
  // The context passed below carries only the identifier and the title. The symbol and the custom
  // flag can reach the apply only through a lookup in the offered categories.
  const IconCategory custom{"org.example.notes", "Notes", "note.text", true};
  // The wanted category comes second, so taking the first one offered would be noticed.
  r.offered = {categoryOf("com.adobe.pdf", "PDF"), custom};
  applyLibraryIcon(r.targets(), icon("sun", fileURL("sun.png")),
                   Context{Context::Category{"org.example.notes", "Notes", std::nullopt}});
  ASSERT_EQ(r.categoryApplies.size(), 1u);
  EXPECT_EQ(r.categoryApplies[0].first, "sun");
  EXPECT_EQ(r.categoryApplies[0].second, custom);
  EXPECT_TRUE(r.feedback.empty());
  // Handing the category over is not yet success. The icon joins the recents when the stored
  // callback runs, which is the next step.
  EXPECT_TRUE(r.recents.empty());
  r.successActions[0]();
  EXPECT_EQ(r.recents, std::vector<std::string>{"sun"});
}

// ---- against the real category controller ----

class MainWindowApplyCategory : public categories::testing::CategoryFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be ready first, and the application object has to exist before
    // build() sets up what the tests use.
    CategoryFixture::SetUp();
    testApplication();
    build();
  }
  MainWindowApplyTargets targets() {
    // Only the category controller is real here; the item side and the icon library are recordings.
    MainWindowApplyTargets t = liveApplyTargets([this] { return restoring; }, nullptr, nullptr, nullptr, controller_);
    // Feedback and recents would otherwise belong to the parts passed as null above. Applying to
    // items is not replaced, so the tests of this fixture pass category contexts only.
    t.showItemFeedback = [this](Feedback f) { feedback.push_back(std::move(f)); };
    t.addToRecents = [this](const library::Icon& icon) { recents.push_back(icon.stringId); };
    return t;
  }
  // The identifier doubles as the title, and no saved icon is given.
  Context contextFor(const std::string& contentType) const {
    return Context{Context::Category{contentType, contentType, std::nullopt}};
  }

  std::vector<Feedback> feedback;
  std::vector<std::string> recents;
  bool restoring = false;
};

TEST_F(MainWindowApplyCategory, TwoChoicesInARowStartOneApplyAndRecentsFollowTheConfirmedInstall) {
  const library::Icon sun = iconWithImage("sun", qRgb(255, 200, 0));
  applyLibraryIcon(targets(), sun, contextFor("com.adobe.pdf"));
  // The first install has not been answered, so the category is still busy and this second choice
  // starts nothing: one install is recorded, not two.
  applyLibraryIcon(targets(), sun, contextFor("com.adobe.pdf"));
  ASSERT_EQ(system.installs.size(), 1u);
  EXPECT_EQ(controller_->busy().count("com.adobe.pdf"), 1u);
  EXPECT_TRUE(recents.empty());
  // Answers the first install with no error. The result is delivered through the main queue, so
  // the busy mark and the recents change only after runPending.
  system.answerInstall(0, std::nullopt);
  main_.runPending();
  EXPECT_TRUE(controller_->busy().empty());
  EXPECT_EQ(recents, std::vector<std::string>{"sun"});
  EXPECT_TRUE(feedback.empty());
}

TEST_F(MainWindowApplyCategory, AnInvalidTypeIdentifierNamesTheApplication) {
  const library::Icon sun = iconWithImage("sun", qRgb(255, 200, 0));
  // The identifier has an empty part between its two dots. It is refused before any install, and
  // the reason appears as the controller's error message.
  applyLibraryIcon(targets(), sun, contextFor("com..pdf"));
  EXPECT_TRUE(system.installs.empty());
  EXPECT_EQ(controller_->errorMessage(), std::optional<std::string>("“com..pdf” isn't a type identifier Quillet can target."));
}

TEST_F(MainWindowApplyCategory, MissingArtworkLeavesTheControllerUntouched) {
  // A message set beforehand makes the difference visible between a controller that was not
  // touched and one that cleared or replaced its error.
  controller_->setErrorMessage(std::string("earlier message"));
  library::Icon remote;
  remote.id = platform::makeUUIDString();
  remote.stringId = "catalog-only";
  remote.localImageURLString = "https://example.org/catalog-only.png";
  applyLibraryIcon(targets(), remote, contextFor("com.adobe.pdf"));
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].kind, Feedback::Kind::failed);
  EXPECT_TRUE(controller_->busy().empty());
  EXPECT_EQ(controller_->errorMessage(), std::optional<std::string>("earlier message"));
  // No image was rendered either, so the refusal comes before any work on the icon.
  EXPECT_TRUE(system.renders.empty());
}

TEST_F(MainWindowApplyCategory, NoOrdinaryLeaseWhileRestoreAllHoldsItsOwn) {
  const library::Icon sun = iconWithImage("sun", qRgb(255, 200, 0));
  // The lease is taken from the coordinator directly while the fixture's restoring flag stays
  // false. The action's own guard lets the call pass, and it is the held lease that stops the
  // apply.
  const auto lease = coordinator().beginRestoreAllLease();
  ASSERT_TRUE(lease.has_value());
  applyLibraryIcon(targets(), sun, contextFor("com.adobe.pdf"));
  EXPECT_TRUE(system.installs.empty());
  EXPECT_TRUE(controller_->busy().empty());
  // The refusal is silent, unlike the one for an invalid identifier.
  EXPECT_FALSE(controller_->errorMessage().has_value());
  coordinator().endLease(*lease);
}

}  // namespace
}  // namespace quillet::ui
