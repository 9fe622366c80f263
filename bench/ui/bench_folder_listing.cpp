// Listing a folder for the folder browser (loadContents: the directory read, hidden names skipped, folders
// marked, Finder order through ICU sort keys) beside its floor, interleaved in the same iteration: a bare
// getdents64 scan of the same folder (names and types, hidden names skipped) plus a sort of the same names in the
// order the listing must produce (the same collation's sort key computed once per name, the names sorted by the
// first bytes of their keys held as integers, full keys and then the bytes breaking ties) — the work any listing
// of the folder in that order must do. The floor's buffers are kept across iterations and
// touched before measuring; the folder is created once per size and read once before measuring, so both sides
// see a warm directory cache.
// Sizes from the command line: --entries=12500,50000,200000 (the defaults). Reported: the listing's time per
// iteration, "floorMs" (the floor's median) and "ratio" (the listing's median over it); then the ratio lines with
// the floor's sync latency and the growth exponent of each.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../BenchFloor.h"
#include "platform/UnicodeSortKey.h"
#include "ui/model/FolderContentModel.h"

namespace {

using namespace quillet;

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The first 16 bytes of an entry's key as two integers that compare as the bytes do (missing bytes zero), so that
// most comparisons of the sort touch no key; ties compare the keys in full.
struct KeyHead {
  std::uint64_t head[2];
  std::uint32_t entry;
};

std::uint64_t bigEndianPrefix(std::string_view key, std::size_t from) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value <<= 8;
    if (from + i < key.size()) value |= static_cast<unsigned char>(key[from + i]);
  }
  return value;
}

// The floor's buffers, reused by every iteration: the names and their sort keys each in one buffer, with the
// spans of each entry, and the order being sorted.
struct FloorBuffers {
  std::string names;
  std::string keys;
  struct Entry {
    std::size_t name, nameLength, key, keyLength;
    bool folder;
  };
  std::vector<Entry> entries;
  std::vector<KeyHead> order;

  std::string_view name(const Entry& e) const { return {names.data() + e.name, e.nameLength}; }
  std::string_view key(const Entry& e) const { return {keys.data() + e.key, e.keyLength}; }
};

// The floor: every name and type through getdents64, hidden names skipped, each name's sort key in the listing's
// collation, then the names ordered by key (ties by bytes). Returns the number of entries listed.
std::size_t bareScanAndCollate(const std::string& folder, FloorBuffers& b) {
  b.names.clear();
  b.keys.clear();
  b.entries.clear();
  b.order.clear();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(8) char buffer[1 << 16];
  for (;;) {
    const long count = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (count <= 0) break;
    for (long at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      if (entry->d_name[0] != '.') {
        const std::size_t length = std::strlen(entry->d_name);
        const std::size_t name = b.names.size(), key = b.keys.size();
        b.names.append(entry->d_name, length);
        platform::unicode::appendLocalizedStandardSortKey(std::string_view(entry->d_name, length), b.keys);
        b.entries.push_back({name, length, key, b.keys.size() - key, entry->d_type == DT_DIR});
      }
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  for (std::uint32_t i = 0; i < b.entries.size(); ++i) {
    const std::string_view key = b.key(b.entries[i]);
    b.order.push_back({{bigEndianPrefix(key, 0), bigEndianPrefix(key, 8)}, i});
  }
  std::sort(b.order.begin(), b.order.end(), [&b](const KeyHead& x, const KeyHead& y) {
    if (x.head[0] != y.head[0]) return x.head[0] < y.head[0];
    if (x.head[1] != y.head[1]) return x.head[1] < y.head[1];
    const FloorBuffers::Entry& a = b.entries[x.entry];
    const FloorBuffers::Entry& c = b.entries[y.entry];
    if (const int k = b.key(a).compare(b.key(c)); k != 0) return k < 0;
    return b.name(a) < b.name(c);
  });
  return b.entries.size();
}

// The folder of `entries` entries, created on first use and removed at exit.
std::map<std::int64_t, std::string>& folders() {
  static std::map<std::int64_t, std::string> made;
  return made;
}

const std::string& folder(std::int64_t entries) {
  auto found = folders().find(entries);
  if (found != folders().end()) return found->second;
  char pattern[] = "/tmp/quillet-bench-listing-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  for (std::int64_t i = 0; i < entries; ++i) {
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
  return folders().emplace(entries, root.string()).first->second;
}

void BM_FolderListing(benchmark::State& state) {
  const std::int64_t entries = state.range(0);
  const std::string& path = folder(entries);
  FloorBuffers buffers;
  bareScanAndCollate(path, buffers);  // warms the directory cache for both sides and touches the floor's buffers
  std::size_t shown = 0;
  bench::Interleaving pair("folder listing", entries);
  for (auto _ : state) {
    ui::FolderLoadOutcome outcome;
    state.SetIterationTime(
        pair.operation([&] { outcome = ui::loadContents(path, "COMBINED_APPLICATIONS", nullptr, nullptr); }));
    std::size_t listed = 0;
    pair.floor([&] { listed = bareScanAndCollate(path, buffers); });
    if (outcome.kind != ui::FolderLoadOutcome::Kind::contents || outcome.contents.size() != listed) {
      state.SkipWithError("the listing and the floor disagree");
      break;
    }
    // Both sides must produce the same order.
    for (std::size_t i = 0; i < listed; ++i) {
      if (outcome.contents[i].name() != buffers.name(buffers.entries[buffers.order[i].entry])) {
        state.SkipWithError("the listing and the floor order the names differently");
        break;
      }
    }
    shown = listed;
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(buffers.order.data());
  }
  pair.report(state);
  state.SetLabel(std::to_string(shown) + " shown of " + std::to_string(entries) + " entries");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = bench::takeSizes(argc, argv, "entries", {12'500, 50'000, 200'000});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const std::int64_t n : sizes) {
    benchmark::RegisterBenchmark("BM_FolderListing", BM_FolderListing)
        ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printSummary();
  for (const auto& [entries, path] : folders()) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  return 0;
}
