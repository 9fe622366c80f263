// The application custom-icon migration over --bundles=1024,4096 candidates (the defaults; a migration takes at
// most 4,096) that are already clean (a FinderInfo without the custom-icon flag, no manifest), as the
// "--clean-legacy-finder-icons" mode runs it, printed beside its floor: for every bundle the system calls the
// validation and the manifest look-up must make (floorValidateAndLookUp) and the Info.plist's parse, and nothing
// else. The bundles exist and have been read once before timing; the two alternate, --rounds=5 rounds of each.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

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

struct Scratch {
  explicit Scratch(int bundles) {
    root = fs::temp_directory_path() / ("quillet-migration-bench-" + platform::makeUUIDString());
    fs::create_directories(root / "Applications");
    fs::create_directories(root / "home" / "Applications");
    platform::Bytes info(32, 0);
    info[0] = 'A';
    info[8] = 0x40;  // invisible, not the custom-icon flag
    platform::plist::Array list;
    for (int i = 0; i < bundles; ++i) {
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

legacy::LegacyFinderCustomIconMigration migration(Scratch& s) {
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

bool migrateOnce(const legacy::LegacyFinderCustomIconMigration& configured, std::size_t bundles) {
  const auto results = configured.migrateAll();
  benchmark::DoNotOptimize(results.data());
  return results.size() == bundles &&
         results.back().status == legacy::LegacyFinderCustomIconMigration::EntryStatus::alreadyClean;
}

// What the migration must do for a clean candidate and nothing more, in the order it must: the bundle's lstat,
// its FinderInfo by path (size, then the 32 bytes), the root's lstat, the root opened, the bundle's fstatat and
// openat from it and its fstat, the FinderInfo by descriptor (size, then the bytes), Contents' fstatat and openat,
// Info.plist's openat, fstat, read and parse, the lstat of the recovery folder (absent: no manifest), and the
// closes. No error checks, no identity comparison, no candidate list.
void floorValidateAndLookUp(const Scratch& s, const std::string& root, const std::string& recovery,
                            std::vector<std::uint8_t>& plist) {
  std::uint8_t finderInfo[32];
  for (const std::string& path : s.paths) {
    const char* name = path.c_str() + root.size() + 1;
    struct stat status {};
    ::lstat(path.c_str(), &status);
    ::lgetxattr(path.c_str(), "user.com.apple.FinderInfo", nullptr, 0);
    ::lgetxattr(path.c_str(), "user.com.apple.FinderInfo", finderInfo, sizeof finderInfo);
    ::lstat(root.c_str(), &status);
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    ::fstatat(rootFd, name, &status, AT_SYMLINK_NOFOLLOW);
    const int fd = ::openat(rootFd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    ::fstat(fd, &status);
    ::fgetxattr(fd, "user.com.apple.FinderInfo", nullptr, 0);
    ::fgetxattr(fd, "user.com.apple.FinderInfo", finderInfo, sizeof finderInfo);
    ::fstatat(fd, "Contents", &status, AT_SYMLINK_NOFOLLOW);
    const int contents = ::openat(fd, "Contents", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    const int info = ::openat(contents, "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::fstat(info, &status);
    const ssize_t count = ::read(info, plist.data(), static_cast<std::size_t>(status.st_size));
    const auto parsed = platform::plist::parse(platform::ByteView(plist.data(), static_cast<std::size_t>(count)));
    benchmark::DoNotOptimize(parsed);
    ::close(info);
    ::close(contents);
    ::lstat(recovery.c_str(), &status);
    ::close(fd);
    ::close(rootFd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::takeSizes(argc, argv, "bundles", {1024, 4096});
  const auto rounds = bench::takeSizes(argc, argv, "rounds", {5}).front();
  for (const auto bundles : sizes) {
    Scratch scratch(static_cast<int>(bundles));
    const auto configured = migration(scratch);
    (void)configured.migrateAll();  // create and touch everything once before timing
    std::vector<std::uint8_t> plist(4096);
    const std::string root = (scratch.root / "Applications").string();
    const std::string recovery = (scratch.root / "Recovery").string();
    bool failed = false;
    bench::runInterleaved(
        static_cast<int>(rounds), "migration over clean bundles", bundles,
        [&] { failed = !migrateOnce(configured, static_cast<std::size_t>(bundles)) || failed; },
        [&] { floorValidateAndLookUp(scratch, root, recovery, plist); });
    if (failed) {
      std::fprintf(stderr, "unexpected migration results at %lld bundles\n", static_cast<long long>(bundles));
      bench::printSummary();
      return 1;
    }
  }
  bench::printSummary();
  return 0;
}
