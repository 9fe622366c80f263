// The in-application server against a python peer: frames, one request per connection, leftovers and foreign
// files, a second instance, a peer of another user and accept failures that pass.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ToolServerTestSupport.h"
#include "platform/Json.h"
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
  const Account account = peerAccount();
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
  const Account account = peerAccount();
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

}  // namespace
}  // namespace quillet::toolserver
