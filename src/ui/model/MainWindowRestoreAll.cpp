/*
 * Decides whether Restore All may start and carries the command from a click or menu intent
 * through the confirmation to the run. The free functions compute availability and button state
 * from the source closures on each call and store nothing, so their answers are as current as the
 * objects behind them. The command object adds the confirmation flag, announced by a signal, and
 * copies availability and the run flag to AppModel. Those copies change only when a publish method
 * is called, so the window has to publish again after an input changes.
 */
#include "ui/model/MainWindowRestoreAll.h"

#include <utility>

#include "app/AppModel.h"
#include "categories/CategoryIconController.h"
#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/ThemeApplicationController.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearanceStore.h"

namespace quillet::ui {

bool isIconMutationBusy(const MainWindowRestoreAllSources& sources) {
  return sources.itemActionsBusy() || sources.themePhaseActive() || sources.categoriesBusy();
}

// For example, with restorable work, readable records, no run and a theme phase active, the busy
// test returns false and the leases are never asked.
bool isRestoreAllAvailable(const MainWindowRestoreAllSources& sources) {
  if (!sources.hasRestorableWork()) return false;
  if (sources.appearanceLoadFailed()) return false;
  if (sources.isRestoring()) return false;
  if (isIconMutationBusy(sources)) return false;
  return !sources.holdsOrdinaryLeases();
}

const char* restoreAllButtonHelp(bool hasRestorableWork) {
  return hasRestorableWork ? kRestoreAllHelpWhenRestorable : kRestoreAllHelpWhenNothingChanged;
}

// The two fields are independent: during a run that still has restorable work the button is
// disabled, yet its help remains "Restore all original icons".
RestoreAllButtonState restoreAllButtonState(const MainWindowRestoreAllSources& sources) {
  return RestoreAllButtonState{!isRestoreAllAvailable(sources), restoreAllButtonHelp(sources.hasRestorableWork())};
}

MainWindowRestoreAllCommand::MainWindowRestoreAllCommand(MainWindowRestoreAllSources sources, app::AppModel& appModel,
                                                         QObject* parent)
    : QObject(parent), sources_(std::move(sources)), appModel_(appModel) {}

// The ui:: qualifier is required here and in the next method. Inside the class the unqualified
// name finds the member, which takes no arguments and hides the free function.
bool MainWindowRestoreAllCommand::isIconMutationBusy() const { return ui::isIconMutationBusy(sources_); }
bool MainWindowRestoreAllCommand::isRestoreAllAvailable() const { return ui::isRestoreAllAvailable(sources_); }
RestoreAllButtonState MainWindowRestoreAllCommand::buttonState() const { return restoreAllButtonState(sources_); }

// The flag is stored before the signal goes out, so a slot reads the new value, and a slot that
// sets the same value again returns at the guard without a second signal.
void MainWindowRestoreAllCommand::setShowsConfirmation(bool value) {
  if (showsConfirmation_ == value) return;
  showsConfirmation_ = value;
  emit showsRestoreAllConfirmationChanged(value);
}

void MainWindowRestoreAllCommand::openConfirmation() { setShowsConfirmation(true); }

void MainWindowRestoreAllCommand::handleRestoreAllIntent() {
  if (isRestoreAllAvailable()) openConfirmation();
}

// The flag drops first, so listeners hear that the confirmation closed before the run begins.
void MainWindowRestoreAllCommand::confirmationClosed(bool confirmed) {
  setShowsConfirmation(false);
  if (confirmed) startRestoreAll();
}

void MainWindowRestoreAllCommand::startRestoreAll() { sources_.beginRestoreAll(); }

// While a run is active the availability rule fails, so the menu gets false for the command and
// true for the run flag.
void MainWindowRestoreAllCommand::publishRestoreAllCommandState() {
  appModel_.setCanRestoreAllIcons(isRestoreAllAvailable());
  appModel_.setRestoringAllIcons(sources_.isRestoring());
}

// The passed value is written first, then publishing reads the source again, so if the two differ
// the source's value is the one that stays.
void MainWindowRestoreAllCommand::restoringChanged(bool isRestoring) {
  appModel_.setRestoringAllIcons(isRestoring);
  publishRestoreAllCommandState();
}

// The coordinator comes by reference and is kept as a plain pointer, so it must outlive the
// returned closures; the other objects are kept alive by them.
MainWindowRestoreAllSources liveRestoreAllSources(
    std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
    std::shared_ptr<rules::AppearanceStore> appearanceStore,
    std::shared_ptr<categories::CategoryIconController> categoryController,
    std::shared_ptr<mutations::IconActionController> iconActions,
    std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    mutations::IconMutationCoordinator& coordinator) {
  MainWindowRestoreAllSources sources;
  sources.itemActionsBusy = [iconActions] { return iconActions->isBusy(); };
  sources.themePhaseActive = [themeActions] { return themeActions->phase().has_value(); };
  sources.categoriesBusy = [categoryController] { return !categoryController->busy().empty(); };
  sources.hasRestorableWork = [restoreAllController, appearanceStore, categoryController] {
    return restoreAllController->hasRestorableWork(*appearanceStore, *categoryController);
  };
  sources.appearanceLoadFailed = [appearanceStore] { return appearanceStore->loadError().has_value(); };
  sources.isRestoring = [restoreAllController] { return restoreAllController->isRestoring(); };
  sources.holdsOrdinaryLeases = [coordinator = &coordinator] { return !coordinator->ordinaryLeases().empty(); };
  sources.beginRestoreAll = [restoreAllController, appearanceStore, categoryController, iconActions, themeActions] {
    // The store and the category controller are handed over as shared pointers, the item actions
    // and theme controller as references that this closure's captures keep valid while it exists.
    restoreAllController->beginRestoreAll(appearanceStore, categoryController, *iconActions, *themeActions);
  };
  return sources;
}

}  // namespace quillet::ui
