// The application custom-icon migration over 4,096 candidates that are already clean (a FinderInfo without the
// custom-icon flag, no manifest), as the "--clean-legacy-finder-icons" mode runs it, printed beside its floor:
// for every bundle the same lstat, directory open, FinderInfo read and Info.plist read and parse, and nothing
// else. The bundles exist and have been read once before timing; the two alternate in one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "legacy/LegacyFinderCustomIconMigration.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
constexpr int kBundles = 4096;

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillet-migration-bench-" + platform::makeUUIDString());
    fs::create_directories(root / "Applications");
    fs::create_directories(root / "home" / "Applications");
    platform::Bytes info(32, 0);
    info[0] = 'A';
    info[8] = 0x40;  // invisible, not the custom-icon flag
    platform::plist::Array list;
    for (int i = 0; i < kBundles; ++i) {
      const fs::path bundle = root / "Applications" / ("App" + std::to_string(i) + ".app");
      fs::create_directories(bundle / "Contents");
      std::ofstream(bundle / "Contents" / "Info.plist")
          << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.a"
          << i << "</string><key>CFBundleName</key><string>App</string></dict></plist>";
      ::setxattr(bundle.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0);
      paths.push_back(bundle.string());
      list.push_back(platform::plist::Value(bundle.string()));
    }
    domain = {{"modifiedApps", platform::plist::Value(list)}};
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::vector<std::string> paths;
  platform::plist::Dictionary domain;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

legacy::LegacyFinderCustomIconMigration migration() {
  Scratch& s = scratch();
  auto result = legacy::LegacyFinderCustomIconMigration::withStandardOperations(
      platform::Paths(s.root / "sys", s.root / "Library"), s.root / "Recovery", ::geteuid(),
      [&s](const std::string& name) {
        return name == "orvex.Kavro" ? std::optional(s.domain) : std::nullopt;
      });
  result.applicationsRoots = {(s.root / "Applications").string(), (s.root / "home" / "Applications").string()};
  result.userApplicationsRootURL = (s.root / "home" / "Applications").string();
  result.defaultsDomains = {"orvex.Kavro", "orvex.Kavro.Local", "orvex.Quillet.Local"};
  std::set<std::string> approved(s.paths.begin(), s.paths.end());
  result.approvedApplicationPaths = approved;
  return result;
}

void BM_MigrationOverCleanBundles(benchmark::State& state) {
  const auto configured = migration();
  for (auto _ : state) {
    const auto results = configured.migrateAll();
    if (results.size() != static_cast<std::size_t>(kBundles) ||
        results.back().status != legacy::LegacyFinderCustomIconMigration::EntryStatus::alreadyClean) {
      state.SkipWithError("unexpected results");
    }
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * kBundles);
}

void BM_FloorLstatOpenGetxattrParse(benchmark::State& state) {
  Scratch& s = scratch();
  platform::Bytes buffer(32);
  std::vector<std::uint8_t> plist(4096);
  for (auto _ : state) {
    for (const std::string& path : s.paths) {
      struct stat status {};
      ::lstat(path.c_str(), &status);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      ::fgetxattr(fd, "user.com.apple.FinderInfo", buffer.data(), buffer.size());
      const int info = ::openat(fd, "Contents/Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const ssize_t count = ::read(info, plist.data(), plist.size());
      const auto parsed = platform::plist::parse(platform::ByteView(plist.data(), static_cast<std::size_t>(count)));
      benchmark::DoNotOptimize(parsed);
      ::close(info);
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBundles);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)migration().migrateAll();  // create and touch everything once before timing
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark(("migration_4096_clean/round" + std::to_string(round)).c_str(),
                                 BM_MigrationOverCleanBundles)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark(("floor_lstat_open_getxattr_parse/round" + std::to_string(round)).c_str(),
                                 BM_FloorLstatOpenGetxattrParse)->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
