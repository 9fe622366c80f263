#pragma once
// The self-test's evidence directory ("Quillet/RuntimeSystemIconSmoke" in the user's Application Support) with
// its state, report, four PNG renderings and lock file; securing the directory, the run lock, the checked read
// of the saved state and the bounded evidence writers (temporary file, fsync, fchmod 0600, rename, directory
// fsync). Errors are platform::ErrorException with the self-test's error forms. Blocking file calls; the
// writers assume the run that holds the lock is the directory's only writer.
#include <cstddef>
#include <filesystem>
#include <string>

#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/Bytes.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::maintenance::QuilletSystemIconRuntime {

inline constexpr std::size_t kMaximumJSONEvidenceBytes = 1048576;
inline constexpr std::size_t kMaximumStateBytes = 1048576;
inline constexpr std::size_t kMaximumImageEvidenceBytes = 8388608;

struct Storage {
  std::filesystem::path directoryURL;
  std::filesystem::path stateURL;
  std::filesystem::path reportURL;
  std::filesystem::path baselineImageURL;
  std::filesystem::path markerImageURL;
  std::filesystem::path appliedImageURL;
  std::filesystem::path restoredImageURL;
  std::filesystem::path lockURL;

  // Computes the eight locations below the Application Support folder; touches nothing.
  static Storage under(const std::filesystem::path& applicationSupport);
  // The user's Application Support folder of these paths.
  static Storage make(const platform::Paths& paths);
};

// Creates the directory (and its parents), proves it a real directory of the effective user, sets mode 0700.
void secureEvidenceDirectory(const Storage& storage);

// Holds an exclusive flock on the lock file for its lifetime (never waits: a held lock throws
// "Another system-icon runtime operation is active."). The file itself is never removed.
class RuntimeLock final {
 public:
  explicit RuntimeLock(const std::filesystem::path& lockURL);
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// The validated saved state; a missing or unsafe file throws the unsafe-state message.
State loadState(const Storage& storage);

void writeState(const State& state, const std::filesystem::path& destination, const std::filesystem::path& directory);
void writeReport(const Report& report, const std::filesystem::path& destination,
                 const std::filesystem::path& directory);
void writeImageEvidence(platform::ByteView png, const std::filesystem::path& destination,
                        const std::filesystem::path& directory);
void writeEvidenceAtomically(platform::ByteView bytes, const std::filesystem::path& destination,
                             const std::filesystem::path& directory);
// Writes every byte, retrying interrupted calls; false (errno set) on a failing or zero-length write.
bool writeAll(int fd, platform::ByteView bytes);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
