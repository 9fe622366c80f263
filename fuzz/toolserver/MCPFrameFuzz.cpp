// Feeds arbitrary bytes to the frame reader through a socket pair whose writing end is then closed: the reader
// either returns a payload of 1 to 8,388,608 bytes that is exactly what followed the header, or fails with the
// connection error; it never allocates for a length it refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Error.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolErrors.h"

namespace ts = quillet::toolserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ts::UniqueDescriptor reader(fds[0]), writer(fds[1]);
  int buffer = 256 * 1024;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  try {
    ts::writeAll(writer.get(), quillet::platform::ByteView(data, size));
  } catch (const quillet::platform::ErrorException&) {
    return 0;
  }
  writer.reset();
  try {
    const quillet::platform::Bytes payload = ts::readMCPFrame(reader.get());
    if (size < 4) std::abort();
    const std::uint32_t length = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                 (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    if (length == 0 || length > ts::kMaximumFrameLength || payload.size() != length || size < 4 + length) std::abort();
    if (std::memcmp(payload.data(), data + 4, length) != 0) std::abort();
  } catch (const quillet::platform::ErrorException& error) {
    if (error.error().description != ts::kConnectionClosedText) std::abort();
  }
  return 0;
}
