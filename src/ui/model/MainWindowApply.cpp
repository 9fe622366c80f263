/*
 * Works out where a chosen library icon would go and sends it there. The context is built from the
 * window's selection, and applyLibraryIcon later takes it, checks its guards and calls the closure
 * for either items or a content type. Refusals that need explaining are shown as item feedback,
 * while a running restore or an empty context ends silently. The live targets bind these closures
 * to the real controllers and stores, so the decisions themselves depend only on the closures.
 */
#include "ui/model/MainWindowApply.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "categories/CategoryIconController.h"
#include "library/IconStorage.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearanceStore.h"

namespace quillet::ui {

namespace {

// Each failure gets a fresh random id, so the same message shown twice still carries two different
// ids.
void showFailure(const MainWindowApplyTargets& targets, const char* message) {
  mutations::IconActionController::Feedback feedback;
  feedback.id = rules::UUID::random();
  feedback.kind = mutations::IconActionController::Feedback::Kind::failed;
  feedback.message = message;
  targets.showItemFeedback(std::move(feedback));
}

}  // namespace

mutations::IconApplicationContext libraryApplicationContext(
    const WorkspaceDestination& destination, const std::set<std::filesystem::path>& selectedItems,
    const std::optional<categories::IconCategory>& selectedCategory,
    const std::vector<categories::IconCategory>& availableCategories, const categories::OverrideMap& overrides) {
  using Context = mutations::IconApplicationContext;
  // For a location the category arguments are ignored, and for any other destination the selected
  // items are.
  if (isLocation(destination)) {
    if (selectedItems.empty()) return Context{};
    return Context{Context::Items{selectedItems}};
  }
  if (!selectedCategory) return Context{};
  // The match is by id only; the title passed on below is the one from the selection, not from the
  // offered entry.
  const auto offered = std::find_if(availableCategories.begin(), availableCategories.end(),
                                    [&](const categories::IconCategory& c) { return c.id == selectedCategory->id; });
  if (offered == availableCategories.end()) return Context{};
  std::optional<std::string> appliedIconID;
  // Without a saved override the applied icon stays nullopt, and the category is still a valid
  // destination.
  if (const auto entry = overrides.find(selectedCategory->id); entry != overrides.end()) {
    appliedIconID = entry->second.iconStringID;
  }
  return Context{Context::Category{selectedCategory->id, selectedCategory->title, std::move(appliedIconID)}};
}

const char* emptyContextTitle(const WorkspaceDestination& destination) {
  return isLocation(destination) ? kEmptyContextTitleForFolder : kEmptyContextTitleForApplyTo;
}

void applyLibraryIcon(const MainWindowApplyTargets& targets, const library::Icon& icon,
                      const mutations::IconApplicationContext& context) {
  using Context = mutations::IconApplicationContext;
  if (targets.isRestoring()) return;
  // This return and the items branch leave Category as the remaining alternative, which the
  // std::get further down relies on; it throws for any other one.
  if (std::holds_alternative<Context::None>(context.value)) return;

  if (const auto* items = std::get_if<Context::Items>(&context.value)) {
    // Unreadable records block only item changes; the category path does not ask this question.
    if (targets.appearanceLoadFailed()) {
      showFailure(targets, kIconRecordsPausedMessage);
      return;
    }
    // The set is copied into a vector, so the items arrive in sorted order and without duplicates.
    targets.applyToItems(icon, std::vector<std::filesystem::path>(items->urls.begin(), items->urls.end()));
    return;
  }

  const auto& category = std::get<Context::Category>(context.value);
  const std::optional<library::LibraryURL> url = icon.localImageURL();
  // The tests run from cheap to costly and protect each other: the path is read only from an
  // existing file URL, and the image is tried last.
  if (!url || !url->isFile || !targets.canLoadImage(url->path)) {
    showFailure(targets, categories::kArtworkMissingMessage);
    return;
  }
  // The controller's own category (a custom one carries its symbol and flag); the context's values otherwise.
  categories::IconCategory destination{category.contentType, category.title, std::string(), false};
  // If the category is no longer offered by now, the values built above are used, with an empty
  // symbol and a false flag.
  for (const categories::IconCategory& offered : targets.availableCategories()) {
    if (offered.id == category.contentType) {
      destination = offered;
      break;
    }
  }
  // The success closure owns copies of the icon and of addToRecents, because it may run after the
  // references passed to this function are gone. Recents change only through this closure, so an
  // apply that does not report success leaves them alone.
  targets.applyToCategory(icon, destination, [addToRecents = targets.addToRecents, icon] { addToRecents(icon); });
}

// The closures share ownership of the objects and dereference them only when called, so the
// pointers must be non-null by then. Storing the result inside one of those same objects would
// create an ownership cycle that keeps it alive.
MainWindowApplyTargets liveApplyTargets(std::function<bool()> isRestoring,
                                        std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                        std::shared_ptr<mutations::IconActionController> iconActions,
                                        std::shared_ptr<library::IconStorage> iconStorage,
                                        std::shared_ptr<categories::CategoryIconController> categoryController) {
  MainWindowApplyTargets targets;
  targets.isRestoring = std::move(isRestoring);
  targets.appearanceLoadFailed = [appearanceStore] { return appearanceStore->loadError().has_value(); };
  targets.applyToItems = [iconActions, iconStorage](const library::Icon& icon, std::vector<std::filesystem::path> items) {
    iconActions->applyIcon(icon, std::move(items), *iconStorage);
  };
  targets.showItemFeedback = [iconActions](mutations::IconActionController::Feedback feedback) {
    iconActions->showFeedback(std::move(feedback));
  };
  // The loaded image is dropped; only whether loading gave a result is kept.
  targets.canLoadImage = [](const std::filesystem::path& path) { return categories::loadImageFile(path).has_value(); };
  targets.availableCategories = [categoryController] { return categoryController->availableCategories(); };
  targets.applyToCategory = [categoryController](const library::Icon& icon, const categories::IconCategory& category,
                                                 std::function<void()> onSuccess) {
    categoryController->applyIcon(icon, category, std::move(onSuccess));
  };
  targets.addToRecents = [iconStorage](const library::Icon& icon) { iconStorage->addToRecents(icon); };
  return targets;
}

MainWindowApplyTargets liveApplyTargets(std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
                                        std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                        std::shared_ptr<mutations::IconActionController> iconActions,
                                        std::shared_ptr<library::IconStorage> iconStorage,
                                        std::shared_ptr<categories::CategoryIconController> categoryController) {
  // Wrapping the controller in a closure selects the other overload, which does all the remaining
  // wiring.
  return liveApplyTargets([restoreAllController] { return restoreAllController->isRestoring(); },
                          std::move(appearanceStore), std::move(iconActions), std::move(iconStorage),
                          std::move(categoryController));
}

}  // namespace quillet::ui
