#pragma once
// The daemon's attestation of itself before it offers its service: where its executable lies, the health
// string of its running code, and the requirement its listener puts on clients after the enclosing
// application's signature has been checked.
#include <filesystem>
#include <string>

#include "platform/CodeSigning.h"

namespace quillet::contract {

// The running program's executable (from /proc/self/exe), normalised; throws CodeSigningRequirementError.
std::filesystem::path runningExecutableURL(const platform::codesign::CodeSigning& codeSigning);
// "16:" + sha256HexDigest of the running code's code-directory hash; never hashes the file itself.
// Throws CodeSigningRequirementError or CodeSigningMetadataError.
std::string runningHelperHealthString(const platform::codesign::CodeSigning& codeSigning);
// The same for a given executable standing in for the running code (tests, and the entry after it has
// resolved its own executable).
std::string helperHealthStringForRunningCode(const platform::codesign::CodeSigning& codeSigning,
                                             const std::filesystem::path& executable);
// Checks the application bundle's signature (identifier "orvex.Quillet", team) and returns the requirement
// text for the listener. Throws the errors of readCodeSigningIdentity, KavroPrivilegedServiceSigningError or
// CodeSigningTeamError.
std::string applicationConnectionRequirement(const platform::codesign::CodeSigning& codeSigning,
                                             const std::filesystem::path& applicationBundle);

}  // namespace quillet::contract
