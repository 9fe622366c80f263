// Kills the apply run at every write, fsync and rename it makes (tests/tools/crashprobe.sh over the driver in
// driver/ApplyCheckpointDriver.cpp) and checks after each kill that no recorded item was lost and that the
// next apply completes. Every point is also a power cut of the driver's folder, and so is the end of the apply.
#include <gtest/gtest.h>

#include "CrashSweep.h"

namespace {

using quillet::mutations::testing::CrashSweepResult;

TEST(ApplyCrashTest, EveryKillPointKeepsRecordedItemsFindableAndTheNextApplyCompletes) {
  const CrashSweepResult result = quillet::mutations::testing::runCrashSweep("ApplyCheckpointDriver", "apply", true);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << "the sweep found no point to kill at";
}

}  // namespace
