// Kill-at-every-point sweep of a reconciliation pass: the driver is killed at each write, fsync, rename, link
// and unlink of its recovery checkpoints in turn (the ledger journal's creation and appends, each synced with
// fdatasync, and the fold of the journal into the document as the pass ends); afterwards the document must
// load, hold only pending or active records of the pass's files, and the next reconciliation must finish them
// without a failure.
#include <string>

#include <gtest/gtest.h>

#include "CrashProbeSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(ReconciliationCrash, AKillAtAnyCheckpointLeavesAStateTheNextPassCompletes) {
  TemporaryDirectory dir;
  const auto [status, output] =
      runCrashProbe("reconciliation_driver", "reconcile", dir.path().string(),
                    "write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,link,linkat,unlink,unlinkat");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::rules
