// A GoogleTest program with what every test program sets up (tests/support/TestProgram.cpp) and cases that leave
// the environment or the home changed, or are killed with a temporary folder made, for left_as_found_test.py.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace {

TEST(Leaks, AVariableSetAndNotPutBack) { ::setenv("QUILLET_LEFT_AS_FOUND_SAMPLE", "set", 1); }

TEST(Leaks, AVariableRemovedAndNotPutBack) { ::unsetenv("QUILLET_LEFT_AS_FOUND_SAMPLE_KEPT"); }

TEST(Leaks, AFileIntoTheHome) {
  std::ofstream(std::string(std::getenv("HOME")) + "/.config/QtProject.conf") << "[FileDialog]\n";
}

TEST(Restores, TheVariableItChanged) {
  quillet::testsupport::ScopedEnvironment variable("QUILLET_LEFT_AS_FOUND_SAMPLE", std::string("scoped"));
  quillet::testsupport::ScopedEnvironment kept("QUILLET_LEFT_AS_FOUND_SAMPLE_KEPT", std::nullopt);
  EXPECT_STREQ(std::getenv("QUILLET_LEFT_AS_FOUND_SAMPLE"), "scoped");
}

// Killed with a folder made: its record names the folder for the next run's start.
TEST(Killed, WithATemporaryFolderMade) {
  const quillet::testsupport::ScopedTempDir folder("quillet-left-as-found");
  std::printf("folder: %s\n", folder.str().c_str());
  std::fflush(stdout);
  std::raise(SIGKILL);
}

}  // namespace
