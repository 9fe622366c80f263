#pragma once
// The errors of the tool server, all in the domain "QuilletMCP": code 1 (the application cannot be reached),
// code 2 (another copy already serves the socket), code 3 (a tool refused its call) and the connection error,
// whose code is the errno of the failure.
#include <string>

#include "platform/Error.h"

namespace quillet::toolserver {

inline constexpr const char* kMCPErrorDomain = "QuilletMCP";
inline constexpr const char* kOpenQuilletText = "Open Quillet and try again.";
inline constexpr const char* kAlreadyConnectedText = "Quillet is already connected.";
inline constexpr const char* kConnectionClosedText =
    "The connection to Quillet closed. Check Local before retrying an import.";

platform::Error mcpOpenQuilletError();
platform::Error mcpAlreadyConnectedError();
// The one error of every transport failure; code is the errno that caused it (0 when none did).
platform::Error mcpConnectionClosedError(int code);
// The socket's name is taken (takenMCPSocketName's text): the connection error EEXIST, whose text says where and
// by whom, since opening Quillet again cannot help.
platform::Error mcpSocketNameTakenError(const std::string& taken);
// A tool's refusal with its message.
platform::Error mcpToolError(const std::string& message);

// Throws the error as platform::ErrorException.
[[noreturn]] void throwError(platform::Error error);

}  // namespace quillet::toolserver
