/*
 * Starts the install or restore of a content type's cached icon entries and hands the work to the
 * helper client through an environment of closures. Each request first gets a registration policy
 * or is refused. An accepted request starts with a completion that sends the daemon's result
 * through the approval step, along with a replay closure that can start the same work again under
 * another policy. An install joins the group commit and may have to flush it, while a restore goes
 * straight to the client. The closures hold the environment by shared pointer, so it outlives the
 * caller's frame.
 */
#include "systemicons/apply/ContentTypeCacheEntries.h"

#include "systemicons/support/OverrideImages.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

using Environment = std::shared_ptr<const ContentTypeCacheEnvironment>;
using Entries = std::shared_ptr<const std::map<std::string, platform::Bytes>>;

// The policy of a request, or none when an automatic request must be refused because an approval cycle runs.
std::optional<PrivilegedHelperRegistrationPolicy> chosenPolicy(const ContentTypeCacheEnvironment& env,
                                                               bool allowsPrivilegedHelperRegistration) {
  // The flag is tested first, so a request the user made is let through even while an approval
  // cycle runs. With the flag false the cycle decides: active gives none, which the callers turn
  // into a refusal, and idle gives requireEnabled.
  if (allowsPrivilegedHelperRegistration) return PrivilegedHelperRegistrationPolicy::registerIfNeeded;
  if (env.isApprovalActive()) return std::nullopt;
  return PrivilegedHelperRegistrationPolicy::requireEnabled;
}

// The refusal goes through runOnMain because the caller may be on any thread, and nothing reaches
// the helper client on this path.
void refuseDuringApproval(const ContentTypeCacheEnvironment& env, ContentTypeCompletion completion) {
  env.runOnMain([completion = std::move(completion)] { completion(SystemIconService::makeError(kApprovalInProgressMessage)); });
}

void enqueueInstall(const Environment& env, const Entries& entries, const std::string& identifier,
                    const std::string& key, PrivilegedHelperRegistrationPolicy policy,
                    ContentTypeCacheEnvironment::Completion completion) {
  PrivilegedHelperInstallGroupCommit::Request request;
  // Copies the map out of the shared storage, so the request can be moved away while a later
  // replay still finds the entries whole.
  request.entries = *entries;
  request.bundleIdentifier = identifier;
  request.targetGenerationIdentifier = key;
  request.applicationPath = "";  // a content type has no application
  request.registrationPolicy = policy;
  request.completion = std::move(completion);
  // The request must be in the group before the flush. The drain is started only when enqueue asks
  // this caller for it; on false the request has been appended and nothing more is due here.
  if (env->enqueueInstall(std::move(request))) env->flushInstallGroupCommit();
}

// The approval-aware completion of one request: the replay runs the same request again with the policy given.
ContentTypeCacheEnvironment::Completion approvalAware(const Environment& env, bool allowsPrivilegedHelperRegistration,
                                                      const std::string& approvalKey,
                                                      SystemIconService::ApprovalOperation replay,
                                                      ContentTypeCompletion completion) {
  // Everything is captured by value because the result arrives after the starting call has
  // returned. The lambda is not mutable, so replay and completion are handed on as copies and the
  // closure keeps its own.
  return [env, allowsPrivilegedHelperRegistration, approvalKey, replay = std::move(replay),
          completion = std::move(completion)](std::optional<platform::Error> result) {
    // The fixed true permits an approval cycle for the first attempt, and the registration flag
    // doubles as the interactive argument, so an automatic request is passed on as not
    // interactive.
    env->handleApprovalRequired(std::move(result), true, allowsPrivilegedHelperRegistration, approvalKey, replay,
                                completion);
  };
}

}  // namespace

namespace {

// The live environment over a way to reach the helper client.
std::shared_ptr<ContentTypeCacheEnvironment> liveOver(std::function<PrivilegedHelperManager&()> client) {
  // Both forms of the environment are built here and differ only in how they reach the client. The
  // client function is called anew inside each closure, so building the environment does not
  // itself reach for the client. The approval activity, the approval step and the main executor
  // are the process's own in either form.
  auto env = std::make_shared<ContentTypeCacheEnvironment>();
  env->isApprovalActive = [] { return SystemIconService::approvalActivity().isActive(); };
  env->enqueueInstall = [client](PrivilegedHelperInstallGroupCommit::Request request) {
    return client().installGroupCommit().enqueue(std::move(request));
  };
  env->flushInstallGroupCommit = [client] { client().flushInstallGroupCommit(); };
  env->restoreCacheEntries = [client](const std::string& bundleIdentifier, const std::string& generation,
                                      PrivilegedHelperRegistrationPolicy policy,
                                      ContentTypeCacheEnvironment::Completion completion) {
    // No application URL: only the cache entries are restored, never a Finder layer.
    client().restore(bundleIdentifier, generation, std::optional<std::filesystem::path>(), policy,
                     std::move(completion));
  };
  env->handleApprovalRequired = [](SystemIconService::ApprovalResult result, bool approvalCycleAllowed,
                                   bool interactive, const std::string& key,
                                   SystemIconService::ApprovalOperation operation,
                                   ContentTypeCacheEnvironment::Completion completion) {
    SystemIconService::handleHelperApprovalRequired(std::move(result), approvalCycleAllowed, interactive, key,
                                                    std::move(operation), std::move(completion));
  };
  env->runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  return env;
}

}  // namespace

std::shared_ptr<const ContentTypeCacheEnvironment> ContentTypeCacheEnvironment::live() {
  // Built on the first call and shared from then on. The language makes this initialisation
  // thread-safe, which is needed because requests may start on any thread.
  static const std::shared_ptr<const ContentTypeCacheEnvironment> environment =
      liveOver([]() -> PrivilegedHelperManager& { return PrivilegedHelperManager::shared(); });
  return environment;
}

std::shared_ptr<ContentTypeCacheEnvironment> ContentTypeCacheEnvironment::over(
    std::shared_ptr<PrivilegedHelperManager> helperClient) {
  // The lambda holds a share of the client and is copied into each closure that uses it, so those
  // closures keep the client alive. The pointer must not be null, since it is dereferenced at each
  // use.
  return liveOver([helperClient]() -> PrivilegedHelperManager& { return *helperClient; });
}

namespace SystemIconService {

// For example, "public.folder" gives "cache:public.folder". The prefix is used only for the
// approval round trip; the daemon request still carries the bare identifier.
std::string contentTypeApprovalKey(const std::string& identifier) { return "cache:" + identifier; }

void reinstallContentTypeEntries(const std::shared_ptr<const ContentTypeCacheEnvironment>& environment,
                                 const std::map<std::string, platform::Bytes>& entries, const std::string& identifier,
                                 const std::string& key, PrivilegedHelperRegistrationPolicy policy,
                                 ContentTypeCacheEnvironment::Completion completion) {
  // The entries are copied into storage of their own, so the caller's map need not outlive this
  // call. No approval step is added: the completion receives the install's result as it is.
  enqueueInstall(environment, std::make_shared<const std::map<std::string, platform::Bytes>>(entries), identifier, key,
                 policy, std::move(completion));
}

void restoreCacheEntriesWithoutApplication(const std::shared_ptr<const ContentTypeCacheEnvironment>& environment,
                                           const std::string& identifier, const std::string& key,
                                           PrivilegedHelperRegistrationPolicy policy,
                                           ContentTypeCacheEnvironment::Completion completion) {
  // The first attempt and the replay of a restore both pass through here, so they differ only in
  // policy and completion.
  environment->restoreCacheEntries(identifier, key, policy, std::move(completion));
}

void installContentTypeIcon(std::shared_ptr<const ContentTypeCacheEnvironment> environment,
                            std::map<std::string, platform::Bytes> entries, const std::string& identifier,
                            bool allowsPrivilegedHelperRegistration, ContentTypeCompletion completion) {
  const Environment env = std::move(environment);
  const std::string key = genericIconCacheKey(identifier);
  const std::string approvalKey = contentTypeApprovalKey(identifier);
  // One immutable map serves the first attempt and a possible replay. Moving it into a single
  // request would leave the replay without entries.
  const Entries shared = std::make_shared<const std::map<std::string, platform::Bytes>>(std::move(entries));
  const auto policy = chosenPolicy(*env, allowsPrivilegedHelperRegistration);
  // The policy is settled before the completion is moved, so just one of the two paths takes it
  // over: the refusal here or the approval-aware completion below.
  if (!policy) {
    refuseDuringApproval(*env, std::move(completion));
    return;
  }
  // The replay passes on the completion it is given without wrapping it in approvalAware again, so
  // a replay that fails for want of approval does not start another round from here.
  ApprovalOperation replay = [env, shared, identifier, key](PrivilegedHelperRegistrationPolicy replayPolicy,
                                                            std::function<void(ApprovalResult)> replayCompletion) {
    enqueueInstall(env, shared, identifier, key, replayPolicy, std::move(replayCompletion));
  };
  // The first attempt uses the policy chosen above, and the replay gets its own from the approval
  // step. The approval key goes only to that step, while the cache key goes into the request as
  // the target generation.
  enqueueInstall(env, shared, identifier, key, *policy,
                 approvalAware(env, allowsPrivilegedHelperRegistration, approvalKey, std::move(replay),
                               std::move(completion)));
}

void installContentTypeIcon(std::map<std::string, platform::Bytes> entries, const std::string& identifier,
                            bool allowsPrivilegedHelperRegistration, ContentTypeCompletion completion) {
  installContentTypeIcon(ContentTypeCacheEnvironment::live(), std::move(entries), identifier,
                         allowsPrivilegedHelperRegistration, std::move(completion));
}

void restoreContentTypeIcon(std::shared_ptr<const ContentTypeCacheEnvironment> environment,
                            const std::string& identifier, bool allowsPrivilegedHelperRegistration,
                            ContentTypeCompletion completion) {
  const Environment env = std::move(environment);
  const std::string key = genericIconCacheKey(identifier);
  const std::string approvalKey = contentTypeApprovalKey(identifier);
  const auto policy = chosenPolicy(*env, allowsPrivilegedHelperRegistration);
  if (!policy) {
    refuseDuringApproval(*env, std::move(completion));
    return;
  }
  // There are no entries to keep for a restore; the identifier and the cache key are enough to
  // repeat it.
  ApprovalOperation replay = [env, identifier, key](PrivilegedHelperRegistrationPolicy replayPolicy,
                                                    std::function<void(ApprovalResult)> replayCompletion) {
    restoreCacheEntriesWithoutApplication(env, identifier, key, replayPolicy, std::move(replayCompletion));
  };
  restoreCacheEntriesWithoutApplication(
      env, identifier, key, *policy,
      approvalAware(env, allowsPrivilegedHelperRegistration, approvalKey, std::move(replay), std::move(completion)));
}

void restoreContentTypeIcon(const std::string& identifier, bool allowsPrivilegedHelperRegistration,
                            ContentTypeCompletion completion) {
  restoreContentTypeIcon(ContentTypeCacheEnvironment::live(), identifier, allowsPrivilegedHelperRegistration,
                         std::move(completion));
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
