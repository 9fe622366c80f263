#pragma once
// HelperService: the one object behind the daemon's listener. Every request except the health check runs on
// one serial operation queue in arrival order; each request is answered exactly once through its HelperReply.
// After a restart has been scheduled, gated requests are answered "Quillet Helper is restarting.", and the
// process ends with status 0 about 0.2 s after the restart replied; requests still waiting at that moment are
// answered the same before it ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "helper/daemon/ConflictingDaemons.h"
#include "helper/daemon/DaemonStores.h"
#include "platform/Dispatch.h"
#include "platform/XpcConnection.h"

namespace quillet::helper::daemon {

inline constexpr const char* kOperationQueueLabel = "orvex.Quillet.IconHelper.icon-cache";

// One-shot reply guard: the first complete() calls the callback (outside the lock); later ones are dropped.
class HelperReply final {
 public:
  using Callback = std::function<void(platform::xpc::Array)>;
  explicit HelperReply(Callback callback) : callback_(std::move(callback)) {}
  // True when this call delivered the reply.
  bool complete(platform::xpc::Array value);
  bool completed() const;

 private:
  Callback callback_;
  mutable std::mutex lock_;
  bool completed_ = false;
};

struct HelperServiceOptions {
  std::string healthResponse;
  std::shared_ptr<DaemonStores> stores;
  std::shared_ptr<LaunchctlRunner> launchctl;
  // Whether "/Library/LaunchDaemons/<label>.plist" exists.
  std::function<bool(const std::string& label)> launchDaemonPlistExists;
  std::function<uid_t()> effectiveUid = [] { return ::geteuid(); };
  // Ends the process with status 0 (tests observe it instead).
  std::function<void()> exitProcess;
  std::chrono::milliseconds restartDelay = std::chrono::milliseconds(200);
};

class HelperService final : public std::enable_shared_from_this<HelperService> {
 public:
  explicit HelperService(HelperServiceOptions options);
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // The listener's request handler: arguments already match the interface's slots and allowed classes.
  void handle(const std::string& selector, platform::xpc::Array arguments, platform::xpc::ReplyHandle reply);
  // The same with a plain reply callback (tests, and the handler above).
  void handle(const std::string& selector, platform::xpc::Array arguments, HelperReply::Callback reply);

  platform::DispatchQueue& operationQueue() { return *queue_; }

 private:
  std::shared_ptr<HelperReply> guard(HelperReply::Callback callback, std::size_t slots);
  // Submits the work of one request. Whatever the work throws is caught there: the request is answered with
  // the internal failure (unless it was answered already), the failure is logged, and the queue goes on.
  void enqueue(const std::shared_ptr<HelperReply>& guard, std::size_t slots, const std::string& selector,
               std::function<void()> work);
  void handleRequest(const std::string& selector, platform::xpc::Array arguments, HelperReply::Callback reply);
  void frontHalf(const std::string& selector, platform::xpc::Array& arguments,
                 const std::shared_ptr<HelperReply>& guard, std::size_t slots);
  void answerInternalFailure(const std::shared_ptr<HelperReply>& guard, std::size_t slots, const char* where,
                             const std::string& selector);
  void reply(const std::shared_ptr<HelperReply>& guard, platform::xpc::Array value);
  void replyError(const std::shared_ptr<HelperReply>& guard, const platform::Error& error, std::size_t slots);
  // Restart gate: true (and replied) when a restart is scheduled.
  bool gated(const std::shared_ptr<HelperReply>& guard, std::size_t slots);
  void endProcess();

  void inspect(const std::shared_ptr<HelperReply>& guard, const std::string& bundleIdentifier);
  void inventory(const std::shared_ptr<HelperReply>& guard);
  void reconcile(const std::shared_ptr<HelperReply>& guard, bool disable);
  std::optional<platform::Error> performIconCacheInstall(EntryMap entries, const std::string& bundleIdentifier,
                                                         const std::string& targetGenerationIdentifier,
                                                         const std::string& applicationPath);
  void beginMutation(const std::shared_ptr<HelperReply>& guard, const std::string& applicationPath,
                     const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     ApplicationFinderLayerMutationKind kind);
  void confirmMutation(const std::shared_ptr<HelperReply>& guard, const platform::xpc::Value& ticket);
  void retire(const std::shared_ptr<HelperReply>& guard, bool obsolete, bool authenticate,
              const std::string& bundleIdentifier, const std::vector<std::string>& uuids, const EntryMap& entries,
              const std::optional<std::string>& expectedTarget);

  HelperServiceOptions options_;
  std::unique_ptr<platform::DispatchQueue> queue_;
  bool restartScheduled_ = false;  // operationQueue only
  // Open guards, so that the exit can answer every request still waiting.
  std::mutex openLock_;
  bool exiting_ = false;
  std::map<std::shared_ptr<HelperReply>, std::size_t> open_;  // guard -> number of reply slots
};

}  // namespace quillet::helper::daemon
