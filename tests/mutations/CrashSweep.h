#pragma once
// Runs tests/tools/crashprobe.sh over one driver of driver/ (its "setup", the action and "verify" modes on a
// scratch folder) killing the action at every write, fsync and rename; the folder is removed afterwards. With
// powerCuts every point is also a power cut of the scratch folder, and so is the end of the action.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "rulemodel/RuleModel.h"

namespace quillet::mutations::testing {

struct CrashSweepResult {
  int status = -1;
  std::string output;
};

inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline CrashSweepResult runCrashSweep(const std::string& driverName, const std::string& action, bool powerCuts = false) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quillet-crash-" + rules::UUID::random().string());
  const std::string driver = shellQuoted(std::string(QUILLET_MUTATIONS_DRIVER_DIR) + "/" + driverName);
  const std::string folder = shellQuoted(dir.string());
  const std::string probe = shellQuoted(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const std::string command = "CRASHPROBE_POWER_CUT=" + (powerCuts ? folder : std::string("0")) + " bash " + probe +
                              " " + shellQuoted(driver + " setup " + folder) + " " +
                              shellQuoted(driver + " " + action + " " + folder) + " " +
                              shellQuoted(driver + " verify " + folder) +
                              " write,fsync,fdatasync,rename,renameat,renameat2 2>&1";
  CrashSweepResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
  result.status = ::pclose(pipe);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace quillet::mutations::testing
