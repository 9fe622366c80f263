// Kill-at-every-point test of the Finder icon roads on a real process: quillet-finder-icon applies or restores
// an icon on a real file or folder, killed (SIGKILL) at the N-th call of one durable
// syscall, for every N of each syscall in turn (tests/tools/crashprobe.sh). After each kill the next operations
// run as a user would run them, and the item must show its original icon with its original FinderInfo bytes,
// with nothing left that blocks a later apply (tests/finder/crash/finder_icon_case.py). Every point is also a
// power cut of the scratch folder (what was not synced is gone), and so is the end of the operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>

#include "FinderTestSupport.h"
#include "finder/FinderIconBackupStore.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;

using testing::runCommand;
using testing::shellQuote;

struct CrashCase {
  const char* kind;  // the item and its original: <file|folder>-<custom|plain>, file-damaged (its record cut short)
                     // or app-moved (an application restored, then moved)
  bool restore;      // the operation killed: restore after a completed apply, else apply
  int minimumPoints = 7;  // the durable calls the operation makes at least
};

std::string caseName(const ::testing::TestParamInfo<CrashCase>& info) {
  std::string name = std::string(info.param.restore ? "Restore_" : "Apply_") + info.param.kind;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

void PrintTo(const CrashCase& c, std::ostream* out) { *out << (c.restore ? "restore " : "apply ") << c.kind; }

class FinderIconCrashTest : public testing::XattrDirectoryTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(FinderIconCrashTest, EveryKillPointLeavesAStateTheNextRunFinishes) {
  if (IsSkipped()) return;
  if (!testing::toolAvailable("python3")) {
    GTEST_SKIP() << "python3 is needed for the kill-at-every-point sweep (scripts/install-deps installs it).";
  }
  const CrashCase c = GetParam();
  const std::string source = QUILLET_SOURCE_DIR;
  const std::string driver = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-finder-icon";
  // The system interpreter: a version-manager shim in front of it costs seconds per call, and the sweep makes
  // hundreds of calls.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string script = python + " " + shellQuote(source + "/tests/finder/crash/finder_icon_case.py");
  const std::string scratch = dir.string();
  const bool application = std::string(c.kind).starts_with("app");
  const bool folder = std::string(c.kind).starts_with("folder");
  const std::string item = scratch + "/item-" + c.kind + (application ? ".app" : folder ? ".d" : ".txt");

  const std::string setup = script + " setup " + shellQuote(scratch) + " " + c.kind;
  const std::string action = "QUILLET_USER_LIBRARY=" + shellQuote(scratch + "/Library") +
                             " QUILLET_PLATFORM_ROOT=" + shellQuote(scratch + "/root") + " " + shellQuote(driver) +
                             (c.restore ? " restore " + shellQuote(item)
                                        : " apply " + shellQuote(scratch + "/icon.png") + " " + shellQuote(item));
  const std::string verify = script + " verify " + shellQuote(scratch) + " " + c.kind;
  // The durable calls the roads make (attributes are changed through the item's descriptor).
  const std::string syscalls = "write,fsync,renameat,unlinkat,linkat,fsetxattr,fremovexattr";
  const std::string command = "QUILLET_FINDER_ICON=" + shellQuote(driver) +
                              " FINDER_ICON_CASE_APPLIED=" + (c.restore ? "1" : "0") +
                              " CRASHPROBE_POWER_CUT=" + shellQuote(scratch) + " bash " +
                              shellQuote(source + "/tests/tools/crashprobe.sh") + " " + shellQuote(setup) + " " +
                              shellQuote(action) + " " + shellQuote(verify) + " " + syscalls + " 2>&1; echo \"exit=$?\"";
  const std::optional<std::string> output = runCommand(command);
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("failed: 0\n"), std::string::npos) << *output;
  EXPECT_NE(output->find("exit=0"), std::string::npos) << *output;
  // The sweep really killed the driver: at least the state file's write, fsync and rename, and the icon's change
  // (the flag and the picture, each synced: a restore of a folder makes seven such calls, an apply more).
  const auto at = output->find("crash points: ");
  ASSERT_NE(at, std::string::npos) << *output;
  EXPECT_GE(std::stoi(output->substr(at + 14)), c.minimumPoints) << *output;
}

INSTANTIATE_TEST_SUITE_P(ItemKinds, FinderIconCrashTest,
                         ::testing::Values(CrashCase{"file-custom", false}, CrashCase{"folder-plain", false},
                                           CrashCase{"file-plain", true}, CrashCase{"folder-plain", true},
                                           CrashCase{"folder-custom", true},
                                           // The refused restore keeps the damaged record aside: its second name
                                           // and the folder's sync.
                                           CrashCase{"file-damaged", true, 2},
                                           // A moved application's restore moves its record to the new path
                                           // and removes the old one (written, synced, renamed, the folder
                                           // synced, removed, the folder synced).
                                           CrashCase{"app-moved", true, 6}),
                         caseName);


class FinderIconDriverTest : public testing::XattrDirectoryTest {};

TEST_F(FinderIconDriverTest, ExitStatusSaysWhetherTheOperationWasDone) {
  const std::string driver = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-finder-icon";
  const std::string env = "QUILLET_USER_LIBRARY=" + shellQuote((dir / "Library").string()) +
                          " QUILLET_PLATFORM_ROOT=" + shellQuote((dir / "root").string()) + " ";
  const auto status = [&](const std::string& arguments) {
    const std::optional<std::string> out = runCommand(env + shellQuote(driver) + " " + arguments + " 2>/dev/null; echo $?");
    return out ? std::stoi(*out) : -1;
  };
  const std::string icon = testing::writePNGFile(dir / "icon.png", testing::patternImage(32, 32, 1));
  const std::string item = makeFile("item.txt");
  const std::string missing = (dir / "missing.txt").string();
  EXPECT_EQ(status("apply " + shellQuote(icon) + " " + shellQuote(missing)), 1);
  EXPECT_EQ(status("apply " + shellQuote((dir / "no-image.png").string()) + " " + shellQuote(item)), 1);
  EXPECT_EQ(status("restore " + shellQuote(missing)), 1);
  EXPECT_EQ(status("apply " + shellQuote(icon)), 2) << "usage";
  EXPECT_EQ(status("apply " + shellQuote(icon) + " " + shellQuote(item)), 0);
  EXPECT_TRUE(FinderIconMetadata::inspect(item).hasCustomIcon);
  EXPECT_EQ(status("restore " + shellQuote(item)), 0);
  EXPECT_FALSE(FinderIconMetadata::inspect(item).hasCustomIcon);
  EXPECT_TRUE(fs::exists(dir / "Library" / "Application Support" / "Quillet" / "FinderIconBackups" /
                         FinderIconBackupStore::stateFilename(item)))
      << "the backups live where the application keeps them";
}

}  // namespace
}  // namespace quillet::finder
