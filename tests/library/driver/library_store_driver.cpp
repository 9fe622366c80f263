// Drives the icon library store from outside for the kill-at-every-point test of the shared keep-aside and lock
// steps. Everything lies below <world>: IconLibrary (the store), Preferences (its defaults) and the target of a
// symbolic link planted at the lock name.
//   library_store_driver <world> prepare   a damaged primary beside a valid backup at revision 3, a planted lock
//                                          link and the temporary of a cut write
//   library_store_driver <world> run       loads (keeping the primary aside, repairing the lock and the primary),
//                                          then saves revision 4
//   library_store_driver <world> verify    the library loads at revision 3 or 4 and takes the next save; the
//                                          damaged primary is kept exactly once, the planted link moved aside
//                                          exactly once and never followed, no temporary left; exit status 0
//                                          when all holds
// And the lock repair alone, which no later write of the store follows into the folder:
//   library_store_driver <world> prepare-lock   a sound primary and backup at revision 3 and a planted lock link
//   library_store_driver <world> load           loads revision 3 (repairing the lock only)
//   library_store_driver <world> verify-lock    the library loads at revision 3 and takes the next save; the
//                                               planted link moved aside exactly once and never followed
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "library/LibraryPersistence.h"
#include "platform/UserDefaults.h"
#include "support/CrashDriver.h"

using namespace quillet;
using namespace quillet::library;
namespace fs = std::filesystem;
using testsupport::driverFailure;

namespace {

constexpr const char* kDamaged = "{\"icons\": [damaged";

IconLibrarySnapshot snapshotAt(std::uint64_t revision) {
  IconLibrarySnapshot snapshot;
  snapshot.revision = revision;
  snapshot.recentStringIDs = {"r" + std::to_string(revision)};
  return snapshot;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries(const fs::path& directory, const std::string& prefix, const std::string& suffix = "") {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(entry.path());
  }
  return found;
}

// One step on the store of the world: the store is made first, and an exception the step throws is said with the
// step's name (exit status 2).
testsupport::DriverStep onStore(std::string mode,
                                std::function<int(const fs::path& world, const fs::path& directory,
                                                  IconLibraryPersistence::Store& store)> step) {
  return [mode = std::move(mode), step = std::move(step)](const fs::path& world) {
    const fs::path directory = world / "IconLibrary";
    platform::UserDefaults defaults("orvex.Quillet", world / "Preferences");
    IconLibraryPersistence::Configuration configuration;
    configuration.directoryURL = directory;
    IconLibraryPersistence::Store store(configuration, defaults);
    try {
      return step(world, directory, store);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.what());
      return 2;
    }
  };
}

// The planted link was moved aside exactly once, never followed, and a lock file took its name.
int checkLockRepaired(const fs::path& world, const fs::path& directory) {
  const auto moved = entries(directory, "library-v1.lock.unsafe-");
  if (moved.size() != 1 || !fs::is_symlink(moved.front())) return driverFailure("the planted link was not moved once");
  if (fs::exists(world / "elsewhere")) return driverFailure("the planted link was followed");
  if (!fs::is_regular_file(fs::symlink_status(directory / "library-v1.lock"))) return driverFailure("no lock file");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto prepareWith = [](const fs::path& world, const fs::path& directory, bool damagedPrimary) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    const platform::Bytes valid = encodeSnapshot(snapshotAt(3));
    write(directory / "library-v1.backup.json", std::string(valid.begin(), valid.end()));
    if (damagedPrimary) {
      write(directory / "library-v1.json", kDamaged);
      write(directory / ".library-v1.json.0A0B0C0D-0000-4000-8000-000000000001.tmp", "{\"cut");
    } else {
      write(directory / "library-v1.json", std::string(valid.begin(), valid.end()));
    }
    fs::create_symlink(world / "elsewhere", directory / "library-v1.lock");
    return 0;
  };
  const auto prepare = [&](const fs::path& world, const fs::path& directory, IconLibraryPersistence::Store&) {
    return prepareWith(world, directory, true);
  };
  const auto prepareLock = [&](const fs::path& world, const fs::path& directory, IconLibraryPersistence::Store&) {
    return prepareWith(world, directory, false);
  };
  const auto load = [](const fs::path&, const fs::path&, IconLibraryPersistence::Store& store) {
    return store.load().snapshot.revision == 3 ? 0 : 3;
  };
  const auto verifyLock = [](const fs::path& world, const fs::path& directory, IconLibraryPersistence::Store& store) {
    const std::uint64_t revision = store.load().snapshot.revision;
    if (revision != 3) return driverFailure("revision " + std::to_string(revision));
    store.save(snapshotAt(4));
    if (store.load().snapshot.revision != 4) return driverFailure("the next save was not kept");
    return checkLockRepaired(world, directory);
  };
  const auto run = [](const fs::path&, const fs::path&, IconLibraryPersistence::Store& store) {
    if (store.load().snapshot.revision != 3) return 3;
    store.save(snapshotAt(4));
    return 0;
  };
  const auto verify = [](const fs::path& world, const fs::path& directory, IconLibraryPersistence::Store& store) {
    const std::uint64_t revision = store.load().snapshot.revision;
    if (revision != 3 && revision != 4) return driverFailure("revision " + std::to_string(revision));
    store.save(snapshotAt(revision + 1));
    if (store.load().snapshot.revision != revision + 1) return driverFailure("the next save was not kept");
    const auto kept = entries(directory, "library-v1.json.damaged-");
    if (kept.size() != 1) return driverFailure("damaged primary kept " + std::to_string(kept.size()) + " times");
    if (read(kept.front()) != kDamaged) return driverFailure("the kept primary changed");
    if (const int lock = checkLockRepaired(world, directory); lock != 0) return lock;
    if (!entries(directory, ".", ".tmp").empty()) return driverFailure("a temporary was left");
    return 0;
  };
  return testsupport::runDriverStep(
      argc, argv, {testsupport::DriverCommandLine::Order::folderThenStep, 64, {}},
      {{"prepare", onStore("prepare", prepare)}, {"run", onStore("run", run)}, {"verify", onStore("verify", verify)},
       {"prepare-lock", onStore("prepare-lock", prepareLock)}, {"load", onStore("load", load)},
       {"verify-lock", onStore("verify-lock", verifyLock)}});
}
