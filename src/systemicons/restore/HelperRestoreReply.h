#pragma once
// The reply step of every application restore: a daemon reply passes through unchanged, except the daemon's
// refusal to restore a legacy transaction without its exact cache bytes (domain "orvex.Quillet.IconCacheStore",
// code 91). That refusal becomes a second, self-made attempt: the application's saved icon is rendered again
// into replacement store units and the daemon is asked to restore with those expected entries; the daemon
// compares them with the live cache. A preparation marker of this operating-system build stops automatic
// attempts (an earlier rendering crashed there); explicit ones go on.
//
// All decisions run on the system-icons queue, the rendering on the bridge queue under the preparation marker.
// The continuation is called exactly once, on the system-icons queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/restore/RestoreRoles.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

class SystemIconOverrideStore;
class SystemIconReapplyMarkerStore;

// The daemon's legacy refusal.
inline constexpr std::int64_t kLegacyTransactionNeedsExactEntriesCode = 91;
// The largest saved icon that the automatic attempt reads.
inline constexpr std::uint64_t kMaximumSavedIconSourceBytes = 16777216;

inline constexpr const char* kSkippedAutomaticLegacyRestoreSuffix =
    " skipped this automatic legacy restore because its previous IconServices preparation was interrupted on this "
    "macOS build. Restore it explicitly to retry.";
inline constexpr const char* kUnverifiedSavedIconSourceInfix =
    " preserved this pending restore because its saved application icon source could not be verified. ";
inline constexpr const char* kSavedApplicationUnavailableMessage =
    "The saved application for this pending restore is unavailable.";
inline constexpr const char* kSavedIconSourceTooLargeMessage = "The saved icon source for this pending restore is too large.";

using RestoreResult = std::optional<platform::Error>;  // none: success
using StoreUnitEntries = std::map<std::string, platform::Bytes>;

// What the reply step reaches outside itself (the roles of RestoreRoles.h); live() wires the shared objects of
// the running application. Every member is required.
struct HelperRestoreReplyEnvironment {
  platform::DispatchQueue* serviceQueue = nullptr;  // "orvex.Quillet.system-icons"
  platform::DispatchQueue* bridgeQueue = nullptr;   // "orvex.Quillet.system-icons.bridge"
  std::shared_ptr<OverrideRegistryAccess> overrides;
  std::shared_ptr<const SystemIconReapplyMarkerStore> markerStore;
  std::shared_ptr<SystemVersion> systemVersion;
  std::shared_ptr<TargetGenerations> generations;
  std::shared_ptr<StoreUnitRendering> renderer;
  std::shared_ptr<HelperRestoreRequests> helper;
  std::string applicationDisplayName = "Quillet";

  static HelperRestoreReplyEnvironment live();
};

namespace SystemIconService {

// True for the daemon's legacy refusal (domain "orvex.Quillet.IconCacheStore", code 91).
bool isLegacyRestoreRefusal(const platform::Error& error);

// See the header comment. May be called on any queue; returns at once.
void handleHelperRestoreReply(const HelperRestoreReplyEnvironment& environment, RestoreResult reply,
                              std::function<void(RestoreResult)> continuation, const std::string& bundleIdentifier,
                              bool isExplicit, const std::string& applicationURL,
                              const std::string& expectedTargetGenerationIdentifier,
                              PrivilegedHelperRegistrationPolicy policy);
void handleHelperRestoreReply(RestoreResult reply, std::function<void(RestoreResult)> continuation,
                              const std::string& bundleIdentifier, bool isExplicit, const std::string& applicationURL,
                              const std::string& expectedTargetGenerationIdentifier,
                              PrivilegedHelperRegistrationPolicy policy);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
