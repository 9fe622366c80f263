#pragma once
// The application's side of a daemon-issued Finder-layer ticket: checks that the ticket is exactly the one the
// caller asked for, opens the application bundle by a no-follow walk from "/", checks that it is still the
// directory the daemon described (device, inode, birth time, target generation), changes only the
// kHasCustomIcon flag of its "com.apple.FinderInfo" by compare-and-swap, makes it durable and reads it back.
// A failure after the write puts the previous value back and verifies it; only rollbackFailed means the
// attribute may not be as it was found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "systemicons/helperclient/HelperRoles.h"

namespace quillet::systemicons {

enum class QuilletApplicationFinderLayerMutationKind { mask, abort, restore };
std::string rawText(QuilletApplicationFinderLayerMutationKind kind);

inline constexpr const char* kIconHelperErrorDomain = "orvex.Quillet.IconHelper";
inline constexpr std::int64_t kAppManagementErrorCode = 7;
inline constexpr const char* kExecutionErrorDomain = "orvex.Quillet.ApplicationFinderLayerMutationExecutor";

struct ApplicationFinderLayerMutationEnvironment {
  // Directories under which an application may be mutated.
  std::vector<std::filesystem::path> supportedApplicationRoots;
  // The application's target generation, read before and after the write; none: the application counts as
  // changed.
  std::shared_ptr<TargetGenerations> generations;
};

class ApplicationFinderLayerMutationExecutor final {
 public:
  using Environment = ApplicationFinderLayerMutationEnvironment;

  class ExecutionError : public platform::ErrorException {
   public:
    enum class Case : std::int64_t {
      invalidTicket = 0,
      posix = 1,
      rollbackFailed = 2,
      unsupportedTarget = 3,
      targetChanged = 4,
      compareAndSwapFailed = 5,
      malformedFinderInfo = 6,
    };
    static ExecutionError invalidTicket(const std::string& detail);
    static ExecutionError posix(const std::string& operation, int code);
    static ExecutionError rollbackFailed(const platform::Error& primary, const platform::Error& rollback);
    static ExecutionError unsupportedTarget();
    static ExecutionError targetChanged();
    static ExecutionError compareAndSwapFailed();
    static ExecutionError malformedFinderInfo();
    Case kind() const { return kind_; }

   private:
    ExecutionError(Case kind, std::string description, nlohmann::json userInfo = nlohmann::json::object());
    Case kind_;
  };

  // The five macOS Applications folders, then where this machine keeps them; built once.
  static std::shared_ptr<const Environment> defaultEnvironment();

  // True when the desired value was written, verified and the bundle revalidated; false when the attribute
  // already held it. Throws ExecutionError, the App Management error or the generation computation's error.
  static bool execute(const contract::QuilletApplicationFinderLayerMutationTicket& ticket,
                      QuilletApplicationFinderLayerMutationKind kind, const std::filesystem::path& applicationURL,
                      const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                      const Environment& environment);

  // The error of a failed system call: the App Management error for EPERM and EACCES, else posix.
  static platform::Error systemCallError(const std::string& operation, int code);

  static void validateMutationDirection(const platform::Bytes& expected, const platform::Bytes& desired,
                                        QuilletApplicationFinderLayerMutationKind kind);
  // Returns an open directory descriptor the caller closes.
  static int openApplicationDirectory(const std::string& path, const std::vector<std::filesystem::path>& roots);
  static std::optional<std::vector<std::string>> matchedRootComponents(const std::filesystem::path& root,
                                                                       const std::vector<std::string>& components);
  static void verifyIdentity(int descriptor, const contract::QuilletApplicationFinderLayerMutationTicket& ticket);
  static void revalidatePath(int descriptor, const std::string& path,
                             const contract::QuilletApplicationFinderLayerMutationTicket& ticket);
  static std::optional<platform::Bytes> readApplicationFinderInfo(int descriptor);
  static bool finderInfoMatches(const std::optional<platform::Bytes>& actual, const std::optional<platform::Bytes>& reference);
  static void writeApplicationFinderInfo(const platform::Bytes& value, int descriptor);
};

}  // namespace quillet::systemicons
