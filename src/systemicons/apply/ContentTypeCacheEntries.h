#pragma once
// The daemon work of a whole content type's icon (a category icon): the category icons receive the install and
// the restore as closures. A content type's transaction is named by its identifier (used as the bundle
// identifier) and the generic icon cache key (sent as the target generation identifier); it has no application,
// so installs carry an empty application path and restores never name an application. A request the user asked
// for may register the daemon and, when the daemon awaits approval, goes through the approval round trip under
// the key "cache:" + identifier and is replayed once; automatic requests are refused while an approval cycle runs.
// Completions always run on the main actor, exactly once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

using ContentTypeCompletion = std::function<void(std::optional<platform::Error>)>;  // none: success

// What the two operations reach outside themselves; live() is the shared helper client, the shared approval
// activity, the approval entry and the main executor.
struct ContentTypeCacheEnvironment {
  using Completion = std::function<void(std::optional<platform::Error>)>;

  std::function<bool()> isApprovalActive;
  // Appends to the install group commit; true when the caller must start a drain.
  std::function<bool(PrivilegedHelperInstallGroupCommit::Request)> enqueueInstall;
  std::function<void()> flushInstallGroupCommit;
  // The daemon restore without an application URL (cache entries only).
  std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     PrivilegedHelperRegistrationPolicy, Completion)>
      restoreCacheEntries;
  // The approval-aware completion step (SystemIconService::handleHelperApprovalRequired).
  std::function<void(SystemIconService::ApprovalResult, bool approvalCycleAllowed, bool interactive,
                     const std::string& key, SystemIconService::ApprovalOperation, Completion)>
      handleApprovalRequired;
  std::function<void(std::function<void()>)> runOnMain;

  static std::shared_ptr<const ContentTypeCacheEnvironment> live();
  // The live form over another helper client (which must outlive every request).
  static std::shared_ptr<ContentTypeCacheEnvironment> over(std::shared_ptr<PrivilegedHelperManager> helperClient);
};

namespace SystemIconService {

// "cache:" + identifier.
std::string contentTypeApprovalKey(const std::string& identifier);

// Both return at once, from any thread; the work continues on the helper client's queues.
void installContentTypeIcon(std::map<std::string, platform::Bytes> entries, const std::string& identifier,
                            bool allowsPrivilegedHelperRegistration, ContentTypeCompletion completion);
void installContentTypeIcon(std::shared_ptr<const ContentTypeCacheEnvironment> environment,
                            std::map<std::string, platform::Bytes> entries, const std::string& identifier,
                            bool allowsPrivilegedHelperRegistration, ContentTypeCompletion completion);
void restoreContentTypeIcon(const std::string& identifier, bool allowsPrivilegedHelperRegistration,
                            ContentTypeCompletion completion);
void restoreContentTypeIcon(std::shared_ptr<const ContentTypeCacheEnvironment> environment,
                            const std::string& identifier, bool allowsPrivilegedHelperRegistration,
                            ContentTypeCompletion completion);

// The replays the approval flow runs: the same install (entries, identifier, key, empty application path), or
// the same restore without an application, with the policy and completion given.
void reinstallContentTypeEntries(const std::shared_ptr<const ContentTypeCacheEnvironment>& environment,
                                 const std::map<std::string, platform::Bytes>& entries, const std::string& identifier,
                                 const std::string& key, PrivilegedHelperRegistrationPolicy policy,
                                 ContentTypeCacheEnvironment::Completion completion);
void restoreCacheEntriesWithoutApplication(const std::shared_ptr<const ContentTypeCacheEnvironment>& environment,
                                           const std::string& identifier, const std::string& key,
                                           PrivilegedHelperRegistrationPolicy policy,
                                           ContentTypeCacheEnvironment::Completion completion);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
