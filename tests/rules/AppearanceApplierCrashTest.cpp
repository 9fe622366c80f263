// Kill-at-every-point sweep of a pass through the real applier: the driver is killed, and the power cut, at each
// fsync, rename and extended-attribute write in turn, and the power is cut once the pass has ended; afterwards no
// file carries a custom icon that the ledger does not record, and the next pass finishes both files.
#include <string>

#include <gtest/gtest.h>

#include "CrashProbeSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(AppearanceApplierCrash, AKillAtAnyCheckpointLeavesNoUnrecordedIconAndTheNextPassFinishes) {
  TemporaryDirectory dir;
  const auto [status, output] = runCrashProbe("applier_driver", "reconcile", (dir.path() / "world").string(),
                                              "fsync,rename,renameat,renameat2,setxattr,fsetxattr,lsetxattr");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::rules
