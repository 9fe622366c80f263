/*
 * Turns a catalog failure into text for display and tells cancellations from other failures.
 * ServiceError passes the question to whichever error it holds, so a NetworkError builds its
 * sentence from the fields its kind uses, while a platform error supplies its own description.
 */
#include "catalog/NetworkError.h"

#include "platform/url/URLSession.h"

namespace quillet::catalog {

std::string NetworkError::localizedDescription() const {
  switch (kind) {
    case Kind::notFound: return "Resource not found: " + url;
    case Kind::serverError: return "Server error " + std::to_string(statusCode) + " for: " + url;
    case Kind::responseTooLarge: return "Response exceeds the " + std::to_string(limit) + "-byte limit";
    case Kind::invalidContentType:
      return "Expected an image response, received " + (mimeType ? *mimeType : std::string("an unknown content type"));
    case Kind::invalidURL: return "Invalid URL";
    case Kind::invalidResponse: return "Invalid response from server";
    case Kind::dataError: return "No data received";
    case Kind::decodingError: return "Failed to decode response";
    case Kind::invalidImageData: return "The server returned malformed or excessively large image data";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Invalid response from server";
}

std::string ServiceError::localizedDescription() const {
  if (const auto* network = networkError()) return network->localizedDescription();
  // The variant has two alternatives, so a null networkError() means a platform error is held.
  return platformError()->description;
}

bool ServiceError::isCancellation() const {
  const auto* error = platformError();
  return error && platform::isURLError(*error, platform::URLErrorCode::cancelled);
}

}  // namespace quillet::catalog
