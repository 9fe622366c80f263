// quillet-iconcache-driver: one icon-cache engine operation per run against a platform root, for the
// kill-at-every-point sweep (tests/tools/crashprobe.sh) and for looking at the engine by hand.
//   setup ROOT N            lay out ROOT (store with N live entries, identity settings, application support)
//   install ROOT N          install N replacement units for "alpha.beta.App"
//   restore ROOT N          restore the application, then require every live entry to hold its original
//   check ROOT N            require every original to be live or in its backup
//   installed ROOT N        require every live entry to hold its replacement
//   restore-setup ROOT N    lay out N live entries and install them (a committed transaction to restore)
//   recover ROOT N          what a restarted daemon must manage after any interruption, in one process: check,
//                           restore, a new install, and a restore again
// Generation rollover (entries 1..N are the old generation, N+1..2N the new one of another application build):
//   rollover-setup ROOT N   lay out 2N live entries and install the old generation
//   rollover ROOT N         install the new generation (the engine rolls the transaction over)
//   rollover-recover ROOT N after any interruption: every original live or backed up, a finished rollover with
//                           its tombstone, then a restore of the committed generation gives every entry its
//                           original, and the rollover install and a restore complete again
// Disjoint retirement (entries 1..N are the old transaction, N+1..2N what the application renders now):
//   retire-setup ROOT N     lay out 2N live entries, install 1..N and drop the manifest (a legacy transaction)
//   obsolete-setup ROOT N   lay out 2N live entries, install 1..N, then switch the system to another build
//   retire ROOT N           retire the transaction (legacy, or obsolete after obsolete-setup)
//   retire-recover ROOT N   after any interruption: the live store unchanged, the transaction active or
//                           archived or (after a power cut) both, never lost, and the same retirement completes
//                           (leaving the archive alone) and repeats without a change
//   retire-interrupted ROOT N
//                           retire, stopped (failure 96) right after the archive manifest is sealed; the manifest
//                           stays pending beside the transaction and the live store is unchanged
// Exit status 0 on success; 1 with a message on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionManifest.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "ToolArguments.h"

using namespace quillet;

namespace {

constexpr uid_t kStoreOwner = 65534;
constexpr gid_t kStoreGroup = 65533;
const std::string kBundle = "alpha.beta.App";
const std::string kGeneration(64, 'a');
const std::string kNewGeneration(64, 'b');
const std::string kBuild = "23A344";
const std::string kLaterBuild = "24A100";

std::filesystem::path storeOf(const std::filesystem::path& root) {
  return root / "Library/Caches/com.apple.iconservices.store";
}
std::filesystem::path transactionOf(const std::filesystem::path& root) {
  return root / "Library/Application Support/Quillet/IconCacheBackups" / kBundle;
}

std::string uuid(unsigned n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", n);
  return text;
}

platform::Bytes unit(unsigned index, std::uint8_t kind) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = 1;
  image.logicalHeight = 1;
  image.scale = 1;
  image.pixels = platform::Bytes{static_cast<std::uint8_t>(index), kind, 0x40, 0xFF};
  return platform::storeunit::makeTabulatedUnit(0, 1, image);
}

std::optional<platform::Bytes> readAll(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  return platform::Bytes(std::istreambuf_iterator<char>(stream), {});
}

void writeAll(const std::filesystem::path& path, const platform::Bytes& bytes, uid_t owner, gid_t group, mode_t mode) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  stream.close();
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot secure " + path.string());
}

void writeSettings(const std::filesystem::path& root, const std::string& build) {
  std::ofstream settings(root / "etc/quillet-system-identity", std::ios::trunc);
  settings << "osversion=" << build << "\niconservices-uid=" << kStoreOwner << "\nadmin-gid=" << kStoreGroup << "\n";
}

void setup(const std::filesystem::path& root, unsigned count) {
  std::filesystem::remove_all(root);
  for (const char* level : {"", "Library", "Library/Caches", "Library/Application Support", "etc"}) {
    std::filesystem::create_directories(root / level);
    ::chmod((root / level).c_str(), 0755);
  }
  std::filesystem::create_directories(storeOf(root));
  if (::chown(storeOf(root).c_str(), kStoreOwner, kStoreGroup) != 0) throw std::runtime_error("cannot chown the store");
  ::chmod(storeOf(root).c_str(), 0755);
  writeSettings(root, kBuild);
  for (unsigned i = 1; i <= count; ++i)
    writeAll(storeOf(root) / (uuid(i) + ".isdata"), unit(i, 1), kStoreOwner, kStoreGroup, 0644);
}

helper::IconCacheStore makeStore(const std::filesystem::path& root) {
  platform::Paths paths(root, root / "UserLibrary");
  auto identity = platform::ConfiguredSystemIdentity::fromSettings(root);
  return helper::IconCacheStore(paths, *identity);
}

bool hasBackups(const std::filesystem::path& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(transactionOf(root), error)) {
    if (entry.path().filename().string().ends_with(".isdata")) return true;
  }
  return false;
}

void requireLive(const std::filesystem::path& root, unsigned count, std::uint8_t kind, const char* what) {
  for (unsigned i = 1; i <= count; ++i) {
    if (readAll(storeOf(root) / (uuid(i) + ".isdata")) != unit(i, kind))
      throw std::runtime_error("entry " + std::to_string(i) + " does not hold its " + what);
  }
  for (const auto& entry : std::filesystem::directory_iterator(storeOf(root))) {
    if (entry.path().filename().string().starts_with(".kavro-"))
      throw std::runtime_error("temporary file left in the store: " + entry.path().filename().string());
  }
}

void check(const std::filesystem::path& root, unsigned count) {
  for (unsigned i = 1; i <= count; ++i) {
    auto live = readAll(storeOf(root) / (uuid(i) + ".isdata"));
    if (!live) throw std::runtime_error("entry " + std::to_string(i) + " vanished");
    if (*live == unit(i, 1)) continue;
    if (*live != unit(i, 2)) throw std::runtime_error("entry " + std::to_string(i) + " holds unknown bytes");
    if (readAll(transactionOf(root) / (uuid(i) + ".isdata")) != unit(i, 1))
      throw std::runtime_error("entry " + std::to_string(i) + " was replaced but its original is not backed up");
  }
}

void installRange(const std::filesystem::path& root, unsigned first, unsigned last, std::uint8_t kind,
                  const std::string& generation) {
  std::map<std::string, platform::Bytes> request;
  for (unsigned i = first; i <= last; ++i) request[uuid(i)] = unit(i, kind);
  makeStore(root).installBatch(std::move(request), kBundle, generation, 1);
}

// Every entry of both generations holds its original, or its old (2) or new (3) image with the original backed up.
void checkRollover(const std::filesystem::path& root, unsigned count) {
  for (unsigned i = 1; i <= 2 * count; ++i) {
    auto live = readAll(storeOf(root) / (uuid(i) + ".isdata"));
    if (!live) throw std::runtime_error("entry " + std::to_string(i) + " vanished");
    if (*live == unit(i, 1)) continue;
    if (*live != unit(i, 2) && *live != unit(i, 3))
      throw std::runtime_error("entry " + std::to_string(i) + " holds unknown bytes");
    if (readAll(transactionOf(root) / (uuid(i) + ".isdata")) != unit(i, 1))
      throw std::runtime_error("entry " + std::to_string(i) + " was replaced but its original is not backed up");
  }
}

std::vector<std::string> uuidRange(unsigned first, unsigned last) {
  std::vector<std::string> uuids;
  for (unsigned i = first; i <= last; ++i) uuids.push_back(uuid(i));
  return uuids;
}

// A rollover that has finished (the manifest names the new generation, its journal is gone) keeps its tombstone,
// the record that the transaction rolled over from the old entries to the new ones.
void requireTombstoneOfAFinishedRollover(const std::filesystem::path& root, unsigned count) {
  const int fd = ::open(transactionOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto manifest = helper::readTransactionManifest(fd, kBundle);
  if (!manifest || manifest->entryUUIDs != uuidRange(count + 1, 2 * count) || helper::readRolloverJournal(fd, kBundle))
    return;
  const auto tombstone = helper::readRolloverTombstone(fd, kBundle);
  if (!tombstone || tombstone->oldEntryUUIDs != uuidRange(1, count) || tombstone->newEntryUUIDs != manifest->entryUUIDs)
    throw std::runtime_error("a finished rollover has no tombstone of its generations");
}

// A restore as a client asks for it: of the generation the committed transaction names. A pending rollover is
// settled by either; a restore of the other generation is refused (code 90) without a change.
void restoreCommitted(const std::filesystem::path& root, unsigned count) {
  try {
    makeStore(root).restoreTransaction(kBundle, kNewGeneration, std::nullopt);
  } catch (const helper::IconCacheStoreFailure& failure) {
    if (failure.code() != 90) throw;
    makeStore(root).restoreTransaction(kBundle, kGeneration, std::nullopt);
  }
  requireLive(root, 2 * count, 1, "original");
}

std::filesystem::path archiveOf(const std::filesystem::path& root, unsigned count) {
  std::vector<std::string> retired;
  for (unsigned i = 1; i <= count; ++i) retired.push_back(uuid(i));
  return root / "Library/Application Support/Quillet/RetiredLegacyIconCacheBackups" /
         helper::retiredLegacyArchiveIdentifier(kBundle, retired);
}

// The obsolete variant is recognised by the system build the setup switched to. With stopAfterManifest, the
// engine's interruption hook ends the retirement right after it has sealed its manifest (failure 96).
void retire(const std::filesystem::path& root, unsigned count, bool stopAfterManifest = false) {
  std::vector<std::string> retired;
  std::map<std::string, platform::Bytes> current;
  for (unsigned i = 1; i <= count; ++i) retired.push_back(uuid(i));
  for (unsigned i = count + 1; i <= 2 * count; ++i) current[uuid(i)] = unit(i, 1);
  auto store = makeStore(root);
  const bool obsolete = store.operatingSystemBuild == kLaterBuild;
  store.injectedInterruptionAfterLegacyArchiveManifest = stopAfterManifest;
  store.retireDisjointTransaction(kBundle, retired, current, false,
                                  obsolete ? std::optional(kGeneration) : std::nullopt);
}

// Entries 1..N hold their installed image, N+1..2N their original; nothing else lies in the store.
void requireRetirementLive(const std::filesystem::path& root, unsigned count) {
  requireLive(root, count, 2, "installed image");
  for (unsigned i = count + 1; i <= 2 * count; ++i) {
    if (readAll(storeOf(root) / (uuid(i) + ".isdata")) != unit(i, 1))
      throw std::runtime_error("current entry " + std::to_string(i) + " changed");
  }
}

void retireRecover(const std::filesystem::path& root, unsigned count) {
  requireRetirementLive(root, count);
  const bool active = std::filesystem::exists(transactionOf(root));
  const bool archived = std::filesystem::exists(archiveOf(root, count));
  // Both: a power cut between the syncs of the two roots; the repeated retirement settles it.
  if (!active && !archived) throw std::runtime_error("the transaction was lost");
  retire(root, count);
  if (std::filesystem::exists(transactionOf(root)) || !std::filesystem::exists(archiveOf(root, count)))
    throw std::runtime_error("the repeated retirement did not archive the transaction");
  for (unsigned i = 1; i <= count; ++i) {
    if (readAll(archiveOf(root, count) / (uuid(i) + ".isdata")) != unit(i, 1))
      throw std::runtime_error("the archive lost the original of entry " + std::to_string(i));
  }
  retire(root, count);
  requireRetirementLive(root, count);
}

// A retirement that stops right after it has sealed its manifest (any failure before the move ends it there): it
// fails with code 96 and leaves the sealed manifest beside the transaction.
void retireInterrupted(const std::filesystem::path& root, unsigned count) {
  try {
    retire(root, count, true);
  } catch (const helper::IconCacheStoreFailure& failure) {
    if (failure.code() != 96) throw;
    if (!std::filesystem::exists(transactionOf(root) / helper::kRetiredLegacyManifestName))
      throw std::runtime_error("the interrupted retirement left no sealed manifest");
    requireRetirementLive(root, count);
    return;
  }
  throw std::runtime_error("the retirement was not interrupted after its manifest");
}

int run(const std::string& command, const std::filesystem::path& root, unsigned count) {
  if (command == "setup") {
    setup(root, count);
  } else if (command == "restore-setup") {
    setup(root, count);
    run("install", root, count);
  } else if (command == "install") {
    std::map<std::string, platform::Bytes> request;
    for (unsigned i = 1; i <= count; ++i) request[uuid(i)] = unit(i, 2);
    makeStore(root).installBatch(std::move(request), kBundle, kGeneration, 1);
  } else if (command == "restore") {
    try {
      makeStore(root).restoreTransaction(kBundle, kGeneration, std::nullopt);
    } catch (const helper::IconCacheStoreFailure& failure) {
      // Nothing to restore is an answer only when no original was ever backed up.
      if ((failure.code() != 23 && failure.code() != 91) || hasBackups(root)) throw;
    }
    requireLive(root, count, 1, "original");
  } else if (command == "check") {
    check(root, count);
  } else if (command == "installed") {
    requireLive(root, count, 2, "replacement");
  } else if (command == "recover") {
    for (const char* step : {"check", "restore", "install", "installed", "restore"}) run(step, root, count);
  } else if (command == "rollover-setup") {
    setup(root, 2 * count);
    installRange(root, 1, count, 2, kGeneration);
  } else if (command == "rollover") {
    installRange(root, count + 1, 2 * count, 3, kNewGeneration);
  } else if (command == "rollover-recover") {
    checkRollover(root, count);
    requireTombstoneOfAFinishedRollover(root, count);
    restoreCommitted(root, count);
    installRange(root, count + 1, 2 * count, 3, kNewGeneration);
    for (unsigned i = count + 1; i <= 2 * count; ++i) {
      if (readAll(storeOf(root) / (uuid(i) + ".isdata")) != unit(i, 3))
        throw std::runtime_error("entry " + std::to_string(i) + " does not hold its new image");
    }
    restoreCommitted(root, count);
  } else if (command == "retire-setup" || command == "obsolete-setup") {
    setup(root, 2 * count);
    installRange(root, 1, count, 2, kGeneration);
    if (command == "retire-setup")
      std::filesystem::remove(transactionOf(root) / ".transaction-v1.json");
    else
      writeSettings(root, kLaterBuild);
  } else if (command == "retire") {
    retire(root, count);
  } else if (command == "retire-recover") {
    retireRecover(root, count);
  } else if (command == "retire-interrupted") {
    retireInterrupted(root, count);
  } else {
    std::cerr << "unknown command " << command << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 3) {
    std::cerr << "usage: quillet-iconcache-driver setup|restore-setup|install|restore|check|installed|recover|rollover-setup|rollover|rollover-recover|retire-setup|obsolete-setup|retire|retire-recover|retire-interrupted ROOT N\n";
    return 2;
  }
  try {
    const auto command = quillet::tools::parseIconCacheDriverArguments(arguments);
    return run(command->command, command->root, command->count);
  } catch (const helper::IconCacheStoreFailure& failure) {
    std::cerr << "failure " << failure.code() << ": " << failure.message() << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  return 1;
}
