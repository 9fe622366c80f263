// One save of the category override store holding --overrides=16,64,256 overrides (the defaults; 256 is the
// largest set it accepts): the validation, the encoding, the lock, the read and check of both copies, and the two
// durable replacements (backup, then primary). Interleaved with a floor in every iteration and each timed on its
// own; the benchmark's time is the save's, the counters floorMs, ratio and floorSyncMs give the floor's median,
// the quotient of the medians and the floor's time per fsync (also printed at the end). The store runs without a
// defaults mirror here.
//
// Two floors, each a benchmark of its own ("category store save" and "category store save, bytes-only floor"):
//  - The floor ("category store save") does, in the plainest way, the work no save can leave out: it encodes the
//    overrides with the store's own encoder (the file's bytes have to be made from the overrides given); opens
//    the store's directory by its path (O_DIRECTORY | O_NOFOLLOW: the lock is taken in the directory opened for
//    each save), opens the lock file in it (O_RDWR | O_CREAT | O_NOFOLLOW) and takes an exclusive flock on it;
//    reads the primary and the backup whole, each with open, fstat and one read of the size fstat gave into a new
//    buffer (both are read afresh under the lock on every save); compares each with the bytes it wrote last
//    (memcmp), which is the least that decides the current revision without decoding; writes the backup, then
//    the primary, each through a temporary file with write, fsync, rename and a directory fsync (four fsyncs, as
//    the save); then closes the lock file and the directory. It makes no validation of the overrides and no
//    decoding: a store that finds the very bytes it wrote needs neither, and one that finds others' bytes
//    decodes them, which the floor's files never are.
//  - The bytes-only floor writes the same encoded bytes, made outside its timing, to the same two files as above
//    (no lock, no read, no encoding): the durable writes alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "../BenchFloor.h"
#include "categories/OverridePersistence.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::categories;

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-category-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

OverrideMap overrides(std::size_t count, std::uint64_t salt) {
  OverrideMap map;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string type = "com.example.type" + std::to_string(i);
    Override value;
    value.contentType = type;
    value.pngFilename = type + "-0123456789abcdef01234567.png";
    value.iconStringID = "icon-" + std::to_string(i);
    value.helperIdentifier = helperIdentifier(type);
    value.appliedAt = 800000000.25 + static_cast<double>(salt);
    value.osBuild = "Version 15.1 (Build 24B83)";
    value.state = Override::State::active;
    map.emplace(type, value);
  }
  return map;
}

void floorReplace(int directoryFd, const char* name, const platform::Bytes& data) {
  const std::string temporary = std::string(".") + name + ".tmp";
  const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count = ::write(fd, data.data() + done, data.size() - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  ::fsync(fd);
  ::close(fd);
  ::renameat(directoryFd, temporary.c_str(), directoryFd, name);
  ::fsync(directoryFd);
}

// The whole file at the name, read with one read of the size fstat gives (empty when there is none).
std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> floorRead(int directoryFd, const char* name) {
  const int fd = ::openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {nullptr, 0};
  struct stat info {};
  if (::fstat(fd, &info) != 0) std::abort();
  const auto size = static_cast<std::size_t>(info.st_size);
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(fd, data.get() + done, size - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return {std::move(data), size};
}

// The fair floor's round: encode, open the directory, lock, read both and compare them with what it wrote last,
// write both, unlock.
void fairFloor(const fs::path& directory, std::uint64_t revision, const OverrideMap& overrides,
               platform::Bytes& written) {
  platform::Bytes data = OverridePersistence::encodeSnapshot(revision, overrides);
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd < 0) std::abort();
  const int lockFd = ::openat(directoryFd, kLockFilename, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) std::abort();
  for (const char* name : {kPrimaryFilename, kBackupFilename}) {
    const auto [bytes, size] = floorRead(directoryFd, name);
    if (size != written.size() || (size > 0 && std::memcmp(bytes.get(), written.data(), size) != 0)) std::abort();
  }
  floorReplace(directoryFd, kBackupFilename, data);
  floorReplace(directoryFd, kPrimaryFilename, data);
  ::close(lockFd);
  ::close(directoryFd);
  written = std::move(data);
}

// fair: the floor is fairFloor; otherwise the bytes-only floor.
void measureSave(benchmark::State& state, bool fair) {
  const fs::path root = freshDirectory();
  const fs::path directory = root / "CategoryIcons";
  const fs::path floorDirectory = root / "Floor";
  fs::create_directories(floorDirectory);
  OverridePersistence store(directory, nullptr, kOverridesDefaultsKey, OverridePersistence::defaultWriteManagedAsset,
                            "orvex.Quillet");
  std::uint64_t revision = store.load().revision;
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Two override sets that alternate, pre-built; the floor's bytes are the encoding of the same set.
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const OverrideMap sets[2] = {overrides(count, 0), overrides(count, 1)};
  std::size_t bytes = 0;
  platform::Bytes floorWritten;  // what the fair floor wrote last (nothing at first, as the store's folder)
  quillet::bench::Interleaving pair(fair ? "category store save" : "category store save, bytes-only floor", count);
  for (auto _ : state) {
    const OverrideMap& next = sets[revision % 2];
    // The set is handed over as the controller hands over its new map (moved in, and back out in the snapshot,
    // which outlives the timed region as the controller keeps it).
    OverrideMap given = next;
    OverrideSnapshot saved;
    state.SetIterationTime(pair.operation([&] { saved = store.save(std::move(given), revision); }));
    revision = saved.revision;
    if (fair) {
      pair.floor([&] { fairFloor(floorDirectory, revision, next, floorWritten); });
      bytes = floorWritten.size();
      continue;
    }
    const platform::Bytes data = OverridePersistence::encodeSnapshot(revision, next);  // pre-touched, not timed
    bytes = data.size();
    pair.floor([&] {
      floorReplace(floorFd, kBackupFilename, data);
      floorReplace(floorFd, kPrimaryFilename, data);
    });
  }
  ::close(floorFd);
  pair.report(state);
  state.counters["snapshotBytes"] = static_cast<double>(bytes);
  fs::remove_all(root);
}

void BM_CategoryStoreSave(benchmark::State& state) { measureSave(state, true); }
void BM_CategoryStoreSaveBytesOnlyFloor(benchmark::State& state) { measureSave(state, false); }
}  // namespace

int main(int argc, char** argv) {
  // 256 is the largest set the store accepts; smaller ones show the growth.
  const auto sizes = quillet::bench::takeSizes(argc, argv, "overrides", {16, 64, 256});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_CategoryStoreSave", BM_CategoryStoreSave)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_CategoryStoreSaveBytesOnlyFloor", BM_CategoryStoreSaveBytesOnlyFloor)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
  });
}
