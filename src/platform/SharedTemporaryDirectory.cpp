/*
 * Reads the setting on each call; an unset, empty or relative value gives "/tmp".
 */
#include "platform/SharedTemporaryDirectory.h"

#include <cstdlib>

namespace quillet::platform {

std::string sharedTemporaryDirectory() {
  const char* value = std::getenv("QUILLET_SHARED_TMPDIR");
  if (value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

}  // namespace quillet::platform
