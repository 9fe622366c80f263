#pragma once
// What the Finder icon roads use of the system-icon service: its queue, the one-shot completion holder, the
// saved-override and protected-bundle questions, and the single-application apply and restore. The service
// itself lives in the system-icons library (systemicons::makeSystemIconService), which builds on this one.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"

namespace quillet::finder {

inline constexpr const char* kSystemIconsErrorDomain = "orvex.Quillet.SystemIcons";

// A one-shot completion: the first completion takes the body out under the lock and calls it; later ones do
// nothing. Success is std::nullopt.
class SystemIconBoolCompletion final {
 public:
  using Result = std::optional<platform::Error>;
  using Body = std::function<void(Result)>;
  SystemIconBoolCompletion(Body body, bool showsErrors, std::string operationDescription);

  void complete(Result result);
  // No becomes the error "<operation description> did not complete." (domain orvex.Quillet.SystemIcons, code 1).
  void complete(bool success);

  bool showsErrors() const { return showsErrors_; }
  const std::string& operationDescription() const { return operationDescription_; }

 private:
  std::mutex lock_;
  Body body_;
  bool showsErrors_;
  std::string operationDescription_;
};

// Opaque here: the refresh batch of a reconciliation, passed through unchanged.
class SystemIconRefreshBatch;

struct SystemIconRefreshDisposition {
  enum class Kind { batched, immediate };
  Kind kind = Kind::immediate;
  std::shared_ptr<SystemIconRefreshBatch> batch;
  static SystemIconRefreshDisposition immediate() { return {}; }
};

class SystemIconServiceInterface {
 public:
  virtual ~SystemIconServiceInterface() = default;

  // The serial queue "orvex.Quillet.system-icons" (user-initiated).
  virtual platform::DispatchQueue& systemIconsQueue() = 0;
  // Whether a saved system-icon override exists for the bundle identifier; throws when the registry cannot be
  // read.
  virtual bool isSavedOverrideActive(const std::string& bundleIdentifier) = 0;
  // For an ".app" path: the system's own browser, a system-volume application, or one that cannot be written.
  virtual bool isProtectedApplicationBundle(const std::string& path) = 0;

  // Both complete the holder exactly once. Called on systemIconsQueue().
  virtual void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                                    std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imagePath,
                                    const std::optional<platform::Bytes>& imageBytes,
                                    const std::optional<std::string>& displayName, const std::string& applicationPath,
                                    const SystemIconRefreshDisposition& refresh, bool flag) = 0;
  virtual void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration,
                                      std::shared_ptr<SystemIconBoolCompletion> completion,
                                      const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                                      std::shared_ptr<SystemIconRefreshBatch> batch) = 0;
};

}  // namespace quillet::finder
