#include "contract/HelperClientAuthorisation.h"

#include "platform/XpcPeerCheck.h"

namespace quillet::contract {

namespace xpc = platform::xpc;

xpc::PeerCheck makeHelperClientCheck(platform::codesign::CodeSigning codeSigning, HelperClientPolicy policy) {
  std::optional<xpc::PeerCheck> codeIdentity;
  if (policy.clientRequirement) {
    xpc::CodeSigningPeerPolicy codePolicy;
    codePolicy.requirementText = *policy.clientRequirement;
    codePolicy.trustedOwner = policy.trustedOwner;
    codeIdentity = xpc::makeCodeSigningPeerCheck(std::move(codeSigning), std::move(codePolicy));
  }
  return [systemIdentity = std::move(policy.systemIdentity),
          codeIdentity = std::move(codeIdentity)](const xpc::PeerIdentity& peer) -> std::optional<std::string> {
    const auto adminGroup = systemIdentity ? systemIdentity->adminGroupID() : std::nullopt;
    if (auto refusal = xpc::adminAuthorisationRefusal(peer, adminGroup)) return refusal;
    if (codeIdentity) return (*codeIdentity)(peer);
    return std::nullopt;
  };
}

}  // namespace quillet::contract
