// One save of the category override store holding 256 overrides (the largest set it accepts): the lock, the
// read and validation of both copies, the encoding, and the two durable replacements (backup, then primary).
// Interleaved with its floor in every iteration and each timed on its own; the benchmark's time is the save's,
// the counters floorMs and ratio give the floor's mean and the quotient. The floor writes the same encoded bytes
// to the same two files, each through a temporary file with write, fsync, rename and a directory fsync (four
// fsyncs, as the save), from a pre-touched buffer. The store runs without a defaults mirror here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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

void BM_CategoryStoreSave256(benchmark::State& state) {
  const fs::path root = freshDirectory();
  const fs::path directory = root / "CategoryIcons";
  const fs::path floorDirectory = root / "Floor";
  fs::create_directories(floorDirectory);
  OverridePersistence store(directory, nullptr, kOverridesDefaultsKey, finder::FinderIconBackupStore::defaultStateWriter,
                            "orvex.Quillet");
  std::uint64_t revision = store.load().revision;
  const int floorFd = ::open(floorDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Two override sets that alternate, pre-built; the floor's bytes are the encoding of the same set.
  const OverrideMap sets[2] = {overrides(256, 0), overrides(256, 1)};
  double floorSeconds = 0;
  double saveSeconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const OverrideMap& next = sets[revision % 2];
    const auto start = std::chrono::steady_clock::now();
    revision = store.save(next, revision).revision;
    const auto saved = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(saved - start).count());
    saveSeconds += std::chrono::duration<double>(saved - start).count();

    state.PauseTiming();
    const platform::Bytes data = OverridePersistence::encodeSnapshot(revision, next);  // pre-touched, not timed
    bytes = data.size();
    state.ResumeTiming();
    const auto floorStart = std::chrono::steady_clock::now();
    floorReplace(floorFd, kBackupFilename, data);
    floorReplace(floorFd, kPrimaryFilename, data);
    floorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count();
  }
  ::close(floorFd);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floorMs"] = floorSeconds / iterations * 1000.0;
  state.counters["ratio"] = floorSeconds > 0 ? saveSeconds / floorSeconds : 0;
  state.counters["snapshotBytes"] = static_cast<double>(bytes);
  fs::remove_all(root);
}
BENCHMARK(BM_CategoryStoreSave256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
