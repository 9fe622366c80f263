// The tests' guard of host accounts (tests/support/ScopedAccounts.h): what a test made is gone when it ends, also
// when a check failed midway, and what was there before is left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/ScopedAccounts.h"
#include "support/ScopedEnvironment.h"

namespace quillet::testsupport {
namespace {

// The names carry the id of the test's process; the process that runs the failing body (this program started
// afresh) takes the same names from the environment it inherits.
std::string processID() {
  static const std::string id = [] {
    const char* inherited = std::getenv("QUILLET_ACCOUNT_GUARD_TEST");
    return inherited != nullptr ? std::string(inherited) : std::to_string(::getpid());
  }();
  return id;
}
std::string uniqueName(const std::string& role) { return "quillet-guard-" + role + "-" + processID(); }

// A test body that makes an account and a group, then fails a check midway (the process it runs in ends with
// status 1 after the body returned).
void makeAccountsThenFail(const std::string& user, const std::string& group, const std::string& kept) {
  ScopedAccounts accounts;
  accounts.user(user);
  accounts.group(group);
  accounts.user(kept);  // made before this guard: not this guard's to remove
  ASSERT_TRUE(ScopedAccounts::expectRan("groupadd --system " + group));
  ASSERT_TRUE(ScopedAccounts::expectRan("useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " +
                                        user));
  ASSERT_TRUE(ScopedAccounts::userExists(user));
  ASSERT_TRUE(false) << "a check that fails midway";
  ADD_FAILURE() << "never reached";
}

TEST(ScopedAccounts, WhatATestMadeIsGoneAlsoWhenItFailedMidwayAndWhatWasThereStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "making accounts needs root; CI runs as root";
  const ScopedEnvironment test("QUILLET_ACCOUNT_GUARD_TEST", processID());
  const std::string user = uniqueName("user");
  const std::string group = uniqueName("group");
  const std::string kept = uniqueName("kept");
  // The failing body runs in a process of its own: this program started afresh, which runs this case again up
  // to the body (and so finds the kept account made already).
  ScopedAccounts outer;  // removes the kept account at the end of this test
  outer.user(kept);
  if (!ScopedAccounts::userExists(kept)) {
    ASSERT_TRUE(ScopedAccounts::expectRan(
        "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + kept));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        makeAccountsThenFail(user, group, kept);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(ScopedAccounts::userExists(user));
  EXPECT_FALSE(ScopedAccounts::groupExists(user)) << "the account's own group";
  EXPECT_FALSE(ScopedAccounts::groupExists(group));
  EXPECT_TRUE(ScopedAccounts::userExists(kept));
}

// A tool that fails for another reason than a lock is not retried, and its message comes back.
TEST(ScopedAccounts, AToolThatFailsOtherwiseIsReportedAtOnce) {
  const auto [status, output] = ScopedAccounts::run("echo 'userdel: user nobody-here does not exist' >&2; exit 6");
  EXPECT_EQ(status, 6);
  EXPECT_NE(output.find("does not exist"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::testsupport
