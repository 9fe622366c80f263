// The running application's roles of an apply: each forwards to the process's shared state, the helper client or
// the platform, exactly as the apply's own code would call it.
#include <memory>
#include <optional>
#include <string>

#include "finder/FinderIconMetadata.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// The adapters in this namespace hold no fields, so every call goes back to the shared state and
// nothing is remembered between calls. A value read twice during one apply can therefore differ.
class LiveHelperApprovalState final : public HelperApprovalState {
 public:
  // Asks for the approval activity afresh on each call. A caller that needs one consistent answer
  // across several steps has to keep the returned bool.
  bool approvalActive() override { return SystemIconService::approvalActivity().isActive(); }
};

class LiveHelperInstallation final : public HelperInstallation {
 public:
  // There is no return value, so a failure can reach the caller only as an exception, and nothing
  // here catches one.
  void validateInstallation() override { PrivilegedHelperManager::shared().validateInstallation(); }
};

class LiveHelperAuthorisation final : public HelperAuthorisation {
 public:
  void checkUserAuthorisation() override { checkHelperUserAuthorisation(); }
};

class LiveOperationLeases final : public OperationLeases {
 public:
  // A false result means the caller did not get the lease for this bundle and must not go on as if
  // it held it. A lease that was acquired is given back through end() with the same bundle
  // identifier.
  bool acquire(const std::string& bundleIdentifier) override {
    return SystemIconService::acquireOperationLease(bundleIdentifier);
  }
  void end(const std::string& bundleIdentifier) override { SystemIconService::endBundleOperation(bundleIdentifier); }
};

class LivePendingOverrideLookup final : public PendingOverrideLookup {
 public:
  // An empty result and an exception mean different things. overrideStore() throws while the
  // user's Library is unknown, and that error passes through here instead of being turned into
  // "nothing pending".
  std::optional<SystemIconOverridePending> pending(const std::string& bundleIdentifier) override {
    return SystemIconService::overrideStore().pendingOverride(bundleIdentifier);
  }
  // The token goes to the store together with the bundle identifier, and the answer may again be
  // empty, so callers must test it before using the record.
  std::optional<SystemIconOverridePending> refresh(const std::string& bundleIdentifier,
                                                   const SystemIconOverrideStagingToken& token) override {
    return SystemIconService::overrideStore().refreshPendingOverride(bundleIdentifier, token);
  }
};

class LiveTargetGenerations final : public TargetGenerations {
 public:
  std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) override {
    // The home directory is looked up on each call and handed over as text.
    return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier,
                                                         platform::Paths::home().string());
  }
};

class LiveFinderInfoInspection final : public FinderInfoInspection {
 public:
  bool hasFinderCustomIcon(const std::string& applicationURL) override {
    // Only the flag of the inspection is kept. Steps that need the whole inspection result get it
    // from inspectFinderInfo in the apply services.
    return finder::FinderIconMetadata::inspect(applicationURL).hasCustomIcon;
  }
};

class LiveSystemVersion final : public SystemVersion {
 public:
  std::string operatingSystemVersion() override { return SystemIconService::operatingSystemVersionString(); }
};

class LiveApplicationPaths final : public ApplicationPaths {
 public:
  std::string resolvedApplicationPath(const std::string& applicationURL) override {
    return resolvedStandardizedPath(applicationURL);
  }
};

class LiveReapplyMarks final : public ReapplyMarks {
 public:
  std::optional<std::string> markedOperatingSystemVersion(const std::string& bundleIdentifier) override {
    // Reads the store that the live cache entry preparation copies for its own markers, so both
    // work on the same marks.
    return SystemIconService::reapplyMarkerStore().markedOperatingSystemVersion(bundleIdentifier);
  }
};

class LiveApplicationOutcomeReporting final : public ApplicationOutcomeReporting {
 public:
  // The URL may be absent, as it is when the apply ends because its services could not be built.
  // The completion is shared, so it can outlive this call.
  void reportOutcome(const std::optional<std::string>& applicationURL, const std::optional<platform::Error>& result,
                     const std::shared_ptr<SystemIconBoolCompletion>& completion) override {
    SystemIconService::reportOutcomeOnMainActor(applicationURL, result, completion);
  }
};

class LiveApplyRestart final : public ApplyRestart {
 public:
  void applyApplicationIcon(SystemIconApplyRequest request) override {
    // The request is taken by value and moved on, so this adapter keeps no part of it once the new
    // apply has been started.
    SystemIconService::applyApplicationIcon(std::move(request));
  }
};

}  // namespace

// The concrete types are hidden in the unnamed namespace, so other code reaches them only through
// these functions and sees just the interface. Callers receive a reference and must not delete the
// object.
HelperApprovalState& liveHelperApprovalState() { return keptForever<LiveHelperApprovalState>(); }
HelperInstallation& liveHelperInstallation() { return keptForever<LiveHelperInstallation>(); }
HelperAuthorisation& liveHelperAuthorisation() { return keptForever<LiveHelperAuthorisation>(); }
OperationLeases& liveOperationLeases() { return keptForever<LiveOperationLeases>(); }
PendingOverrideLookup& livePendingOverrideLookup() { return keptForever<LivePendingOverrideLookup>(); }
TargetGenerations& liveTargetGenerations() { return keptForever<LiveTargetGenerations>(); }
FinderInfoInspection& liveFinderInfoInspection() { return keptForever<LiveFinderInfoInspection>(); }
SystemVersion& liveSystemVersion() { return keptForever<LiveSystemVersion>(); }
ApplicationPaths& liveApplicationPaths() { return keptForever<LiveApplicationPaths>(); }
ReapplyMarks& liveReapplyMarks() { return keptForever<LiveReapplyMarks>(); }
ApplicationOutcomeReporting& liveApplicationOutcomeReporting() {
  return keptForever<LiveApplicationOutcomeReporting>();
}
ApplyRestart& liveApplyRestart() { return keptForever<LiveApplyRestart>(); }

}  // namespace quillet::systemicons
