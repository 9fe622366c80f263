#pragma once
// The one-shot automation hook of the main window: a positive theme identifier stored on disk in the
// application's own defaults domain under "QuilletAutoApplyThemeIDOnce" is consumed (the key removed), and once
// the start-up replay has finished, 25 seconds have passed and the catalog lists the theme while no theme work
// runs, the theme is applied as the library browser's apply does. At most 90 seconds of polling, four looks a
// second. It runs at most once per process (the first run sets the process-wide flag, whatever it finds).
//
// Its waits run on an injectable clock, so tests pass the time by hand. Main thread only; the hook suspends only
// while it waits for the start-up replay and while it sleeps.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

#include "library/CatalogTypes.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "rules/MainActorClock.h"

namespace quillet::catalog {
class MarketplaceStore;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::mutations {
class ThemeApplicationController;
}
namespace quillet::platform {
class UserDefaults;
}  // namespace quillet::platform
namespace quillet::rules {
class AppearanceStore;
}

namespace quillet::ui {

inline constexpr const char* kAutoApplyThemeIDOnceKey = "QuilletAutoApplyThemeIDOnce";
inline constexpr std::chrono::seconds kAutomatedApplySettleDelay{25};
inline constexpr std::chrono::seconds kAutomatedApplyDeadline{90};
inline constexpr std::chrono::milliseconds kAutomatedApplyPollInterval{250};

// The requested theme identifier in a persistent domain: the key's value when it is a number (an integer, or a
// real taken toward zero) above zero; none for a missing key, any other type or a value of zero or below.
std::optional<std::int64_t> requestedAutomatedThemeID(const platform::plist::Dictionary& persistentDomain);

// Everything the hook reaches besides the theme objects.
struct AutomatedThemeApplyEnvironment {
  // The running bundle's identifier; none ends the hook.
  std::optional<std::string> bundleIdentifier;
  // The values stored on disk for that domain (none when there is no such domain); never registered or
  // command-line values.
  std::function<std::optional<platform::plist::Dictionary>(const std::string& domain)> persistentDomain;
  // Removes the key from the standard user defaults.
  std::function<void(const std::string& key)> removeDefaultsKey;
  // QuilletStartupReconciliationCoordinator::shared().waitForStartupReapply.
  std::function<QCoro::Task<void>()> waitForStartupReapply;
  // The waits, and the current time of the deadline (any monotonic origin).
  std::shared_ptr<rules::MainActorClock> clock;
  std::function<std::chrono::nanoseconds()> now;
  // The log subsystem of the "themes" and "timing" loggers.
  std::string logSubsystem = "orvex.Quillet";
  // The process-wide "started" flag; tests give their own.
  std::atomic<bool>* started = nullptr;
  // Cancelled when the window's content goes away; a cancelled hook ends at its next wait.
  std::stop_token cancellation;

  // The running application: its bundle identifier, the defaults files under paths' Preferences, the standard
  // defaults, the shared start-up coordinator, a dispatch clock with the steady clock, the process-wide flag.
  static AutomatedThemeApplyEnvironment live(std::optional<std::string> bundleIdentifier, const platform::Paths& paths,
                                             std::shared_ptr<platform::UserDefaults> standardDefaults,
                                             std::stop_token cancellation = {});
};

// The theme side of the hook; closures so tests need no catalog or theme controller.
struct AutomatedThemeApplyTargets {
  // The first theme of MarketplaceStore.collections with that id.
  std::function<std::optional<library::RemoteTheme>(std::int64_t id)> findTheme;
  // ThemeApplicationController.phase is set.
  std::function<bool()> isThemePhaseActive;
  // ThemeApplicationController.applyTheme with the marketplace, the appearance store and the icon library.
  std::function<void(const library::RemoteTheme& theme)> applyTheme;

  // The targets over the shared catalog and the window's objects (held strongly by the closures).
  static AutomatedThemeApplyTargets live(catalog::MarketplaceStore& marketplace,
                                         std::shared_ptr<mutations::ThemeApplicationController> themeActions,
                                         std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                         std::shared_ptr<library::IconStorage> iconStorage);
};

// Runs the hook; the task completes when the hook has ended (applied, gave up, cancelled or nothing to do).
QCoro::Task<void> runAutomatedThemeApply(AutomatedThemeApplyTargets targets, AutomatedThemeApplyEnvironment environment);

// The window's top-bar task over the running application (the shared catalog, live targets and environment),
// for MainWindowLifecycleEnvironment::automatedThemeApply.
std::function<QCoro::Task<void>(std::stop_token cancellation)> liveAutomatedThemeApply(
    std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    std::shared_ptr<rules::AppearanceStore> appearanceStore, std::shared_ptr<library::IconStorage> iconStorage,
    std::optional<std::string> bundleIdentifier, platform::Paths paths,
    std::shared_ptr<platform::UserDefaults> standardDefaults);

}  // namespace quillet::ui
