// Apply and restore of custom icons on --files=1000,4000 files (the defaults) of one folder through IconManager (backup capture, pixel
// digests, the state writes, the workspace's attribute writes), beside its floor, interleaved file by file: each
// file's apply + restore is followed by the floor's work for one file, so a change of the machine's load falls
// on both columns alike. The floor is what the ordering of the operation needs and nothing else, every state
// write being the full durable replacement the store makes (write, fsync, rename, folder fsync): the original
// saved durably before the item changes, the picture then the flag set and synced, the installed state
// recorded, the flag then the picture removed and synced, and the receipt recorded; the same picture bytes (in
// a file of their own, written durably, where an attribute cannot hold them). The picture work each apply must
// do is in the floor too, in its plainest form: the chosen picture read and decoded, redrawn at 512 x 512, and
// one SHA-256 of the stored picture's bytes (the installed icon's pixel digest is a function of those bytes, so
// decoding and digesting the pixels is needed once per picture, not per file); the PNG encoding, the PNG checks
// and the further digests of the restore are left out (the same bytes and pixels each time), and so is the
// side store's own sync of its folder after a removed record. The floor's state
// files lie in a folder of their own that, like the store's, gains one file per item, so both name their files
// among as many entries at each file; both folders' entry counts are printed at the end. The apply runs with a
// plain picture (argument 0) and with a detailed one (argument 1). The figures are medians per file; the
// floor's time per sync is printed beside each ratio.
// Target: apply + restore of a plain picture within 1.5x of the floor.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "finder/IconManager.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"
#include "systemicons/restore/FinderRoadsRestore.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;

struct Scratch {
  explicit Scratch(int files) {
    root = fs::temp_directory_path() / ("quillet-finder-bench-" + platform::makeUUIDString());
    items = root / "items";
    fs::create_directories(items);
    for (int i = 0; i < files; ++i) std::ofstream(items / ("file-" + std::to_string(i) + ".txt")) << i;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root, items;
};

// The floor's work for one file, with the order of syncs the operation needs. The picture is the very PNG the
// workspace stores; where the file system cannot hold it in an attribute, it goes to a file of its own (written,
// synced, renamed, folder synced) that the attribute names, and is unlinked again on the way back.
class Floor {
 public:
  Floor(const fs::path& states, const fs::path& pictures, platform::Bytes picture, std::string imagePath)
      : directory_(::open(states.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        pictures_(::open(pictures.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        picture_(std::move(picture)),
        imagePath_(QString::fromStdString(imagePath)) {
    finderInfo_ = platform::Bytes(32, 0);
    finderInfo_[8] = 0x04;
  }
  ~Floor() {
    ::close(directory_);
    ::close(pictures_);
  }
  // False when the picture cannot be read.
  bool run(const std::string& target) {
    // The picture as the apply must take it: read and decoded, then redrawn at the icon's size. The installed
    // icon is known by its digest; the pixel digest is a function of the stored bytes, so what each file must
    // pay for it is one SHA-256 of those bytes (decoding and digesting the pixels is needed once per picture).
    const QImage loaded = QImageReader(imagePath_).read();
    if (loaded.isNull()) return false;
    drawn_.fill(Qt::transparent);
    QPainter painter(&drawn_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(0, 0, 512, 512), loaded);
    painter.end();
    storedDigest_ = platform::sha256(platform::ByteView(picture_));
    const std::string name = platform::sha256Hex(std::string_view(target)) + ".json";
    const int item = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    library::writeFileAtomically(platform::byteView(record_), name, directory_);  // original + pending mark
    bool separate = false;
    try {
      platform::xattr::set(item, platform::xattr::kResourceFork, picture_);
    } catch (const std::exception&) {
      separate = true;  // too large for an attribute here
      library::writeFileAtomically(platform::ByteView(picture_), name + ".png", pictures_);
      platform::xattr::set(item, platform::xattr::kResourceFork, platform::byteView(std::string(80, 'r')));
    }
    ::fsync(item);
    platform::xattr::set(item, platform::xattr::kFinderInfo, finderInfo_);
    ::fsync(item);
    writeContent(name);  // installed digest
    platform::xattr::remove(item, platform::xattr::kFinderInfo);
    ::fsync(item);
    platform::xattr::remove(item, platform::xattr::kResourceFork);
    ::fsync(item);
    if (separate) ::unlinkat(pictures_, (name + ".png").c_str(), 0);
    writeContent(name);  // receipt
    ::close(item);
    return true;
  }

 private:
  void writeContent(const std::string& name) { library::writeFileAtomically(platform::byteView(record_), name, directory_); }
  int directory_;
  int pictures_;
  platform::Bytes finderInfo_;
  const platform::Bytes picture_;
  const QString imagePath_;
  QImage drawn_{512, 512, QImage::Format_ARGB32_Premultiplied};
  platform::Sha256Digest storedDigest_{};
  const std::string record_ = std::string(1024, 'r');
};

// The entries of a folder, "." and ".." left out.
long entryCount(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

void BM_ApplyAndRestoreBesideFloor(benchmark::State& state) {
  const int fileCount = static_cast<int>(state.range(1));
  Scratch scratch(fileCount);
  if (!platform::xattr::isSupported(scratch.items.string())) {
    state.SkipWithError("no user extended attributes here");
    return;
  }
  // Argument 0: a plain 64 x 64 picture; 1: a detailed 256 x 256 one, whose 512 x 512 PNG is much larger and
  // slower to encode. On ext4 with 4 KiB blocks neither PNG fits in an attribute (the plain one is some 5.6 KB),
  // so both go to the workspace's side store there.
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
  const fs::path floorItems = scratch.root / "floor-items";
  const fs::path states = scratch.root / "states";
  fs::create_directories(floorItems);
  fs::create_directories(states);
  for (int i = 0; i < fileCount; ++i) std::ofstream(floorItems / ("file-" + std::to_string(i) + ".txt")) << i;

  finder::IconManager::Dependencies deps;
  deps.workspace = std::make_shared<platform::Workspace>(scratch.root / "side-store");
  deps.systemIcons = systemicons::makeSystemIconService(platform::Paths(scratch.root / "s", scratch.root / "L"));
  deps.backupDirectory = scratch.root / "FinderIconBackups";
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  auto manager = finder::IconManager::make(deps);
  // The floor stores the picture the workspace stores: taken from one apply outside the measurement.
  const std::string probe = (scratch.root / "probe.txt").string();
  std::ofstream(probe) << "probe";
  bool probed = false;
  manager->applyIcon(imagePath, probe, false, [&](bool result) { probed = result; });
  const std::optional<platform::Bytes> stored = deps.workspace->customIcon(probe).png;
  if (!probed || !stored) {
    state.SkipWithError("the probe apply failed");
    return;
  }
  fs::create_directories(scratch.root / "floor-pictures");
  Floor floor(states, scratch.root / "floor-pictures", *stored, imagePath);
  quillet::bench::Interleaving pair(detailed ? "finder apply+restore, detailed picture (per file)"
                                            : "finder apply+restore, plain picture (per file)",
                                   fileCount);
  for (auto _ : state) {
    for (int i = 0; i < fileCount; ++i) {
      const std::string name = "file-" + std::to_string(i) + ".txt";
      const std::string target = (scratch.items / name).string();
      bool ok = false;
      finder::IconManager::Result restored = platform::Error{};
      pair.operation([&] {
        manager->applyIcon(imagePath, target, false, [&](bool result) { ok = result; });
        manager->restoreIcon(target, false, false, std::nullopt, false, nullptr,
                             finder::IconManager::ResultCompletion([&](finder::IconManager::Result r) { restored = r; }));
      });
      bool floorDone = false;
      pair.floor([&] { floorDone = floor.run((floorItems / name).string()); });
      if (!floorDone) {
        state.SkipWithError("the floor could not read the picture");
        return;
      }
      if (!ok || restored) {
        state.SkipWithError("an apply or restore failed");
        return;
      }
    }
  }
  const auto figures = pair.report(state);
  state.counters["files"] = fileCount;
  state.counters["op_ms_per_file"] = 1000 * figures.operationSeconds;
  state.counters["floor_ms_per_file"] = 1000 * figures.floorSeconds;
  // Both sides named their files among as many entries: the store's folder and the floor's.
  state.counters["op_state_entries"] = static_cast<double>(entryCount(deps.backupDirectory));
  state.counters["floor_state_entries"] = static_cast<double>(entryCount(states));
}

}  // namespace

int main(int argc, char** argv) {
  const auto fileCounts = quillet::bench::takeSizes(argc, argv, "files", {1000, 4000});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto files : fileCounts)
      benchmark::RegisterBenchmark("BM_ApplyAndRestoreBesideFloor", BM_ApplyAndRestoreBesideFloor)
          ->Args({0, files})->Args({1, files})->ArgNames({"detailed", "files"})
          ->Unit(benchmark::kMillisecond)->Iterations(1);
  });
}
