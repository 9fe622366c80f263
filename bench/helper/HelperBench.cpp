// The daemon's record layer beside its floors, measured in the same run:
//   atomic publication (1 KiB, 8 MiB) vs. a bare write + fsync + rename + directory fsync;
//   a warm global ownership inventory over 1,024 transactions vs. a bare fstatat loop over the same entries.
// Run as root (the inventory walks root-owned directories from "/"); elsewhere the inventory reports an error.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

void BM_PublishIconCacheFileAtomically(benchmark::State& state) {
  ScratchDirectory scratch;
  const platform::Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    publishIconCacheFileAtomically(bytes, "record", scratch.fd, ::geteuid(), ::getegid(), 0600, true, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PublishIconCacheFileAtomically)->Arg(1024)->Arg(8 << 20)->UseRealTime();

// Floor: the same bytes with the bare calls (no UUID, no ownership or mode, no checks).
void BM_FloorWriteFsyncRenameDirectoryFsync(benchmark::State& state) {
  ScratchDirectory scratch;
  const std::vector<char> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    int fd = ::openat(scratch.fd, "tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("short write");
    ::fsync(fd);
    ::close(fd);
    ::renameat(scratch.fd, "tmp", scratch.fd, "record");
    ::fsync(scratch.fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FloorWriteFsyncRenameDirectoryFsync)->Arg(1024)->Arg(8 << 20)->UseRealTime();

// 1,024 transactions, each with one original backup and a schema-3 manifest.
struct InventoryTree {
  ScratchDirectory scratch;
  IconCacheRecordContext context;
  std::filesystem::path backups;
  bool ready = false;

  InventoryTree() {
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
    for (unsigned i = 0; i < 1024; ++i) {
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

InventoryTree& inventoryTree() {
  static InventoryTree tree;
  return tree;
}

void BM_WarmGlobalOwnershipInventory(benchmark::State& state) {
  InventoryTree& tree = inventoryTree();
  if (!tree.ready) {
    state.SkipWithError("needs root: the inventory walks root-owned directories");
    return;
  }
  buildGlobalOwnershipInventory(tree.context, GlobalTransactionLock::held);  // warm the stamp cache
  for (auto _ : state) benchmark::DoNotOptimize(buildGlobalOwnershipInventory(tree.context, GlobalTransactionLock::held));
}
BENCHMARK(BM_WarmGlobalOwnershipInventory)->Unit(benchmark::kMillisecond);

// Floor: open each transaction directory, list it and fstatat every entry, nothing else.
void BM_FloorFstatatLoop(benchmark::State& state) {
  InventoryTree& tree = inventoryTree();
  if (!tree.ready) {
    state.SkipWithError("needs root");
    return;
  }
  for (auto _ : state) {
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
}
BENCHMARK(BM_FloorFstatatLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
