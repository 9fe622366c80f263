#pragma once
// What a benchmark against the real QuilletHelper needs around its figures: running itself again as the signed
// application's executable inside a fresh RealDaemonWorld, and the floor of application applies (each
// application's entries rendered through the IconServices bridge, then installed in one batch through the helper
// client's group commit, with nothing of an apply around it).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/RealDaemonWorld.h"
#include "../systemicons/RunAsSignedApplication.h"

namespace quillet::bench {

namespace fs = std::filesystem;

// Lays out the world and runs this program in it as the signed application (insideVariable names the platform
// root); the child's exit status.
inline int runInsideRealDaemonWorld(int argc, char** argv, const char* insideVariable, const std::string& name) {
  return systemicons::testing::runAsSignedApplication(argc, argv, insideVariable, name);
}

// Fresh applications of one iteration, laid out outside the timed region: "<name><n>.app" with the identifier
// "com.example.<name><n>" and two live store units, registered with the simulated IconServices.
struct Round {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
};

inline Round prepareRound(const fs::path& root, int count, const std::string& name) {
  using World = systemicons::testing::RealDaemonWorld;
  static std::atomic<int> next{0};
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  Round round;
  for (int a = 0; a < count; ++a) {
    const int n = ++next;
    const std::string identifier = "com.example." + name + std::to_string(n);
    const fs::path app = root / "Applications" / (name + std::to_string(n) + ".app");
    systemicons::testing::writeText(app / "Contents" / "Info.plist",
                                    systemicons::testing::infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-5555-6666-%04X-%012X", n & 0xFFFF, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::slotUnit(i, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      uuids.push_back(uuid);
    }
    systemicons::testing::registerSimulatedApplication(identifier, app, uuids);
    round.identifiers.push_back(identifier);
    round.paths.push_back(app.string());
  }
  return round;
}

// The floor's requests of one round: the generation of each application, read before the timed region.
struct FloorRound {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
  std::vector<std::string> generations;
};

inline FloorRound floorRound(std::vector<std::string> identifiers, std::vector<std::string> paths) {
  FloorRound round{std::move(identifiers), std::move(paths), {}};
  for (std::size_t a = 0; a < round.identifiers.size(); ++a) {
    round.generations.push_back(systemicons::SystemIconService::targetGenerationIdentifier(
        round.paths[a], round.identifiers[a], platform::Paths::home().string()));
  }
  return round;
}

// The timed floor: renders every application's entries one after the other on the bridge queue, as the applies
// do, then installs them in one batch; waitUntil runs the main actor until its predicate holds. False when a
// rendering or an install failed.
inline bool renderAndInstallAlone(const FloorRound& round, const std::string& image,
                                  const std::function<void(const std::function<bool()>&)>& waitUntil) {
  namespace si = systemicons;
  auto& manager = si::PrivilegedHelperManager::shared();
  const std::string version = si::SystemIconService::operatingSystemVersionString();
  const auto preparation = si::CacheEntryPreparationServices::live();
  const int count = static_cast<int>(round.identifiers.size());
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  si::SystemIconService::bridgeQueue().async([&, preparation] {
    std::vector<si::PrivilegedHelperInstallGroupCommit::Request> requests;
    for (int a = 0; a < count; ++a) {
      si::PrivilegedHelperInstallGroupCommit::Request request;
      auto result = si::SystemIconService::prepareCacheEntries(
          preparation, si::CacheEntryPreparationRequest{std::nullopt, round.identifiers[a], version, round.paths[a], image});
      if (auto* prepared = std::get_if<si::PreparedCacheEntries>(&result)) {
        request.entries = std::move(prepared->entries);
      } else {
        ++failed;
      }
      request.bundleIdentifier = round.identifiers[a];
      request.targetGenerationIdentifier = round.generations[a];
      request.applicationPath = manager.helperApplicationPath(fs::path(round.paths[a]));
      request.registrationPolicy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
      request.completion = [&](std::optional<platform::Error> error) {
        if (error) ++failed;
        platform::MainExecutor::shared().post([&] { ++finished; });
      };
      requests.push_back(std::move(request));
    }
    bool flush = false;
    for (auto& request : requests) flush = manager.installGroupCommit().enqueue(std::move(request)) || flush;
    if (flush) manager.flushInstallGroupCommit();
  });
  waitUntil([&] { return finished.load() >= count; });
  return failed.load() == 0;
}

}  // namespace quillet::bench
