#pragma once
// The peer check of both ends of an XPC connection: the peer's user (when one is required), its executable
// from /proc, the location of that executable (Linux does not enforce signatures on running code, so the
// executable and every directory above it must belong to root or the trusted owner and be writable by nobody
// else), and its code signature against a requirement text.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/CodeSigning.h"
#include "platform/XpcConnection.h"

namespace quillet::platform::xpc {

struct CodeSigningPeerPolicy {
  std::string requirementText;
  std::optional<uid_t> requiredUid;  // the client requires 0 of the daemon
  uid_t trustedOwner = 0;            // owner allowed besides root for the executable and its directories
  // When the kernel hides the executable of a peer running as root from this unprivileged process, the
  // peer is identified by its user (root), by the root-owned service directory that only root could bind
  // in, and by this executable, which is checked in its place (the daemon packaged in the bundle).
  std::optional<std::filesystem::path> expectedRootExecutable;
};

PeerCheck makeCodeSigningPeerCheck(codesign::CodeSigning codeSigning, CodeSigningPeerPolicy policy);

}  // namespace quillet::platform::xpc
