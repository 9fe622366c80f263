// Kill-at-every-point sweeps of the plan store's durable writes: the driver is killed at each write, fsync,
// rename and unlink of a create, a save (also a target taken out in place) and a clear, over a plan alone and over a plan with a removal journal
// (the journal's creation, an append, a whole write that removes it); every state left behind reads as the plan
// from before or the plan from after, and the next save and clear go through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PlanTestSupport.h"
#include "support/ShellCommand.h"

namespace quillet::restoreall {
namespace {

using testing::shellQuote;

// Every point is also a power cut in the folder above the store's, and so is the end of the action: what a
// completed action wrote must be durable.
std::pair<int, std::string> sweep(const std::string& setup, const std::string& action, const std::string& verify,
                                  const std::string& directory) {
  const std::string driver = shellQuote(std::string(QUILLET_RESTOREALL_DRIVER_DIR) + "/PlanStoreCrashDriver");
  const std::string folder = shellQuote(directory);
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const auto call = [&](const std::string& command) { return shellQuote(driver + " " + command + " " + folder); };
  const std::string cut = shellQuote(std::filesystem::path(directory).parent_path().string());
  return testsupport::runShellCommand("CRASHPROBE_POWER_CUT=" + cut + " bash " + probe + " " + call(setup) + " " + call(action) + " " + call(verify) +
                                      " write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat 2>&1");
}

TEST(PlanStoreCrash, EveryPointOfCreateSaveAndClearLeavesTheOldOrTheNewPlan) {
  testsupport::ScopedTempDir root("restoreall-crash");
  const std::string directory = (root.path() / "RestoreAll").string();
  struct Row {
    const char* setup;
    const char* action;
    const char* verify;
  };
  for (const Row& row : {Row{"setup-empty", "create", "verify-create-empty"}, Row{"setup-plan", "create", "verify-create-over"},
                         Row{"setup-plan", "save", "verify-save"}, Row{"setup-plan", "clear", "verify-clear"},
                         Row{"setup-journal", "save-more", "verify-save-more"},
                         Row{"setup-plan", "remove", "verify-save"},
                         Row{"setup-journal", "remove-more", "verify-save-more"},
                         Row{"setup-journal", "save-whole", "verify-save-whole"},
                         Row{"setup-journal", "create", "verify-create-journal"},
                         Row{"setup-journal", "clear", "verify-clear-journal"}}) {
    SCOPED_TRACE(row.action + std::string(" after ") + row.setup);
    const auto [status, output] = sweep(row.setup, row.action, row.verify, directory);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
    EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep met no durable call: " << output;
  }
}

}  // namespace
}  // namespace quillet::restoreall
