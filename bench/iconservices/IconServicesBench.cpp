// Rendering the replacement store units of one application (the ten icns slots IconServices asks for: 16 to
// 512 points at scales 1 and 2) from one square image of --source=1024,2048,4096 pixels a side (the defaults),
// beside
//   the floor: what the request cannot do without, once each: the user's image premultiplied for drawing; the
//   ten resamplings of it, each written with its 48-byte header into fresh unit bytes keyed by its UUID (the
//   bytes the caller is handed: the ~6.9 MB of a request);
//   the 48-byte header read of each live unit (open, fstat, pread, close) and the final presence check of each
//   (lstat); and one 20 ms pause, the one the bridge makes between two lookup passes of the bundle-URL icon
//   (a secondary icon's UUID is taken only when two consecutive passes agree);
//   the two alternating in every iteration. A second line, "... less the convergence pauses", takes the time
//   spent in those pauses out of both (the bridge's own pauses are timed through its pause hook), which leaves
//   the CPU work of the two side by side;
//   libvips: `vips thumbnail` producing the same ten sizes from the same image (one process per size, as a
//   caller of the tool would run it); skipped with a message when vips is not installed.
// The floor makes no sync (the request writes no file: the daemon installs the units later), so its sync latency
// line says so.
// Run through bench/iconservices/run-bench.sh (repetitions interleaved with vips's; --source=N,M passes through).
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "iconservices/BridgeInternal.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/MainBundle.h"
#include "platform/iconservices/SimulatedIconServices.h"

using namespace quillet;
namespace sim = platform::iconservices;
using iconservices::BridgeImage;
using iconservices::KavroIconServicesBridge;

namespace {

struct Environment {
  std::filesystem::path root;
  std::shared_ptr<platform::objc::Runtime> runtime;
  std::shared_ptr<sim::SimulatedIconServices> world;
  std::vector<std::pair<int, int>> slots;  // pixel size, scale
  std::map<int, QImage> sources;           // by side
  std::map<int, std::filesystem::path> sourcePNGs;

  Environment() {
    char pattern[] = "/tmp/quillet-iconservices-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "system");
    std::filesystem::create_directories(root / "user");
    ::setenv("QUILLET_PLATFORM_ROOT", (root / "system").c_str(), 1);
    ::setenv("QUILLET_USER_LIBRARY", (root / "user").c_str(), 1);
    platform::MainBundleInfo info;
    info.identifier = "orvex.Quillet";
    platform::MainBundle::setInfoForTesting(info);
    runtime = std::make_shared<platform::objc::Runtime>();
    platform::objc::Runtime::installShared(runtime);
    world = sim::SimulatedIconServices::open(runtime, platform::Paths::fromEnvironment());
    world->addApplication({"com.example.viewer", "Viewer", {{{"com.example.document"}, std::nullopt}}, false});
    world->addApplication({"com.example.target", "Target", {}, false});
    for (const auto& d : sim::icnsDescriptors())
      slots.emplace_back(static_cast<int>(d.width * d.scale), static_cast<int>(d.scale));
  }
  ~Environment() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  const QImage& source(int side) {
    auto found = sources.find(side);
    if (found != sources.end()) return found->second;
    QImage image(side, side, QImage::Format_RGBA8888);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        image.setPixel(x, y, qRgba(x * 256 / side, y * 256 / side, (x ^ y) & 0xFF, 255));
    return sources.emplace(side, std::move(image)).first->second;
  }
  const std::filesystem::path& sourcePNG(int side) {
    auto found = sourcePNGs.find(side);
    if (found != sourcePNGs.end()) return found->second;
    const auto path = root / ("source-" + std::to_string(side) + ".png");
    source(side).save(QString::fromStdString(path.string()), "PNG");
    return sourcePNGs.emplace(side, path).first->second;
  }
};

// One environment a run (the platform root is set in this process's environment), with a source of each size.
Environment& environment() {
  static Environment instance;
  return instance;
}

// The bridge's pauses between lookup passes, timed: each sleeps the bridge's own 20 ms.
std::atomic<std::int64_t> pausedNanoseconds{0};
void timedPause() {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pausedNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}
double pausedSeconds() { return static_cast<double>(pausedNanoseconds.load()) / 1e9; }

// The 48-byte header read of a live unit, as the request makes it before drawing the unit.
void readLiveHeader(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  std::uint8_t header[48];
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) benchmark::DoNotOptimize(::pread(fd, header, sizeof header, 0));
  ::close(fd);
  benchmark::DoNotOptimize(header);
}

// The bridge's units beside the floor, alternating in every iteration.
void BM_BridgeRendersOneApplicationsUnitsBesideFloor(benchmark::State& state) {
  auto& env = environment();
  const int side = static_cast<int>(state.range(0));
  const BridgeImage image(env.source(side));
  const std::vector<std::string> target{"com.example.target"};
  platform::Error error;
  iconservices::detail::setPauseForTesting(timedPause);
  auto warm = KavroIconServicesBridge::replacementStoreUnitsForImage(&image, target, &error);  // snapshot, units
  if (!warm || warm->size() != env.slots.size()) {
    state.SkipWithError(warm ? "the request did not hold one unit per slot" : error.description.c_str());
    return;
  }
  // The floor's units go under the request's UUIDs, the smallest slot to the smallest unit.
  std::vector<std::pair<std::size_t, std::string>> bySize;
  for (const auto& [uuid, unit] : *warm) bySize.emplace_back(unit.size(), uuid);
  std::sort(bySize.begin(), bySize.end());
  std::vector<std::size_t> slotOrder(env.slots.size());
  for (std::size_t i = 0; i < slotOrder.size(); ++i) slotOrder[i] = i;
  std::sort(slotOrder.begin(), slotOrder.end(), [&](std::size_t a, std::size_t b) { return env.slots[a].first < env.slots[b].first; });
  std::vector<std::string> uuids(env.slots.size());
  std::vector<std::filesystem::path> livePaths(env.slots.size());
  const auto store = iconservices::detail::storeDirectoryOnDisk();
  for (std::size_t i = 0; i < slotOrder.size(); ++i) {
    uuids[slotOrder[i]] = bySize[i].second;
    livePaths[slotOrder[i]] = store / (bySize[i].second + ".isdata");
  }
  warm.reset();

  std::size_t bytes = 0, floorBytes = 0;
  bool failed = false;
  quillet::bench::Interleaving pair("render one application's units", side);
  quillet::bench::Interleaving work("render one application's units less the convergence pauses", side);
  for (auto _ : state) {
    const double pausedBefore = pausedSeconds();
    const double operation = pair.operation([&] {
      auto units = KavroIconServicesBridge::replacementStoreUnitsForImage(&image, target, &error);
      if (!units) {
        failed = true;
        return;
      }
      bytes = 0;
      for (const auto& [uuid, unit] : *units) bytes += unit.size();
      benchmark::DoNotOptimize(units);
    });
    const double operationPauses = pausedSeconds() - pausedBefore;
    state.SetIterationTime(operation);
    if (failed) {
      state.SkipWithError(error.description.c_str());
      break;
    }
    double floorPause = 0;
    const double floor = pair.floor([&] {
      std::map<std::string, platform::Bytes> units;  // handed back fresh, as the request's are
      // The user's image, premultiplied once for drawing (as the request converts it).
      const QImage source = env.source(side).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
      for (const auto& path : livePaths) readLiveHeader(path);
      for (std::size_t i = 0; i < env.slots.size(); ++i) {
        const auto [pixels, scale] = env.slots[i];
        const QImage scaled = source.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        platform::storeunit::UnitImage header;
        header.scale = static_cast<std::uint32_t>(scale);
        header.logicalWidth = static_cast<float>(pixels / scale);
        header.logicalHeight = header.logicalWidth;
        platform::Bytes unit = platform::storeunit::makeTahoeFlatUnit(header);
        const std::size_t pixelBytes = static_cast<std::size_t>(pixels) * pixels * 4;
        platform::storeunit::writeWord(unit, 4, static_cast<std::uint32_t>(pixelBytes));
        unit.reserve(unit.size() + pixelBytes);
        unit.insert(unit.end(), scaled.constBits(), scaled.constBits() + pixelBytes);
        units.emplace(uuids[i], std::move(unit));
      }
      for (const auto& path : livePaths) {
        struct stat status {};
        benchmark::DoNotOptimize(::lstat(path.c_str(), &status));
      }
      const double before = pausedSeconds();
      timedPause();
      floorPause = pausedSeconds() - before;
      floorBytes = 0;
      for (const auto& [uuid, unit] : units) floorBytes += unit.size();
      benchmark::DoNotOptimize(units);
    });
    work.operation([&] { return operation - operationPauses; });
    work.floor([&] { return floor - floorPause; });
  }
  iconservices::detail::setPauseForTesting(nullptr);
  pair.report(state);
  work.record();
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["floorBytes"] = static_cast<double>(floorBytes);
}

bool haveVips() { return std::system("command -v vips >/dev/null 2>&1") == 0; }

int runVips(const std::string& input, const std::string& output, int size) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string width = std::to_string(size);
    ::execlp("vips", "vips", "thumbnail", input.c_str(), output.c_str(), width.c_str(), "--height", width.c_str(),
             "--size", "force", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// libvips producing the same ten sizes from the same image (vips's own format, no PNG encoding).
void BM_VipsThumbnailTenSlots(benchmark::State& state) {
  auto& env = environment();
  const std::string input = env.sourcePNG(static_cast<int>(state.range(0))).string();
  if (!haveVips()) {
    state.SkipWithError("vips is not installed (Debian package libvips-tools)");
    return;
  }
  const std::string output = (env.root / "thumbnail.v").string();
  for (auto _ : state) {
    for (const auto& [pixels, scale] : env.slots) {
      if (runVips(input, output, pixels) != 0) {
        state.SkipWithError("vips thumbnail failed");
        return;
      }
    }
  }
}

}  // namespace

// --source=1024,2048,4096 (the defaults): the sides of the square source image, one run of each benchmark per side.
int main(int argc, char** argv) {
  const auto sides = quillet::bench::takeSizes(argc, argv, "source", {1024, 2048, 4096});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto side : sides)
      benchmark::RegisterBenchmark("BM_BridgeRendersOneApplicationsUnitsBesideFloor",
                                   BM_BridgeRendersOneApplicationsUnitsBesideFloor)
          ->Arg(side)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
    for (const auto side : sides)
      benchmark::RegisterBenchmark("BM_VipsThumbnailTenSlots", BM_VipsThumbnailTenSlots)
          ->Arg(side)->Unit(benchmark::kMillisecond)->UseRealTime();
  });
}
