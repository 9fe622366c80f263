/*
 * Turns file events under a set of roots into one debounced callback on the main actor. The
 * stream's closures run on its own queue, touch only a weak reference there and post to the main
 * executor, where all state of the monitor is read and changed. A generation number, raised
 * whenever a stream is ended, separates reports of the current stream from late ones.
 */
#include "rules/AppearanceRootMonitor.h"

#include <algorithm>

namespace quillet::rules {

AppearanceRootMonitor::AppearanceRootMonitor(std::shared_ptr<MainActorClock> clock,
                                             platform::MainExecutor* mainExecutor, StreamFactory factory)
    : clock_(clock ? std::move(clock) : std::make_shared<DispatchMainActorClock>(mainExecutor)),
      mainExecutor_(mainExecutor),
      factory_(std::move(factory)),
      presence_(std::make_shared<Presence>(Presence{this})) {
  if (!factory_) {
    factory_ = [](const std::vector<std::string>& paths, std::function<void()> deliver,
                  platform::FileEventStream::ReadyCallback ready) {
      return platform::FileEventStream::create(paths, {kLatency, kQueueLabel, std::move(ready), {}}, std::move(deliver));
    };
  }
}

AppearanceRootMonitor::~AppearanceRootMonitor() {
  // Dropped first, so that closures already posted find nothing to lock. The observer goes before
  // endStream, whose setReady(false) would otherwise call out during destruction.
  presence_.reset();
  readinessObserver_ = nullptr;
  if (debounceTask_) debounceTask_->cancel();
  endStream();
}

platform::MainExecutor& AppearanceRootMonitor::mainExecutor() const {
  return mainExecutor_ ? *mainExecutor_ : platform::MainExecutor::shared();
}

std::vector<std::string> AppearanceRootMonitor::normalizedPaths(std::vector<std::string> paths) {
  // Relative and empty paths go too, since neither starts with a slash. For example, {"/b", "a",
  // "/", "/a", "/b"} becomes {"/a", "/b"}.
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [](const std::string& path) { return !path.starts_with("/") || path == "/"; }),
              paths.end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void AppearanceRootMonitor::endStream() {
  // Raised before the stream is stopped, so a ready report already on its way no longer matches.
  ++generation_;
  setReady(false);
  if (!stream_) return;
  stream_->stop();
  stream_.reset();
}

void AppearanceRootMonitor::setReady(bool ready) {
  if (ready_ == ready) return;
  ready_ = ready;
  if (readinessObserver_) {
    auto observer = readinessObserver_;  // the observer may update or stop the monitor
    observer(ready);
  }
}

void AppearanceRootMonitor::streamReady(std::uint64_t generation, const std::optional<platform::Error>& failure) {
  // A report can also carry the current generation while no stream is held, when start threw after
  // the report was posted.
  if (generation != generation_ || !stream_) return;
  if (failure) {
    // The trees could not be watched: stale, as a stream that could not be made.
    stream_->stop();
    stream_.reset();
    setReady(false);
    return;
  }
  setReady(true);
}

void AppearanceRootMonitor::update(std::vector<std::string> paths, ChangeCallback onChange) {
  // Replaced even when the paths are the same. A pending change reads the callback only when it
  // fires, so it reaches the newest one.
  onChange_ = std::move(onChange);
  std::vector<std::string> normalized = normalizedPaths(std::move(paths));
  if (normalized == watchedPaths_) return;
  endStream();
  // Stored before the stream is made, so a failed attempt also counts as watched and the same
  // paths return early next time.
  watchedPaths_ = std::move(normalized);
  if (watchedPaths_.empty()) return;

  std::weak_ptr<Presence> weak = presence_;
  platform::MainExecutor* main = &mainExecutor();
  // Runs on the stream's queue: looks at the weak reference only, then hands over to the main actor.
  auto deliver = [weak, main] {
    if (weak.expired()) return;
    main->post([weak] {
      if (auto presence = weak.lock()) presence->monitor->scheduleDebouncedChange();
    });
  };
  // Read after endStream has raised it, so the value belongs to the new stream.
  const std::uint64_t generation = generation_;
  // Runs on the stream's queue as well, once the stream's first walk ended.
  auto ready = [weak, main, generation](std::optional<platform::Error> failure) {
    if (weak.expired()) return;
    main->post([weak, generation, failure = std::move(failure)] {
      if (auto presence = weak.lock()) presence->monitor->streamReady(generation, failure);
    });
  };
  std::unique_ptr<platform::FileEventStream> stream;
  try {
    stream = factory_(watchedPaths_, std::move(deliver), std::move(ready));
  } catch (...) {
    return;  // stale: the same paths are not tried again
  }
  if (!stream) return;
  try {
    stream->start();
  } catch (...) {
    stream->stop();
    return;
  }
  stream_ = std::move(stream);
}

void AppearanceRootMonitor::stop() {
  if (debounceTask_) debounceTask_->cancel();
  debounceTask_.reset();
  // Clearing the paths lets a later update with the same ones start a fresh stream.
  watchedPaths_.clear();
  onChange_ = nullptr;
  endStream();
}

void AppearanceRootMonitor::scheduleDebouncedChange() {
  // Each delivery restarts the wait: deliveries at 0, 500 and 1000 ms lead to one call at about
  // 2200 ms.
  if (debounceTask_) debounceTask_->cancel();
  std::weak_ptr<Presence> weak = presence_;
  debounceTask_ = clock_->schedule(kDebounce, [weak] {
    auto presence = weak.lock();
    if (!presence) return;
    AppearanceRootMonitor* monitor = presence->monitor;
    // The callback is empty when a delivery posted before stop scheduled this work after it.
    if (monitor->onChange_) {
      ChangeCallback callback = monitor->onChange_;  // the callback may update or stop the monitor
      callback();
    }
  });
}

}  // namespace quillet::rules
