#pragma once
// A fresh directory below the system's temporary folder, removed with everything in it when the test ends
// (after giving the owner back the directory permissions a test may have taken away).
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/RunLeftovers.h"

namespace quillet::testsupport {

class ScopedTempDir final {
 public:
  explicit ScopedTempDir(const std::string& prefix = "quillet") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    leftovers::note("folder", path_.string());  // removed at the next run's start if this process is killed
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillet::testsupport
