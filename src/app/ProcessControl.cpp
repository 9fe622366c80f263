/*
 * Writes through the raw descriptor, and flushes the C streams before _Exit because _Exit need not
 * do so.
 */
#include "app/ProcessControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace quillet::app {

void writeStandardError(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write, 3 of 10 bytes say, the next pass sends the remaining 7.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quillet::app
