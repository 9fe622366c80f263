/*
 * Reads the signing identity of a code file and holds it to the fixed identifier and team of this
 * build. readCodeSigningIdentity does the shared work in stages and throws at the first one that
 * fails. The functions after it call it and then test the optional fields it leaves open, so a
 * result is returned only once all the checks of that function have passed. What these checks
 * refuse is thrown as a subclass of CodeSigningFailure, with the message built before the details
 * are moved into the error.
 */
#include "contract/CodeSigningIdentity.h"

#include "contract/ContractSettings.h"
#include "contract/HelperFingerprint.h"

namespace quillet::contract {

namespace cs = platform::codesign;

namespace {

// Joins three conditions that must all hold: a certificate chain anchored at Apple, the given
// identifier, and a leaf certificate whose organisational unit is the team. The identifier is
// placed between quotes without escaping, so it must not contain a quote itself.
std::string requirementFor(std::string_view identifier) {
  return "anchor apple generic and identifier \"" + std::string(identifier) +
         "\" and certificate leaf[subject.OU] = \"" + std::string(kSigningTeamIdentifier) + "\"";
}

// Falls back to the bare number when the status has no text: operation "read code signature" with
// such a status of -5 gives "Could not read code signature: OSStatus -5".
std::string requirementMessage(const std::string& operation, std::int32_t status) {
  auto text = cs::statusMessage(status);
  return "Could not " + operation + ": " + (text ? *text : "OSStatus " + std::to_string(status));
}

// The settings are string views, while the error factories take std::string, hence these copies.
// They are built during static initialisation, so the functions below must not be called from a
// static initialiser in another source file, where they could still be unconstructed.
const std::string kTeam(kSigningTeamIdentifier);
const std::string kApplicationComponent(kApplicationComponentName);
const std::string kHelperComponent(kHelperComponentName);

}  // namespace

// Takes the message ready made, because the factories have already moved their strings into the
// other parameters by the time this runs.
KavroPrivilegedServiceSigningError::KavroPrivilegedServiceSigningError(Case c, std::string component,
                                                                       std::string expected, std::string actual,
                                                                       const std::string& message)
    : CodeSigningFailure(message),
      case_(c),
      component_(std::move(component)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

KavroPrivilegedServiceSigningError KavroPrivilegedServiceSigningError::certificateRequired(std::string component) {
  // Built before component is moved in the next statement; expected and actual stay empty for this
  // case.
  const std::string message = component + " is signed without a development certificate.";
  return KavroPrivilegedServiceSigningError(Case::certificateRequired, std::move(component), {}, {}, message);
}

KavroPrivilegedServiceSigningError KavroPrivilegedServiceSigningError::teamMismatch(std::string component,
                                                                                    std::string expected,
                                                                                    std::string actual) {
  // Has to precede the return, whose moves leave all three strings with unspecified contents.
  const std::string message = component + " must use signing team " + expected + ", found " + actual + ".";
  return KavroPrivilegedServiceSigningError(Case::teamMismatch, std::move(component), std::move(expected),
                                            std::move(actual), message);
}

// The base class is initialised before the members, so the message reads both parameters while
// they are still whole. A missing identifier appears as "none" in the message but stays null in
// actual_.
CodeSigningIdentifierError::CodeSigningIdentifierError(std::string expected, std::optional<std::string> actual)
    : CodeSigningFailure("Expected signing identifier " + expected + ", found " + (actual ? *actual : "none") + "."),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

CodeSigningTeamError::CodeSigningTeamError(std::string expected, std::string actual)
    : CodeSigningFailure("Expected signing team " + expected + ", found " + actual + "."),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

// Here too the base comes first: requirementMessage reads operation before the member takes it
// over.
CodeSigningRequirementError::CodeSigningRequirementError(std::string operation, std::int32_t status)
    : CodeSigningFailure(requirementMessage(operation, status)), operation_(std::move(operation)), status_(status) {}

std::string applicationSigningRequirement() { return requirementFor(kApplicationSigningIdentifier); }
std::string helperSigningRequirement() { return requirementFor(kHelperSigningIdentifier); }

CodeSigningIdentity readCodeSigningIdentity(const cs::CodeSigning& codeSigning, const std::filesystem::path& url,
                                            const std::string& expectedIdentifier,
                                            const std::optional<std::string>& requirementText) {
  cs::StaticCode code;
  if (auto status = codeSigning.createStaticCode(url, code); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("read code signature", status);
  }
  // Stays empty when no text was given, and checkValidity then receives a null pointer.
  std::optional<cs::Requirement> requirement;
  if (requirementText) {
    requirement = cs::parseRequirement(*requirementText);
    // A text that does not parse must end the call here. Going on with an empty requirement would
    // check the signature as if no requirement had been asked for.
    if (!requirement) throw CodeSigningRequirementError("create code-signing requirement", cs::kStatusRequirementInvalid);
  }
  if (auto status = codeSigning.checkValidity(code, requirement ? &*requirement : nullptr);
      status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("validate code signature", status);
  }
  // Read only after checkValidity has succeeded, so the fields compared and returned below belong
  // to a signature that passed.
  cs::SigningInformation information;
  if (auto status = codeSigning.copySigningInformation(code, information); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("read signing identifier", status);
  }
  // Needed even though a requirement text may name the identifier, because callers may pass none.
  // A signature without an identifier is refused like one with a different identifier.
  if (!information.identifier || *information.identifier != expectedIdentifier) {
    throw CodeSigningIdentifierError(expectedIdentifier, information.identifier);
  }
  CodeSigningIdentity identity;
  identity.teamIdentifier = information.teamIdentifier;
  if (information.infoPlist) identity.bundleVersion = information.infoPlist->string("CFBundleVersion");
  // Hashes the code-directory hash, not the file. helperHealthStringForRunningCode hashes the same
  // field in the same way, so equal code-directory hashes give equal digests in both places.
  if (information.unique) identity.codeDirectoryDigest = sha256HexDigest(*information.unique);
  cs::Requirement designated;
  if (auto status = codeSigning.copyDesignatedRequirement(code, designated); status != cs::kStatusSuccess) {
    throw CodeSigningRequirementError("read designated requirement", status);
  }
  identity.designatedRequirement = designated.text();
  return identity;
}

// Both files are read before any field is tested, so a broken helper signature is reported ahead
// of an application without a team. After that, both teams are settled before versions and
// digests, and within each step the application comes first.
ApplicationAndHelperIdentities validateApplicationAndHelperIdentities(const cs::CodeSigning& codeSigning,
                                                                      const std::filesystem::path& applicationBundle,
                                                                      const std::filesystem::path& helperExecutable) {
  const auto application = readCodeSigningIdentity(codeSigning, applicationBundle,
                                                   std::string(kApplicationSigningIdentifier),
                                                   applicationSigningRequirement());
  const auto helper = readCodeSigningIdentity(codeSigning, helperExecutable, std::string(kHelperSigningIdentifier),
                                              helperSigningRequirement());
  if (!application.teamIdentifier) throw KavroPrivilegedServiceSigningError::certificateRequired(kApplicationComponent);
  if (!helper.teamIdentifier) throw KavroPrivilegedServiceSigningError::certificateRequired(kHelperComponent);
  if (*application.teamIdentifier != kTeam) {
    throw KavroPrivilegedServiceSigningError::teamMismatch(kApplicationComponent, kTeam, *application.teamIdentifier);
  }
  if (*helper.teamIdentifier != kTeam) {
    throw KavroPrivilegedServiceSigningError::teamMismatch(kHelperComponent, kTeam, *helper.teamIdentifier);
  }
  // An empty version counts as missing, so callers can rely on a non-empty string.
  if (!application.bundleVersion || application.bundleVersion->empty()) {
    throw CodeSigningMetadataError("Quillet's signed CFBundleVersion is missing.");
  }
  if (!application.codeDirectoryDigest) throw CodeSigningMetadataError("Quillet's CodeDirectory identity is missing.");
  if (!helper.bundleVersion || helper.bundleVersion->empty()) {
    throw CodeSigningMetadataError("Quillet Helper's signed CFBundleVersion is missing.");
  }
  if (!helper.codeDirectoryDigest) throw CodeSigningMetadataError("Quillet Helper's CodeDirectory identity is missing.");
  // Filled by position, and all four fields are strings: swapping two values would still compile.
  // The dereferences rely on the tests above.
  return {*application.bundleVersion, *application.codeDirectoryDigest, *helper.bundleVersion,
          *helper.codeDirectoryDigest};
}

// Unlike the check of both programs, this one reports a missing team as a CodeSigningTeamError
// with "none" as the actual team.
HelperIdentity validateHelperIdentity(const cs::CodeSigning& codeSigning, const std::filesystem::path& helperExecutable) {
  const auto helper = readCodeSigningIdentity(codeSigning, helperExecutable, std::string(kHelperSigningIdentifier),
                                              helperSigningRequirement());
  if (!helper.teamIdentifier) throw CodeSigningTeamError(kTeam, "none");
  if (*helper.teamIdentifier != kTeam) throw CodeSigningTeamError(kTeam, *helper.teamIdentifier);
  if (!helper.bundleVersion || helper.bundleVersion->empty()) {
    throw CodeSigningMetadataError("Quillet Helper's signed CFBundleVersion is missing.");
  }
  if (!helper.codeDirectoryDigest) throw CodeSigningMetadataError("Quillet Helper's CodeDirectory identity is missing.");
  return {*helper.bundleVersion, helper.designatedRequirement, *helper.codeDirectoryDigest};
}

// Returns the full requirement text once the helper's signature, identifier and team have passed.
// The text is not applied to the helper here: with std::nullopt, a different team gets as far as
// the comparison below and is named in the error, instead of surfacing as a status from
// checkValidity.
std::string helperConnectionRequirement(const cs::CodeSigning& codeSigning,
                                        const std::filesystem::path& helperExecutable) {
  std::string requirement = helperSigningRequirement();
  const auto helper =
      readCodeSigningIdentity(codeSigning, helperExecutable, std::string(kHelperSigningIdentifier), std::nullopt);
  if (!helper.teamIdentifier) throw KavroPrivilegedServiceSigningError::certificateRequired(kHelperComponent);
  if (*helper.teamIdentifier != kTeam) throw CodeSigningTeamError(kTeam, *helper.teamIdentifier);
  return requirement;
}

}  // namespace quillet::contract
