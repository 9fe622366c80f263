// Apply and restore of custom icons on 1,000 files of one folder through IconManager (backup capture, pixel
// digests, three state writes per apply and one per restore, the workspace's attribute writes), printed beside
// its floor: the same attribute writes and durable state-file writes (write, fsync, rename, folder fsync) done
// directly, with no checks and no images.
#include <benchmark/benchmark.h>

#include <QImage>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "finder/IconManager.h"
#include "finder/SystemIconServiceStandIn.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;

constexpr int kFileCount = 1000;

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillet-finder-bench-" + platform::makeUUIDString());
    items = root / "items";
    fs::create_directories(items);
    for (int i = 0; i < kFileCount; ++i) std::ofstream(items / ("file-" + std::to_string(i) + ".txt")) << i;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root, items;
};

void BM_ApplyAndRestoreThroughIconManager(benchmark::State& state) {
  Scratch scratch;
  if (!platform::xattr::isSupported(scratch.items.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(qRgba(30, 120, 200, 255));
  const std::string imagePath = (scratch.root / "icon.png").string();
  image.save(QString::fromStdString(imagePath), "PNG");

  finder::IconManager::Dependencies deps;
  deps.workspace = std::make_shared<platform::Workspace>(scratch.root / "side-store");
  deps.systemIcons = std::make_shared<finder::SystemIconServiceStandIn>(platform::Paths(scratch.root / "s", scratch.root / "L"));
  deps.backupDirectory = scratch.root / "FinderIconBackups";
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  auto manager = finder::IconManager::make(deps);
  for (auto _ : state) {
    for (int i = 0; i < kFileCount; ++i) {
      const std::string target = (scratch.items / ("file-" + std::to_string(i) + ".txt")).string();
      bool ok = false;
      manager->applyIcon(imagePath, target, false, [&](bool result) { ok = result; });
      finder::IconManager::Result restored = platform::Error{};
      manager->restoreIcon(target, false, false, std::nullopt, false, nullptr,
                           finder::IconManager::ResultCompletion([&](finder::IconManager::Result r) { restored = r; }));
      if (!ok || restored) {
        state.SkipWithError("an apply or restore failed");
        return;
      }
    }
  }
  state.counters["files"] = kFileCount;
}

// The floor: per file two attribute sets and two removals, and four durable writes of a small state file.
void BM_FloorDirectXattrWritesAndFsyncs(benchmark::State& state) {
  Scratch scratch;
  if (!platform::xattr::isSupported(scratch.items.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  const fs::path states = scratch.root / "states";
  fs::create_directories(states);
  const int directory = ::open(states.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const platform::Bytes finderInfo = [] {
    platform::Bytes b(32, 0);
    b[8] = 0x04;
    return b;
  }();
  const platform::Bytes picture(2048, 0x5A);
  const std::string record(1024, 'r');
  for (auto _ : state) {
    for (int i = 0; i < kFileCount; ++i) {
      const std::string target = (scratch.items / ("file-" + std::to_string(i) + ".txt")).string();
      const std::string name = platform::sha256Hex(std::string_view(target)) + ".json";
      quillet::library::writeFileAtomically(platform::byteView(record), name, directory);
      quillet::library::writeFileAtomically(platform::byteView(record), name, directory);
      platform::xattr::set(target, platform::xattr::kResourceFork, picture);
      platform::xattr::set(target, platform::xattr::kFinderInfo, finderInfo);
      quillet::library::writeFileAtomically(platform::byteView(record), name, directory);
      platform::xattr::remove(target, platform::xattr::kResourceFork);
      platform::xattr::remove(target, platform::xattr::kFinderInfo);
      quillet::library::writeFileAtomically(platform::byteView(record), name, directory);
    }
  }
  ::close(directory);
  state.counters["files"] = kFileCount;
}

BENCHMARK(BM_ApplyAndRestoreThroughIconManager)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FloorDirectXattrWritesAndFsyncs)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
