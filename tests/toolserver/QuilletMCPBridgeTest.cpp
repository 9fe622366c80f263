// The in-application server against a python peer: frames, one request per connection, leftovers and foreign
// files, a second instance, a peer of another user and accept failures that pass.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <mutex>

#include "ToolServerTestSupport.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "support/CodecTables.h"
#include "toolserver/QuilletLibraryTools.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "toolserver/QuilletMCPBridge.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using nlohmann::json;

class Bridge : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "q.sock").string(); }

  // A server whose handler echoes the request under "echo" and counts its calls.
  std::unique_ptr<QuilletMCPBridge> start(QuilletMCPBridge::Options options = {}) {
    options.mainExecutor = &executor_;
    return std::make_unique<QuilletMCPBridge>(
        path(),
        [this](json request, std::function<void(json)> reply) {
          ++calls_;
          reply(json::object({{"echo", std::move(request)}}));
        },
        options);
  }

  platform::Error creationError(QuilletMCPBridge::Options options = {}) {
    try {
      start(options);
    } catch (const platform::ErrorException& error) {
      return error.error();
    }
    ADD_FAILURE() << "the bridge was created";
    return {};
  }

  quillet::testsupport::ScopedTempDir dir_{"qmcp"};
  InlineMainExecutor executor_;
  std::atomic<int> calls_{0};
};

TEST_F(Bridge, ServesOneRequestPerConnectionAndClosesIt) {
  auto bridge = start();
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Two frames at once: only the first is read and answered, then the connection closes.
  platform::Bytes bytes = frame(R"({"name":"list_apps"})");
  const platform::Bytes second = frame(R"({"name":"again"})");
  bytes.insert(bytes.end(), second.begin(), second.end());
  const PeerResult peer = pythonClient(path(), bytes);
  ASSERT_TRUE(peer.connected);
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(firstFramePayload(peer.received), R"({"echo":{"name":"list_apps"}})");
  EXPECT_EQ(peer.received.size(), 4 + std::string(R"({"echo":{"name":"list_apps"}})").size());
  EXPECT_EQ(calls_, 1);
}

TEST_F(Bridge, BadRequestsAreAnsweredByClosingTheConnection) {
  auto bridge = start();
  const std::vector<std::pair<std::string, platform::Bytes>> cases = {
      {"array", frame("[1,2]")},
      {"not JSON", frame("{nope")},
      {"a bare string", frame("\"text\"")},
      {"zero length", headerOnly(0)},
      {"over the bound", headerOnly(8'388'609)},
      {"short header", {0, 0}},
      {"short payload", {0, 0, 0, 9, '{', '}'}},
  };
  for (const auto& [name, bytes] : cases) {
    const PeerResult peer = pythonClient(path(), bytes, /*halfClose=*/true);
    ASSERT_TRUE(peer.connected) << name;
    EXPECT_TRUE(peer.closed) << name;
    EXPECT_TRUE(peer.received.empty()) << name;
  }
  EXPECT_EQ(calls_, 0);
  // The server still serves.
  EXPECT_EQ(firstFramePayload(pythonClient(path(), frame("{}")).received), R"({"echo":{}})");
}

// The bridge's own decoding of a request frame, over its socket with a python peer, runs with the duplicate-key
// table (support/CodecTables.h): a frame whose object repeats a key, anywhere in it, is answered by closing the
// connection as every other frame that is no request. (The bridge reads no integer of the request: it hands the
// object on, so the number table has no row here; the request line's and the tools' rows stand in
// ToolServerCodecTablesTest.)
TEST_F(Bridge, ARequestFrameFollowsTheDuplicateKeyTable) {
  auto bridge = start();
  const std::string request =
      R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"themeID":3},"name":"get_theme"}})";
  const auto answered = [&](const std::string& document) {
    const PeerResult peer = pythonClient(path(), frame(document), /*halfClose=*/true);
    const std::optional<std::string> reply = firstFramePayload(peer.received);
    return peer.connected && reply && platform::json::parse(*reply) == json::object({{"echo", json::parse(document)}});
  };
  quillet::testing::runCodecTables({quillet::testing::CodecField::document("bridge request frame", request, answered)});
  EXPECT_EQ(calls_, 1);
}

TEST_F(Bridge, ALeftoverSocketOfThisUserIsReplaced) {
  {
    // A socket file whose server is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = makeMCPSocketAddress(path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto bridge = start();
  EXPECT_EQ(firstFramePayload(pythonClient(path(), frame("{\"a\":1}")).received), R"({"echo":{"a":1}})");
  bridge.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path()))) << "the teardown removes its own file";
  EXPECT_FALSE(pythonClient(path(), frame("{}")).connected);
}

TEST_F(Bridge, ForeignOrNonSocketFilesAreNeverRemoved) {
  quillet::testsupport::ScopedAccounts accounts;
  const Account account = peerAccount(accounts);
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::string other = (dir_.path() / "other.sock").string();
  const Case cases[] = {
      {"regular file", [&] { std::ofstream(path()) << "keep"; }},
      {"directory", [&] { fs::create_directory(path()); }},
      {"link to a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un address = makeMCPSocketAddress(other);
         ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(fd);
         fs::create_symlink(other, path());
       }},
      {"another user's socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un address = makeMCPSocketAddress(path());
         ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(fd);
         ::lchown(path().c_str(), account.uid, account.gid);
       }},
  };
  for (const auto& c : cases) {
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path().c_str(), &before), 0) << c.name;
    const platform::Error error = creationError();
    EXPECT_EQ(error.domain, "QuilletMCP") << c.name;
    EXPECT_EQ(error.description, kConnectionClosedText) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(path().c_str(), &after), 0) << c.name << ": the file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    fs::remove_all(path());
    fs::remove(other);
  }
}

TEST_F(Bridge, ASecondInstanceIsRefusedAndTheFirstKeepsServing) {
  auto first = start();
  struct stat before {};
  ASSERT_EQ(::lstat(path().c_str(), &before), 0);
  const platform::Error error = creationError();
  EXPECT_EQ(error.domain, "QuilletMCP");
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "Quillet is already connected.");
  struct stat after {};
  ASSERT_EQ(::lstat(path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(firstFramePayload(pythonClient(path(), frame("{}")).received), R"({"echo":{}})");
}

TEST_F(Bridge, APathTooLongFailsCreationWithTheConnectionError) {
  const std::string longPath = "/tmp/" + std::string(99, 'x');
  try {
    QuilletMCPBridge bridge(longPath, [](json, std::function<void(json)>) {});
    ADD_FAILURE() << "created";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().description, kConnectionClosedText);
  }
  EXPECT_FALSE(fs::exists(longPath));
}

TEST_F(Bridge, APeerOfAnotherUserIsDisconnectedWithoutAReply) {
  quillet::testsupport::ScopedAccounts accounts;
  const Account account = peerAccount(accounts);
  auto bridge = start();
  // Let the other user reach the socket at all, so that the server's own peer check is what refuses it.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path().c_str(), 0666);
  const PeerResult peer = pythonClient(path(), frame("{\"name\":\"list_apps\"}"), false, account);
  ASSERT_TRUE(peer.connected) << peer.error;
  EXPECT_TRUE(peer.closed);
  EXPECT_TRUE(peer.received.empty());
  EXPECT_EQ(calls_, 0);
}

TEST_F(Bridge, AHandlerThatNeverAnswersClosesTheConnectionWhenItDropsTheReply) {
  QuilletMCPBridge::Options options;
  options.mainExecutor = &executor_;
  QuilletMCPBridge bridge(path(), [](json, std::function<void(json)>) {}, options);
  const PeerResult peer = pythonClient(path(), frame("{}"));
  EXPECT_TRUE(peer.closed);
  EXPECT_TRUE(peer.received.empty());
}

TEST_F(Bridge, AcceptFailuresOtherThanTheTeardownDoNotEndTheServer) {
  QuilletMCPBridge::Options options;
  options.acceptRetryPause = std::chrono::milliseconds(1);
  // The first accepts fail as a process out of descriptors or an aborted connection would.
  std::atomic<int> failures{0};
  options.acceptConnection = [&](int listener) {
    static const int codes[] = {EMFILE, ECONNABORTED, ENFILE, ENOBUFS, EPROTO};
    if (failures < 5) {
      errno = codes[failures++];
      return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  auto bridge = start(options);
  EXPECT_EQ(firstFramePayload(pythonClient(path(), frame("{\"n\":1}")).received), R"({"echo":{"n":1}})");
  EXPECT_EQ(failures, 5);
  EXPECT_EQ(firstFramePayload(pythonClient(path(), frame("{\"n\":2}")).received), R"({"echo":{"n":2}})");
  bridge.reset();
  EXPECT_FALSE(pythonClient(path(), frame("{}")).connected);
}

// ---- clients that do not play along ----------------------------------------------------------------------------

// A raw connection of this process to the server.
UniqueDescriptor connectRaw(const std::string& path) {
  UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = makeMCPSocketAddress(path);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

// True when the server closes the connection (end of file or a reset) before the guard passes; bytes the
// server sends before that are dropped.
bool closedByServer(int descriptor, std::chrono::seconds guard = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  std::uint8_t buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{descriptor, POLLIN, 0};
    if (::poll(&entry, 1, 200) <= 0) continue;
    const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
    if (count <= 0) return true;
  }
  return false;
}

// A normal call from the python peer (whose own guard is 10 s) while the server is under the given load.
std::optional<std::string> normalCall(const std::string& path) {
  return firstFramePayload(pythonClient(path, frame(R"({"name":"get_library"})")).received);
}

class BridgeUnderLoad : public Bridge {
 protected:
  // A server whose handler answers {"big":true} with about 4 MB, which no socket buffer holds.
  std::unique_ptr<QuilletMCPBridge> startBig(QuilletMCPBridge::Options options = {}) {
    options.mainExecutor = &executor_;
    return std::make_unique<QuilletMCPBridge>(
        path(),
        [this](json request, std::function<void(json)> reply) {
          ++calls_;
          if (request.value("big", false)) return reply(json::object({{"data", std::string(4 << 20, 'x')}}));
          reply(json::object({{"echo", std::move(request)}}));
        },
        options);
  }
};

// Idle clients, clients that trickle their request a byte at a time and clients that never read their large
// reply: more of each than the shared queues have threads, all at once, and a normal call is still served.
TEST_F(BridgeUnderLoad, IdleSlowAndNonReadingClientsDoNotStallANormalCall) {
  auto bridge = startBig();
  constexpr int kEach = 8;
  std::vector<UniqueDescriptor> idle;
  std::vector<UniqueDescriptor> slow;
  std::vector<UniqueDescriptor> deaf;
  for (int i = 0; i < kEach; ++i) {
    idle.push_back(connectRaw(path()));
    slow.push_back(connectRaw(path()));
    deaf.push_back(connectRaw(path()));
    ASSERT_GE(idle.back().get(), 0);
    ASSERT_GE(slow.back().get(), 0);
    ASSERT_GE(deaf.back().get(), 0);
    const platform::Bytes big = frame(R"({"big":true})");
    ASSERT_EQ(::send(deaf.back().get(), big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    const platform::Bytes header = headerOnly(1000);
    ASSERT_EQ(::send(slow.back().get(), header.data(), header.size(), MSG_NOSIGNAL), 4);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (const auto& connection : slow) ::send(connection.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Every non-reading client has had its handler run (its reply is stuck in the socket), and still:
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls_ < kEach && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls_, kEach);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(normalCall(path()), R"({"echo":{"name":"get_library"}})") << "round " << round;
  }
  // The shared queues are not held either.
  std::promise<void> ran;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  trickling = false;
  trickle.join();
}

// The deadline covers the whole frame: a client that keeps trickling bytes, or never reads its reply, loses its
// connection once the deadline has passed (per-call time-outs would never end either), and its place serves the
// next client.
TEST_F(BridgeUnderLoad, OneDeadlineCoversTheWholeRequestAndTheWholeReply) {
  QuilletMCPBridge::Options options;
  options.socketTimeout = std::chrono::milliseconds(600);
  options.maximumConnections = 2;
  auto bridge = startBig(options);
  UniqueDescriptor slow = connectRaw(path());
  UniqueDescriptor deaf = connectRaw(path());
  ASSERT_GE(slow.get(), 0);
  ASSERT_GE(deaf.get(), 0);
  const platform::Bytes big = frame(R"({"big":true})");
  ASSERT_EQ(::send(deaf.get(), big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    // A 1 MB announced frame, one byte every 50 ms: each single read succeeds well within any time-out.
    const platform::Bytes header = headerOnly(1 << 20);
    ::send(slow.get(), header.data(), header.size(), MSG_NOSIGNAL);
    while (trickling) {
      ::send(slow.get(), "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(closedByServer(slow.get()));
  trickling = false;
  trickle.join();
  // The non-reading client: its socket is closed under its unread reply (its first bytes may have arrived).
  EXPECT_TRUE(closedByServer(deaf.get()));
  EXPECT_EQ(normalCall(path()), R"({"echo":{"name":"get_library"}})");
}

// Past the bound, new connections wait to be accepted instead of being closed, and the connections that wait
// for their peer give way to them (logged at a limited rate): a flood of normal calls while every place is held
// by idle clients is answered, call by call, and the idle ones are closed. Nobody waiting, nothing is cut before
// its deadline.
TEST_F(BridgeUnderLoad, PastTheBoundNewCallsWaitAndIdleConnectionsGiveWay) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  const auto previous = platform::Logger::setSink(sink);
  QuilletMCPBridge::Options options;
  options.maximumConnections = 4;
  options.reclaimIdleAfter = std::chrono::milliseconds(200);
  auto bridge = startBig(options);
  std::vector<UniqueDescriptor> held;
  for (int i = 0; i < 4; ++i) held.push_back(connectRaw(path()));
  for (auto& connection : held) ASSERT_EQ(::send(connection.get(), "\0", 1, MSG_NOSIGNAL), 1);
  // Every place is taken and nobody waits: the idle ones keep theirs past the time they would give way after.
  for (auto& connection : held) EXPECT_FALSE(closedByServer(connection.get(), std::chrono::seconds(1)));
  constexpr int kCalls = 60;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      try {
        UniqueDescriptor connection(connectMCPSocket(path(), std::chrono::seconds(60)));
        const std::string request = "{\"n\":" + std::to_string(i) + "}";
        writeMCPFrame(platform::byteView(request), connection.get());
        if (platform::stringFromBytes(readMCPFrame(connection.get())) == "{\"echo\":" + request + "}") ++answered;
      } catch (const platform::ErrorException&) {
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, kCalls);
  for (auto& connection : held) EXPECT_TRUE(closedByServer(connection.get(), std::chrono::seconds(20)));
  std::size_t lines = 0;
  for (const auto& record : sink->records()) {
    if (record.message.find("idle tool connection") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u);  // one per ten seconds at most, however long this machine takes
  platform::Logger::setSink(previous);
}

// A connection whose request is being handled never gives way, however long the handler takes: while every
// place is held by such calls, a new one waits and is served once one of them has its answer.
TEST_F(BridgeUnderLoad, ACallBeingHandledIsNeverCutToMakeRoom) {
  std::mutex mutex;
  std::map<int, std::function<void(json)>> pending;  // by the held call's number
  QuilletMCPBridge::Options options;
  options.mainExecutor = &executor_;
  options.maximumConnections = 2;
  options.reclaimIdleAfter = std::chrono::milliseconds(50);
  QuilletMCPBridge bridge(
      path(),
      [&](json request, std::function<void(json)> reply) {
        if (request.value("hold", false)) {
          std::lock_guard lock(mutex);
          pending.emplace(request.value("n", -1), std::move(reply));
          return;
        }
        reply(json::object({{"echo", std::move(request)}}));
      },
      options);
  std::vector<UniqueDescriptor> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(connectRaw(path()));
    writeMCPFrame(platform::byteView(R"({"hold":true,"n":)" + std::to_string(i) + "}"), holding.back().get());
  }
  const auto heldBoth = [&] {
    std::lock_guard lock(mutex);
    return pending.size() == 2;
  };
  for (int i = 0; i < 20000 && !heldBoth(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(heldBoth());
  std::optional<std::string> answer;
  std::thread caller([&] {
    try {
      UniqueDescriptor connection(connectMCPSocket(path(), std::chrono::seconds(60)));
      writeMCPFrame(platform::byteView(std::string(R"({"n":1})")), connection.get());
      answer = platform::stringFromBytes(readMCPFrame(connection.get()));
    } catch (const platform::ErrorException&) {
    }
  });
  // Well past the time an idle connection would give way, the held calls still have their connections.
  for (auto& connection : holding) EXPECT_FALSE(closedByServer(connection.get(), std::chrono::seconds(1)));
  {
    std::lock_guard lock(mutex);
    pending.at(0)(json::object({{"done", 1}}));
  }
  caller.join();
  EXPECT_EQ(answer, R"({"echo":{"n":1}})");
  EXPECT_EQ(platform::stringFromBytes(
                readMCPFrame(holding.front().get(), std::chrono::steady_clock::now() + std::chrono::seconds(30))),
            R"({"done":1})");
  std::lock_guard lock(mutex);
  pending.at(1)(json::object({{"done", 2}}));
}

// A frame of nearly the whole bound whose arguments the dispatcher refuses: decoded and refused on the
// connection's thread (nothing reaches the main actor), and the memory it took is handed back.
TEST_F(BridgeUnderLoad, ALargeRefusedFrameNeverReachesTheMainActorAndItsMemoryReturns) {
  struct CountingExecutor final : platform::MainExecutor {
    void post(std::function<void()> work) override {
      ++posts;
      work();
    }
    bool isMainThread() const override { return true; }
    std::atomic<int> posts{0};
  } executor;
  QuilletMCPBridge::Options options;
  options.mainExecutor = &executor;
  options.screen = screenToolCall;
  QuilletMCPBridge bridge(
      path(), [](json request, std::function<void(json)> reply) { reply(std::move(request)); }, options);
  // {"name":"get_library","arguments":{"x":[{},{},...]}} of about 8 MB: millions of tiny values.
  std::string payload = R"({"name":"get_library","arguments":{"x":[)";
  while (payload.size() < kMaximumFrameLength - 16) payload += "{},";
  payload += "{}]}}";
  ASSERT_LE(payload.size(), kMaximumFrameLength);
  const auto residentKiB = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const platform::Bytes request = frame(payload);
  payload = std::string();
  const long before = residentKiB();
  std::vector<std::thread> clients;
  std::atomic<int> refusals{0};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      try {
        const UniqueDescriptor connection = connectRaw(path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        writeAll(connection.get(), request);
        const platform::Bytes reply = readMCPFrame(connection.get(), deadline);
        if (platform::stringFromBytes(reply).find(kUnsupportedArgumentsText) != std::string::npos) ++refusals;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(refusals, 2);
  EXPECT_EQ(executor.posts, 0);
  // Four such frames kept about a gigabyte resident before; the bound here is loose on purpose (the sanitizer's
  // allocator keeps a quarantine of its own).
  const long after = residentKiB();
  EXPECT_LT(after - before, 600L * 1024) << before << " KiB before, " << after << " KiB after";
}

// Another local user (uid 65534) binds the socket's name in the shared temporary folder before the application
// starts, as that folder lets anyone do. The socket no longer lives there: the server starts in its private
// folder and calls reach it, not the squatter. A squatter who makes the private folder's name first makes the
// server refuse to start, and nothing is put into the squatter's folder.
TEST(SquattedSocket, AnotherUserCannotTakeTheSocketsName) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder and the variable are put back also when a check below ends the test early.
  const quillet::testsupport::ScopedTempDir sharedFolder("qsquat");
  const std::string shared = sharedFolder.str();
  ::chmod(shared.c_str(), 01777);  // a shared temporary folder
  const quillet::testsupport::ScopedEnvironment sharedTemporary("QUILLET_SHARED_TMPDIR", shared);
  const std::string uid = std::to_string(::getuid());
  // The squatter: binds and listens on the socket's old name and waits there, under uid 65534.
  const std::string script =
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1])\n"
      "s.listen()\n"
      "time.sleep(120)\n";
  const std::string oldPath = shared + "/quillet-" + uid + "-release.sock";
  const auto [status, pid] = run("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c " +
                                 shellQuote(script) + " " + shellQuote(oldPath) +
                                 " </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(status, 0);
  const pid_t squatter = static_cast<pid_t>(std::stol(pid));
  struct EndedWithTheTest {
    pid_t process;
    ~EndedWithTheTest() { ::kill(process, SIGKILL); }
  } squatterEnds{squatter};
  struct stat st {};
  for (int i = 0; i < 2000 && ::lstat(oldPath.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::lstat(oldPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  {
    const std::string folder = mcpSocketDirectory(::getuid());
    EXPECT_EQ(folder, shared + "/quillet-" + uid);
    prepareMCPSocketDirectory(folder, ::getuid());
    const std::string path = mcpSocketPath(std::nullopt, ::getuid(), folder);
    InlineMainExecutor executor;
    QuilletMCPBridge::Options options;
    options.mainExecutor = &executor;
    QuilletMCPBridge bridge(
        path, [](json request, std::function<void(json)> reply) { reply(json::object({{"served", request}})); },
        options);
    // The live path of a process, as the "--mcp" process computes it, reaches this server.
    const std::string live = mcpSocketPath();
    EXPECT_EQ(live, path);
    EXPECT_EQ(firstFramePayload(pythonClient(live, frame(R"({"n":1})")).received), R"({"served":{"n":1}})");
    // The squatter cannot even reach the folder.
    const auto [reach, out] = run("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/ls " + shellQuote(folder) +
                                  " >/dev/null 2>&1; echo $?");
    EXPECT_NE(out, "0\n");
  }
  ::kill(squatter, SIGKILL);

  // A squatter who made the private folder's name first: refused, and its folder stays as it was.
  fs::remove_all(shared + "/quillet-" + uid);
  ASSERT_EQ(run("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/mkdir -m 0777 " +
                shellQuote(shared + "/quillet-" + uid)).first, 0);
  try {
    prepareMCPSocketDirectory(mcpSocketDirectory(::getuid()), ::getuid());
    ADD_FAILURE() << "a folder of another user was accepted";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().description, kConnectionClosedText);
  }
  EXPECT_TRUE(fs::is_empty(shared + "/quillet-" + uid));
  ASSERT_EQ(::lstat((shared + "/quillet-" + uid).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

}

}  // namespace
}  // namespace quillet::toolserver
