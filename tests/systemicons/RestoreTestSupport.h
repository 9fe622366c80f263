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
#include "systemicons/ApplicationIconRestore.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/HelperRestoreReply.h"
#include "systemicons/HelperRoleFakes.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/ReapplyMarkers.h"
#include "systemicons/SystemIconErrors.h"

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
    environment.overrideStore = [this]() -> const SystemIconOverrideStore& { return *store; };
    environment.markerStore = markers;
    environment.targetGenerationIdentifier = [this](const std::string& url, const std::string& bundle) {
      return SystemIconService::targetGenerationIdentifier(url, bundle, home(), paths());
    };
    environment.applicationDisplayName = "Quillet";
    environment.approvalCycleActive = [this] { return approvalActive.load(); };
    environment.acquireOperationLease = [this](const std::string& bundle) {
      {
        std::lock_guard lock(mutex);
        ++leaseRequests;
      }
      return registry.acquireOperationLease(bundle, directory(), [] { return std::optional<std::string>(); }, log);
    };
    environment.endBundleOperation = [this](const std::string& bundle) {
      {
        std::lock_guard lock(mutex);
        ++leaseEnds;
      }
      registry.endBundleOperation(bundle);
    };
    environment.restore = [this](const std::string& bundle, const std::string& generation, const std::string& url,
                                 PrivilegedHelperRegistrationPolicy policy, std::function<void(RestoreResult)> completion) {
      DaemonCall call{bundle, generation, url, policy, {}};
      std::function<RestoreResult(const DaemonCall&)> answer;
      {
        std::lock_guard lock(mutex);
        restores.push_back(call);
        answer = restoreAnswer;
        recordStateAtDaemon = recordState(bundle);
        pendingAtDaemon = store->loadSnapshot().first.pendingOverrides.count(bundle) != 0;
      }
      daemonQueue.async([answer, call, completion] { completion(answer ? answer(call) : RestoreResult()); });
    };
    environment.verifiedHelperFingerprint = [this](std::function<void(std::optional<std::string>)> completion) {
      daemonQueue.async([this, completion] { completion(fingerprint); });
    };
    environment.submitPendingOperation = [this](const std::string& key, const std::string& token,
                                                std::function<void(std::function<void(bool)>)> retry,
                                                std::function<void(bool)> completion) {
      submissions.push_back({key, token, std::move(retry), std::move(completion)});
      return startsNewCycle;
    };
    environment.openHelperApprovalSettings = [this] { ++settingsOpened; };
    environment.enqueueDesktopRefresh = [this](std::vector<SystemIconRefreshTarget> targets,
                                               std::shared_ptr<SystemIconRefreshCompletion> completion) {
      bool hold;
      {
        std::lock_guard lock(mutex);
        refreshes.push_back(targets);
        hold = holdRefreshes;
        if (hold) heldRefreshes.push_back(completion);
      }
      main.post([] {});  // wakes a wait on the main thread
      if (!hold) completion->finish();
    };
    environment.runOnMain = [this](std::function<void()> work) { main.post(std::move(work)); };
    environment.reportOutcome = [this](const std::optional<std::string>& url, const RestoreResult& result,
                                       const std::shared_ptr<SystemIconBoolCompletion>& completion) {
      main.post([this, url, result, completion] {
        reportedURLs.push_back(url);
        completion->complete(result);
      });
    };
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
