// The icon-cache engine's install road beside its floors, measured in the same iterations (each iteration runs
// the operation, then its floor; the reported time is the operation's, "floorMs" the floor's median, "ratio"
// operation / floor and "floorSyncMs" the floor's time per fsync, also printed at the end):
//   an install of N 2 MiB units, beside a floor that does only what the install cannot avoid: it removes the
//   receipt the last restore left, reads each live entry once, hashes every requested unit and every original
//   it backs up once, publishes the preparation journal and the manifest, backs up each original (a new file
//   renamed into the transaction, the directory synchronised), publishes the install journal, replaces each
//   live entry (read once more right before its write, a new file synchronised, exchanged with the entry, the
//   old bytes unlinked), synchronises the store, reads back and hashes every entry written (the verification
//   every write must end with), republishes the manifest and removes the journals; and its restore, beside a
//   floor that reads each backup and each live entry once into fresh memory of its own, holds those bytes until
//   it is done, hashes every backup and every installed unit once, publishes the restore journal, replaces each
//   live entry with its original (written from the backup read) the same way, synchronises the store, reads
//   back and hashes every entry, publishes the receipt and removes the backups and the records, each removal
//   synchronised, and gives the held memory back. The restore cannot hold less: it writes every original back
//   from the backup it read and hashed before its journal, and it keeps the snapshot of every live entry taken
//   before the first write until the writes are over, because a failed write puts the entries already written
//   back to those snapshot bytes; so both sets are in memory at once (128 MiB each at 64 units), in memory that
//   is new to each restore. The floor's held reads are sized by fstat and not filled before the read. A live
//   entry is replaced by rename, so each replacement writes a new file. A floor then adds fsyncs on a clean
//   directory up to the operation's count ("floorOwnFsyncs" is its own count before that). The floors' other
//   bytes are the fixture's, made and touched before measuring.
// Sizes from the command line: --entries=16,32,64 (the defaults; a request holds at most 64 entries and 128 MiB);
// the ratio lines, with the floors' time per fsync, and the growth exponent of each figure follow.
// The install's peak memory is measured in a fresh process of its own (this program started again): it lays out
// its own tree, builds the 128 MiB request, notes its resident size, hands the request over to the engine (moved,
// as the daemon does) and reports its high-water mark (VmHWM of /proc/self/status: that of its own address space;
// getrusage's ru_maxrss would also count the parent's, whose memory the child shares until it executes); the
// figure is how far the peak rose above the resident size before the request existed, and its ratio to the
// request's size. The same for a reinstall: a second install of other pictures over the first (the high-water
// mark reset in between).
// Run as root (the engine walks root-owned directories from "/"); the tree lies in /var/tmp (a real disk).
#include <benchmark/benchmark.h>

#include "EngineBenchSupport.h"
#include "../BenchFloor.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "platform/Crypto.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"

using namespace quillet;
using namespace quillet::helper;

namespace {

// The process's syncs (BenchFloor.h counts them), so that the floors make exactly as many as the engine.
struct SyncCounter {
  long load() const { return quillet::bench::syncCount(); }
} fsyncCount;

constexpr unsigned kEntries = 64;  // the peak-memory figures' request: 64 units, 128 MiB
constexpr std::uint32_t kSide = 724;  // 724 x 724 x 4 + 28 bytes: just under 2 MiB
const std::string kBundle = "alpha.beta.App";
const std::string kGeneration(64, 'a');


void writeAll(int fd, platform::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void writeFileFully(int directory, const std::string& name, const platform::Bytes& bytes, bool sync) {
  int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  writeAll(fd, bytes);
  if (sync) ::fsync(fd);
  ::close(fd);
}

// A new file (which must not exist) with the bytes, its owner and mode set, synchronised; as the engine writes
// each temporary file it renames into place.
void writeNewFile(int directory, const std::string& name, platform::ByteView bytes) {
  int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  writeAll(fd, bytes);
  ::fchown(fd, 0, 0);
  ::fchmod(fd, 0644);
  ::fsync(fd);
  ::close(fd);
}

struct EngineFixture {
  std::filesystem::path root;
  platform::StaticSystemIdentity identity;
  std::vector<platform::Bytes> originals;
  std::map<std::string, platform::Bytes> request;
  unsigned entries = kEntries;
  long installFsyncs = 0;
  long restoreFsyncs = 0;
  bool ready = false;

  // measured: one untimed install and restore count the fsyncs, and the originals and the request stay in memory
  // for the floors; without it only the tree with its original entries is laid out.
  explicit EngineFixture(bool measured = true, unsigned count = kEntries) : entries(count) {
    if (::geteuid() != 0) return;
    char pattern[] = "/var/tmp/quillet-engine-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    for (const char* level : {"Library", "Library/Caches", "Library/Application Support",
                              "Library/Caches/com.apple.iconservices.store", "floor"}) {
      ::mkdir((root / level).c_str(), 0755);
      ::chmod((root / level).c_str(), 0755);
    }
    identity.iconServicesUID = 0;
    identity.adminGID = 0;
    int store = ::open(storePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (unsigned i = 1; i <= entries; ++i) {
      platform::Bytes original = patternedUnit(kSide, i, 1);
      writeFileFully(store, benchUUID(i) + ".isdata", original, true);
      if (measured) {
        originals.push_back(std::move(original));
        request[benchUUID(i)] = patternedUnit(kSide, i, 2);
      }
    }
    ::close(store);
    if (!measured) {
      ready = true;
      return;
    }
    // One untimed round counts the fsyncs of each operation.
    long before = fsyncCount.load();
    install();
    installFsyncs = fsyncCount.load() - before;
    before = fsyncCount.load();
    restore();
    restoreFsyncs = fsyncCount.load() - before;
    openFloor();
    ready = true;
  }
  ~EngineFixture() {
    if (floorStore >= 0) ::close(floorStore);
    if (floorTransaction >= 0) ::close(floorTransaction);
    std::error_code error;
    if (!root.empty()) std::filesystem::remove_all(root, error);
  }
  std::filesystem::path storePath() const { return root / "Library/Caches/com.apple.iconservices.store"; }
  IconCacheStore makeStore() const { return IconCacheStore(platform::Paths(root, root / "UserLibrary"), identity); }
  void install() { makeStore().installBatch(request, kBundle, kGeneration, 1); }
  void restore() {
    DigestMemoScope scope;  // as the service front's restore worker opens one
    makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt);
  }

  // The floors do what the operation cannot avoid, in the same kinds of file operations, in a tree of their own
  // (floor/store beside floor/transaction): every unit hashed once, every file the operation must read read once
  // (into one pre-touched buffer), every 2 MiB unit written into a new temporary file that is synchronised and
  // renamed over its name (an exchange with the live name and an unlink of the old bytes, as the engine
  // replaces a live entry), each small record published the same way, each removal followed by its directory
  // synchronisation; then, if fewer, the remaining fsyncs on a clean directory, so that fsync count equals the
  // engine's. The bytes are the fixture's, made and touched before measuring.
  int floorStore = -1, floorTransaction = -1;
  platform::Bytes readBuffer;                  // the one buffer the floors read into
  const platform::Bytes record = platform::Bytes(1024, '{');  // a journal, manifest or receipt
  long floorTemporaries = 0;

  void openFloor() {
    ::mkdir((root / "floor/store").c_str(), 0755);
    ::mkdir((root / "floor/transaction").c_str(), 0700);
    floorStore = ::open((root / "floor/store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    floorTransaction = ::open((root / "floor/transaction").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (unsigned i = 0; i < entries; ++i) writeFileFully(floorStore, floorEntry(i), originals[i], true);
    ::fsync(floorStore);
    writeFileFully(floorTransaction, "receipt", record, true);  // as the fixture's restore left one
    ::fsync(floorTransaction);
    readBuffer.assign(originals[0].size() + 4096, 1);
  }
  static std::string floorEntry(unsigned i) { return "e" + std::to_string(i) + ".isdata"; }
  std::string temporaryName() { return ".t" + std::to_string(++floorTemporaries) + ".tmp"; }

  void readOnce(int directory, const std::string& name) {
    int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    std::size_t done = 0;
    for (ssize_t n; done < readBuffer.size() &&
                    (n = ::read(fd, readBuffer.data() + done, readBuffer.size() - done)) > 0;)
      done += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(readBuffer.data());
  }
  // A file read whole into fresh memory of its own, sized by fstat and not filled before the read (the bytes a
  // restore must hold until it completes).
  struct HeldRead {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    platform::ByteView view() const { return platform::ByteView(bytes.get(), size); }
  };
  static HeldRead readHeld(int directory, const std::string& name) {
    HeldRead held;
    int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    held.bytes.reset(new std::uint8_t[static_cast<std::size_t>(status.st_size)]);
    for (ssize_t n; held.size < static_cast<std::size_t>(status.st_size) &&
                    (n = ::read(fd, held.bytes.get() + held.size, static_cast<std::size_t>(status.st_size) - held.size)) > 0;)
      held.size += static_cast<std::size_t>(n);
    ::close(fd);
    return held;
  }
  // A new temporary file with the bytes, its owner and mode set, synchronised and renamed to `name` (not over an
  // existing one, or replacing it).
  void publish(int directory, const std::string& name, const platform::Bytes& bytes, bool replace, bool syncDirectory) {
    const std::string temporary = temporaryName();
    writeNewFile(directory, temporary, bytes);
    if (replace)
      ::renameat(directory, temporary.c_str(), directory, name.c_str());
    else
      ::renameat2(directory, temporary.c_str(), directory, name.c_str(), RENAME_NOREPLACE);
    if (syncDirectory) ::fsync(directory);
  }
  // A live entry's replacement: the entry read once more right before it is written (each entry's write must
  // check what it replaces at that moment), a new temporary file exchanged with it, the old bytes unlinked.
  void exchange(unsigned i, platform::ByteView bytes) {
    readOnce(floorStore, floorEntry(i));
    const std::string temporary = temporaryName();
    writeNewFile(floorStore, temporary, bytes);
    ::renameat2(floorStore, temporary.c_str(), floorStore, floorEntry(i).c_str(), RENAME_EXCHANGE);
    ::unlinkat(floorStore, temporary.c_str(), 0);
  }
  // After the writes and the store's sync: every entry read back and hashed (the operation must verify that
  // every entry holds what it wrote before it commits).
  void verifyWritten() {
    for (unsigned i = 0; i < entries; ++i) {
      readOnce(floorStore, floorEntry(i));
      benchmark::DoNotOptimize(platform::sha256(platform::ByteView(readBuffer.data(), originals[i].size())));
    }
  }
  void removeSynchronised(int directory, const std::string& name) {
    ::unlinkat(directory, name.c_str(), 0);
    ::fsync(directory);
  }
  void topUp(int directory, long from, long fsyncs) {
    while (fsyncCount.load() - from < fsyncs) ::fsync(directory);
  }

  // An install's floor: removes the receipt a restore left, reads each live entry once, hashes every original
  // and every requested unit once, publishes the preparation journal and the manifest, backs up each original
  // (a new file renamed into the transaction, the directory synchronised), publishes the install journal (and
  // removes the preparation's), replaces each live entry and synchronises the store, republishes the manifest
  // and removes the journal.
  // Returns the floor's own fsync count (before the top-up).
  long installFloor() {
    const long start = fsyncCount.load();
    removeSynchronised(floorTransaction, "receipt");  // the receipt a completed restore leaves
    for (unsigned i = 0; i < entries; ++i) readOnce(floorStore, floorEntry(i));
    for (const auto& unit : originals) benchmark::DoNotOptimize(platform::sha256(unit));
    for (const auto& [uuid, unit] : request) benchmark::DoNotOptimize(platform::sha256(unit));
    publish(floorTransaction, "prepare", record, false, true);
    publish(floorTransaction, "manifest", record, false, true);
    for (unsigned i = 0; i < entries; ++i) publish(floorTransaction, floorEntry(i), originals[i], false, true);
    publish(floorTransaction, "install", record, false, true);
    removeSynchronised(floorTransaction, "prepare");
    unsigned i = 0;
    for (const auto& [uuid, unit] : request) exchange(i++, unit);
    ::fsync(floorStore);
    verifyWritten();
    publish(floorTransaction, "manifest", record, true, true);
    removeSynchronised(floorTransaction, "install");
    const long own = fsyncCount.load() - start;
    topUp(floorTransaction, start, installFsyncs);
    return own;
  }
  // Untimed, after an install's floor: the transaction left as the engine's restore leaves its own (its receipt
  // only).
  void clearFloorTransaction() {
    for (unsigned i = 0; i < entries; ++i) ::unlinkat(floorTransaction, floorEntry(i).c_str(), 0);
    ::unlinkat(floorTransaction, "manifest", 0);
    writeFileFully(floorTransaction, "receipt", record, true);
    ::fsync(floorTransaction);
  }
  // Untimed, before a restore's floor: the backups and the manifest an install leaves (which has removed the
  // receipt), synchronised.
  void fillFloorTransaction() {
    ::unlinkat(floorTransaction, "receipt", 0);
    for (unsigned i = 0; i < entries; ++i) writeFileFully(floorTransaction, floorEntry(i), originals[i], true);
    writeFileFully(floorTransaction, "manifest", record, true);
    ::fsync(floorTransaction);
  }
  // A restore's floor: reads each backup and each live entry once into memory of its own that it holds to the end
  // (as the restore holds the originals it writes and the live bytes it would roll back to), hashes every backup
  // and every installed unit once, publishes the restore journal, replaces each live entry with its original
  // (from the backup's held bytes) and synchronises the store, publishes the receipt, then removes the backups,
  // the journal and the manifest (each removal synchronised), synchronises the transaction once more (the
  // receipt stays, as the engine's does, until the next install) and gives the held memory back.
  long restoreFloor() {
    const long start = fsyncCount.load();
    std::vector<HeldRead> backups, live;
    backups.reserve(entries);
    live.reserve(entries);
    for (unsigned i = 0; i < entries; ++i) backups.push_back(readHeld(floorTransaction, floorEntry(i)));
    for (unsigned i = 0; i < entries; ++i) live.push_back(readHeld(floorStore, floorEntry(i)));
    for (const HeldRead& unit : backups) benchmark::DoNotOptimize(platform::sha256(unit.view()));
    for (const HeldRead& unit : live) benchmark::DoNotOptimize(platform::sha256(unit.view()));
    publish(floorTransaction, "restore", record, false, true);
    for (unsigned i = 0; i < entries; ++i) exchange(i, backups[i].view());
    ::fsync(floorStore);
    verifyWritten();
    publish(floorTransaction, "receipt", record, false, true);
    for (unsigned i = 0; i < entries; ++i) removeSynchronised(floorTransaction, floorEntry(i));
    removeSynchronised(floorTransaction, "restore");
    removeSynchronised(floorTransaction, "manifest");
    ::fsync(floorTransaction);
    backups.clear();  // the held bytes are given back as the operation gives back its own
    live.clear();
    const long own = fsyncCount.load() - start;
    topUp(floorTransaction, start, restoreFsyncs);
    return own;
  }
};

// One fixture per size, laid out on first use and removed at exit.
EngineFixture& fixture(unsigned entries) {
  static std::map<unsigned, std::unique_ptr<EngineFixture>> made;
  std::unique_ptr<EngineFixture>& slot = made[entries];
  if (!slot) slot = std::make_unique<EngineFixture>(true, entries);
  return *slot;
}




// The process's resident size and its high-water mark, in KiB (0 when /proc is not readable).
std::pair<long, long> residentKiB() {
  std::ifstream status("/proc/self/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

void BM_InstallBesideFloor(benchmark::State& state) {
  EngineFixture& f = fixture(static_cast<unsigned>(state.range(0)));
  if (!f.ready) return state.SkipWithError("needs root");
  double growthMiB = 0;
  long floorFsyncs = 0;
  quillet::bench::Interleaving pair("install", f.entries);
  for (auto _ : state) {
    // The install's own memory: how far the resident size rises above what the fixture (which holds the
    // request and the originals) already uses. Writing 5 to clear_refs resets the high-water mark.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = residentKiB().first;
    state.SetIterationTime(pair.operation([&] { f.install(); }));
    growthMiB = std::max(growthMiB, static_cast<double>(residentKiB().second - before) / 1024.0);
    pair.floor([&] { floorFsyncs = f.installFloor(); });
    f.restore();  // untimed: the next iteration installs over the originals again
    f.clearFloorTransaction();
  }
  pair.report(state);
  state.counters["fsyncs"] = static_cast<double>(f.installFsyncs);
  state.counters["floorOwnFsyncs"] = static_cast<double>(floorFsyncs);
  state.counters["peakGrowthMiB"] = growthMiB;
  state.counters["requestMiB"] = static_cast<double>(f.entries * f.originals[0].size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * f.entries * f.originals[0].size());
}

void BM_RestoreBesideFloor(benchmark::State& state) {
  EngineFixture& f = fixture(static_cast<unsigned>(state.range(0)));
  if (!f.ready) return state.SkipWithError("needs root");
  long floorFsyncs = 0;
  quillet::bench::Interleaving pair("restore", f.entries);
  for (auto _ : state) {
    f.install();  // untimed
    f.fillFloorTransaction();
    state.SetIterationTime(pair.operation([&] { f.restore(); }));
    pair.floor([&] { floorFsyncs = f.restoreFloor(); });
  }
  pair.report(state);
  state.counters["fsyncs"] = static_cast<double>(f.restoreFsyncs);
  state.counters["floorOwnFsyncs"] = static_cast<double>(floorFsyncs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.entries * f.originals[0].size());
}

constexpr const char* kPeakChildFlag = "--install-peak-child";

// The fresh process: prints "<resident KiB before the request> <peak KiB> <request bytes>" on success. With
// `reinstall`, the same application's icons are installed once first and the figure is that of a second install
// of other pictures over them (the high-water mark reset in between by writing 5 to clear_refs).
int runInstallPeakChild(bool reinstall) {
  EngineFixture tree(false);
  if (!tree.ready) return 2;
  const auto makeRequest = [](std::uint8_t kind, std::size_t& bytes) {
    std::map<std::string, platform::Bytes> request;
    bytes = 0;
    for (unsigned i = 1; i <= kEntries; ++i) {
      request[benchUUID(i)] = patternedUnit(kSide, i, kind);
      bytes += request[benchUUID(i)].size();
    }
    return request;
  };
  std::size_t requestBytes = 0;
  if (reinstall) {
    tree.makeStore().installBatch(makeRequest(2, requestBytes), kBundle, kGeneration, 1);
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long before = residentKiB().first;
  auto request = makeRequest(reinstall ? 3 : 2, requestBytes);
  tree.makeStore().installBatch(std::move(request), kBundle, kGeneration, 1);
  const long peak = residentKiB().second;
  std::printf("%ld %ld %zu\n", before, peak, requestBytes);
  return 0;
}

// Peak memory of one 128 MiB install in a fresh process; the time column is the child's whole run.
// state.range(0): 0 for a first install, 1 for a reinstall over the application's installed icons.
void BM_InstallPeakMemoryFreshProcess(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root");
  double peakMiB = 0, requestMiB = 0;
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    char self[] = "/proc/self/exe";
    char flag[64];
    std::snprintf(flag, sizeof flag, "%s", kPeakChildFlag);
    char mode[] = "reinstall";
    char* childArguments[] = {self, flag, state.range(0) != 0 ? mode : nullptr, nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, childArguments, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    long before = 0, peak = 0;
    std::size_t requestBytes = 0;
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%ld %ld %zu", &before, &peak, &requestBytes) != 3 || requestBytes == 0)
      return state.SkipWithError("the install process failed");
    peakMiB = static_cast<double>(peak - before) / 1024.0;
    requestMiB = static_cast<double>(requestBytes) / (1024.0 * 1024.0);
  }
  state.counters["peakAboveStartMiB"] = peakMiB;
  state.counters["requestMiB"] = requestMiB;
  state.counters["peakPerRequest"] = peakMiB / requestMiB;
}
BENCHMARK(BM_InstallPeakMemoryFreshProcess)
    ->ArgName("reinstall")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kPeakChildFlag) == 0) {
    return runInstallPeakChild(argc == 3 && std::strcmp(argv[2], "reinstall") == 0);
  }
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "entries", {16, 32, 64});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const std::int64_t n : sizes) {
      benchmark::RegisterBenchmark("BM_InstallBesideFloor", BM_InstallBesideFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
      benchmark::RegisterBenchmark("BM_RestoreBesideFloor", BM_RestoreBesideFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
    }
  });
}
