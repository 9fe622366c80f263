#pragma once
// The daemon listener's authorisation of its clients, shared by the daemon and by `quillet-xpc-probe serve`
// so that both apply exactly the same rule to every message:
// 1. the sender's kernel-verified identity: root, or a member of the "admin" group of the system-identity
//    settings (QUILLET_ADMIN_GROUP / QUILLET_ADMIN_GID); everyone else is refused before any operation;
// 2. then its code identity: no injected code, and an executable in a protected location whose signature
//    satisfies the client requirement (the application requirement of the enclosing bundle).
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/CodeSigning.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcConnection.h"

namespace quillet::contract {

struct HelperClientPolicy {
  std::shared_ptr<const platform::SystemIdentity> systemIdentity;
  // The requirement of the second check; none skips it (only a diagnosis service of the probe does that).
  std::optional<std::string> clientRequirement;
  uid_t trustedOwner = 0;  // owner allowed besides root for the client's code and the directories above it
};

platform::xpc::PeerCheck makeHelperClientCheck(platform::codesign::CodeSigning codeSigning, HelperClientPolicy policy);

// The first rule alone, for the listener's user check (ListenerOptions::userCheck), so that a client refused by
// it is told that its user is not authorised rather than that its code was refused.
platform::xpc::PeerCheck makeHelperUserCheck(std::shared_ptr<const platform::SystemIdentity> systemIdentity);

// What a client refused by the first rule tells its user, given the daemon's display name ("Quillet Helper"):
// that this user may not use the daemon and what to do about it.
std::string helperNotAuthorisedMessage(const std::string& helperDisplayName);
// True for the listener's refusal of the sender's user (platform::xpc::kSenderNotAuthorised).
bool isHelperNotAuthorisedError(const platform::Error& error);

}  // namespace quillet::contract
