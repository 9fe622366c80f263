/*
 * Turns a privileged-helper failure into a sentence for the user, the sentence into an error value
 * and the error value into an exception, each step calling the one before it. Names are looked up
 * when a sentence is built, whereas the install location is computed once and then shared. The
 * rest decides from a set of user credentials whether the daemon would refuse them. A refusal
 * becomes a requestFailed value, so checkHelperUserAuthorisation reports it along the same path as
 * other failures.
 */
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

#include <unistd.h>

#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperFingerprint.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcPeerCheck.h"

namespace quillet::systemicons {
namespace {

// Maps the labels to product names in the order given; a label the table does not know stands for
// itself. If only the first of {"a", "b"} is known, as "X", the result is "X, b". An empty list
// still yields a subject for the sentence.
std::string conflictingProductNames(const std::vector<std::string>& labels) {
  if (labels.empty()) return "Another icon tool";
  const auto& table = contract::conflictingIconDaemonNames();
  std::string names;
  for (const auto& label : labels) {
    if (!names.empty()) names += ", ";
    const auto found = table.find(label);
    names += found == table.end() ? label : found->second;
  }
  return names;
}

}  // namespace

const std::filesystem::path& applicationInstallLocation() {
  // A local static is initialised once even if several threads arrive together, and later changes
  // to the environment do not move the path.
  static const std::filesystem::path location = platform::Paths::fromEnvironment().applications() / "Quillet.app";
  return location;
}

std::string privilegedHelperFailureMessage(const PrivilegedHelperFailure& failure) {
  return privilegedHelperFailureMessage(failure, applicationInstallLocation());
}

std::string privilegedHelperFailureMessage(const PrivilegedHelperFailure& failure,
                                           const std::filesystem::path& installLocation) {
  using Case = PrivilegedHelperFailure::Case;
  const std::string d = platform::MainBundle::displayName();
  const std::string helper = d + " Helper";
  switch (failure.kind) {
    case Case::approvalRequired:
      return helper + " must be approved in System Settings before it can update system icon caches.";
    case Case::helperMissing:
      return helper + " is missing from the application bundle. Reinstall " + d + " and try again.";
    case Case::enableFailed:
      return helper + " could not be enabled: " + failure.detail;
    case Case::requestFailed:
      return helper + " did not complete the request: " + failure.detail;
    case Case::teamSigningRequired:
      return "System icon changes require " + d + " and " + helper +
             " to use Apple-issued code-signing identities from team 7QHM4RKX2V. Xcode's Sign to Run Locally uses "
             "an ad-hoc signature that macOS will not launch as a privileged helper. For local testing, create or "
             "select an Apple Development certificate for that team, then rebuild and reinstall " +
             d + ".";
    case Case::invalidCodeSignature:
      return helper + " has an invalid code signature: " + failure.detail;
    case Case::cannotUpdateApplication:
      return helper + " cannot update this application: " + failure.detail;
    case Case::notInApplicationsFolder:
      // For /Applications/Quillet.app this reads "move Quillet.app to Applications, then reopen it
      // from /Applications/Quillet.app"; the file name and the full path come from the same value,
      // so they cannot disagree.
      return d +
             " must be installed in the Applications folder before it can change application icons. Quit this "
             "copy, move " +
             installLocation.filename().string() + " to Applications, then reopen it from " +
             installLocation.string() + ".";
    case Case::systemRestartRequired:
      return "macOS Ventura needs one normal restart to finish enabling " + helper + ". Restart your Mac, reopen " +
             d + ", and try again. This icon change did not start.";
    case Case::conflictingIconDaemons: {
      const std::string n = conflictingProductNames(failure.labels);
      return n + " installs a background helper that rewrites the macOS icon cache every few seconds and undoes "
                 "every icon " +
             d + " applies. Turn that helper off when " + d + " offers to, or remove " + n +
             ", then try again. This icon change did not start.";
    }
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from an
  // integer, since every case above returns. It words the failure like requestFailed.
  return helper + " did not complete the request: " + failure.detail;
}

platform::Error privilegedHelperNSError(const PrivilegedHelperFailure& failure) {
  platform::Error error;
  error.domain = kPrivilegedHelperErrorDomain;
  error.code = static_cast<std::int64_t>(failure.kind);
  error.description = privilegedHelperFailureMessage(failure);
  error.userInfo = nlohmann::json::object();
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  if (failure.kind == PrivilegedHelperFailure::Case::systemRestartRequired) {
    // The sentence for this case leaves the detail out, so this key is what carries it to the
    // caller.
    error.userInfo[kDebugDescriptionErrorKey] = failure.detail;
  }
  if (failure.kind == PrivilegedHelperFailure::Case::conflictingIconDaemons) {
    // The sentence holds product names, from which a caller could not reliably get back to the
    // labels.
    error.userInfo[kConflictingIconDaemonLabelsKey] = failure.labels;
  }
  return error;
}

void throwPrivilegedHelperFailure(const PrivilegedHelperFailure& failure) {
  throw platform::ErrorException(privilegedHelperNSError(failure));
}

HelperUserCredentials HelperUserCredentials::ofThisProcess() {
  HelperUserCredentials user;
  // The daemon reads its peer's ids from the connection (the effective ones) and its supplementary groups.
  user.uid = ::geteuid();
  user.gid = ::getegid();
  // A size of zero asks getgroups for the number of groups without writing any, which sizes the
  // buffer for the second call.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    user.groups.resize(static_cast<std::size_t>(count));
    const int filled = ::getgroups(count, user.groups.data());
    // Cuts the list to what was really written. If the second call fails with -1 the list becomes
    // empty, and the judgement then rests on uid and gid alone.
    user.groups.resize(filled > 0 ? static_cast<std::size_t>(filled) : 0);
  }
  return user;
}

std::optional<PrivilegedHelperFailure> helperUserAuthorisationRefusal(const HelperUserCredentials& user,
                                                                      std::optional<gid_t> adminGroup) {
  platform::xpc::PeerIdentity peer;
  peer.uid = user.uid;
  peer.gid = user.gid;
  peer.groups = user.groups;
  // Only the presence of a refusal counts; its content is dropped, and the fixed not-authorised
  // sentence becomes the detail of requestFailed.
  if (!platform::xpc::adminAuthorisationRefusal(peer, adminGroup)) return std::nullopt;
  return PrivilegedHelperFailure::requestFailed(
      contract::helperNotAuthorisedMessage(platform::MainBundle::displayName() + " Helper"));
}

void checkHelperUserAuthorisation() {
  const auto identity = platform::ConfiguredSystemIdentity::fromSettings(platform::Paths::systemRootFromEnvironment());
  if (const auto refusal = helperUserAuthorisationRefusal(HelperUserCredentials::ofThisProcess(), identity->adminGroupID()))
    throwPrivilegedHelperFailure(*refusal);
}

}  // namespace quillet::systemicons
