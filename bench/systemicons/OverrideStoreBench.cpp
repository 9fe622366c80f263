// Stage + commit of one application icon in an override store that holds 1, 100 or 4,096 pending overrides in
// all (the staged one included), interleaved with its floor in every iteration and each timed on its own. The
// benchmark's time is the operation's; the counters floorMs and ratio give the floor's mean and the quotient.
// The floor writes the same files with the same byte counts (measured once through the durable file primitives'
// hooks: every temporary file up to its rename, the defaults file once per manifest save) with write + fsync +
// rename + directory fsync, and unlinks as many files with a directory fsync, from pre-touched buffers. The
// second benchmark times the commit alone beside the floor of what its durable format requires of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/UserDefaults.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/OverrideStore.h"
#include "systemicons/PngBytes.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::systemicons;

const std::string kEditor = "com.example.Editor";

platform::Bytes png(unsigned rgb) { return systemicons::testing::pngBytes(256, 256, rgb); }

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// What one stage + commit writes, recorded through the primitives' hooks.
struct WriteLog {
  std::vector<std::size_t> files;
  std::size_t current = 0;
  std::size_t primarySaves = 0;
  std::size_t unlinks = 0;
};
WriteLog* gLog = nullptr;

long countingWrite(int fd, const void* buffer, unsigned long count) {
  const long written = ::write(fd, buffer, count);
  if (gLog && written > 0) gLog->current += static_cast<std::size_t>(written);
  return written;
}
int countingRename(int fromFd, const char* from, int toFd, const char* to) {
  if (gLog) {
    gLog->files.push_back(gLog->current);
    gLog->current = 0;
    if (std::strcmp(to, kOverrideManifestFilename) == 0) ++gLog->primarySaves;
  }
  return ::renameat(fromFd, from, toFd, to);
}
int countingUnlink(int directoryFd, const char* path, int flags) {
  if (gLog && std::strncmp(path, "system-icon-", 12) == 0) ++gLog->unlinks;
  return ::unlinkat(directoryFd, path, flags);
}

void floorWrite(int directoryFd, const std::string& name, const platform::Bytes& data, std::size_t size) {
  const std::string temporary = "." + name + ".tmp";
  const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data.data() + done, size - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  ::fsync(fd);
  ::close(fd);
  ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str());
  ::fsync(directoryFd);
}

struct Fixture {
  fs::path root = freshDirectory();
  platform::Paths paths{root / "system", root / "home" / "Library"};
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("orvex.Quillet", paths.userPreferences());
  fs::path editor = paths.applications() / "Editor.app";
  std::unique_ptr<SystemIconOverrideStore> store;
  std::string tgi;

  explicit Fixture(std::size_t pendingTotal) {
    fs::create_directories(editor / "Contents");
    std::ofstream(editor / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.Editor</string></dict></plist>\n";
    SystemIconOverrideStore::Configuration configuration{
        SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), paths), std::nullopt, defaults,
        [](const std::string&) { return std::optional<std::string>(); }, (root / "home").string(), paths};
    store = std::make_unique<SystemIconOverrideStore>(std::move(configuration));
    tgi = SystemIconService::targetGenerationIdentifier(editor.string(), kEditor, (root / "home").string(), paths);
    // The other applications' staged icons, written as a previous run would have left them.
    SystemIconOverrideSnapshot snapshot;
    const platform::Bytes other = png(0x101010);
    fs::create_directories(store->directoryURL);
    for (std::size_t i = 1; i < pendingTotal; ++i) {
      char token[48];  // room for any size_t, though the count stays below 10^12
      std::snprintf(token, sizeof token, "00000000-0000-4000-8000-%012zu", i);
      const std::string name = std::string("system-icon-") + token + ".png";
      std::ofstream(store->directoryURL / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
      snapshot.pendingOverrides["com.example.app" + std::to_string(i)] = SystemIconOverridePendingRecord{
          "/Applications/App" + std::to_string(i) + ".app", static_cast<std::int64_t>(other.size()), name,
          SystemIconOverrideStore::assetDigest(other), SystemIconOverridePendingRecord::RecoveryState::staged, tgi, token};
    }
    store->withManifestLock([&] { store->saveSnapshot(snapshot); });
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void stageAndCommit(const platform::Bytes& image) {
    auto token = store->stagePendingOverride(image, kEditor, editor.string(), tgi);
    if (!store->commitOverride(kEditor, token)) std::abort();
  }
};

void BM_StageAndCommit(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  const platform::Bytes images[2] = {png(0x336699), png(0x996633)};
  fixture.stageAndCommit(images[1]);

  // One measured run through the hooks tells what the floor must write.
  WriteLog log;
  library::testing::FileSystemCalls calls;
  calls.renameat = countingRename;
  calls.unlinkat = countingUnlink;
  auto previousCalls = library::testing::setFileSystemCalls(calls);
  auto previousWrite = library::testing::setWriteFunction(countingWrite);
  gLog = &log;
  fixture.stageAndCommit(images[0]);
  gLog = nullptr;
  library::testing::setWriteFunction(previousWrite);
  library::testing::setFileSystemCalls(previousCalls);
  const std::size_t defaultsBytes = fs::file_size(fixture.defaults->filePath());
  std::vector<std::size_t> floorFiles = log.files;
  for (std::size_t i = 0; i < log.primarySaves; ++i) floorFiles.push_back(defaultsBytes);
  std::size_t largest = 0;
  for (std::size_t size : floorFiles) largest = std::max(largest, size);
  platform::Bytes buffer(largest, 0x5a);  // pre-touched

  const fs::path floorDirectory = fixture.root / "floor";
  fs::create_directories(floorDirectory);
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  double operation = 0, floor = 0;
  std::size_t count = 0, round = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fixture.stageAndCommit(images[round++ % 2]);
    const double operationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (std::size_t i = 0; i < log.unlinks; ++i) std::ofstream(floorDirectory / ("gone" + std::to_string(i)));
    const auto floorStart = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < floorFiles.size(); ++i) floorWrite(floorFd, "file" + std::to_string(i), buffer, floorFiles[i]);
    for (std::size_t i = 0; i < log.unlinks; ++i) {
      ::unlinkat(floorFd, ("gone" + std::to_string(i)).c_str(), 0);
      ::fsync(floorFd);
    }
    const double floorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count();
    state.SetIterationTime(operationSeconds);
    operation += operationSeconds;
    floor += floorSeconds;
    ++count;
  }
  ::close(floorFd);
  if (count > 0 && floor > 0) {
    state.counters["floorMs"] = 1000.0 * floor / static_cast<double>(count);
    state.counters["ratio"] = operation / floor;
  }
  std::size_t bytes = 0;
  for (std::size_t size : floorFiles) bytes += size;
  state.counters["filesWritten"] = static_cast<double>(floorFiles.size());
  state.counters["bytesWritten"] = static_cast<double>(bytes);
}

// The commit alone at 4,096 pending overrides (4,095 others and the staged one), each iteration staging an icon
// first (not timed) over the record of the previous iteration. Beside it, interleaved, the floor of what the
// format requires of that commit, with nothing of the store's own: the two snapshots it saves encoded once each
// (the committed snapshot, then the one without the deleted asset's name), four snapshot files written
// atomically (write, fsync, rename, directory fsync: the previous snapshot to the backup, the new one to the
// primary, the new one to the backup, the last one to the primary), the defaults file written twice at its
// size, and the replaced asset unlinked with a directory fsync.
void BM_CommitBesideItsFsyncFloor(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  const platform::Bytes images[2] = {png(0x336699), png(0x996633)};
  fixture.stageAndCommit(images[1]);
  const fs::path floorDirectory = fixture.root / "floor";
  fs::create_directories(floorDirectory);
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  double operation = 0, floor = 0;
  std::size_t count = 0, round = 0, snapshotBytes = 0;
  for (auto _ : state) {
    const auto token = fixture.store->stagePendingOverride(images[round++ % 2], kEditor, fixture.editor.string(), fixture.tgi);
    const std::string previous = fs::exists(fixture.store->primaryURL)
                                     ? std::string(fs::file_size(fixture.store->primaryURL), 'p')
                                     : std::string();
    const auto start = std::chrono::steady_clock::now();
    if (!fixture.store->commitOverride(kEditor, token)) std::abort();
    const double operationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The floor's inputs, made beforehand: the committed snapshot and the defaults file's size.
    SystemIconOverrideSnapshot committed = fixture.store->loadSnapshot().first;
    SystemIconOverrideSnapshot queued = committed;
    queued.pendingDeletionFilenames.push_back("system-icon-00000000-0000-4000-8000-000000000000.png");
    const platform::Bytes defaultsFile(fs::file_size(fixture.defaults->filePath()), 0x5a);
    std::ofstream(floorDirectory / "replaced.png") << "x";
    const auto floorStart = std::chrono::steady_clock::now();
    const std::string second = SystemIconOverrideStore::encodeSnapshot(queued);
    const std::string third = SystemIconOverrideStore::encodeSnapshot(committed);
    library::writeFileAtomically(platform::byteView(previous), "backup.json", floorFd);
    library::writeFileAtomically(platform::byteView(second), "primary.json", floorFd);
    library::writeFileAtomically(defaultsFile, "defaults.plist", floorFd);
    library::writeFileAtomically(platform::byteView(second), "backup.json", floorFd);
    ::unlinkat(floorFd, "replaced.png", 0);
    ::fsync(floorFd);
    library::writeFileAtomically(platform::byteView(third), "primary.json", floorFd);
    library::writeFileAtomically(defaultsFile, "defaults.plist", floorFd);
    const double floorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count();
    state.SetIterationTime(operationSeconds);
    operation += operationSeconds;
    floor += floorSeconds;
    snapshotBytes = third.size();
    ++count;
  }
  ::close(floorFd);
  if (count > 0 && floor > 0) {
    state.counters["floorMs"] = 1000.0 * floor / static_cast<double>(count);
    state.counters["ratio"] = operation / floor;
  }
  state.counters["snapshotBytes"] = static_cast<double>(snapshotBytes);
}

BENCHMARK(BM_CommitBesideItsFsyncFloor)->Arg(100)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StageAndCommit)->Arg(1)->Arg(100)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
