// The Restore All command of the main window without widgets: the availability rule with each of its conditions
// and their order, the toolbar button's state and help, the three entries (button, menu intent, Retry), the
// confirmation's outcome, and the flags published on AppModel for the menu in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppModel.h"
#include "ui/model/MainWindowRestoreAll.h"

namespace quillet::ui {
namespace {

// The window's objects as plain values; every question asked is recorded by name.
struct FakeWindowObjects {
  bool itemActionsBusy = false;
  bool themePhaseActive = false;
  bool categoriesBusy = false;
  // True by default, unlike the other flags, so an untouched window is available and a case
  // changes only what it tests.
  bool hasRestorableWork = true;
  bool appearanceLoadFailed = false;
  bool isRestoring = false;
  bool holdsOrdinaryLeases = false;
  int beginCount = 0;
  // Shared by the closures from sources(). Names pile up over successive calls until a test clears
  // them.
  std::vector<std::string> asked;

  // The closures capture this, so the window must outlive the returned sources and stay at the
  // same address.
  MainWindowRestoreAllSources sources() {
    // Builds a closure that logs its name and reads the field at call time, so a flag changed
    // after sources() was called still counts.
    auto question = [this](const char* name, bool FakeWindowObjects::*field) {
      return [this, name, field] {
        asked.emplace_back(name);
        return this->*field;
      };
    };
    MainWindowRestoreAllSources s;
    s.itemActionsBusy = question("itemActionsBusy", &FakeWindowObjects::itemActionsBusy);
    s.themePhaseActive = question("themePhaseActive", &FakeWindowObjects::themePhaseActive);
    s.categoriesBusy = question("categoriesBusy", &FakeWindowObjects::categoriesBusy);
    s.hasRestorableWork = question("hasRestorableWork", &FakeWindowObjects::hasRestorableWork);
    s.appearanceLoadFailed = question("appearanceLoadFailed", &FakeWindowObjects::appearanceLoadFailed);
    s.isRestoring = question("isRestoring", &FakeWindowObjects::isRestoring);
    s.holdsOrdinaryLeases = question("holdsOrdinaryLeases", &FakeWindowObjects::holdsOrdinaryLeases);
    // Counted but not logged, so asked holds nothing but questions.
    s.beginRestoreAll = [this] { ++beginCount; };
    return s;
  }
};

// arrange is a plain function pointer, so the case lambdas cannot capture and get the window as an
// argument instead.
struct AvailabilityCase {
  const char* name;
  void (*arrange)(FakeWindowObjects&);
  bool available;
  // Kept apart from available because the two are not opposites: an active run gives false for
  // both, while an item icon being applied gives available = false and busy = true.
  bool busy;
  const char* help;
  // The questions asked by isRestoreAllAvailable, in order, up to the first failing condition.
  std::vector<std::string> asked;
};

// The recorded names prove both the order and the early stop: with only themePhaseActive set, five
// names are logged and categoriesBusy is not asked.
TEST(MainWindowRestoreAll, AvailabilityFollowsEachConditionInItsOrder) {
  const std::vector<std::string> all = {"hasRestorableWork", "appearanceLoadFailed", "isRestoring", "itemActionsBusy",
                                        "themePhaseActive",  "categoriesBusy",       "holdsOrdinaryLeases"};
  const std::vector<AvailabilityCase> cases = {
      {"everything clear", [](FakeWindowObjects&) {}, true, false, kRestoreAllHelpWhenRestorable, all},
      {"nothing to restore", [](FakeWindowObjects& w) { w.hasRestorableWork = false; }, false, false,
       kRestoreAllHelpWhenNothingChanged, {"hasRestorableWork"}},
      {"icon records unreadable", [](FakeWindowObjects& w) { w.appearanceLoadFailed = true; }, false, false,
       kRestoreAllHelpWhenRestorable, {"hasRestorableWork", "appearanceLoadFailed"}},
      {"a run is active", [](FakeWindowObjects& w) { w.isRestoring = true; }, false, false,
       kRestoreAllHelpWhenRestorable, {"hasRestorableWork", "appearanceLoadFailed", "isRestoring"}},
      {"an item icon is being applied", [](FakeWindowObjects& w) { w.itemActionsBusy = true; }, false, true,
       kRestoreAllHelpWhenRestorable, {"hasRestorableWork", "appearanceLoadFailed", "isRestoring", "itemActionsBusy"}},
      {"a theme is being removed", [](FakeWindowObjects& w) { w.themePhaseActive = true; }, false, true,
       kRestoreAllHelpWhenRestorable,
       {"hasRestorableWork", "appearanceLoadFailed", "isRestoring", "itemActionsBusy", "themePhaseActive"}},
      {"a category icon is changing", [](FakeWindowObjects& w) { w.categoriesBusy = true; }, false, true,
       kRestoreAllHelpWhenRestorable,
       {"hasRestorableWork", "appearanceLoadFailed", "isRestoring", "itemActionsBusy", "themePhaseActive",
        "categoriesBusy"}},
      {"only an ordinary lease is held", [](FakeWindowObjects& w) { w.holdsOrdinaryLeases = true; }, false, false,
       kRestoreAllHelpWhenRestorable, all},
      {"busy and nothing to restore", [](FakeWindowObjects& w) {
         // Two conditions fail together. The availability rule stops at hasRestorableWork, yet
         // isIconMutationBusy still reports true because it asks its own questions, and the help
         // follows the missing work.
         w.hasRestorableWork = false;
         w.itemActionsBusy = true;
       }, false, true, kRestoreAllHelpWhenNothingChanged, {"hasRestorableWork"}},
  };
  for (const AvailabilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowObjects window;
    c.arrange(window);
    const MainWindowRestoreAllSources sources = window.sources();
    EXPECT_EQ(isRestoreAllAvailable(sources), c.available);
    // Must be compared before isIconMutationBusy runs, because that call adds its questions to the
    // same log.
    EXPECT_EQ(window.asked, c.asked);
    EXPECT_EQ(isIconMutationBusy(sources), c.busy);
    const RestoreAllButtonState button = restoreAllButtonState(sources);
    EXPECT_EQ(button.isDisabled, !c.available);
    EXPECT_EQ(button.help, c.help);
  }
}

// With two controllers busy only the first is asked; with only the second busy the log shows that
// the first was asked before it.
TEST(MainWindowRestoreAll, MutationBusyStopsAtTheFirstBusyController) {
  FakeWindowObjects window;
  window.itemActionsBusy = true;
  window.themePhaseActive = true;
  EXPECT_TRUE(isIconMutationBusy(window.sources()));
  EXPECT_EQ(window.asked, std::vector<std::string>{"itemActionsBusy"});

  // The assignment resets the flags and the log together, so names from the first half cannot leak
  // into the second.
  window = FakeWindowObjects{};
  window.themePhaseActive = true;
  EXPECT_TRUE(isIconMutationBusy(window.sources()));
  EXPECT_EQ(window.asked, (std::vector<std::string>{"itemActionsBusy", "themePhaseActive"}));
}

// Members are constructed in declaration order. The command takes closures over window and the
// appModel, so both must stay declared before it.
struct CommandFixture {
  FakeWindowObjects window;
  app::AppModel appModel;
  MainWindowRestoreAllCommand command{window.sources(), appModel};
  std::vector<bool> shownChanges;
  // One snapshot of the whole flag set per signal, which keeps intermediate states visible that
  // the final values would hide.
  std::vector<app::AppModelFlags> published;

  CommandFixture() {
    // Both lambdas are connected without a context object, so they run directly during the emit
    // and the two lists are up to date when a command call returns.
    QObject::connect(&command, &MainWindowRestoreAllCommand::showsRestoreAllConfirmationChanged,
                     [this](bool shows) { shownChanges.push_back(shows); });
    QObject::connect(&appModel, &app::AppModel::flagsChanged, [this] { published.push_back(appModel.flags()); });
  }
};

TEST(MainWindowRestoreAll, TheMenuIntentOpensTheConfirmationOnlyWhenAvailableNow) {
  CommandFixture f;
  f.window.hasRestorableWork = false;
  f.command.handleRestoreAllIntent();
  EXPECT_FALSE(f.command.showsRestoreAllConfirmation());
  EXPECT_TRUE(f.shownChanges.empty());

  // The menu's flag may be stale: the intent evaluates the rule again.
  f.window.hasRestorableWork = true;
  // There is work again, but the held lease alone is enough to refuse.
  f.window.holdsOrdinaryLeases = true;
  f.command.handleRestoreAllIntent();
  EXPECT_FALSE(f.command.showsRestoreAllConfirmation());

  f.window.holdsOrdinaryLeases = false;
  f.command.handleRestoreAllIntent();
  EXPECT_TRUE(f.command.showsRestoreAllConfirmation());
  // One entry after three intents: the two refused ones emitted no change.
  EXPECT_EQ(f.shownChanges, std::vector<bool>{true});
  EXPECT_EQ(f.window.beginCount, 0);
}

// The window is unavailable in two ways, no work and a busy controller, so the confirmation can
// open only if the rule is not consulted.
TEST(MainWindowRestoreAll, ButtonAndRetryOpenTheConfirmationWithoutACheck) {
  CommandFixture f;
  f.window.isRestoring = false;
  f.window.hasRestorableWork = false;
  f.window.itemActionsBusy = true;
  // Emptied here so that the check at the end covers openConfirmation alone.
  f.window.asked.clear();
  f.command.openConfirmation();
  EXPECT_TRUE(f.command.showsRestoreAllConfirmation());
  EXPECT_TRUE(f.window.asked.empty());
}

TEST(MainWindowRestoreAll, CancelStartsNothingAndRestoreAllStartsOneRunWithoutRepeatingTheRule) {
  CommandFixture f;
  f.command.openConfirmation();
  f.command.confirmationClosed(false);
  EXPECT_FALSE(f.command.showsRestoreAllConfirmation());
  EXPECT_EQ(f.window.beginCount, 0);

  f.command.openConfirmation();
  // Unavailable by now: the decision is the controller's, so the run is still handed over.
  f.window.itemActionsBusy = true;
  f.window.asked.clear();
  // The argument is the user's answer: true hands the run over through beginRestoreAll, false only
  // closes the confirmation.
  f.command.confirmationClosed(true);
  EXPECT_FALSE(f.command.showsRestoreAllConfirmation());
  EXPECT_EQ(f.window.beginCount, 1);
  EXPECT_TRUE(f.window.asked.empty());
  // Each open and each close is reported once, whichever way the confirmation ends.
  EXPECT_EQ(f.shownChanges, (std::vector<bool>{true, false, true, false}));
}

TEST(MainWindowRestoreAll, PublishingWritesCanRestoreBeforeIsRestoring) {
  CommandFixture f;
  f.command.publishRestoreAllCommandState();
  // canRestoreAllIcons goes from false to true, while isRestoringAllIcons is already false, and
  // writing an equal value publishes nothing.
  ASSERT_EQ(f.published.size(), 1u);
  EXPECT_TRUE(f.appModel.canRestoreAllIcons());
  EXPECT_FALSE(f.appModel.isRestoringAllIcons());

  // A run starts: the run flag goes first, then the command state follows the rule.
  f.published.clear();
  // Set before the call because the rule reads the window's own flag, not the argument of
  // restoringChanged.
  f.window.isRestoring = true;
  f.command.restoringChanged(true);
  // The first snapshot still has canRestoreAllIcons true beside the new run flag; the second shows
  // the rule evaluated again, now false because a run is active.
  ASSERT_EQ(f.published.size(), 2u);
  EXPECT_TRUE(f.published[0].isRestoringAllIcons);
  EXPECT_TRUE(f.published[0].canRestoreAllIcons);
  EXPECT_TRUE(f.published[1].isRestoringAllIcons);
  EXPECT_FALSE(f.published[1].canRestoreAllIcons);

  // The run ends with work left: both follow the rule again.
  f.published.clear();
  f.window.isRestoring = false;
  f.command.restoringChanged(false);
  EXPECT_FALSE(f.appModel.isRestoringAllIcons());
  EXPECT_TRUE(f.appModel.canRestoreAllIcons());

  // Both flags change in one publication: canRestoreAllIcons is written first.
  f.window.isRestoring = true;
  f.published.clear();
  f.command.publishRestoreAllCommandState();
  // Here the order is the reverse of restoringChanged: the first snapshot has both flags false,
  // and the run flag turns true only in the second.
  ASSERT_EQ(f.published.size(), 2u);
  EXPECT_FALSE(f.published[0].canRestoreAllIcons);
  EXPECT_FALSE(f.published[0].isRestoringAllIcons);
  EXPECT_TRUE(f.published[1].isRestoringAllIcons);
}

// Nothing has called publishRestoreAllCommandState yet, so both flags keep the values AppModel
// starts with.
TEST(MainWindowRestoreAll, TheMenuStartsDisabledUntilTheWindowPublishes) {
  CommandFixture f;
  EXPECT_FALSE(f.appModel.canRestoreAllIcons());
  EXPECT_FALSE(f.appModel.isRestoringAllIcons());
  EXPECT_TRUE(f.published.empty());
}

}  // namespace
}  // namespace quillet::ui
