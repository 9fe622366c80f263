#pragma once
// Every failure of the privileged helper client that reaches a caller: one closed set of cases with stable
// codes in the domain "orvex.Quillet.PrivilegedHelper", each turned into an error value with its user-facing
// sentence. Callers elsewhere recognise the failures by domain and code only (1 starts the approval flow,
// 9 advises a restart, 10 offers to turn the conflicting tool off).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace quillet::systemicons {

inline constexpr const char* kPrivilegedHelperErrorDomain = "orvex.Quillet.PrivilegedHelper";
inline constexpr const char* kDebugDescriptionErrorKey = "NSDebugDescription";
inline constexpr const char* kConflictingIconDaemonLabelsKey = "conflictingIconDaemonLabels";

struct PrivilegedHelperFailure {
  enum class Case : std::int64_t {
    approvalRequired = 1,
    helperMissing = 2,
    enableFailed = 3,
    requestFailed = 4,
    teamSigningRequired = 5,
    invalidCodeSignature = 6,
    cannotUpdateApplication = 7,
    notInApplicationsFolder = 8,
    systemRestartRequired = 9,
    conflictingIconDaemons = 10,
  };
  Case kind = Case::requestFailed;
  std::string detail;               // enableFailed, requestFailed, invalidCodeSignature, cannotUpdateApplication,
                                    // systemRestartRequired
  std::vector<std::string> labels;  // conflictingIconDaemons

  static PrivilegedHelperFailure approvalRequired() { return {Case::approvalRequired, {}, {}}; }
  static PrivilegedHelperFailure helperMissing() { return {Case::helperMissing, {}, {}}; }
  static PrivilegedHelperFailure enableFailed(std::string d) { return {Case::enableFailed, std::move(d), {}}; }
  static PrivilegedHelperFailure requestFailed(std::string d) { return {Case::requestFailed, std::move(d), {}}; }
  static PrivilegedHelperFailure teamSigningRequired() { return {Case::teamSigningRequired, {}, {}}; }
  static PrivilegedHelperFailure invalidCodeSignature(std::string d) {
    return {Case::invalidCodeSignature, std::move(d), {}};
  }
  static PrivilegedHelperFailure cannotUpdateApplication(std::string d) {
    return {Case::cannotUpdateApplication, std::move(d), {}};
  }
  static PrivilegedHelperFailure notInApplicationsFolder() { return {Case::notInApplicationsFolder, {}, {}}; }
  static PrivilegedHelperFailure systemRestartRequired(std::string d) {
    return {Case::systemRestartRequired, std::move(d), {}};
  }
  static PrivilegedHelperFailure conflictingIconDaemons(std::vector<std::string> l) {
    return {Case::conflictingIconDaemons, {}, std::move(l)};
  }
};

// The detail of cannotUpdateApplication for an application outside the supported Applications folders.
inline constexpr const char* kOutsideSupportedApplicationsFolder =
    "The Finder icon target is outside a supported Applications folder.";

// The fixed install location "/Applications/Quillet.app" as this machine maps it (under the system root);
// computed once per process.
const std::filesystem::path& applicationInstallLocation();

// The sentence of a failure. Reads the application's display name, the install location and the table of
// conflicting icon daemons when it is called.
std::string privilegedHelperFailureMessage(const PrivilegedHelperFailure& failure);
std::string privilegedHelperFailureMessage(const PrivilegedHelperFailure& failure,
                                           const std::filesystem::path& installLocation);

// The error value handed to callers: the domain, the case's code, the sentence under NSLocalizedDescription,
// and only for systemRestartRequired the detail under NSDebugDescription, only for conflictingIconDaemons the
// labels (unmapped, in order) under "conflictingIconDaemonLabels".
platform::Error privilegedHelperNSError(const PrivilegedHelperFailure& failure);

// An exception carrying the error value of a failure.
[[noreturn]] void throwPrivilegedHelperFailure(const PrivilegedHelperFailure& failure);

// The daemon serves root and the members of the system's admin group only, and refuses every connection of any
// other user; the client then fails its request with the not-authorised sentence (requestFailed). The same
// judgement, made on a process's own credentials before work that needs the daemon starts, so that such a user
// learns why at once instead of meeting some earlier step's failure: the failure, or none for a user the daemon
// serves.
struct HelperUserCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  static HelperUserCredentials ofThisProcess();
};
std::optional<PrivilegedHelperFailure> helperUserAuthorisationRefusal(const HelperUserCredentials& user,
                                                                      std::optional<gid_t> adminGroup);
// This process against the admin group of the system root's identity; throws the failure's error value.
void checkHelperUserAuthorisation();

}  // namespace quillet::systemicons
