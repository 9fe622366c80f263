#pragma once
// The navigation model shared by the window and the menu commands. The main window writes the six flags; the
// menu reads them to title and enable its items. Commands and tools send intents; the main window, which
// listens to intentSent, performs them. Main thread only.
#include <cstdint>
#include <optional>

#include <QObject>

namespace quillet::app {

struct AppModelIntent {
  enum class Kind {
    showLocalLibrary,
    goBack,
    goForward,
    toggleIconPanel,
    focusSearch,
    focusIconLibrary,
    importIcon,
    importTheme,
    connectCodex,
    addFolderToSidebar,
    restoreAllOriginalIcons,
  };
  Kind kind = Kind::goBack;
  std::optional<std::int64_t> localThemeID;  // payload of showLocalLibrary only

  static AppModelIntent showLocalLibrary(std::optional<std::int64_t> localThemeID) {
    return {Kind::showLocalLibrary, localThemeID};
  }
  static AppModelIntent of(Kind kind) { return {kind, std::nullopt}; }
  bool operator==(const AppModelIntent& other) const {
    return kind == other.kind && (kind != Kind::showLocalLibrary || localThemeID == other.localThemeID);
  }
};

// A copy of the six flags, as the menu reads them.
struct AppModelFlags {
  bool canGoBack = false;
  bool canGoForward = false;
  bool isIconPanelVisible = true;
  bool canUseIconPanel = true;
  bool canRestoreAllIcons = false;
  bool isRestoringAllIcons = false;
};

class AppModel final : public QObject {
  Q_OBJECT

 public:
  using Intent = AppModelIntent;

  explicit AppModel(QObject* parent = nullptr);

  bool canGoBack() const { return flags_.canGoBack; }
  bool canGoForward() const { return flags_.canGoForward; }
  bool isIconPanelVisible() const { return flags_.isIconPanelVisible; }
  bool canUseIconPanel() const { return flags_.canUseIconPanel; }
  bool canRestoreAllIcons() const { return flags_.canRestoreAllIcons; }
  bool isRestoringAllIcons() const { return flags_.isRestoringAllIcons; }
  const AppModelFlags& flags() const { return flags_; }
  const std::optional<Intent>& lastLocalImport() const { return lastLocalImport_; }

  // Each setter publishes flagsChanged when the value changes.
  void setCanGoBack(bool value);
  void setCanGoForward(bool value);
  void setIconPanelVisible(bool value);
  void setCanUseIconPanel(bool value);
  void setCanRestoreAllIcons(bool value);
  void setRestoringAllIcons(bool value);

  // Sends one intent to every current listener, synchronously. A showLocalLibrary intent is kept in
  // lastLocalImport first; other intents leave it unchanged.
  void send(const Intent& intent);

 signals:
  void flagsChanged();
  void intentSent(const quillet::app::AppModelIntent& intent);

 private:
  void update(bool AppModelFlags::*flag, bool value);

  AppModelFlags flags_;
  std::optional<Intent> lastLocalImport_;
};

}  // namespace quillet::app
