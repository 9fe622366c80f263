#pragma once
// The application's own apply, as the programs that run applies against the real daemon use it (the apply driver
// and the apply benchmark): the real entry with the process's live services and the real rendering through the
// IconServices bridge over the simulated IconServices of the platform root. Only what such a process has no other
// way to provide is put in: each daemon request is announced to a trace before it is sent (and the entries of an
// install are handed to an observer), the desktop refresh, which has no Dock to restart here, finishes at once, and
// the apply can be made to die at one of the points a crash may hit (ApplyStop).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/apply/SystemIconService.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/helperclient/HelperRoles.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons::testing {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::platform::Error;
using Trace = std::function<void(const std::string&)>;
using InstallObserver = std::function<void(const std::string& bundleIdentifier, const si::SystemIconCacheEntries&)>;

inline const char* policyText(si::PrivilegedHelperRegistrationPolicy policy) {
  return policy == si::PrivilegedHelperRegistrationPolicy::registerIfNeeded ? "registerIfNeeded" : "requireEnabled";
}

inline std::string errorText(const Error& error) {
  return error.domain + " " + std::to_string(error.code) + " " + error.description;
}

inline si::SystemIconCacheEntries readEntries(const std::string& directory) {
  si::SystemIconCacheEntries entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    entries[entry.path().stem().string()] =
        quillet::platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return entries;
}

// The slots every application shows in the simulated IconServices of these programs, in the order of the unit
// UUIDs handed to registerSimulatedApplication: 16 and 32 points at scale 1, then (when more are asked for)
// 33, 34, ... points.
inline std::vector<quillet::platform::iconservices::DescriptorSpec> simulatedSlots(int count = 2) {
  std::vector<quillet::platform::iconservices::DescriptorSpec> shown = {{16, 16, 1}, {32, 32, 1}};
  for (int side = 33; static_cast<int>(shown.size()) < count; ++side) shown.push_back({double(side), double(side), 1});
  return shown;
}
inline std::vector<std::string> simulatedSlotNames(int count = 2) {
  std::vector<std::string> names;
  for (const auto& slot : simulatedSlots(count)) {
    const int side = static_cast<int>(slot.width);
    names.push_back(std::to_string(side) + "x" + std::to_string(side) + "@1");
  }
  return names;
}

// The IconServices of the platform root, opened by this process on first use (laid out when missing) with the
// tests' slots and a viewer registered in its shared state.
inline quillet::platform::iconservices::SimulatedIconServices& simulatedIconServices() {
  static std::shared_ptr<quillet::platform::iconservices::SimulatedIconServices> world = [] {
    auto runtime = std::make_shared<quillet::platform::objc::Runtime>();
    quillet::platform::objc::Runtime::installShared(runtime);
    auto created = quillet::platform::iconservices::SimulatedIconServices::open(
        runtime, quillet::platform::Paths::fromEnvironment());
    created->setDescriptors(simulatedSlots());
    // A viewer whose bundle provides the icon of a document type it claims: the ownership proof of the type
    // icons needs a provider before any application icon may be changed.
    created->addApplication({"com.example.Viewer", "Viewer", {{{"com.example.document"}, std::nullopt}}, false});
    return created;
  }();
  return *world;
}

// Registers an existing application bundle with the simulated IconServices, its slots served by the store units
// the caller laid out (sorted UUIDs, one per slot). The bundle's Info.plist stays the same file with the same
// bytes and modification time: registering writes its own, and the target generation (which covers the
// Info.plist's inode and modification time) must stay that of the bundle the tests made, also across processes
// and when a process is killed while registering. The original is kept under a second name while the simulated
// IconServices writes its own file, then renamed back; a registration that was interrupted is finished first.
inline void registerSimulatedApplication(const std::string& bundleIdentifier, const fs::path& application,
                                         std::vector<std::string> unitUUIDs) {
  auto& world = simulatedIconServices();
  const fs::path plist = application / "Contents" / "Info.plist";
  const fs::path kept = application / "Contents" / ".Info.plist.kept";
  struct stat status {};
  struct stat keptStatus {};
  if (::lstat(kept.c_str(), &keptStatus) == 0) {
    // Killed before the original left its name (both names are the same file): drop the second name; killed
    // after: the original goes back.
    const bool same = ::lstat(plist.c_str(), &status) == 0 && status.st_ino == keptStatus.st_ino &&
                      status.st_dev == keptStatus.st_dev;
    if (same ? ::unlink(kept.c_str()) != 0 : ::rename(kept.c_str(), plist.c_str()) != 0) {
      throw std::runtime_error("restore " + kept.string());
    }
  }
  const bool exists = ::lstat(plist.c_str(), &status) == 0;
  if (exists && (::link(plist.c_str(), kept.c_str()) != 0 || ::unlink(plist.c_str()) != 0)) {
    throw std::runtime_error("keep " + plist.string());
  }
  world.addApplication({bundleIdentifier, application.stem().string(), {}, false});
  if (exists && ::rename(kept.c_str(), plist.c_str()) != 0) throw std::runtime_error("rename " + kept.string());
  std::sort(unitUUIDs.begin(), unitUUIDs.end());
  const auto slotNames = simulatedSlotNames(std::max<int>(2, static_cast<int>(unitUUIDs.size())));
  for (std::size_t i = 0; i < unitUUIDs.size() && i < slotNames.size(); ++i) {
    world.setUnitUUID("bundle:" + bundleIdentifier, slotNames[i], unitUUIDs[i]);
  }
}

// Where an apply of these programs dies as a crash would end it (SIGKILL, after printing "killed <point>"): after
// the daemon confirmed the Finder mask, after the daemon's install reply, or inside the IconServices rendering
// under the mask (its interrupted-preparation marker written).
enum class ApplyStop { none, afterMask, afterInstall, insideRendering };

[[noreturn]] inline void dieAt(const Trace& trace, const char* point) {
  trace(std::string("killed ") + point);
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// The live helper client with each Finder-layer mutation and install announced, and the process killed where the
// stop says.
class TracedApplyHelperClient final : public ForwardingApplyHelperClient {
 public:
  TracedApplyHelperClient(std::shared_ptr<si::SystemIconApplyHelperClient> live, Trace trace, InstallObserver observer,
                          ApplyStop stop)
      : ForwardingApplyHelperClient(std::move(live)), trace_(std::move(trace)), observer_(std::move(observer)),
        stop_(stop) {}

  void performApplicationFinderLayerMutation(si::QuilletApplicationFinderLayerMutationKind kind,
                                             const std::string& applicationURL, const std::string& bundleIdentifier,
                                             const std::string& generation,
                                             si::PrivilegedHelperRegistrationPolicy policy,
                                             si::HelperCompletion completion) override {
    const Trace trace = trace_;
    trace("call " + si::rawText(kind) + " " + policyText(policy));
    if (stop_ == ApplyStop::afterMask && kind == si::QuilletApplicationFinderLayerMutationKind::mask) {
      completion = [trace, completion](std::optional<Error> error) {
        if (!error) dieAt(trace, "after mask");
        completion(std::move(error));
      };
    }
    ForwardingApplyHelperClient::performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier,
                                                                       generation, policy, std::move(completion));
  }
  bool enqueueInstall(si::PrivilegedHelperInstallGroupCommit::Request request) override {
    const Trace trace = trace_;
    trace(std::string("call install ") + policyText(request.registrationPolicy));
    if (observer_) observer_(request.bundleIdentifier, request.entries);
    if (stop_ == ApplyStop::afterInstall) {
      request.completion = [trace, completion = std::move(request.completion)](std::optional<Error> error) {
        if (!error) dieAt(trace, "after install");
        completion(std::move(error));
      };
    }
    return ForwardingApplyHelperClient::enqueueInstall(std::move(request));
  }

 private:
  Trace trace_;
  InstallObserver observer_;
  ApplyStop stop_;
};

// A fault of the application's Finder-layer writes: none, or the first mask's write is rolled back by the executor
// (the application's generation, as the executor reads it once more after writing and syncing the FinderInfo,
// has changed, as when the application is replaced right then; it puts the previous FinderInfo back and syncs it).
enum class FinderFault { none, firstMaskRolledBack };

// The generations an executor reads, the second reading changed (the one after its write).
class GenerationChangedAfterFinderWrite final : public si::TargetGenerations {
 public:
  explicit GenerationChangedAfterFinderWrite(std::shared_ptr<si::TargetGenerations> inner) : inner_(std::move(inner)) {}
  std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) override {
    const std::string generation = inner_->generationIdentifier(applicationURL, bundleIdentifier);
    return ++readings_ == 2 ? generation + "-replaced" : generation;
  }

 private:
  std::shared_ptr<si::TargetGenerations> inner_;
  std::atomic<int> readings_{0};
};

// The live helper client, its first mask made by a manager whose executor finds the application's generation
// changed after the write (FinderFault::firstMaskRolledBack); the manager's abort after that failure reads it
// unchanged again.
class FirstMaskRolledBackHelperClient final : public ForwardingApplyHelperClient {
 public:
  using ForwardingApplyHelperClient::ForwardingApplyHelperClient;

  void performApplicationFinderLayerMutation(si::QuilletApplicationFinderLayerMutationKind kind,
                                             const std::string& applicationURL, const std::string& bundleIdentifier,
                                             const std::string& generation,
                                             si::PrivilegedHelperRegistrationPolicy policy,
                                             si::HelperCompletion completion) override {
    if (kind != si::QuilletApplicationFinderLayerMutationKind::mask || used_.exchange(true)) {
      ForwardingApplyHelperClient::performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier,
                                                                         generation, policy, std::move(completion));
      return;
    }
    auto environment = si::PrivilegedHelperEnvironment::live();
    auto finder = std::make_shared<si::ApplicationFinderLayerMutationEnvironment>(*environment.finderLayerEnvironment);
    finder->generations = std::make_shared<GenerationChangedAfterFinderWrite>(finder->generations);
    environment.finderLayerEnvironment = finder;
    manager_ = si::PrivilegedHelperManager::make(std::move(environment));
    manager_->performApplicationFinderLayerMutation(kind, fs::path(applicationURL), bundleIdentifier, generation,
                                                    policy, std::move(completion));
  }

 private:
  std::atomic<bool> used_{false};
  std::shared_ptr<si::PrivilegedHelperManager> manager_;
};

// The process's live apply services with the daemon requests announced and the refresh finished at once.
inline std::shared_ptr<const si::SystemIconApplyServices> tracedLiveServices(Trace trace, InstallObserver observer = {},
                                                                            ApplyStop stop = ApplyStop::none,
                                                                            FinderFault fault = FinderFault::none) {
  auto s = std::make_shared<si::SystemIconApplyServices>(*si::SystemIconApplyServices::live());
  if (fault == FinderFault::firstMaskRolledBack) s->helper = std::make_shared<FirstMaskRolledBackHelperClient>(s->helper);
  s->helper = std::make_shared<TracedApplyHelperClient>(s->helper, trace, observer, stop);
  if (stop == ApplyStop::insideRendering) {
    const auto prepare = s->prepareReapplyCacheEntries;
    s->prepareReapplyCacheEntries = [prepare, trace](const std::string& applicationURL,
                                                     const std::string& bundleIdentifier,
                                                     const std::string& expectedTargetGenerationIdentifier,
                                                     const std::string& operatingSystemVersion,
                                                     const quillet::platform::Bytes& imageData,
                                                     std::function<void(si::CacheEntriesOrError)> completion) {
      // The first bitmap IconServices draws for this preparation is where the renderer dies.
      simulatedIconServices().setBytesHook([trace](std::string_view stage, const quillet::platform::Bytes&)
                                               -> std::optional<quillet::platform::Bytes> {
        if (stage == "bitmapData") dieAt(trace, "inside rendering");
        return std::nullopt;
      });
      prepare(applicationURL, bundleIdentifier, expectedTargetGenerationIdentifier, operatingSystemVersion, imageData,
              std::move(completion));
    };
  }
  s->enqueueDesktopRefresh = [trace](std::vector<si::SystemIconRefreshTarget> targets,
                                     std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
    trace("refresh " + std::to_string(targets.size()));
    completion->finish();
  };
  return s;
}

// The roads of the apply with the given services; the settlement of an older pending override stays the live one.
class ServicesApplyRoads final : public si::ApplyRoads {
 public:
  explicit ServicesApplyRoads(std::shared_ptr<const si::SystemIconApplyServices> services)
      : services_(std::move(services)) {}
  void prepareApplicationCacheEntries(si::SystemIconApplyHandOver handOver) override {
    si::SystemIconService::bridgeQueue().async([handOver, services = services_]() mutable {
      si::CacheEntryPreparationRequest preparation{handOver.request.imageData, handOver.request.bundleIdentifier,
                                                   handOver.operatingSystemVersion, handOver.request.applicationURL,
                                                   handOver.request.imageURL};
      si::SystemIconService::prepareApplicationCacheEntries(
          std::move(preparation), [handOver, services](si::CacheEntryPreparationResult result) {
            si::SystemIconService::continueAfterCacheEntryPreparation(
                std::move(result), si::SystemIconApplyStepRequest::from(handOver, services));
          });
    });
  }
  void beginFinderPreMaskedApply(si::SystemIconApplyHandOver handOver) override {
    si::SystemIconService::beginFinderPreMaskedApply(
        si::SystemIconApplyStepRequest::from(std::move(handOver), services_));
  }
  void reconcilePendingOverride(si::SystemIconPendingReconciliationHandOver handOver) override {
    si::liveApplyRoads().reconcilePendingOverride(std::move(handOver));
  }

 private:
  std::shared_ptr<const si::SystemIconApplyServices> services_;
};

// The live entry environment whose roads continue with the given services (the live roads otherwise). Copies
// share the roads, which live as long as the last copy.
class ServicesEntry {
 public:
  explicit ServicesEntry(std::shared_ptr<const si::SystemIconApplyServices> services)
      : roads_(std::make_shared<ServicesApplyRoads>(std::move(services))),
        environment_(si::SystemIconService::ApplyEntryEnvironment::live()) {
    environment_.roads = roads_.get();
  }
  const si::SystemIconService::ApplyEntryEnvironment& environment() const { return environment_; }

 private:
  std::shared_ptr<ServicesApplyRoads> roads_;
  si::SystemIconService::ApplyEntryEnvironment environment_;
};

inline ServicesEntry entryEnvironment(std::shared_ptr<const si::SystemIconApplyServices> services) {
  return ServicesEntry(std::move(services));
}

}  // namespace quillet::systemicons::testing
