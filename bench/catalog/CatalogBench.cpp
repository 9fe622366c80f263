// Preparing a catalog theme of 200 icons of about 512 KiB each from the local HTTPS test server (download six at
// a time, verify every digest, commit all images to a fresh library), printed beside its floor measured in the
// same run, interleaved round by round: curl(1) fetching the same 200 URLs with --parallel --parallel-max 6 into
// files, then each file read, its SHA-256 taken and its bytes written durably into a fresh folder (write,
// fsync, rename, one folder fsync at the end): the download, the digest and the writes the preparation cannot
// do without.
//
// Run: build/<config>/bench/catalog/catalog_bench   (needs python3 and openssl for the server, curl for its floor)
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <sys/wait.h>

#include "CatalogTestSupport.h"
#include "catalog/MarketplaceStore.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

namespace {

using namespace quillet;
using namespace quillet::catalog;
using catalog::testsupport::CatalogServer;

constexpr int kIcons = 200;
constexpr int kRounds = 3;

struct Theme {
  std::vector<RemoteIcon> icons;
  std::vector<platform::Bytes> images;  // pre-touched: read once after generation
  std::string curlConfig;               // one url/output pair per icon, into downloadDirectory
  std::filesystem::path downloadDirectory;
  std::int64_t totalBytes = 0;
};

CatalogServer& server() { return CatalogServer::shared(); }

// 256 x 512 pixels of noise: a PNG of a little over 512 KiB.
const Theme& theme() {
  static const Theme made = [] {
    Theme theme;
    static quillet::testsupport::ScopedTempDir configDirectory("quillet-bench");
    for (int i = 0; i < kIcons; ++i) {
      platform::Bytes image = catalog::testsupport::makeImage(256, 512, static_cast<std::uint32_t>(i + 1), true);
      const std::string path = "/api/theme/icon-" + std::to_string(i) + ".png";
      server().routeBytes(path, image);
      RemoteIcon icon;
      icon.id = i;
      icon.name = "Icon " + std::to_string(i);
      icon.downloadUrl = path.substr(4);  // relative to the base URL ".../api"
      icon.thumbnailUrl = "/icons/" + std::to_string(i) + "/thumbnail";
      icon.themeId = 1;
      icon.assetSHA256 = platform::sha256Hex(image);
      theme.curlConfig += "url = \"" + server().url(path) + "\"\noutput = \"" +
                          (configDirectory.path() / "download" / ("icon-" + std::to_string(i) + ".png")).string() + "\"\n";
      theme.totalBytes += static_cast<std::int64_t>(image.size());
      theme.icons.push_back(std::move(icon));
      theme.images.push_back(std::move(image));
    }
    const std::string configPath = (configDirectory.path() / "urls.conf").string();
    std::ofstream(configPath) << theme.curlConfig;
    std::ofstream(configDirectory.path() / "ca.pem") << server().authorityPEM();
    theme.curlConfig = configPath;
    theme.downloadDirectory = configDirectory.path() / "download";
    return theme;
  }();
  return made;
}

void prepareTheme(benchmark::State& state) {
  const Theme& input = theme();
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  std::shared_ptr<NetworkService> network(catalog::testsupport::makeService(*main).release());
  MarketplaceStore store(network, {}, false, nullptr, main.get());
  for (auto _ : state) {
    state.PauseTiming();
    quillet::testsupport::ScopedTempDir root("quillet-bench-library");
    platform::UserDefaults defaults("orvex.Quillet", root.path() / "Preferences");
    library::IconStorage::Options options;
    options.customIconsDirectory = root.path() / "IconAssets";
    options.libraryDirectory = root.path() / "IconLibrary";
    options.legacyAssetDirectories = std::vector<std::filesystem::path>{};
    options.startsBackgroundMaintenance = false;
    options.applicationSupportDirectory = root.path() / "Support";
    options.homeDirectory = root.path() / "home";
    library::IconStorage storage(options, defaults);
    state.ResumeTiming();
    auto outcome = catalog::testsupport::runToEnd(
        *main, store.prepareThemeAssets(input.icons, storage,
                                        library::MarketplaceIconInstallPolicy::themeAsset({1, 1, std::string(64, 'a')}),
                                        MarketplaceStore::kThemeAssetBudget));
    if (!outcome.value || !*outcome.value || (*outcome.value)->size() != kIcons) {
      state.SkipWithError("the theme was not prepared");
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < 40; ++i) main->runPending();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * input.totalBytes);
}

void floorFetchDigestWrite(benchmark::State& state) {
  const Theme& input = theme();
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl(1) is not installed");
    return;
  }
  const std::string ca = (std::filesystem::path(input.curlConfig).parent_path() / "ca.pem").string();
  const std::string command = "curl --parallel --parallel-max 6 -s -S --fail --cacert '" + ca + "' -K '" +
                              input.curlConfig + "'";
  for (auto _ : state) {
    state.PauseTiming();
    quillet::testsupport::ScopedTempDir root("quillet-bench-floor");
    std::filesystem::remove_all(input.downloadDirectory);
    std::filesystem::create_directories(input.downloadDirectory);
    const int directory = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    for (int i = 0; i < kIcons; ++i) {
      const std::string name = "icon-" + std::to_string(i) + ".png";
      std::ifstream in(input.downloadDirectory / name, std::ios::binary);
      const platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (platform::sha256Hex(bytes) != input.icons[static_cast<std::size_t>(i)].assetSHA256) {
        state.SkipWithError("a download differs");
        return;
      }
      const std::string temporary = library::writeTemporaryFile(platform::ByteView(bytes), name, directory);
      ::renameat(directory, temporary.c_str(), directory, name.c_str());
    }
    ::fsync(directory);
    state.PauseTiming();
    ::close(directory);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * input.totalBytes);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  theme();  // the server and the images are made before anything is timed
  for (int round = 1; round <= kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("PrepareTheme200x512KiB" + suffix).c_str(), prepareTheme)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(("Floor_CurlDigestWrite" + suffix).c_str(), floorFetchDigestWrite)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
