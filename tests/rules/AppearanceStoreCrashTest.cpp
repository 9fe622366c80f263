// Kill-at-every-point sweep of the store's commits: the driver process is killed at each write, fsync and
// rename in turn; afterwards a new store must load one of the committed states without error, and its next
// commit must succeed.
#include <string>

#include <gtest/gtest.h>

#include "CrashProbeSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(AppearanceStoreCrash, AKillAtAnyDurableStepLosesNoCommittedStateAndBlocksNothing) {
  TemporaryDirectory dir;
  const auto [status, output] =
      runCrashProbe("appearance_store_driver", "commit", (dir.path() / "Appearance").string(),
                    "write,fsync,rename,renameat,renameat2,unlink,unlinkat");
  EXPECT_EQ(status, 0) << output;
  // The sweep really killed the driver somewhere.
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::rules
