#pragma once
// A restore in a temporary world: the override registry of OverrideStoreWorld (one installed application,
// com.example.Editor), a marker store beside it, the real operation-lease registry, real serial queues, the
// test thread as the main thread, and a scripted daemon, rendering, approval round trip and desktop refresh.
// The scripted parts record what they were asked; the outcome is what reaches the main thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/restore/HelperRestoreReply.h"
#include "systemicons/HelperRoleFakes.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::testing {

using namespace std::chrono_literals;

inline const std::string kEditorBundle = "com.example.Editor";

struct DaemonCall {
  std::string bundleIdentifier;
  std::string targetGenerationIdentifier;
  std::string applicationURL;
  PrivilegedHelperRegistrationPolicy policy = PrivilegedHelperRegistrationPolicy::requireEnabled;
  StoreUnitEntries expectedEntries;
};

struct ApprovalSubmission {
  std::string key;
  std::string token;
  std::function<void(std::function<void(bool)>)> retry;
  std::function<void(bool)> completion;
};

struct RestoreOutcome {
  RestoreResult result;
  std::optional<std::string> reportedURL;
};

inline platform::Error errorOf(const std::string& domain, std::int64_t code, const std::string& description = "failed") {
  platform::Error error;
  error.domain = domain;
  error.code = code;
  error.description = description;
  error.userInfo[platform::kLocalizedDescriptionKey] = description;
  return error;
}

class RestoreWorld : public OverrideStoreWorld {
 public:
  using Clock = std::chrono::steady_clock;

  // The world's registry, whichever store it holds at the call.
  class WorldOverrides final : public OverrideRegistryAccess {
   public:
    explicit WorldOverrides(RestoreWorld& world) : world_(world) {}
    const SystemIconOverrideStore& overrideStore() override { return *world_.store; }

   private:
    RestoreWorld& world_;
  };

  // Records every image and whether the bundle's preparation marker was held while it rendered; renders with
  // `render` when set, else eight bytes of the image as one unit.
  class WorldRenderer final : public StoreUnitRendering {
   public:
    explicit WorldRenderer(RestoreWorld& world) : world_(world) {}
    StoreUnitEntries renderApplicationStoreUnits(const platform::Bytes& image, const std::string& url,
                                                 const std::string& bundle) override {
      {
        std::lock_guard lock(world_.mutex);
        world_.renderedImages.push_back(image);
        std::lock_guard markerLock(world_.markers->lock());
        world_.markerDuringRendering = world_.markers->readMarker(bundle).has_value();
      }
      if (world_.render) return world_.render(image, url, bundle);
      return StoreUnitEntries{{"0A0B0C0D-0000-0000-0000-000000000001", platform::Bytes(image.begin(), image.begin() + 8)}};
    }

   private:
    RestoreWorld& world_;
  };

  // Records every expected-entries restore and answers with expectedRestoreAnswer (success when unset) from the
  // daemon's reply queue.
  class WorldHelper final : public HelperRestoreRequests {
   public:
    explicit WorldHelper(RestoreWorld& world) : world_(world) {}
    void restoreExpectedEntries(const std::string& bundle, const std::string& generation,
                                const StoreUnitEntries& entries, PrivilegedHelperRegistrationPolicy policy,
                                std::function<void(RestoreResult)> completion) override {
      DaemonCall call{bundle, generation, "", policy, entries};
      std::function<RestoreResult(const DaemonCall&)> answer;
      {
        std::lock_guard lock(world_.mutex);
        world_.expectedRestores.push_back(call);
        answer = world_.expectedRestoreAnswer;
      }
      world_.daemonQueue.async([answer, call, completion] { completion(answer ? answer(call) : RestoreResult()); });
    }

   private:
    RestoreWorld& world_;
  };

  // The editor's generation as generationOf computes it (the real one unless a test replaces it).
  class WorldGenerations final : public TargetGenerations {
   public:
    explicit WorldGenerations(RestoreWorld& world) : world_(world) {}
    std::string generationIdentifier(const std::string& url, const std::string& bundle) override {
      return world_.generationOf(url, bundle);
    }

   private:
    RestoreWorld& world_;
  };

  // An approval cycle is active while approvalActive is set.
  class WorldApprovalState final : public HelperApprovalState {
   public:
    explicit WorldApprovalState(RestoreWorld& world) : world_(world) {}
    bool approvalActive() override { return world_.approvalActive.load(); }

   private:
    RestoreWorld& world_;
  };

  // The real operation-lease registry, every acquire and end counted.
  class WorldLeases final : public OperationLeases {
   public:
    explicit WorldLeases(RestoreWorld& world) : world_(world) {}
    bool acquire(const std::string& bundle) override {
      {
        std::lock_guard lock(world_.mutex);
        ++world_.leaseRequests;
      }
      return world_.registry.acquireOperationLease(bundle, world_.directory(),
                                                   [] { return std::optional<std::string>(); }, world_.log);
    }
    void end(const std::string& bundle) override {
      {
        std::lock_guard lock(world_.mutex);
        ++world_.leaseEnds;
      }
      world_.registry.endBundleOperation(bundle);
    }

   private:
    RestoreWorld& world_;
  };

  // Records every restore with the application, with the record's state and whether a pending override existed
  // at that moment, and answers with restoreAnswer (success when unset) from the daemon's reply queue. A restore
  // never asks for the inventory.
  class WorldDaemon final : public PendingRecoveryDaemon {
   public:
    explicit WorldDaemon(RestoreWorld& world) : world_(world) {}
    void restoreWithApplication(const std::string& bundle, const std::string& generation, const std::string& url,
                                PrivilegedHelperRegistrationPolicy policy,
                                std::function<void(RestoreResult)> completion) override {
      DaemonCall call{bundle, generation, url, policy, {}};
      std::function<RestoreResult(const DaemonCall&)> answer;
      {
        std::lock_guard lock(world_.mutex);
        world_.restores.push_back(call);
        answer = world_.restoreAnswer;
        world_.recordStateAtDaemon = world_.recordState(bundle);
        world_.pendingAtDaemon = world_.store->loadSnapshot().first.pendingOverrides.count(bundle) != 0;
      }
      world_.daemonQueue.async([answer, call, completion] { completion(answer ? answer(call) : RestoreResult()); });
    }
    void inventoryTransactions(
        PrivilegedHelperRegistrationPolicy,
        std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) override {
      ADD_FAILURE() << "a restore asked the daemon for its inventory";
      completion(std::nullopt, errorOf("test", 1, "no inventory in a restore"));
    }

   private:
    RestoreWorld& world_;
  };

  // The fingerprint (from the daemon's reply queue), the world's main thread, the submissions recorded (answered
  // with startsNewCycle) and the settings openings counted.
  class WorldApprovalHandOff final : public HelperApprovalHandOff {
   public:
    explicit WorldApprovalHandOff(RestoreWorld& world) : world_(world) {}
    void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
      world_.daemonQueue.async([this, completion] { completion(world_.fingerprint); });
    }
    void runOnMain(std::function<void()> work) override { world_.main.post(std::move(work)); }
    bool submitPendingOperation(const std::string& key, const std::string& token,
                                std::function<void(std::function<void(bool)>)> retry,
                                std::function<void(bool)> completion) override {
      world_.submissions.push_back({key, token, std::move(retry), std::move(completion)});
      return world_.startsNewCycle;
    }
    void openHelperApprovalSettings() override { ++world_.settingsOpened; }

   private:
    RestoreWorld& world_;
  };

  // Records every refresh and finishes it at once, or holds its completion while holdRefreshes is set.
  class WorldDesktopRefresh final : public DesktopRefreshRequests {
   public:
    explicit WorldDesktopRefresh(RestoreWorld& world) : world_(world) {}
    void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                               std::shared_ptr<SystemIconRefreshCompletion> completion) override {
      bool hold;
      {
        std::lock_guard lock(world_.mutex);
        world_.refreshes.push_back(targets);
        hold = world_.holdRefreshes;
        if (hold) world_.heldRefreshes.push_back(completion);
      }
      world_.main.post([] {});  // wakes a wait on the main thread
      if (!hold) completion->finish();
    }

   private:
    RestoreWorld& world_;
  };

  // On the main thread: records the reported URL and completes.
  class WorldOutcomes final : public ApplicationOutcomeReporting {
   public:
    explicit WorldOutcomes(RestoreWorld& world) : world_(world) {}
    void reportOutcome(const std::optional<std::string>& url, const RestoreResult& result,
                       const std::shared_ptr<SystemIconBoolCompletion>& completion) override {
      world_.main.post([this, url, result, completion] {
        world_.reportedURLs.push_back(url);
        completion->complete(result);
      });
    }

   private:
    RestoreWorld& world_;
  };

  RestoreWorld()
      : markers(std::make_shared<SystemIconReapplyMarkerStore>(base() / "markers", nullptr,
                                                               SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
                                                               SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes)) {
    HelperRestoreReplyEnvironment& reply = environment.replyEnvironment;
    reply.serviceQueue = &serviceQueue;
    reply.bridgeQueue = &bridgeQueue;
    reply.overrides = std::make_shared<WorldOverrides>(*this);
    reply.markerStore = markers;
    reply.systemVersion = std::make_shared<FixedOperatingSystemVersion>("Version 14.5 (Build 23F79)");
    reply.generations = applicationGenerationsOf(paths(), home());
    reply.renderer = std::make_shared<WorldRenderer>(*this);
    reply.helper = std::make_shared<WorldHelper>(*this);
    reply.applicationDisplayName = "Quillet";

    environment.serviceQueue = &serviceQueue;
    environment.overrides = reply.overrides;
    environment.markerStore = markers;
    environment.generations = std::make_shared<WorldGenerations>(*this);
    environment.applicationDisplayName = "Quillet";
    environment.approval = std::make_shared<WorldApprovalState>(*this);
    environment.leases = std::make_shared<WorldLeases>(*this);
    environment.daemon = std::make_shared<WorldDaemon>(*this);
    environment.approvalHandOff = std::make_shared<WorldApprovalHandOff>(*this);
    environment.desktopRefresh = std::make_shared<WorldDesktopRefresh>(*this);
    environment.outcomes = std::make_shared<WorldOutcomes>(*this);
  }

  ~RestoreWorld() {
    // Let queued work finish before the world it points into goes away.
    serviceQueue.sync([] {});
    bridgeQueue.sync([] {});
    daemonQueue.sync([] {});
    serviceQueue.sync([] {});
  }

  // The restore as a caller starts it (dispatched onto the service queue), waited for on the main thread.
  RestoreOutcome restore(bool allows, const std::string& bundle, const std::string& url, bool handlesApproval = true,
                         SystemIconRefreshDisposition refresh = SystemIconRefreshDisposition::immediate(),
                         bool showsErrors = false) {
    auto box = std::make_shared<std::optional<RestoreResult>>();
    auto calls = std::make_shared<int>(0);
    auto completion = std::make_shared<SystemIconBoolCompletion>(
        [box, calls](SystemIconBoolCompletion::Result result) {
          *box = result;
          ++*calls;
        },
        showsErrors, "Restore " + bundle);
    const std::size_t reportsBefore = reportedURLs.size();
    serviceQueue.async([this, allows, completion, bundle, url, handlesApproval, refresh] {
      SystemIconService::restoreApplicationIcon(environment, allows, completion, bundle, url, handlesApproval, refresh);
    });
    if (!main.runUntil([box] { return box->has_value(); }, 30s)) {
      ADD_FAILURE() << "the restore did not complete";
      return {};
    }
    settle();
    EXPECT_EQ(*calls, 1);
    RestoreOutcome outcome{**box, std::nullopt};
    if (reportedURLs.size() > reportsBefore) outcome.reportedURL = reportedURLs.back();
    return outcome;
  }
  RestoreOutcome restoreEditor(bool allows = true) { return restore(allows, kEditorBundle, editor.string()); }

  // Lets the queues and the main thread run out.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      daemonQueue.sync([] {});
      bridgeQueue.sync([] {});
      serviceQueue.sync([] {});
      main.runPending();
    }
  }

  bool leaseHeld(const std::string& bundle) {
    bool held = false;
    serviceQueue.sync([&] { held = registry.isActive(bundle); });
    return held;
  }

  std::optional<SystemIconOverrideRecord::State> recordState(const std::string& bundle) const {
    auto snapshot = store->loadSnapshot().first;
    auto found = snapshot.records.find(bundle);
    if (found == snapshot.records.end()) return std::nullopt;
    return found->second.state;
  }

  std::string generation() const {
    return SystemIconService::targetGenerationIdentifier(editor.string(), kEditorBundle, home(), paths());
  }
  // A saved icon for the editor, committed.
  SystemIconOverrideStagingToken commitIcon(unsigned rgb = 0x336699) {
    auto token = store->stagePendingOverride(pngBytes(32, 32, rgb), kEditorBundle, editor.string(), generation());
    EXPECT_TRUE(store->commitOverride(kEditorBundle, token));
    return token;
  }
  SystemIconOverrideStagingToken stageIcon(unsigned rgb = 0x996633) {
    return store->stagePendingOverride(pngBytes(32, 32, rgb), kEditorBundle, editor.string(), generation());
  }
  // Rewrites the editor's Info.plist, which gives it another generation.
  void updateEditor(const std::string& version) {
    writeText(editor / "Contents" / "Info.plist", infoPlistXML(kEditorBundle, version, std::string("2.0")));
  }
  void writeMarker(const std::string& version, std::int64_t attempts) {
    std::lock_guard guard(markers->lock());
    markers->writeMarker(kEditorBundle, version, attempts);
  }
  // An unreadable marker exists too.
  bool markerExists() const {
    std::lock_guard guard(markers->lock());
    try {
      return markers->readMarker(kEditorBundle).has_value();
    } catch (...) {
      return true;
    }
  }

  platform::DispatchQueue serviceQueue{"test.system-icons"};
  platform::DispatchQueue bridgeQueue{"test.system-icons.bridge"};
  platform::DispatchQueue daemonQueue{"test.daemon-replies"};
  platform::ManualMainExecutor main;
  platform::Logger log{"orvex.Quillet", "storage"};
  BundleOperationRegistry registry;
  std::shared_ptr<SystemIconReapplyMarkerStore> markers;
  ApplicationIconRestoreEnvironment environment;

  std::mutex mutex;
  // The generation the restore reads (WorldGenerations).
  std::function<std::string(const std::string& url, const std::string& bundle)> generationOf =
      [this](const std::string& url, const std::string& bundle) {
        return SystemIconService::targetGenerationIdentifier(url, bundle, home(), paths());
      };
  std::atomic<bool> approvalActive{false};
  std::function<RestoreResult(const DaemonCall&)> restoreAnswer;
  std::function<RestoreResult(const DaemonCall&)> expectedRestoreAnswer;
  std::function<StoreUnitEntries(const platform::Bytes&, const std::string&, const std::string&)> render;
  std::optional<std::string> fingerprint = std::string("v4:") + std::string(64, 'f');
  bool startsNewCycle = true;
  bool holdRefreshes = false;

  std::vector<DaemonCall> restores;
  std::vector<DaemonCall> expectedRestores;
  std::vector<platform::Bytes> renderedImages;
  bool markerDuringRendering = false;
  std::optional<SystemIconOverrideRecord::State> recordStateAtDaemon;
  bool pendingAtDaemon = false;
  std::vector<ApprovalSubmission> submissions;
  int settingsOpened = 0;
  std::vector<std::vector<SystemIconRefreshTarget>> refreshes;
  std::vector<std::shared_ptr<SystemIconRefreshCompletion>> heldRefreshes;
  std::vector<std::optional<std::string>> reportedURLs;
  int leaseRequests = 0;
  int leaseEnds = 0;
};

}  // namespace quillet::systemicons::testing
