#pragma once
// A temporary directory removed with everything in it when the test ends.
#include <algorithm>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace quillet::testing {

using TempDirectory = quillet::testsupport::ScopedTempDir;

// Every entry below root, relative, sorted.
inline std::vector<std::string> treeBelow(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace quillet::testing
