#pragma once
// Fakes of the helper client's roles (HelperRoles.h), the bridge roles (SupportRoles.h) and the system version: each records its calls and returns what the test scripted.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/XpcConnection.h"
#include "systemicons/helperclient/HelperDaemonService.h"
#include "systemicons/restore/RestoreRoles.h"

namespace quillet::systemicons::testing {

// The scripted daemon service, and connections to the scripted daemon's socket that accept any peer.
class FakeHelperServiceManager final : public HelperServiceManager {
 public:
  FakeHelperServiceManager(std::shared_ptr<HelperDaemonService> service, std::filesystem::path socket)
      : service_(std::move(service)), socket_(std::move(socket)) {}

  std::shared_ptr<HelperDaemonService> daemonService() override { return service_; }
  std::unique_ptr<platform::xpc::Connection> connect(const std::string& requirement,
                                                    platform::xpc::Interface interface) override {
    {
      std::lock_guard lock(mutex_);
      requirements_.push_back(requirement);
    }
    return platform::xpc::Connection::connect(socket_, std::move(interface), [](const platform::xpc::PeerIdentity&) {
      return std::optional<std::string>();  // any peer
    });
  }

  // The requirement of every connection opened, in order.
  std::vector<std::string> requirements() {
    std::lock_guard lock(mutex_);
    return requirements_;
  }

 private:
  const std::shared_ptr<HelperDaemonService> service_;
  const std::filesystem::path socket_;
  std::mutex mutex_;
  std::vector<std::string> requirements_;
};

// One test clock for both clocks; a sleep advances it at once and is recorded.
class FakeHelperClock final : public HelperClock {
 public:
  double monotonicNow() override { return now.load(); }
  double wallNow() override { return now.load(); }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    now = now.load() + seconds;
  }

  void advance(double seconds) { now = now.load() + seconds; }
  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clearSleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

  std::atomic<double> now{1000.0};

 private:
  std::mutex mutex_;
  std::vector<double> sleeps_;
};

// A main thread the test declares: the calling thread counts as the main one while onMainThread is set; bodies
// run inline.
class FakeMainThreadAccess final : public MainThreadAccess {
 public:
  bool isMainThread() override { return onMainThread.load(); }
  void runOnMainThread(const std::function<void()>& body) override { body(); }

  std::atomic<bool> onMainThread{false};
};

// A scripted boot session, and tool runs recorded instead of run.
class FakeHelperHostSystem final : public HelperHostSystem {
 public:
  std::optional<std::string> bootSession() override {
    std::lock_guard lock(mutex_);
    return session;
  }
  void runTool(const std::string& executable, const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> line = {executable};
    line.insert(line.end(), arguments.begin(), arguments.end());
    toolRuns_.push_back(line);
  }

  // Every run: the executable, then its arguments.
  std::vector<std::vector<std::string>> toolRuns() {
    std::lock_guard lock(mutex_);
    return toolRuns_;
  }

  std::optional<std::string> session = std::string("1700000000:0");

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> toolRuns_;
};

// A bridge the test scripts: replacement and legacy store units are the scripted answers (units, or an error
// when none is scripted), the ownership proof passes as scripted and reports the scripted progress to the
// handler installed last; every call is recorded.
class ScriptedIconServicesBridge final : public IconServicesBridge {
 public:
  struct Progress {
    std::string stage;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
  };

  std::optional<iconservices::StoreUnitRequest> replacementStoreUnits(const iconservices::BridgeImage*,
                                                                      const std::optional<iconservices::BridgeURL>&,
                                                                      const std::optional<std::string>&,
                                                                      platform::Error* error) override {
    std::lock_guard lock(mutex_);
    ++replacementCalls;
    return answer(replacementUnits, error);
  }
  std::optional<iconservices::StoreUnitRequest> legacyRestoreAuthorization(const iconservices::BridgeImage* image,
                                                                           const std::string&,
                                                                           const nlohmann::json& storeUnitSlots,
                                                                           platform::Error* error) override {
    std::lock_guard lock(mutex_);
    receivedSlots = storeUnitSlots;
    receivedSize = image ? image->bitmap.size() : QSize();
    return answer(legacyUnits, error);
  }
  bool prewarmOwnershipProof() override {
    iconservices::OwnershipProofProgressHandler handler;
    std::optional<Progress> reported;
    bool passes = false;
    {
      std::lock_guard lock(mutex_);
      ++proofRuns;
      handler = handler_;
      reported = progressDuringProof;
      passes = proofPasses;
    }
    if (handler && reported) handler(reported->stage, reported->completed, reported->total);
    return passes;
  }
  void setOwnershipProofTimeBudget(double seconds) override {
    std::lock_guard lock(mutex_);
    budget = seconds;
  }
  void setOwnershipProofProgressHandler(iconservices::OwnershipProofProgressHandler handler) override {
    std::lock_guard lock(mutex_);
    ++handlersInstalled;
    handler_ = std::move(handler);
  }

  // The script (set before the calls) and the record (read after them).
  std::optional<iconservices::StoreUnitRequest> replacementUnits;
  std::optional<iconservices::StoreUnitRequest> legacyUnits;
  platform::Error failure{"orvex.Quillet.IconServices", 1, {}, "not scripted"};
  bool proofPasses = false;
  std::optional<Progress> progressDuringProof;
  int replacementCalls = 0;
  int proofRuns = 0;
  int handlersInstalled = 0;
  std::optional<double> budget;
  nlohmann::json receivedSlots;
  QSize receivedSize;

 private:
  std::optional<iconservices::StoreUnitRequest> answer(const std::optional<iconservices::StoreUnitRequest>& units,
                                                       platform::Error* error) {
    if (!units) *error = failure;
    return units;
  }

  std::mutex mutex_;
  iconservices::OwnershipProofProgressHandler handler_;
};

// Counts the progress reports and clears.
class RecordingOwnershipProofProgress final : public OwnershipProofProgressReport {
 public:
  void report(const std::string&, std::uint64_t, std::uint64_t) override { ++reports; }
  void scheduleClear() override { ++clears; }

  std::atomic<int> reports{0};
  std::atomic<int> clears{0};
};

// Scales the legacy image to 512 × 512 as the rasteriser does, without drawing.
class ScalingLegacyImageNormalizer final : public LegacyImageNormalizer {
 public:
  QImage normalizeLegacyRecoveryImage(const QImage& image) override { return image.scaled(512, 512); }
};

// One operating-system version for the whole test.
class FixedOperatingSystemVersion final : public SystemVersion {
 public:
  explicit FixedOperatingSystemVersion(std::string version) : version_(std::move(version)) {}
  std::string operatingSystemVersion() override { return version_; }

 private:
  const std::string version_;
};

// Application generations the test scripts: the answers in order, then the standing one; every read recorded.
// beforeAnswer (when set) runs outside the lock with the read's number (from 1) before the answer is returned,
// for a test that plays another writer at that moment.
class ScriptedApplicationGenerations final : public TargetGenerations {
 public:
  explicit ScriptedApplicationGenerations(std::string standing) : standing_(std::move(standing)) {}

  std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) override {
    std::string answer;
    std::function<void(int)> hook;
    int read = 0;
    {
      std::lock_guard lock(mutex_);
      reads_.emplace_back(applicationURL, bundleIdentifier);
      read = static_cast<int>(reads_.size());
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.erase(answers_.begin());
      } else {
        answer = standing_;
      }
      hook = beforeAnswer_;
    }
    if (hook) hook(read);
    return answer;
  }

  void script(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void setBeforeAnswer(std::function<void(int read)> hook) {
    std::lock_guard lock(mutex_);
    beforeAnswer_ = std::move(hook);
  }
  // Every read: the application URL and the bundle identifier.
  std::vector<std::pair<std::string, std::string>> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  const std::string standing_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::function<void(int)> beforeAnswer_;
  std::vector<std::pair<std::string, std::string>> reads_;
};

}  // namespace quillet::systemicons::testing
