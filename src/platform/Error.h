#pragma once
// The error value that crosses threads, queues, IPC frames and callbacks: a domain, an integer code, user
// information and a user-facing description. Within one component errors are typed exceptions; at those
// edges they become this value.
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::platform {

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  nlohmann::json userInfo = nlohmann::json::object();
  std::string description;

  bool operator==(const Error&) const = default;
};

// An exception that carries an Error unchanged.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)) {}
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.description.c_str(); }

 private:
  Error error_;
};

// The POSIX file error: domain NSPOSIXErrorDomain, code = errno, user info {NSFilePath: path}, described by
// the platform's text for the errno value (strerror).
Error posixFileError(const std::string& path, int code);

// Throws posixFileError(path, code) as an ErrorException.
[[noreturn]] void throwPosixFileError(const std::string& path, int code);

// True when the error is a POSIX-domain error with this code.
bool isPosixError(const Error& error, int code);

}  // namespace quillet::platform
