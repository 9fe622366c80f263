// Feeds a byte stream to the frame reader through a socket pair whose writing end is then closed, and takes what
// it returns as far as the two ends of the socket take a frame's body.
//
// The first input byte chooses how the stream is made. With its top bit set the rest goes out as it is, so the
// header itself is fuzzed. Otherwise the rest is a frame body and the harness writes its header: the length that
// follows, or one more or one less, or zero, or one past the bound, or the bound itself; most inputs therefore
// reach the body.
//
// Either way the reader returns a payload of 1 to 8,388,608 bytes that is exactly what followed the header, or
// fails with the connection error. A payload that reads as JSON is what the application's end serves when it is
// an object: its compact text must encode, travel as a frame and read back to the same document, and the reply
// built around it must encode too.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "toolserver/MCPLines.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

namespace ts = quillet::toolserver;
namespace platform = quillet::platform;

namespace {

struct Pair {
  ts::UniqueDescriptor reader, writer;
};

std::optional<Pair> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  Pair pair{ts::UniqueDescriptor(fds[0]), ts::UniqueDescriptor(fds[1])};
  int buffer = 256 * 1024;
  ::setsockopt(pair.writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return pair;
}

// The reader's result for a stream sent through the pair, or nothing when it failed with the connection error.
std::optional<platform::Bytes> readOneFrame(Pair& pair) {
  try {
    return ts::readMCPFrame(pair.reader.get());
  } catch (const platform::ErrorException& error) {
    if (error.error().description != ts::kConnectionClosedText) std::abort();
    return std::nullopt;
  }
}

std::uint32_t announcedLength(const platform::Bytes& stream) {
  return (std::uint32_t{stream[0]} << 24) | (std::uint32_t{stream[1]} << 16) | (std::uint32_t{stream[2]} << 8) |
         std::uint32_t{stream[3]};
}

void checkFrame(const platform::Bytes& stream, const std::optional<platform::Bytes>& payload) {
  const bool complete = stream.size() >= 4 && announcedLength(stream) >= 1 &&
                        announcedLength(stream) <= ts::kMaximumFrameLength &&
                        stream.size() - 4 >= announcedLength(stream);
  if (payload.has_value() != complete) std::abort();
  if (!payload) return;
  if (payload->size() != announcedLength(stream)) std::abort();
  if (std::memcmp(payload->data(), stream.data() + 4, payload->size()) != 0) std::abort();
}

// What both ends do with a frame's body: the application's end serves a JSON object and drops anything else;
// the "--mcp" end takes an object or an array as the reply. The object's reply text goes back as a frame.
void serveBody(const platform::Bytes& payload) {
  nlohmann::json request;
  try {
    request = platform::json::parse(platform::stringFromBytes(payload));
  } catch (const platform::json::DecodeError&) {
    return;
  }
  if (!request.is_object()) return;
  // The reader yields valid UTF-8 and finite numbers only, so nothing here may fail to encode.
  const std::string text = ts::compactJSON(request);
  if (text.size() > ts::kMaximumFrameLength) return;
  std::optional<Pair> pair = socketPair();
  if (!pair) return;
  ts::writeMCPFrame(platform::byteView(text), pair->writer.get());
  pair->writer.reset();
  const platform::Bytes echoed = ts::readMCPFrame(pair->reader.get());
  if (platform::stringFromBytes(echoed) != text) std::abort();
  if (platform::json::parse(text) != request) std::abort();
  const nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", request.value("id", nlohmann::json())},
                                {"result", ts::mcpJSONTextResult(request)}};
  const std::string line = ts::mcpReplyLine(reply);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::uint8_t control = data[0];
  platform::Bytes stream;
  if (control & 0x80) {
    stream.assign(data + 1, data + size);
  } else {
    const std::size_t body = size - 1;
    std::uint32_t length = static_cast<std::uint32_t>(body);
    switch (control % 8) {
      case 1: length += 1; break;
      case 2: length -= body > 0 ? 1 : 0; break;
      case 3: length = 0; break;
      case 4: length = static_cast<std::uint32_t>(ts::kMaximumFrameLength) + 1; break;
      case 5: length = static_cast<std::uint32_t>(ts::kMaximumFrameLength); break;
      default: break;
    }
    stream = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    stream.insert(stream.end(), data + 1, data + size);
  }
  std::optional<Pair> pair = socketPair();
  if (!pair) return 0;
  try {
    ts::writeAll(pair->writer.get(), stream);
  } catch (const platform::ErrorException&) {
    return 0;
  }
  pair->writer.reset();
  const std::optional<platform::Bytes> payload = readOneFrame(*pair);
  checkFrame(stream, payload);
  if (payload) serveBody(*payload);
  return 0;
}
