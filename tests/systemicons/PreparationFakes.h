#pragma once
// A scripted IconServices bridge and health check over a real interrupted-preparation marker store in a temporary
// directory, for the cache entry preparation and retry tests. The bridge records, at each call, what the marker
// store said about the application at that moment, so a test can prove that rendering ran inside the marker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/Logger.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/restore/RestoreRoles.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet::systemicons::testing {

inline constexpr const char* kOperatingSystemVersion = "Version 6.1.0 (Build 25A354)";

inline platform::Error bridgeError(std::int64_t code, const std::string& description, bool retryable = false) {
  platform::Error error;
  error.domain = iconservices::kIconServicesErrorDomain;
  error.code = code;
  error.description = description;
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, description}});
  if (retryable) error.userInfo[iconservices::kRetryableMaterializationKey] = true;
  return error;
}

inline SystemIconCacheEntries entriesNamed(const std::string& uuid, std::uint8_t fill = 7) {
  return {{uuid, platform::Bytes(48, fill)}};
}

// One answer of the scripted bridge: entries or an error.
using BridgeAnswer = std::variant<SystemIconCacheEntries, platform::Error>;

// The bridge role with scripted replacement store units; the other bridge calls are not part of a preparation
// and refuse or do nothing.
class ScriptedBridge final : public IconServicesBridge {
 public:
  explicit ScriptedBridge(std::shared_ptr<const SystemIconReapplyMarkerStore> markers) : markers_(std::move(markers)) {}

  struct Call {
    std::string applicationPath;
    std::string bundleIdentifier;
    QImage image;
    // The marker of the application while the bridge ran (none: no marker file).
    std::optional<SystemIconReapplyMarkerStore::Marker> marker;
  };

  void answer(BridgeAnswer next) {
    std::lock_guard guard(lock_);
    answers_.push_back(std::move(next));
  }
  // Runs inside the next bridge call, after it was recorded (to damage the marker store, for example).
  void duringNextCall(std::function<void()> action) {
    std::lock_guard guard(lock_);
    during_ = std::move(action);
  }
  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

  std::optional<iconservices::StoreUnitRequest> legacyRestoreAuthorization(const iconservices::BridgeImage*,
                                                                           const std::string&, const nlohmann::json&,
                                                                           platform::Error* error) override {
    *error = bridgeError(1, "The scripted bridge authorizes no legacy restore.");
    return std::nullopt;
  }
  bool prewarmOwnershipProof() override { return false; }
  void setOwnershipProofTimeBudget(double) override {}
  void setOwnershipProofProgressHandler(iconservices::OwnershipProofProgressHandler) override {}

  std::optional<iconservices::StoreUnitRequest> replacementStoreUnits(const iconservices::BridgeImage* image,
                                                                      const std::optional<iconservices::BridgeURL>& url,
                                                                      const std::optional<std::string>& bundle,
                                                                      platform::Error* error) override {
    std::function<void()> during;
    BridgeAnswer next = bridgeError(1, "The scripted bridge has no answer left.");
    {
      std::lock_guard guard(lock_);
      Call call;
      call.applicationPath = url ? url->path : "";
      call.bundleIdentifier = bundle.value_or("");
      call.image = image ? image->bitmap : QImage();
      {
        std::lock_guard markerGuard(markers_->lock());
        try {
          call.marker = markers_->readMarker(call.bundleIdentifier);
        } catch (...) {
        }
      }
      calls_.push_back(std::move(call));
      if (!answers_.empty()) {
        next = std::move(answers_.front());
        answers_.pop_front();
      }
      during = std::move(during_);
      during_ = nullptr;
    }
    if (during) during();
    if (auto* entries = std::get_if<SystemIconCacheEntries>(&next)) return *entries;
    *error = std::get<platform::Error>(next);
    return std::nullopt;
  }

 private:
  std::shared_ptr<const SystemIconReapplyMarkerStore> markers_;
  mutable std::mutex lock_;
  std::deque<BridgeAnswer> answers_;
  std::vector<Call> calls_;
  std::function<void()> during_;
};

// Preparation services over the scripted bridge and a marker store under `directory`; the world itself plays every
// other role of the preparation, recording each call and answering as the case set it.
struct PreparationWorld final : IconServicesHealthCheck,
                                OverrideImageLoading,
                                TargetGenerations,
                                WorkspaceNotes,
                                ApplicationName,
                                MonotonicClock,
                                SystemIconQueueWork {
  explicit PreparationWorld(const std::filesystem::path& directory)
      : markers(std::make_shared<const SystemIconReapplyMarkerStore>(
            directory / "SystemIconReapplyMarkers", nullptr, SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
            SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes)),
        bridge(std::make_shared<ScriptedBridge>(markers)) {
    services.bridge.bridge = bridge;
    services.health = this;
    services.markerStore = markers;
    services.images = this;
    services.generations = this;
    services.workspace = this;
    services.applicationName = this;
    services.clock = this;
    services.resultQueue = this;
  }
  // The services point at the world.
  PreparationWorld(const PreparationWorld&) = delete;
  PreparationWorld& operator=(const PreparationWorld&) = delete;

  IconServicesHealthOutcome checkIconServicesHealth() override {
    ++healthChecks;
    return healthOutcome;
  }
  std::optional<platform::Bytes> encodeOverrideImage(const std::string& imageURL) override {
    encodedImages.push_back(imageURL);
    if (encodeFailure) throw platform::ErrorException(*encodeFailure);
    return encodedPNG;
  }
  platform::Bytes loadOverridePNGDataOnMainActor(const std::string& imageURL) override {
    mainActorLoads.push_back(imageURL);
    return mainActorPNG;
  }
  std::string generationIdentifier(const std::string& applicationURL, const std::string&) override {
    generationQuestions.push_back(applicationURL);
    if (generationFailure) throw platform::ErrorException(*generationFailure);
    return currentGeneration;
  }
  void noteFileSystemChangedOnMainActor(const std::string& path) override { fileSystemChanges.push_back(path); }
  std::string displayName() override { return "Quillet"; }
  std::uint64_t nanoseconds() override { return clock += 3'000'000; }
  void perform(std::function<void()> work) override { serviceQueueWork.push_back(std::move(work)); }

  std::optional<SystemIconReapplyMarkerStore::Marker> marker(const std::string& identifier) const {
    std::lock_guard guard(markers->lock());
    return markers->readMarker(identifier);
  }
  std::filesystem::path markerPath(const std::string& identifier) const {
    return markers->directoryURL() / SystemIconReapplyMarkerStore::markerFilename(identifier);
  }

  // Makes every later removal of the identifier's marker file fail with EIO (the disk failing), until the guard ends.
  struct FailingMarkerRemoval {
    explicit FailingMarkerRemoval(const std::string& identifier) {
      failingName() = SystemIconReapplyMarkerStore::markerFilename(identifier);
      platform::filecalls::testing::FileSystemCalls calls;
      calls.unlinkat = &unlinkFailingForTheMarker;
      previous = platform::filecalls::testing::setFileSystemCalls(calls);
    }
    ~FailingMarkerRemoval() { platform::filecalls::testing::setFileSystemCalls(previous); }
    FailingMarkerRemoval(const FailingMarkerRemoval&) = delete;
    FailingMarkerRemoval& operator=(const FailingMarkerRemoval&) = delete;
    static std::string& failingName() {
      static std::string name;
      return name;
    }
    static int unlinkFailingForTheMarker(int directoryFd, const char* path, int flags) {
      if (failingName() == path) {
        errno = EIO;
        return -1;
      }
      return ::unlinkat(directoryFd, path, flags);
    }
    platform::filecalls::testing::FileSystemCalls previous;
  };

  std::shared_ptr<const SystemIconReapplyMarkerStore> markers;
  std::shared_ptr<ScriptedBridge> bridge;
  CacheEntryPreparationServices services;

  IconServicesHealthOutcome healthOutcome = IconServicesHealthOutcome::noResetNeeded;
  int healthChecks = 0;
  std::optional<platform::Bytes> encodedPNG;
  std::optional<platform::Error> encodeFailure;
  platform::Bytes mainActorPNG;
  std::vector<std::string> encodedImages, mainActorLoads, generationQuestions, fileSystemChanges;
  std::string currentGeneration = std::string(64, 'a');
  std::optional<platform::Error> generationFailure;
  std::uint64_t clock = 0;
  std::vector<std::function<void()>> serviceQueueWork;
};

}  // namespace quillet::systemicons::testing
