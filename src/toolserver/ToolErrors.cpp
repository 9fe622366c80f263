/*
 * Builds the tool server's errors as values and throws them. The factories all go through make,
 * which sets the shared domain and puts the text in both the description and userInfo; throwError
 * then wraps a finished error in the exception callers catch.
 */
#include "toolserver/ToolErrors.h"

#include <cerrno>

namespace quillet::toolserver {

namespace {

platform::Error make(std::int64_t code, std::string text) {
  platform::Error error;
  error.domain = kMCPErrorDomain;
  error.code = code;
  // Has to copy the text before the next line moves it away.
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, text}});
  error.description = std::move(text);
  return error;
}

}  // namespace

platform::Error mcpOpenQuilletError() { return make(1, kOpenQuilletText); }
platform::Error mcpAlreadyConnectedError() { return make(2, kAlreadyConnectedText); }
platform::Error mcpConnectionClosedError(int code) { return make(code, kConnectionClosedText); }
platform::Error mcpSocketNameTakenError(const std::string& taken) {
  return make(EEXIST, "Quillet can’t open its connection for agents: " + taken +
                          ". Have it removed, then open Quillet and try again.");
}
platform::Error mcpToolError(const std::string& message) { return make(3, message); }

void throwError(platform::Error error) { throw platform::ErrorException(std::move(error)); }

}  // namespace quillet::toolserver
