#pragma once
// Which installed application a URL names, and which generation of it: the rule target of an application
// bundle with the expected bundle identifier in a supported Applications folder, and the target generation
// identifier (the lower-case hexadecimal SHA-256 of the canonical sorted-key compact JSON of its generation
// fingerprint). Free of shared state; blocking file calls; safe on any thread. No file is changed.
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "rulemodel/RuleModel.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::systemicons {

inline constexpr const char* kNotInstalledApplicationMessage =
    "The target is not an installed application with the expected bundle identifier in a supported Applications "
    "folder.";

// The installed application target, or nothing (every failure, without a reason). `applicationURL` is a file URL
// text or an absolute path; `homeDirectory` an absolute path. The system folders are those of `paths`.
std::optional<rules::RuleTarget> resolveInstalledApplicationTarget(const std::string& applicationURL,
                                                                   const std::string& expectedBundleIdentifier,
                                                                   const std::string& homeDirectory,
                                                                   const platform::Paths& paths);
std::optional<rules::RuleTarget> resolveInstalledApplicationTarget(const std::string& applicationURL,
                                                                   const std::string& expectedBundleIdentifier,
                                                                   const std::string& homeDirectory);

// The bytes that are hashed: one compact JSON object of the nine fields in ascending key order.
std::string canonicalFingerprintText(const rules::ApplicationGenerationFingerprint& fingerprint);
// sha256 hex of canonicalFingerprintText.
std::string targetGenerationIdentifier(const rules::ApplicationGenerationFingerprint& fingerprint);

namespace SystemIconService {

// The target generation identifier of the installed application, or throws platform::ErrorException with the
// system-icon error of kNotInstalledApplicationMessage.
std::string targetGenerationIdentifier(const std::string& applicationURL, const std::string& expectedBundleIdentifier,
                                       const std::string& homeDirectory, const platform::Paths& paths);
std::string targetGenerationIdentifier(const std::string& applicationURL, const std::string& expectedBundleIdentifier,
                                       const std::string& homeDirectory);

// The browser's bundle, anything below the system application folders, or a bundle the user cannot write.
bool isProtectedApplicationBundle(const std::string& applicationURL, const platform::Paths& paths);
bool isProtectedApplicationBundle(const std::string& applicationURL);

// The bytes before the first zero byte, decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string cStringFromBuffer(platform::ByteView buffer);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
