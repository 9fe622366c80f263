#pragma once
// Dispatch stand-in: labelled serial queues, global concurrent queues by quality of service, the main
// executor, and one-shot completion boxes.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillet::platform {

enum class QualityOfService { userInteractive, userInitiated, defaultQoS, utility, background };

class DispatchQueue final {
 public:
  enum class Kind { serial, concurrent };
  // A serial queue runs one work item at a time in submission order on its own thread.
  explicit DispatchQueue(std::string label, Kind kind = Kind::serial);
  // Waits for queued work to finish, then stops the queue's threads.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;
  void async(std::function<void()> work);
  // Runs work on the queue and waits for it. Calling sync on a serial queue from that queue deadlocks on
  // macOS; here it is detected and reported with std::logic_error.
  void sync(std::function<void()> work);
  void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
  // True when called from work running on this queue.
  bool isCurrent() const;

  // Process-wide concurrent queues, one per quality of service.
  static DispatchQueue& global(QualityOfService qos);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Delivers work to the main thread (the main actor). The application installs a Qt-backed executor; tests of
// pure code install a ManualMainExecutor.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual bool isMainThread() const = 0;

  // The process-wide executor (a ManualMainExecutor bound to the first caller's thread until one is set).
  static MainExecutor& shared();
  static void setShared(std::shared_ptr<MainExecutor> executor);
};

// Queues posted work until the owner drains it. Its thread is the one that created it.
class ManualMainExecutor final : public MainExecutor {
 public:
  ManualMainExecutor();
  ~ManualMainExecutor() override;
  void post(std::function<void()> work) override;
  bool isMainThread() const override;
  // Runs everything posted so far (and what that posts), returns how many items ran.
  std::size_t runPending();
  // Runs posted work until predicate() is true or the timeout passes; true when predicate() held. The predicate is
  // also checked every few milliseconds while nothing is posted: another thread may make it true without posting.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A completion that calls through exactly once; later calls are ignored. Thread safe.
template <class... Args>
class OneShot final {
 public:
  explicit OneShot(std::function<void(Args...)> body) : body_(std::move(body)) {}
  // Returns true when this call was the one that went through.
  bool operator()(Args... args) {
    std::function<void(Args...)> body;
    {
      std::lock_guard lock(mutex_);
      if (!body_) return false;
      body = std::move(body_);
      body_ = nullptr;
    }
    body(std::forward<Args>(args)...);
    return true;
  }
  bool hasFired() const {
    std::lock_guard lock(mutex_);
    return !body_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> body_;
};

using BoolCompletionBox = OneShot<bool>;

}  // namespace quillet::platform
