/*
 * Gives the tool-server tests a Qt application for the whole run, an unprivileged account, byte
 * frames, PNG images and a raw socket client. The client path goes through the shell: the bytes to
 * send become a base64 argument of a python script, whose JSON answer is parsed back into a
 * PeerResult. Frames are built by frame or headerOnly and the reply is taken apart by
 * firstFramePayload, which share one layout, a 4-byte big-endian length before the payload.
 * Failures of the setup itself, such as a missing account or a script that exits with an error,
 * are thrown rather than returned.
 */
#include "ToolServerTestSupport.h"

#include <pwd.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "support/OtherUserCopies.h"

namespace quillet::toolserver::testsupport {

namespace {

// Qt's image plugins are found through the application object; one lives for the whole test run.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // QCoreApplication keeps a reference to argc and uses argv as long as it lives, so these must
    // outlast this method.
    static int argc = 1;
    static char name[] = "toolserver_tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  // Ends the application while the test run is still active, rather than during static
  // destruction.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// Runs during static initialisation, before the tests start. GoogleTest owns the environment and
// deletes it, so the pointer must not be deleted here.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Base64 lets arbitrary bytes, zero bytes included, pass through a command-line argument.
std::string base64(const platform::Bytes& bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return data.toBase64().toStdString();
}

platform::Bytes fromBase64(const std::string& text) {
  const QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(text));
  return platform::Bytes(data.begin(), data.end());
}

}  // namespace

// The process id in the name keeps parallel runs apart. The name goes to the guard before the
// account is made, and the outcome of useradd is judged by the lookup that follows, not by its
// status.
Account peerAccount(quillet::testsupport::ScopedAccounts& accounts) {
  const std::string name = "quillet-mcp-peer-" + std::to_string(::getpid());
  accounts.user(name);
  if (!quillet::testsupport::ScopedAccounts::userExists(name)) {
    (void)quillet::testsupport::ScopedAccounts::expectRan(
        "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + name);
  }
  if (const passwd* p = ::getpwnam(name.c_str())) return {name, p->pw_uid, p->pw_gid};
  throw std::runtime_error("cannot create the account " + name);
}

std::pair<int, std::string> run(const std::string& command) {
  ::quillet::testsupport::ShellResult result = ::quillet::testsupport::runShell(command);
  return {result.status, std::move(result.output)};
}

// The length 258 becomes 00 00 01 02. Nothing ties it to a payload, so a test can announce bytes
// that it never sends.
platform::Bytes headerOnly(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

platform::Bytes frame(const std::string& payload) {
  platform::Bytes bytes = headerOnly(static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::string peerScript() { return std::string(QUILLET_SOURCE_DIR) + "/tests/peers/mcp_socket_peer.py"; }

PeerResult pythonClient(const std::string& path, const platform::Bytes& bytes, bool halfClose,
                        const std::optional<Account>& asUser, double timeoutSeconds) {
  std::string command;
  std::string script = peerScript();
  // Another user runs its own copy: the checkout may lie where only its owner can enter.
  std::optional<quillet::testsupport::OtherUserCopies> copies;
  // copies is declared outside this block so that it lives until the function returns, after the
  // script has run.
  if (asUser) {
    copies.emplace("quillet-mcp-peer");
    script = copies->file(script).string();
    // The supplementary groups are dropped too; otherwise the client would keep those of the
    // calling process and not be a true outsider.
    command = "/usr/bin/setpriv --reuid=" + std::to_string(asUser->uid) + " --regid=" + std::to_string(asUser->gid) +
              " --clear-groups ";
  }
  command += "/usr/bin/python3 " + shellQuote(script) + " client " + shellQuote(path) + " " + shellQuote(base64(bytes)) +
             (halfClose ? " --half-close" : "") + " --timeout " + std::to_string(timeoutSeconds);
  const auto [status, output] = run(command);
  // This is a failure of the script itself. What happened on the socket is reported in its JSON.
  if (status != 0) throw std::runtime_error("the socket peer failed: " + output);
  // connected, closed and received must be present, as at() throws without them; a missing error
  // becomes an empty string.
  const nlohmann::json result = platform::json::parse(output);
  PeerResult peer;
  peer.connected = result.at("connected").get<bool>();
  peer.closed = result.at("closed").get<bool>();
  peer.error = result.value("error", std::string());
  peer.received = fromBase64(result.at("received").get<std::string>());
  return peer;
}

// With a header saying 3, six bytes give nothing and seven give a payload. A zero length gives an
// empty string, which differs from no frame, and bytes after the first frame are ignored.
std::optional<std::string> firstFramePayload(const platform::Bytes& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  if (bytes.size() < 4 + std::size_t{length}) return std::nullopt;
  return std::string(bytes.begin() + 4, bytes.begin() + 4 + length);
}

// The seed shifts each colour channel, so the same arguments give the same pixels and different
// seeds can tell images apart. Values wrap at 256: with seed 1, red is 31 at x = 0, 255 at x = 32
// and 6 at x = 33.
platform::Bytes makePng(int width, int height, std::uint32_t seed) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y, qRgba((x * 7 + seed * 31) & 255, (y * 5 + seed * 17) & 255, (seed * 13) & 255, 255));
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

// Missing parent folders are made first, since opening a stream does not create them; an existing
// file is replaced.
void writeFile(const std::string& path, platform::ByteView bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quillet::toolserver::testsupport
