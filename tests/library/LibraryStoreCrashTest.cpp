// Kill-at-every-point sweep of the shared keep-aside and lock steps on a real process: a load that keeps a damaged
// primary aside, moves a planted lock link aside and repairs the primary from the backup, then a save, killed at
// each durable call in turn; afterwards the library loads as saved, takes the next save, and holds the damaged
// primary exactly once and the planted link moved aside exactly once. And an import stored on the library's worker
// with a save of the main thread queued behind it, killed at each durable call: no icon is ever listed without its
// image, the save behind the import never holds the change without the icon, and the next import is stored.
#include <gtest/gtest.h>

#include <string>

#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace {

// Sweeps a kill over every durable call of the driver's "run", with "prepare" before each and "verify" after; each
// point is also a power cut in the world, and so is the end of the run (crashprobe.sh's world is its cut folder).
void sweep(const std::string& driverName, const char* rootName, const std::string& calls, bool powerCuts = true,
           const std::string& prepareStep = "prepare", const std::string& runStep = "run",
           const std::string& verifyStep = "verify") {
  const quillet::testsupport::ScopedTempDir root(rootName);
  const std::string driver = std::string(QUILLET_LIBRARY_DRIVER_DIR) + "/" + driverName;
  const std::string world = (root.path() / "world").string();
  const std::string setup = "'" + driver + "' '" + world + "' " + prepareStep;
  const std::string action = "'" + driver + "' '" + world + "' " + runStep;
  const std::string verify = "'" + driver + "' '" + world + "' " + verifyStep;
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const auto [status, output] = quillet::testsupport::runShellCommand(
      std::string(powerCuts ? "" : "CRASHPROBE_POWER_CUT=0 ") + "CRASHPROBE_WORLD='" + world + "' bash '" + probe + "' \"" + setup + "\" \"" + action + "\" \"" + verify +
      "\" " + calls + " 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no durable call: " << output;
}

TEST(LibraryStoreCrash, KilledOrCutAtEveryDurableCallOfAKeepAsideLockRepairAndSaveNothingIsLostOrKeptTwice) {
  sweep("library_store_driver", "quillet-library-crash", "write,fsync,linkat,rename,renameat,renameat2,unlink,unlinkat");
}

// A load whose only change is the lock repair: nothing the store writes afterwards syncs the folder, so the planted
// link is kept moved aside by the repair's own sync (the cut at the load's end finds the move durable).
TEST(LibraryStoreCrash, KilledOrCutAtEveryDurableCallOfALoadThatOnlyRepairsTheLockTheRepairIsDurable) {
  sweep("library_store_driver", "quillet-library-lock-crash", "write,fsync,linkat,rename,renameat,renameat2,unlink,unlinkat",
        true, "prepare-lock", "load", "verify-lock");
}

// A batch of managed images and then the removal of a cancelled import's image, killed and cut at every durable
// call: an image is there with all its bytes or not at all; and once the run has returned, the batch and the
// removal are durable (the images' syncs and the folder's after each).
TEST(LibraryStoreCrash, KilledOrCutAtEveryDurableCallOfAnImageBatchNoImageLosesItsBytesAndTheDoneBatchIsDurable) {
  sweep("library_assets_driver", "quillet-library-assets-crash",
        "write,fsync,rename,renameat,renameat2,unlink,unlinkat");
}

TEST(LibraryStoreCrash, KilledAtEveryDurableCallOfABackgroundImportNoIconIsListedWithoutItsImage) {
  sweep("library_import_driver", "quillet-library-import-crash", "write,fsync,linkat,rename,renameat,renameat2,unlink,unlinkat");
}

// An import whose pending record another instance's document takes away once its image is written, killed and cut
// at every durable call: no icon is ever listed without its image, the refused import is never listed, and once
// the run has ended no image is left that the document does not name.
TEST(LibraryStoreCrash, KilledOrCutAtEveryDurableCallOfAnImportRefusedAsStaleNoImageIsLeftThatNothingNames) {
  sweep("library_replaced_import_driver", "quillet-library-replaced-import-crash",
        "write,fsync,linkat,rename,renameat,renameat2,unlink,unlinkat");
}

}  // namespace
