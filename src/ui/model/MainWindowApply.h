#pragma once
// What the main window hands to the icon library panel and how it carries out the panel's choice: the
// application context (the selected items, the selected content type, or nothing), the title shown for no
// destination, and the choose-icon action with its guards. Items go through IconActionController.applyIcon, a
// content type through CategoryIconController.applyIcon. Every outcome is published state of those
// controllers; the window's own state never changes here. Main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "categories/CategoryModel.h"
#include "library/LibraryRecords.h"
#include "mutations/IconActionController.h"
#include "ui/model/MainWindowState.h"

namespace quillet::categories {
class CategoryIconController;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::restoreall {
class IconRestoreAllController;
}
namespace quillet::rules {
class AppearanceStore;
}

namespace quillet::ui {

inline constexpr const char* kEmptyContextTitleForFolder = "Select an item";
inline constexpr const char* kEmptyContextTitleForApplyTo = "Choose a destination";
inline constexpr const char* kIconRecordsPausedMessage =
    "Quillet couldn’t read its icon records, so changes are paused. Use Retry below.";

// The panel's destination: for a folder, the selected items (none when nothing is selected); for the Apply To
// view, the selected category when the controller still offers it, with the icon of its saved override.
mutations::IconApplicationContext libraryApplicationContext(
    const WorkspaceDestination& destination, const std::set<std::filesystem::path>& selectedItems,
    const std::optional<categories::IconCategory>& selectedCategory,
    const std::vector<categories::IconCategory>& availableCategories, const categories::OverrideMap& overrides);

// "Select an item" for a folder, "Choose a destination" for the Apply To view.
const char* emptyContextTitle(const WorkspaceDestination& destination);

// The missing-artwork feedback uses categories::kArtworkMissingMessage, the category controller's own text.

// What the choose-icon action reaches. Every closure must be set.
struct MainWindowApplyTargets {
  // IconRestoreAllController.isRestoring
  std::function<bool()> isRestoring;
  // AppearanceStore.loadError is set
  std::function<bool()> appearanceLoadFailed;
  // IconActionController.applyIcon with the items in the set's order and the icon library
  std::function<void(const library::Icon& icon, std::vector<std::filesystem::path> items)> applyToItems;
  // IconActionController.showFeedback
  std::function<void(mutations::IconActionController::Feedback feedback)> showItemFeedback;
  // Whether the file at path reads as an image
  std::function<bool(const std::filesystem::path& path)> canLoadImage;
  // CategoryIconController.availableCategories
  std::function<std::vector<categories::IconCategory>()> availableCategories;
  // CategoryIconController.applyIcon with errors shown and the success action
  std::function<void(const library::Icon& icon, const categories::IconCategory& category,
                     std::function<void()> onSuccess)>
      applyToCategory;
  // IconStorage.addToRecents
  std::function<void(const library::Icon& icon)> addToRecents;
};

// The panel's onChooseIcon, in this order: nothing while Restore All runs or without a destination; items:
// the paused-changes feedback while the icon records are unreadable, else the item action; a content type: the
// missing-artwork feedback when the icon has no readable local image, else the category apply, whose success
// puts the icon among the recents.
void applyLibraryIcon(const MainWindowApplyTargets& targets, const library::Icon& icon,
                      const mutations::IconApplicationContext& context);

// The targets over the window's objects (held strongly by the closures); the second form takes the Restore All
// question as a closure.
MainWindowApplyTargets liveApplyTargets(std::function<bool()> isRestoring,
                                        std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                        std::shared_ptr<mutations::IconActionController> iconActions,
                                        std::shared_ptr<library::IconStorage> iconStorage,
                                        std::shared_ptr<categories::CategoryIconController> categoryController);
MainWindowApplyTargets liveApplyTargets(std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
                                        std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                        std::shared_ptr<mutations::IconActionController> iconActions,
                                        std::shared_ptr<library::IconStorage> iconStorage,
                                        std::shared_ptr<categories::CategoryIconController> categoryController);

}  // namespace quillet::ui
