/*
 * Turns a code, a message and extra JSON into one exception value, and that value into the
 * platform error. Both posixFailure overloads end in the constructor.
 */
#include "helper/iconcache/IconCacheStoreFailure.h"

#include <cerrno>
#include <cstring>

namespace quillet::helper {

IconCacheStoreFailure::IconCacheStoreFailure(std::int64_t code, std::string message, nlohmann::json additionalUserInfo)
    : code_(code), message_(std::move(message)), additionalUserInfo_(std::move(additionalUserInfo)) {
  // toError assigns by string key, which nlohmann::json refuses with an exception on an array or a
  // string.
  if (!additionalUserInfo_.is_object()) additionalUserInfo_ = nlohmann::json::object();
}

IconCacheStoreFailure IconCacheStoreFailure::posixFailure(std::int64_t code, std::string_view operation) {
  // Copied first, because building the message may change errno.
  const int errorNumber = errno;
  return posixFailure(code, operation, errorNumber);
}

IconCacheStoreFailure IconCacheStoreFailure::posixFailure(std::int64_t code, std::string_view operation,
                                                          int errorNumber) {
  // Operation "inspect an icon cache file" with ENOENT on macOS gives "Could not inspect an icon
  // cache file: No such file or directory (errno 2).".
  std::string message = "Could not ";
  message.append(operation);
  message += ": ";
  message += std::strerror(errorNumber);
  message += " (errno ";
  message += std::to_string(errorNumber);
  message += ").";
  return IconCacheStoreFailure(code, std::move(message));
}

platform::Error IconCacheStoreFailure::toError() const {
  platform::Error error;
  error.domain = kIconCacheStoreErrorDomain;
  error.code = code_;
  error.userInfo = additionalUserInfo_;
  error.userInfo[platform::kLocalizedDescriptionKey] = message_;
  error.description = message_;
  return error;
}

}  // namespace quillet::helper
