/*
 * Decides which grant the setup banner asks for and runs the polls that take it down again. Two
 * flags record what is outstanding, and refreshBanner derives the banner from them, the install
 * location and the helper status. Each poll chain carries a generation number; starting a new
 * chain raises the counter, and callbacks of the older one then return without effect. The probe
 * finds out about App Management by really writing and removing an attribute on another
 * application's bundle.
 */
#include "systemicons/helperclient/SetupGuide.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/DirectoryListing.h"
#include "platform/Dispatch.h"
#include "platform/FileSystemCalls.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/Xattr.h"
#include "platform/URLOpener.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "systemicons/helperclient/ApplicationPathText.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
using Outcome = AppManagementAuthorizationProbe::Outcome;

namespace {

// Only the two permission codes count as a refusal. Any other code, such as ENOSPC, becomes a
// failure carrying the system's text.
Outcome failureOutcome(int code, const std::string& verb) {
  if (code == EPERM || code == EACCES) return Outcome::denied();
  return Outcome::failed("Couldn\u2019t " + verb + " the probe attribute: " + std::strerror(code) + ".");
}

}  // namespace

Outcome AppManagementAuthorizationProbe::probe(const fs::path& application) {
  int fd;
  do {
    // O_NOFOLLOW makes a bundle path that is itself a symbolic link fail to open, so the attribute
    // can't land on the link's target.
    fd = ::open(application.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A failed open is reported as failed whatever the code; denied comes only from the attribute
  // calls.
  if (fd < 0) return Outcome::failed("Couldn\u2019t open " + application.filename().string() + ".");
  const std::string name = platform::xattr::linuxName(kProbeAttribute);
  const unsigned char value = 0x01;
  Outcome outcome = Outcome::authorized();
  // Flags of 0 mean create or replace, so an attribute left by an earlier run is no obstacle.
  // Removal is tried only after a successful write, and errno is read before close can change it.
  if (platform::filecalls::fsetxattr(fd, name.c_str(), &value, 1, 0) != 0) {
    outcome = failureOutcome(errno, "write");
  } else if (platform::filecalls::fremovexattr(fd, name.c_str()) != 0) {
    outcome = failureOutcome(errno, "clean up");
  }
  ::close(fd);
  return outcome;
}

Outcome AppManagementAuthorizationProbe::run(const fs::path& applicationsDirectory, const fs::path& ownBundle) {
  // A directory that can't be listed counts as empty and ends in noTarget.
  auto names = platform::visibleEntryNames(applicationsDirectory.string()).value_or(std::vector<std::string>{});
  std::erase_if(names, [](const std::string& name) { return fs::path(name).extension() != ".app"; });
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return platform::unicode::localizedStandardCompare(a, b) < 0;
  });
  const std::string own = standardizedPath(ownBundle);
  for (const auto& name : names) {
    const fs::path candidate = applicationsDirectory / name;
    if (standardizedPath(candidate) == own) continue;
    std::error_code error;
    // The error_code overload keeps an entry that has just vanished from throwing; it is skipped
    // like one that isn't writable.
    if (!fs::is_directory(candidate, error) || ::access(candidate.c_str(), W_OK) != 0) continue;
    // The first suitable bundle decides the result; a failure there does not move on to the next
    // one.
    return probe(candidate);
  }
  return Outcome::noTarget();
}

SetupGuideController::Dependencies SetupGuideController::Dependencies::live() {
  Dependencies dependencies;
  dependencies.installedForPrivilegedOperations = [] {
    return PrivilegedHelperManager::shared().isApplicationAtInstallLocation();
  };
  dependencies.helperStatus = [] { return PrivilegedHelperManager::shared().helperStatus(); };
  dependencies.openLoginItemsSettings = [] {
    const std::string text = platform::servicemanagement::openSystemSettingsLoginItems(platform::Paths::fromEnvironment());
    platform::Logger(platform::MainBundle::identifierOrFallback(), "app")
        .notice("Login Items settings requested: {}", {platform::pub(text)});
  };
  dependencies.openAppManagementSettings = [] {
    // There is no System Settings here: the workspace's opener records the link the guide opens.
    platform::URLOpener::shared().open(
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles");
  };
  dependencies.probeAppManagement = [] {
    return AppManagementAuthorizationProbe::run(platform::Paths::fromEnvironment().applications(),
                                                PrivilegedHelperManager::shared().environment().bundleURL);
  };
  dependencies.schedule = [](double delay, std::function<void()> callback) {
    // Created once and never deleted, so no destructor runs on the timer queue at exit.
    static auto* timers = new platform::DispatchQueue("orvex.Quillet.setup-guide-timers");
    // The delay is in seconds, so 2.0 becomes 2000 ms. The timer queue only waits; the callback is
    // posted to the main executor, where the controller's unlocked state may be touched.
    timers->asyncAfter(std::chrono::milliseconds(static_cast<std::int64_t>(delay * 1000.0)),
                       [callback = std::move(callback)] { platform::MainExecutor::shared().post(callback); });
  };
  return dependencies;
}

SetupGuideController& SetupGuideController::shared() {
  static const std::shared_ptr<SetupGuideController> controller = make(Dependencies::live());
  return *controller;
}

std::shared_ptr<SetupGuideController> SetupGuideController::make(Dependencies dependencies) {
  // The constructor is private, so make_shared can't reach it. The controller has to be owned by a
  // shared_ptr, or weak_from_this would give the polls an empty pointer.
  return std::shared_ptr<SetupGuideController>(new SetupGuideController(std::move(dependencies)));
}

void SetupGuideController::setBannerReason(std::optional<BannerReason> reason) {
  // Polls refresh repeatedly, so the observer is told only of real changes. The field is set
  // first, so an observer that reads it sees the new reason.
  if (bannerReason_ == reason) return;
  bannerReason_ = reason;
  if (observer_) observer_(bannerReason_);
}

std::int64_t SetupGuideController::nextGeneration(std::int64_t& counter) {
  // Incrementing a signed maximum is undefined, and a repeated number could revive an old chain.
  if (counter == std::numeric_limits<std::int64_t>::max()) throw std::overflow_error("poll generation overflow");
  return ++counter;
}

// The order of the tests is the priority: no banner outside the install location, then helper
// approval, then App Management. Leaving the install location hides the banner but keeps the
// flags.
void SetupGuideController::refreshBanner() {
  if (helperApprovalPending_ && dependencies_.helperStatus() == SetupGuideHelperStatus::enabled) {
    helperApprovalPending_ = false;
  }
  const bool installed = dependencies_.installedForPrivilegedOperations();
  const auto status = dependencies_.helperStatus();
  if (!installed) return setBannerReason(std::nullopt);
  // The status was read a second time, so an approval arriving between the two reads already drops
  // this reason, while the flag waits for the next refresh.
  if (helperApprovalPending_ && status != SetupGuideHelperStatus::enabled) {
    return setBannerReason(BannerReason::helperApproval);
  }
  if (appManagementDenied_) return setBannerReason(BannerReason::appManagement);
  setBannerReason(std::nullopt);
}

void SetupGuideController::scheduleHelperPoll(std::int64_t generation) {
  std::weak_ptr<SetupGuideController> weak = weak_from_this();
  dependencies_.schedule(helperPollInterval, [weak, generation] {
    if (auto self = weak.lock()) self->pollHelperApproval(generation);
  });
}

void SetupGuideController::scheduleAppManagementPoll(std::int64_t generation, int remainingAttempts) {
  std::weak_ptr<SetupGuideController> weak = weak_from_this();
  dependencies_.schedule(appManagementPollInterval, [weak, generation, remainingAttempts] {
    if (auto self = weak.lock()) self->pollAppManagement(generation, remainingAttempts);
  });
}

void SetupGuideController::markHelperApprovalPending() {
  helperApprovalPending_ = true;
  refreshBanner();
  // The banner differs when the application is not at its install location or the helper is
  // already enabled; then no pane opens and no poll starts.
  if (bannerReason_ != BannerReason::helperApproval) return;
  dependencies_.openLoginItemsSettings();
  // Retires any running chain: with chain 3 active this gives 4, and the next callback of 3 stops
  // at its first test.
  const auto generation = nextGeneration(helperPollGeneration_);
  // The approval may have come while settings were being opened; the refresh then clears the flag
  // and no poll is needed.
  if (helperApprovalPending_) refreshBanner();
  if (helperApprovalPending_) scheduleHelperPoll(generation);
}

void SetupGuideController::reportAppManagementDenied() {
  appManagementDenied_ = true;
  refreshBanner();
  // When helper approval outranks it, the refusal is only remembered; the pane and the poll wait
  // for performBannerAction once the banner shows this reason.
  if (bannerReason_ != BannerReason::appManagement) return;
  dependencies_.openAppManagementSettings();
  const auto generation = nextGeneration(appManagementPollGeneration_);
  if (appManagementDenied_) scheduleAppManagementPoll(generation, appManagementPollLimit);
}

void SetupGuideController::performBannerAction() {
  if (!bannerReason_) return;
  if (*bannerReason_ == BannerReason::appManagement) {
    dependencies_.openAppManagementSettings();
    const auto generation = nextGeneration(appManagementPollGeneration_);
    // Pressing the button starts again with the full count: 150 attempts at 2 second intervals,
    // about five minutes.
    if (appManagementDenied_) scheduleAppManagementPoll(generation, appManagementPollLimit);
    return;
  }
  dependencies_.openLoginItemsSettings();
  const auto generation = nextGeneration(helperPollGeneration_);
  if (helperApprovalPending_) refreshBanner();
  if (helperApprovalPending_) scheduleHelperPoll(generation);
}

// Has no attempt limit: the chain goes on each second until the flag clears or a newer generation
// takes over.
void SetupGuideController::pollHelperApproval(std::int64_t generation) {
  if (helperPollGeneration_ != generation || !helperApprovalPending_) return;
  refreshBanner();
  if (helperApprovalPending_) scheduleHelperPoll(generation);
}

void SetupGuideController::pollAppManagement(std::int64_t generation, int remainingAttempts) {
  // A callback already scheduled can't be cancelled, so a stale one is recognised here, before it
  // touches another bundle.
  if (appManagementPollGeneration_ != generation || !appManagementDenied_) return;
  const auto outcome = dependencies_.probeAppManagement();
  if (outcome.kind == Outcome::Kind::authorized) {
    appManagementDenied_ = false;
    refreshBanner();
    return;
  }
  // No application to probe proves nothing: the refusal stands and the chain goes on like a refusal.
  if (appManagementPollGeneration_ == generation && remainingAttempts >= 2 && appManagementDenied_) {
    // The count includes the current attempt: 150 leads to 149 and so on, and the poll entered
    // with 1 probes a last time without scheduling another. The flag and the banner then stay as
    // they are.
    scheduleAppManagementPoll(generation, remainingAttempts - 1);
  }
}

}  // namespace quillet::systemicons
