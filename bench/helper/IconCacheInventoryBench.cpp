// The transaction inventory over --transactions=256,1024 committed transactions (the defaults, two entries each;
// 1,024 is the most the inventory accepts), cold (the ownership-scan cache emptied before every run) and warm (the
// cache holds every transaction), each beside its floor, the two alternating in every iteration. The floor, for
// every transaction: list its directory and fstatat every name (the cache is valid only after its stamps are
// checked), read every record once (manifest and original backups) and the live units of its entries, each opened
// without following a link and checked (fstat) before it is read, and hash the live units (the inspection must
// compare them with the installed digests). Cold and warm do this unavoidable work alike; the cold run also scans
// every record for ownership, and that scan must read every record from disk with the memos off (nothing it reads
// may be served to the inspection), so the cold floor lists each transaction directory and reads every record in
// it once more.
// Run as root (the engine walks root-owned directories from "/"); the tree lies in /dev/shm.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include "EngineBenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Crypto.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"

using namespace quillet;
using namespace quillet::helper;

namespace {

constexpr unsigned kEntriesPerTransaction = 2;
constexpr std::uint32_t kSide = 32;  // 32 x 32 RGBA units: 4 KiB, like a small rendered icon slot
const std::string kGeneration(64, 'a');
const std::string kBuild = "23A344";

std::string bundle(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "app.bench%04u", n);
  return text;
}


void writeFileAt(const std::filesystem::path& path, const platform::Bytes& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    ::fchmod(fd, mode);
    ::close(fd);
  }
}

// Reads a whole file below a directory descriptor into a pre-sized buffer; the open file is checked first (fstat),
// as every read by name from a place others can write must refuse what is no regular file and check its size
// before reading.
std::size_t readInto(int directory, const char* name, std::vector<std::uint8_t>& buffer) {
  int fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > static_cast<off_t>(buffer.size())) {
    ::close(fd);
    return 0;
  }
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

struct InventoryFixture {
  std::filesystem::path root;
  platform::StaticSystemIdentity identity;
  unsigned kTransactions;
  std::vector<std::vector<std::string>> liveNamesPerTransaction;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1 << 20, 0);  // pre-touched
  bool ready = false;

  explicit InventoryFixture(unsigned transactions)
      : kTransactions(transactions), liveNamesPerTransaction(transactions) {
    if (::geteuid() != 0) return;
    char pattern[] = "/dev/shm/quillet-inventory-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    for (const char* level : {"Library", "Library/Caches", "Library/Application Support",
                              "Library/Caches/com.apple.iconservices.store"}) {
      ::mkdir((root / level).c_str(), 0755);
      ::chmod((root / level).c_str(), 0755);
    }
    for (const char* level : {"Library/Application Support/Quillet", "Library/Application Support/Quillet/IconCacheBackups"})
      ::mkdir((root / level).c_str(), 0700);
    identity.osVersion = kBuild;
    identity.iconServicesUID = 0;
    identity.adminGID = 0;
    const IconCacheRecordContext context{(root / "Library/Application Support").string(), kBuild};
    for (unsigned t = 0; t < kTransactions; ++t) {
      const std::filesystem::path directory = backups() / bundle(t);
      ::mkdir(directory.c_str(), 0700);
      std::vector<std::string> uuids;
      records::DigestMap installed;
      for (unsigned e = 0; e < kEntriesPerTransaction; ++e) {
        const unsigned index = t * kEntriesPerTransaction + e + 1;
        uuids.push_back(benchUUID(index));
        const platform::Bytes desired = patternedUnit(kSide, index, 2);
        writeFileAt(directory / (benchUUID(index) + ".isdata"), patternedUnit(kSide, index, 1), 0600);
        writeFileAt(store() / (benchUUID(index) + ".isdata"), desired, 0644);
        installed[benchUUID(index)] = platform::sha256HexString(platform::sha256(desired));
        liveNamesPerTransaction[t].push_back(benchUUID(index) + ".isdata");
      }
      int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      writeTransactionManifest(context, bundle(t), uuids, kGeneration, installed, fd, false, 1);
      ::close(fd);
    }
    // One untimed inventory checks the layout (every transaction manifested).
    const auto records = inventory();
    ready = records.size() == kTransactions &&
            std::all_of(records.begin(), records.end(), [](const auto& record) {
              return record.state == IconCacheTransactionInspectionState::manifested;
            });
    std::fill(buffer.begin(), buffer.end(), 1);
  }
  ~InventoryFixture() {
    std::error_code error;
    if (!root.empty()) std::filesystem::remove_all(root, error);
  }
  std::filesystem::path store() const { return root / "Library/Caches/com.apple.iconservices.store"; }
  std::filesystem::path backups() const { return root / "Library/Application Support/Quillet/IconCacheBackups"; }
  std::vector<IconCacheTransactionInventoryRecord> inventory() const {
    IconCacheStore engine(platform::Paths(root, root / "UserLibrary"), identity);
    return engine.inventoryTransactions();
  }

  // The floor's pass over one transaction directory: list, fstatat every name, read every record (`cold`: list and
  // read every record once more, the ownership scan's reads); then read and hash the live units of its entries.
  std::size_t floorPass(bool cold) {
    std::size_t bytes = 0;
    int backupRoot = ::open(backups().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int storeDirectory = ::open(store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (unsigned t = 0; t < kTransactions; ++t) {
      const std::string name = bundle(t);
      int directory = ::openat(backupRoot, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat status {};
      ::fstat(directory, &status);
      int listing = ::dup(directory);
      DIR* stream = ::fdopendir(listing);
      while (dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
          continue;
        ::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW);
        bytes += readInto(directory, entry->d_name, buffer);
      }
      ::closedir(stream);
      if (cold) {
        DIR* again = ::fdopendir(::dup(directory));
        ::rewinddir(again);  // the descriptor's offset is shared with the first listing's
        while (dirent* entry = ::readdir(again)) {
          if (entry->d_name[0] == '.' &&
              (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
            continue;
          bytes += readInto(directory, entry->d_name, buffer);
        }
        ::closedir(again);
      }
      ::close(directory);
      for (const std::string& live : liveNamesPerTransaction[t]) {
        const std::size_t size = readInto(storeDirectory, live.c_str(), buffer);
        benchmark::DoNotOptimize(platform::sha256(platform::ByteView(buffer.data(), size)));
        bytes += size;
      }
    }
    ::close(storeDirectory);
    ::close(backupRoot);
    return bytes;
  }
};

InventoryFixture& fixture(unsigned transactions) {
  static std::map<unsigned, std::unique_ptr<InventoryFixture>> made;
  auto& slot = made[transactions];
  if (!slot) slot = std::make_unique<InventoryFixture>(transactions);
  return *slot;
}

// The inventory (cold: the ownership-scan cache emptied before each, untimed) beside its floor (every stamp the
// cache is checked against, every record and live unit read once, and the live units hashed; cold: every record
// read once more, by the ownership scan), alternating in every iteration.
void BM_InventoryBesideFloor(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  InventoryFixture& f = fixture(static_cast<unsigned>(state.range(1)));
  if (!f.ready) return state.SkipWithError("needs root and a complete layout");
  f.inventory();  // fills the ownership-scan cache
  quillet::bench::Interleaving pair(cold ? "inventory cold" : "inventory warm", f.kTransactions);
  for (auto _ : state) {
    if (cold) clearOwnershipScanCache();
    state.SetIterationTime(pair.operation([&] { benchmark::DoNotOptimize(f.inventory()); }));
    pair.floor([&] { benchmark::DoNotOptimize(f.floorPass(cold)); });
  }
  pair.report(state);
  state.counters["transactions"] = f.kTransactions;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = quillet::bench::takeSizes(argc, argv, "transactions", {256, 1024});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_InventoryBesideFloor", BM_InventoryBesideFloor)
          ->Args({1, n})->Args({0, n})->ArgNames({"cold", "transactions"})->Unit(benchmark::kMillisecond)
          ->UseManualTime()->Iterations(15);
  });
}
