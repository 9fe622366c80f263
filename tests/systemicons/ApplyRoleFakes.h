#pragma once
// Fakes of the apply's roles (systemicons/apply/ApplyRoles.h) for tests that script an apply step: every call is noted
// in the trace given to the fake (when one is), every answer is set by the case.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::testing {

// The calls of several fakes in the order they were made.
using RoleTrace = std::vector<std::string>;

// The fakes inherit this privately, since a class base named without an access word is private.
// Code holding a fake therefore sees the role's interface and the scripted fields, but not the
// trace helpers.
class FakeRole {
 public:
  // The trace is borrowed, not owned. Giving the same pointer to several fakes is what makes the
  // order of calls between them visible; with null, calls are answered but not noted.
  explicit FakeRole(RoleTrace* trace = nullptr) : trace_(trace) {}

 protected:
  void note(std::string step) const {
    if (trace_) trace_->push_back(std::move(step));
  }
  // T is deduced from the variant, so one helper serves strings, flags and optional pending
  // overrides. A variant holding true returns true; one holding an Error throws it wrapped in
  // ErrorException. The value is copied out, so a scripted field keeps its answer for later calls.
  template <class T>
  static T answer(const std::variant<T, platform::Error>& scripted) {
    if (const auto* error = std::get_if<platform::Error>(&scripted)) throw platform::ErrorException(*error);
    return std::get<T>(scripted);
  }

 private:
  RoleTrace* trace_;
};

// "approval"
class FakeHelperApprovalState final : public HelperApprovalState, FakeRole {
 public:
  using FakeRole::FakeRole;
  bool active = false;
  bool approvalActive() override {
    note("approval");
    return active;
  }
};

// "installation"; throws the error when one is set.
class FakeHelperInstallation final : public HelperInstallation, FakeRole {
 public:
  using FakeRole::FakeRole;
  // Stays set after it is thrown, so each later validation fails too until the test clears it.
  std::optional<platform::Error> error;
  void validateInstallation() override {
    note("installation");
    if (error) throw platform::ErrorException(*error);
  }
};

// "authorisation"; throws the error when one is set.
class FakeHelperAuthorisation final : public HelperAuthorisation, FakeRole {
 public:
  using FakeRole::FakeRole;
  std::optional<platform::Error> error;
  void checkUserAuthorisation() override {
    note("authorisation");
    if (error) throw platform::ErrorException(*error);
  }
};

// "lease", "end <identifier>".
class FakeOperationLeases final : public OperationLeases, FakeRole {
 public:
  using FakeRole::FakeRole;
  // The one answer for every identifier. No record is kept of which leases are held, so a second
  // acquire for the same bundle is granted as well.
  bool granted = true;
  // Counts calls to end, whether or not a lease was granted before. Ending "a" twice gives 2 here
  // and two "end a" steps in the trace, which exposes a double release.
  int ended = 0;
  bool acquire(const std::string&) override {
    note("lease");
    return granted;
  }
  void end(const std::string& bundleIdentifier) override {
    note("end " + bundleIdentifier);
    ++ended;
  }
};

// "pending" (answers the scripted reads in order, then none), "refresh".
class FakePendingOverrideLookup final : public PendingOverrideLookup, FakeRole {
 public:
  using FakeRole::FakeRole;
  using Answer = std::variant<std::optional<SystemIconOverridePending>, platform::Error>;
  // With a pending override and then an Error queued, the first read returns the override, the
  // second throws and the third returns nullopt. All three are noted as "pending", and the bundle
  // identifier plays no part in the choice.
  std::deque<Answer> reads;
  // Unlike the queued reads this is not used up: every refresh gets the same answer, whatever
  // token is passed. It starts as "nothing pending".
  Answer refreshed = std::optional<SystemIconOverridePending>();
  std::optional<SystemIconOverridePending> pending(const std::string&) override {
    note("pending");
    if (reads.empty()) return std::nullopt;
    // Copied, because pop_front destroys the element that front refers to.
    Answer next = reads.front();
    // Removed before it is answered, since answering may throw; otherwise a scripted error would
    // stay at the front and block the reads behind it.
    reads.pop_front();
    return answer(next);
  }
  std::optional<SystemIconOverridePending> refresh(const std::string&, const SystemIconOverrideStagingToken&) override {
    note("refresh");
    return answer(refreshed);
  }
};

// The pending overrides of a real store.
class StorePendingOverrideLookup final : public PendingOverrideLookup {
 public:
  // Keeps a reference only, so the store must outlive this object. Each call asks the store again,
  // so nothing is cached here.
  explicit StorePendingOverrideLookup(const SystemIconOverrideStore& store) : store_(store) {}
  std::optional<SystemIconOverridePending> pending(const std::string& bundleIdentifier) override {
    return store_.pendingOverride(bundleIdentifier);
  }
  std::optional<SystemIconOverridePending> refresh(const std::string& bundleIdentifier,
                                                   const SystemIconOverrideStagingToken& token) override {
    return store_.refreshPendingOverride(bundleIdentifier, token);
  }

 private:
  const SystemIconOverrideStore& store_;
};

// "generation".
class FakeTargetGenerations final : public TargetGenerations, FakeRole {
 public:
  using FakeRole::FakeRole;
  // Holds an empty string until the test sets it, because a variant starts with its first
  // alternative.
  std::variant<std::string, platform::Error> generation;
  std::string generationIdentifier(const std::string&, const std::string&) override {
    note("generation");
    return answer(generation);
  }
};

// "finderinfo".
class FakeFinderInfoInspection final : public FinderInfoInspection, FakeRole {
 public:
  using FakeRole::FakeRole;
  std::variant<bool, platform::Error> finderFlag = false;
  bool hasFinderCustomIcon(const std::string&) override {
    note("finderinfo");
    return answer(finderFlag);
  }
};

// Not traced.
class FakeSystemVersion final : public SystemVersion {
 public:
  // In the initialiser the name outside the parentheses is the member and the one inside is the
  // parameter that hides it.
  explicit FakeSystemVersion(std::string version) : version(std::move(version)) {}
  std::string version;
  std::string operatingSystemVersion() override { return version; }
};

// "marker".
class FakeReapplyMarks final : public ReapplyMarks, FakeRole {
 public:
  using FakeRole::FakeRole;
  // Returned for every bundle identifier; nullopt means no mark.
  std::optional<std::string> marked;
  std::optional<std::string> markedOperatingSystemVersion(const std::string&) override {
    note("marker");
    return marked;
  }
};

// "road:prepare", "road:premask" (the hand-over kept in `applyHandOver`), "road:reconcile" or "road:explicit" (kept
// in `reconciliation`, then given to `settle` when one is set).
class FakeApplyRoads final : public ApplyRoads, FakeRole {
 public:
  using FakeRole::FakeRole;
  // Shared by the prepare and premask roads, the later call replacing the earlier hand-over. Only
  // the trace tells which of the two was taken.
  std::optional<SystemIconApplyHandOver> applyHandOver;
  std::optional<SystemIconPendingReconciliationHandOver> reconciliation;
  // Runs inside reconcilePendingOverride, before that call returns. Left empty, the hand-over just
  // stays in `reconciliation`, and the test can act on it later.
  std::function<void(const SystemIconPendingReconciliationHandOver&)> settle;
  void prepareApplicationCacheEntries(SystemIconApplyHandOver handOver) override {
    note("road:prepare");
    applyHandOver = std::move(handOver);
  }
  void beginFinderPreMaskedApply(SystemIconApplyHandOver handOver) override {
    note("road:premask");
    applyHandOver = std::move(handOver);
  }
  void reconcilePendingOverride(SystemIconPendingReconciliationHandOver handOver) override {
    // The road has to be read before the hand-over is moved from below.
    note(handOver.road == SystemIconPendingReconciliationHandOver::Road::reconcile ? "road:reconcile"
                                                                                    : "road:explicit");
    reconciliation = std::move(handOver);
    // The callback gets a reference to the stored hand-over, not a copy, so it must be stored
    // first.
    if (settle) settle(*reconciliation);
  }
};

// "report"; keeps the failure and, unless told not to, completes with it.
class FakeFailureReporting final : public ApplicationOutcomeReporting, FakeRole {
 public:
  using FakeRole::FakeRole;
  // Empty both before any report and after a report without an error; the "report" step in the
  // trace tells the two apart.
  std::optional<platform::Error> reported;
  // Set to false, the completion is left uncalled, which lets a test look at the state between
  // report and completion. While true, the completion passed in must not be null.
  bool completes = true;
  void reportOutcome(const std::optional<std::string>&, const std::optional<platform::Error>& result,
                     const std::shared_ptr<SystemIconBoolCompletion>& completion) override {
    note("report");
    reported = result;
    if (completes) completion->complete(result);
  }
};

// A helper client that passes every request to another one; a test overrides the requests it watches or changes.
class ForwardingApplyHelperClient : public SystemIconApplyHelperClient {
 public:
  // Shares ownership of the inner client, which must not be null because the requests go to it
  // unchecked. Completions are moved along unwrapped, so the inner client decides when they run;
  // an override that wants to see a result has to wrap the completion itself.
  explicit ForwardingApplyHelperClient(std::shared_ptr<SystemIconApplyHelperClient> inner) : inner_(std::move(inner)) {}
  std::string helperApplicationPath(const std::string& applicationURL) override {
    return inner_->helperApplicationPath(applicationURL);
  }
  void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind kind,
                                             const std::string& applicationURL, const std::string& bundleIdentifier,
                                             const std::string& targetGenerationIdentifier,
                                             PrivilegedHelperRegistrationPolicy policy,
                                             std::function<void(std::optional<platform::Error>)> completion) override {
    inner_->performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier, targetGenerationIdentifier,
                                                  policy, std::move(completion));
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) override {
    return inner_->enqueueInstall(std::move(request));
  }
  void flushInstallGroupCommit() override { inner_->flushInstallGroupCommit(); }
  void inspectTransaction(const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>
                              completion) override {
    inner_->inspectTransaction(bundleIdentifier, policy, std::move(completion));
  }
  void restoreCacheEntries(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                           PrivilegedHelperRegistrationPolicy policy,
                           std::function<void(std::optional<platform::Error>)> completion) override {
    inner_->restoreCacheEntries(bundleIdentifier, targetGenerationIdentifier, policy, std::move(completion));
  }
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
    inner_->verifiedHelperFingerprint(std::move(completion));
  }

 private:
  std::shared_ptr<SystemIconApplyHelperClient> inner_;
};

// A fake of every role the apply entry reaches, noting into one trace, and the entry's environment over them. A
// test that plays a role otherwise (a real store's marks, another trace for the roads) points the environment's
// member at its own object.
struct ApplyEntryFakes {
  // The system version is the one fake here without the trace. There is no authorisation fake
  // among the members, so a test that needs one passes it to `environment`.
  explicit ApplyEntryFakes(RoleTrace* trace, std::string systemVersion)
      : approval(trace),
        installation(trace),
        leases(trace),
        pendingOverrides(trace),
        generations(trace),
        finderInfo(trace),
        system(std::move(systemVersion)),
        marks(trace),
        roads(trace),
        failures(trace) {}

  FakeHelperApprovalState approval;
  FakeHelperInstallation installation;
  FakeOperationLeases leases;
  FakePendingOverrideLookup pendingOverrides;
  FakeTargetGenerations generations;
  FakeFinderInfoInspection finderInfo;
  FakeSystemVersion system;
  FakeReapplyMarks marks;
  FakeApplyRoads roads;
  FakeFailureReporting failures;

  // The environment over these fakes; the user's authorisation is checked only when one is given.
  SystemIconService::ApplyEntryEnvironment environment(HelperAuthorisation* authorisation = nullptr) {
    // The result holds the addresses of this object's members, so this object must stay alive and
    // in place while the environment is used; a copy or move of it would not be what the
    // environment points to. The environment itself is returned by value, so redirecting one of
    // its members leaves the fakes unchanged. The designated initialisers have to follow the order
    // in which the environment declares its members.
    return SystemIconService::ApplyEntryEnvironment{.approval = &approval,
                                                    .installation = &installation,
                                                    .authorisation = authorisation,
                                                    .leases = &leases,
                                                    .pendingOverrides = &pendingOverrides,
                                                    .generations = &generations,
                                                    .finderInfo = &finderInfo,
                                                    .system = &system,
                                                    .reapplyMarks = &marks,
                                                    .roads = &roads,
                                                    .outcomes = &failures,
                                                    .applicationDisplayName = "Quillet"};
  }
};

}  // namespace quillet::systemicons::testing
