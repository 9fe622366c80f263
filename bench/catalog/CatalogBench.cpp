// Preparing a catalog theme of --icons=100,200,400 icons (the defaults; a theme
// holds at most 256 MiB) of about 512 KiB each from the local HTTPS test server (download six at
// a time, verify every digest, commit all images to a fresh library), printed beside its floor measured in the
// same run, interleaved round by round: curl(1) fetching the same 200 URLs with --parallel --parallel-max 6 into
// files, then each file read, its SHA-256 taken and its bytes written durably into a fresh folder (write,
// fsync, rename, one folder fsync at the end): the download, the digest and the writes the preparation cannot
// do without.
//
// Medians of three rounds; the floor's time per sync is printed beside each ratio.
// Run: build/<config>/bench/catalog/catalog_bench   (needs python3 and openssl for the server, curl for its floor)
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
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

constexpr int kRounds = 3;

struct Theme {
  std::vector<RemoteIcon> icons;
  std::vector<platform::Bytes> images;  // pre-touched: read once after generation
  std::string curlConfig;               // one url/output pair per icon, into downloadDirectory
  std::filesystem::path downloadDirectory;
  std::int64_t totalBytes = 0;
};

CatalogServer& server() { return CatalogServer::shared(); }

// `icons` pictures of 256 x 512 pixels of noise: PNGs of a little over 512 KiB.
const Theme& theme(int icons) {
  static std::map<int, Theme> themes;
  static std::vector<std::unique_ptr<quillet::testsupport::ScopedTempDir>> folders;
  if (themes.count(icons)) return themes[icons];
  Theme& made = themes[icons];
  made = [icons] {
    Theme theme;
    folders.push_back(std::make_unique<quillet::testsupport::ScopedTempDir>("quillet-bench"));
    const quillet::testsupport::ScopedTempDir& configDirectory = *folders.back();
    for (int i = 0; i < icons; ++i) {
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

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One preparation into a fresh library; returns its seconds (the library's making and the main executor's
// remaining work after it are not timed), or a negative number when it failed.
double prepareTheme(const Theme& input, platform::ManualMainExecutor& main, MarketplaceStore& store) {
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
  const auto start = Clock::now();
  auto outcome = catalog::testsupport::runToEnd(
      main, store.prepareThemeAssets(input.icons, storage,
                                     library::MarketplaceIconInstallPolicy::themeAsset({1, 1, std::string(64, 'a')}),
                                     MarketplaceStore::kThemeAssetBudget));
  const double seconds = since(start);
  if (!outcome.value || !*outcome.value || (*outcome.value)->size() != input.icons.size()) return -1;
  for (int i = 0; i < 40; ++i) main.runPending();
  return seconds;
}

// The floor once into a fresh folder; returns its seconds, or a negative number when it failed.
double floorFetchDigestWrite(const Theme& input) {
  const std::string ca = (std::filesystem::path(input.curlConfig).parent_path() / "ca.pem").string();
  const std::string command = "curl --parallel --parallel-max 6 -s -S --fail --cacert '" + ca + "' -K '" +
                              input.curlConfig + "'";
  quillet::testsupport::ScopedTempDir root("quillet-bench-floor");
  std::filesystem::remove_all(input.downloadDirectory);
  std::filesystem::create_directories(input.downloadDirectory);
  const int directory = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  for (std::size_t i = 0; i < input.icons.size(); ++i) {
    const std::string name = "icon-" + std::to_string(i) + ".png";
    std::ifstream in(input.downloadDirectory / name, std::ios::binary);
    const platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (platform::sha256Hex(bytes) != input.icons[i].assetSHA256) return -1;
    const std::string temporary = library::writeTemporaryFile(platform::ByteView(bytes), name, directory);
    ::renameat(directory, temporary.c_str(), directory, name.c_str());
  }
  ::fsync(directory);
  const double seconds = since(start);
  ::close(directory);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  const auto sizes = quillet::bench::takeSizes(argc, argv, "icons", {100, 200, 400});
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "curl(1) is not installed: the floor needs it\n");
    return 1;
  }
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  std::shared_ptr<NetworkService> network(catalog::testsupport::makeService(*main).release());
  MarketplaceStore store(network, {}, false, nullptr, main.get());
  for (const auto icons : sizes) {
    const Theme& input = theme(static_cast<int>(icons));  // the server and the images are made before timing
    bool failed = false;
    const auto checked = [&failed](double seconds) {
      failed = failed || seconds < 0;
      return seconds;
    };
    const auto figures = quillet::bench::runInterleaved(
        kRounds, "prepare theme of 512 KiB icons", icons, [&] { return checked(prepareTheme(input, *main, store)); },
        [&] { return checked(floorFetchDigestWrite(input)); });
    if (failed) {
      std::fprintf(stderr, "the preparation or its floor failed at %lld icons\n", static_cast<long long>(icons));
      quillet::bench::printSummary();
      return 1;
    }
    std::printf("%lld icons: %.1f MB a round\n", static_cast<long long>(icons), input.totalBytes / 1e6);
    (void)figures;
  }
  quillet::bench::printSummary();
  return 0;
}
