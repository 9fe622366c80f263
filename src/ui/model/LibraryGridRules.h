#pragma once
// The rules behind the library panel's icon grids: which favourite catalog icons the Favorites page adds after
// the favourite library icons, which library copy a catalog tile stands for, and the two apply actions — a
// library icon straight to the target, a catalog icon after downloading and installing it into the library,
// then applied to the target captured at the click. Headless; main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include "library/CatalogTypes.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "library/LibraryRecords.h"
#include "mutations/IconActionController.h"
#include "ui/model/IconSelectorModel.h"


namespace quillet::ui {

// ---- favourite catalog icons ----

// The library icons installed from the same download as a catalog icon (IconStorage::iconsMatchingDownload).
using IconsMatchingDownload = std::function<std::vector<library::Icon>(const std::string& downloadURL)>;

// The key that makes two favourite catalog icons one: the download address trimmed, or "<themeId>:<id>" when
// that is empty.
std::string favoriteRemoteIconKey(const library::RemoteIcon& icon);
// Filter step: false when the icon's last library copy is already shown as a favourite library icon (its id in
// shown), or when its key was seen before (the key is recorded).
bool acceptsFavoriteRemoteIcon(const library::RemoteIcon& icon, const std::set<std::string>& shown,
                               std::set<std::string>& seen, const IconsMatchingDownload& matching);
// The favourite catalog icons not already shown as library icons, without repeats, in stored order.
std::vector<library::RemoteIcon> favoriteRemoteIcons(const std::vector<library::Icon>& favoriteItems,
                                                     const std::vector<library::RemoteIcon>& remoteFavoriteIcons,
                                                     const IconsMatchingDownload& matching);
// The library copy a catalog tile stands for: the last icon installed from its download, or none.
std::optional<library::Icon> remoteIconLibraryCopy(const library::RemoteIcon& icon, const IconsMatchingDownload& matching);

// ---- applying ----

// The catalog and library operations a catalog icon's install uses; the production form is
// LibraryRemoteIconInstallService, tests give a fake.
class RemoteIconInstallService {
 public:
  virtual ~RemoteIconInstallService() = default;
  // A library icon already installed from this download whose managed image is present and valid.
  virtual std::optional<library::Icon> validatedExistingDownload(const std::string& downloadURL) = 0;
  // SHA-256 (lower-case hexadecimal) of a library icon's managed image bytes; none when unreadable.
  virtual std::optional<std::string> managedImageSHA256(const library::Icon& icon) = 0;
  // Downloads and installs (reusing a validated asset); completes once, on the main thread.
  virtual void downloadAndInstall(const library::RemoteIcon& icon,
                                  std::function<void(std::optional<library::Icon>)> completion) = 0;
  virtual std::optional<std::string> libraryUnavailableReason() = 0;
};

class LibraryRemoteIconInstallService final : public RemoteIconInstallService {
 public:
  LibraryRemoteIconInstallService(library::IconStorage& storage, catalog::MarketplaceStore& marketplace);
  std::optional<library::Icon> validatedExistingDownload(const std::string& downloadURL) override;
  std::optional<std::string> managedImageSHA256(const library::Icon& icon) override;
  void downloadAndInstall(const library::RemoteIcon& icon,
                          std::function<void(std::optional<library::Icon>)> completion) override;
  std::optional<std::string> libraryUnavailableReason() override;

 private:
  // Guarded: a completion may outlive the window's objects; then it installs and reports nothing.
  QPointer<library::IconStorage> storage_;
  QPointer<catalog::MarketplaceStore> marketplace_;
};

// What the apply actions read and change of the panel (its target, busy state, local state and the shared
// controllers). The panel implements it; tests give a recording fake.
class IconApplyHost {
 public:
  virtual ~IconApplyHost() = default;
  virtual mutations::IconApplicationContext applicationContext() const = 0;
  virtual bool isLibraryBusy() const = 0;
  // Highlights "Choose a target first" in the header for 1.4 s.
  virtual void flashTarget() = 0;
  // ThemeApplicationController's feedback set to none.
  virtual void clearThemeFeedback() = 0;
  virtual void insertInstallingRemoteIconID(std::int64_t id) = 0;
  virtual void removeInstallingRemoteIconID(std::int64_t id) = 0;
  // The panel's onChooseIcon.
  virtual void chooseIcon(const library::Icon& icon, const mutations::IconApplicationContext& context) = 0;
  // IconActionController::showFeedback.
  virtual void showIconFeedback(const mutations::IconActionController::Feedback& feedback) = 0;
};

// "Couldn’t download “name”. Check your connection and try again."
std::string remoteDownloadFailureMessage(const std::string& name);

// No target: flash and stop; busy: stop; otherwise the theme feedback is cleared and the icon chosen.
void applyLibraryIcon(const library::Icon& icon, IconApplyHost& host);

// No target: flash; busy: nothing. Otherwise clears the theme feedback, captures the target, and applies an
// existing library copy at once when the library validates one and — when the catalog names the asset's SHA-256
// — the copy's bytes have that digest; else marks the icon installing and downloads it. The completion calls
// finishRemoteInstall with the captured target and keeps the host and the service alive until it runs.
void applyRemoteIcon(const library::RemoteIcon& icon, const std::shared_ptr<IconApplyHost>& host,
                     const std::shared_ptr<RemoteIconInstallService>& service);

// Ends the installing mark; applies the installed icon to the captured target, or shows the failure feedback
// (the library's unavailable reason, else the connection message).
void finishRemoteInstall(const std::optional<library::Icon>& installed, const library::RemoteIcon& icon,
                         const mutations::IconApplicationContext& context, IconApplyHost& host,
                         RemoteIconInstallService& service);

// The panel's apply host over its model: the target and busy state from the model, the theme feedback cleared
// on the theme controller, the item feedback shown on the icon controller. The choose action and the two
// controllers are captured at construction, so a download that completes after the panel went away still
// applies its icon; the model's own state is touched only while it exists.
std::shared_ptr<IconApplyHost> makeModelIconApplyHost(IconSelectorModel& model);
// The production install service over the model's library and catalog.
std::shared_ptr<RemoteIconInstallService> makeModelRemoteIconInstallService(IconSelectorModel& model);

// Whether a library icon shows as the target's current icon.
bool isContextuallySelected(const IconSelectorModel& model, const library::Icon& icon);

}  // namespace quillet::ui
