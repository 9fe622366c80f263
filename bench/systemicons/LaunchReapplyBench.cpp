// The launch pass over --applications=50,200 verified saved overrides (the defaults, in increasing order; the
// applications of a size are added to those of the size before) against the real QuilletHelper, beside the
// same-run floor. The applications are applied once before anything is timed, so every pass finds verified installs
// and installs nothing (checked). The two alternate, --rounds=3 rounds of each; the floor's syncs are those of this
// process (the daemon's are its own).
//
// The floor is the work that the pass cannot leave out for a verified application, done in the plainest way, one
// application after the other as the pass visits them:
//   - the registry reads the pass makes (saved application, saved image and its bytes) and the generation;
//   - the daemon's inspection of the application's transaction;
//   - the operation lease: the application's lock file opened (created when missing) in the override directory,
//     locked exclusively and unlocked;
//   - the reapply-marker reads: the application's marker (the skip test before the inspection) and the two the
//     crash-marker guard of the served-units query consults ("verify." + identifier, and the identifier), each one
//     open of a file that is not there;
//   - the verification's inputs: the Finder layer inspection, the ledger entry, the index epoch, and, synchronously
//     on the bridge queue, the served-units query;
//   - around that query, the durable crash marker its guard must keep: a small file written, synced and renamed
//     into the marker directory, the directory synced; then unlinked and the directory synced (three syncs an
//     application: the marker must be on disk before the risky call and its removal durable after it).
// Left out, as the pass's own cost: the registry snapshot reads and their copies, the guard's marker encoding and
// checks, the queues' hops, the refresh.
//
// Needs root. The program lays out a temporary platform root with the daemon, copies itself into the signed
// application bundle as its executable (the daemon serves only that) and runs the benchmarks there.
// Run: sudo build/<config>/bench/systemicons/bench_launch_reapply
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include "../DaemonStart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/MainBundle.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/restore/LaunchReapplyPass.h"
#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/RealDaemonWorld.h"
#include "RunAsSignedApplication.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::RealDaemonWorld;

constexpr const char* kInsideVariable = "QUILLET_LAUNCH_BENCH_ROOT";

std::shared_ptr<quillet::platform::ManualMainExecutor> mainExecutor;
std::vector<std::string> identifiers;
std::atomic<int> installs{0};

void waitFor(const std::atomic<int>& finished, int count) {
  if (!mainExecutor->runUntil([&] { return finished.load() >= count; }, std::chrono::seconds(600))) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
}

// Lays out, registers and applies applications until there are `count` (outside any timed region).
void applyUpTo(const fs::path& root, int count) {
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  const fs::path image = root.parent_path() / "icon.png";
  const auto entry = si::testing::entryEnvironment(si::testing::tracedLiveServices([](const std::string&) {}));
  std::atomic<int> finished{0};
  const int first = static_cast<int>(identifiers.size()) + 1;
  for (int n = first; n <= count; ++n) {
    const std::string identifier = "com.example.Launch" + std::to_string(n);
    const fs::path app = root / "Applications" / ("Launch" + std::to_string(n) + ".app");
    si::testing::writeText(app / "Contents" / "Info.plist",
                           si::testing::infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-6666-7777-%04X-%012X", n, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::slotUnit(i, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      uuids.push_back(uuid);
    }
    si::testing::registerSimulatedApplication(identifier, app, uuids);
    identifiers.push_back(identifier);
    si::SystemIconApplyRequest request;
    request.bundleIdentifier = identifier;
    request.allowsPrivilegedHelperRegistration = true;
    request.completion = std::make_shared<si::SystemIconBoolCompletion>(
        [&finished, identifier](si::SystemIconBoolCompletion::Result result) {
          if (result) {
            std::cerr << "apply of " << identifier << " failed: " << result->description << std::endl;
            std::exit(4);
          }
          ++finished;
        },
        false, "Apply icon");
    request.imageURL = image.string();
    request.applicationURL = app.string();
    si::SystemIconService::systemIconQueue().async([&entry, request]() mutable {
      si::SystemIconService::applyApplicationIcon(entry.environment(), std::move(request));
    });
    waitFor(finished, n - first + 1);
  }
}

std::shared_ptr<const si::LaunchRecoveryServices> quietLaunchServices() {
  auto launch = std::make_shared<si::LaunchRecoveryServices>(*si::LaunchRecoveryServices::live());
  auto recovery = std::make_shared<si::PendingRecoveryServices>(*launch->recovery);
  recovery->apply = si::testing::tracedLiveServices([](const std::string& line) {
    if (line.rfind("call install", 0) == 0) ++installs;
  });
  launch->recovery = recovery;
  launch->refreshFolderIcons = [] {};
  launch->nsLog = [](const std::string& line) { std::cerr << line << std::endl; };
  return launch;
}

void launchPass(const std::shared_ptr<const si::LaunchRecoveryServices>& services) {
  std::atomic<int> finished{0};
  si::SystemIconService::reapplySavedOverridesAtLaunch(
      services, [&] { quillet::platform::MainExecutor::shared().post([&] { ++finished; }); });
  waitFor(finished, 1);
}

// The lease's lock file taken and released, in the plainest way.
bool floorLease(const fs::path& directory, const std::string& bundle) {
  const int fd = ::open((directory / si::SystemIconOperationLease::lockFilename(bundle)).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked;
}

// One reapply-marker read that finds no marker.
bool floorMarkerAbsent(int directory, const std::string& identifier) {
  const int fd = ::openat(directory, si::SystemIconReapplyMarkerStore::markerFilename(identifier).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == ENOENT;
}

// The crash marker around the served-units query: written, synced, renamed, the directory synced; the query; the
// marker unlinked, the directory synced.
bool floorGuardedServedUnits(int directory, const std::string& bundle, const std::string& applicationURL) {
  const std::string name = si::SystemIconReapplyMarkerStore::markerFilename("verify." + bundle);
  const std::string temporary = "." + name + ".tmp";
  const int fd = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string bytes = "{\"schemaVersion\":1,\"bundleIdentifier\":\"verify." + bundle +
                            "\",\"operatingSystemVersion\":\"v\",\"interruptedAttempts\":1}";
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::renameat(directory, temporary.c_str(), directory, name.c_str()) == 0 && ::fsync(directory) == 0;
  const auto served = si::SystemIconService::servedStoreUnitUUIDs(bundle, applicationURL);
  ok = ok && served && !served->empty();
  ok = ok && ::unlinkat(directory, name.c_str(), 0) == 0 && ::fsync(directory) == 0;
  return ok;
}

// Returns whether every read, inspection and floor step succeeded.
bool floorRegistryReadsAndInspections(const si::SystemIconApplyServices& apply) {
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto& store = si::SystemIconService::overrideStore();
  const std::string home = quillet::platform::Paths::home().string();
  const fs::path leaseDirectory = si::SystemIconOverrideStore::defaultDirectoryURL(
      quillet::platform::MainBundle::identifier(), quillet::platform::Paths::fromEnvironment());
  const fs::path markerPath = si::SystemIconService::sharedReapplyMarkerStore().directoryURL();
  fs::create_directories(markerPath);
  const int markerDirectory = ::open(markerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (markerDirectory < 0) return false;
  {
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    // One application after the other, as the pass visits them; the chain owns itself until its last step.
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [&, next](std::size_t index) {
      if (index == identifiers.size()) {
        quillet::platform::MainExecutor::shared().post([&] { ++finished; });
        *next = nullptr;
        return;
      }
      const std::string& bundle = identifiers[index];
      if (!floorLease(leaseDirectory, bundle)) ++failed;
      const auto application = store.savedApplicationURL(bundle);
      const auto image = store.savedOverrideImageURL(bundle);
      const auto bytes =
          image ? si::SystemIconService::readLaunchFile(image->string(), si::kMaximumLaunchImageBytes) : std::nullopt;
      if (!application || !bytes) ++failed;
      (void)si::SystemIconService::targetGenerationIdentifier(application.value_or(""), bundle, home);
      if (!floorMarkerAbsent(markerDirectory, bundle)) ++failed;
      manager.inspectTransaction(
          bundle, si::PrivilegedHelperRegistrationPolicy::requireEnabled,
          [&, next, index, application](auto inspection, auto error) {
            if (error || !inspection) ++failed;
            si::SystemIconService::systemIconQueue().async([&, next, index, application] {
              const std::string& bundle = identifiers[index];
              const std::string url = application.value_or("");
              try {
                if (apply.inspectFinderInfo(url).hasCustomIcon) ++failed;
              } catch (...) {
                ++failed;
              }
              if (!apply.verifiedInstallLedger->entry(bundle) || !apply.currentIndexEpoch()) ++failed;
              if (!floorMarkerAbsent(markerDirectory, "verify." + bundle) || !floorMarkerAbsent(markerDirectory, bundle))
                ++failed;
              apply.bridgeQueue->sync([&] {
                if (!floorGuardedServedUnits(markerDirectory, bundle, url)) ++failed;
              });
              (*next)(index + 1);
            });
          });
    };
    si::SystemIconService::systemIconQueue().async([&, next] {
      (void)store.loadSnapshot();
      (void)store.allPendingOverrides();
      (*next)(0);
    });
    waitFor(finished, 1);
    ::close(markerDirectory);
    return failed.load() == 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) {
    return si::testing::runAsSignedApplication(argc, argv, kInsideVariable, "bench_launch_reapply");
  }
  // The daemon registered and started before anything is timed.
  mainExecutor = quillet::bench::startWithTheDaemon(std::chrono::seconds(600));
  const auto sizes = quillet::bench::takeSizes(argc, argv, "applications", {50, 200});
  const auto rounds = quillet::bench::takeSizes(argc, argv, "rounds", {3}).front();
  const auto services = quietLaunchServices();
  for (const auto applications : sizes) {
    if (static_cast<std::size_t>(applications) < identifiers.size()) {
      std::cerr << "--applications takes sizes in increasing order" << std::endl;
      return 2;
    }
    applyUpTo(std::getenv(kInsideVariable), static_cast<int>(applications));
    bool failed = false;
    quillet::bench::runInterleaved(
        static_cast<int>(rounds), "launch pass over verified overrides", applications,
        [&] { launchPass(services); }, [&] { failed = !floorRegistryReadsAndInspections(services->apply()) || failed; });
    if (installs.load() != 0) {
      std::cerr << "the pass reinstalled a verified override" << std::endl;
      return 5;
    }
    if (failed) {
      std::cerr << "a step of the floor failed" << std::endl;
      return 6;
    }
  }
  quillet::bench::printSummary();
  return 0;
}
