#pragma once
// Copies of programs, scripts and bundles for a test that runs them as another user. The checkout and the
// build directory may lie in a folder only their owner can enter (a clone in a private temporary folder or in
// root's home), so another user cannot run anything straight from there. The copies are placed in a fresh
// folder below the system's temporary folder that everyone may enter and read, and are removed with it when
// the object goes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/RunLeftovers.h"

namespace quillet::testsupport {

class OtherUserCopies final {
 public:
  explicit OtherUserCopies(const std::string& prefix = "quillet-shared") {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    // Every folder above the copies must let others pass; a private temporary folder cannot serve.
    for (fs::path p = base; !p.empty(); p = p.parent_path()) {
      struct stat status {};
      if (::stat(p.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
        throw std::runtime_error("other users cannot enter " + p.string() + " above the temporary folder " +
                                 base.string());
      }
      if (p == p.parent_path()) break;
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    leftovers::note("folder", folder_.string());  // removed at the next run's start if this process is killed
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  ~OtherUserCopies() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  OtherUserCopies(const OtherUserCopies&) = delete;
  OtherUserCopies& operator=(const OtherUserCopies&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // A copy of a file (a program keeps being executable) readable by everyone; answers the copy's path. The
  // copy keeps the file's name, so copying two files of one name needs two objects.
  std::filesystem::path file(const std::filesystem::path& source) const {
    namespace fs = std::filesystem;
    const fs::path copy = folder_ / source.filename();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    openUp(copy);
    return copy;
  }

  // A copy of a whole folder (an application bundle, a program with what lies beside it), every file readable
  // and every folder enterable by everyone; answers the copy's path.
  std::filesystem::path tree(const std::filesystem::path& source) const {
    namespace fs = std::filesystem;
    const fs::path copy = folder_ / source.filename();
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                               fs::copy_options::overwrite_existing);
    openUp(copy);
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      if (!entry.is_symlink()) openUp(entry.path());
    }
    return copy;
  }

 private:
  // Read for everyone; enter (folders) and run (programs) for everyone where the owner may.
  static void openUp(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const fs::perms current = fs::status(path).permissions();
    fs::perms added = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    if (fs::is_directory(path) || (current & fs::perms::owner_exec) != fs::perms::none) {
      added |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    }
    fs::permissions(path, added, fs::perm_options::add);
  }

  std::filesystem::path folder_;
};

}  // namespace quillet::testsupport
