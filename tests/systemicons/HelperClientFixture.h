/*
 * Gives tests a real PrivilegedHelperManager whose surroundings are scripted. The fixture
 * constructor lays out and signs a bundle, derives the health string from the signed helper and
 * has the fake daemon answer with it. A test adjusts the scripts, starts the daemon itself and
 * hands an operation to run(), which blocks until the probe holds the manager's completion. The
 * service-manager fake is built with the scripted service and the daemon's socket path, which ties
 * both to the manager. Calls may arrive on other threads, so the records and counters sit behind
 * mutexes.
 */
#pragma once
// A signed application bundle installed at a temporary install location, a scripted daemon served over the
// real XPC stand-in, a scripted service-manager daemon service, and a manager wired to all three.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "contract/HelperProtocol.h"
#include "contract/SigningFixture.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "platform/XpcConnection.h"
#include "systemicons/helperclient/HelperDaemonService.h"
#include "systemicons/HelperRoleFakes.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons::testing {

namespace xpc = platform::xpc;
namespace sel = contract::selectors;
using namespace std::chrono_literals;

// Both the helper and the application bundle are signed with this team, so they agree on it unless
// a test signs one of them again.
inline const std::string kTeam = "7QHM4RKX2V";
// The helper identifier recurs as the launchd label, the signing identifier and the socket name,
// so a change has to be made in all of those places.
inline const std::string kHelperPlist = quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24");
inline const std::string kLaunchDaemonPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Label</key>"
    "<string>orvex.Quillet.IconHelper</string>\n</dict>\n</plist>\n";

// Ignores the peer's identity and returns an empty optional each time, so a test's result does not
// depend on which process connects.
inline std::optional<std::string> acceptAnyPeer(const xpc::PeerIdentity&) { return std::nullopt; }

// A service-manager daemon service whose answers the test scripts.
class ScriptedDaemonService final : public HelperDaemonService {
 public:
  // With statusSequence {0, 1} the first read returns 0 and drops it, and later reads return 1
  // because the last entry is never removed. The value read is also stored in currentStatus, so it
  // remains in force once the sequence is cleared.
  int status() override {
    std::lock_guard lock(mutex);
    ++statusReads;
    if (!statusSequence.empty()) {
      const int next = statusSequence.front();
      if (statusSequence.size() > 1) statusSequence.erase(statusSequence.begin());
      currentStatus = next;
    }
    return currentStatus;
  }
  // Takes one scripted error per call, front first. Once the list is empty, registrations succeed,
  // so a single entry means "fail once, then work".
  std::optional<platform::Error> registerService() override {
    std::lock_guard lock(mutex);
    ++registrations;
    std::optional<platform::Error> error;
    if (!registerErrors.empty()) {
      error = registerErrors.front();
      registerErrors.erase(registerErrors.begin());
    }
    // The sequence is cleared because status() prefers it to currentStatus; leftover entries would
    // hide the new status. A failed registration leaves both untouched.
    if (!error && statusAfterRegistration) {
      currentStatus = *statusAfterRegistration;
      statusSequence.clear();
    }
    return error;
  }
  // With unregisterAnswers false the completion is never called and the status stays, which lets a
  // test play a service that hangs. Otherwise the status becomes notRegistered even when
  // unregisterError is set. The completion runs with the mutex held, so it must not call this
  // object's locking methods on the same thread.
  void unregister(std::function<void(std::optional<platform::Error>)> completion) override {
    std::lock_guard lock(mutex);
    ++unregistrations;
    if (unregisterAnswers) {
      currentStatus = daemon_status::notRegistered;
      statusSequence.clear();
      completion(unregisterError);
    }
  }

  // Reads its flag without taking the mutex, so set mayRegister before a manager starts using the
  // service.
  bool callerMayRegister() override { return mayRegister; }

  std::mutex mutex;
  bool mayRegister = true;  // false: the registration is the administrator's; this process only uses it
  int currentStatus = daemon_status::enabled;
  std::vector<int> statusSequence;  // read in order; the last one stays
  // Empty means a successful registration changes no status, so later reads go on following the
  // script.
  std::optional<int> statusAfterRegistration = daemon_status::enabled;
  std::vector<platform::Error> registerErrors;
  bool unregisterAnswers = true;
  std::optional<platform::Error> unregisterError;
  int statusReads = 0;
  int registrations = 0;
  int unregistrations = 0;
};

// The scripted daemon: a listener of the XPC stand-in serving the helper protocol with a handler per selector.
class FakeDaemon final {
 public:
  using Handler = std::function<void(xpc::Array arguments, xpc::ReplyHandle reply)>;

  explicit FakeDaemon(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}
  // The listener's callback uses the mutex and the maps, which are declared after listener_ and so
  // would be destroyed before it. Stopping here takes the listener down while they still exist.
  ~FakeDaemon() { stop(); }

  // Must be called by the test; the fixture only constructs the daemon and sets its health answer.
  // Handlers may be installed before or after this call.
  void start(xpc::ListenerOptions options = {}) {
    listener_ = std::make_unique<xpc::Listener>(
        socketPath_, contract::makeHelperXPCInterface(), acceptAnyPeer,
        [this](const std::string& selector, xpc::Array arguments, xpc::ReplyHandle reply) {
          Handler handler;
          {
            // The message is recorded before its handler runs, so it counts as received even if
            // the handler never replies. The handler is copied out and called without the lock,
            // because it may call on() or received(), which lock the same mutex.
            std::lock_guard lock(mutex_);
            received_.push_back(selector);
            arguments_.emplace_back(selector, arguments);
            auto found = handlers_.find(selector);
            if (found != handlers_.end()) handler = found->second;
          }
          if (handler) {
            handler(std::move(arguments), std::move(reply));
          } else {
            // A selector without a handler still gets an answer, a single empty value, so the
            // caller is not left waiting for a reply.
            reply.send({xpc::Value()});
          }
          // A thread already blocked in waitFor() is woken after the handler returns, while one
          // that arrives later sees the recorded message at once.
          changed_.notify_all();
        },
        options);
    listener_->activate();
  }
  void stop() {
    if (listener_) listener_->invalidate();
    listener_.reset();
  }

  // Replaces an earlier handler for the same selector. A call already under way keeps the copy it
  // took.
  void on(std::string_view selector, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::string(selector)] = std::move(handler);
  }
  void answerHealth(const std::string& health) {
    // The second, empty value stands in the last position, where sendOne() looks for an error.
    on(sel::healthCheck, [health](xpc::Array, xpc::ReplyHandle reply) { reply.send({xpc::Value(health), xpc::Value()}); });
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count(std::string_view selector) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), std::string(selector)));
  }
  // Returns one array per matching message, in order of arrival.
  std::vector<xpc::Array> argumentsOf(std::string_view selector) {
    std::lock_guard lock(mutex_);
    std::vector<xpc::Array> result;
    for (const auto& [name, values] : arguments_) {
      if (name == selector) result.push_back(values);
    }
    return result;
  }
  // Waits (bounded) until the selector was received `times` times.
  bool waitFor(std::string_view selector, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // Returns false after 20 seconds instead of hanging the test. True means the messages have
    // arrived, not that their handlers have finished.
    return changed_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), std::string(selector))) >= times;
    });
  }

 private:
  std::filesystem::path socketPath_;
  std::unique_ptr<xpc::Listener> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> received_;
  std::vector<std::pair<std::string, xpc::Array>> arguments_;
};

// Collects the completions of one request: how often it ran and with what.
template <class... Values>
class CompletionProbe final {
 public:
  // The callback holds a plain pointer to the probe, so the probe must outlive the last call to
  // it.
  std::function<void(Values...)> callback() {
    return [this](Values... values) {
      std::lock_guard lock(mutex_);
      ++calls_;
      results_.emplace_back(values...);
      // Notifying under the lock keeps a waiter from returning, and its caller from destroying the
      // probe, while notify_all still uses the condition variable.
      changed_.notify_all();
    };
  }
  // The first result, waited for with a bound.
  std::tuple<Values...> wait() {
    std::unique_lock lock(mutex_);
    // Throws on a timeout, since there is no result to return. Later completions add to calls()
    // but do not change what this method returns.
    if (!changed_.wait_for(lock, 30s, [&] { return calls_ > 0; })) throw std::runtime_error("no completion");
    return results_.front();
  }
  // Whether a completion came within the bound.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::vector<std::tuple<Values...>> results_;
};

using ErrorProbe = CompletionProbe<std::optional<platform::Error>>;

class HelperClientFixture : public ::testing::Test {
 protected:
  // This path must equal the one given to serviceManager below, or the manager would look for the
  // daemon at a different socket.
  HelperClientFixture() : daemon(workspace.root() / "xpc" / "orvex.Quillet.IconHelper") {
    bundle = workspace.makeBundle("Applications");
    quillet::testing::writeTextFile(bundle / "Contents" / "Library" / "LaunchDaemons" / kHelperLaunchDaemonPlistName,
                                    kLaunchDaemonPlist);
    // The daemon plist and the helper are finished before the enclosing bundle is signed, because
    // a bundle signature covers its contents. The health string is computed last, from the helper
    // as signed.
    workspace.sign(quillet::testing::SigningWorkspace::helperOf(bundle), "orvex.Quillet.IconHelper", team, true,
                   kHelperPlist);
    workspace.sign(bundle, "orvex.Quillet", team);
    expectedHealth = contract::packagedHelperHealthString(workspace.codeSigning(),
                                                          quillet::testing::SigningWorkspace::helperOf(bundle));
    daemon.answerHealth(expectedHealth);
  }

  void SetUp() override {
    logSink = std::make_shared<platform::CapturingLogSink>();
    // The sink is shared by the whole process, so the old one is kept and put back in TearDown(),
    // after the daemon has stopped.
    previousSink = platform::Logger::setSink(logSink);
  }
  void TearDown() override {
    daemon.stop();
    platform::Logger::setSink(previousSink);
  }

  // Builds a new value on each call, but the fakes in it are shared pointers, so managers made in
  // one test see the same clock, service and defaults. A test can alter the value and pass it to
  // the second makeManager().
  PrivilegedHelperEnvironment environment() {
    PrivilegedHelperEnvironment env;
    env.bundleURL = bundle;
    env.applicationExecutable = bundle / "Contents" / "MacOS" / "Quillet";
    env.installLocation = bundle;
    env.supportedApplicationFolders = {{"Applications"}};
    env.codeSigning = std::make_shared<const platform::codesign::CodeSigning>(workspace.codeSigning());
    env.defaults = defaults;
    env.serviceManager = serviceManager;
    env.clock = clock;
    env.mainThread = mainThread;
    env.hostSystem = host;
    env.connectionTimeout = 10;
    env.operationTimeout = 10;
    env.reconnectDelay = 0.05;
    env.callTimeout = 20;
    return env;
  }

  std::shared_ptr<PrivilegedHelperManager> makeManager() { return PrivilegedHelperManager::make(environment()); }
  std::shared_ptr<PrivilegedHelperManager> makeManager(PrivilegedHelperEnvironment env) {
    return PrivilegedHelperManager::make(std::move(env));
  }

  // A request whose operation sends one message and reports its reply's error.
  static PrivilegedHelperManager::Operation sendOne(std::string_view selector, xpc::Array arguments = {}) {
    // The selector is copied into a string because the operation runs later, when the caller's
    // view may no longer be valid.
    return [selector = std::string(selector), arguments](HelperProxy proxy, PrivilegedHelperManager::Reply reply) {
      proxy.send(selector, arguments, [reply](xpc::Array values) {
        // The last reply value is taken as the error slot; an empty reply counts as success.
        const xpc::ErrorValue* error = values.empty() ? nullptr : values.back().asError();
        reply(error ? std::optional<platform::Error>(xpc::toPlatformError(*error)) : std::nullopt);
      });
    };
  }

  // Blocks until the first completion. Pass a probe of your own to count completions that come
  // after the return, since the local one ends with this call.
  std::optional<platform::Error> run(PrivilegedHelperManager& manager, PrivilegedHelperManager::Operation operation,
                                     PrivilegedHelperRegistrationPolicy policy =
                                         PrivilegedHelperRegistrationPolicy::requireEnabled,
                                     ErrorProbe* probe = nullptr) {
    ErrorProbe own;
    ErrorProbe& used = probe ? *probe : own;
    manager.performRequest(std::make_shared<PrivilegedHelperRequestTiming>("test(x:)"), policy, std::move(operation),
                           used.callback());
    return std::get<0>(used.wait());
  }

  // Asks a manager with the default environment, so the result follows the bundle as it is on disk
  // at that moment.
  std::string fingerprint() {
    auto manager = makeManager();
    return manager->computeHelperFingerprints().current;
  }

  // Declared first because team, daemon, defaults and serviceManager read it in their
  // initialisers. It is also destroyed last, after the members that use its directory.
  quillet::testing::SigningWorkspace workspace;
  quillet::testing::SigningWorkspace::Identity team = workspace.identity(kTeam);
  std::filesystem::path bundle;
  std::string expectedHealth;
  FakeDaemon daemon;
  // Must stay above serviceManager, whose initialiser takes this pointer.
  std::shared_ptr<ScriptedDaemonService> service = std::make_shared<ScriptedDaemonService>();
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", workspace.root() / "Preferences");
  // Held shared: a connection attempt that outlives the test must not reach into the fixture.
  std::shared_ptr<FakeHelperServiceManager> serviceManager =
      std::make_shared<FakeHelperServiceManager>(service, workspace.root() / "xpc" / "orvex.Quillet.IconHelper");
  std::shared_ptr<FakeHelperClock> clock = std::make_shared<FakeHelperClock>();
  std::shared_ptr<FakeMainThreadAccess> mainThread = std::make_shared<FakeMainThreadAccess>();
  std::shared_ptr<FakeHelperHostSystem> host = std::make_shared<FakeHelperHostSystem>();
  std::vector<std::string> requirementsSeen() { return serviceManager->requirements(); }
  std::shared_ptr<platform::CapturingLogSink> logSink;
  std::shared_ptr<platform::LogSink> previousSink;
};

// Repeats one character 64 times, so 'a' and 'b' give two different values of equal length.
inline std::string otherFingerprint(char c) { return std::string(64, c); }

}  // namespace quillet::systemicons::testing
