#pragma once
// Helpers of the tool-server tests: a main executor that runs work at once, Qt for the image plugins, an
// unprivileged account, and the raw socket peer (tests/peers/mcp_socket_peer.py).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "support/ScopedAccounts.h"
#include "support/ShellCommand.h"

namespace quillet::toolserver::testsupport {

// Runs posted work on the posting thread (the socket server's own threads in these tests).
class InlineMainExecutor final : public platform::MainExecutor {
 public:
  void post(std::function<void()> work) override { work(); }
  bool isMainThread() const override { return true; }
};

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// An unprivileged account of this run ("quillet-mcp-peer-<pid>"), created (useradd --system) when missing and
// registered with the guard, which removes it when the test ends. Needs root; throws when it cannot be made.
Account peerAccount(quillet::testsupport::ScopedAccounts& accounts);

// Runs a command line (through /bin/sh) and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command);
using ::quillet::testsupport::shellQuote;

// A 4-byte big-endian length and the payload.
platform::Bytes frame(const std::string& payload);
platform::Bytes headerOnly(std::uint32_t length);

struct PeerResult {
  bool connected = false;
  bool closed = false;
  std::string error;
  platform::Bytes received;
};
// The python client: connects to path, sends bytes, optionally half-closes, reads until the server closes.
// With asUser, it runs under that account (setpriv), from a copy of the script that account can read.
PeerResult pythonClient(const std::string& path, const platform::Bytes& bytes, bool halfClose = false,
                        const std::optional<Account>& asUser = std::nullopt, double timeoutSeconds = 10);

// The payload of the first complete frame of bytes, if any.
std::optional<std::string> firstFramePayload(const platform::Bytes& bytes);

std::string peerScript();

// PNG bytes of a width x height image.
platform::Bytes makePng(int width, int height, std::uint32_t seed = 1);
void writeFile(const std::string& path, platform::ByteView bytes);

}  // namespace quillet::toolserver::testsupport
