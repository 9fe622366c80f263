#include "platform/EffectiveUser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet::platform {
namespace {

TEST(EffectiveUser, IsTheSystemsAnswerAndStaysSo) {
  EXPECT_EQ(effectiveUserId(), ::geteuid());
  EXPECT_EQ(effectiveUserId(), ::geteuid());
}

// A forked child that changes its user before anything else sees its new user, not the one its parent had
// already asked for.
TEST(EffectiveUser, AForkedChildThatChangesItsUserSeesTheNewOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  const uid_t parent = effectiveUserId();  // known in the parent before the fork
  ASSERT_EQ(parent, 0u);
  constexpr uid_t kOtherUser = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(10);
    if (effectiveUserId() != kOtherUser) ::_exit(11);
    if (effectiveUserId() != ::geteuid()) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(effectiveUserId(), parent);
}

}  // namespace
}  // namespace quillet::platform
