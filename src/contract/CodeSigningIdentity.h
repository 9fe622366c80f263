/*
 * Separates what a signature happens to contain from what a caller may rely on.
 * readCodeSigningIdentity returns a CodeSigningIdentity whose optional fields may be null; the
 * validate functions turn it into structs of plain strings, having thrown for whatever was absent.
 * The errors share one base, so a caller can catch them together, or catch a single type to get at
 * its details.
 */
#pragma once
// The code-signing rules by which the application and the daemon accept each other: the two requirement
// texts, the reading of a code file's signing identity, the error types with their messages, and the checks
// that the application runs on itself and on the daemon it packages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "platform/CodeSigning.h"

namespace quillet::contract {

// Base of every code-signing check failure; what() is the localized description.
class CodeSigningFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Created only through the two factories, since the constructor is private. expected() and
// actual() are empty when kind() is certificateRequired.
class KavroPrivilegedServiceSigningError : public CodeSigningFailure {
 public:
  enum class Case { certificateRequired, teamMismatch };
  static KavroPrivilegedServiceSigningError certificateRequired(std::string component);
  static KavroPrivilegedServiceSigningError teamMismatch(std::string component, std::string expected,
                                                         std::string actual);
  Case kind() const { return case_; }
  const std::string& component() const { return component_; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }

 private:
  KavroPrivilegedServiceSigningError(Case c, std::string component, std::string expected, std::string actual,
                                     const std::string& message);
  Case case_;
  std::string component_, expected_, actual_;
};

// actual() is null when the signature carries no identifier at all.
class CodeSigningIdentifierError : public CodeSigningFailure {
 public:
  CodeSigningIdentifierError(std::string expected, std::optional<std::string> actual);
  const std::string& expected() const { return expected_; }
  const std::optional<std::string>& actual() const { return actual_; }

 private:
  std::string expected_;
  std::optional<std::string> actual_;
};

// Has no null state for the team: validateHelperIdentity passes the word "none" when the signature
// has no team.
class CodeSigningTeamError : public CodeSigningFailure {
 public:
  CodeSigningTeamError(std::string expected, std::string actual);
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }

 private:
  std::string expected_, actual_;
};

// operation is a verb phrase that completes "Could not ..." in the message, so new callers should
// word it that way; status is the code that the failed step gave or stands for.
class CodeSigningRequirementError : public CodeSigningFailure {
 public:
  CodeSigningRequirementError(std::string operation, std::int32_t status);
  const std::string& operation() const { return operation_; }
  std::int32_t status() const { return status_; }

 private:
  std::string operation_;
  std::int32_t status_;
};

// For a signature that could be read but lacks a version or a code-directory hash that the caller
// needs.
class CodeSigningMetadataError : public CodeSigningFailure {
 public:
  explicit CodeSigningMetadataError(const std::string& description) : CodeSigningFailure(description) {}
};

// A null optional means the signing information did not supply the value. bundleVersion can also
// be present but empty, so test for both.
struct CodeSigningIdentity {
  std::optional<std::string> teamIdentifier;
  std::string designatedRequirement;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> codeDirectoryDigest;
};

std::string applicationSigningRequirement();
std::string helperSigningRequirement();

// Throws CodeSigningRequirementError when a step fails and CodeSigningIdentifierError when the
// identifier differs. Without requirementText the signature and identifier are still checked, but
// the team is left to the caller.
CodeSigningIdentity readCodeSigningIdentity(const platform::codesign::CodeSigning& codeSigning,
                                            const std::filesystem::path& url, const std::string& expectedIdentifier,
                                            const std::optional<std::string>& requirementText);

// The versions are the CFBundleVersion values from the signing information and are never empty;
// the digests are SHA-256 hex digests of the code-directory hashes.
struct ApplicationAndHelperIdentities {
  std::string applicationSignedVersion;
  std::string applicationCodeDirectoryDigest;
  std::string helperSignedVersion;
  std::string helperCodeDirectoryDigest;
};
ApplicationAndHelperIdentities validateApplicationAndHelperIdentities(
    const platform::codesign::CodeSigning& codeSigning, const std::filesystem::path& applicationBundle,
    const std::filesystem::path& helperExecutable);

// designatedRequirement is the helper's own, as read from its code, and not the text of
// helperSigningRequirement.
struct HelperIdentity {
  std::string signedVersion;
  std::string designatedRequirement;
  std::string codeDirectoryDigest;
};
HelperIdentity validateHelperIdentity(const platform::codesign::CodeSigning& codeSigning,
                                      const std::filesystem::path& helperExecutable);

// Throws certificateRequired when the helper has no team, but CodeSigningTeamError when it has a
// different one.
std::string helperConnectionRequirement(const platform::codesign::CodeSigning& codeSigning,
                                        const std::filesystem::path& helperExecutable);

}  // namespace quillet::contract
