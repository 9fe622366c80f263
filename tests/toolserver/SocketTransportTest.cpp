// The socket path, the address limit and the frames, over socket pairs and real listeners.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "ToolServerTestSupport.h"
#include "platform/Error.h"
#include "support/OtherUserCopies.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {
namespace {

namespace fs = std::filesystem;

using namespace testsupport;

// Checks how the socket's folder and path are chosen, how the address and the frames are built and
// how a connection is refused, on real folders and kernel sockets. The frame tests write at one
// end of a Pair and read at the other, so a header or a cut payload can be sent byte by byte and a
// closed peer is just a reset descriptor. Expected failures go through connectionError, which
// turns the thrown exception into a value whose description, code or domain is compared. Tests
// that give entries to another user need root, since an ordinary user may not change an owner.
struct Pair {
  UniqueDescriptor a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Runs body and returns the connection error it threw (or fails the test when it threw nothing else).
template <class Body>
platform::Error connectionError(Body body) {
  // An exception of another type is not caught here; it leaves the test body and GoogleTest
  // reports it as a failure.
  try {
    body();
  } catch (const platform::ErrorException& error) {
    return error.error();
  }
  // ADD_FAILURE is used because the fatal ASSERT macros return without a value and cannot stand in
  // a function that returns one. The empty error lets the caller's comparisons go on.
  ADD_FAILURE() << "no error";
  return {};
}

// The suffix is compared with its case: ".Local" gives the local name, while ".local", no suffix
// and no identifier at all give the release name.
TEST(SocketPath, KindFollowsTheBundleIdentifierSuffixExactly) {
  struct Case {
    std::optional<std::string> identifier;
    std::string expected;
  };
  const Case cases[] = {{"orvex.Quillet.Local", "/tmp/quillet-501-local.sock"},
                        {"orvex.Quillet", "/tmp/quillet-501-release.sock"},
                        {"orvex.Quillet.local", "/tmp/quillet-501-release.sock"},
                        {std::nullopt, "/tmp/quillet-501-release.sock"}};
  for (const auto& c : cases) EXPECT_EQ(mcpSocketPath(c.identifier, 501, "/tmp"), c.expected);
  // A directory that already ends in a slash gets no second one.
  EXPECT_EQ(mcpSocketPath("x", 0, "/run/t/"), "/run/t/quillet-0-release.sock");
}

// An environment setting of a case for ScopedEnvironment (set for the scope, put back afterwards): nullptr clears it.
std::optional<std::string> setting(const char* value) {
  // The null check comes first because building a std::string from a null pointer is undefined.
  return value ? std::optional<std::string>(value) : std::nullopt;
}
using ::quillet::testsupport::ScopedEnvironment;

// The socket's folder is one only its user can enter: the runtime folder when it is one, else a folder of its
// own in the shared temporary directory.
TEST(SocketPath, TheSocketLivesInAFolderOnlyItsUserCanEnter) {
  quillet::testsupport::ScopedTempDir dir{"qsockdir"};
  const uid_t me = ::getuid();
  const fs::path runtime = dir.path() / "runtime";
  // The mode is set by chmod after creation, since create_directory leaves it to the umask, and
  // the cases depend on exactly 0700 and 0755.
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path wide = dir.path() / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  const fs::path link = dir.path() / "link";
  // The link leads to the folder that does qualify, so its refusal below can come only from
  // looking at the link itself and not at its target.
  fs::create_directory_symlink(runtime, link);
  // These are only names so far: the folder is created further down, after the expected paths have
  // been compared.
  const std::string shared = (dir.path() / "shared").string();
  const std::string own = shared + "/quillet-" + std::to_string(me);
  struct Case {
    const char* sharedSetting;
    std::string runtimeSetting;
    std::string expected;
  };
  // Only an absolute, real folder of mode 0700 is taken as the runtime folder. The wide, linked,
  // relative and unset ones fall back to /tmp/quillet-<uid>, and the last row shows that the
  // shared setting wins even over a usable runtime folder.
  const Case cases[] = {
      {nullptr, runtime.string(), runtime.string()},
      {nullptr, wide.string(), "/tmp/quillet-" + std::to_string(me)},
      {nullptr, link.string(), "/tmp/quillet-" + std::to_string(me)},
      {nullptr, "relative/runtime", "/tmp/quillet-" + std::to_string(me)},
      {nullptr, "", "/tmp/quillet-" + std::to_string(me)},
      {shared.c_str(), runtime.string(), own},
  };
  for (const auto& c : cases) {
    ScopedEnvironment sharedSetting("QUILLET_SHARED_TMPDIR", setting(c.sharedSetting));
    // An empty string in the table clears the variable, so that row tests a missing runtime folder
    // and not an empty value.
    ScopedEnvironment runtimeSetting("XDG_RUNTIME_DIR", setting(c.runtimeSetting.empty() ? nullptr : c.runtimeSetting.c_str()));
    EXPECT_EQ(mcpSocketDirectory(me), c.expected) << c.runtimeSetting;
  }
  // The settings made in the loop ended with each pass; this one holds for the rest of the test.
  ScopedEnvironment sharedSetting("QUILLET_SHARED_TMPDIR", shared);
  // For uid 1000 this is <shared>/quillet-1000/quillet-1000-release.sock: the uid stands in the
  // folder's name and again in the socket's.
  EXPECT_EQ(mcpSocketPath(), own + "/quillet-" + std::to_string(me) + "-release.sock");

  // Preparing creates the folder private, narrows a folder of this user, and refuses anything else.
  fs::create_directory(shared);
  prepareMCPSocketDirectory(own, me);
  struct stat status {};
  // lstat does not follow links, so a link left at this name would fail the S_ISDIR check even if
  // it led to a folder.
  ASSERT_EQ(::lstat(own.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the comparison also fails when
  // one of them is set.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  prepareMCPSocketDirectory(wide.string(), me);
  ASSERT_EQ(::lstat(wide.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  // The link is refused although its target is a private folder of this user.
  for (const fs::path& refused : {link, file}) {
    const platform::Error error = connectionError([&] { prepareMCPSocketDirectory(refused.string(), me); });
    EXPECT_EQ(error.description, kConnectionClosedText) << refused;
  }
  if (me == 0) {
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    // Only root can give the folder away. Its mode is already 0700, so the owner is the one thing
    // left to refuse.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const platform::Error error = connectionError([&] { prepareMCPSocketDirectory(foreign.string(), me); });
    EXPECT_EQ(error.code, EPERM);
    // A refused folder must keep its owner and mode: preparing may not take it over, even as root.
    ASSERT_EQ(::lstat(foreign.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
}

// What keeps the socket's name from this user, for each entry at the folder's or the socket's name; an entry of
// another user is named with its owner's name and uid. Nothing is changed.
TEST(SocketPath, ATakenNameIsNamedWithItsOwner) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  quillet::testsupport::ScopedAccounts accounts;
  const Account other = peerAccount(accounts);
  const std::string owner = other.name + " (uid " + std::to_string(other.uid) + ")";
  struct Case {
    const char* name;
    // Makes the entries below root; returns the expected answer (empty for none).
    std::function<std::string(const fs::path& folder, const fs::path& socket)> make;
  };
  // Closing a bound socket does not remove its name from the file system, so this leaves the kind
  // of entry a server that ended without cleaning up would leave.
  const auto bindAt = [](const fs::path& at) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = makeMCPSocketAddress(at.string());
    EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket);
  };
  // Each row builds its entries in an empty root and gives the exact sentence expected. An empty
  // string means that nothing stands in the way, as with a leftover socket of this user.
  const std::vector<Case> cases = {
      {"nothing yet", [](const fs::path&, const fs::path&) { return std::string(); }},
      {"own folder, leftover own socket",
       [&](const fs::path& folder, const fs::path& socket) {
         fs::create_directory(folder);
         bindAt(socket);
         return std::string();
       }},
      {"own folder, own regular file at the socket's name",
       [](const fs::path& folder, const fs::path& socket) {
         fs::create_directory(folder);
         std::ofstream(socket) << "x";
         return socket.string() + " is not a socket";
       }},
      {"own file at the folder's name",
       [](const fs::path& folder, const fs::path&) {
         std::ofstream(folder) << "x";
         return folder.string() + " is not a folder";
       }},
      {"folder of another user",
       [&](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         EXPECT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
         return folder.string() + " belongs to another user, " + owner;
       }},
      {"socket of another user in the own folder",
       [&](const fs::path& folder, const fs::path& socket) {
         fs::create_directory(folder);
         bindAt(socket);
         EXPECT_EQ(::lchown(socket.c_str(), other.uid, other.gid), 0);
         return socket.string() + " belongs to another user, " + owner;
       }},
      {"link of another user at the folder's name",
       [&](const fs::path& folder, const fs::path&) {
         fs::create_directory_symlink("/", folder);
         // lchown changes the link itself; chown would follow it and give "/" to the other user.
         // As the target still belongs to root, the answer has to come from the link's own owner.
         EXPECT_EQ(::lchown(folder.c_str(), other.uid, other.gid), 0);
         return folder.string() + " belongs to another user, " + owner;
       }},
      {"a shared temporary folder of another user",
       [&](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         EXPECT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
         // Mode 01777 is that of a shared temporary directory: everyone may write, and the sticky
         // bit protects each user's entries. Such a folder is accepted although another user owns
         // it.
         EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
         return std::string();
       }},
  };
  for (const Case& row : cases) {
    // A new root for each row keeps one row's entries from being found by the next.
    const quillet::testsupport::ScopedTempDir root("qtaken");
    const fs::path folder = root.path() / "quillet-0";
    const fs::path socket = folder / "quillet-0-release.sock";
    const std::string expected = row.make(folder, socket);
    const std::optional<std::string> taken = takenMCPSocketName(socket.string(), ::getuid());
    // No answer and an empty answer compare alike here, which lets the rows state "nothing is
    // taken" as an empty string.
    EXPECT_EQ(taken.value_or(""), expected) << row.name;
  }
}

TEST(SocketPath, TheAddressKeeps104BytesForThePathAndItsNul) {
  const std::string fits(103, 'a');
  // The slash replaces one of the 103 letters, so the path has 103 characters and fills 104 bytes
  // with its NUL.
  const sockaddr_un address = makeMCPSocketAddress("/" + fits.substr(1));
  EXPECT_EQ(address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.sun_path), "/" + fits.substr(1));
  // On Linux sun_path is longer than 104 bytes; the part behind the path must be zero as well.
  for (std::size_t i = 103; i < sizeof address.sun_path; ++i) EXPECT_EQ(address.sun_path[i], '\0');
  // Slash and 103 letters make 104 characters, 105 bytes with the NUL: one more than the limit.
  const platform::Error error = connectionError([] { makeMCPSocketAddress("/" + std::string(103, 'a')); });
  EXPECT_EQ(error.domain, "QuilletMCP");
  EXPECT_EQ(error.description, kConnectionClosedText);
  // connect refuses the long path before any socket exists.
  EXPECT_EQ(connectionError([] { connectMCPSocket("/" + std::string(103, 'a')); }).description,
            kConnectionClosedText);
}

TEST(Frames, ALengthOfZeroOrAboveTheBoundIsRefusedBeforeAnyPayloadIsRead) {
  // Zero, 8 MiB plus one byte, and the largest value the header can hold.
  for (const std::uint32_t length : {0u, 8'388'609u, 0xFFFFFFFFu}) {
    Pair pair;
    platform::Bytes bytes = headerOnly(length);
    // Two payload bytes follow the header although the length does not match them; they serve to
    // show how far the reader went.
    bytes.insert(bytes.end(), {'{', '}'});
    writeAll(pair.a.get(), bytes);
    EXPECT_EQ(connectionError([&] { readMCPFrame(pair.b.get()); }).description, kConnectionClosedText) << length;
    // The payload bytes are still there: nothing was read beyond the header.
    std::uint8_t rest[2];
    readExactly(pair.b.get(), rest, 2);
    EXPECT_EQ(rest[0], '{');
  }
}

TEST(Frames, TheLargestPayloadIsWrittenAndReadWhole) {
  Pair pair;
  platform::Bytes payload(kMaximumFrameLength, 'x');
  payload.front() = '{';
  // The payload is far larger than a socket buffer, so the write blocks until the other end reads.
  // On one thread the test would never get to the read.
  std::thread writer([&] { writeMCPFrame(payload, pair.a.get()); });
  const platform::Bytes received = readMCPFrame(pair.b.get());
  writer.join();
  EXPECT_EQ(received, payload);
  // Nobody reads at the other end any more, so this returns only because the length is refused
  // before the payload is sent.
  platform::Bytes tooLarge(kMaximumFrameLength + 1, 'x');
  EXPECT_EQ(connectionError([&] { writeMCPFrame(tooLarge, pair.a.get()); }).description, kConnectionClosedText);
}

TEST(Frames, APeerThatClosesMidFrameFailsTheRead) {
  // Three of the header's four bytes; a header that announces 10 bytes followed by only two; and
  // no byte at all.
  const std::vector<platform::Bytes> partial = {{0, 0, 0}, {0, 0, 0, 10, '{', '"'}, {}};
  for (const auto& bytes : partial) {
    Pair pair;
    if (!bytes.empty()) writeAll(pair.a.get(), bytes);
    // Closing the writing end is what gives the reader its end of file; with it open the read
    // would wait for the rest.
    pair.a.reset();
    const platform::Error error = connectionError([&] { readMCPFrame(pair.b.get()); });
    EXPECT_EQ(error.description, kConnectionClosedText);
    EXPECT_EQ(error.code, 0) << "end of file sets no errno";
  }
}

TEST(Frames, AWriteToAClosedPeerFailsWithoutSigpipe) {
  Pair pair;
  pair.b.reset();
  // Without MSG_NOSIGNAL this would end the test program.
  const platform::Error error = connectionError([&] { writeMCPFrame(platform::byteView("{}"), pair.a.get()); });
  EXPECT_EQ(error.code, EPIPE);
}

// The handler does nothing but has to exist: an ignored signal would not interrupt recv, and the
// default action of SIGUSR1 ends the process.
void noteSignal(int) {}

TEST(Frames, AnInterruptedReadIsRepeatedAndTheFrameArrivesWhole) {
  struct sigaction action {};
  action.sa_handler = noteSignal;  // no SA_RESTART: the blocked recv returns EINTR
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &action, &previous);
  Pair pair;
  std::atomic<bool> reading{false};
  platform::Bytes received;
  std::thread reader([&] {
    reading = true;
    received = readMCPFrame(pair.b.get());
  });
  while (!reading) std::this_thread::yield();
  const pthread_t handle = reader.native_handle();
  // The flag is set just before the read, so the first signal may come before recv blocks. Several
  // signals with pauses between them make it likely that one meets the blocked call.
  for (int i = 0; i < 5; ++i) {
    ::pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The frame is sent only after the signals, so the reader has nothing to return with while they
  // arrive.
  writeAll(pair.a.get(), frame("{\"a\":1}"));
  // The join makes received readable from this thread, and it comes before the old handler is put
  // back.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(platform::stringFromBytes(received), "{\"a\":1}");
}

TEST(Frames, ASilentPeerEndsTheReadAtTheInjectedTimeOut) {
  Pair pair;
  // The other end stays open and silent, so the read can end only through the time-out. EAGAIN
  // below tells this from an end of file, which leaves the code 0.
  applyMCPSocketOptions(pair.b.get(), std::chrono::milliseconds(50));
  const platform::Error error = connectionError([&] { readMCPFrame(pair.b.get()); });
  EXPECT_EQ(error.description, kConnectionClosedText);
  EXPECT_EQ(error.code, EAGAIN);
}

TEST(Connect, AListenerOfAnotherUserIsRefusedAfterConnecting) {
  quillet::testsupport::ScopedAccounts accounts;
  const Account account = peerAccount(accounts);
  quillet::testsupport::ScopedTempDir dir("qmcp");
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = (dir.path() / "s.sock").string();
  // The other user runs its own copy of the peer: the checkout may lie where only its owner can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-mcp-peer");
  const std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(account.uid) +
                              " --regid=" + std::to_string(account.gid) + " --clear-groups /usr/bin/python3 " +
                              shellQuote(copies.file(peerScript()).string()) + " server " + shellQuote(path);
  FILE* server = ::popen(command.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[16] = {};
  // Waiting for the server's line keeps the connection attempt from running ahead of its listener.
  ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
  ASSERT_STREQ(line, "ready\n");
  const platform::Error error = connectionError([&] { connectMCPSocket(path, std::chrono::seconds(5)); });
  EXPECT_EQ(error.description, kConnectionClosedText);
  // EPERM shows that the owner was the reason; a missing or unreachable socket would give another
  // code.
  EXPECT_EQ(error.code, EPERM);
  // The foreign server saw an empty connection and ends.
  ::pclose(server);
}

}  // namespace
}  // namespace quillet::toolserver
