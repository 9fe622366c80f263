/*
 * Pins down which signing identity an application and its helper must carry, and which error each
 * deviation gives. The fixture supplies a scratch workspace, an identity of the required team and
 * a signature reader. A typical test makes a bundle, signs the helper and then the application
 * with one property wrong, and compares the error type and text from the connection checks with
 * those from the stricter validation. The remaining tests cover the message texts, the health
 * strings and the path of the running program.
 */
#include "contract/CodeSigningIdentity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "contract/HelperAttestation.h"
#include "contract/HelperFingerprint.h"
#include "contract/SigningFixture.h"
#include "platform/Crypto.h"
#include "platform/Error.h"

namespace quillet::contract {
namespace {

using testing::SigningWorkspace;
// The team that the requirement texts name; signing with any other one must fail.
const std::string kTeam = "7QHM4RKX2V";
// Version 24 comes back as the helper's signed version in the tests below.
const std::string kHelperPlist = testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24");

// Runs f and hands back the exception so that the caller can examine it. Without an E there is
// nothing to return, so the other two outcomes record a failure and leave by throwing, which ends
// the test.
template <class E, class F>
E expectThrow(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // Returned by value, as the caught object dies with the handler. A subclass of E is cut down
    // to E here.
    return e;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected exception: " << other.what();
    throw;
  }
  ADD_FAILURE() << "no exception";
  // Stands outside the try block, so the handlers above do not catch it.
  throw std::logic_error("no exception");
}

class CodeSigningIdentityTest : public ::testing::Test {
 protected:
  // A correctly signed application with a correctly signed helper; callers may re-sign parts.
  std::filesystem::path signedBundle(const std::string& name) {
    // The helper is signed before the bundle because an outer signature seals the code nested in
    // it. A test that signs the helper again has to sign the bundle again as well if the bundle is
    // to stay valid.
    auto bundle = workspace.makeBundle(name);
    workspace.sign(SigningWorkspace::helperOf(bundle), "orvex.Quillet.IconHelper", team, true, kHelperPlist);
    workspace.sign(bundle, "orvex.Quillet", team);
    return bundle;
  }

  // Must be declared first: the two members below are initialised from it, and members are
  // initialised in order of declaration.
  SigningWorkspace workspace;
  SigningWorkspace::Identity team = workspace.identity(kTeam);
  platform::codesign::CodeSigning signing = workspace.codeSigning();
};

// Written out in full on purpose of comparison: later tests compare results with these same two
// functions, so a changed wording would pass there and show only here.
TEST(RequirementTexts, NameIdentifierAndTeamInQuotes) {
  EXPECT_EQ(applicationSigningRequirement(),
            "anchor apple generic and identifier \"orvex.Quillet\" and certificate leaf[subject.OU] = \"7QHM4RKX2V\"");
  EXPECT_EQ(helperSigningRequirement(),
            "anchor apple generic and identifier \"orvex.Quillet.IconHelper\" and certificate leaf[subject.OU] = "
            "\"7QHM4RKX2V\"");
}

TEST(CodeSigningErrors, CarryTheirExactMessages) {
  EXPECT_STREQ(KavroPrivilegedServiceSigningError::certificateRequired("Quillet").what(),
               "Quillet is signed without a development certificate.");
  EXPECT_STREQ(KavroPrivilegedServiceSigningError::teamMismatch("Quillet Helper", kTeam, "OTHER").what(),
               "Quillet Helper must use signing team 7QHM4RKX2V, found OTHER.");
  // An absent identifier is passed as nullopt and worded as "none", while the team error below
  // receives that word as its text.
  EXPECT_STREQ(CodeSigningIdentifierError("orvex.Quillet", std::nullopt).what(),
               "Expected signing identifier orvex.Quillet, found none.");
  EXPECT_STREQ(CodeSigningTeamError(kTeam, "none").what(), "Expected signing team 7QHM4RKX2V, found none.");
  // A status without a known description falls back to its number; the unsigned status below has a
  // description and shows it instead.
  EXPECT_STREQ(CodeSigningRequirementError("read code signature", 12345).what(),
               "Could not read code signature: OSStatus 12345");
  EXPECT_STREQ(CodeSigningRequirementError("validate code signature", platform::codesign::kStatusUnsigned).what(),
               "Could not validate code signature: code object is not signed at all");
}

TEST_F(CodeSigningIdentityTest, ValidBundleAndHelperYieldVersionsAndDigests) {
  const auto bundle = signedBundle("valid");
  const auto helper = SigningWorkspace::helperOf(bundle);
  const auto ids = validateApplicationAndHelperIdentities(signing, bundle, helper);
  EXPECT_EQ(ids.applicationSignedVersion, "1");
  EXPECT_EQ(ids.helperSignedVersion, "24");
  // The fingerprint is an optional, empty for unsigned code. Both parts are signed here, so it can
  // be dereferenced.
  EXPECT_EQ(ids.applicationCodeDirectoryDigest, *codeDirectoryFingerprint(signing, bundle));
  EXPECT_EQ(ids.helperCodeDirectoryDigest, *codeDirectoryFingerprint(signing, helper));
  // Guards against one component's digest being reported for both.
  EXPECT_NE(ids.applicationCodeDirectoryDigest, ids.helperCodeDirectoryDigest);

  const auto helperIdentity = validateHelperIdentity(signing, helper);
  EXPECT_EQ(helperIdentity.signedVersion, "24");
  EXPECT_EQ(helperIdentity.designatedRequirement, helperSigningRequirement());
  EXPECT_EQ(helperConnectionRequirement(signing, helper), helperSigningRequirement());
  EXPECT_EQ(applicationConnectionRequirement(signing, bundle), applicationSigningRequirement());
  // The main executable stands for its bundle, as a running application does.
  EXPECT_EQ(applicationConnectionRequirement(signing, bundle / "Contents" / "MacOS" / "Quillet"),
            applicationSigningRequirement());
}

// Only the helper is signed; both checks look at it alone, so the bundle's own state does not
// matter.
TEST_F(CodeSigningIdentityTest, HelperWithAnotherIdentifierFailsTheIdentifierOrTheRequirement) {
  auto bundle = workspace.makeBundle("identifier");
  const auto helper = SigningWorkspace::helperOf(bundle);
  workspace.sign(helper, "com.example.Other", team, true, kHelperPlist);
  // The connection check compares the identifier itself and can name the one it found. The
  // validation below tests the whole requirement and reports only that it failed.
  auto identifierError = expectThrow<CodeSigningIdentifierError>([&] { helperConnectionRequirement(signing, helper); });
  EXPECT_STREQ(identifierError.what(), "Expected signing identifier orvex.Quillet.IconHelper, found com.example.Other.");
  auto requirementError = expectThrow<CodeSigningRequirementError>([&] { validateHelperIdentity(signing, helper); });
  EXPECT_EQ(requirementError.operation(), "validate code signature");
  EXPECT_EQ(requirementError.status(), platform::codesign::kStatusRequirementFailed);
}

TEST_F(CodeSigningIdentityTest, MissingTeamIsReportedAsEachCheckSays) {
  auto bundle = workspace.makeBundle("noteam");
  const auto helper = SigningWorkspace::helperOf(bundle);
  // The false argument makes a signature that carries no team, though the identifier and the bound
  // plist are right.
  workspace.sign(helper, "orvex.Quillet.IconHelper", team, false, kHelperPlist);
  workspace.sign(bundle, "orvex.Quillet", team, false);
  auto connection = expectThrow<KavroPrivilegedServiceSigningError>([&] { helperConnectionRequirement(signing, helper); });
  EXPECT_EQ(connection.kind(), KavroPrivilegedServiceSigningError::Case::certificateRequired);
  EXPECT_STREQ(connection.what(), "Quillet Helper is signed without a development certificate.");
  // The same helper gives another error type here: the connection check speaks of a missing
  // certificate, this validation of a missing team.
  EXPECT_STREQ(expectThrow<CodeSigningTeamError>([&] { validateHelperIdentity(signing, helper); }).what(),
               "Expected signing team 7QHM4RKX2V, found none.");
  // Both parts lack a team, and the message names Quillet, not Quillet Helper: the application's
  // fault is the one reported.
  EXPECT_STREQ(expectThrow<KavroPrivilegedServiceSigningError>(
                   [&] { validateApplicationAndHelperIdentities(signing, bundle, helper); })
                   .what(),
               "Quillet is signed without a development certificate.");
  EXPECT_STREQ(
      expectThrow<KavroPrivilegedServiceSigningError>([&] { applicationConnectionRequirement(signing, bundle); }).what(),
      "Quillet is signed without a development certificate.");
}

TEST_F(CodeSigningIdentityTest, AnotherTeamFailsWhereverTheTeamIsRequired) {
  const auto other = workspace.identity("OTHERTEAM1");
  auto bundle = workspace.makeBundle("otherteam");
  const auto helper = SigningWorkspace::helperOf(bundle);
  workspace.sign(helper, "orvex.Quillet.IconHelper", other, true, kHelperPlist);
  workspace.sign(bundle, "orvex.Quillet", other);
  EXPECT_STREQ(expectThrow<CodeSigningTeamError>([&] { applicationConnectionRequirement(signing, bundle); }).what(),
               "Expected signing team 7QHM4RKX2V, found OTHERTEAM1.");
  EXPECT_STREQ(expectThrow<CodeSigningTeamError>([&] { helperConnectionRequirement(signing, helper); }).what(),
               "Expected signing team 7QHM4RKX2V, found OTHERTEAM1.");
  // A wrong team ends the combined validation with a failed signature check, whereas a missing
  // team gives the certificate error. The two connection checks above name the team they found.
  EXPECT_EQ(expectThrow<CodeSigningRequirementError>(
                [&] { validateApplicationAndHelperIdentities(signing, bundle, helper); })
                .operation(),
            "validate code signature");
}

// Each check names the component it misses the version in: the helper alone gives the helper's
// message, the pair gives the application's.
TEST_F(CodeSigningIdentityTest, MissingSignedVersionsAreNamedPerComponent) {
  auto bundle = workspace.makeBundle("noversion", "orvex.Quillet", std::string(""));
  const auto helper = SigningWorkspace::helperOf(bundle);
  workspace.sign(helper, "orvex.Quillet.IconHelper", team);  // binds no Info.plist
  workspace.sign(bundle, "orvex.Quillet", team);
  EXPECT_STREQ(expectThrow<CodeSigningMetadataError>([&] { validateHelperIdentity(signing, helper); }).what(),
               "Quillet Helper's signed CFBundleVersion is missing.");
  // The application's version is judged before the helper's metadata.
  EXPECT_STREQ(expectThrow<CodeSigningMetadataError>(
                   [&] { validateApplicationAndHelperIdentities(signing, bundle, helper); })
                   .what(),
               "Quillet's signed CFBundleVersion is missing.");
}

TEST_F(CodeSigningIdentityTest, ApplicationChecksRefuseTamperingAndOtherIdentifiers) {
  auto bundle = signedBundle("tampered");
  // Written after signing and without touching the executable, so only the seal over the resources
  // can reveal the change.
  testing::writeTextFile(bundle / "Contents" / "Resources" / "strings.txt", "resourceS\n");
  auto tampered = expectThrow<CodeSigningRequirementError>([&] { applicationConnectionRequirement(signing, bundle); });
  EXPECT_EQ(tampered.operation(), "validate code signature");

  // Correctly signed by the required team, so the identifier is the only thing left to refuse.
  auto renamed = workspace.makeBundle("renamed", "com.example.Other");
  workspace.sign(renamed, "com.example.Other", team);
  EXPECT_STREQ(expectThrow<CodeSigningIdentifierError>([&] { applicationConnectionRequirement(signing, renamed); }).what(),
               "Expected signing identifier orvex.Quillet, found com.example.Other.");

  auto unsignedBundle = workspace.makeBundle("unsigned");
  auto unsignedError =
      expectThrow<CodeSigningRequirementError>([&] { applicationConnectionRequirement(signing, unsignedBundle); });
  // The status tells a bundle that was never signed from one whose signature no longer fits.
  EXPECT_EQ(unsignedError.status(), platform::codesign::kStatusUnsigned);
}

// Hashes every byte of the file, signature included, which is how it differs from a CodeDirectory
// fingerprint. A file that cannot be opened gives the digest of empty input.
std::string fileDigest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::sha256Hex(bytes);
}

TEST_F(CodeSigningIdentityTest, HealthStringsUseTheCodeDirectoryOrTheWholeUnsignedFile) {
  auto bundle = workspace.makeBundle("health");
  const auto helper = SigningWorkspace::helperOf(bundle);
  // No signature yet, so there is no CodeDirectory and the packaged string falls back to the
  // digest of the whole file.
  EXPECT_EQ(packagedHelperHealthString(signing, helper), "16:" + fileDigest(helper));
  EXPECT_FALSE(codeDirectoryFingerprint(signing, helper));
  // For running code there is no such fallback; the missing CodeDirectory is an error.
  EXPECT_STREQ(expectThrow<CodeSigningMetadataError>([&] { helperHealthStringForRunningCode(signing, helper); }).what(),
               "The running helper has no CodeDirectory identity.");

  workspace.sign(helper, "orvex.Quillet.IconHelper", team, true, kHelperPlist);
  const auto health = packagedHelperHealthString(signing, helper);
  EXPECT_EQ(health, "16:" + *codeDirectoryFingerprint(signing, helper));
  // Shows that the fallback is no longer used once a signature exists.
  EXPECT_NE(health, "16:" + fileDigest(helper));
  // Packaged and running strings must agree for the same signed helper, or a comparison of the two
  // would report a difference that is not there.
  EXPECT_EQ(helperHealthStringForRunningCode(signing, helper), health);
  // The number before the colon is what the parser returns: "16:" and a digest give 16.
  EXPECT_EQ(parseHelperHealthResponse(health), 16);

  try {
    packagedHelperHealthString(signing, workspace.root() / "missing" / "QuilletHelper");
    // FAIL() returns from the test. A missing helper has to surface as ENOENT and not as the
    // digest of an empty file.
    FAIL() << "no error";
  } catch (const quillet::platform::ErrorException& e) {
    EXPECT_TRUE(platform::isPosixError(e.error(), ENOENT));
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  // The settings name a path that does not exist, so finding the running program must not depend
  // on it.
  platform::codesign::CodeSigning signing(platform::codesign::Settings{"/nonexistent"});
  // On Linux this link points to the program being run, which gives an expected path independent
  // of the function under test.
  EXPECT_EQ(runningExecutableURL(signing), std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace quillet::contract
