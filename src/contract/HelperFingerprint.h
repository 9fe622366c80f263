#pragma once
// The daemon's health string (protocol version and code fingerprint), the parser of a health reply, the
// digest helper, the small field checks of the wire records and the table of conflicting icon daemons.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/CodeSigning.h"
#include "platform/LowercaseHex.h"

namespace quillet::contract {

inline constexpr std::int64_t helperProtocolVersion = 16;

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256HexDigest(platform::ByteView bytes);

// sha256HexDigest of the code-directory hash of a signed code file; std::nullopt for unsigned or unreadable
// code. No validity check is made.
std::optional<std::string> codeDirectoryFingerprint(const platform::codesign::CodeSigning& codeSigning,
                                                    const std::filesystem::path& url);

// "16:" + the fingerprint, or for an unsigned file the SHA-256 of its whole content. Throws
// platform::ErrorException (the file read's POSIX error) when the file cannot be read.
std::string packagedHelperHealthString(const platform::codesign::CodeSigning& codeSigning,
                                       const std::filesystem::path& executable);

// The protocol version of a well-formed health string, or std::nullopt.
std::optional<std::int64_t> parseHelperHealthResponse(std::string_view text);

// The lower-case hexadecimal checks live in the platform layer; the contract's users name them here.
using platform::containsNonLowercaseHexDigit;
using platform::isLowercaseHexDigest;
bool isValidBundleIdentifier(std::string_view text);
bool isValidApplicationBundlePath(std::string_view text);
bool isValidReasonText(std::string_view text);

// launchd label -> product display name; built once, never changes.
const std::map<std::string, std::string>& conflictingIconDaemonNames();

}  // namespace quillet::contract
