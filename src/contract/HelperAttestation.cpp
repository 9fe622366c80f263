/*
 * Lets the running program find its own executable and describe its signature. The health string
 * is built from signing information alone, without a validity check, whereas
 * applicationConnectionRequirement goes through readCodeSigningIdentity, which does check
 * validity. The health functions share one path: the running form resolves the executable and
 * hands it to the form that takes a path.
 */
#include "contract/HelperAttestation.h"

#include <unistd.h>

#include <cerrno>

#include "contract/CodeSigningIdentity.h"
#include "contract/ContractSettings.h"
#include "contract/HelperFingerprint.h"

namespace quillet::contract {

namespace cs = platform::codesign;

namespace {

// The error_code overload turns a failed read into nullopt instead of an exception, so each caller
// can throw with its own operation text.
std::optional<std::filesystem::path> selfExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::filesystem::path runningExecutableURL(const cs::CodeSigning& codeSigning) {
  auto self = selfExecutable();
  if (!self) throw CodeSigningRequirementError("locate running code", cs::kStatusNoSuchCode);
  cs::StaticCode code;
  if (auto status = codeSigning.createStaticCode(*self, code); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("locate running executable", status);
  }
  // Only tested for being empty; the path returned is the link's target.
  if (code.path.empty()) throw CodeSigningRequirementError("read running executable path", cs::kStatusNoSuchCode);
  // Works on the text of the path alone and resolves no symbolic links.
  return self->lexically_normal();
}

std::string helperHealthStringForRunningCode(const cs::CodeSigning& codeSigning, const std::filesystem::path& executable) {
  cs::StaticCode code;
  if (auto status = codeSigning.createStaticCode(executable, code); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("read running static code identity", status);
  }
  cs::SigningInformation information;
  if (auto status = codeSigning.copySigningInformation(code, information); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("read running CodeDirectory identity", status);
  }
  if (!information.unique) throw CodeSigningMetadataError("The running helper has no CodeDirectory identity.");
  // The version prefix makes the strings of two protocol versions differ even when the
  // code-directory hash is the same.
  return std::to_string(helperProtocolVersion) + ":" + sha256HexDigest(*information.unique);
}

std::string runningHelperHealthString(const cs::CodeSigning& codeSigning) {
  auto self = selfExecutable();
  if (!self) throw CodeSigningRequirementError("read running code identity", cs::kStatusNoSuchCode);
  return helperHealthStringForRunningCode(codeSigning, *self);
}

std::string applicationConnectionRequirement(const cs::CodeSigning& codeSigning,
                                             const std::filesystem::path& applicationBundle) {
  std::string requirement = applicationSigningRequirement();
  // No requirement is passed, so a different team is reported by name below rather than as a
  // failed validity check.
  const auto application = readCodeSigningIdentity(codeSigning, applicationBundle,
                                                   std::string(kApplicationSigningIdentifier), std::nullopt);
  if (!application.teamIdentifier) {
    throw KavroPrivilegedServiceSigningError::certificateRequired(std::string(kApplicationComponentName));
  }
  if (*application.teamIdentifier != kSigningTeamIdentifier) {
    throw CodeSigningTeamError(std::string(kSigningTeamIdentifier), *application.teamIdentifier);
  }
  return requirement;
}

}  // namespace quillet::contract
