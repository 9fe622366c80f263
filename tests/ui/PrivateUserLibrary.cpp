// The system-icon service keeps its stores for the whole process and finds their folder from the environment,
// not from a window world's paths (the override store that Restore All's probe reads, for one): without a setting
// they would fall back to the Library of the user running the tests. This program gives them a Library of its
// own for its whole run, removed when it ends (and by the next run's start when it is killed).
#include <stdlib.h>

#include "support/TempDir.h"

namespace {

[[maybe_unused]] const bool kPrivateUserLibrary = [] {
  if (const char* set = std::getenv("QUILLET_USER_LIBRARY"); set != nullptr && *set != '\0') return false;
  static quillet::testsupport::ScopedTempDir folder("quillet-ui-user-library");
  return ::setenv("QUILLET_USER_LIBRARY", (folder.path() / "Library").c_str(), 1) == 0;
}();

}  // namespace
