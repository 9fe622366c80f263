#pragma once
// The machine-wide temporary directory that macOS keeps at /tmp. The setting QUILLET_SHARED_TMPDIR (an absolute
// path) moves it, so that test runs on one machine keep their sockets apart; otherwise it is "/tmp".
#include <string>

namespace quillet::platform {

std::string sharedTemporaryDirectory();

}  // namespace quillet::platform
