#include "platform/XpcPeerCheck.h"

namespace quillet::platform::xpc {

PeerCheck makeCodeSigningPeerCheck(codesign::CodeSigning codeSigning, CodeSigningPeerPolicy policy) {
  return [codeSigning = std::move(codeSigning), policy = std::move(policy)](
             const PeerIdentity& peer) -> std::optional<std::string> {
    if (policy.requiredUid && peer.uid != *policy.requiredUid) {
      return "the peer runs as user " + std::to_string(peer.uid) + ", not " + std::to_string(*policy.requiredUid);
    }
    std::filesystem::path executable = peer.executable;
    if (executable.empty()) {
      if (peer.uid != 0 || !policy.expectedRootExecutable) return "the peer's executable cannot be examined";
      executable = *policy.expectedRootExecutable;
    }
    std::string reason;
    if (!codesign::isProtectedPath(executable, policy.trustedOwner, &reason)) {
      return "the peer's executable is not in a protected location (" + reason + ")";
    }
    auto requirement = codesign::parseRequirement(policy.requirementText);
    if (!requirement) return "the code-signing requirement is invalid";
    codesign::StaticCode code;
    auto status = codeSigning.createStaticCode(executable, code);
    if (status == codesign::kStatusSuccess) status = codeSigning.checkValidity(code, &*requirement);
    if (status != codesign::kStatusSuccess) {
      return "the peer does not satisfy the code-signing requirement (OSStatus " + std::to_string(status) + ")";
    }
    return std::nullopt;
  };
}

}  // namespace quillet::platform::xpc
