// Rendering the replacement store units of one application (the ten icns slots IconServices asks for: 16 to
// 512 points at scales 1 and 2) from one --source=1024 (the default) square image, beside
//   the floor: the same ten resamplings into RGBA buffers, nothing else (no IconServices, no proof, no unit),
//   the two alternating in every iteration;
//   libvips: `vips thumbnail` producing the same ten sizes from the same image (one process per size, as a
//   caller of the tool would run it); skipped with a message when vips is not installed.
// Run through bench/iconservices/run-bench.sh (repetitions interleaved with vips's; --source=N passes through).
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "iconservices/BridgeInternal.h"
#include "iconservices/KavroIconServicesBridge.h"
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
  QImage source;
  std::filesystem::path sourcePNG;
  std::vector<std::pair<int, int>> slots;  // pixel size, scale

  explicit Environment(int side) {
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
    source = QImage(side, side, QImage::Format_RGBA8888);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        source.setPixel(x, y, qRgba(x * 256 / side, y * 256 / side, (x ^ y) & 0xFF, 255));
    sourcePNG = root / "source.png";
    source.save(QString::fromStdString(sourcePNG.string()), "PNG");
    for (const auto& d : sim::icnsDescriptors())
      slots.emplace_back(static_cast<int>(d.width * d.scale), static_cast<int>(d.scale));
  }
  ~Environment() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// One environment a run (the platform root is set in this process's environment), of the source size asked.
Environment& environment(int side) {
  static Environment instance(side);
  return instance;
}

// The bridge's units beside the floor (the ten resamplings into pre-touched RGBA buffers), alternating in every
// iteration.
void BM_BridgeRendersOneApplicationsUnitsBesideFloor(benchmark::State& state) {
  auto& env = environment(static_cast<int>(state.range(0)));
  const BridgeImage image(env.source);
  const std::vector<std::string> target{"com.example.target"};
  platform::Error error;
  if (!KavroIconServicesBridge::replacementStoreUnitsForImage(&image, target, &error)) {  // warm: snapshot, units
    state.SkipWithError(error.description.c_str());
    return;
  }
  const QImage source = env.source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const auto& [pixels, scale] : env.slots) buffers.emplace_back(static_cast<std::size_t>(pixels) * pixels * 4, 1);
  std::size_t bytes = 0;
  bool failed = false;
  quillet::bench::Interleaving pair("render one application's units", state.range(0));
  for (auto _ : state) {
    state.SetIterationTime(pair.operation([&] {
      auto units = KavroIconServicesBridge::replacementStoreUnitsForImage(&image, target, &error);
      if (!units) {
        failed = true;
        return;
      }
      bytes = 0;
      for (const auto& [uuid, unit] : *units) bytes += unit.size();
      benchmark::DoNotOptimize(units);
    }));
    if (failed) {
      state.SkipWithError(error.description.c_str());
      break;
    }
    pair.floor([&] {
      for (std::size_t i = 0; i < env.slots.size(); ++i) {
        const int pixels = env.slots[i].first;
        const QImage scaled = source.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        std::memcpy(buffers[i].data(), scaled.constBits(), buffers[i].size());
      }
      benchmark::DoNotOptimize(buffers);
    });
  }
  pair.report(state);
  state.counters["bytes"] = static_cast<double>(bytes);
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
  auto& env = environment(static_cast<int>(state.range(0)));
  if (!haveVips()) {
    state.SkipWithError("vips is not installed (Debian package libvips-tools)");
    return;
  }
  const std::string output = (env.root / "thumbnail.v").string();
  for (auto _ : state) {
    for (const auto& [pixels, scale] : env.slots) {
      if (runVips(env.sourcePNG.string(), output, pixels) != 0) {
        state.SkipWithError("vips thumbnail failed");
        return;
      }
    }
  }
}

}  // namespace

// One source size a run (--source=1024, the default; --source=2048 has four times the pixels): the simulated
// platform's root is fixed for the process.
int main(int argc, char** argv) {
  const auto side = quillet::bench::takeSizes(argc, argv, "source", {1024}).front();
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    benchmark::RegisterBenchmark("BM_BridgeRendersOneApplicationsUnitsBesideFloor",
                                 BM_BridgeRendersOneApplicationsUnitsBesideFloor)
        ->Arg(side)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
    benchmark::RegisterBenchmark("BM_VipsThumbnailTenSlots", BM_VipsThumbnailTenSlots)
        ->Arg(side)->Unit(benchmark::kMillisecond)->UseRealTime();
  });
}
