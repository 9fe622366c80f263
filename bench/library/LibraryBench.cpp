// Benchmarks of the icon library store. Each figure is printed beside its floor, measured in the same run: the
// same number of bytes and files written with write + fsync + rename + directory fsync and nothing else.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "library/IconStorage.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace {

using namespace quillet;
using namespace quillet::library;

std::filesystem::path freshDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// The floor: one file written, synchronised, renamed into place, then the directory synchronised.
void floorWrite(int directoryFd, const std::string& name, const platform::Bytes& data, bool syncDirectory) {
  const std::string temporary = "." + name + ".tmp";
  const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count = ::write(fd, data.data() + done, data.size() - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  ::fsync(fd);
  ::close(fd);
  ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str());
  if (syncDirectory) ::fsync(directoryFd);
}

IconLibrarySnapshot snapshotWithIcons(std::size_t count, const std::filesystem::path& assets) {
  IconLibrarySnapshot snapshot;
  snapshot.revision = 1;
  for (std::size_t i = 0; i < count; ++i) {
    Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = "Icon number " + std::to_string(i);
    icon.iconSet = "custom";
    icon.localImageURLString = fileURLString((assets / (icon.stringId + ".png")).string());
    snapshot.icons.push_back(std::move(icon));
  }
  return snapshot;
}

IconStorage::Options optionsFor(const std::filesystem::path& root) {
  IconStorage::Options options;
  options.customIconsDirectory = root / "IconAssets";
  options.libraryDirectory = root / "IconLibrary";
  options.legacyAssetDirectories = std::vector<std::filesystem::path>{};
  options.startsBackgroundMaintenance = false;
  options.applicationSupportDirectory = root / "Support";
  options.homeDirectory = root / "home";
  return options;
}

std::uintmax_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Counts the writes of one file: each renames a temporary sibling ".<name>.XXXXXX" into place. The temporary
// names differ, so the kernel never merges two of these events into one.
class Replacements final {
 public:
  Replacements(const std::filesystem::path& directory, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), prefix_("." + name + ".") {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_FROM) < 0) std::abort();
  }
  ~Replacements() { ::close(fd_); }
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  std::size_t take() {
    std::size_t count = 0;
    alignas(inotify_event) char buffer[16384];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0 && std::string_view(event->name).starts_with(prefix_)) ++count;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
  std::string prefix_;
};

void BM_IconStorageSave(benchmark::State& state) {
  const auto root = freshDirectory();
  const auto count = static_cast<std::size_t>(state.range(0));
  platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
  std::filesystem::create_directories(root / "IconLibrary");
  std::filesystem::create_directories(root / "Preferences");
  {
    std::ofstream out(root / "IconLibrary" / "library-v1.json", std::ios::binary);
    const auto bytes = encodeSnapshot(snapshotWithIcons(count, root / "IconAssets"));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  IconStorage store(optionsFor(root), defaults);
  Replacements defaultsWrites(root / "Preferences", "orvex.Quillet.plist");
  defaultsWrites.take();
  for (auto _ : state) {
    if (!store.save()) state.SkipWithError("save failed");
  }
  const auto document = fileSize(root / "IconLibrary" / "library-v1.json");
  const auto plist = fileSize(root / "Preferences" / "orvex.Quillet.plist");
  const double writesPerSave =
      static_cast<double>(defaultsWrites.take()) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["documentBytes"] = static_cast<double>(document);
  state.counters["defaultsWritesPerSave"] = writesPerSave;
  state.counters["bytesPerSave"] = 2.0 * static_cast<double>(document) + writesPerSave * static_cast<double>(plist);
  std::filesystem::remove_all(root);
}

// The floor of one save: the backup and primary documents and one rewrite of the user-defaults file (which
// holds the document's mirror and the icon list of earlier versions).
void BM_IconStorageSaveFloor(benchmark::State& state) {
  const auto root = freshDirectory();
  const auto count = static_cast<std::size_t>(state.range(0));
  // Measure the sizes a real save produces, then write exactly those.
  platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
  std::filesystem::create_directories(root / "IconLibrary");
  const auto bytes = encodeSnapshot(snapshotWithIcons(count, root / "IconAssets"));
  {
    std::ofstream out(root / "IconLibrary" / "library-v1.json", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  {
    IconStorage store(optionsFor(root), defaults);
    store.save();
  }
  const platform::Bytes document(fileSize(root / "IconLibrary" / "library-v1.json"), 'x');
  const platform::Bytes plist(fileSize(root / "Preferences" / "orvex.Quillet.plist"), 'y');
  const auto floorDir = root / "floor";
  std::filesystem::create_directories(floorDir);
  const int fd = ::open(floorDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    floorWrite(fd, "backup", document, true);
    floorWrite(fd, "primary", document, true);
    floorWrite(fd, "defaults", plist, true);
  }
  ::close(fd);
  state.counters["bytesPerSave"] = static_cast<double>(2 * document.size() + plist.size());
  std::filesystem::remove_all(root);
}

std::vector<DownloadedThemeAssetImport> themeAssets(std::size_t count, std::uint32_t salt) {
  std::vector<DownloadedThemeAssetImport> requests;
  for (std::size_t i = 0; i < count; ++i) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(qRgba(static_cast<int>(i & 255), static_cast<int>((i >> 8) & 255), static_cast<int>(salt & 255), 255));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    DownloadedThemeAssetImport request;
    request.name = "Asset " + std::to_string(i);
    request.data.assign(encoded.begin(), encoded.end());
    request.originalDownloadURL = "https://cdn.example/" + std::to_string(salt) + "/" + std::to_string(i) + ".png";
    request.expectedSHA256 = platform::sha256Hex(request.data);
    request.provenance = {7, 1, std::string(64, 'a')};
    requests.push_back(std::move(request));
  }
  return requests;
}

void BM_ThemeAssetCommit(benchmark::State& state) {
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint32_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = freshDirectory();
    platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
    IconStorage store(optionsFor(root), defaults);
    auto requests = themeAssets(count, ++salt);
    state.ResumeTiming();
    bool done = false;
    bool ok = false;
    store.commitDownloadedThemeAssets(std::move(requests), {}, [&](auto results) {
      ok = results && results->size() == count;
      done = true;
    });
    executor->runUntil([&] { return done; }, std::chrono::minutes(5));
    state.PauseTiming();
    if (!ok) state.SkipWithError("commit failed");
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}

// The floor of one commit: every asset file written, synchronised and renamed, one directory fsync, and the two
// library saves (journal and final), each a backup and a primary document.
void BM_ThemeAssetCommitFloor(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto requests = themeAssets(count, 999);
  const platform::Bytes document(encodeSnapshot(snapshotWithIcons(count, "/tmp/IconAssets")).size() * 2, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = freshDirectory();
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    for (int save = 0; save < 2; ++save) {
      floorWrite(fd, "backup", document, true);
      floorWrite(fd, "primary", document, true);
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      floorWrite(fd, std::to_string(i) + ".png", requests[i].data, false);
    }
    ::fsync(fd);
    state.PauseTiming();
    ::close(fd);
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_IconStorageSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconStorageSaveFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThemeAssetCommit)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThemeAssetCommitFloor)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
