#pragma once
// The main window's banners, without widgets: the rows below the split view (stores still being read, icon
// library failure, icon-record failure, theme progress, ownership proof, failed item action, Restore All status),
// each chosen and filled by one pure function
// of the window's inputs, and the setup banner above the split view. Counted texts are built from one table of
// localizable keys in which every number stands as "%lld".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/CatalogTypes.h"
#include "mutations/IconActionController.h"
#include "mutations/ThemeApplicationTypes.h"
#include "platform/MainBundle.h"
#include "restoreall/IconRestoreAllController.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SetupGuide.h"

namespace quillet::ui {

// ---- counted texts ----

enum class CountedText { restoring, restoredOriginals, restoredPartially };

// The localizable key of a counted text ("Restoring %lld of %lld…", …).
const char* countedTextKey(CountedText text);
// The key's translation (none is shipped: the key itself) with each "%lld" replaced, in order, by the next
// number in plain decimal; surplus placeholders stay as they are, surplus numbers are ignored.
std::string countedText(CountedText text, const std::vector<std::int64_t>& numbers);
std::string formatLongLongPlaceholders(const std::string& format, const std::vector<std::int64_t>& numbers);

// ---- the Restore All status as the banner reads it ----

using RestoreAllBannerStatus = restoreall::IconRestoreAllStatus;

// ---- rows ----

enum class WindowBannerKind {
  storeWait,
  libraryFailure,
  iconRecordFailure,
  themeProgress,
  ownershipProof,
  actionFeedback,
  restoreAllStatus
};

struct WindowBannerLeading {
  enum class Kind { symbol, spinner, progressBar };
  Kind kind = Kind::spinner;
  std::string symbol;     // symbol
  std::string colorHex;   // symbol
  double value = 0;       // progressBar: value out of maximum
  double maximum = 1;
  bool operator==(const WindowBannerLeading&) const = default;
};

enum class WindowBannerAction {
  reloadAppearance,            // AppearanceStore.reload
  reloadLibrary,               // IconStorage.reloadLibrary
  cancelOwnershipProof,        // the IconServices bridge's cancelOwnershipProof
  dismissFeedback,             // IconActionController.dismissFeedback
  openRestoreAllConfirmation,  // the Restore All confirmation
  dismissRestoreStatus,        // IconRestoreAllController.dismissStatus
};

struct WindowBannerButton {
  enum class Style { text, xmark };  // a pink text button, or the 24-point "xmark" icon button (icon size 9)
  Style style = Style::text;
  std::string title;  // text buttons
  std::string help;   // tool tip
  WindowBannerAction action = WindowBannerAction::reloadAppearance;
  bool operator==(const WindowBannerButton&) const = default;
};

struct WindowBanner {
  WindowBannerKind kind = WindowBannerKind::iconRecordFailure;
  WindowBannerLeading leading;
  std::string text;
  // Shown under the text in 11 pt at the tertiary colour, one line, with its full text as tool tip.
  std::optional<std::string> secondaryLine;
  int textLineLimit = 1;  // 2 for the item-action failure
  std::vector<WindowBannerButton> buttons;
  bool operator==(const WindowBanner&) const = default;
};

// Everything the rows are computed from.
// A store whose saved state is still being read (another process may hold its lock).
enum class WaitedStore { iconLibrary, appearance, categoryIcons };

struct MainWindowBannerInputs {
  // In this order in the waiting row's text.
  std::vector<WaitedStore> waitingFor;
  // Why the icon library could not be read (not while it is still being read).
  std::optional<std::string> libraryLoadError;
  std::optional<std::string> loadError;
  std::optional<mutations::ThemeApplicationPhase> themePhase;
  std::vector<library::RemoteTheme> collections;
  std::optional<systemicons::SystemIconOwnershipProofProgress::Status> proofStatus;
  std::optional<mutations::IconActionController::Feedback> feedback;
  bool showIconLibrary = true;
  std::optional<RestoreAllBannerStatus> restoreAllStatus;
  bool isRestoring = false;
};

inline constexpr const char* kIconRecordFailureText = "Quillet couldn’t read its icon records, so changes are paused";
inline constexpr const char* kLibraryFailureText = "Quillet couldn’t read its icon library, so it can’t be changed";

// "Waiting for the icon library…", "Waiting for the icon library and the icon records…", "Waiting for A, B and
// C…"; empty without stores.
std::string storeWaitText(const std::vector<WaitedStore>& stores);
inline constexpr const char* kCancelCheckTitle = "Cancel check";
inline constexpr const char* kCancelCheckHelp = "Stop verifying icon ownership. No icon will be changed.";

// The theme row's title for a phase ("Applying “Name”…", "Removing theme…", …).
std::string themeProgressTitle(const mutations::ThemeApplicationPhase& phase,
                               const std::vector<library::RemoteTheme>& collections);

// The rows to show, top to bottom (several may show at once).
std::vector<WindowBanner> mainWindowBannerRows(const MainWindowBannerInputs& inputs);

// ---- setup banner ----

inline constexpr const char* kOpenSystemSettingsTitle = "Open System Settings";

// "Turn on <name> in System Settings › Login Items" or "Allow <name> in System Settings › Privacy & Security ›
// App Management"; the separator is U+203A. displayName is the application's display name.
std::string setupGuideBannerMessage(systemicons::SetupGuidePolicy::BannerReason reason, const std::string& displayName);

}  // namespace quillet::ui
