#pragma once
// AppearanceRootMonitor: watches the rule roots and tells its owner, once things have settled, that something
// changed under them. One file event stream per set of paths (deliveries coalesced on the stream's own serial
// queue), then a debounce of 1.2 seconds on the main actor: deliveries that follow each other within that time
// end in one call of the change callback. The stream holds the monitor only weakly: a monitor that is gone
// gets no calls. update and stop run on the main actor, and so does the callback. The stream walks the trees
// on its own thread; the monitor is ready (every tree watched) once the stream said so, and a stream that
// could not watch its trees leaves the monitor stale as one that could not be made.
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/FileEventStream.h"
#include "rules/MainActorClock.h"

namespace quillet::rules {

class AppearanceRootMonitor final {
 public:
  using ChangeCallback = std::function<void()>;
  // Makes a stream over the paths that calls deliver on its own queue, and ready once when its first walk
  // ended; throws (or answers null) when it cannot be made. The monitor starts it.
  using StreamFactory = std::function<std::unique_ptr<platform::FileEventStream>(
      const std::vector<std::string>& paths, std::function<void()> deliver,
      platform::FileEventStream::ReadyCallback ready)>;

  static constexpr std::chrono::milliseconds kLatency{750};
  static constexpr std::chrono::milliseconds kDebounce{1200};
  static constexpr const char* kQueueLabel = "orvex.Quillet.appearance-root-monitor";

  // Absent clock: a DispatchMainActorClock on the executor; absent executor: the shared main executor; empty
  // factory: the inotify stream with the latency and queue label above.
  explicit AppearanceRootMonitor(std::shared_ptr<MainActorClock> clock = nullptr,
                                 platform::MainExecutor* mainExecutor = nullptr, StreamFactory factory = {});
  // Ends the stream and cancels a pending change.
  ~AppearanceRootMonitor();
  AppearanceRootMonitor(const AppearanceRootMonitor&) = delete;
  AppearanceRootMonitor& operator=(const AppearanceRootMonitor&) = delete;

  // Takes the callback; replaces the stream when the normalised paths (absolute, not "/", unique, sorted)
  // differ from the watched ones. A stream that cannot be made leaves nothing watched for that set of paths
  // until it changes or stop is called.
  void update(std::vector<std::string> paths, ChangeCallback onChange);
  // Ends all watching, cancels a pending change and forgets the callback.
  void stop();

  const std::vector<std::string>& watchedPaths() const { return watchedPaths_; }
  // True while a stream runs (false when idle or stale).
  bool isWatching() const { return stream_ != nullptr; }
  // True once the running stream watches every tree (its walk ended).
  bool isReady() const { return stream_ != nullptr && ready_; }
  // Called on the main actor whenever isReady() changes.
  void setReadinessObserver(std::function<void(bool ready)> observer) { readinessObserver_ = std::move(observer); }

  // The paths update watches for the given ones.
  static std::vector<std::string> normalizedPaths(std::vector<std::string> paths);

 private:
  struct Presence {
    AppearanceRootMonitor* monitor;
  };
  void scheduleDebouncedChange();
  void endStream();
  void streamReady(std::uint64_t generation, const std::optional<platform::Error>& failure);
  void setReady(bool ready);
  platform::MainExecutor& mainExecutor() const;

  std::unique_ptr<platform::FileEventStream> stream_;
  std::shared_ptr<ScheduledMainActorWork> debounceTask_;
  std::vector<std::string> watchedPaths_;
  ChangeCallback onChange_;
  std::shared_ptr<MainActorClock> clock_;
  platform::MainExecutor* mainExecutor_;
  StreamFactory factory_;
  std::shared_ptr<Presence> presence_;  // what deliveries reach the monitor through, weakly
  std::uint64_t generation_ = 0;        // of the current stream, so that a late report of an old one is ignored
  bool ready_ = false;
  std::function<void(bool)> readinessObserver_;
};

}  // namespace quillet::rules
