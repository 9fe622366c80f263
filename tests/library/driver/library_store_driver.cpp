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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/LibraryPersistence.h"
#include "platform/UserDefaults.h"

using namespace quillet;
using namespace quillet::library;
namespace fs = std::filesystem;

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

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const fs::path world = argv[1];
  const std::string mode = argv[2];
  const fs::path directory = world / "IconLibrary";
  platform::UserDefaults defaults("orvex.Quillet", world / "Preferences");
  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = directory;
  IconLibraryPersistence::Store store(configuration, defaults);
  try {
    if (mode == "prepare") {
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all);
      const platform::Bytes valid = encodeSnapshot(snapshotAt(3));
      write(directory / "library-v1.backup.json", std::string(valid.begin(), valid.end()));
      write(directory / "library-v1.json", kDamaged);
      write(directory / ".library-v1.json.0A0B0C0D-0000-4000-8000-000000000001.tmp", "{\"cut");
      fs::create_symlink(world / "elsewhere", directory / "library-v1.lock");
      return 0;
    }
    if (mode == "run") {
      if (store.load().snapshot.revision != 3) return 3;
      store.save(snapshotAt(4));
      return 0;
    }
    if (mode == "verify") {
      const std::uint64_t revision = store.load().snapshot.revision;
      if (revision != 3 && revision != 4) return fail("revision " + std::to_string(revision));
      store.save(snapshotAt(revision + 1));
      if (store.load().snapshot.revision != revision + 1) return fail("the next save was not kept");
      const auto kept = entries(directory, "library-v1.json.damaged-");
      if (kept.size() != 1) return fail("damaged primary kept " + std::to_string(kept.size()) + " times");
      if (read(kept.front()) != kDamaged) return fail("the kept primary changed");
      const auto moved = entries(directory, "library-v1.lock.unsafe-");
      if (moved.size() != 1 || !fs::is_symlink(moved.front())) return fail("the planted link was not moved once");
      if (fs::exists(world / "elsewhere")) return fail("the planted link was followed");
      if (!fs::is_regular_file(fs::symlink_status(directory / "library-v1.lock"))) return fail("no lock file");
      if (!entries(directory, ".", ".tmp").empty()) return fail("a temporary was left");
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.what());
    return 2;
  }
  return 64;
}
