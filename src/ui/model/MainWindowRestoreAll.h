#pragma once
// The main window's Restore All command without its widgets: when the command is available, the toolbar
// button's state and help text, the confirmation flag, the start of a run, and the two flags the window
// publishes on AppModel for the application menu.
//
// The rule reads the window's objects through MainWindowRestoreAllSources, one closure per fact, each asked only
// when the rule reaches it (so hasRestorableWork is not asked while an earlier condition already failed).
// liveRestoreAllSources binds them to the real objects. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include <QObject>

namespace quillet::app {
class AppModel;
}
namespace quillet::categories {
class CategoryIconController;
}
namespace quillet::mutations {
class IconActionController;
class IconMutationCoordinator;
class ThemeApplicationController;
}  // namespace quillet::mutations
namespace quillet::restoreall {
class IconRestoreAllController;
}
namespace quillet::rules {
class AppearanceStore;
}

namespace quillet::ui {

inline constexpr const char* kRestoreAllButtonSymbol = "arrow.uturn.backward.circle";
inline constexpr int kRestoreAllButtonSize = 28;
inline constexpr int kRestoreAllButtonIconSize = 12;
inline constexpr const char* kRestoreAllHelpWhenRestorable = "Restore all original icons";
inline constexpr const char* kRestoreAllHelpWhenNothingChanged = "No changed icons to restore";
inline constexpr const char* kRestoreAllConfirmationTitle = "Restore all original icons?";
inline constexpr const char* kRestoreAllConfirmationMessage =
    "This removes everything Quillet changed: the active theme, every individually applied icon, and it pauses "
    "icon rules. To remove only the theme and keep your individual icons, use Remove Theme next to the theme "
    "instead. Downloaded icons and favorites stay in your library.";
inline constexpr const char* kRestoreAllCancelButtonTitle = "Cancel";
inline constexpr const char* kRestoreAllConfirmButtonTitle = "Restore All";

// What the command reads and starts. Every closure must be set.
struct MainWindowRestoreAllSources {
  // IconActionController.isBusy
  std::function<bool()> itemActionsBusy;
  // ThemeApplicationController.phase is set (a theme is being prepared, applied or removed)
  std::function<bool()> themePhaseActive;
  // CategoryIconController.busy is not empty
  std::function<bool()> categoriesBusy;
  // IconRestoreAllController.hasRestorableWork with the appearance store and the category controller
  std::function<bool()> hasRestorableWork;
  // AppearanceStore.loadError is set (the icon records could not be read)
  std::function<bool()> appearanceLoadFailed;
  // IconRestoreAllController.isRestoring
  std::function<bool()> isRestoring;
  // IconMutationCoordinator.ordinaryLeases is not empty
  std::function<bool()> holdsOrdinaryLeases;
  // IconRestoreAllController.beginRestoreAll with the appearance store, the category controller, the item
  // actions and the theme controller, in this order
  std::function<void()> beginRestoreAll;
};

// True at the first that holds, in this order: item actions busy, a theme phase, busy categories.
bool isIconMutationBusy(const MainWindowRestoreAllSources& sources);
// All must hold, tested in this order and stopping at the first that fails: restorable work, the icon records
// loaded, no run, no icon mutation busy, no ordinary lease.
bool isRestoreAllAvailable(const MainWindowRestoreAllSources& sources);
// The toolbar button's help, chosen by hasRestorableWork alone.
const char* restoreAllButtonHelp(bool hasRestorableWork);

struct RestoreAllButtonState {
  bool isDisabled = true;
  std::string help;
  bool operator==(const RestoreAllButtonState&) const = default;
};
// The toolbar button as the window draws it now (evaluated on each redraw).
RestoreAllButtonState restoreAllButtonState(const MainWindowRestoreAllSources& sources);

// The command's state in the window: the confirmation flag and the published menu flags.
class MainWindowRestoreAllCommand final : public QObject {
  Q_OBJECT

 public:
  // appModel must outlive the command.
  MainWindowRestoreAllCommand(MainWindowRestoreAllSources sources, app::AppModel& appModel,
                              QObject* parent = nullptr);

  const MainWindowRestoreAllSources& sources() const { return sources_; }
  bool isIconMutationBusy() const;
  bool isRestoreAllAvailable() const;
  RestoreAllButtonState buttonState() const;

  // While true the window shows the confirmation.
  bool showsRestoreAllConfirmation() const { return showsConfirmation_; }

  // The toolbar button and the status banner's Retry: opens the confirmation without any check.
  void openConfirmation();
  // The menu's intent restoreAllOriginalIcons: opens the confirmation only when the command is available now;
  // otherwise nothing at all.
  void handleRestoreAllIntent();
  // The confirmation closed, by either button or otherwise; confirmed (its "Restore All") starts the run.
  void confirmationClosed(bool confirmed);
  // Hands the run to the controller; checks nothing itself.
  void startRestoreAll();

  // AppModel.canRestoreAllIcons = isRestoreAllAvailable, then AppModel.isRestoringAllIcons = isRestoring.
  void publishRestoreAllCommandState();
  // The run flag changed: AppModel.isRestoringAllIcons = isRestoring first, then publishRestoreAllCommandState.
  void restoringChanged(bool isRestoring);

 signals:
  void showsRestoreAllConfirmationChanged(bool showsConfirmation);

 private:
  void setShowsConfirmation(bool value);

  MainWindowRestoreAllSources sources_;
  app::AppModel& appModel_;
  bool showsConfirmation_ = false;
};

// The sources over the window's objects and the shared mutation coordinator. The closures hold the objects
// strongly, so the command keeps them alive.
MainWindowRestoreAllSources liveRestoreAllSources(
    std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
    std::shared_ptr<rules::AppearanceStore> appearanceStore,
    std::shared_ptr<categories::CategoryIconController> categoryController,
    std::shared_ptr<mutations::IconActionController> iconActions,
    std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    mutations::IconMutationCoordinator& coordinator);

}  // namespace quillet::ui
