/*
 * Carries out a one-time request, stored in the preferences, to apply a catalog theme by its
 * number. The coroutine claims a once-only flag, reads and validates the stored number, removes
 * the key, waits for the startup reapply and a settle delay, then polls until the theme can be
 * applied or the deadline passes. Its surroundings (defaults, clock, time, flag, cancellation)
 * come in as an environment and its effects as targets, and the live functions bind both to the
 * real objects. Cancellation is noticed after each wait.
 */
#include "ui/model/MainWindowAutomation.h"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "app/AppLog.h"
#include "app/QuilletStartupReconciliationCoordinator.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "rules/AppearanceStore.h"
#include "rules/AppearanceStoreAwaiting.h"

namespace quillet::ui {

namespace {

// Shared by every run that uses the live environment or supplies no flag of its own, and never
// reset here.
std::atomic<bool> automatedThemeApplyStarted{false};

}  // namespace

std::optional<std::int64_t> requestedAutomatedThemeID(const platform::plist::Dictionary& persistentDomain) {
  const auto entry = persistentDomain.find(kAutoApplyThemeIDOnceKey);
  if (entry == persistentDomain.end()) return std::nullopt;
  const auto& storage = entry->second.storage;
  std::int64_t value = 0;
  if (const auto* integer = std::get_if<std::int64_t>(&storage)) {
    value = *integer;
  } else if (const auto* unsignedInteger = std::get_if<std::uint64_t>(&storage)) {
    // A larger unsigned value would not fit the signed type and would turn into a different number
    // in the cast.
    if (*unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    value = static_cast<std::int64_t>(*unsignedInteger);
  } else if (const auto* real = std::get_if<double>(&storage)) {
    // A real counts by its integer part; one beyond the integer range (or not a number) is no identifier.
    if (!std::isfinite(*real) || std::fabs(*real) >= 9.2e18) return std::nullopt;
    // The limit 9.2e18 lies just below 2^63, about 9.22e18, so this cast stays in range;
    // converting a double outside the range is undefined behavior.
    value = static_cast<std::int64_t>(std::trunc(*real));
  } else {
    return std::nullopt;
  }
  if (value <= 0) return std::nullopt;
  return value;
}

AutomatedThemeApplyEnvironment AutomatedThemeApplyEnvironment::live(
    std::optional<std::string> bundleIdentifier, const platform::Paths& paths,
    std::shared_ptr<platform::UserDefaults> standardDefaults, std::stop_token cancellation) {
  AutomatedThemeApplyEnvironment environment;
  environment.bundleIdentifier = bundleIdentifier;
  const std::filesystem::path preferences = paths.userPreferences();
  // Opens the domain from the preferences folder on each call instead of asking standardDefaults.
  // A failed synchronize gives nullopt, which the run treats like an absent request.
  environment.persistentDomain = [preferences](const std::string& domain) -> std::optional<platform::plist::Dictionary> {
    try {
      platform::UserDefaults onDisk(domain, preferences);
      if (!onDisk.synchronize()) return std::nullopt;
      return onDisk.dictionaryRepresentation();
    } catch (const std::exception&) {
      return std::nullopt;  // a domain name that cannot name a file has no values on disk
    }
  };
  // Exceptions are logged and stopped here, so a failed removal does not end the coroutine that
  // called it.
  environment.removeDefaultsKey = [standardDefaults](const std::string& key) {
    if (!standardDefaults) return;
    try {
      standardDefaults->remove(key);
    } catch (const std::exception& failure) {
      platform::Logger(app::AppLog::subsystem(), "themes")
          .error("Could not remove the automated apply request: {}", {platform::pub(std::string(failure.what()))});
    }
  };
  environment.waitForStartupReapply = [] { return app::QuilletStartupReconciliationCoordinator::shared().waitForStartupReapply(); };
  environment.clock = std::make_shared<rules::DispatchMainActorClock>();
  // The steady clock does not jump when the system time is changed, so the deadline measures
  // elapsed time.
  environment.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  environment.logSubsystem = app::AppLog::subsystem();
  // Points at a static object, so it remains valid however long the environment is kept.
  environment.started = &automatedThemeApplyStarted;
  environment.cancellation = std::move(cancellation);
  return environment;
}

// The marketplace is held as a plain pointer and must outlive the targets; the other objects are
// kept alive by the closures.
AutomatedThemeApplyTargets AutomatedThemeApplyTargets::live(
    catalog::MarketplaceStore& marketplace, std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    std::shared_ptr<rules::AppearanceStore> appearanceStore, std::shared_ptr<library::IconStorage> iconStorage) {
  AutomatedThemeApplyTargets targets;
  catalog::MarketplaceStore* store = &marketplace;
  targets.findTheme = [store](std::int64_t id) -> std::optional<library::RemoteTheme> {
    for (const library::RemoteTheme& theme : store->collections()) {
      // Returns a copy of the first match, so the caller's theme does not depend on the store's
      // list staying unchanged.
      if (theme.id == id) return theme;
    }
    return std::nullopt;
  };
  targets.isThemePhaseActive = [themeActions] { return themeActions->phase().has_value(); };
  targets.applyTheme = [store, themeActions, appearanceStore, iconStorage](const library::RemoteTheme& theme) {
    themeActions->applyTheme(theme, *store, *appearanceStore, *iconStorage);
  };
  return targets;
}

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the first co_await returns control to the caller.
QCoro::Task<void> runAutomatedThemeApply(AutomatedThemeApplyTargets targets, AutomatedThemeApplyEnvironment environment) {
  std::atomic<bool>& started = environment.started ? *environment.started : automatedThemeApplyStarted;
  // The flag is set before anything is read: the defaults are looked at once per process, key or not.
  if (started.exchange(true)) co_return;
  if (!environment.bundleIdentifier) co_return;
  const std::optional<platform::plist::Dictionary> domain = environment.persistentDomain(*environment.bundleIdentifier);
  if (!domain || domain->empty()) co_return;
  const std::optional<std::int64_t> themeID = requestedAutomatedThemeID(*domain);
  if (!themeID) co_return;

  // From here on the request is consumed, whatever happens.
  environment.removeDefaultsKey(kAutoApplyThemeIDOnceKey);
  const platform::Logger themes(environment.logSubsystem, "themes");
  const platform::Logger timing(environment.logSubsystem, "timing");
  themes.notice("Automated apply requested for theme {}", {platform::pub(*themeID)});

  const std::stop_token cancellation = environment.cancellation;
  co_await environment.waitForStartupReapply();
  // The stop token is checked again after every co_await because a stop may have been requested
  // while the coroutine was suspended.
  if (cancellation.stop_requested()) co_return;
  co_await rules::awaiting::SleepOnMainActor(*environment.clock, kAutomatedApplySettleDelay);
  if (cancellation.stop_requested()) co_return;

  // The deadline is counted from here, so the startup reapply and the settle delay do not use up
  // any of it.
  const std::chrono::nanoseconds deadline = environment.now() + kAutomatedApplyDeadline;
  for (;;) {
    // The time is tested before the lookup, so a theme that appears only once the deadline is
    // reached is no longer applied.
    if (!(environment.now() < deadline)) {
      themes.error("Automated apply gave up: theme {} not available", {platform::pub(*themeID)});
      co_return;
    }
    // A theme that is found while another theme phase is active is not applied yet; polling
    // continues until both conditions hold in the same pass. No co_await separates this test from
    // applyTheme, so the coroutine cannot be suspended between them.
    if (std::optional<library::RemoteTheme> theme = targets.findTheme(*themeID);
        theme && !targets.isThemePhaseActive()) {
      timing.debug("Theme {} automated click", {platform::pub(*themeID)});
      targets.applyTheme(*theme);
      co_return;
    }
    co_await rules::awaiting::SleepOnMainActor(*environment.clock, kAutomatedApplyPollInterval);
    if (cancellation.stop_requested()) co_return;
  }
}

// The returned closure keeps copies of all arguments and builds new targets and a new environment
// on each call, but the once-only flag is shared, so a second call ends at once. The closure is
// not a coroutine itself: the task owns what it was given and does not refer back to the closure's
// captures.
std::function<QCoro::Task<void>(std::stop_token cancellation)> liveAutomatedThemeApply(
    std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    std::shared_ptr<rules::AppearanceStore> appearanceStore, std::shared_ptr<library::IconStorage> iconStorage,
    std::optional<std::string> bundleIdentifier, platform::Paths paths,
    std::shared_ptr<platform::UserDefaults> standardDefaults) {
  return [=](std::stop_token cancellation) {
    return runAutomatedThemeApply(
        AutomatedThemeApplyTargets::live(catalog::MarketplaceStore::shared(), themeActions, appearanceStore,
                                         iconStorage),
        AutomatedThemeApplyEnvironment::live(bundleIdentifier, paths, standardDefaults, std::move(cancellation)));
  };
}

}  // namespace quillet::ui
