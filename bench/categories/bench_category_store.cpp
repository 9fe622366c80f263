// One save of the category override store holding --overrides=16,64,256 overrides (the defaults; 256 is the
// largest set it accepts): the lock, the read and validation of both copies, the encoding, and the two durable
// replacements (backup, then primary). Interleaved with its floor in every iteration and each timed on its own;
// the benchmark's time is the save's, the counters floorMs, ratio and floorSyncMs give the floor's median, the
// quotient of the medians and the floor's time per fsync (also printed at the end). The floor writes the same encoded bytes
// to the same two files, each through a temporary file with write, fsync, rename and a directory fsync (four
// fsyncs, as the save), from a pre-touched buffer. The store runs without a defaults mirror here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../BenchFloor.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupStore.h"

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

void BM_CategoryStoreSave(benchmark::State& state) {
  const fs::path root = freshDirectory();
  const fs::path directory = root / "CategoryIcons";
  const fs::path floorDirectory = root / "Floor";
  fs::create_directories(floorDirectory);
  OverridePersistence store(directory, nullptr, kOverridesDefaultsKey, finder::FinderIconBackupStore::defaultStateWriter,
                            "orvex.Quillet");
  std::uint64_t revision = store.load().revision;
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Two override sets that alternate, pre-built; the floor's bytes are the encoding of the same set.
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const OverrideMap sets[2] = {overrides(count, 0), overrides(count, 1)};
  std::size_t bytes = 0;
  quillet::bench::Interleaving pair("category store save", count);
  for (auto _ : state) {
    const OverrideMap& next = sets[revision % 2];
    // The set is handed over as the controller hands over its new map (moved in, and back out in the snapshot,
    // which outlives the timed region as the controller keeps it).
    OverrideMap given = next;
    OverrideSnapshot saved;
    state.SetIterationTime(pair.operation([&] { saved = store.save(std::move(given), revision); }));
    revision = saved.revision;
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
}  // namespace

int main(int argc, char** argv) {
  // 256 is the largest set the store accepts; smaller ones show the growth.
  const auto sizes = quillet::bench::takeSizes(argc, argv, "overrides", {16, 64, 256});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_CategoryStoreSave", BM_CategoryStoreSave)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
  });
}
