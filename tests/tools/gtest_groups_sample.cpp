// A GoogleTest program whose suites end every way a suite's process can end, for the registration's own test
// (gtest_groups_test.py): it registers this program's cases (cmake/gtest_groups.py) and runs them under CTest.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Steady, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Steady, Skips) { GTEST_SKIP() << "one skipped case among passing ones"; }
TEST(Steady, AlsoPasses) { EXPECT_TRUE(true); }

TEST(Failing, Passes) { EXPECT_TRUE(true); }
TEST(Failing, Fails) { EXPECT_EQ(1 + 1, 3); }

TEST(Crashing, Passes) { EXPECT_TRUE(true); }
TEST(Crashing, Aborts) { std::abort(); }

// Ends the process with status 0 in the middle of its suite: the cases after it never run.
TEST(Exiting, Exits) { std::exit(0); }
TEST(Exiting, Passes) { EXPECT_TRUE(true); }

// Fails, and then ends the process with status 0 at its exit (an atexit handler calling _exit(0)): the record holds
// the failure while the status says nothing went wrong.
TEST(FailingQuietly, Passes) { EXPECT_TRUE(true); }
TEST(FailingQuietly, FailsThenExitsWithZero) {
  std::atexit([] { std::_Exit(0); });
  ADD_FAILURE() << "a failure the exit status hides";
}

TEST(Skipping, First) { GTEST_SKIP() << "not here"; }
TEST(Skipping, Second) { GTEST_SKIP() << "not here either"; }

TEST(ExitingAlone, Exits) { std::exit(0); }

TEST(SkippingAlone, Skips) { GTEST_SKIP() << "not here"; }

// Registered disabled: CTest does not run it.
TEST(Parked, DISABLED_Waits) { ADD_FAILURE() << "a disabled case ran"; }

// Six cases in a shuffled suite: the order a seed gives is replayed by the same seed.
TEST(Shuffled, One) {}
TEST(Shuffled, Two) {}
TEST(Shuffled, Three) {}
TEST(Shuffled, Four) {}
TEST(Shuffled, Five) {}
TEST(Shuffled, Six) {}

}  // namespace
