// The helper connection end to end: the listener and client of the XPC stand-in carrying the helper
// protocol, its class checks and refusals, damaged frames, and the code-signing peer checks of both ends.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "contract/ChildProcess.h"
#include "contract/CodeSigningIdentity.h"
#include "contract/HelperProtocol.h"
#include "contract/HelperWireRecords.h"
#include "contract/SigningFixture.h"
#include "platform/LargeBuffers.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "support/OtherUserCopies.h"

namespace quillet::contract {
namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using testing::SigningWorkspace;

const std::string kHealth = "16:" + std::string(64, 'e');
const std::string kGeneration(64, 'c');

std::optional<std::string> acceptAnyPeer(const xpc::PeerIdentity&) { return std::nullopt; }

QuilletApplicationFinderLayerMutationTicket ticket() {
  QuilletApplicationFinderLayerMutationTicket t;
  t.operationKind = "restore";
  t.nonce = platform::Bytes(32, 9);
  t.bundleIdentifier = "com.example.Editor";
  t.targetGenerationIdentifier = kGeneration;
  t.applicationPath = "/Applications/Editor.app";
  t.expectedFinderInfo = platform::Bytes(32, 0);
  t.desiredFinderInfo = platform::Bytes(32, 4);
  return t;
}

// A listener serving the helper protocol from a scripted handler, and a way to connect to it.
class HelperConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = std::make_unique<xpc::Listener>(
        socketPath(), makeHelperXPCInterface(), acceptAnyPeer,
        [this](const std::string& selector, xpc::Array arguments, xpc::ReplyHandle reply) {
          {
            std::lock_guard lock(mutex);
            handled.push_back(selector);
            lastArguments = arguments;
          }
          respond(selector, std::move(arguments), std::move(reply));
        },
        listenerOptions());
    listener->activate();
  }

  virtual xpc::ListenerOptions listenerOptions() const { return {}; }

  virtual void respond(const std::string& selector, xpc::Array, xpc::ReplyHandle reply) {
    if (selector == selectors::healthCheck) {
      reply.send({xpc::Value(kHealth), xpc::Value()});
    } else if (selector == selectors::installIconCacheEntriesBatch) {
      reply.send({batchReply, xpc::Value()});
    } else if (selector == selectors::inventoryIconCacheTransactions) {
      reply.send({inventoryReply, xpc::Value()});
    } else if (selector == selectors::beginApplicationFinderLayerMutation) {
      reply.send({xpc::Value(ticket().encode()), xpc::Value()});
    } else if (selector == selectors::restoreIconCacheEntries) {
      // Dropped without a reply: the transport still answers once.
    } else if (selector == selectors::restoreIconCacheEntriesAndFinderLayer) {
      throw std::runtime_error("the service failed");
    } else if (selector == selectors::abortApplicationFinderLayer) {
      // Answered later from another thread, as the daemon answers from its queue.
      std::thread([reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(20ms);
        reply.send({xpc::Value(xpc::ErrorValue{"orvex.Quillet.IconHelper", 9, {}})});
      }).detach();
    } else if (selector == selectors::prepareApplicationFinderLayer) {
      std::lock_guard lock(mutex);
      heldReplies.push_back(std::move(reply));  // never answered while the test waits
    } else if (selector == selectors::restartAfterPendingOperations) {
      auto error = xpc::ErrorValue{"orvex.Quillet.IconHelper", 1, {}};
      reply.send({xpc::Value(error)});
      reply.send({xpc::Value()});  // a second reply is never delivered
    } else {
      reply.send({xpc::Value()});
    }
  }

  std::filesystem::path socketPath() const { return workspace.root() / "xpc" / "orvex.Quillet.IconHelper"; }

  std::unique_ptr<xpc::Connection> connect() {
    return xpc::Connection::connect(socketPath(), makeHelperXPCInterface(), acceptAnyPeer);
  }

  std::vector<std::string> handledSelectors() {
    std::lock_guard lock(mutex);
    return handled;
  }

  // A raw socket for sending damaged frames.
  int rawSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // True when the listener closes this connection (end of stream) without sending anything.
  static bool closedByPeer(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }

  void expectHealthy() {
    auto connection = connect();
    auto result = connection->call(std::string(selectors::healthCheck), {}, 10s);
    ASSERT_TRUE(result.reply) << (result.error ? result.error->description : "");
    EXPECT_EQ(*(*result.reply)[0].as<std::string>(), kHealth);
  }

  SigningWorkspace workspace;
  std::unique_ptr<xpc::Listener> listener;
  std::mutex mutex;
  std::vector<std::string> handled;
  xpc::Array lastArguments;
  std::vector<xpc::ReplyHandle> heldReplies;
  xpc::Value batchReply = xpc::Value(xpc::Array{});
  xpc::Value inventoryReply = xpc::Value(xpc::Array{});
};

TEST_F(HelperConnectionTest, HealthCheckRoundTripsAndTheSocketDirectoryIsProtected) {
  expectHealthy();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A socket directory that its group or others may write to is refused before anything is bound, and the
// refusal says who besides its owner may write there.
TEST(HelperListener, RefusesASocketDirectoryOthersCanWriteTo) {
  SigningWorkspace workspace;
  const auto directory = workspace.root() / "xpc";
  const struct {
    mode_t mode;
    const char* whom;
  } cases[] = {{0775, " is writable by its group"},
               {0757, " is writable by others"},
               {0777, " is writable by its group and others"}};
  for (const auto& c : cases) {
    std::filesystem::create_directories(directory);
    ::chmod(directory.c_str(), c.mode);
    xpc::Listener listener(directory / "orvex.Quillet.IconHelper", makeHelperXPCInterface(), acceptAnyPeer,
                           [](const std::string&, xpc::Array, xpc::ReplyHandle) {});
    try {
      listener.activate();
      ADD_FAILURE() << "a directory of mode " << std::oct << c.mode << " was accepted";
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error().description,
                "The service directory " + directory.string() +
                    " or a directory above it is not owned by this user or root, or is writable by its group or "
                    "others (" + directory.string() + c.whom + ").");
    }
    EXPECT_FALSE(std::filesystem::exists(directory / "orvex.Quillet.IconHelper"));
    ::chmod(directory.c_str(), 0755);
  }
}

TEST(HelperInterface, DeclaresAllSeventeenOperations) {
  const auto interface = makeHelperXPCInterface();
  EXPECT_EQ(interface.selectors().size(), 17u);
  for (auto selector : quilletHelperProtocolSelectors()) {
    EXPECT_NE(interface.method(std::string(selector)), nullptr) << selector;
  }
  const auto* install = interface.method(std::string(selectors::installIconCacheEntries));
  ASSERT_NE(install, nullptr);
  ASSERT_EQ(install->arguments.size(), 5u);
  EXPECT_EQ(install->arguments[4].kind, xpc::Slot::Kind::integer);
}

TEST_F(HelperConnectionTest, RequestsOutsideTheirAllowedClassesNeverReachTheService) {
  const platform::Bytes unit(64, 1);
  struct Case {
    const char* name;
    std::string_view selector;
    xpc::Array arguments;
  };
  const xpc::Dictionary goodEntries{{xpc::Value("00000001-0000-4000-8000-000000000001"), xpc::Value(unit)}};
  const xpc::Dictionary numberEntries{{xpc::Value("00000001-0000-4000-8000-000000000001"), xpc::Value(5)}};
  const xpc::Dictionary dataKeyEntries{{xpc::Value(unit), xpc::Value(unit)}};
  auto insecure = ticket().encode();
  insecure.requiresSecureCoding = false;
  auto withoutNanoseconds = ticket().encode();
  std::erase_if(withoutNanoseconds.fields, [](const auto& f) { return f.first == "birthTimeNanoseconds"; });
  const Case refused[] = {
      {"unknown selector", "launchRocketWithReply:", {}},
      {"number inside the entries", selectors::installIconCacheEntries,
       {xpc::Value(numberEntries), "com.example.Editor", kGeneration, "/Applications/Editor.app", xpc::Value(1)}},
      {"integer slot given a flag", selectors::installIconCacheEntries,
       {xpc::Value(goodEntries), "com.example.Editor", kGeneration, "/Applications/Editor.app", xpc::Value(true)}},
      {"wrong argument count", selectors::inspectIconCacheTransaction, {}},
      {"data where text is required", selectors::prepareApplicationFinderLayer,
       {xpc::Value(unit), kGeneration, "/Applications/Editor.app"}},
      {"date in the retired UUID list", selectors::retireDisjointLegacyIconCacheTransaction,
       {"com.example.Editor", xpc::Value(xpc::Array{xpc::Value(xpc::Date{1})}), xpc::Value(goodEntries), xpc::Value(1)}},
      {"ticket archived without secure coding", selectors::confirmApplicationFinderLayerMutation,
       {xpc::Value(insecure)}},
      {"ticket without birthTimeNanoseconds", selectors::confirmApplicationFinderLayerMutation,
       {xpc::Value(withoutNanoseconds)}},
      {"inventory item in the confirm slot", selectors::confirmApplicationFinderLayerMutation,
       {xpc::Value(QuilletHelperTransactionInventoryItem::make("a.b", QuilletIconCacheTransactionState::legacy, {}, 1,
                                                               {}, {}, {})
                       ->encode())}},
      {"flag given an integer", selectors::reconcileConflictingIconDaemons, {xpc::Value(1)}},
  };
  auto connection = connect();
  for (const auto& c : refused) {
    auto result = connection->call(std::string(c.selector), c.arguments, 10s);
    EXPECT_FALSE(result.reply) << c.name;
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(result.error->domain, xpc::kTransportErrorDomain) << c.name;
    EXPECT_EQ(result.error->code, xpc::kMessageRefused) << c.name;
  }
  EXPECT_TRUE(handledSelectors().empty());

  // The same connection goes on serving well-formed requests, secure-coded ticket included.
  auto ok = connection->call(std::string(selectors::confirmApplicationFinderLayerMutation),
                             {xpc::Value(ticket().encode())}, 10s);
  ASSERT_TRUE(ok.reply);
  std::lock_guard lock(mutex);
  ASSERT_EQ(lastArguments.size(), 1u);
  EXPECT_EQ(QuilletApplicationFinderLayerMutationTicket::decode(*lastArguments[0].asObject()), ticket());
}

TEST_F(HelperConnectionTest, EveryRequestGetsExactlyOneReply) {
  auto connection = connect();
  auto dropped = connection->call(std::string(selectors::restoreIconCacheEntries), {"a.b", kGeneration}, 10s);
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->code, xpc::kReplyInvalid);

  auto twice = connection->call(std::string(selectors::restartAfterPendingOperations), {}, 10s);
  ASSERT_TRUE(twice.reply);
  ASSERT_TRUE((*twice.reply)[0].asError());
  EXPECT_EQ((*twice.reply)[0].asError()->domain, "orvex.Quillet.IconHelper");
  // The duplicate reply was never sent, so the next call reads its own reply.
  auto health = connection->call(std::string(selectors::healthCheck), {}, 10s);
  ASSERT_TRUE(health.reply);
  EXPECT_EQ(*(*health.reply)[0].as<std::string>(), kHealth);

  const xpc::Array finderArguments{"com.example.Editor", kGeneration, "/Applications/Editor.app"};
  auto failed = connection->call(std::string(selectors::restoreIconCacheEntriesAndFinderLayer), finderArguments, 10s);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, xpc::kReplyInvalid);
  auto later = connection->call(std::string(selectors::abortApplicationFinderLayer), finderArguments, 10s);
  ASSERT_TRUE(later.reply);
  ASSERT_TRUE((*later.reply)[0].asError());
  EXPECT_EQ((*later.reply)[0].asError()->code, 9);
}

TEST_F(HelperConnectionTest, ACallThatTimesOutInvalidatesOnlyItsConnection) {
  auto connection = connect();
  const xpc::Array finderArguments{"com.example.Editor", kGeneration, "/Applications/Editor.app"};
  auto waited = connection->call(std::string(selectors::prepareApplicationFinderLayer), finderArguments, 100ms);
  ASSERT_TRUE(waited.error);
  EXPECT_EQ(waited.error->code, xpc::kReplyTimedOut);
  auto after = connection->call(std::string(selectors::healthCheck), {}, 10s);
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, xpc::kConnectionInvalid);
  expectHealthy();
}

TEST_F(HelperConnectionTest, RepliesAreCheckedAgainstTheirAllowedClasses) {
  auto connection = connect();
  const auto batch = std::string(selectors::installIconCacheEntriesBatch);
  const xpc::Array batchArguments{xpc::Value(xpc::Array{}), xpc::Value(1)};
  batchReply = xpc::Value(xpc::Array{xpc::Value(xpc::Null{}), xpc::Value(xpc::Url{"file:///Applications/A.app"}),
                                     xpc::Value(xpc::ErrorValue{"d", 3, {}}),
                                     xpc::Value(xpc::Dictionary{{xpc::Value("k"), xpc::Value(2.5)}})});
  EXPECT_TRUE(connection->call(batch, batchArguments, 10s).reply);
  batchReply = xpc::Value(xpc::Array{xpc::Value(xpc::Date{5})});
  auto dated = connection->call(batch, batchArguments, 10s);
  ASSERT_TRUE(dated.error);
  EXPECT_EQ(dated.error->code, xpc::kReplyInvalid);

  const auto inventory = std::string(selectors::inventoryIconCacheTransactions);
  auto item = QuilletHelperTransactionInventoryItem::make("com.example.Editor",
                                                          QuilletIconCacheTransactionState::manifested, kGeneration, 2,
                                                          {}, {}, {});
  inventoryReply = xpc::Value(xpc::Array{xpc::Value(item->encode())});
  auto items = connection->call(inventory, {}, 10s);
  ASSERT_TRUE(items.reply);
  EXPECT_EQ(QuilletHelperTransactionInventoryItem::decode(*(*(*items.reply)[0].as<xpc::Array>())[0].asObject()), item);
  inventoryReply = xpc::Value(xpc::Array{xpc::Value(xpc::Dictionary{{xpc::Value("state"), xpc::Value("legacy")}})});
  EXPECT_FALSE(connection->call(inventory, {}, 10s).reply);

  auto begun = connection->call(std::string(selectors::beginApplicationFinderLayerMutation),
                                {"com.example.Editor", kGeneration, "/Applications/Editor.app", "mask"}, 10s);
  ASSERT_TRUE(begun.reply);
  EXPECT_EQ(QuilletApplicationFinderLayerMutationTicket::decode(*(*begun.reply)[0].asObject()), ticket());
}

TEST_F(HelperConnectionTest, DamagedFramesEndOnlyTheirConnection) {
  struct Case {
    const char* name;
    platform::Bytes bytes;
    bool closeAfterSending;
  };
  const platform::Bytes goodBody = xpc::encodeCbor(xpc::makeRequestMessage({7, "healthCheckWithReply:", {}}));
  platform::Bytes truncated = xpc::encodeFrame(xpc::makeRequestMessage({7, "healthCheckWithReply:", {}}));
  truncated.resize(truncated.size() - 3);
  platform::Bytes shortBody{0, 0, 0, static_cast<std::uint8_t>(goodBody.size() - 2)};
  shortBody.insert(shortBody.end(), goodBody.begin(), goodBody.end() - 2);
  const Case cases[] = {
      {"oversized declared length", {0xff, 0xff, 0xff, 0xff}, false},
      {"length just above the cap",
       {static_cast<std::uint8_t>((xpc::kMaximumFrameLength + 1) >> 24),
        static_cast<std::uint8_t>((xpc::kMaximumFrameLength + 1) >> 16),
        static_cast<std::uint8_t>((xpc::kMaximumFrameLength + 1) >> 8),
        static_cast<std::uint8_t>(xpc::kMaximumFrameLength + 1)},
       false},
      {"body cut short by the sender", truncated, true},
      {"undecodable body", shortBody, false},
      {"half a header", {0, 0}, true},
  };
  for (const auto& c : cases) {
    const int fd = rawSocket();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    if (c.closeAfterSending) {
      ::shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    ::close(fd);
    expectHealthy();
  }
  // Only the well-formed calls of expectHealthy reached the service.
  EXPECT_EQ(handledSelectors().size(), std::size(cases));
}

// A request in a form other than the one this transport writes is served as before: members in another order
// are one request, a malformed request with an id is refused by that id, and a request without an id or with
// bytes after its body ends its connection.
TEST_F(HelperConnectionTest, RequestsInAnyWellFormedShapeAreServedAndMalformedOnesRefused) {
  const auto frameOf = [](xpc::Dictionary members) {
    const auto frame = xpc::encodeFrame(xpc::Value(std::move(members)));
    return frame;
  };
  const auto member = [](const char* key, xpc::Value value) { return std::pair(xpc::Value(key), std::move(value)); };
  // One frame from the socket, as the listener's reply.
  const auto readReply = [](int fd) -> std::optional<xpc::Reply> {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    platform::Bytes frame(xpc::kFrameHeaderLength);
    const auto readAll = [&](std::uint8_t* into, std::size_t n) {
      for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    };
    if (!readAll(frame.data(), frame.size())) return std::nullopt;
    const auto length = xpc::frameBodyLength(frame);
    if (!length) return std::nullopt;
    frame.resize(xpc::kFrameHeaderLength + *length);
    if (!readAll(frame.data() + xpc::kFrameHeaderLength, *length)) return std::nullopt;
    auto value = xpc::decodeFrame(frame);
    return value ? xpc::parseReplyMessage(std::move(*value)) : std::nullopt;
  };
  const std::string health(selectors::healthCheck);

  const int fd = rawSocket();
  const auto send = [&](const platform::Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  send(frameOf({member("arguments", xpc::Array{}), member("selector", health), member("id", 11)}));
  auto reordered = readReply(fd);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->id, 11u);
  ASSERT_TRUE(reordered->arguments);
  EXPECT_EQ(*reordered->arguments, (xpc::Array{xpc::Value(kHealth), xpc::Value()}));

  send(frameOf({member("id", 12), member("selector", 5), member("arguments", xpc::Array{})}));
  auto malformed = readReply(fd);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->id, 12u);
  ASSERT_TRUE(malformed->refusal);
  EXPECT_EQ(malformed->refusal->code, xpc::kMessageRefused);
  EXPECT_EQ(xpc::toPlatformError(*malformed->refusal).description, "The message was refused: malformed request.");

  // The usual form, served on the same connection.
  send(xpc::encodeRequestFrame(13, health, {}).flatten());
  auto usual = readReply(fd);
  ASSERT_TRUE(usual);
  EXPECT_EQ(usual->id, 13u);
  ASSERT_TRUE(usual->arguments);

  platform::Bytes trailing = xpc::encodeCbor(xpc::makeRequestMessage({14, health, {}}));
  trailing.push_back(0xf6);
  platform::Bytes withTrailing{0, 0, 0, static_cast<std::uint8_t>(trailing.size())};
  withTrailing.insert(withTrailing.end(), trailing.begin(), trailing.end());
  send(withTrailing);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);

  const int noId = rawSocket();
  const auto frame = frameOf({member("selector", health), member("arguments", xpc::Array{}), member("n", 1)});
  ASSERT_EQ(::send(noId, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(closedByPeer(noId));
  ::close(noId);
  expectHealthy();
  EXPECT_EQ(handledSelectors(), (std::vector<std::string>{health, health, health}));
}

TEST_F(HelperConnectionTest, LargeByteStringsTravelOutOfLineAndArriveIntact) {
  platform::Bytes large(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  const platform::Bytes justBelow(xpc::kOutOfLineThreshold - 1, 3);
  const platform::Bytes exactly(xpc::kOutOfLineThreshold, 4);
  const xpc::Dictionary entries{{xpc::Value("00000001-0000-4000-8000-000000000001"), xpc::Value(large)},
                                {xpc::Value("00000002-0000-4000-8000-000000000002"), xpc::Value(justBelow)},
                                {xpc::Value("00000003-0000-4000-8000-000000000003"), xpc::Value(exactly)},
                                {xpc::Value("00000004-0000-4000-8000-000000000004"), xpc::Value(large)}};
  const xpc::Array arguments{xpc::Value(entries), "com.example.Editor", kGeneration, "/Applications/Editor.app",
                             xpc::Value(1)};
  auto connection = connect();
  for (int round = 0; round < 2; ++round) {
    auto result = connection->call(std::string(selectors::installIconCacheEntries), arguments, 30s);
    ASSERT_TRUE(result.reply) << (result.error ? result.error->description : "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(lastArguments, arguments);
  }
}

TEST_F(HelperConnectionTest, LargeRepliesTravelOutOfLineAndArriveIntact) {
  platform::Bytes large(5 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
  batchReply = xpc::Value(xpc::Array{xpc::Value(large), xpc::Value("between"),
                                     xpc::Value(platform::Bytes(xpc::kOutOfLineThreshold, 6)), xpc::Value(large)});
  auto connection = connect();
  for (int round = 0; round < 2; ++round) {
    auto result = connection->call(std::string(selectors::installIconCacheEntriesBatch),
                                   {xpc::Value(xpc::Array{}), xpc::Value(1)}, 30s);
    ASSERT_TRUE(result.reply) << (result.error ? result.error->description : "");
    EXPECT_EQ((*result.reply)[0], batchReply);
  }
}

// A service that, as the daemon does once an install is over, gives the received units back for the next
// requests, and notes where each unit was received.
class ReusedReceiveBufferTest : public HelperConnectionTest {
 protected:
  void respond(const std::string& selector, xpc::Array arguments, xpc::ReplyHandle reply) override {
    if (selector == selectors::installIconCacheEntries) {
      for (auto& [key, unit] : std::get<xpc::Dictionary>(arguments[0].storage)) {
        auto& bytes = std::get<platform::Bytes>(unit.storage);
        {
          std::lock_guard lock(mutex);
          receivedAt.push_back(bytes.data());
        }
        platform::ReusableBuffers::received().give(std::move(bytes));
      }
    }
    reply.send({xpc::Value()});
  }
  std::vector<const std::uint8_t*> receivedAt;
};

TEST_F(ReusedReceiveBufferTest, PayloadsReceivedIntoGivenBackBuffersArriveIntactWhateverTheirSizes) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    int sameBufferAs;  // the earlier request whose buffer this one reuses, or -1 for a fresh one
  };
  const Case cases[] = {
      {"first: a fresh buffer", 8 * MiB + 5, -1},
      {"shorter: the kept buffer, its old bytes cut and overwritten", 6 * MiB, 0},
      {"longer than the last use: overwritten, then grown", 8 * MiB, 0},
      {"below half the kept capacity: a fresh buffer", 3 * MiB, -1},
      {"fits the smaller kept buffer best", 3 * MiB - 1, 3},
      {"larger than any kept buffer: a fresh one", 9 * MiB, -1},
      {"the kept buffers stay usable", 8 * MiB + 5, 0},
  };
  auto connection = connect();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    platform::Bytes unit(c.size);
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * (k + 3) + (i >> 13) + k);
    const xpc::Array arguments{xpc::Value(xpc::Dictionary{{xpc::Value("00000001-0000-4000-8000-000000000001"),
                                                           xpc::Value(unit)}}),
                               "com.example.Editor", kGeneration, "/Applications/Editor.app", xpc::Value(1)};
    auto result = connection->call(std::string(selectors::installIconCacheEntries), arguments, 30s);
    ASSERT_TRUE(result.reply) << c.name << ": " << (result.error ? result.error->description : "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(lastArguments, arguments) << c.name;
    ASSERT_EQ(receivedAt.size(), k + 1);
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      const bool reused = receivedAt[k] == receivedAt[earlier];
      const bool expected = c.sameBufferAs >= 0 && receivedAt[earlier] == receivedAt[c.sameBufferAs];
      EXPECT_EQ(reused, expected) << c.name << " against request " << earlier;
    }
  }
}

TEST_F(ReusedReceiveBufferTest, AFrameCutShortInAGivenBackBufferEndsOnlyItsConnection) {
  // A kept buffer of 4 MiB, then a frame that declares a 4 MiB byte string and ends after 1 MiB of it.
  auto connection = connect();
  const xpc::Array arguments{xpc::Value(xpc::Dictionary{{xpc::Value("00000001-0000-4000-8000-000000000001"),
                                                         xpc::Value(platform::Bytes(4 * 1024 * 1024, 1))}}),
                             "com.example.Editor", kGeneration, "/Applications/Editor.app", xpc::Value(1)};
  ASSERT_TRUE(connection->call(std::string(selectors::installIconCacheEntries), arguments, 30s).reply);
  ASSERT_GE(platform::ReusableBuffers::received().keptCount(), 1u);
  const auto request = xpc::makeRequestMessage(
      xpc::Request{1, std::string(selectors::installIconCacheEntries), arguments});
  const platform::Bytes frame = xpc::encodeFrame(request);
  const int fd = rawSocket();
  ASSERT_EQ(::send(fd, frame.data(), frame.size() - 3 * 1024 * 1024, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - 3 * 1024 * 1024));
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(receivedAt.size(), 1u);  // the cut frame reached no handler
  }
  // The other connection goes on, and its next payload arrives intact.
  auto again = arguments;
  std::get<platform::Bytes>(std::get<xpc::Dictionary>(again[0].storage)[0].second.storage).assign(4 * 1024 * 1024, 2);
  ASSERT_TRUE(connection->call(std::string(selectors::installIconCacheEntries), again, 30s).reply);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lastArguments, again);
}

// A listener that takes frames of at most 4 MiB.
class SmallFrameListenerTest : public HelperConnectionTest {
 protected:
  xpc::ListenerOptions listenerOptions() const override {
    xpc::ListenerOptions options;
    options.maximumFrameLength = 4 * 1024 * 1024;
    return options;
  }
};

TEST_F(SmallFrameListenerTest, ALargeRequestTheListenerRefusesMidwayFailsItsCallAndNothingHangs) {
  // Sent while it is copied (large frames): the listener ends the connection after the header, and the call ends
  // with the interruption however far the sending had come.
  for (const std::size_t size : {std::size_t{16} << 20, std::size_t{64} << 20}) {
    auto connection = connect();
    const xpc::Array arguments{xpc::Value(xpc::Dictionary{{xpc::Value("00000001-0000-4000-8000-000000000001"),
                                                           xpc::Value(platform::Bytes(size, 5))}}),
                               "com.example.Editor", kGeneration, "/Applications/Editor.app", xpc::Value(1)};
    auto result = connection->call(std::string(selectors::installIconCacheEntries), arguments, 30s);
    EXPECT_FALSE(result.reply) << size;
    ASSERT_TRUE(result.error) << size;
    EXPECT_EQ(result.error->code, xpc::kConnectionInterrupted) << size;
    EXPECT_TRUE(handledSelectors().empty());
  }
  expectHealthy();
}

// Hostile frames against a listener with a short frame deadline and small connection bounds.
class BoundedListenerTest : public HelperConnectionTest {
 protected:
  xpc::ListenerOptions listenerOptions() const override {
    xpc::ListenerOptions options;
    options.frameDeadline = 300ms;
    options.maximumConnections = 24;
    options.maximumConnectionsPerUser = 8;
    return options;
  }

  static platform::Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  }
};

TEST_F(BoundedListenerTest, ADeclaredCountNearTheFrameLengthEndsOnlyItsConnection) {
  // A 64 MiB frame opening with an array of almost as many items: nothing is reserved for them, the count is
  // refused at once, and the listener keeps serving.
  constexpr std::uint32_t kLength = 64u * 1024u * 1024u;
  for (const std::uint8_t major : {std::uint8_t{0x9a}, std::uint8_t{0xba}}) {  // array, map with 4-byte counts
    const int fd = rawSocket();
    platform::Bytes start = header(kLength);
    const std::uint32_t count = kLength - 8;
    start.insert(start.end(), {major, static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                               static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    // The rest of the frame, as far as the listener takes it.
    std::thread sender([fd, left = kLength - 5] {
      const platform::Bytes zeros(1 << 20, 0);
      for (std::uint32_t sent = 0; sent < left;) {
        const ssize_t n = ::send(fd, zeros.data(), std::min<std::size_t>(zeros.size(), left - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint32_t>(n);
      }
    });
    EXPECT_TRUE(closedByPeer(fd));
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    expectHealthy();
  }
}

TEST_F(BoundedListenerTest, AStalledFrameHoldsOnlyItsConnectionUntilItsDeadline) {
  const int fd = rawSocket();
  platform::Bytes partial = header(100);
  partial.insert(partial.end(), {0x58, 90, 1, 2, 3});  // a byte string of 90 bytes, 3 of them sent
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  expectHealthy();  // while the frame stalls
  EXPECT_TRUE(closedByPeer(fd));  // the deadline ended it
  ::close(fd);
  expectHealthy();
  EXPECT_EQ(handledSelectors().size(), 2u);
}

TEST_F(BoundedListenerTest, AThousandIdleConnectionsLeaveTheListenerServingTheNextHealthCheck) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(rawSocket());
  expectHealthy();
  // The oldest idle connections made room for the newer ones: the listener closed them.
  EXPECT_TRUE(closedByPeer(idle.front()));
  for (int fd : idle) ::close(fd);
  expectHealthy();
}

// The client check runs on the sender of the messages, once while its verdict holds, and again after the
// verdict's lifetime; a sender refused then loses its connection.
TEST(SenderVerdicts, AreKeptForTheirLifetimeAndTakenAgainAfterIt) {
  SigningWorkspace workspace;
  std::atomic<int> examinations{0};
  std::atomic<bool> refuseNow{false};
  auto check = [&](const xpc::PeerIdentity& peer) -> std::optional<std::string> {
    ++examinations;
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_FALSE(peer.executable.empty());
    if (refuseNow) return std::string("refused");
    return std::nullopt;
  };
  auto serveHealth = [](const std::string&, xpc::Array, xpc::ReplyHandle reply) {
    reply.send({xpc::Value(kHealth), xpc::Value()});
  };
  const std::string health(selectors::healthCheck);
  for (const auto lifetime : {std::chrono::milliseconds(60000), std::chrono::milliseconds(0)}) {
    examinations = 0;
    refuseNow = false;
    xpc::ListenerOptions options;
    options.verdictLifetime = lifetime;
    const auto socket = workspace.root() / ("lifetime-" + std::to_string(lifetime.count())) / "service";
    xpc::Listener listener(socket, makeHelperXPCInterface(), check, serveHealth, options);
    listener.activate();
    auto connection = xpc::Connection::connect(socket, makeHelperXPCInterface(), acceptAnyPeer);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(connection->call(health, {}, 10s).reply);
    // Without a lifetime the sender is examined when its first bytes arrive and again before each message.
    EXPECT_EQ(examinations.load(), lifetime.count() == 0 ? 5 : 1);
    refuseNow = true;
    auto after = connection->call(health, {}, 10s);
    if (lifetime.count() == 0) {
      EXPECT_FALSE(after.reply);
      EXPECT_TRUE(connection->call(health, {}, 10s).error);
    } else {
      EXPECT_TRUE(after.reply);  // the verdict still holds
    }
  }
}

// ---- Code-signing peer checks, with the probe program as a signed peer ----

#ifdef QUILLET_XPC_PROBE
class SignedPeerTest : public ::testing::Test {
 protected:
  std::filesystem::path probeBundle(const std::string& name, const SigningWorkspace::Identity& id, bool sign = true) {
    auto bundle = workspace.makeBundle(name, "orvex.Quillet", std::string("1"), std::filesystem::path(QUILLET_XPC_PROBE));
    if (sign) workspace.sign(bundle, "orvex.Quillet", id);
    return bundle;
  }

  xpc::CodeSigningPeerPolicy policy(std::string requirement) const {
    xpc::CodeSigningPeerPolicy p;
    p.requirementText = std::move(requirement);
    p.trustedOwner = ::geteuid();
    return p;
  }

  SigningWorkspace workspace;
  SigningWorkspace::Identity team = workspace.identity("7QHM4RKX2V");
  std::filesystem::path socket = workspace.root() / "run" / "orvex.Quillet.IconHelper";
};

TEST_F(SignedPeerTest, DaemonServesOnlyClientsThatSatisfyTheApplicationRequirement) {
  std::atomic<int> served{0};
  xpc::Listener listener(socket, makeHelperXPCInterface(),
                         xpc::makeCodeSigningPeerCheck(workspace.codeSigning(), policy(applicationSigningRequirement())),
                         [&](const std::string&, xpc::Array, xpc::ReplyHandle reply) {
                           ++served;
                           reply.send({xpc::Value(kHealth), xpc::Value()});
                         });
  listener.activate();
  auto call = [&](const std::filesystem::path& bundle) {
    testing::ChildProcess child({(bundle / "Contents" / "MacOS" / "Quillet").string(), "call", socket.string(),
                                 workspace.anchorPublicKeyPath().string(), "-"});
    const int status = child.wait();
    return std::make_pair(status, child.output());
  };

  auto [okStatus, okOutput] = call(probeBundle("good", team));
  EXPECT_EQ(okStatus, 0) << okOutput;
  EXPECT_NE(okOutput.find("health " + kHealth), std::string::npos) << okOutput;
  EXPECT_EQ(served.load(), 1);

  struct Case {
    const char* name;
    std::filesystem::path bundle;
  };
  const auto foreign = workspace.identity("7QHM4RKX2V", /*foreignAnchor=*/true);
  auto tampered = probeBundle("tampered", team);
  testing::writeTextFile(tampered / "Contents" / "Resources" / "strings.txt", "changed\n");
  auto writable = probeBundle("writable", team);
  ::chmod((writable / "Contents" / "MacOS").c_str(), 0777);
  const Case refused[] = {
      {"another team", probeBundle("otherteam", workspace.identity("OTHERTEAM1"))},
      {"unsigned", probeBundle("unsigned", team, false)},
      {"certificate of another anchor", probeBundle("foreign", foreign)},
      {"resource changed after signing", tampered},
      {"executable directory writable by others", writable},
  };
  for (const auto& c : refused) {
    auto [status, output] = call(c.bundle);
    EXPECT_EQ(status, 2) << c.name << ": " << output;
  }
  EXPECT_EQ(served.load(), 1);
}

TEST_F(SignedPeerTest, ClientAcceptsOnlyTheSignedHelperRunningAsTheRequiredUser) {
  auto serve = [&](const SigningWorkspace::Identity& id, const std::string& name) {
    auto bundle = workspace.makeBundle(name);
    const auto helper = SigningWorkspace::helperOf(bundle);
    std::filesystem::copy_file(QUILLET_XPC_PROBE, helper, std::filesystem::copy_options::overwrite_existing);
    workspace.sign(helper, "orvex.Quillet.IconHelper", id, true,
                   testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    std::filesystem::remove(socket);
    auto child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        helper.string(), "serve", socket.string(), workspace.anchorPublicKeyPath().string(), "-",
        kHealth});
    EXPECT_TRUE(child->waitForOutput("ready")) << child->output();
    return child;
  };
  auto connectWith = [&](std::optional<uid_t> uid) {
    auto p = policy(helperSigningRequirement());
    p.requiredUid = uid;
    return xpc::Connection::connect(socket, makeHelperXPCInterface(),
                                    xpc::makeCodeSigningPeerCheck(workspace.codeSigning(), p));
  };

  {
    auto daemon = serve(team, "helper-good");
    auto connection = connectWith(::geteuid());
    auto result = connection->call(std::string(selectors::healthCheck), {}, 10s);
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*(*result.reply)[0].as<std::string>(), kHealth);
    EXPECT_THROW(connectWith(::geteuid() + 1), platform::ErrorException);
    daemon->terminate();
    EXPECT_EQ(daemon->wait(), 0);
  }
  {
    auto daemon = serve(workspace.identity("OTHERTEAM1"), "helper-other");
    EXPECT_THROW(connectWith(::geteuid()), platform::ErrorException);
    daemon->terminate();
    daemon->wait();
  }
}
TEST_F(SignedPeerTest, UnprivilegedClientChecksTheHelperItCannotSeeThroughThePackagedExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service must run as root for its executable to be hidden";
  xpc::Listener listener(socket, makeHelperXPCInterface(), acceptAnyPeer,
                         [](const std::string&, xpc::Array, xpc::ReplyHandle reply) {
                           reply.send({xpc::Value(kHealth), xpc::Value()});
                         });
  listener.activate();
  auto bundle = workspace.makeBundle("packaged");
  const auto helper = SigningWorkspace::helperOf(bundle);
  workspace.sign(helper, "orvex.Quillet.IconHelper", team, true,
                 testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
  auto unsignedBundle = workspace.makeBundle("packaged-unsigned");
  // The probe runs as nobody; the kernel hides this root process's executable from it. Nobody runs a copy of
  // the probe: the build may lie where only root can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-xpc-probe");
  const std::string probe = copies.file(QUILLET_XPC_PROBE).string();
  auto callAsNobody = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  probe, "call", socket.string(), workspace.anchorPublicKeyPath().string(),
                                  helperSigningRequirement(), "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::ChildProcess child(argv);
    const int status = child.wait();
    return std::make_pair(status, child.output());
  };
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv(1) is not installed";
  auto [status, output] = callAsNobody({helper.string()});
  EXPECT_EQ(status, 0) << output;
  auto [unknown, unknownOutput] = callAsNobody({});
  EXPECT_EQ(unknown, 2) << unknownOutput;
  EXPECT_NE(unknownOutput.find("cannot be examined"), std::string::npos) << unknownOutput;
  auto [unsignedStatus, unsignedOutput] = callAsNobody({SigningWorkspace::helperOf(unsignedBundle).string()});
  EXPECT_EQ(unsignedStatus, 2) << unsignedOutput;
}
#endif

}  // namespace
}  // namespace quillet::contract
