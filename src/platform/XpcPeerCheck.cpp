#include "platform/XpcPeerCheck.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <set>

namespace quillet::platform::xpc {
namespace {

constexpr std::size_t kMaximumEnvironmentSize = 8 * 1024 * 1024;
constexpr std::size_t kMaximumMapsSize = 32 * 1024 * 1024;

std::optional<std::string> tracerRefusal(pid_t tracer) {
  if (tracer == 0) return std::nullopt;
  std::string reason;
  auto process = PeerProcess::open(tracer, &reason);
  auto text = process ? process->readFile("status", 64 * 1024) : std::nullopt;
  auto status = text ? parseProcessStatus(*text) : std::nullopt;
  if (status && status->effectiveUid == 0) return std::nullopt;
  return "the peer is traced by process " + std::to_string(tracer) + ", which is not root";
}

}  // namespace

RefusalLogLimiter::RefusalLogLimiter(std::size_t linesPerWindow, std::chrono::steady_clock::duration window,
                                     std::size_t maximumUsers)
    : linesPerWindow_(linesPerWindow), window_(window), maximumUsers_(maximumUsers) {}

RefusalLogLimiter::Decision RefusalLogLimiter::admit(uid_t uid, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  UserState* state = nullptr;
  if (auto it = users_.find(uid); it != users_.end()) {
    state = &it->second;
  } else {
    if (users_.size() >= maximumUsers_) {
      // Forget users whose window has passed with nothing left to report.
      std::erase_if(users_, [&](const auto& entry) {
        return now - entry.second.windowStart >= window_ && entry.second.omitted == 0;
      });
    }
    if (users_.size() < maximumUsers_) {
      state = &users_.emplace(uid, UserState{now, 0, 0}).first->second;
    } else {
      if (!others_) others_ = UserState{now, 0, 0};
      state = &*others_;
    }
  }
  if (now - state->windowStart >= window_) {
    state->windowStart = now;
    state->logged = 0;
  }
  if (state->logged >= linesPerWindow_) {
    ++state->omitted;
    return Decision{false, 0};
  }
  ++state->logged;
  const std::uint64_t omitted = state->omitted;
  state->omitted = 0;
  return Decision{true, omitted};
}

std::optional<std::string> codeInjectionRefusal(const PeerProcess& process, uid_t trustedOwner) {
  auto environment = process.readFile("environ", kMaximumEnvironmentSize);
  if (!environment) return "the peer's environment cannot be examined";
  if (auto variable = loaderInjectionVariable(*environment)) {
    return "the peer runs with " + *variable + " set";
  }
  auto statusText = process.readFile("status", 64 * 1024);
  auto status = statusText ? parseProcessStatus(*statusText) : std::nullopt;
  if (!status) return "the peer's status cannot be examined";
  if (auto refusal = tracerRefusal(status->tracerPid)) return refusal;

  auto mapsText = process.readFile("maps", kMaximumMapsSize);
  auto mappings = mapsText ? parseExecutableMappings(*mapsText) : std::nullopt;
  if (!mappings) return "the peer's memory mappings cannot be examined";
  std::set<std::string> protectedPaths;
  for (const auto& mapping : *mappings) {
    if (mapping.deleted) return "the peer runs code from a file that no longer exists (" + mapping.path + ")";
    struct stat named {};
    if (::stat(mapping.path.c_str(), &named) != 0 || named.st_ino != mapping.inode ||
        major(named.st_dev) != mapping.deviceMajor || minor(named.st_dev) != mapping.deviceMinor) {
      return "the peer runs code that its path no longer names (" + mapping.path + ")";
    }
    if (protectedPaths.count(mapping.path)) continue;
    std::string reason;
    if (!codesign::isProtectedPath(mapping.path, trustedOwner, &reason)) {
      return "the peer runs code from an unprotected location (" + reason + ")";
    }
    protectedPaths.insert(mapping.path);
  }
  // A tracer attached while the maps were read is seen here.
  statusText = process.readFile("status", 64 * 1024);
  status = statusText ? parseProcessStatus(*statusText) : std::nullopt;
  if (!status) return "the peer's status cannot be examined";
  return tracerRefusal(status->tracerPid);
}

std::optional<std::string> adminAuthorisationRefusal(const PeerIdentity& peer, std::optional<gid_t> adminGroup) {
  if (peer.uid == 0) return std::nullopt;
  if (adminGroup &&
      (peer.gid == *adminGroup || std::find(peer.groups.begin(), peer.groups.end(), *adminGroup) != peer.groups.end())) {
    return std::nullopt;
  }
  return "user " + std::to_string(peer.uid) + " is neither root nor in the admin group";
}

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
    } else {
      if (!peer.process) return "the peer's process cannot be examined";
      if (auto refusal = codeInjectionRefusal(*peer.process, policy.trustedOwner)) return refusal;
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
