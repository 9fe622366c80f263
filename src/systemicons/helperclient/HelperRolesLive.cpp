// The live classes of the helper client's roles over the running process (the service manager's is in
// ServiceManagementDaemonService.cpp).
#include <time.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/helperclient/HelperRoles.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

namespace quillet::systemicons {

namespace {

class LiveHelperClock final : public HelperClock {
 public:
  double monotonicNow() override { return monotonicSeconds(); }
  double wallNow() override {
    // The count is kept as a double, so fractions of a second survive. This clock can jump when
    // the system time is set, which is why intervals are measured with monotonicNow() instead.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// The application's main executor.
class LiveMainThreadAccess final : public MainThreadAccess {
 public:
  bool isMainThread() override { return platform::MainExecutor::shared().isMainThread(); }
  void runOnMainThread(const std::function<void()>& body) override {
    auto& main = platform::MainExecutor::shared();
    // Posting from the main thread and then waiting would block the very thread that has to run
    // the body, so there it is called directly.
    if (main.isMainThread()) {
      body();
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because this frame stays in place until finished.wait()
    // returns, which needs set_value() to have run. A body that throws would skip set_value().
    main.post([&] {
      body();
      done.set_value();
    });
    finished.wait();
  }
};

class LiveHelperHostSystem final : public HelperHostSystem {
 public:
  std::optional<std::string> bootSession() override {
    // The kernel's boot time: now on the real-time clock minus the time since boot.
    timespec boot{};
    timespec realtime{};
    // CLOCK_BOOTTIME also counts time spent suspended, so sleeping and waking does not shift the
    // computed boot time. If either clock cannot be read there is no session at all.
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &realtime) != 0) {
      return std::optional<std::string>();
    }
    // The nanosecond parts may subtract to a negative number, which the sum absorbs. Real time
    // 1000 s + 200000000 ns less 400 s + 700000000 ns gives 599500000000 ns; adding half a second
    // and dividing yields 600, so the session is "600:0".
    std::int64_t nanoseconds = (realtime.tv_sec - boot.tv_sec) * 1000000000ll + (realtime.tv_nsec - boot.tv_nsec);
    // Rounded to whole seconds so that clock adjustments between two reads do not change the session.
    const std::int64_t seconds = (nanoseconds + 500000000ll) / 1000000000ll;
    return std::optional<std::string>(std::to_string(seconds) + ":0");
  }
  void runTool(const std::string& executable, const std::vector<std::string>& arguments) override {
    std::string line = executable;
    // Arguments are joined by single spaces without quoting, so the log line does not show where
    // an argument containing spaces begins or ends.
    for (const auto& argument : arguments) line += " " + argument;
    platform::Logger(platform::MainBundle::identifierOrFallback(), "icons")
        .notice("System tool run (recorded, not executed on this platform): {}", {platform::pub(line)});
  }
};

// The application identity's computation for a fixed home directory and folders.
class FixedHomeTargetGenerations final : public TargetGenerations {
 public:
  FixedHomeTargetGenerations(platform::Paths paths, std::filesystem::path home)
      : paths_(std::move(paths)), home_(std::move(home)) {}

  std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) override {
    return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier, home_.string(), paths_);
  }

 private:
  // Both members are const and set at construction, so calls from several threads can read them
  // without a lock.
  const platform::Paths paths_;
  const std::filesystem::path home_;
};

}  // namespace

std::shared_ptr<TargetGenerations> applicationGenerationsOf(platform::Paths paths, std::filesystem::path home) {
  return std::make_shared<FixedHomeTargetGenerations>(std::move(paths), std::move(home));
}

std::shared_ptr<HelperClock> liveHelperClock() { return std::make_shared<LiveHelperClock>(); }
std::shared_ptr<MainThreadAccess> liveMainThreadAccess() { return std::make_shared<LiveMainThreadAccess>(); }
std::shared_ptr<HelperHostSystem> liveHelperHostSystem() { return std::make_shared<LiveHelperHostSystem>(); }

}  // namespace quillet::systemicons
