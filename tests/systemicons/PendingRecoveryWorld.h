/*
 * Stands in for the helper daemon while pending recovery runs on the harness's real stores. A test
 * fills the reply queues, stages an override and hands work to run, which starts it on the
 * system-icons queue. Daemon calls from that work are logged, take the next scripted reply and
 * complete later on a separate queue; a retirement completes with a fixed error. The log, the
 * scripts and the durable files then show which path was taken.
 */
#pragma once
// The apply harness's world (real override store, marker store and generation checks on a real bundle, the
// scripted helper client for Finder-layer mutations and cache-only restores) plus a scripted client for the full
// restore and the transaction inventory, a staged pending override with its interrupted-preparation marker, and
// a byte snapshot of the registry and marker directories to prove that a refusal changed nothing.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "systemicons/ApplyHarness.h"
#include "systemicons/apply/PendingRecoveryPipeline.h"
#include "systemicons/apply/PendingResolution.h"

namespace quillet::systemicons::testing {

using Item = contract::QuilletHelperTransactionInventoryItem;
using TxState = contract::QuilletIconCacheTransactionState;

inline platform::Error replacedError() {
  return errorOf(kApplicationFinderLayerStoreErrorDomain, kApplicationReplacedDuringFinderTransactionCode,
                 kApplicationReplacedDuringFinderTransactionMessage);
}

// Keys are full paths, so comparing two snapshots reveals added, removed and changed files. A
// missing directory gives the same empty map as one without files.
inline std::map<std::string, platform::Bytes> snapshotFiles(const fs::path& root) {
  std::map<std::string, platform::Bytes> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = platform::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class PendingRecoveryWorld : public ApplyHarness, public PendingRecoveryDaemon, public ObsoleteTransactionRetirement {
 public:
  static constexpr const char* kVersion = "15.1 (24B83)";

  PendingRecoveryWorld() {
    auto s = std::make_shared<PendingRecoveryServices>();
    // Recovery uses the harness's own apply services, so both work on the same stores and queues.
    s->apply = services;
    // The world answers the daemon's restore and inventory and the retirement itself.
    s->daemon = this;
    // Both roles point back at this object, so recovery must not be used once the world is
    // destroyed.
    s->retirement = this;
    recovery = s;
  }

  void restoreWithApplication(const std::string&, const std::string& generation, const std::string& applicationURL,
                              Policy policy, HelperCompletion completion) override {
    // Stays empty, meaning success, once the script has run out.
    std::optional<platform::Error> reply;
    {
      std::lock_guard lock(mutex);
      calls.push_back({"restoreFull", policy, generation + " " + applicationURL});
      if (!fullRestoreReplies.empty()) {
        reply = fullRestoreReplies.front();
        fullRestoreReplies.pop_front();
      }
    }
    // Posted after the lock is released and never called inline, so the caller sees an
    // asynchronous reply on a queue other than its own.
    replies.async([completion, reply] { completion(reply); });
  }
  void inventoryTransactions(
      Policy policy,
      std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) override {
    // With no script left the daemon reports an empty inventory, which is a success and not an
    // error.
    std::variant<HelperInventoryItems, platform::Error> reply = HelperInventoryItems{};
    {
      std::lock_guard lock(mutex);
      calls.push_back({"inventory", policy, ""});
      if (!inventories.empty()) {
        reply = inventories.front();
        inventories.pop_front();
      }
    }
    replies.async([completion, reply] {
      if (auto* error = std::get_if<platform::Error>(&reply)) return completion(std::nullopt, *error);
      completion(std::get<HelperInventoryItems>(reply), std::nullopt);
    });
  }
  void retireObsoleteTransaction(PendingRetirementRequest request, PendingRecoveryCompletion completion) override {
    {
      std::lock_guard lock(mutex);
      // A finish other than obsolete is logged as retireLegacy. The policy is a constant here, not
      // read from the request.
      calls.push_back({request.finish == PendingRetirementRequest::Finish::obsolete ? "retireObsolete" : "retireLegacy",
                       Policy::requireEnabled, request.currentGenerationIdentifier});
    }
    // Completes on the system-icons queue, where run expects its completion, and with an error
    // that marks the retirement path as reached.
    systemIcons.async([completion] { completion(makeErrorForRetirement()); });
  }

  ~PendingRecoveryWorld() {
    // Replies drain first because their completions can queue further work on the system-icons
    // queue.
    replies.sync([] {});
    systemIcons.sync([] {});
  }

  static platform::Error makeErrorForRetirement() { return errorOf("orvex.Quillet.RetirementTest", 1, "retired"); }

  // Stages the pending override of the apply harness's application with its marker.
  SystemIconOverridePending stage(const std::string& targetGeneration) {
    store->stagePendingOverride(image, kBundle, editor.string(), targetGeneration);
    markers->recordInterruptedAttempt(kBundle, kVersion);
    markers->recordInterruptedAttempt(kBundle, kVersion);
    return *pending();
  }
  bool hasMarker() const { return markers->markedOperatingSystemVersion(kBundle).has_value(); }

  // Registry, assets and markers, byte for byte.
  std::map<std::string, platform::Bytes> durableState() const {
    auto files = snapshotFiles(directory());
    for (auto& [path, bytes] : snapshotFiles(markers->directoryURL())) files[path] = bytes;
    return files;
  }

  // With a finderGeneration, stage must have run first: the path comes from the pending override.
  // Path and Finder generation are passed together or not at all.
  std::optional<Item> item(TxState state, std::optional<std::string> generation, std::int64_t entries,
                           std::optional<std::string> finderGeneration) {
    std::optional<std::string> path;
    if (finderGeneration) path = pending()->applicationURL;
    auto made = Item::make(kBundle, state, std::move(generation), entries, std::move(path),
                           std::move(finderGeneration), std::nullopt);
    if (!made) throw std::runtime_error("the daemon could not send such an inventory item");
    return made;
  }

  // Runs work on the system-icons queue; waits for the completion (a guard against a hang, not a timing check).
  std::optional<std::optional<platform::Error>> run(
      std::function<void(PendingRecoveryCompletion)> work, std::chrono::seconds guard = std::chrono::seconds(20)) {
    // Shared ownership keeps the mutex and results alive for a completion that arrives after the
    // wait has given up.
    auto box = std::make_shared<std::pair<std::mutex, std::vector<std::optional<platform::Error>>>>();
    auto done = std::make_shared<std::condition_variable>();
    systemIcons.async([work, box, done, this] {
      EXPECT_TRUE(systemIcons.isCurrent());
      work([box, done, this](std::optional<platform::Error> result) {
        EXPECT_TRUE(systemIcons.isCurrent());
        std::lock_guard lock(box->first);
        box->second.push_back(std::move(result));
        done->notify_all();
      });
    });
    std::unique_lock lock(box->first);
    // An empty outer optional means the guard expired; an empty inner one means the work
    // succeeded.
    if (!done->wait_for(lock, guard, [&] { return !box->second.empty(); })) return std::nullopt;
    // A second completion would need this mutex, so holding it while settling would deadlock.
    lock.unlock();
    settleAll();
    std::lock_guard again(box->first);
    EXPECT_EQ(box->second.size(), 1u) << "the completion must run exactly once";
    return box->second.front();
  }

  // Lets every queued reply and step run out.
  void settleAll() {
    // One round carries a helper reply through to the system-icons queue; a daemon call made there
    // is answered in the next round.
    for (int i = 0; i < 3; ++i) {
      helper.drain();
      replies.sync([] {});
      systemIcons.sync([] {});
    }
  }

  // Helper calls come first, then this world's own, so the list doesn't show the order between the
  // two groups.
  std::vector<std::string> allCalls() {
    std::vector<std::string> names = helper.callNames();
    std::lock_guard lock(mutex);
    for (const auto& call : calls) names.push_back(call.what);
    return names;
  }
  std::vector<HelperCall> ownCalls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  PendingRecoveryServicesPtr recovery;
  // Consumed front first: replacedError() followed by an empty entry fails the first restore and
  // lets the second succeed.
  std::deque<std::optional<platform::Error>> fullRestoreReplies;
  std::deque<std::variant<HelperInventoryItems, platform::Error>> inventories;
  std::vector<HelperCall> calls;
  platform::DispatchQueue replies{"test.recovery-replies"};
};

}  // namespace quillet::systemicons::testing
