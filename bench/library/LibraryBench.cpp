// Benchmarks of the icon library store. Each operation runs interleaved with its floor in the same benchmark,
// one after the other in every iteration and each timed on its own, so that the machine's load hits both alike
// (BenchFloor.h). The benchmark's time is the operation's; the counters give the medians and the ratio, and the
// ratio lines with the floor's per-sync latency and the growth exponents are printed at the end.
// A floor does the operation's unavoidable work and nothing else: the same encoding of the same documents, the
// same image decoding and hashing, and the same bytes written with write + fsync + rename + directory fsync.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include "../DurableReplay.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace {

using namespace quillet;
using namespace quillet::library;

using bench::freshDirectory;

// Bytes this process wrote and read through system calls so far (all threads: the store's worker too).
struct IoCounters {
  std::uint64_t written = 0;
  std::uint64_t read = 0;
};
IoCounters ioCounters() {
  IoCounters counters;
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") counters.written = value;
    if (key == "rchar:") counters.read = value;
  }
  return counters;
}

// The floor: one file written, synchronised, renamed into place, then the directory synchronised.
void floorWrite(int directoryFd, const std::string& name, const platform::Bytes& data, bool syncDirectory) {
  bench::replaceDurably(directoryFd, name, data.data(), data.size(), syncDirectory);
}

// The backup of a save: the primary as it stands given a second name (the store keeps the former primary's
// bytes there, which are already on disk), made durable with a directory fsync.
void floorLinkBackup(int directoryFd, const std::string& primary, const std::string& backup) {
  const std::string temporary = "." + backup + ".tmp";
  ::unlinkat(directoryFd, temporary.c_str(), 0);
  if (::linkat(directoryFd, primary.c_str(), directoryFd, temporary.c_str(), 0) == 0) {
    ::renameat(directoryFd, temporary.c_str(), directoryFd, backup.c_str());
    ::fsync(directoryFd);
  }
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

// The bytes of one save prepared beforehand: the document and the defaults file holding its copy, the icon list of
// earlier versions and the recents. Writing them is all a save must do on disk.
struct SaveBytes {
  platform::Bytes document;
  platform::Bytes plist;
};
SaveBytes saveBytes(const IconLibrarySnapshot& snapshot) {
  SaveBytes bytes;
  bytes.document = encodeSnapshot(snapshot);
  static constexpr std::string_view kHead = "{\"icons\":";
  static constexpr std::string_view kAfterIcons = ",\"localThemes\":";
  const std::string_view text(reinterpret_cast<const char*>(bytes.document.data()), bytes.document.size());
  const std::size_t end = text.rfind(kAfterIcons);
  if (end == std::string_view::npos) std::abort();
  const std::string_view icons = text.substr(kHead.size(), end - kHead.size());
  platform::plist::Array recents;
  for (const auto& id : snapshot.recentStringIDs) recents.emplace_back(id);
  platform::plist::Dictionary values;
  values.emplace("iconLibrarySnapshotV1", bytes.document);
  values.emplace("customIcons", platform::Bytes(icons.begin(), icons.end()));
  values.emplace("recentIconStringIds", std::move(recents));
  bytes.plist = platform::plist::serialize(platform::plist::Value(std::move(values)), platform::plist::Format::binary);
  return bytes;
}
// The disk work of one save: the backup as a second name of the primary, the primary and the defaults file.
void floorWriteSave(int libraryFd, int preferencesFd, const SaveBytes& bytes) {
  floorLinkBackup(libraryFd, "primary", "backup");
  floorWrite(libraryFd, "primary", bytes.document, true);
  floorWrite(preferencesFd, "defaults", bytes.plist, true);
}


// The unavoidable work of one library save after a change: encoding the document once (its icon list is a part of
// it, and the same bytes are the icon key of earlier versions), the binary property list of the defaults file with
// the document's copy, that icon list and the recents, and durable writes of the backup, the primary and the
// defaults file.
void floorSave(int directoryFd, const IconLibrarySnapshot& snapshot) {
  floorWriteSave(directoryFd, directoryFd, saveBytes(snapshot));
}

// A floor library beside the store's: its own library, preferences and image folders.
struct FloorFolders {
  int library = -1;
  int preferences = -1;
  int images = -1;
  explicit FloorFolders(const std::filesystem::path& root) {
    for (const char* name : {"library", "preferences", "images"}) std::filesystem::create_directories(root / name);
    library = ::open((root / "library").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    preferences = ::open((root / "preferences").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    images = ::open((root / "images").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~FloorFolders() {
    ::close(library);
    ::close(preferences);
    ::close(images);
  }
  FloorFolders(const FloorFolders&) = delete;
  FloorFolders& operator=(const FloorFolders&) = delete;
};

// What an import of a custom icon must write: the document listing it as pending (and the defaults with it), its
// image, and the document listing it as an icon (and the defaults again). The bytes are prepared untimed.
struct ImportBytes {
  SaveBytes pending;
  SaveBytes stored;
};
void addPendingIcon(IconLibrarySnapshot& library, const Icon& icon) {
  library.pendingImports.push_back({icon, false});
  ++library.revision;
}
void storePendingIcons(IconLibrarySnapshot& library) {
  for (auto& pending : library.pendingImports) library.icons.push_back(std::move(pending.icon));
  library.pendingImports.clear();
  ++library.revision;
}
Icon floorIcon(const std::string& name, const std::filesystem::path& assets) {
  Icon icon;
  icon.id = platform::makeUUIDString();
  icon.stringId = platform::makeUUIDString();
  icon.name = name;
  icon.iconSet = "custom";
  icon.localImageURLString = fileURLString((assets / (icon.stringId + ".png")).string());
  return icon;
}

// Saves of an unchanged library of N icons (--library-icons=1000,10000, the defaults), each beside its floor: the
// same bytes written as a save writes them (the backup as a second name, the primary, the defaults file).
void BM_IconStorageSave(benchmark::State& state) {
  const auto root = freshDirectory();
  const auto count = static_cast<std::size_t>(state.range(0));
  platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
  std::filesystem::create_directories(root / "IconLibrary");
  std::filesystem::create_directories(root / "Preferences");
  IconLibrarySnapshot snapshot = snapshotWithIcons(count, root / "IconAssets");
  {
    std::ofstream out(root / "IconLibrary" / "library-v1.json", std::ios::binary);
    const auto bytes = encodeSnapshot(snapshot);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The save runs on the store's worker and reports on the main executor, which the loop runs.
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  IconStorage store(optionsFor(root), defaults);
  const auto floorDirectory = root / "floor";
  std::filesystem::create_directories(floorDirectory);
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Replacements defaultsWrites(root / "Preferences", "orvex.Quillet.plist");
  defaultsWrites.take();
  {
    bench::Interleaving pair("library save", state.range(0));
    for (auto _ : state) {
      bool saved = false;
      state.SetIterationTime(pair.operation([&] {
        bool done = false;
        store.save([&](bool stored) {
          saved = stored;
          done = true;
        });
        executor->runUntil([&] { return done; }, std::chrono::seconds(60));
      }));
      if (!saved) state.SkipWithError("save failed");
      // The floor writes the bytes of a snapshot of the same content and revision as the store's, encoded
      // untimed: the save of an unchanged library has nothing to encode anew, only the same bytes to write.
      snapshot.revision = store.libraryRevision();
      const SaveBytes bytes = saveBytes(snapshot);
      pair.floor([&] { floorWriteSave(floorFd, floorFd, bytes); });
    }
    pair.report(state);
  }
  ::close(floorFd);
  const auto document = fileSize(root / "IconLibrary" / "library-v1.json");
  const auto plist = fileSize(root / "Preferences" / "orvex.Quillet.plist");
  const double writesPerSave =
      static_cast<double>(defaultsWrites.take()) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["documentBytes"] = static_cast<double>(document);
  state.counters["defaultsWritesPerSave"] = writesPerSave;
  state.counters["bytesPerSave"] = 2.0 * static_cast<double>(document) + writesPerSave * static_cast<double>(plist);
  state.counters["floorBytesPerSave"] =
      2.0 * static_cast<double>(fileSize(floorDirectory / "primary")) + static_cast<double>(fileSize(floorDirectory / "defaults"));
  std::filesystem::remove_all(root);
}

// An icon as a theme delivers it: 1024 x 1024 pixels with gradients and fine detail, so that its PNG is of a
// realistic size (a few hundred KiB) and decoding and hashing it cost what they cost in use.
platform::Bytes realisticIconPng(std::uint32_t seed) {
  QImage image(1024, 1024, QImage::Format_ARGB32);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>((noise >> 28) & 7);
      const double r = std::hypot(x - 512.0, y - 512.0);
      const int alpha = r < 480 ? 255 : (r < 500 ? static_cast<int>(255 * (500 - r) / 20) : 0);
      line[x] = qRgba((x / 4 + grain + static_cast<int>(seed)) & 255, (y / 4 + grain) & 255,
                      (static_cast<int>(r) + grain) & 255, alpha);
    }
  }
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(encoded.begin(), encoded.end());
}

std::vector<DownloadedThemeAssetImport> themeAssets(std::size_t count, std::uint32_t salt) {
  std::vector<DownloadedThemeAssetImport> requests;
  for (std::size_t i = 0; i < count; ++i) {
    DownloadedThemeAssetImport request;
    request.name = "Asset " + std::to_string(i);
    request.data = realisticIconPng(static_cast<std::uint32_t>(i) + salt * 1000);
    request.originalDownloadURL = "https://cdn.example/" + std::to_string(salt) + "/" + std::to_string(i) + ".png";
    request.expectedSHA256 = platform::sha256Hex(request.data);
    request.provenance = {7, 1, std::string(64, 'a')};
    requests.push_back(std::move(request));
  }
  return requests;
}

// The unavoidable work of one commit: each image decoded once and brought down to the validation's thumbnail of
// at most 512 pixels on its longest side, and hashed once (its digest check), every asset file written,
// synchronised and renamed, one directory fsync, and the two library saves (the journal of pending imports and
// the final list), each encoded and written as floorSave does.
void floorCommit(int directoryFd, const std::vector<DownloadedThemeAssetImport>& requests,
                 const IconLibrarySnapshot& library) {
  for (const auto& request : requests) {
    QImageReader reader;
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(request.data.data()),
                                               static_cast<qsizetype>(request.data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    const QImage image = reader.read();
    if (image.isNull()) std::abort();
    if (std::max(image.width(), image.height()) > 512 &&
        image.scaled(512, 512, Qt::KeepAspectRatio, Qt::SmoothTransformation).isNull())
      std::abort();
    if (platform::sha256Hex(request.data) != request.expectedSHA256) std::abort();
  }
  floorSave(directoryFd, library);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    floorWrite(directoryFd, std::to_string(i) + ".png", requests[i].data, false);
  }
  ::fsync(directoryFd);
  floorSave(directoryFd, library);
}

void BM_ThemeAssetCommit(benchmark::State& state) {
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint32_t salt = 0;
  bench::Interleaving pair("theme asset commit", state.range(0));
  for (auto _ : state) {
    const auto root = freshDirectory();
    auto requests = themeAssets(count, ++salt);
    {
      platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
      IconStorage store(optionsFor(root), defaults);
      bool done = false;
      bool ok = false;
      state.SetIterationTime(pair.operation([&] {
        store.commitDownloadedThemeAssets(requests, {}, [&](auto results) {
          ok = results && results->size() == count;
          done = true;
        });
        executor->runUntil([&] { return done; }, std::chrono::minutes(5));
      }));
      if (!ok) state.SkipWithError("commit failed");
    }
    // The floor's library holds what the commit's final save holds: the new icons.
    const IconLibrarySnapshot library = snapshotWithIcons(count, root / "IconAssets");
    const auto floorDirectory = root / "floor";
    std::filesystem::create_directories(floorDirectory);
    const int fd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pair.floor([&] { floorCommit(fd, requests, library); });
    ::close(fd);
    std::filesystem::remove_all(root);
  }
  pair.report(state);
  state.counters["imageBytes"] = static_cast<double>(realisticIconPng(1).size());
}


// A small PNG of its own for every import (the bytes differ, as the user's files do).
platform::Bytes smallIconPng(int seed) {
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(QColor::fromHsv((seed * 37) % 360, 160, 220));
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(data.begin(), data.end());
}

std::filesystem::path writeSource(const std::filesystem::path& directory, int seed) {
  const std::filesystem::path file = directory / ("Source " + std::to_string(seed) + ".png");
  const platform::Bytes bytes = smallIconPng(seed);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return file;
}

// Imports the source as the panel and the tool server do: the bytes handed to the library, whose worker stores
// them; done once the completion ran on the (manual) main thread.
bool importInBackground(IconStorage& storage, platform::ManualMainExecutor& executor, const std::string& name,
                        const std::filesystem::path& source) {
  const LibraryURL url = LibraryURL::file(source.string());
  bool done = false;
  bool stored = false;
  storage.importCustomIconDataInBackground(name, url, readValidatedLocalImage(url), {}, [&](std::optional<Icon> icon) {
    stored = icon.has_value();
    done = true;
  });
  executor.runUntil([&] { return done; }, std::chrono::minutes(1));
  return stored;
}

// Custom icons imported one by one (as the panel and the tool server import: handed to the library's worker,
// timed until stored) into one library that grows from empty to range(0) icons (--imports=500,1000,2000,4000, the
// defaults), interleaved with the floor: the disk work the import must do at that library size, and nothing else
// (two saves of the whole document, as every change of the library saves it, and the image), with the bytes
// prepared untimed. The benchmark's time is all the imports; the ratio line ("import into a growing library") gives
// the medians of one import and of its floor; "lastMs" is the mean of the last tenth of them beside the floor's;
// bytesPerImport and floorBytesPerImport count what each wrote through write(2).
void BM_ImportOneByOne(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  for (auto _ : state) {
    const auto root = freshDirectory();
    const auto sources = root / "sources";
    std::filesystem::create_directories(sources);
    platform::UserDefaults defaults("bench.library", root / "Preferences");
    IconStorage storage(optionsFor(root / "growing"), defaults);
    FloorFolders floor(root / "floor");
    IconLibrarySnapshot library;
    double total = 0, floorTotal = 0;
    std::uint64_t bytes = 0, floorBytes = 0, bytesRead = 0;
    {
      bench::Interleaving pair("import into a growing library", state.range(0));
      double lastOperation = 0, lastFloor = 0;
      for (int i = 0; i < count; ++i) {
        const std::filesystem::path source = writeSource(sources, i);
        const std::string name = "Icon " + std::to_string(i);
        const IoCounters before = ioCounters();
        const double operation = pair.operation([&] {
          if (!importInBackground(storage, *executor, name, source)) std::abort();
        });
        const IoCounters after = ioCounters();
        bytes += after.written - before.written;
        bytesRead += after.read - before.read;
        const platform::Bytes image = smallIconPng(i);
        ImportBytes prepared;
        addPendingIcon(library, floorIcon(name, root / "floor" / "images"));
        prepared.pending = saveBytes(library);
        storePendingIcons(library);
        prepared.stored = saveBytes(library);
        const IoCounters floorBefore = ioCounters();
        const double floorTime = pair.floor([&] {
          floorWriteSave(floor.library, floor.preferences, prepared.pending);
          floorWrite(floor.images, std::to_string(i) + ".png", image, true);
          floorWriteSave(floor.library, floor.preferences, prepared.stored);
        });
        floorBytes += ioCounters().written - floorBefore.written;
        total += operation;
        floorTotal += floorTime;
        if (i >= count - count / 10) {
          lastOperation += operation;
          lastFloor += floorTime;
        }
      }
      if (count >= 10) {
        state.counters["lastMs"] = 1000.0 * lastOperation / (count / 10);
        state.counters["lastFloorMs"] = 1000.0 * lastFloor / (count / 10);
      }
      pair.report(state);
    }
    state.SetIterationTime(total);
    state.counters["bytesPerImport"] = static_cast<double>(bytes) / count;
    state.counters["floorBytesPerImport"] = static_cast<double>(floorBytes) / count;
    state.counters["readBytesPerImport"] = static_cast<double>(bytesRead) / count;
    bench::recordFigure("imports one by one", count, total);
    bench::recordFigure("imports one by one, bytes written", count, static_cast<double>(bytes));
    bench::recordFigure("imports one by one, floor", count, floorTotal);
    std::filesystem::remove_all(root);
  }
}

// The same imports handed to the library all at once (as a drop of many files, or an agent's parallel calls, hands
// them), timed until the last is stored, into an empty library (--bursts=250,1000,4000, the defaults; each size the
// median of --burst-rounds=3 rounds). The floor: what the store must write when changes
// queued behind a running save are carried by one save: one save listing them all as pending, every image, one save
// listing them all as icons.
void BM_ImportBurst(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  bench::Interleaving pair("imports at once", state.range(0));
  for (auto _ : state) {
    const auto root = freshDirectory();
    const auto sources = root / "sources";
    std::filesystem::create_directories(sources);
    std::vector<std::optional<platform::Bytes>> images;
    std::vector<LibraryURL> urls;
    for (int i = 0; i < count; ++i) {
      urls.push_back(LibraryURL::file(writeSource(sources, i).string()));
      images.push_back(readValidatedLocalImage(urls.back()));
    }
    platform::UserDefaults defaults("bench.library", root / "Preferences");
    IconStorage storage(optionsFor(root / "growing"), defaults);
    int stored = 0, done = 0;
    const IoCounters before = ioCounters();
    state.SetIterationTime(pair.operation([&] {
      for (int i = 0; i < count; ++i) {
        storage.importCustomIconDataInBackground("Icon " + std::to_string(i), urls[i], std::move(images[i]), {},
                                                 [&](std::optional<Icon> icon) {
                                                   stored += icon ? 1 : 0;
                                                   ++done;
                                                 });
      }
      executor->runUntil([&] { return done == count; }, std::chrono::minutes(10));
    }));
    const std::uint64_t bytes = ioCounters().written - before.written;
    if (stored != count) state.SkipWithError("an import failed");
    FloorFolders floor(root / "floor");
    IconLibrarySnapshot library;
    for (int i = 0; i < count; ++i) addPendingIcon(library, floorIcon("Icon " + std::to_string(i), root / "floor"));
    ImportBytes prepared;
    prepared.pending = saveBytes(library);
    storePendingIcons(library);
    prepared.stored = saveBytes(library);
    std::vector<platform::Bytes> floorImages;
    for (int i = 0; i < count; ++i) floorImages.push_back(smallIconPng(i));
    const IoCounters floorBefore = ioCounters();
    pair.floor([&] {
      floorWriteSave(floor.library, floor.preferences, prepared.pending);
      for (int i = 0; i < count; ++i) floorWrite(floor.images, std::to_string(i) + ".png", floorImages[i], true);
      floorWriteSave(floor.library, floor.preferences, prepared.stored);
    });
    const std::uint64_t floorBytes = ioCounters().written - floorBefore.written;
    state.counters["bytesPerImport"] = static_cast<double>(bytes) / count;
    state.counters["floorBytesPerImport"] = static_cast<double>(floorBytes) / count;
    bench::recordFigure("imports at once, bytes written", count, static_cast<double>(bytes));
    std::filesystem::remove_all(root);
  }
  pair.report(state);
}


}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> imports = bench::takeSizes(argc, argv, "imports", {500, 1000, 2000, 4000});
  const std::vector<std::int64_t> bursts = bench::takeSizes(argc, argv, "bursts", {250, 1000, 4000});
  const std::vector<std::int64_t> saves = bench::takeSizes(argc, argv, "library-icons", {1000, 10000});
  const std::vector<std::int64_t> assets = bench::takeSizes(argc, argv, "theme-assets", {64});
  // A burst's round is one handing-over of all its imports (seconds at 4,000): the median of a few of them.
  const std::int64_t burstRounds = bench::takeSizes(argc, argv, "burst-rounds", {3}).front();
  return bench::runBenchmarks(argc, argv, [&] {
    // Saves of a library of N icons, 15 rounds a size, so that one slow sync is not the reading.
    for (const std::int64_t n : saves) {
      benchmark::RegisterBenchmark("BM_IconStorageSave", BM_IconStorageSave)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
    }
    for (const std::int64_t n : assets) {
      benchmark::RegisterBenchmark("BM_ThemeAssetCommit", BM_ThemeAssetCommit)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    for (const std::int64_t n : imports) {
      benchmark::RegisterBenchmark("BM_ImportOneByOne", BM_ImportOneByOne)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    for (const std::int64_t n : bursts) {
      benchmark::RegisterBenchmark("BM_ImportBurst", BM_ImportBurst)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(burstRounds);
    }
  });
}
