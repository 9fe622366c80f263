// Kills a catalog theme apply at every write, fsync and rename it makes (driver/ThemeApplyDriver.cpp) and checks
// after each kill that the appearance state names no icon the library lacks and that the next apply completes;
// the same after a power cut at each of those points, and after one when the apply has ended.
#include <gtest/gtest.h>

#include "CrashSweep.h"

namespace quillet::mutations::testing {
namespace {

TEST(ThemeApplyCrash, EveryKillPointLeavesNoThemeOrAFullyStoredOneAndTheNextApplyCompletes) {
  const CrashSweepResult result = runCrashSweep("ThemeApplyDriver", "apply", true);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << "the sweep found no point to kill at";
}

}  // namespace
}  // namespace quillet::mutations::testing
