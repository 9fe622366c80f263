// The Apply To page: its decisions as tables (grid columns, restore button, menu items, drops), and the page on
// Qt's offscreen platform over a real category icon controller with scripted render, install and restore: the
// cards and their menus by state, drops while Restore All runs, what a dropped payload leads to, the sample-file
// tile, and a screenshot kept as a test artifact (the Xvfb run of the same test keeps its own).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QMimeData>
#include <QToolButton>

#include "app/AppModel.h"
#include "categories/CategoryTestSupport.h"
#include "library/IconStorage.h"
#include "ui/ApplyToView.h"
#include "ui/ApplyToViewRules.h"
#include "ui/TestApplication.h"
#include "support/LibraryCompletions.h"

namespace quillet::ui {
namespace {

using categories::IconCategory;
using categories::testing::CategoryFixture;
using categories::testing::writeText;
namespace fs = std::filesystem;

// ---- decisions ----

TEST(ApplyToViewRules, TheGridFitsAsManyColumnsOf150To210AsTheWidthAllows) {
  // Columns are separated by 16, so n columns need n * 150 + (n - 1) * 16. Two fit from 316 on,
  // and 500 holds three, as 3 * 150 + 32 = 482, each (500 - 32) / 3 = 156 wide. A width of 300
  // still has one column, capped at 210, and 100 keeps the minimum of 150, wider than the space
  // given.
  const struct {
    double width;
    int columns;
    double columnWidth;
  } cases[] = {{100, 1, 150}, {150, 1, 150}, {200, 1, 200}, {300, 1, 210}, {316, 2, 150},
               {400, 2, 192}, {500, 3, 156}, {1000, 6, (1000.0 - 80) / 6}};
  for (const auto& c : cases) {
    const ApplyToGrid grid = ApplyToGrid::forWidth(c.width);
    EXPECT_EQ(grid.columns, c.columns) << c.width;
    EXPECT_DOUBLE_EQ(grid.columnWidth, c.columnWidth) << c.width;
  }
}

TEST(ApplyToViewRules, MenuItemsRestoreButtonAndDropsFollowTheCardsState) {
  using Items = std::vector<CardMenuItem>;
  // The second field is whether the item is enabled, as the disabled twin below shows; the third
  // is set only for the removal item.
  const CardMenuItem restore{"Restore Original Icon", true, false};
  const CardMenuItem restoreDisabled{"Restore Original Icon", false, false};
  const CardMenuItem remove{"Remove from List", true, true};
  // The first argument brings the restore item, the second the removal item, and the third
  // disables restore without hiding it. Removal stays enabled in the last case, and restore comes
  // first when both are there.
  EXPECT_EQ(cardMenuItems(false, false, false), Items{});
  EXPECT_EQ(cardMenuItems(true, false, false), Items{restore});
  EXPECT_EQ(cardMenuItems(false, true, false), Items{remove});
  EXPECT_EQ(cardMenuItems(true, true, true), (Items{restoreDisabled, remove}));

  // The first argument is required and either of the other two is then enough. The last case has
  // both of those and still shows no button.
  EXPECT_TRUE(showsRestoreButton(true, true, false));
  EXPECT_TRUE(showsRestoreButton(true, false, true));
  EXPECT_FALSE(showsRestoreButton(true, false, false));
  EXPECT_FALSE(showsRestoreButton(false, true, true));

  // A drop needs the first argument false and the second true; the first wins when both are set.
  EXPECT_TRUE(acceptsIconDrop(false, true));
  EXPECT_FALSE(acceptsIconDrop(true, true));
  EXPECT_FALSE(acceptsIconDrop(false, false));
  // The arguments are ranked: the first makes the drop ignored whatever the others say, the second
  // picks the library icon even if a catalog icon is there too, and with none set only the
  // selection changes.
  EXPECT_EQ(dropOutcome(true, true, true), DropOutcome::ignore);
  EXPECT_EQ(dropOutcome(false, true, true), DropOutcome::applyLibraryIcon);
  EXPECT_EQ(dropOutcome(false, false, true), DropOutcome::installAndApply);
  EXPECT_EQ(dropOutcome(false, false, false), DropOutcome::selectOnly);

  // A message from the install itself is shown as it is; the general text with the icon's name is
  // used only when there is none.
  EXPECT_EQ(catalogInstallFailureMessage(std::nullopt, "Sun"), "Couldn’t download “Sun”. Check your connection and try again.");
  EXPECT_EQ(catalogInstallFailureMessage(std::string("The library is busy."), "Sun"), "The library is busy.");
}

// ---- the page ----

class ApplyToPage : public CategoryFixture {
 protected:
  // The base fixture goes first because root_ and defaults() are used below, and the Qt
  // application must exist before any widget is made. Each directory option set here lies under
  // root_ and the list of legacy folders is empty, so the tests work on their own files.
  // Background maintenance is switched off so that it cannot change the storage between two
  // checks.
  void SetUp() override {
    CategoryFixture::SetUp();
    testApplication();
    library::IconStorage::Options options;
    options.libraryDirectory = root_.path() / "Library";
    options.customIconsDirectory = root_.path() / "Custom";
    options.legacyAssetDirectories = std::vector<fs::path>{};
    options.startsBackgroundMaintenance = false;
    options.applicationSupportDirectory = root_.path() / "Support";
    options.homeDirectory = root_.path() / "Home";
    storage_ = std::make_unique<library::IconStorage>(options, *defaults());
    build();
  }
  // The reverse of the set-up: the page holds pointers to the storage and the controller, so it
  // goes first, then the storage, then what the base fixture owns.
  void TearDown() override {
    view_.reset();
    storage_.reset();
    CategoryFixture::TearDown();
  }
  // Builds and shows the page over the fixture's controller. A hook that the caller leaves empty
  // gets a scripted one, which reads catalogAnswer or pickedFile when it is called, not when it is
  // made. A test can therefore set those after page() has returned. A second call replaces the
  // page, which ends references to the old one.
  ApplyToView& page(ApplyToView::Environment environment = {}) {
    if (!environment.installCatalogIcon) {
      environment.installCatalogIcon = [this](library::RemoteIcon icon) -> QCoro::Task<std::optional<library::Icon>> {
        catalogInstalls.push_back(icon.name);
        co_return catalogAnswer;
      };
    }
    if (!environment.pickSampleFile) environment.pickSampleFile = [this](QWidget*) { return pickedFile; };
    view_ = std::make_unique<ApplyToView>(controller_, storage_.get(), &appModel_, std::move(environment));
    // The screenshot test relies on this size.
    view_->resize(900, 700);
    view_->show();
    // Lets the layout and queued updates run, so that a test starts from a settled page.
    QApplication::processEvents();
    return *view_;
  }
  // A library icon with an image, kept in the icon library.
  library::Icon libraryIcon(const std::string& name, QRgb colour) {
    // Both ids are fresh, so two icons with the same name are still different icons. Keep the
    // names distinct within a test anyway, because the name also makes the file name.
    library::Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = name;
    icon.localImageURLString = "file://" + (root_.path() / "Custom" / (name + ".png")).string();
    const platform::Bytes png = *categories::encodePNG(categories::testing::solidImage(colour));
    const std::optional<library::Icon> kept = quillet::testsupport::persistIconNow(*storage_, icon, png);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a method
    // that returns an icon. The unsaved icon is then returned, and the test goes on with the
    // failure recorded.
    EXPECT_TRUE(kept.has_value());
    return kept.value_or(icon);
  }
  // Reads the menu without opening it, which would wait for the user. A disabled item is marked in
  // its text, so one comparison covers the titles, their order and their state.
  std::vector<std::string> menuOf(CategoryDestinationCard& card) {
    std::vector<std::string> out;
    std::unique_ptr<QMenu> menu = card.makeContextMenu();
    for (QAction* action : menu->actions()) {
      out.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (disabled)"));
    }
    return out;
  }
  static std::unique_ptr<QMimeData> iconDrag() {
    auto data = std::make_unique<QMimeData>();
    // The bytes are no real payload. That is enough for the enter event, which a card is expected
    // to accept on the type of the data.
    data->setData(QString::fromLatin1(IconDragPayload::kMimeType), QByteArray("sealed"));
    return data;
  }
  bool dragIsAccepted(CategoryDestinationCard& card) {
    std::unique_ptr<QMimeData> data = iconDrag();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so the accepted flag can be read right after
    // it.
    QApplication::sendEvent(&card, &enter);
    const bool accepted = enter.isAccepted();
    // The leave event ends the drag, so the card does not carry a hovering state into the next
    // check.
    QDragLeaveEvent leave;
    QApplication::sendEvent(&card, &leave);
    return accepted;
  }
  // The events are sent directly, as no real pointer moves in these tests.
  void hover(CategoryDestinationCard& card, bool inside) {
    if (inside) {
      QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
      QApplication::sendEvent(&card, &enter);
    } else {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(&card, &leave);
    }
  }

  // The page keeps a pointer to this model, so it is declared before view_ and destroyed after it.
  app::AppModel appModel_;
  std::unique_ptr<library::IconStorage> storage_;
  std::unique_ptr<ApplyToView> view_;
  std::vector<std::string> catalogInstalls;
  std::optional<library::Icon> catalogAnswer;
  std::optional<fs::path> pickedFile;
};

// The ids are compared as lists, so the order of the cards counts as well as their number.
TEST_F(ApplyToPage, CardsFollowTheAvailableCategoriesAndTheBannerTheControllersMessage) {
  ApplyToView& view = page();
  std::vector<std::string> ids;
  for (CategoryDestinationCard* card : view.cards()) ids.push_back(card->category().id);
  std::vector<std::string> expected;
  for (const IconCategory& category : controller_->availableCategories()) expected.push_back(category.id);
  EXPECT_EQ(ids, expected);
  // The grid has the viewport less 40 to fill. A viewport of 900 leaves 860, which gives five
  // columns, as six would need 6 * 150 + 5 * 16 = 980.
  EXPECT_EQ(view.columnCount(), ApplyToGrid::forWidth(view.findChild<QScrollArea*>()->viewport()->width() - 40).columns);
  EXPECT_FALSE(view.errorBanner()->isVisible());
  controller_->setErrorMessage(std::string("Something went wrong."));
  QApplication::processEvents();
  EXPECT_TRUE(view.errorBanner()->isVisible());
  EXPECT_EQ(view.errorBanner()->text().toStdString(), "Something went wrong.");

  // A picked sample file of a new type adds its card before the tile.
  pickedFile = root_.path() / "sample.heic";
  writeText(*pickedFile, "x");
  // The tile asks the picker hook, which returns pickedFile. The import is over once the events
  // have run, which the isImporting check below confirms.
  view.addTypeTile()->click();
  QApplication::processEvents();
  ASSERT_NE(view.cardFor("public.heic"), nullptr);
  EXPECT_EQ(view.cards().back()->category().id, "public.heic");
  EXPECT_FALSE(view.isImporting());
}

// Sets up three cards in different states: PNG has an applied icon, the folder has nothing, and
// JSON was added from a sample file. The same cards are then checked at rest, under the pointer,
// while Restore All runs, and after a restore and a removal.
TEST_F(ApplyToPage, ContextMenuItemsAndTheRestoreButtonFollowTheCardsState) {
  const library::Icon icon = libraryIcon("red", qRgb(255, 0, 0));
  controller_->applyIcon(icon, category("public.png"));
  // Answers the first install request; no value means no error. The icon counts as applied from
  // here on, which is what gives the PNG card its restore item.
  system.answerInstall(0, std::nullopt);
  ApplyToView& view = page();
  pickedFile = root_.path() / "sample.json";
  writeText(*pickedFile, "{}");
  view.importSampleFile();
  QApplication::processEvents();

  CategoryDestinationCard& png = *view.cardFor("public.png");
  CategoryDestinationCard& folder = *view.cardFor("public.folder");
  CategoryDestinationCard& json = *view.cardFor("public.json");
  EXPECT_EQ(menuOf(folder), std::vector<std::string>{});
  EXPECT_EQ(menuOf(png), std::vector<std::string>{"Restore Original Icon"});
  EXPECT_EQ(menuOf(json), std::vector<std::string>{"Remove from List"});

  // isVisibleTo asks whether the button would show if the card does, so the result does not depend
  // on the card's own parents being visible.
  EXPECT_FALSE(png.restoreButton()->isVisibleTo(&png));
  hover(png, true);
  EXPECT_TRUE(png.restoreButton()->isVisibleTo(&png));
  EXPECT_EQ(png.restoreButton()->toolTip().toStdString(), "Restore this category's previous icon");
  hover(folder, true);
  EXPECT_FALSE(folder.restoreButton()->isVisibleTo(&folder));  // no saved icon
  hover(png, false);
  EXPECT_FALSE(png.restoreButton()->isVisibleTo(&png));

  // While Restore All runs: the tile, the restore button and the restore item are disabled; removal is not.
  appModel_.setRestoringAllIcons(true);
  QApplication::processEvents();
  hover(png, true);
  // The pointer is on the card again, so the button is shown but disabled, rather than hidden.
  EXPECT_FALSE(png.restoreButton()->isEnabled());
  EXPECT_FALSE(view.addTypeTile()->isEnabled());
  EXPECT_EQ(menuOf(png), std::vector<std::string>{"Restore Original Icon (disabled)"});
  EXPECT_EQ(menuOf(json), std::vector<std::string>{"Remove from List"});
  // The end of Restore All must enable the button again without a new hover.
  appModel_.setRestoringAllIcons(false);
  QApplication::processEvents();
  EXPECT_TRUE(png.restoreButton()->isEnabled());

  // The restore button and the menu item both restore with every flag set.
  png.restoreButton()->click();
  // An assertion that stops the test, because the next lines index the first request.
  ASSERT_EQ(system.restores.size(), 1u);
  EXPECT_TRUE(system.restores[0].allowsRegistration);
  // The override goes away when the restore is answered without an error.
  system.answerRestore(0, std::nullopt);
  QApplication::processEvents();
  EXPECT_FALSE(controller_->hasOverride("public.png"));
  // "Remove from List" drops the custom card.
  std::unique_ptr<QMenu> menu = view.cardFor("public.json")->makeContextMenu();
  // Triggers the action as a click would. The menu has only this item, as checked above. The json
  // reference must not be used after this, since its card leaves the page; the card is looked up
  // anew instead.
  menu->actions().front()->trigger();
  QApplication::processEvents();
  EXPECT_EQ(view.cardFor("public.json"), nullptr);
}

// Tries the three ways in, the enter event, the drop event and the page's own handler, because
// each has to refuse by itself.
TEST_F(ApplyToPage, DropsAreRefusedWhileRestoreAllRuns) {
  const library::Icon icon = libraryIcon("red", qRgb(255, 0, 0));
  ApplyToView& view = page();
  CategoryDestinationCard& png = *view.cardFor("public.png");
  // The same drag is accepted first, so the later refusal can only come from Restore All.
  EXPECT_TRUE(dragIsAccepted(png));
  auto plain = std::make_unique<QMimeData>();
  // The text is a valid type identifier on purpose: what matters is the kind of data, not its
  // content.
  plain->setText("public.png");
  QDragEnterEvent text(QPoint(10, 10), Qt::CopyAction, plain.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&png, &text);
  EXPECT_FALSE(text.isAccepted());  // only the library's icon drags

  appModel_.setRestoringAllIcons(true);
  // No events are processed after the switch, so the refusal must hold at once and may not wait
  // for a queued refresh.
  EXPECT_FALSE(dragIsAccepted(png));
  std::unique_ptr<QMimeData> data = iconDrag();
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  // Sent without an enter event before it, so the drop is refused on its own account.
  QApplication::sendEvent(&png, &drop);
  EXPECT_FALSE(drop.isAccepted());
  // A payload that still arrives is ignored: no selection, no apply.
  view.handleDrop(IconDragPayload::local(icon.stringId), png.category());
  QApplication::processEvents();
  // Even the selection must stay empty, unlike a drop of an unknown icon, which still selects the
  // card.
  EXPECT_FALSE(view.selection().has_value());
  EXPECT_TRUE(system.installs.empty());
}

// One page goes through five drops in a row, and the counts build on each other: installs holds
// one request after the library icon, still one after the failed catalog icon, and two after the
// one that is brought in.
TEST_F(ApplyToPage, ADroppedPayloadSelectsTheCardAndAppliesOrBringsInTheIcon) {
  const library::Icon icon = libraryIcon("red", qRgb(255, 0, 0));
  ApplyToView& view = page();
  // The categories are copied, so the later drops do not depend on the cards staying the same
  // objects.
  const IconCategory png = view.cardFor("public.png")->category();
  const IconCategory jpeg = view.cardFor("public.jpeg")->category();

  // Neither a known library icon nor a catalog icon: only the selection changes.
  view.handleDrop(IconDragPayload::local(platform::makeUUIDString()), png);
  // The id was made on the spot, so no library icon has it, and nothing may be installed.
  EXPECT_EQ(view.selection(), std::optional<IconCategory>(png));
  EXPECT_TRUE(view.cardFor("public.png")->isSelected());
  EXPECT_TRUE(system.installs.empty());

  // A library icon: applied, and on success it becomes the first recent icon.
  view.handleDrop(IconDragPayload::local(icon.stringId), jpeg);
  EXPECT_EQ(view.selection(), std::optional<IconCategory>(jpeg));
  ASSERT_EQ(system.installs.size(), 1u);
  // The icon is recorded as recent when the install is answered, so this line must come before the
  // check of the list.
  system.answerInstall(0, std::nullopt);
  // Stops the test on an empty list, because front() on one is undefined.
  ASSERT_FALSE(storage_->recentStringIds().empty());
  EXPECT_EQ(storage_->recentStringIds().front(), icon.stringId);

  // A catalog icon whose install fails: the download message; selection still moved.
  library::RemoteIcon remote;
  remote.id = 7;
  remote.name = "Sun";
  remote.downloadUrl = "https://example.invalid/sun.png";
  // catalogAnswer is still empty, so the scripted install returns no icon and no message of its
  // own, and the page falls back to the general text with the name Sun. No download takes place.
  view.handleDrop(IconDragPayload::remote(remote), png);
  QApplication::processEvents();
  EXPECT_EQ(catalogInstalls, std::vector<std::string>{"Sun"});
  EXPECT_EQ(controller_->errorMessage(),
            std::optional<std::string>("Couldn’t download “Sun”. Check your connection and try again."));

  // A catalog icon brought in: applied.
  catalogAnswer = icon;
  view.handleDrop(IconDragPayload::remote(remote), png);
  QApplication::processEvents();
  // The failed attempt added no request. This one is left unanswered, as only the request matters
  // here.
  EXPECT_EQ(system.installs.size(), 2u);

  // The selection moves even when the apply then fails.
  library::Icon broken = icon;
  // Only the image location differs from the stored icon. It is no local file, so the icon is
  // brought in but its artwork cannot be read, and the failure comes from the apply step rather
  // than the install.
  broken.localImageURLString = "https://example.invalid/broken.png";
  catalogAnswer = broken;
  const IconCategory rtf = view.cardFor("public.rtf")->category();
  view.handleDrop(IconDragPayload::remote(remote), rtf);
  QApplication::processEvents();
  // The selection is not taken back when the apply fails, and the message is now the one about the
  // artwork, not the download text left by the earlier drop.
  EXPECT_EQ(view.selection(), std::optional<IconCategory>(rtf));
  EXPECT_EQ(controller_->errorMessage(), std::optional<std::string>(categories::kArtworkMissingMessage));
}

// Puts as many states as possible into one picture: an applied icon, an install in flight, a
// selected card and the error banner.
TEST_F(ApplyToPage, ScreenshotIsKeptAsATestArtifact) {
  controller_->applyIcon(libraryIcon("red", qRgb(230, 60, 90)), category("public.png"));
  system.answerInstall(0, std::nullopt);
  controller_->applyIcon(libraryIcon("blue", qRgb(40, 90, 220)), category("com.adobe.pdf"));  // left in flight
  ApplyToView& view = page();
  view.setSelection(view.cardFor("public.png")->category());
  controller_->setErrorMessage(std::string("Quillet couldn't identify that file's type."));
  QApplication::processEvents();
  // grab() paints the page into a pixmap, so it needs no visible screen.
  const QPixmap shot = view.grab();
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  // The platform name in the file name keeps runs on different platforms from overwriting each
  // other's picture.
  const fs::path file = artifacts / ("apply-to-view-" + QGuiApplication::platformName().toStdString() + ".png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
  // Read back from the disk, so the checks cover the file that is kept and not just the pixmap in
  // memory.
  const QImage saved(QString::fromStdString(file.string()));
  // The pixmap is in device pixels: with a ratio of 2 the file is 1800 x 1400.
  EXPECT_EQ(saved.size(), QSize(900, 700) * shot.devicePixelRatio());
  // The page background is the canvas colour.
  EXPECT_EQ(saved.pixelColor(2, saved.height() - 2).rgb(), QColor(0xFB, 0xFB, 0xFC).rgb());
}

}  // namespace
}  // namespace quillet::ui
