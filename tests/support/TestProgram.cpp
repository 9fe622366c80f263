// Set once for every test program, before its first case: the kill-at-every-point sweeps
// (tests/tools/crashprobe.sh) are run by crashpoint of this build, whether the program runs under CTest or on its
// own. A crashpoint named by the caller is kept; one that is missing ends each sweep rather than leaving the work
// to strace, which counts differently.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

[[maybe_unused]] const bool kCrashPointNamed = [] {
  const std::string injector = std::string(QUILLET_BINARY_DIR) + "/tests/tools/crashpoint";
  return ::setenv("CRASHPOINT", injector.c_str(), 0) == 0;
}();

}  // namespace

namespace {

// Qt's xcb platform opens the session's message bus from a thread of its own. Without a bus address libdbus
// starts a bus by forking from that thread, and in a sanitized build the forked child can stop for good on the
// allocator's lock that another thread held at the fork. Test programs name a bus that is not there, so the
// connection fails at once and nothing is forked; an address the caller set is kept.
[[maybe_unused]] const bool kNoSessionBusStarted =
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-tests-have-no-session-bus", 0) == 0;

}  // namespace

namespace {

// A test that runs a copy of its program as another user (or in a folder that user cannot write) passes on the
// premature-exit file the test run named; GoogleTest writes that file before the first case without checking that
// it could open it, so such a child would crash. A child that cannot create the file runs without it (its parent's
// own file still catches the parent's early exit).
[[maybe_unused]] const bool kPrematureExitFileUsable = [] {
  const char* file = ::getenv("TEST_PREMATURE_EXIT_FILE");
  if (file == nullptr || *file == '\0') return true;
  if (::access(file, F_OK) == 0) {
    if (::access(file, W_OK) == 0) return true;
  } else {
    std::string folder(file);
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : folder.substr(0, slash));
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  }
  ::unsetenv("TEST_PREMATURE_EXIT_FILE");
  return false;
}();

}  // namespace
