// Set once for every test program, before its first case: the kill-at-every-point sweeps
// (tests/tools/crashprobe.sh) are run by crashpoint of this build, whether the program runs under CTest or on its
// own. A crashpoint named by the caller is kept; one that is missing ends each sweep rather than leaving the work
// to strace, which counts differently.
#include <stdlib.h>

#include <string>

namespace {

[[maybe_unused]] const bool kCrashPointNamed = [] {
  const std::string injector = std::string(QUILLET_BINARY_DIR) + "/tests/tools/crashpoint";
  return ::setenv("CRASHPOINT", injector.c_str(), 0) == 0;
}();

}  // namespace
