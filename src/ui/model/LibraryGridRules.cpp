/*
 * Decides which catalog icons join the favourites and carries out the apply actions of the icon
 * grids. The filter functions are plain computations over their arguments, with library lookups
 * passed in as a function. Applying a catalog icon goes through two interfaces: the service finds
 * or installs a library copy, and the host reads the panel's state and receives the result. The
 * target read at the start travels with the request to finishRemoteInstall, so a later change of
 * target does not redirect the icon. The service and host over the real model hold guarded
 * pointers, because a download can finish after those objects are gone.
 */
#include "ui/model/LibraryGridRules.h"

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace quillet::ui {

// With a blank address, theme 12 and icon 7 give "12:7", so icons without an address are not all
// taken for one another.
std::string favoriteRemoteIconKey(const library::RemoteIcon& icon) {
  std::string key = platform::unicode::trimmed(icon.downloadUrl);
  if (key.empty()) key = std::to_string(icon.themeId) + ":" + std::to_string(icon.id);
  return key;
}

// The copy checked is the last match, the same one remoteIconLibraryCopy picks. An icon rejected
// because that copy is shown returns before its key is recorded; otherwise insert both tests and
// records the key in one step.
bool acceptsFavoriteRemoteIcon(const library::RemoteIcon& icon, const std::set<std::string>& shown,
                               std::set<std::string>& seen, const IconsMatchingDownload& matching) {
  const std::vector<library::Icon> copies = matching(icon.downloadUrl);
  if (!copies.empty() && shown.count(copies.back().id) != 0) return false;
  return seen.insert(favoriteRemoteIconKey(icon)).second;
}

// Both sets start fresh on each call. If A's last copy is among the favourite items, the stored
// list A, B, B yields just one B.
std::vector<library::RemoteIcon> favoriteRemoteIcons(const std::vector<library::Icon>& favoriteItems,
                                                     const std::vector<library::RemoteIcon>& remoteFavoriteIcons,
                                                     const IconsMatchingDownload& matching) {
  std::set<std::string> shown;
  for (const library::Icon& icon : favoriteItems) shown.insert(icon.id);
  std::set<std::string> seen;
  std::vector<library::RemoteIcon> result;
  for (const library::RemoteIcon& icon : remoteFavoriteIcons) {
    if (acceptsFavoriteRemoteIcon(icon, shown, seen, matching)) result.push_back(icon);
  }
  return result;
}

std::optional<library::Icon> remoteIconLibraryCopy(const library::RemoteIcon& icon,
                                                   const IconsMatchingDownload& matching) {
  // Not const, so the last element can be moved out instead of copied.
  std::vector<library::Icon> copies = matching(icon.downloadUrl);
  if (copies.empty()) return std::nullopt;
  return std::move(copies.back());
}

// ---- the library and catalog service ----

LibraryRemoteIconInstallService::LibraryRemoteIconInstallService(library::IconStorage& storage,
                                                                 catalog::MarketplaceStore& marketplace)
    : storage_(&storage), marketplace_(&marketplace) {}

// The guarded pointer turns null once the storage is destroyed, which then reads as no existing
// copy.
std::optional<library::Icon> LibraryRemoteIconInstallService::validatedExistingDownload(const std::string& url) {
  if (!storage_) return std::nullopt;
  return storage_->validatedExistingDownload(url);
}

std::optional<std::string> LibraryRemoteIconInstallService::managedImageSHA256(const library::Icon& icon) {
  if (!storage_) return std::nullopt;
  const std::optional<platform::Bytes> bytes = storage_->readManagedImageData(icon);
  if (!bytes) return std::nullopt;
  return platform::sha256Hex(*bytes);
}

void LibraryRemoteIconInstallService::downloadAndInstall(const library::RemoteIcon& icon,
                                                         std::function<void(std::optional<library::Icon>)> completion) {
  // The completion runs before this call returns here, so callers must finish their own setup
  // before calling.
  if (!storage_ || !marketplace_) return completion(std::nullopt);
  marketplace_->downloadAndInstall(icon, *storage_, false,
                                   library::MarketplaceIconInstallPolicy::reuseValidatedAsset(), std::move(completion));
}

// None here also covers a destroyed storage, and finishRemoteInstall then falls back to the
// connection message.
std::optional<std::string> LibraryRemoteIconInstallService::libraryUnavailableReason() {
  if (!storage_) return std::nullopt;
  return storage_->libraryUnavailableReason();
}

// ---- applying ----

std::string remoteDownloadFailureMessage(const std::string& name) {
  return "Couldn\u2019t download \u201C" + name + "\u201D. Check your connection and try again.";
}

namespace {

bool hasTarget(const mutations::IconApplicationContext& context) {
  return !std::holds_alternative<mutations::IconApplicationContext::None>(context.value);
}

}  // namespace

// The target is checked before the busy state, so a click without a target flashes even while the
// library is busy. Theme feedback is left alone unless both checks pass.
void applyLibraryIcon(const library::Icon& icon, IconApplyHost& host) {
  const mutations::IconApplicationContext context = host.applicationContext();
  if (!hasTarget(context)) return host.flashTarget();
  if (host.isLibraryBusy()) return;
  host.clearThemeFeedback();
  host.chooseIcon(icon, context);
}

void applyRemoteIcon(const library::RemoteIcon& remote, const std::shared_ptr<IconApplyHost>& host,
                     const std::shared_ptr<RemoteIconInstallService>& service) {
  // The arguments may point into state that the steps below replace (a tile's record, the catalog list).
  const library::RemoteIcon icon = remote;
  // Read once and used on both routes, so an existing copy and a finished download go to the same
  // target.
  const mutations::IconApplicationContext context = host->applicationContext();
  if (!hasTarget(context)) return host->flashTarget();
  if (host->isLibraryBusy()) return;
  host->clearThemeFeedback();

  // A library copy stands in for the download only while it still holds the asset the catalog names now: with a
  // catalog digest, the copy's bytes must hash to it; otherwise the icon is downloaded and installed anew.
  if (std::optional<library::Icon> existing = service->validatedExistingDownload(icon.downloadUrl)) {
    // Without a catalog digest the copy is accepted and its bytes are not read. If they cannot be
    // read, the empty result differs from the digest and the icon is downloaded.
    const bool holdsCatalogAsset = !icon.assetSHA256 || service->managedImageSHA256(*existing) == icon.assetSHA256;
    if (holdsCatalogAsset) return host->chooseIcon(*existing, context);
  }

  // The mark must be set before the download starts: a completion that runs at once would
  // otherwise remove it first, and it would then stay set.
  host->insertInstallingRemoteIconID(icon.id);
  // The lambda holds shared pointers and its own copies of the icon and target, so nothing it uses
  // depends on the caller's frame.
  service->downloadAndInstall(icon, [host, service, icon, context](std::optional<library::Icon> installed) {
    finishRemoteInstall(installed, icon, context, *host, *service);
  });
}

// Remote and captured are copied first, so host calls that change panel state cannot alter the
// values still needed below. The installing mark goes before the outcome is looked at, so success
// and failure both clear it.
void finishRemoteInstall(const std::optional<library::Icon>& installed, const library::RemoteIcon& remote,
                         const mutations::IconApplicationContext& captured, IconApplyHost& host,
                         RemoteIconInstallService& service) {
  const library::RemoteIcon icon = remote;
  const mutations::IconApplicationContext context = captured;
  host.removeInstallingRemoteIconID(icon.id);
  if (installed) return host.chooseIcon(*installed, context);
  mutations::IconActionController::Feedback feedback;
  // A fresh id tells two failures apart even when their messages are the same.
  feedback.id = rules::UUID::random();
  feedback.kind = mutations::IconActionController::Feedback::Kind::failed;
  feedback.message = service.libraryUnavailableReason().value_or(remoteDownloadFailureMessage(icon.name));
  host.showIconFeedback(feedback);
}

}  // namespace quillet::ui

// ---- the panel's host ----

#include <QPointer>

#include "mutations/ThemeApplicationController.h"

namespace quillet::ui {
namespace {

// Reads the live model while it exists and falls back to values taken at construction afterwards.
// The guarded pointers own nothing and become null when their objects are destroyed, so each
// method tests its pointer before use.
class ModelIconApplyHost final : public IconApplyHost {
 public:
  explicit ModelIconApplyHost(IconSelectorModel& model)
      : model_(&model),
        context_(model.applicationContext()),
        choose_(model.onChooseIcon()),
        iconActions_(&model.iconActions()),
        themeActions_(&model.themeActions()) {}

  mutations::IconApplicationContext applicationContext() const override {
    return model_ ? model_->applicationContext() : context_;
  }
  // Reporting busy without a model stops new applies at their guard. finishRemoteInstall does not
  // ask, so a download already under way can still deliver its icon.
  bool isLibraryBusy() const override { return model_ ? model_->isLibraryBusy() : true; }
  void flashTarget() override {
    if (model_) model_->flashTarget();
  }
  void clearThemeFeedback() override {
    if (themeActions_) themeActions_->dismissFeedback();
  }
  void insertInstallingRemoteIconID(std::int64_t id) override {
    if (model_) model_->insertInstallingRemoteIconID(id);
  }
  void removeInstallingRemoteIconID(std::int64_t id) override {
    if (model_) model_->removeInstallingRemoteIconID(id);
  }
  void chooseIcon(const library::Icon& icon, const mutations::IconApplicationContext& context) override {
    // The model's current action when it still exists (the window may have re-rendered with a new one).
    const ChooseIconAction choose = model_ ? model_->onChooseIcon() : choose_;
    // The action may be unset, in which case the choice is dropped. It is called through a local
    // copy, not through the model's member.
    if (choose) choose(icon, context);
  }
  void showIconFeedback(const mutations::IconActionController::Feedback& feedback) override {
    if (iconActions_) iconActions_->showFeedback(feedback);
  }

 private:
  QPointer<IconSelectorModel> model_;
  // Fallbacks for when the model is gone; they keep the values from construction and do not follow
  // later changes.
  mutations::IconApplicationContext context_;
  ChooseIconAction choose_;
  QPointer<mutations::IconActionController> iconActions_;
  QPointer<mutations::ThemeApplicationController> themeActions_;
};

}  // namespace

// Each call takes a new snapshot of the target and choose action, so a host made earlier keeps its
// older fallbacks.
std::shared_ptr<IconApplyHost> makeModelIconApplyHost(IconSelectorModel& model) {
  return std::make_shared<ModelIconApplyHost>(model);
}

std::shared_ptr<RemoteIconInstallService> makeModelRemoteIconInstallService(IconSelectorModel& model) {
  return std::make_shared<LibraryRemoteIconInstallService>(model.iconStorage(), model.marketplace());
}

// With nothing selected the answer is false, even for an icon whose id is empty.
bool isContextuallySelected(const IconSelectorModel& model, const library::Icon& icon) {
  const std::optional<std::string>& selected = model.state().contextualSelectedIconID;
  return selected.has_value() && *selected == icon.id;
}

}  // namespace quillet::ui
