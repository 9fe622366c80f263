// One legacy item clean-up run over --files=200,800,3200 flagged files (the defaults) with 4 attributes each (captures, the recovery
// transaction with its blobs, postimages and manifest rewrites, the workspace's removal, the proofs), beside its
// floor, interleaved round by round (each round: a run over fresh items, then the floor over other fresh items).
// The floor is the work the clean-up cannot do without, not a copy of its design: every file of a transaction
// the engine wrote written atomically once (write, fsync, rename, directory fsync) with the bytes in memory
// before timing, the manifest before the first item changes, after every cleaned item (the recovery transaction
// records each postimage in the manifest, rewritten whole: its size grows from the prepared manifest's to the
// final one's, item by item) and at the end, and on every item the custom-icon flag cleared and its picture
// removed, each synced; and every item read once before the transaction (its preimage: its status and every
// attribute, the bytes the transaction archives) and once after it is cleared (its postimage, which the manifest
// records): the run cannot learn either without reading the item. Reported: the run's median, "floorMs" (the
// floor's median), "ratio" and "floorSyncMs" (the floor's time per fsync), also printed at the end.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <algorithm>
#include <chrono>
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

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillet-legacy-bench-" + platform::makeUUIDString());
    for (const char* name : {"Desktop", "Documents", "Downloads", "Applications"}) fs::create_directories(root / "home" / name);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::vector<std::string> makeItems(int round, int kFiles) const {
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

// The floor over fresh items, with the transaction's files in memory.
struct FloorInput {
  std::vector<std::pair<std::string, platform::Bytes>> files;
  platform::Bytes manifest;
  std::size_t preparedManifestBytes = 0;  // the manifest before any postimage was recorded
};

// One read of the open item: its status and every attribute's value; returns the bytes read.
std::size_t readItem(int itemFd) {
  struct stat status {};
  ::fstat(itemFd, &status);
  std::size_t bytes = static_cast<std::size_t>(status.st_size);
  for (const std::string& name : platform::xattr::list(itemFd)) {
    if (const std::optional<platform::Bytes> value = platform::xattr::get(itemFd, name)) bytes += value->size();
  }
  return bytes;
}

void runFloor(const Scratch& scratch, const FloorInput& input, const std::vector<std::string>& items, int round) {
  std::size_t read = 0;
  for (const std::string& item : items) {  // the preimages
    const int itemFd = ::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    read += readItem(itemFd);
    ::close(itemFd);
  }
  const fs::path directory = scratch.root / ("floor-" + std::to_string(round));
  fs::create_directories(directory);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  library::writeFileAtomically(platform::ByteView(input.manifest), "manifest.json", fd);
  for (const auto& [name, bytes] : input.files) library::writeFileAtomically(platform::ByteView(bytes), name, fd);
  platform::Bytes cleared(32, 0);
  cleared[0] = 'T';
  const std::size_t growth = input.manifest.size() - std::min(input.manifest.size(), input.preparedManifestBytes);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    const int itemFd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
    platform::xattr::set(itemFd, "com.apple.FinderInfo", cleared);
    ::fsync(itemFd);
    platform::xattr::remove(itemFd, "com.apple.ResourceFork");
    ::fsync(itemFd);
    read += readItem(itemFd);  // the postimage
    ::close(itemFd);
    const std::size_t bytes = input.preparedManifestBytes + growth * (i + 1) / items.size();
    library::writeFileAtomically(platform::ByteView(input.manifest.data(), bytes), "manifest.json", fd);
  }
  library::writeFileAtomically(platform::ByteView(input.manifest), "manifest.json", fd);
  ::close(fd);
  benchmark::DoNotOptimize(read);
}

void BM_CleanupRunBesideFloor(benchmark::State& state) {
  const int kFiles = static_cast<int>(state.range(0));
  Scratch scratch;
  if (!platform::xattr::isSupported(scratch.root.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  // The floor's bytes: a transaction the engine wrote, taken before timing.
  int round = 0;
  const legacy::CleanupRunResult reference = runCleanup(scratch, scratch.makeItems(round, kFiles), round);
  ++round;
  if (!reference.recoveryDirectoryPath) {
    state.SkipWithError("no transaction to copy");
    return;
  }
  FloorInput input;
  for (const auto& entry : fs::directory_iterator(*reference.recoveryDirectoryPath)) {
    std::ifstream in(entry.path(), std::ios::binary);
    platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (entry.path().filename() == "manifest.json") {
      legacy::Manifest prepared = legacy::manifestFromJSON(nlohmann::json::parse(bytes.begin(), bytes.end()));
      for (auto& item : prepared.items) item.postimage.reset();
      prepared.state = legacy::TransactionState::prepared;
      prepared.completedAt.reset();
      input.preparedManifestBytes = legacy::encodeRecoveryJSON(legacy::toJSON(prepared)).size();
      input.manifest = bytes;
    }
    else input.files.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  quillet::bench::Interleaving pair("legacy clean-up run", kFiles);
  for (auto _ : state) {
    const std::vector<std::string> runItems = scratch.makeItems(round, kFiles);
    legacy::CleanupRunResult result;
    state.SetIterationTime(pair.operation([&] { result = runCleanup(scratch, runItems, round); }));
    ++round;
    if (legacy::countCleanedItemEntries(result.entries) != static_cast<std::size_t>(kFiles)) {
      state.SkipWithError("the clean-up did not clean every file");
      return;
    }
    const std::vector<std::string> floorItems = scratch.makeItems(round, kFiles);
    pair.floor([&] { runFloor(scratch, input, floorItems, round); });
    ++round;
  }
  const auto figures = pair.report(state);
  state.counters["files"] = kFiles;
  state.counters["runMs"] = 1000 * figures.operationSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = quillet::bench::takeSizes(argc, argv, "files", {200, 800, 3200});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_CleanupRunBesideFloor", BM_CleanupRunBesideFloor)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  });
}
