// Apply and restore of custom icons on 1,000 files of one folder through IconManager (backup capture, pixel
// digests, three state writes per apply and one per restore, the workspace's attribute writes), printed beside
// its floor: the same attribute writes and durable state-file writes (write, fsync, rename, folder fsync) done
// directly, with no checks and no images. The apply runs with a plain picture (argument 0) and with a detailed
// one (argument 1) whose PNG needs the workspace's side store on ext4.
#include <benchmark/benchmark.h>

#include <QImage>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "finder/IconManager.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"
#include "systemicons/FinderRoadsRestore.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;

// QUILLET_FINDER_BENCH_FILES overrides the count, e.g. for a short run under valgrind --tool=callgrind.
int fileCount() {
  static const int count = [] {
    const char* text = std::getenv("QUILLET_FINDER_BENCH_FILES");
    const int parsed = text ? std::atoi(text) : 0;
    return parsed > 0 ? parsed : 1000;
  }();
  return count;
}

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("quillet-finder-bench-" + platform::makeUUIDString());
    items = root / "items";
    fs::create_directories(items);
    for (int i = 0; i < fileCount(); ++i) std::ofstream(items / ("file-" + std::to_string(i) + ".txt")) << i;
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
  // Argument 0: a plain 64 x 64 picture; 1: a detailed 256 x 256 one, whose 512 x 512 PNG is too large for an
  // ext4 attribute and goes to the workspace's side store.
  const bool detailed = state.range(0) == 1;
  QImage image(detailed ? 256 : 64, detailed ? 256 : 64, QImage::Format_ARGB32);
  image.fill(qRgba(30, 120, 200, 255));
  if (detailed) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const unsigned v = static_cast<unsigned>((x * 2654435761u) ^ (y * 40503u));
        image.setPixel(x, y, qRgba(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, 255));
      }
    }
  }
  const std::string imagePath = (scratch.root / "icon.png").string();
  image.save(QString::fromStdString(imagePath), "PNG");

  finder::IconManager::Dependencies deps;
  deps.workspace = std::make_shared<platform::Workspace>(scratch.root / "side-store");
  deps.systemIcons = systemicons::makeSystemIconService(platform::Paths(scratch.root / "s", scratch.root / "L"));
  deps.backupDirectory = scratch.root / "FinderIconBackups";
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  auto manager = finder::IconManager::make(deps);
  for (auto _ : state) {
    for (int i = 0; i < fileCount(); ++i) {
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
  state.counters["files"] = fileCount();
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
    for (int i = 0; i < fileCount(); ++i) {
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
  state.counters["files"] = fileCount();
}

BENCHMARK(BM_ApplyAndRestoreThroughIconManager)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FloorDirectXattrWritesAndFsyncs)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
