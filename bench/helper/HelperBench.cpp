// The daemon's record layer beside its floors, operation and floor alternating in every iteration:
//   atomic publication (--bytes=1024,8388608,33554432, the defaults) vs. a bare write + fsync + rename + directory
//   fsync;
//   a warm global ownership inventory over --transactions=256,1024 (the defaults; 1,024 is the most the inventory
//   accepts) vs. a bare fstatat loop over the same entries.
// Run as root (the inventory walks root-owned directories from "/"); elsewhere the inventory reports an error.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../BenchFloor.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionManifest.h"
#include "platform/IconServicesStoreUnit.h"

using namespace quillet;
using namespace quillet::helper;

namespace {

struct ScratchDirectory {
  std::filesystem::path path;
  int fd = -1;
  ScratchDirectory() {
    char pattern[] = "/tmp/quillet-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~ScratchDirectory() {
    ::close(fd);
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

// The publication of N bytes beside its floor, the same bytes with the bare calls (no UUID, no ownership or mode,
// no checks), op and floor alternating in every iteration.
void BM_PublishBesideFloor(benchmark::State& state) {
  ScratchDirectory scratch;
  ScratchDirectory floorScratch;
  const platform::Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::vector<char> floorBytes(bytes.size(), 0x5A);
  bench::Interleaving pair("publish", state.range(0));
  for (auto _ : state) {
    state.SetIterationTime(pair.operation([&] {
      publishIconCacheFileAtomically(bytes, "record", scratch.fd, ::geteuid(), ::getegid(), 0600, true, false);
    }));
    pair.floor([&] {
      int fd = ::openat(floorScratch.fd, "tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (::write(fd, floorBytes.data(), floorBytes.size()) != static_cast<ssize_t>(floorBytes.size()))
        state.SkipWithError("short write");
      ::fsync(fd);
      ::close(fd);
      ::renameat(floorScratch.fd, "tmp", floorScratch.fd, "record");
      ::fsync(floorScratch.fd);
    });
  }
  pair.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// N transactions, each with one original backup and a schema-3 manifest.
struct InventoryTree {
  ScratchDirectory scratch;
  IconCacheRecordContext context;
  std::filesystem::path backups;
  bool ready = false;

  explicit InventoryTree(unsigned transactions) {
    if (::geteuid() != 0) return;
    ::chmod(scratch.path.c_str(), 0755);
    const auto support = scratch.path / "Application Support";
    backups = support / "Quillet/IconCacheBackups";
    std::filesystem::create_directories(backups);
    ::chmod(support.c_str(), 0755);
    ::chmod((support / "Quillet").c_str(), 0700);
    ::chmod(backups.c_str(), 0700);
    context = {support.string(), "23A344"};
    platform::storeunit::UnitImage image{1, 1, 1, platform::Bytes{1, 2, 3, 4}, {}, {}, {}, {}};
    const platform::Bytes unit = platform::storeunit::makeTabulatedUnit(0, 1, image);
    for (unsigned i = 0; i < transactions; ++i) {
      const auto directory = backups / ("bench.app" + std::to_string(i) + ".App");
      std::filesystem::create_directory(directory);
      ::chmod(directory.c_str(), 0700);
      char uuid[37];
      std::snprintf(uuid, sizeof uuid, "%08X-0000-4000-8000-000000000000", i);
      int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      publishIconCacheFileAtomically(unit, std::string(uuid) + ".isdata", fd, 0, 0, 0600, false, true);
      writeTransactionManifest(context, directory.filename().string(), {uuid}, std::string(64, 'a'), std::nullopt, fd,
                               false, 1);
      ::close(fd);
    }
    ready = true;
  }
};

InventoryTree& inventoryTree(unsigned transactions) {
  static std::map<unsigned, std::unique_ptr<InventoryTree>> trees;
  auto& tree = trees[transactions];
  if (!tree) tree = std::make_unique<InventoryTree>(transactions);
  return *tree;
}

// Floor: open each transaction directory, list it and fstatat every entry, nothing else.
void floorFstatatLoop(const InventoryTree& tree) {
  int root = ::open(tree.backups.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* outer = ::fdopendir(::dup(root));
  while (dirent* transaction = ::readdir(outer)) {
    if (transaction->d_name[0] == '.') continue;
    int fd = ::openat(root, transaction->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    DIR* inner = ::fdopendir(::dup(fd));
    while (dirent* entry = ::readdir(inner)) ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW);
    ::closedir(inner);
    ::close(fd);
  }
  ::closedir(outer);
  ::close(root);
}

// The warm inventory beside its floor, alternating in every iteration.
void BM_WarmGlobalOwnershipInventoryBesideFloor(benchmark::State& state) {
  InventoryTree& tree = inventoryTree(static_cast<unsigned>(state.range(0)));
  if (!tree.ready) {
    state.SkipWithError("needs root: the inventory walks root-owned directories");
    return;
  }
  buildGlobalOwnershipInventory(tree.context, GlobalTransactionLock::held);  // warm the stamp cache
  bench::Interleaving pair("warm global ownership inventory", state.range(0));
  for (auto _ : state) {
    state.SetIterationTime(pair.operation([&] {
      benchmark::DoNotOptimize(buildGlobalOwnershipInventory(tree.context, GlobalTransactionLock::held));
    }));
    pair.floor([&] { floorFstatatLoop(tree); });
  }
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const auto bytes = bench::takeSizes(argc, argv, "bytes", {1024, 8 << 20, 32 << 20});
  const auto transactions = bench::takeSizes(argc, argv, "transactions", {256, 1024});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : bytes)
      benchmark::RegisterBenchmark("BM_PublishBesideFloor", BM_PublishBesideFloor)->Arg(n)->UseManualTime()->MinTime(2.0);
    for (const auto n : transactions)
      benchmark::RegisterBenchmark("BM_WarmGlobalOwnershipInventoryBesideFloor", BM_WarmGlobalOwnershipInventoryBesideFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
  });
}
