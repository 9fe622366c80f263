// Listing a folder of 50,000 entries for the folder browser (loadContents: the directory read, hidden names
// skipped, folders marked, Finder order through ICU sort keys) beside its floor, interleaved in the same
// iteration: a bare getdents64 scan of the same folder (names and types, hidden names skipped) plus a plain byte
// sort of the same names — the work any listing of the folder must do. The folder is created once and read once
// before measuring, so both sides see a warm directory cache.
// Reported: the listing's time per iteration, "floorMs" (the floor's mean) and "ratio" (listing / floor).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/model/FolderContentModel.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;
constexpr int kEntries = 50'000;

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The floor: every name and type through getdents64, hidden names skipped, then a byte sort of the names.
std::vector<std::string> bareScanAndSort(const std::string& folder) {
  std::vector<std::string> names;
  names.reserve(kEntries);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  alignas(8) char buffer[1 << 16];
  for (;;) {
    const long count = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (count <= 0) break;
    for (long at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  std::sort(names.begin(), names.end());
  return names;
}

const std::string& folder() {
  static const std::string path = [] {
    char pattern[] = "/tmp/quillet-bench-listing-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    for (int i = 0; i < kEntries; ++i) {
      // Mixed case, digit runs and a few folders and hidden items, as real folders have.
      const std::string name = (i % 3 == 0 ? "Photo " : i % 3 == 1 ? "photo_" : "Report-") + std::to_string(i) +
                               (i % 3 == 2 ? ".pdf" : ".jpg");
      if (i % 100 == 0) {
        std::filesystem::create_directory(root / ("Folder " + std::to_string(i)));
      } else if (i % 250 == 1) {
        std::FILE* file = std::fopen((root / ("." + name)).c_str(), "w");
        if (file) std::fclose(file);
      } else {
        std::FILE* file = std::fopen((root / name).c_str(), "w");
        if (file) std::fclose(file);
      }
    }
    return root.string();
  }();
  return path;
}

void BM_FolderListing50000(benchmark::State& state) {
  const std::string& path = folder();
  benchmark::DoNotOptimize(bareScanAndSort(path));  // warm the directory cache for both sides
  double listingTotal = 0, floorTotal = 0;
  std::size_t rounds = 0, shown = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ui::FolderLoadOutcome outcome = ui::loadContents(path, "COMBINED_APPLICATIONS", nullptr, nullptr);
    const auto middle = Clock::now();
    std::vector<std::string> names = bareScanAndSort(path);
    const auto end = Clock::now();
    if (outcome.kind != ui::FolderLoadOutcome::Kind::contents || outcome.contents.size() != names.size()) {
      state.SkipWithError("the listing and the floor disagree");
      break;
    }
    shown = names.size();
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(names);
    const double listingSeconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(listingSeconds);
    listingTotal += listingSeconds;
    floorTotal += std::chrono::duration<double>(end - middle).count();
    ++rounds;
  }
  if (rounds > 0 && floorTotal > 0) {
    state.counters["floorMs"] = 1000.0 * floorTotal / static_cast<double>(rounds);
    state.counters["ratio"] = listingTotal / floorTotal;
  }
  state.SetLabel(std::to_string(shown) + " shown of " + std::to_string(kEntries) + " entries");
}

BENCHMARK(BM_FolderListing50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
  return 0;
}
