#pragma once
// The setup banner: which of the two grants only the user can give (approval of the privileged daemon, the
// App Management permission) the main window asks for, the button that opens the matching System Settings
// pane, and the polls that make the banner go away once the grant is there. The App Management probe sets and
// removes a harmless extended attribute on another application's bundle.
//
// Everything runs on the main thread; `schedule` delivers its callbacks there, so no lock is needed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

struct SetupGuidePolicy {
  enum class BannerReason { helperApproval, appManagement };
};

class AppManagementAuthorizationProbe final {
 public:
  struct Outcome {
    enum class Kind { authorized, denied, noTarget, failed };
    Kind kind = Kind::failed;
    std::string message;  // failed only
    static Outcome authorized() { return {Kind::authorized, {}}; }
    static Outcome denied() { return {Kind::denied, {}}; }
    static Outcome noTarget() { return {Kind::noTarget, {}}; }
    static Outcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const Outcome&) const = default;
  };

  static constexpr const char* kProbeAttribute = "orvex.Quillet.setup-probe";

  // Probes the first writable application bundle of the directory (by name, Finder order) other than the own one.
  static Outcome run(const std::filesystem::path& applicationsDirectory, const std::filesystem::path& ownBundle);
  static Outcome probe(const std::filesystem::path& application);
};

class SetupGuideController final : public std::enable_shared_from_this<SetupGuideController> {
 public:
  using BannerReason = SetupGuidePolicy::BannerReason;

  struct Dependencies {
    std::function<bool()> installedForPrivilegedOperations;
    std::function<SetupGuideHelperStatus()> helperStatus;
    std::function<void()> openLoginItemsSettings;
    std::function<void()> openAppManagementSettings;
    std::function<AppManagementAuthorizationProbe::Outcome()> probeAppManagement;
    std::function<void(double delaySeconds, std::function<void()> callback)> schedule;

    // The live ones: the shared manager, the service manager's Login Items request, the System Settings
    // links recorded in the log, the probe of the Applications folder and the main executor.
    static Dependencies live();
  };

  static constexpr double helperPollInterval = 1.0;
  static constexpr double appManagementPollInterval = 2.0;
  static constexpr int appManagementPollLimit = 150;

  static SetupGuideController& shared();
  static std::shared_ptr<SetupGuideController> make(Dependencies dependencies);

  std::optional<BannerReason> bannerReason() const { return bannerReason_; }
  // Called whenever bannerReason changes (the window's banner observes it).
  void setBannerObserver(std::function<void(std::optional<BannerReason>)> observer) { observer_ = std::move(observer); }

  bool helperApprovalPending() const { return helperApprovalPending_; }
  bool appManagementDenied() const { return appManagementDenied_; }
  std::int64_t helperPollGeneration() const { return helperPollGeneration_; }
  std::int64_t appManagementPollGeneration() const { return appManagementPollGeneration_; }

  void refreshBanner();
  void markHelperApprovalPending();
  void reportAppManagementDenied();
  void performBannerAction();
  void pollHelperApproval(std::int64_t generation);
  void pollAppManagement(std::int64_t generation, int remainingAttempts);

 private:
  explicit SetupGuideController(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}
  void setBannerReason(std::optional<BannerReason> reason);
  std::int64_t nextGeneration(std::int64_t& counter);
  void scheduleHelperPoll(std::int64_t generation);
  void scheduleAppManagementPoll(std::int64_t generation, int remainingAttempts);

  Dependencies dependencies_;
  std::optional<BannerReason> bannerReason_;
  std::function<void(std::optional<BannerReason>)> observer_;
  bool helperApprovalPending_ = false;
  bool appManagementDenied_ = false;
  std::int64_t helperPollGeneration_ = 0;
  std::int64_t appManagementPollGeneration_ = 0;
};

}  // namespace quillet::systemicons
