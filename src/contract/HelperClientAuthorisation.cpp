/*
 * Builds the checks that decide whether a peer may use the helper, and recognises the refusal on
 * the client's side. A check returns a refusal text, or nullopt to let the peer through.
 */
#include "contract/HelperClientAuthorisation.h"

#include "platform/XpcPeerCheck.h"

namespace quillet::contract {

namespace xpc = platform::xpc;

xpc::PeerCheck makeHelperClientCheck(platform::codesign::CodeSigning codeSigning, HelperClientPolicy policy) {
  // Stays empty when the policy has no clientRequirement; peers then face the admin check alone.
  std::optional<xpc::PeerCheck> codeIdentity;
  if (policy.clientRequirement) {
    xpc::CodeSigningPeerPolicy codePolicy;
    codePolicy.requirementText = *policy.clientRequirement;
    codePolicy.trustedOwner = policy.trustedOwner;
    codeIdentity = xpc::makeCodeSigningPeerCheck(std::move(codeSigning), std::move(codePolicy));
  }
  return [systemIdentity = std::move(policy.systemIdentity),
          codeIdentity = std::move(codeIdentity)](const xpc::PeerIdentity& peer) -> std::optional<std::string> {
    // Looked up for each peer, not once when the check is built. Without a systemIdentity the
    // group is passed on as nullopt.
    const auto adminGroup = systemIdentity ? systemIdentity->adminGroupID() : std::nullopt;
    // Comes first, so a peer refused here never reaches the code-signing check.
    if (auto refusal = xpc::adminAuthorisationRefusal(peer, adminGroup)) return refusal;
    if (codeIdentity) return (*codeIdentity)(peer);
    return std::nullopt;
  };
}

xpc::PeerCheck makeHelperUserCheck(std::shared_ptr<const platform::SystemIdentity> systemIdentity) {
  return [systemIdentity = std::move(systemIdentity)](const xpc::PeerIdentity& peer) -> std::optional<std::string> {
    return xpc::adminAuthorisationRefusal(peer, systemIdentity ? systemIdentity->adminGroupID() : std::nullopt);
  };
}

std::string helperNotAuthorisedMessage(const std::string& helperDisplayName) {
  return "This user is not authorised to use " + helperDisplayName +
         ". Ask an administrator to add this user to the admin group, then log out, log back in and try again.";
}

bool isHelperNotAuthorisedError(const platform::Error& error) {
  // Both must match, because a code has meaning only within its domain.
  return error.domain == xpc::kTransportErrorDomain && error.code == xpc::kSenderNotAuthorised;
}

}  // namespace quillet::contract
