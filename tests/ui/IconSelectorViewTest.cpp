// The library panel on Qt's offscreen platform over the real library, appearance store and controllers: a
// picked image is imported and applied to the target captured when the picker opened (or opens the Local tab
// without a target); picker failures; dropped files (a theme over the bound is refused with the library's text,
// a theme within it is imported and opened, a web URL does nothing); the Add menu opens the Codex sheet and is
// disabled while busy; the header's flash; the banner's buttons and dismissal; the two prompts. The screenshot
// test keeps pictures of the header and banner states (the Xvfb run keeps its own).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <thread>

#include <sys/stat.h>

#include "platform/Logger.h"
#include "support/FlockHolder.h"
#include "ui/CodexConnectionView.h"
#include "ui/IconSelectorView.h"
#include "ui/KavroControls.h"
#include "ui/LibraryPanelBanner.h"
#include "ui/LibraryPanelHeader.h"
#include "ui/LibraryPanelTestSupport.h"
#include "ui/LibrarySearchBar.h"
#include "ui/TestApplication.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using testing::LibraryPanelWorld;
using testing::pngBytes;
using testing::writeFile;
using testing::writeText;

// Shows a real panel whose outward steps are replaced: pickers, prompts, link opening and the
// flash timer write into the members below or answer from them. The answers are read at call time,
// so a test may set pickedIcon after the panel is built.
class IconSelectorViewTest : public LibraryPanelWorld {
 protected:
  void SetUp() override {
    testApplication();
    LibraryPanelWorld::SetUp();
    sink = std::make_shared<platform::CapturingLogSink>();
    // The log sink is shared by the whole process, so the former one is kept here and put back in
    // TearDown; a later test would otherwise log into this one.
    previousSink = platform::Logger::setSink(sink);
  }
  void TearDown() override {
    view_.reset();
    platform::Logger::setSink(previousSink);
    LibraryPanelWorld::TearDown();
  }

  IconSelectorView& view(IconApplicationContext context = {}, IconSelectorView::Environment environment = {}) {
    environment.model.makeClassifier = [this] { return *classifier; };
    environment.model.mainExecutor = main.get();
    // The parts from here on are filled in only where the caller left them empty; the classifier
    // and the main executor above always come from the world.
    if (!environment.model.schedule) {
      environment.model.schedule = [this](std::chrono::milliseconds, std::function<void()> work) {
        flashResets.push_back(std::move(work));
      };
    }
    if (!environment.pickIconFile) {
      // The result is either a list of paths or the text of a failure. Counting the runs shows
      // whether the picker opened more than once.
      environment.pickIconFile = [this](QWidget*) -> IconSelectorView::PickerResult {
        ++pickerRuns;
        return pickedIcon;
      };
    }
    if (!environment.pickThemeFile) {
      environment.pickThemeFile = [this](QWidget*) -> IconSelectorView::PickerResult { return pickedTheme; };
    }
    if (!environment.confirmThemeRemoval) {
      // Answers no each time, so the tests see the prompt without going on to a removal.
      environment.confirmThemeRemoval = [this](QWidget*, const RemoveThemePrompt& prompt) {
        removalPrompts.push_back(prompt.title);
        return false;
      };
    }
    if (!environment.showRestartPrompt) {
      environment.showRestartPrompt = [this](QWidget*, const RestartPrompt& prompt) {
        restartPrompts.push_back(prompt.message);
      };
    }
    if (!environment.settings.openURL) {
      environment.settings.openURL = [this](const std::string& url) {
        openedURLs.push_back(url);
        return true;
      };
    }
    view_ = std::make_unique<IconSelectorView>(
        IconSelectorInputs{std::move(context), "Nothing selected",
                           [this](const library::Icon& icon, const IconApplicationContext& target) {
                             // Records each icon with the target it was applied to. An import
                             // without a target leaves this list empty.
                             chosen.emplace_back(icon, target);
                           }},
        objects(), std::move(environment));
    // The screenshot test expects pictures of this size, and the test of the stacked banner counts
    // on the narrow width.
    view_->resize(340, 640);
    view_->show();
    pump([] { return true; });
    return *view_;
  }
  // Runs the Qt loop and the main executor until the predicate holds.
  bool pump(const std::function<bool()>& predicate) {
    // Each round sleeps a millisecond, so a condition that never holds fails after 20 seconds or
    // more instead of hanging. The condition is first checked after one full round, which is why a
    // condition that is always true gives the loop exactly one turn.
    for (int round = 0; round < 20000; ++round) {
      main->runPending();
      QApplication::processEvents(QEventLoop::AllEvents);
      // Handling Qt events may have queued new work for the main executor; running it again lets
      // the condition see the outcome in the same round.
      main->runPending();
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return predicate();
  }
  void dropFiles(const std::vector<QUrl>& urls) {
    QMimeData data;
    data.setUrls(QList<QUrl>(urls.begin(), urls.end()));
    // The drag enter has to come first: the panel marks itself as import target on it, and the
    // drop takes the mark away. The enter is expected to be accepted for a web link as well;
    // whether something can be imported shows after the drop.
    QDragEnterEvent enter(QPoint(100, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view_.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(view_->model().state().isImportTargeted);
    QDropEvent drop(QPointF(100, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view_.get(), &drop);
    EXPECT_FALSE(view_->model().state().isImportTargeted);
  }
  static IconApplicationContext items(std::set<fs::path> paths) {
    IconApplicationContext context;
    context.value = IconApplicationContext::Items{std::move(paths)};
    return context;
  }
  std::vector<std::string> bannerButtons() {
    std::vector<std::string> titles;
    for (QAbstractButton* button : view_->banner()->actionButtons()) titles.push_back(button->text().toStdString());
    return titles;
  }
  std::string itemFeedbackMessage() const {
    // A word instead of an empty optional, so that a failed comparison prints something readable
    // and never reads a missing feedback.
    return iconActions->feedback() ? iconActions->feedback()->message : std::string("none");
  }

  std::unique_ptr<IconSelectorView> view_;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  IconSelectorView::PickerResult pickedIcon = std::vector<fs::path>{};
  IconSelectorView::PickerResult pickedTheme = std::vector<fs::path>{};
  int pickerRuns = 0;
  std::vector<std::pair<library::Icon, IconApplicationContext>> chosen;
  std::vector<std::function<void()>> flashResets;
  std::vector<std::string> removalPrompts;
  std::vector<std::string> restartPrompts;
  std::vector<std::string> openedURLs;
};

TEST_F(IconSelectorViewTest, APickedImageIsImportedAndAppliedToTheTargetCapturedWhenThePickerOpened) {
  const fs::path item = makeItem("report.txt");
  const fs::path image = dir / "pictures" / "Blue Sky.png";
  // The icon's name comes from the file name without its extension, here Blue Sky.
  writeFile(image, pngBytes(5));
  IconSelectorView& panel = view(items({item}));
  // Two paths are answered, but the second file does not exist and one icon is all that arrives:
  // only the first path is taken.
  pickedIcon = std::vector<fs::path>{image, dir / "ignored.png"};
  panel.model().showIconImporter();
  // The window renders with another target before the picker answers.
  panel.setInputs({items({makeItem("other.txt")}), "Nothing selected", panel.model().onChooseIcon()});
  ASSERT_TRUE(pump([this] { return !chosen.empty(); }));
  EXPECT_EQ(pickerRuns, 1);
  EXPECT_FALSE(panel.model().state().showingImporter);
  EXPECT_EQ(chosen[0].first.name, "Blue Sky");
  EXPECT_EQ(chosen[0].second, items({item})) << "the captured target, not the current one";
  ASSERT_EQ(storage->allIcons().size(), 1u);
  EXPECT_EQ(storage->allIcons()[0].name, "Blue Sky");
}

TEST_F(IconSelectorViewTest, WithoutATargetAnImportedImageOpensTheLocalTabInsteadOfApplying) {
  const fs::path image = dir / "Sun.png";
  writeFile(image, pngBytes(2));
  IconSelectorView& panel = view();
  pickedIcon = std::vector<fs::path>{image};
  // The menu's "Add Icon…" entry.
  panel.header()->addMenu()->actions()[0]->trigger();
  ASSERT_TRUE(pump([this] { return storage->allIcons().size() == 1; }));
  EXPECT_TRUE(chosen.empty());
  // No target means nothing to apply to, so the panel shows the place where the new icon now lies.
  EXPECT_EQ(panel.model().state().route, LibraryRoute::local());
}

TEST_F(IconSelectorViewTest, PickerFailuresAndBadImagesShowItemFeedbackAndTheThemePickerStaysSilent) {
  IconSelectorView& panel = view(items({makeItem("a.txt")}));
  pickedIcon = std::string("The sandbox refused access.");
  panel.model().showIconImporter();
  ASSERT_TRUE(pump([this] { return iconActions->feedback().has_value(); }));
  // The user sees a fixed sentence, while the picker's own text goes to the log.
  EXPECT_EQ(itemFeedbackMessage(), "Couldn’t open that file.");
  EXPECT_TRUE(sink->contains("Icon import picker failed: The sandbox refused access."));
  EXPECT_EQ(panel.banner()->messageLabel()->text().toStdString(), "Couldn’t open that file.");

  // Cleared first, as the next wait is for any feedback and would otherwise end at once with the
  // old one.
  iconActions->dismissFeedback();
  const fs::path broken = dir / "broken.png";
  writeText(broken, "not a picture");
  panel.importIconFile(broken, panel.model().applicationContext());
  ASSERT_TRUE(pump([this] { return iconActions->feedback().has_value(); }));
  EXPECT_EQ(iconActions->feedback()->kind, mutations::IconActionController::Feedback::Kind::failed);
  // The library's own reason is preferred; the general sentence stands in when it gives none.
  EXPECT_EQ(itemFeedbackMessage(), storage->lastImportFailure().value_or("Couldn’t add that icon to your library."));
  EXPECT_TRUE(chosen.empty());

  iconActions->dismissFeedback();
  pickedTheme = std::string("refused");
  panel.model().setShowingThemeImporter(true);
  // There is no feedback to wait for here, so the end of the picker is read from its flag, which
  // falls back to false.
  ASSERT_TRUE(pump([&panel] { return !panel.model().state().showingThemeImporter; }));
  EXPECT_FALSE(iconActions->feedback().has_value());
  EXPECT_FALSE(panel.model().state().isImportingTheme);
}

TEST_F(IconSelectorViewTest, ADroppedThemeOverTheBoundIsRefusedWithTheLibrarysText) {
  const fs::path theme = dir / "drops" / "Huge.JSON";
  // One byte over 1 MiB: 1,024 times 1,024 is 1,048,576. The upper-case extension in the path
  // above has to be recognised as well as a lower-case one.
  writeText(theme, std::string(1'048'577, ' '));
  IconSelectorView& panel = view();
  // A route other than the starting one, so a refused import that still moved the panel would
  // show.
  panel.model().setRoute(LibraryRoute::favorites());
  dropFiles({QUrl::fromLocalFile(QString::fromStdString(theme.string()))});
  ASSERT_TRUE(pump([this] { return iconActions->feedback().has_value(); }));
  EXPECT_EQ(itemFeedbackMessage(), "This theme is too large. Import up to 512 icons and 256 MB at a time.");
  EXPECT_FALSE(panel.model().state().isImportingTheme);
  EXPECT_EQ(panel.model().state().route, LibraryRoute::favorites());
  EXPECT_TRUE(panel.banner()->isVisible());
  EXPECT_EQ(panel.banner()->messageLabel()->toolTip().toStdString(),
            "This theme is too large. Import up to 512 icons and 256 MB at a time.");
}

TEST_F(IconSelectorViewTest, ADroppedThemeWithinTheBoundIsImportedAndItsPageOpensWithAnEmptySearch) {
  const fs::path folder = dir / "drops";
  writeFile(folder / "a.png", pngBytes(3));
  // The image path is relative and is found beside the theme file, so both files must lie in the
  // same folder.
  writeText(folder / "Pastel.json",
            R"({"name":"Pastel","entries":[{"bundleIdentifier":"com.example.A","name":"A","imagePath":"a.png"}]})");
  IconSelectorView& panel = view();
  panel.model().setSearchText("old");
  dropFiles({QUrl::fromLocalFile(QString::fromStdString((folder / "Pastel.json").string())),
             QUrl::fromLocalFile(QString::fromStdString((folder / "a.png").string()))});
  ASSERT_TRUE(pump([this] { return storage->localThemes().size() == 1; })) << itemFeedbackMessage();
  // The theme may be in the storage before the panel has finished with the import; the route and
  // the search are read only when the flag has dropped.
  ASSERT_TRUE(pump([&panel] { return !panel.model().state().isImportingTheme; }));
  EXPECT_EQ(panel.model().state().route, LibraryRoute::localTheme(storage->localThemes()[0].id));
  EXPECT_EQ(panel.model().state().searchText, "");
  EXPECT_EQ(storage->localThemes()[0].name, "Pastel");
}

// A FIFO (or anything else that is no regular file) at the picked path is refused with the import's feedback; the
// read runs off the main thread, and nothing waits for a writer that never comes.
TEST_F(IconSelectorViewTest, AnIconOrThemeFileThatIsAFIFOIsRefusedWithoutWaitingForAWriter) {
  // Both names carry the extension of an accepted kind, so the refusal comes from what the path is
  // and not from how it is called.
  const fs::path pipe = dir / "waiting.png";
  const fs::path themePipe = dir / "Waiting.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(themePipe.c_str(), 0600), 0);
  IconSelectorView& panel = view();
  panel.importIconFile(pipe, panel.model().applicationContext());
  ASSERT_TRUE(pump([this] { return iconActions->feedback().has_value(); }));
  EXPECT_EQ(iconActions->feedback()->kind, mutations::IconActionController::Feedback::Kind::failed);
  EXPECT_TRUE(storage->allIcons().empty());

  iconActions->dismissFeedback();
  panel.beginThemeFileImport(themePipe);
  ASSERT_TRUE(pump([&panel] { return !panel.model().state().isImportingTheme; }));
  EXPECT_TRUE(iconActions->feedback().has_value());
  EXPECT_TRUE(storage->localThemes().empty());
}

TEST_F(IconSelectorViewTest, TheWindowKeepsTurningWhileAnotherProcessHoldsTheLibraryLockDuringAnImport) {
  const fs::path image = dir / "Moon.png";
  writeFile(image, pngBytes(4));
  IconSelectorView& panel = view();
  quillet::testsupport::FlockHolder holder;
  // The lock file belongs to the test's own library folder. While the other process holds it, the
  // library's worker cannot finish, which stretches the import long enough to look at the window
  // meanwhile.
  ASSERT_TRUE(holder.take((dir / "Library" / "library-v1.lock").string()));
  panel.importIconFile(image, IconApplicationContext{});
  // The image was read and handed to the library, whose worker now waits for the lock: the window's loop turns
  // (a timer fires, a repaint is drawn) and nothing is shown as imported yet.
  ASSERT_TRUE(pump([this] { return storage->importsInProgress() == 1; }));
  bool fired = false;
  // The timer can fire only if the event loop turns. As the import is still counted as running
  // afterwards, the loop must have turned during the wait for the lock, not after it.
  QTimer::singleShot(50, [&] { fired = true; });
  ASSERT_TRUE(pump([&] { return fired; }));
  panel.repaint();
  EXPECT_EQ(storage->importsInProgress(), 1u);
  EXPECT_TRUE(storage->allIcons().empty());
  EXPECT_NE(panel.model().state().route, LibraryRoute::local());
  holder.release();
  ASSERT_TRUE(pump([this] { return storage->allIcons().size() == 1; }));
  EXPECT_EQ(storage->allIcons()[0].name, "Moon");
  // The import was begun with an empty context, so success opens the Local tab; while the lock was
  // held the route had not moved there.
  EXPECT_EQ(panel.model().state().route, LibraryRoute::local());
  EXPECT_FALSE(iconActions->feedback().has_value());
}

TEST_F(IconSelectorViewTest, AnImportTheLibraryCannotStoreShowsWhyAndAddsNothing) {
  const fs::path image = dir / "Star.png";
  // A readable image, so the failure can come only from storing it.
  writeFile(image, pngBytes(6));
  IconSelectorView& panel = view(items({makeItem("a.txt")}));
  // Another process left a library document of a newer version: the library writes nothing over it.
  writeText(dir / "Library" / "library-v1.json", R"({"icons":[],"revision":40,"schemaVersion":99})");
  panel.importIconFile(image, panel.model().applicationContext());
  ASSERT_TRUE(pump([this] { return iconActions->feedback().has_value(); }));
  EXPECT_EQ(itemFeedbackMessage(),
            "Couldn\u2019t save the icon to your library. Check that there is free disk space and try again.");
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(storage->allIcons().empty());
  // A refused icon is not kept for a later try: neither the pending list nor the count of running
  // imports holds it.
  EXPECT_TRUE(storage->pendingImports().empty());
  EXPECT_EQ(storage->importsInProgress(), 0u);
}

TEST_F(IconSelectorViewTest, AThemeImportIsRefusedWhileThePanelIsBusy) {
  const fs::path folder = dir / "drops";
  writeFile(folder / "a.png", pngBytes(3));
  writeText(folder / "Pastel.json",
            R"({"name":"Pastel","entries":[{"bundleIdentifier":"com.example.A","name":"A","imagePath":"a.png"}]})");
  IconSelectorView& panel = view();
  appModel.setRestoringAllIcons(true);
  panel.beginThemeFileImport(folder / "Pastel.json");
  EXPECT_FALSE(panel.model().state().isImportingTheme);
  pump([] { return true; });
  EXPECT_TRUE(storage->localThemes().empty());
}

TEST_F(IconSelectorViewTest, AWebURLOrANonImageDropEndsSilently) {
  // A local file that exists but is neither an image nor a theme; the web link in the first drop
  // names an image, yet is no local file.
  const fs::path text = dir / "notes.txt";
  writeText(text, "hello");
  IconSelectorView& panel = view(items({makeItem("a.txt")}));
  dropFiles({QUrl(QStringLiteral("https://example.com/icon.png"))});
  dropFiles({QUrl::fromLocalFile(QString::fromStdString(text.string()))});
  pump([] { return true; });
  // Give the background loads time to come back, then look again.
  for (int i = 0; i < 50; ++i) pump([] { return true; });
  EXPECT_FALSE(iconActions->feedback().has_value());
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(storage->allIcons().empty());
  EXPECT_EQ(panel.model().state().route, LibraryRoute::allCollections());
}

TEST_F(IconSelectorViewTest, ConnectToCodexOpensTheAgentSheetFreshAndTheAddMenuIsDisabledWhileBusy) {
  IconSelectorView& panel = view();
  QMenu* menu = panel.header()->addMenu();
  std::vector<std::string> titles;
  // A separator is recorded as an empty title, which keeps the positions: the entry triggered
  // below with index 3 is Connect to Codex.
  for (QAction* action : menu->actions()) titles.push_back(action->isSeparator() ? "" : action->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Add Icon…", "Import Theme…", "", "Connect to Codex…"}));
  EXPECT_EQ(panel.header()->addMenuButton()->toolTip().toStdString(), "Import icons or themes, or connect to Codex");
  EXPECT_EQ(panel.header()->addMenuButton()->accessibleName().toStdString(), "Add to Local");

  bool sawSheet = false;
  // Starts as true so that the expectation below fails if no sheet was ever read.
  bool copiedAtStart = true;
  // The sheet opens as a modal window and no user is there to close it, so a timer does so from
  // within whichever event loop is running. It looks every 5 ms, and the cast gives null for
  // another kind of modal window or none.
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* sheet = qobject_cast<CodexConnectionView*>(QApplication::activeModalWidget())) {
      sawSheet = true;
      copiedAtStart = sheet->copied();
      sheet->done(0);
    }
  });
  closer.start();
  bool shown = false;
  QObject::connect(&panel, &IconSelectorView::codexSetupShown, [&shown] { shown = true; });
  menu->actions()[3]->trigger();
  ASSERT_TRUE(pump([&shown] { return shown; }));
  closer.stop();
  EXPECT_TRUE(sawSheet);
  EXPECT_FALSE(copiedAtStart);
  EXPECT_FALSE(panel.model().state().showingCodexSetup);

  EXPECT_TRUE(panel.header()->addMenuButton()->isEnabled());
  appModel.setRestoringAllIcons(true);
  EXPECT_FALSE(panel.header()->addMenuButton()->isEnabled());
  appModel.setRestoringAllIcons(false);
  panel.model().insertInstallingRemoteIconID(4);
  EXPECT_FALSE(panel.header()->addMenuButton()->isEnabled());
}

TEST_F(IconSelectorViewTest, TheHeaderFlashesTheHintInTheDestructiveTintAndReturns) {
  IconSelectorView& panel = view();
  QLabel* title = panel.header()->titleLabel();
  EXPECT_EQ(title->text().toStdString(), "Nothing selected");
  QVariantAnimation* colour = panel.header()->titleAnimation();
  // The animation advances only while the event loop runs, so its end must be pumped for; reading
  // the colour earlier could give a value between the two.
  const auto animationEnded = [this, colour] {
    return pump([colour] { return colour->state() == QAbstractAnimation::Stopped; });
  };
  panel.model().flashTarget();
  EXPECT_EQ(title->text().toStdString(), "Choose a target first");
  // The colour eases out to the tint in 0.12 s and back in 0.15 s.
  EXPECT_EQ(colour->state(), QAbstractAnimation::Running);
  EXPECT_EQ(colour->duration(), 120);
  EXPECT_EQ(colour->easingCurve().type(), QEasingCurve::OutCubic);
  ASSERT_TRUE(animationEnded());
  EXPECT_EQ(title->palette().color(QPalette::WindowText), KavroPalette::destructiveTint());
  ASSERT_EQ(flashResets.size(), 1u);
  // The test plays the expired timer. The text returns at once, and the colour starts its way
  // back, now with a duration of 150 ms.
  flashResets[0]();
  EXPECT_EQ(title->text().toStdString(), "Nothing selected");
  EXPECT_EQ(colour->duration(), 150);
  ASSERT_TRUE(animationEnded());
  EXPECT_EQ(title->palette().color(QPalette::WindowText), KavroPalette::ink());
  panel.setInputs({items({makeItem("one.txt"), makeItem("two.txt"), makeItem("three.txt")}), "Nothing selected", {}});
  EXPECT_EQ(title->text().toStdString(), "3 items");
}

TEST_F(IconSelectorViewTest, TheRevertButtonAppearsForItemsWithAManualIconAndRemovesThem) {
  const library::Icon icon = addIcon("Sun");
  const fs::path a = makeItem("a.txt");
  const fs::path b = makeItem("b.txt");
  IconSelectorView& panel = view(items({a, b}));
  EXPECT_EQ(panel.header()->status().kind, HeaderStatus::Kind::none);
  // One of the two items is enough for the button. The status is read without pumping, so the
  // header follows the appearance state directly.
  overrideItem(b, rules::RuleIconReference::libraryIcon(icon.stringId));
  EXPECT_EQ(panel.header()->status().kind, HeaderStatus::Kind::revertButton);
  EXPECT_FALSE(panel.header()->revertButton()->isHidden());
  IconApplicationContext category;
  category.value = IconApplicationContext::Category{"public.png", "PNG image", std::nullopt};
  panel.setInputs({category, "Nothing selected", {}});
  EXPECT_EQ(panel.header()->status().kind, HeaderStatus::Kind::none) << "a category never shows the revert button";
}

TEST_F(IconSelectorViewTest, TheBannerOffersLoginItemsForThatRecoveryAndItsDismissClearsTheThemeFeedback) {
  IconSelectorView& panel = view();
  EXPECT_TRUE(panel.banner()->isHidden());
  publishItemFailure("item failed");
  EXPECT_EQ(panel.banner()->messageLabel()->text().toStdString(), "item failed");
  EXPECT_TRUE(bannerButtons().empty());

  publishLoginItemsWarning();
  EXPECT_FALSE(iconActions->feedback().has_value()) << "the theme feedback cleared the item feedback";
  EXPECT_EQ(bannerButtons(), std::vector<std::string>{"Open System Settings"});
  EXPECT_EQ(panel.banner()->actionButtons()[0]->toolTip().toStdString(), "Open Login Items in System Settings");
  panel.banner()->actionButtons()[0]->click();
  EXPECT_EQ(loginItemsOpened, 1);
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_DOUBLE_EQ(scheduled[0].delay, 1.0);

  // Another theme feedback replaces the buttons: none of the old ones stays on screen.
  publishThemeError();
  int visibleButtons = 0;
  // Searches the banner's real children, not actionButtons(), because a button that was dropped
  // from that list but left on screen would be missed there.
  for (QAbstractButton* button : panel.banner()->findChildren<QAbstractButton*>()) {
    if (button != panel.banner()->dismissButton() && !button->isHidden()) ++visibleButtons;
  }
  EXPECT_EQ(visibleButtons, 0);

  EXPECT_EQ(panel.banner()->dismissButton()->toolTip().toStdString(), "Dismiss");
  EXPECT_EQ(panel.banner()->dismissButton()->accessibleName().toStdString(), "Dismiss feedback");
  panel.banner()->dismissButton()->click();
  EXPECT_FALSE(themeActions->feedback().has_value());
  EXPECT_TRUE(panel.banner()->isHidden());
}

TEST_F(IconSelectorViewTest, ALongMessageStacksTheBannerInANarrowPanel) {
  IconSelectorView& panel = view();
  publishItemFailure("short");
  EXPECT_FALSE(panel.banner()->isStacked());
  // Three words of 40 letters, 122 characters with the spaces, are far too wide for one line in a
  // panel of 340.
  publishItemFailure(std::string(40, 'w') + " " + std::string(40, 'w') + " " + std::string(40, 'w'));
  EXPECT_TRUE(panel.banner()->isStacked());
}

TEST_F(IconSelectorViewTest, TheRemovalConfirmationAndTheRestartPromptCloseAndResetTheirFlags) {
  IconSelectorView& panel = view();
  panel.model().setShowsRemoveThemeConfirmation(true);
  ASSERT_TRUE(pump([this] { return !removalPrompts.empty(); }));
  EXPECT_EQ(removalPrompts[0], "Remove the active theme?");
  // The answer was no, and the flag falls all the same: closing the prompt resets it, not the
  // choice made there.
  EXPECT_FALSE(panel.model().state().showsRemoveThemeConfirmation);

  publishRestartRequired();
  const std::string message = themeActions->feedback()->message;
  ASSERT_TRUE(pump([this] { return !restartPrompts.empty(); }));
  EXPECT_EQ(restartPrompts, std::vector<std::string>{message});
  EXPECT_FALSE(panel.model().state().showsHelperRestartRequired);
  EXPECT_TRUE(bannerButtons().empty()) << "no settings button for a restart";
}

// Counts the tool tip changes sent to the objects it watches.
class ToolTipChanges final : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ToolTipChange) ++count;
    // False lets the event go on to the widget, so watching changes nothing.
    return false;
  }
};

// Sends one key press per character, so typing six characters changes the search six times. The
// key code is 0: the line edit takes the character from the event's text.
void typeInto(QWidget* target, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(target, &press);
  }
}

TEST_F(IconSelectorViewTest, SearchKeysSetNoHeaderTextAgainWhileAChangedOneIsSet) {
  IconSelectorView& panel = view();
  ToolTipChanges spinnerHelp;
  // Installed after the panel is built, so its first texts are not counted. Qt sends this event
  // for every setToolTip call, even one with the same text, so the count shows repeated calls too.
  panel.header()->spinner()->installEventFilter(&spinnerHelp);
  panel.searchField()->lineEdit()->setFocus();
  typeInto(panel.searchField()->lineEdit(), "blue 1");
  pump([] { return true; });
  // Without this check a count of 0 could also mean that no key arrived.
  ASSERT_EQ(panel.model().state().searchText, "blue 1");
  EXPECT_EQ(spinnerHelp.count, 0) << "the spinner's help is the one it had";
  EXPECT_EQ(panel.header()->titleLabel()->accessibleName().toStdString(), "Nothing selected");

  // A change that gives the header other texts still sets them.
  panel.model().flashTarget();
  EXPECT_EQ(panel.header()->titleLabel()->text().toStdString(), "Choose a target first");
  EXPECT_EQ(panel.header()->titleLabel()->accessibleName().toStdString(), "Choose a target first");
  ASSERT_EQ(flashResets.size(), 1u);
  flashResets[0]();
  EXPECT_EQ(panel.header()->titleLabel()->accessibleName().toStdString(), "Nothing selected");
}

TEST_F(IconSelectorViewTest, TheBannerStaysAboveAWidgetThatJoinsThePanelLater) {
  IconSelectorView& panel = view();
  publishItemFailure("item failed");
  pump([] { return true; });
  ASSERT_FALSE(panel.banner()->isHidden());
  const QPoint inBanner = panel.banner()->geometry().center();
  const auto bannerOnTop = [&] {
    // childAt returns the deepest widget at the point, which may be a label inside the banner,
    // hence the ancestor check. It skips widgets that let the mouse through, so the drop highlight
    // above the banner does not get in the way.
    QWidget* hit = panel.childAt(inBanner);
    return hit == panel.banner() || panel.banner()->isAncestorOf(hit);
  };
  EXPECT_TRUE(bannerOnTop());

  // A widget made over the whole panel after it, then a change of the panel's state (a search key).
  auto* cover = new QWidget(&panel);
  // A new child is placed above its older siblings, so this one covers the banner until the panel
  // raises it again.
  cover->setGeometry(panel.rect());
  cover->show();
  ASSERT_FALSE(bannerOnTop());
  panel.searchField()->lineEdit()->setFocus();
  typeInto(panel.searchField()->lineEdit(), "b");
  pump([] { return true; });
  EXPECT_TRUE(bannerOnTop());
  // The drop highlight (which lets the mouse through) is the topmost of all.
  QWidget* topmost = nullptr;
  // Qt keeps child widgets in stacking order, the lowest first, so the last one that is not a
  // window of its own is on top.
  for (QObject* child : panel.children()) {
    if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow()) topmost = widget;
  }
  EXPECT_NE(topmost, cover);
  EXPECT_NE(topmost, panel.banner());
  EXPECT_TRUE(topmost->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// Pictures of the header and banner states, kept as test artifacts for a look against the layouts.
TEST_F(IconSelectorViewTest, ScreenshotsOfTheHeaderAndBannerStatesAreKeptAsTestArtifacts) {
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  // The platform's name goes into the file names, so runs on different platforms keep their
  // pictures side by side.
  const std::string platform = QGuiApplication::platformName().toStdString();
  IconSelectorView& panel = view();
  const auto keep = [&](const std::string& name) {
    pump([] { return true; });
    const QPixmap shot = panel.grab();
    const fs::path file = artifacts / ("library-panel-" + name + "-" + platform + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    // Read back from the file, so the checks cover what was written and not just the picture in
    // memory. A grab is in device pixels, hence the ratio.
    const QImage saved(QString::fromStdString(file.string()));
    EXPECT_EQ(saved.size(), QSize(340, 640) * shot.devicePixelRatio()) << name;
    // The header row lies on the panel's surface colour.
    EXPECT_EQ(saved.pixelColor(saved.width() / 2, 3).rgb(), KavroPalette::surface().rgb()) << name;
  };
  keep("header-empty");
  panel.model().flashTarget();
  keep("header-flash");
  // The flash ends only when this stored reset is run; otherwise the hint would stay in the
  // pictures that follow.
  flashResets.at(0)();
  const library::Icon icon = addIcon("Sun");
  const fs::path a = makeItem("a.txt");
  overrideItem(a, rules::RuleIconReference::libraryIcon(icon.stringId));
  panel.setInputs({items({a}), "Nothing selected", {}});
  keep("header-revert");
  appModel.setRestoringAllIcons(true);
  keep("header-busy");
  appModel.setRestoringAllIcons(false);
  publishItemFailure("Couldn’t change the icon of a.txt.");
  keep("banner-item");
  // Needs no cleanup of the item failure, as the new theme feedback clears it.
  publishLoginItemsWarning();
  keep("banner-login-items");
  publishThemeError();
  keep("banner-error");
}

}  // namespace
}  // namespace quillet::ui
