#pragma once
// One daemon request on its own serial state queue: a fresh connection per attempt, the health handshake and
// the protocol-version decision (proceed, one graceful restart of a daemon of versions 2 to 16, or reject),
// one recovery restart when the first connection fails before the operation, the operation under its
// timeout, and exactly one result. Every event (handler, reply, timeout) is compared with the active attempt's
// token and the finished flag before it acts, so late events of closed attempts have no effect.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/Dispatch.h"
#include "systemicons/helperclient/HelperXpcConnection.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::systemicons {

enum class PrivilegedHelperUpgradeAction { proceed, gracefulRestart, reject };

class PrivilegedHelperConnectionRequest final : public std::enable_shared_from_this<PrivilegedHelperConnectionRequest> {
 public:
  enum class RestartStage { none, graceful };
  using Result = std::optional<platform::Error>;  // none: success
  using Reply = std::function<void(std::optional<platform::Error>)>;
  using Operation = std::function<void(HelperProxy proxy, Reply reply)>;

  struct Configuration {
    std::string helperRequirement;
    std::string expectedHealthResponse;
    double connectionTimeout = 30.0;
    double operationTimeout = 120.0;
    double reconnectDelay = 0.5;
    double callTimeout = 180.0;
    std::shared_ptr<HelperServiceManager> serviceManager;  // opens the connection of every attempt
    std::function<std::optional<std::string>()> currentFingerprint;
    std::function<void(const std::string&)> markVerified;
    std::function<bool()> shouldRecommendSystemRestart;
    Operation operation;
    std::function<void(Result)> completion;
  };

  static std::shared_ptr<PrivilegedHelperConnectionRequest> make(Configuration configuration);
  void start();

  static PrivilegedHelperUpgradeAction upgradeAction(const std::string& health, const std::string& expected,
                                                     RestartStage stage);

 private:
  explicit PrivilegedHelperConnectionRequest(Configuration configuration);

  void scheduleTimeout(std::string message, double seconds);
  void connect();
  std::shared_ptr<HelperXpcConnection> openConnection(std::int64_t token, const char* invalidatedText,
                                                      const char* interruptedText);
  void handleHealthReply(std::int64_t token, HelperProxy proxy, std::optional<std::string> health,
                         std::optional<platform::Error> error);
  void runOperation(std::int64_t token, HelperProxy proxy);
  void handleGracefulRestartReply(std::int64_t token, std::optional<platform::Error> error);
  void connectionFailed(std::int64_t token, const std::string& message);
  // The daemon refused this user (not root, not in the admin group).
  void userNotAuthorised(std::int64_t token);
  void recoveryRestart(std::int64_t token);
  void reconnect(std::int64_t token);
  void closeConnection(std::int64_t token);
  void finish(Result result);
  void fail(PrivilegedHelperFailure failure) { finish(privilegedHelperNSError(failure)); }
  // Runs body on the state queue with the request held strongly (replies) or weakly (handlers, timeouts).
  void onStateQueue(std::function<void(PrivilegedHelperConnectionRequest&)> body);
  std::function<void(std::function<void(PrivilegedHelperConnectionRequest&)>)> weakOnStateQueue();

  Configuration configuration_;
  std::shared_ptr<platform::DispatchQueue> stateQueue_;
  std::shared_ptr<PrivilegedHelperConnectionRequest> keepAlive_;
  std::shared_ptr<bool> timeoutCancelled_;
  std::shared_ptr<HelperXpcConnection> activeConnection_;
  std::optional<std::int64_t> activeToken_;
  std::int64_t nextToken_ = 0;
  bool healthHandled_ = false;
  bool hasReceivedHealthResponse_ = false;
  bool operationStarted_ = false;
  RestartStage restartStage_ = RestartStage::none;
  std::optional<std::int64_t> gracefulRestartToken_;
  std::optional<std::int64_t> recoveryRestartToken_;
  bool finished_ = false;
};

}  // namespace quillet::systemicons
