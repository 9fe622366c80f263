#pragma once
// One operation at a time per application: a lock file per bundle identifier (".operation-<sha256>.lock" in the
// override directory) held with a non-blocking exclusive flock for one whole operation, across processes; the
// process-wide registry of applications with an operation in flight; and the one-shot completions through
// which every system-icon operation reports back exactly once.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "finder/SystemIconService.h"
#include "platform/Error.h"
#include "platform/Logger.h"

namespace quillet::systemicons {

class SystemIconOperationLease final {
 public:
  // A held lease; none when another holder has the lock. Throws platform::ErrorException (a POSIX error naming the
  // directory or the lock file) and the private-directory primitive's errors.
  static std::unique_ptr<SystemIconOperationLease> acquire(const std::string& bundleIdentifier,
                                                           const std::filesystem::path& directory);
  // ".operation-" + lower-case hexadecimal SHA-256 of the identifier's UTF-8 bytes + ".lock".
  static std::string lockFilename(const std::string& bundleIdentifier);

  ~SystemIconOperationLease();
  SystemIconOperationLease(const SystemIconOperationLease&) = delete;
  SystemIconOperationLease& operator=(const SystemIconOperationLease&) = delete;

  // Unlocks and closes; does nothing the second time. The lock file stays.
  void release();
  bool isHeld() const;

 private:
  explicit SystemIconOperationLease(int descriptor) : descriptor_(descriptor) {}
  mutable std::mutex lock_;
  std::optional<int> descriptor_;
};

// The applications with an operation in flight, their leases and the IconServices index epoch read when each
// operation began. No lock of its own: use it from one serial context.
class BundleOperationRegistry final {
 public:
  static BundleOperationRegistry& shared();

  // False when the identifier already has an operation, the lock is held elsewhere, or acquiring failed (logged
  // "Failed to acquire the system-icon operation lock: <description>" at error level). Otherwise keeps the lease
  // and the epoch (or no epoch when it cannot be read) and answers true.
  bool acquireOperationLease(const std::string& bundleIdentifier, const std::filesystem::path& directory,
                             const std::function<std::optional<std::string>()>& indexEpoch,
                             const platform::Logger& log);
  // Forgets the epoch, then the lease, and releases the lease. Nothing happens for an unknown identifier.
  void endBundleOperation(const std::string& bundleIdentifier);

  bool isActive(const std::string& bundleIdentifier) const { return active_.count(bundleIdentifier) != 0; }
  std::optional<std::string> indexEpoch(const std::string& bundleIdentifier) const;

 private:
  std::map<std::string, std::unique_ptr<SystemIconOperationLease>> active_;
  std::map<std::string, std::string> indexEpochs_;
};

// A callback without arguments that runs at most once.
class SystemIconRefreshCompletion final {
 public:
  explicit SystemIconRefreshCompletion(std::function<void()> body) : body_(std::move(body)) {}
  void finish();

 private:
  std::mutex lock_;
  std::function<void()> body_;
};

// The completion of every system-icon operation: success or an error, at most once, with the operation's
// description and whether failures are shown. complete(false) is the error "<description> did not complete."
// (domain "orvex.Quillet.SystemIcons", code 1). The Finder icon roads already hand these around.
using SystemIconBoolCompletion = finder::SystemIconBoolCompletion;

// Remembers which error to report when a daemon operation that needed approval is replayed: the latest failed
// replay's error, else the error the operation first failed with.
class ApprovalResultRelay final {
 public:
  using Result = std::optional<platform::Error>;  // none: success
  explicit ApprovalResultRelay(platform::Error fallbackError) : fallbackError_(std::move(fallbackError)) {}
  // Keeps a failure's error, then answers next with true (success) or false (failure).
  void record(const Result& result, const std::function<void(bool)>& next);
  platform::Error resolvedError() const;

 private:
  mutable std::mutex lock_;
  platform::Error fallbackError_;
  std::optional<platform::Error> retryError_;
};

namespace SystemIconService {

// The registry entry of the running application: the shared registry, the override store's default directory
// for the main bundle's identifier, the current IconServices index epoch and the icons log.
bool acquireOperationLease(const std::string& bundleIdentifier);
void endBundleOperation(const std::string& bundleIdentifier);

// The override store's default application resolver: the file URL of the first application bundle with that
// identifier in the Applications folders (system, system-volume, the user's), or none.
std::optional<std::string> defaultApplicationResolver(const std::string& bundleIdentifier,
                                                      const std::vector<std::filesystem::path>& folders);
std::optional<std::string> defaultApplicationResolver(const std::string& bundleIdentifier);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
