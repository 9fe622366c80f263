/*
 * Wires real recovery stores to scripted launch services and turns what the pass does into one
 * ordered list of text events. The constructor copies the apply and recovery service sets, wraps
 * their helper client and daemon in forwarding recorders, and fills a launch service set with
 * lambdas that read the world's fields when they are called. A test arranges records and markers,
 * sets those fields, calls run(), then reads the order of events through helpers such as
 * helperCalls() and logged(). The log sink is shared by the whole process, so it is swapped in at
 * construction and put back at destruction.
 */
#pragma once
// The launch pass in a temporary world: the pending recovery world (real override store, marker store, ledger and
// generation checks on real bundles, the scripted helper client) plus the launch services: a scripted rendering,
// served store units and expected-entries restore, a lease that the test can hold elsewhere, and every NSLog line
// and structured log line captured. run() starts one pass and waits (with a guard, not a timing check) for its
// completion.
#include <gtest/gtest.h>

#include <set>

#include "platform/Logger.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/restore/LaunchReapplyPass.h"
#include "systemicons/PendingRecoveryWorld.h"

namespace quillet::systemicons::testing {

using RecordState = SystemIconOverrideRecord::State;

// The store unit slots stay at their default here, so this suits states that are decided by
// generation and entry identifiers alone.
inline contract::QuilletIconCacheTransactionInspection inspectionOf(TxState state, std::optional<std::string> generation,
                                                                    std::vector<std::string> uuids = {}) {
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = state;
  inspection.targetGenerationIdentifier = std::move(generation);
  inspection.entryUUIDs = std::move(uuids);
  return inspection;
}

inline platform::Error bridgeCollisionError() {
  return errorOf("orvex.Quillet.IconServices", 6, "The application's own icon owns these entries.");
}

// The recovery's full restores noted in the world's event log, then answered by the inner daemon.
class NotedRecoveryDaemon final : public PendingRecoveryDaemon {
 public:
  // Both references are borrowed. LaunchWorld passes itself for each, because it is the event log
  // and the answering daemon at once.
  NotedRecoveryDaemon(ApplyHarness& log, PendingRecoveryDaemon& inner) : log_(log), inner_(inner) {}
  void restoreWithApplication(const std::string& bundle, const std::string& generation,
                              const std::string& applicationURL, PrivilegedHelperRegistrationPolicy policy,
                              HelperCompletion completion) override {
    // Noted before forwarding, so the request stands ahead of whatever the inner daemon's reply
    // sets off.
    log_.note("call restoreFull");
    inner_.restoreWithApplication(bundle, generation, applicationURL, policy, std::move(completion));
  }
  void inventoryTransactions(
      PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) override {
    // Forwarded without a "call" note from this class, so a pass that reads the inventory gains no
    // entry in helperCalls() here.
    inner_.inventoryTransactions(policy, std::move(completion));
  }

 private:
  ApplyHarness& log_;
  PendingRecoveryDaemon& inner_;
};

// The apply's helper client with its Finder-layer mutations, installs and inspections noted in the world's log.
class NotedHelperClient final : public ForwardingApplyHelperClient {
 public:
  NotedHelperClient(ApplyHarness& log, std::shared_ptr<SystemIconApplyHelperClient> inner)
      : ForwardingApplyHelperClient(std::move(inner)), log_(log) {}
  void performApplicationFinderLayerMutation(Kind kind, const std::string& applicationURL, const std::string& bundle,
                                             const std::string& generation, Policy policy,
                                             HelperCompletion completion) override {
    // A kind that is neither mask nor abort is noted as "restore"; a further kind would need its
    // own word to stay distinguishable.
    log_.note(std::string("call ") + (kind == Kind::mask ? "mask" : kind == Kind::abort ? "abort" : "restore"));
    ForwardingApplyHelperClient::performApplicationFinderLayerMutation(kind, applicationURL, bundle, generation, policy,
                                                                       std::move(completion));
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) override {
    log_.note("call install");
    return ForwardingApplyHelperClient::enqueueInstall(std::move(request));
  }
  void inspectTransaction(const std::string& bundle, Policy policy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>
                              completion) override {
    log_.note("call inspect");
    ForwardingApplyHelperClient::inspectTransaction(bundle, policy, std::move(completion));
  }

 private:
  ApplyHarness& log_;
};

// The scripted lambdas capture this world, and the services hold a plain pointer to its daemon, so
// nothing may use them after the world is gone. Tests steer a pass through the public fields,
// since the finished service set is const.
class LaunchWorld : public PendingRecoveryWorld {
 public:
  LaunchWorld() : sink(std::make_shared<platform::CapturingLogSink>()) {
    previousSink = platform::Logger::setSink(sink);
    // The apply's and the recovery's helper calls are noted in the event log, so one list shows their order.
    auto apply = std::make_shared<SystemIconApplyServices>(*services);
    // The old helper is passed in before the assignment takes effect, so the recorder wraps it
    // instead of itself.
    apply->helper = std::make_shared<NotedHelperClient>(*this, apply->helper);
    // The original function is copied out first. If the new lambda read the member instead, it
    // would call itself without end.
    const auto generationOf = apply->targetGenerationIdentifier;
    apply->targetGenerationIdentifier = [this, generationOf](const std::string& applicationURL, const std::string& bundle) {
      if (generationFails) throw platform::ErrorException(errorOf("test", 1, "The generation cannot be read."));
      return generationOf(applicationURL, bundle);
    };
    // A copy again, so that the noted apply and daemon are put in without altering the base
    // world's own service set.
    auto rec = std::make_shared<PendingRecoveryServices>(*recovery);
    rec->apply = apply;
    rec->daemon = &notedDaemon;
    auto s = std::make_shared<LaunchRecoveryServices>();
    s->recovery = rec;
    s->isHelperEnabled = [this] { return helperEnabled; };
    s->acquireOperationLease = [this](const std::string& bundleIdentifier) {
      // Noted before the answer, so a refused request is in the log too. Granting records no
      // holder: a second request for the same bundle is granted again unless the test lists it in
      // heldElsewhere.
      note("lease " + bundleIdentifier);
      return heldElsewhere.count(bundleIdentifier) == 0;
    };
    s->operatingSystemVersion = [] { return std::string(kVersion); };
    s->restoreInterruptedApplication = [this](const std::string& bundleIdentifier, const std::string& generation,
                                              const std::string& applicationURL,
                                              std::function<void(RestoreResult)> continuation) {
      // Goes through the launch set's daemon, which is the noted one, so this restore also appears
      // as "call restoreFull". The daemon is looked up at call time, when launch has long been
      // assigned.
      launch->recovery->daemon->restoreWithApplication(bundleIdentifier, generation, applicationURL, Policy::requireEnabled,
                                              [this, continuation](std::optional<platform::Error> reply) {
                                                // The reply is moved to the system-icons queue, so
                                                // the continuation does not run on whatever thread
                                                // the daemon answered from.
                                                systemIcons.async([continuation, reply] { continuation(reply); });
                                              });
    };
    s->restoreExpectedEntries = [this](const std::string&, const std::string& generation, const StoreUnitEntries& expected,
                                       std::function<void(RestoreResult)> completion) {
      note("call restoreExpected");
      {
        std::lock_guard lock(mutex);
        // The generation and the entry count share one field: two expected entries at generation
        // "g" are stored as "g 2".
        calls.push_back({"restoreExpected", Policy::requireEnabled, generation + " " + std::to_string(expected.size())});
      }
      // The answer is copied when the request is made, so changing expectedRestoreReply afterwards
      // affects later requests only. The completion runs from the replies queue, not within the
      // call.
      replies.async([completion, reply = expectedRestoreReply] { completion(reply); });
    };
    s->renderApplicationStoreUnits = [this](const platform::Bytes&, const std::string&,
                                            const std::string&) -> SystemIconCacheEntries {
      note("render");
      // The hook runs after the note and before the error check, so it can change the world in the
      // middle of a rendering, even by setting renderError for this same call.
      if (onRender) onRender();
      if (renderError) throw platform::ErrorException(*renderError);
      return entries;
    };
    s->authorizeLegacyRestoreSlots = [this](const platform::Bytes&, const std::string&,
                                            const std::vector<contract::QuilletIconCacheStoreUnitSlot>&) {
      note("authorize legacy slots");
      // Returns the same entries as the rendering above, so authorized slots and rendered units
      // agree unless a test changes entries in between.
      return StoreUnitEntries(entries.begin(), entries.end());
    };
    s->servedStoreUnitUUIDs = [this](const std::string&, const std::string&) {
      // The lookup has to be made on the bridge queue; a call from elsewhere fails the test but is
      // still answered.
      EXPECT_TRUE(bridge.isCurrent());
      return served;
    };
    s->rematerializeApplicationIcon = [this](const std::string&) { note("rematerialize"); };
    s->refreshFolderIcons = [this] { note("refresh folder icons"); };
    s->nsLog = [this](const std::string& line) { note("nslog " + line); };
    launch = s;
  }

  ~LaunchWorld() {
    // Pending work is settled while the capturing sink is still installed and the members are
    // alive, so late lines do not reach the previous sink.
    settleAll();
    platform::Logger::setSink(previousSink);
  }

  // Runs one pass; true when its completion ran (exactly once).
  bool run() {
    // The counter and the condition variable are shared with the callback, so a completion that
    // comes after the wait has given up does not touch this function's dead stack frame.
    auto box = std::make_shared<std::pair<std::mutex, int>>();
    auto done = std::make_shared<std::condition_variable>();
    SystemIconService::reapplySavedOverridesAtLaunch(launch, [box, done, this] {
      // The queue is part of the event text, for example "pass completion on main", so a test can
      // check where the completion ran.
      note(std::string("pass completion") + (systemIcons.isCurrent() ? " on system-icons" : "") +
           (mainQueue.isCurrent() ? " on main" : ""));
      std::lock_guard lock(box->first);
      ++box->second;
      done->notify_all();
    });
    std::unique_lock lock(box->first);
    const bool finished = done->wait_for(lock, std::chrono::seconds(30), [&] { return box->second > 0; });
    lock.unlock();
    settleAll();
    // Work on one queue may put work on another, so the queues are drained in several rounds. This
    // gives a second completion time to show up before the count is read.
    for (int i = 0; i < 3; ++i) {
      bridge.sync([] {});
      mainQueue.sync([] {});
      settleAll();
    }
    std::lock_guard again(box->first);
    // Zero is accepted here because a timeout is already reported through the return value.
    EXPECT_LE(box->second, 1) << "the pass completion must run once";
    return finished;
  }

  // A committed record of the editor in the given state, without a marker.
  void commitRecord(RecordState state = RecordState::active) {
    // Staging leaves a marker behind, which is why it is removed after the commit. The assertions
    // end only this helper, so the calling test goes on after a failure.
    const auto staged = stage(generation);
    ASSERT_TRUE(store->commitOverride(kBundle, staged.token));
    markers->removeMarker(kBundle);
    if (state == RecordState::pendingRestore) {
      ASSERT_TRUE(store->markPendingRestore(kBundle));
    }
    // A restored safety state is reached through the pending one, so safetyRestored takes this
    // step and the next.
    if (state == RecordState::pendingSafetyRestore || state == RecordState::safetyRestored) {
      ASSERT_TRUE(store->markPendingSafetyRestore(kBundle));
    }
    if (state == RecordState::safetyRestored) {
      ASSERT_TRUE(store->markSafetyRestored(kBundle));
    }
  }
  // A pending override of the editor at the current generation, with or without its marker.
  SystemIconOverridePending stagePending(bool withMarker) {
    auto staged = stage(generation);
    if (!withMarker) markers->removeMarker(kBundle);
    return staged;
  }
  void markInterrupted(const std::string& version = kVersion) {
    markers->recordInterruptedAttempt(kBundle, version);
    markers->recordInterruptedAttempt(kBundle, version);
  }
  // Needs an existing record, since the lookup result is dereferenced directly.
  std::string assetFilename() { return record()->assetFilename; }

  // The daemon requests in the order they were made.
  std::vector<std::string> helperCalls() {
    std::vector<std::string> names;
    for (const auto& e : events()) {
      // Keeps the notes that start with "call " and drops those five characters, so "call mask"
      // becomes "mask" while lease and render notes are left out.
      if (e.rfind("call ", 0) == 0) names.push_back(e.substr(5));
    }
    return names;
  }
  // Searches the structured log first and then all events, where NSLog lines stand behind "nslog
  // ". A fragment can therefore match other notes too, so choose one that is distinctive.
  bool logged(const std::string& fragment) {
    if (sink->contains(fragment)) return true;
    for (const auto& e : events()) {
      if (e.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // Counts requests, including the refused ones.
  int leases() { return count("lease "); }
  int ends() { return count("end "); }
  bool refreshed() { return count("refresh ") > 0; }

  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<const LaunchRecoveryServices> launch;
  bool helperEnabled = true;
  bool generationFails = false;
  std::set<std::string> heldElsewhere;
  std::optional<platform::Error> renderError;
  std::function<void()> onRender;
  // Empty means that the restore of expected entries succeeds.
  std::optional<platform::Error> expectedRestoreReply;
  std::optional<std::set<std::string>> served;
  // Member initializers run before the constructor body, so the address taken there is that of a
  // finished object.
  NotedRecoveryDaemon notedDaemon{*this, *this};
};

}  // namespace quillet::systemicons::testing
