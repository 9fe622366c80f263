#pragma once
// The processes of the machine as /proc shows them: a process's state and parent, and the processes that run a
// given program now (the application a test started, and any copy of it something else started).
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testsupport {

// The fields of /proc/<pid>/stat that follow the program's name, the state (field 3) first; empty when no
// process has that id.
inline std::vector<std::string> statFields(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream words(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

// The parent of a process, or -1.
inline pid_t parentOf(pid_t pid) {
  const std::vector<std::string> fields = statFields(std::to_string(pid));
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

// Whether a process's environment holds this entry ("NAME=value", whole).
inline bool environmentHolds(const std::filesystem::path& process, std::string_view entry) {
  std::ifstream file(process / "environ", std::ios::binary);
  const std::string variables((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < variables.size()) {
    const std::size_t end = std::min(variables.find('\0', start), variables.size());
    if (std::string_view(variables).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

struct ProgramFilter {
  // Only processes whose environment holds this entry, when not empty.
  std::string environmentEntry;
  // Processes that ended and wait for their parent (zombies) count too.
  bool withEnded = false;
};

// The processes that run this executable now (the real path of /proc/<pid>/exe), in /proc's order.
inline std::vector<pid_t> processesRunning(const std::filesystem::path& executable, const ProgramFilter& filter = {}) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ignored;
  const fs::path program = fs::canonical(executable, ignored);
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) != program || unreadable) continue;
    if (!filter.withEnded) {
      const std::vector<std::string> fields = statFields(name);
      if (fields.empty() || fields[0] == "Z") continue;
    }
    if (!filter.environmentEntry.empty() && !environmentHolds(entry.path(), filter.environmentEntry)) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace quillet::testsupport
