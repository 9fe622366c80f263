#pragma once
// What a catalog request can fail with: the client's own NetworkError, or the URL loading layer's error
// (transport failures, timeouts, cancellation, refused redirects) passed on unchanged.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.h"

namespace quillet::catalog {

struct NetworkError {
  enum class Kind {
    notFound,
    serverError,
    responseTooLarge,
    invalidContentType,
    invalidURL,
    invalidResponse,
    dataError,
    decodingError,
    invalidImageData,
  };
  Kind kind = Kind::invalidResponse;
  std::string url;                       // notFound, serverError
  std::int64_t statusCode = 0;           // serverError
  std::int64_t limit = 0;                // responseTooLarge
  std::optional<std::string> mimeType;   // invalidContentType

  static NetworkError of(Kind kind) {
    NetworkError error;
    error.kind = kind;
    return error;
  }
  static NetworkError notFound(std::string url) {
    NetworkError error = of(Kind::notFound);
    error.url = std::move(url);
    return error;
  }
  static NetworkError serverError(std::int64_t status, std::string url) {
    NetworkError error = of(Kind::serverError);
    error.statusCode = status;
    error.url = std::move(url);
    return error;
  }
  static NetworkError responseTooLarge(std::int64_t limit) {
    NetworkError error = of(Kind::responseTooLarge);
    error.limit = limit;
    return error;
  }
  static NetworkError invalidContentType(std::optional<std::string> mime) {
    NetworkError error = of(Kind::invalidContentType);
    error.mimeType = std::move(mime);
    return error;
  }

  std::string localizedDescription() const;
  bool operator==(const NetworkError&) const = default;
};

class ServiceError {
 public:
  ServiceError(NetworkError error) : value_(std::move(error)) {}
  ServiceError(platform::Error error) : value_(std::move(error)) {}

  const NetworkError* networkError() const { return std::get_if<NetworkError>(&value_); }
  const platform::Error* platformError() const { return std::get_if<platform::Error>(&value_); }
  std::string localizedDescription() const;
  // The URL loading layer's "cancelled".
  bool isCancellation() const;
  bool operator==(const ServiceError&) const = default;

 private:
  std::variant<NetworkError, platform::Error> value_;
};

// A success value or the error, as completions receive them.
template <class T>
using ServiceResult = std::variant<T, ServiceError>;

// Thrown by the awaitable forms.
class ServiceFailure : public std::exception {
 public:
  explicit ServiceFailure(ServiceError error) : error_(std::move(error)), text_(error_.localizedDescription()) {}
  const ServiceError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ServiceError error_;
  std::string text_;
};

// Thrown by an awaitable form whose stop token was triggered.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace quillet::catalog
