/*
 * Builds, throws and recognises POSIX error values from a code the caller passes in, rather than
 * reading errno here.
 */
#include "platform/Error.h"

#include <cstring>

namespace quillet::platform {

Error posixFileError(const std::string& path, int code) {
  Error error;
  error.domain = kPosixErrorDomain;
  error.code = code;
  error.userInfo = nlohmann::json::object({{kFilePathErrorKey, path}});
  error.description = std::strerror(code);
  return error;
}

void throwPosixFileError(const std::string& path, int code) { throw ErrorException(posixFileError(path, code)); }

// The domain must match too, as codes are only comparable within one.
bool isPosixError(const Error& error, int code) { return error.domain == kPosixErrorDomain && error.code == code; }

}  // namespace quillet::platform
