#pragma once
// The one failure type of the icon-cache engine and of its record and file-access layer: a code, a complete
// user-facing message and extra user information. At the daemon's reply edge it becomes a platform::Error of
// the domain "orvex.Quillet.IconCacheStore".
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace quillet::helper {

inline constexpr const char* kIconCacheStoreErrorDomain = "orvex.Quillet.IconCacheStore";

// User-information keys that the application reads.
inline constexpr const char* kIconCacheFailureKindKey = "QuilletIconCacheFailureKind";
inline constexpr const char* kMissingIconCacheEntryUUIDsKey = "QuilletMissingIconCacheEntryUUIDs";
inline constexpr const char* kRequestedOperationIdentifierKey = "QuilletRequestedOperationIdentifier";
inline constexpr const char* kConflictingOperationIdentifierKey = "QuilletConflictingOperationIdentifier";
inline constexpr const char* kOverlappingEntryUUIDsKey = "QuilletOverlappingEntryUUIDs";

class IconCacheStoreFailure final : public std::exception {
 public:
  IconCacheStoreFailure(std::int64_t code, std::string message,
                        nlohmann::json additionalUserInfo = nlohmann::json::object());

  // "Could not <operation>: <strerror> (errno <n>)." from the calling thread's errno. Call it immediately
  // after the failing system call, before anything that may change errno (close included).
  static IconCacheStoreFailure posixFailure(std::int64_t code, std::string_view operation);
  // The same from an explicit errno value.
  static IconCacheStoreFailure posixFailure(std::int64_t code, std::string_view operation, int errorNumber);

  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const nlohmann::json& additionalUserInfo() const noexcept { return additionalUserInfo_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Domain "orvex.Quillet.IconCacheStore", this code, user info = additionalUserInfo with
  // NSLocalizedDescription set to the message (replacing any value there), description = message.
  platform::Error toError() const;

 private:
  std::int64_t code_;
  std::string message_;
  nlohmann::json additionalUserInfo_;
};

}  // namespace quillet::helper
