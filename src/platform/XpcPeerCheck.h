#pragma once
// The peer checks of both ends of an XPC connection.
//
// Linux does not enforce code identity on running processes, and a user fully controls the processes running
// as that user, so the boundary is the peer's kernel-verified identity (adminAuthorisationRefusal: root or the
// admin group). Code identity is a second check: the peer's executable from /proc, the location of that
// executable (it and every directory above it must belong to root or the trusted owner and be writable by
// nobody else), its code signature against a requirement text, and no sign of code injected into the running
// process (codeInjectionRefusal).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/CodeSigning.h"
#include "platform/XpcConnection.h"
#include "platform/XpcProcess.h"

namespace quillet::platform::xpc {

// Refuses a process into which code may have been injected: LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH in its
// environment; an executable file mapping that is deleted, no longer named by its path, or not in a protected
// location (codesign::isProtectedPath with trustedOwner); a tracer that is not root. std::nullopt accepts.
std::optional<std::string> codeInjectionRefusal(const PeerProcess& process, uid_t trustedOwner);

// Refuses a peer that is neither root nor in the admin group (its gid or one of its supplementary groups);
// without an admin group only root is accepted. std::nullopt accepts.
std::optional<std::string> adminAuthorisationRefusal(const PeerIdentity& peer, std::optional<gid_t> adminGroup);

struct CodeSigningPeerPolicy {
  std::string requirementText;
  std::optional<uid_t> requiredUid;  // the client requires 0 of the daemon
  uid_t trustedOwner = 0;            // owner allowed besides root for the executable and its directories
  // When the kernel hides the executable of a peer running as root from this unprivileged process, the
  // peer is identified by its user (root), by the root-owned service directory that only root could bind
  // in, and by this executable, which is checked in its place (the daemon packaged in the bundle).
  std::optional<std::filesystem::path> expectedRootExecutable;
};

// How often the refusals of one user reach the log: at most `linesPerWindow` lines per user in each window of
// `window`; the refusals left out are counted and that count is reported with the user's next logged line. A
// flood of refused connections therefore adds a bounded number of lines however fast it comes. At most
// `maximumUsers` users are tracked apart; users beyond them share one allowance. Thread-safe.
class RefusalLogLimiter final {
 public:
  struct Decision {
    bool log = false;
    std::uint64_t omitted = 0;  // refusals of this user left out of the log since its last logged line
  };
  explicit RefusalLogLimiter(std::size_t linesPerWindow = 5,
                             std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                             std::size_t maximumUsers = 256);
  Decision admit(uid_t uid, std::chrono::steady_clock::time_point now);

 private:
  struct UserState {
    std::chrono::steady_clock::time_point windowStart;
    std::size_t logged = 0;
    std::uint64_t omitted = 0;
  };
  std::size_t linesPerWindow_;
  std::chrono::steady_clock::duration window_;
  std::size_t maximumUsers_;
  std::mutex mutex_;
  std::map<uid_t, UserState> users_;
  std::optional<UserState> others_;
};

// The code identity check: required user, no injected code (when the process can be examined), protected
// location and code signature of the executable.
PeerCheck makeCodeSigningPeerCheck(codesign::CodeSigning codeSigning, CodeSigningPeerPolicy policy);

}  // namespace quillet::platform::xpc
