// Stage + commit of one application icon in an override store that holds N saved application icons in all (the
// editor's included; --saved=1,1024,4096,16384 by default), interleaved with its floor in every iteration and each
// timed on its own (BenchFloor.h). The benchmark's time is the operation's; the counters give the medians, the
// ratio and the floor's time per fsync (how slow the disk was while this ran), printed again at the end.
// The floor is the work the change records cannot avoid: the staged image written atomically (write, fsync,
// rename, directory fsync), the three records of stage, commit and the clean-up after it appended with an fsync
// each (their byte counts read from the record file of a measured run), and the replaced image unlinked with a
// directory fsync (the replaced image on disk before, as the product's is), from pre-touched buffers. Every
// operation of the store holds its lock, so each floor opens, locks, unlocks and closes a lock file once per
// operation; a commit reads the staged image back whole and compares its SHA-256, so a floor with a commit reads
// and digests its image. The floor's folder holds as many entries as the store's (the saved images under the
// store's names and its own files): a rename, an unlink and a directory fsync in it work on a folder of the size
// the saved images give the store's.
// Bytes are what the process hands to write(2) (/proc/self/io): bytesWritten for a stage + commit that does not
// fold (recordBytes of it are the records), foldBytes for one fold on top of it (the primary, the backup and the
// defaults file), opsPerFold how many stage + commits fill the record file up to its bound, amortizedBytes the
// mean over a fold's cycle; documentBytes is the manifest's size. At the end, the growth of the time and of the
// amortized bytes of one operation over N (0: the same at every size, so N operations cost N times one).
// The second benchmark times the commit alone beside the floor of its lock, its read of the staged image, its two
// records and the unlink; the third the removal of one saved icon (what each application of a Restore All asks of
// the store) beside the floor of its lock, its two records and the unlink.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include "../DurableReplay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/PngBytes.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::systemicons;

const std::string kEditor = "com.example.Editor";

platform::Bytes png(unsigned rgb) { return systemicons::testing::pngBytes(256, 256, rgb); }

using bench::freshDirectory;

// The bytes this process has passed to write(2) so far.
std::size_t bytesWrittenSoFar() { return static_cast<std::size_t>(bench::bytesWritten()); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The byte counts of the last `count` records of the record file.
std::vector<std::size_t> lastRecordSizes(const fs::path& log, std::size_t count) {
  const std::string text = readFile(log);
  std::vector<std::size_t> starts{0};
  for (std::size_t at = text.find("\nR "); at != std::string::npos; at = text.find("\nR ", at + 1))
    starts.push_back(at + 1);
  starts.push_back(text.size());
  if (starts.size() < count + 1) std::abort();
  std::vector<std::size_t> sizes;
  for (std::size_t i = starts.size() - 1 - count; i + 1 < starts.size(); ++i)
    sizes.push_back(starts[i + 1] - starts[i]);
  return sizes;
}

void writeAll(int fd, const platform::Bytes& data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data.data() + done, size - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
}

void floorWrite(int directoryFd, const std::string& name, const platform::Bytes& data, std::size_t size) {
  bench::replaceDurably(directoryFd, name, data.data(), size);
}

// The image the operation replaces or removes, as the floor unlinks it: a file of the image's size, on disk as the
// product's images are (synced: freeing its blocks is part of the unlink the directory's fsync makes durable; an
// image never written back would have none to free), written and synced before the floor is timed.
void writeReplacedImage(const fs::path& path, const platform::Bytes& image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  writeAll(fd, image, image.size());
  ::syscall(SYS_fsync, fd);  // not counted: no part of the floor
  ::close(fd);
}

void floorAppend(int fd, const platform::Bytes& data, std::size_t size) {
  writeAll(fd, data, size);
  ::fsync(fd);
}

struct Fixture {
  fs::path root = freshDirectory();
  platform::Paths paths{root / "system", root / "home" / "Library"};
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", paths.userPreferences());
  fs::path editor = paths.applications() / "Editor.app";
  std::unique_ptr<SystemIconOverrideStore> store;
  std::string tgi;

  std::unique_ptr<SystemIconOverrideStore> makeStore(std::optional<std::int64_t> foldBytes) const {
    SystemIconOverrideStore::Configuration configuration{
        SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), paths), std::nullopt, defaults,
        [](const std::string&) { return std::optional<std::string>(); }, (root / "home").string(), paths};
    configuration.changeLogFoldBytes = foldBytes;
    return std::make_unique<SystemIconOverrideStore>(std::move(configuration));
  }

  explicit Fixture(std::size_t savedTotal) {
    fs::create_directories(editor / "Contents");
    std::ofstream(editor / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.Editor</string></dict></plist>\n";
    store = makeStore(std::nullopt);
    tgi = SystemIconService::targetGenerationIdentifier(editor.string(), kEditor, (root / "home").string(), paths);
    // The other applications' saved icons, written as a previous run would have left them.
    SystemIconOverrideSnapshot snapshot;
    const platform::Bytes other = png(0x101010);
    fs::create_directories(store->directoryURL);
    for (std::size_t i = 1; i < savedTotal; ++i) {
      const std::string name = assetName(i);
      std::ofstream(store->directoryURL / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
      snapshot.records[other_(i)] =
          SystemIconOverrideRecord{"/Applications/App" + std::to_string(i) + ".app", name,
                                   SystemIconOverrideRecord::State::active};
    }
    store->withManifestLock([&] { store->saveSnapshot(snapshot); });
    // On disk, as a previous run leaves them (the removal's unlink frees written blocks).
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0 || ::syncfs(rootFd) != 0) std::abort();
    ::close(rootFd);
  }
  static std::string assetName(std::size_t i) {
    char token[48];  // room for any size_t, though the count stays below 10^12
    std::snprintf(token, sizeof token, "00000000-0000-4000-8000-%012zu", i);
    return std::string("system-icon-") + token + ".png";
  }
  static std::string other_(std::size_t i) { return "com.example.app" + std::to_string(i); }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  static void stageAndCommit(const SystemIconOverrideStore& on, const Fixture& f, const platform::Bytes& image) {
    auto token = on.stagePendingOverride(image, kEditor, f.editor.string(), f.tgi);
    if (!on.commitOverride(kEditor, token)) std::abort();
  }
  void stageAndCommit(const platform::Bytes& image) const { stageAndCommit(*store, *this, image); }
  fs::path log() const { return store->changeLogURL; }
};


// The floor's folder and its record file (appended to). The folder holds as many entries as the store's folder
// (the saved images, named as the store names them, and the store's own files), so that a rename, an unlink and a
// directory fsync of the floor work on a folder of the size the store's images give its own.
struct FloorFiles {
  int directory = -1;
  int records = -1;
  FloorFiles(const fs::path& folder, const fs::path& storeFolder) {
    fs::create_directories(folder);
    directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    records = ::openat(directory, "records", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (directory < 0 || records < 0) std::abort();
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(storeFolder)) {
      (void)entry;
      ++entries;
    }
    for (std::size_t i = 1; i < entries; ++i) {  // the record file is one
      const int fd = ::openat(directory, Fixture::assetName(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    if (::syncfs(directory) != 0) std::abort();
  }
  ~FloorFiles() {
    ::close(records);
    ::close(directory);
  }
  // The lock every operation of the store holds: the lock file opened (made when missing), locked, unlocked and
  // closed.
  void lockAndUnlock() const {
    const int fd = ::openat(directory, "lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  // What a commit checks of the staged image: the file read whole and its bytes' SHA-256.
  void readAndDigest(const char* name, platform::Bytes& into) const {
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    const ssize_t count = ::read(fd, into.data(), into.size());
    ::close(fd);
    if (count <= 0 || platform::sha256Hex(platform::ByteView(into.data(), static_cast<std::size_t>(count))).empty())
      std::abort();
  }
  FloorFiles(const FloorFiles&) = delete;
  FloorFiles& operator=(const FloorFiles&) = delete;
};

// The floor of a change of two records with an image unlinked between them (a commit, a removal): the two records'
// sizes read from the record file (a change that folded keeps the last ones) and a file of the image's size laid
// down (not timed), with the staged image a commit reads; then the lock taken and let go, the staged image read
// and digested (a commit), the first record appended with an fsync, the image unlinked with a directory fsync, and
// the clean-up's record appended with an fsync.
void twoRecordFloor(bench::Interleaving& pair, const Fixture& fixture, const FloorFiles& floor,
                    const platform::Bytes& unlinkedImage, bool readsStagedImage) {
  std::vector<std::size_t> sizes{512, 256};
  if (fs::exists(fixture.log()) && fs::file_size(fixture.log()) > 0) sizes = lastRecordSizes(fixture.log(), 2);
  const platform::Bytes buffer(std::max(sizes[0], sizes[1]), 0x5a);
  writeReplacedImage(fixture.root / "floor" / "replaced", unlinkedImage);
  if (readsStagedImage) writeReplacedImage(fixture.root / "floor" / "staged", unlinkedImage);
  platform::Bytes read(unlinkedImage.size() + 1);
  pair.floor([&] {
    floor.lockAndUnlock();
    if (readsStagedImage) floor.readAndDigest("staged", read);
    floorAppend(floor.records, buffer, sizes[0]);
    ::unlinkat(floor.directory, "replaced", 0);
    ::fsync(floor.directory);
    floorAppend(floor.records, buffer, sizes[1]);
  });
}

void BM_StageAndCommit(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  const platform::Bytes images[2] = {png(0x336699), png(0x996633)};
  // Never folding while measured: the records follow the manifest.
  auto recording = fixture.makeStore(std::int64_t{1} << 40);
  Fixture::stageAndCommit(*recording, fixture, images[1]);

  // One stage + commit that only records, then one that folds on top of its records.
  const std::size_t logBefore = fs::file_size(fixture.log());
  std::size_t before = bytesWrittenSoFar();
  Fixture::stageAndCommit(*recording, fixture, images[0]);
  const std::size_t recorded = bytesWrittenSoFar() - before;
  const std::size_t perOperationLog = fs::file_size(fixture.log()) - logBefore;
  const std::vector<std::size_t> records = lastRecordSizes(fixture.log(), 3);
  const std::size_t documentBytes = fs::file_size(fixture.store->primaryURL);
  const std::size_t defaultsBytes = fs::file_size(fixture.defaults->filePath());
  // The staging recorded, the commit folding after its records: one fold.
  auto folding = fixture.makeStore(1);
  before = bytesWrittenSoFar();
  const auto token = recording->stagePendingOverride(images[1], kEditor, fixture.editor.string(), fixture.tgi);
  if (!folding->commitOverride(kEditor, token)) std::abort();
  const std::size_t folded = bytesWrittenSoFar() - before;
  if (fs::exists(fixture.log())) std::abort();
  // The store's own bound (a third of a fold's documents, at least the minimum) in stage + commits.
  const std::size_t bound = std::clamp<std::size_t>((2 * documentBytes + defaultsBytes) / 3,
                                                    kOverrideChangeLogMinimumFoldBytes, kMaximumOverrideSnapshotBytes);
  const std::size_t opsPerFold = bound / perOperationLog + 1;
  const std::size_t foldBytes = folded > recorded ? folded - recorded : 0;
  const double amortized =
      static_cast<double>(recorded) + static_cast<double>(foldBytes) / static_cast<double>(opsPerFold);

  std::size_t largest = fs::file_size(fixture.store->directoryURL /
                                      fixture.store->loadSnapshot().first.records.at(kEditor).assetFilename);
  const std::size_t imageBytes = largest;
  for (std::size_t size : records) largest = std::max(largest, size);
  platform::Bytes buffer(largest, 0x5a);  // pre-touched
  platform::Bytes readBack(imageBytes + 1);

  const FloorFiles floor(fixture.root / "floor", fixture.store->directoryURL);
  bench::Interleaving pair("stage+commit", state.range(0));
  std::size_t round = 0;
  for (auto _ : state) {
    state.SetIterationTime(pair.operation([&] { fixture.stageAndCommit(images[round++ % 2]); }));
    writeReplacedImage(fixture.root / "floor" / "replaced", images[0]);
    pair.floor([&] {
      floor.lockAndUnlock();  // the stage's
      floorWrite(floor.directory, "image", buffer, imageBytes);
      floor.lockAndUnlock();  // the commit's
      floor.readAndDigest("image", readBack);
      floorAppend(floor.records, buffer, records[0]);
      floorAppend(floor.records, buffer, records[1]);
      ::unlinkat(floor.directory, "replaced", 0);
      ::fsync(floor.directory);
      floorAppend(floor.records, buffer, records[2]);
    });
  }
  pair.report(state);
  state.counters["bytesWritten"] = static_cast<double>(recorded);
  state.counters["recordBytes"] = static_cast<double>(records[0] + records[1] + records[2]);
  state.counters["foldBytes"] = static_cast<double>(foldBytes);
  state.counters["opsPerFold"] = static_cast<double>(opsPerFold);
  state.counters["amortizedBytes"] = amortized;
  state.counters["documentBytes"] = static_cast<double>(documentBytes);
  bench::recordFigure("stage+commit amortized bytes", state.range(0), amortized);
}

// The commit alone at each size, each iteration staging an icon first (not timed) over the
// record of the previous iteration. Beside it, interleaved, its floor: the lock taken and let go, the staged image
// read and digested, the commit's record and the clean-up's appended with an fsync each and the replaced image
// unlinked with a directory fsync.
void BM_CommitBesideItsFsyncFloor(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  const platform::Bytes images[2] = {png(0x336699), png(0x996633)};
  fixture.stageAndCommit(images[1]);
  fixture.stageAndCommit(images[0]);
  const FloorFiles floor(fixture.root / "floor", fixture.store->directoryURL);
  bench::Interleaving pair("commit", state.range(0));
  std::size_t round = 0;
  for (auto _ : state) {
    const auto token = fixture.store->stagePendingOverride(images[round++ % 2], kEditor, fixture.editor.string(), fixture.tgi);
    state.SetIterationTime(pair.operation([&] {
      if (!fixture.store->commitOverride(kEditor, token)) std::abort();
    }));
    twoRecordFloor(pair, fixture, floor, images[round % 2], true);
  }
  pair.report(state);
}

// The removal of one saved icon (the store's part of restoring one application in a Restore All), each iteration
// removing another application's, beside the floor of its record, the unlink of its image with a directory fsync
// and the clean-up's record.
void BM_RemoveSavedIcon(benchmark::State& state) {
  const auto saved = static_cast<std::size_t>(state.range(0));
  Fixture fixture(std::max<std::size_t>(saved, 2));
  fixture.store->removeOverride(Fixture::other_(1));  // the record file started
  const platform::Bytes removedImage = png(0x101010);  // what the fixture saved for the other applications
  const FloorFiles floor(fixture.root / "floor", fixture.store->directoryURL);
  bench::Interleaving pair("remove", state.range(0));
  std::size_t next = 2;
  for (auto _ : state) {
    if (next >= saved) {
      state.SkipWithError("more iterations than saved icons");
      break;
    }
    const std::string identifier = Fixture::other_(next++);
    state.SetIterationTime(pair.operation([&] { fixture.store->removeOverride(identifier); }));
    twoRecordFloor(pair, fixture, floor, removedImage, false);
  }
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = bench::takeSizes(argc, argv, "saved", {1, 1024, 4096, 16384});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const std::int64_t size : sizes) {
      benchmark::RegisterBenchmark("BM_CommitBesideItsFsyncFloor", BM_CommitBesideItsFsyncFloor)
          ->Arg(size)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (const std::int64_t size : sizes) {
      benchmark::RegisterBenchmark("BM_StageAndCommit", BM_StageAndCommit)
          ->Arg(size)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (const std::int64_t size : sizes) {
      // At most as many removals as there are other saved icons.
      if (size > 2)
        benchmark::RegisterBenchmark("BM_RemoveSavedIcon", BM_RemoveSavedIcon)
            ->Arg(size)->Iterations(std::min<std::int64_t>(size - 2, 200))->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  });
}
