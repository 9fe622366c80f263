// One legacy item clean-up run over 200 flagged files with 4 attributes each (captures, the recovery
// transaction with its blobs, postimages and manifest rewrites, the workspace's removal, the proofs), printed
// beside its floor: the same number of atomic writes of the same bytes (write, fsync, rename, directory fsync),
// taken from a transaction the engine wrote, with the bytes in memory before timing. The two alternate
// (rounds 0 and 1 of each) in one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
constexpr int kFiles = 200;

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillet-legacy-bench-" + platform::makeUUIDString());
    for (const char* name : {"Desktop", "Documents", "Downloads", "Applications"}) fs::create_directories(root / "home" / name);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::vector<std::string> makeItems(int round) const {
    std::vector<std::string> paths;
    const fs::path folder = root / "home" / "Desktop" / ("round-" + std::to_string(round));
    fs::create_directories(folder);
    platform::Bytes info(32, 0);
    info[0] = 'T';
    info[8] = 0x04;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = (folder / ("file-" + std::to_string(i))).string();
      std::ofstream(path) << i;
      platform::xattr::set(path, "com.apple.FinderInfo", info);
      platform::xattr::set(path, "com.apple.ResourceFork", platform::Bytes(2048, static_cast<std::uint8_t>(i)));
      platform::xattr::set(path, "own.a", platform::Bytes(64, 'a'));
      platform::xattr::set(path, "own.b", platform::Bytes(16, 'b'));
      paths.push_back(path);
    }
    return paths;
  }
  fs::path root;
};

legacy::CleanupRunResult runCleanup(const Scratch& scratch, const std::vector<std::string>& paths, int round) {
  platform::Workspace workspace(scratch.root / "side");
  legacy::LegacyFinderItemCleanupCoordinator coordinator(
      std::set<std::string>(paths.begin(), paths.end()), {{"bench", paths}}, scratch.root / "home",
      scratch.root / ("recovery-" + std::to_string(round)), ::geteuid(), std::vector<legacy::AppearanceStoreConfiguration>{},
      [&workspace](const std::string& path) { return workspace.setIcon(std::nullopt, path); }, {});
  coordinator.setClassifier([](const std::string& path) {
    rules::RuleTarget target;
    target.url = path;
    target.kind.value = rules::RuleTargetKind::File{};
    return target;
  });
  return coordinator.run();
}

void BM_CleanupRun(benchmark::State& state) {
  Scratch scratch;
  if (!platform::xattr::isSupported(scratch.root.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> paths = scratch.makeItems(round);
    state.ResumeTiming();
    const legacy::CleanupRunResult result = runCleanup(scratch, paths, round++);
    if (legacy::countCleanedItemEntries(result.entries) != kFiles) {
      state.SkipWithError("the clean-up did not clean every file");
      return;
    }
  }
  state.counters["files"] = kFiles;
}

// The floor: every file of a transaction the engine wrote, written atomically once, and the final manifest as
// often as the run rewrites it (once prepared, once per postimage, three state changes).
void BM_FloorAtomicWrites(benchmark::State& state) {
  Scratch scratch;
  if (!platform::xattr::isSupported(scratch.root.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  const legacy::CleanupRunResult reference = runCleanup(scratch, scratch.makeItems(0), 0);
  if (!reference.recoveryDirectoryPath) {
    state.SkipWithError("no transaction to copy");
    return;
  }
  std::vector<std::pair<std::string, platform::Bytes>> files;
  platform::Bytes manifest;
  for (const auto& entry : fs::directory_iterator(*reference.recoveryDirectoryPath)) {
    std::ifstream in(entry.path(), std::ios::binary);
    platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (entry.path().filename() == "manifest.json") manifest = bytes;
    else files.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  const int manifestWrites = 1 + kFiles + 3;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path directory = scratch.root / ("floor-" + std::to_string(round++));
    fs::create_directories(directory);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    for (const auto& [name, bytes] : files) library::writeFileAtomically(platform::ByteView(bytes), name, fd);
    for (int i = 0; i < manifestWrites; ++i) library::writeFileAtomically(platform::ByteView(manifest), "manifest.json", fd);
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files.size());
}

BENCHMARK(BM_CleanupRun)->Unit(benchmark::kMillisecond)->Iterations(2)->Name("CleanupRun/round0");
BENCHMARK(BM_FloorAtomicWrites)->Unit(benchmark::kMillisecond)->Iterations(2)->Name("FloorAtomicWrites/round0");
BENCHMARK(BM_CleanupRun)->Unit(benchmark::kMillisecond)->Iterations(2)->Name("CleanupRun/round1");
BENCHMARK(BM_FloorAtomicWrites)->Unit(benchmark::kMillisecond)->Iterations(2)->Name("FloorAtomicWrites/round1");

}  // namespace

BENCHMARK_MAIN();
