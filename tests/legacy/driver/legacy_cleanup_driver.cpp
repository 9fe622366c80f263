// The clean-up run of the kill-at-every-point sweeps whose custom-icon removal is not the workspace's own
// (tests/legacy/LegacyCleanupCrashTest.cpp): quillet-legacy-cleanup's run, with the removal replaced.
//
//   legacy_cleanup_driver leaves-carrier run <the arguments of quillet-legacy-cleanup run>
//       a folder's removal clears its custom-icon flag (synced) and leaves its legacy carrier, so the clean-up
//       removes the carrier itself; a file's is the workspace's.
//   legacy_cleanup_driver fails run <the arguments of quillet-legacy-cleanup run>
//       a folder's removal is the workspace's, which then reports failure: the clean-up puts the folder back in
//       place (its carrier recreated, its attributes restored) and rolls back what it had cleaned before.
//   legacy_cleanup_driver fails-refusing-folder-attributes run <the arguments of quillet-legacy-cleanup run>
//       as "fails", but setting an attribute on a folder fails (EIO): the folder's carrier is recreated and then its
//       attributes cannot be put back, so nothing after the carrier's own restoration syncs the folder, and the
//       folder's entry ends as needing manual recovery.
//
// Prints the entries as JSON; exit 0 when every entry is cleaned (leaves-carrier), or rolled back or not
// committed (fails), or the folder's needs manual recovery and the file's is rolled back or not committed
// (fails-refusing-folder-attributes), 1 otherwise, 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ToolArguments.h"
#include "legacy/CapturedItem.h"
#include "legacy/ItemFiles.h"
#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "platform/Json.h"
#include "platform/Xattr.h"

namespace legacy = quillet::legacy;
namespace rules = quillet::rules;
namespace xattr = quillet::platform::xattr;

namespace {

// Clears the custom-icon flag of a folder's FinderInfo (the attribute goes when nothing else is left in it) and
// syncs the folder; the carrier stays.
bool clearFolderFlag(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = false;
  try {
    std::optional<quillet::platform::Bytes> info = xattr::get(fd, xattr::kFinderInfo);
    if (info && info->size() == legacy::kFinderInfoSize) {
      (*info)[8] &= static_cast<std::uint8_t>(~legacy::kCustomIconBit);
      if (*info == quillet::platform::Bytes(legacy::kFinderInfoSize, 0)) {
        xattr::remove(fd, xattr::kFinderInfo);
      } else {
        xattr::set(fd, xattr::kFinderInfo, *info);
      }
      done = ::fsync(fd) == 0;
    }
  } catch (const std::exception&) {
  }
  ::close(fd);
  return done;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The engine's calls with every attribute set on a folder failing.
void refuseFolderAttributes() {
  const legacy::EngineCalls system = legacy::systemEngineCalls();
  legacy::EngineCalls calls;
  calls.fsetxattr = [system](int fd, const char* name, const void* value, size_t size) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return system.fsetxattr(fd, name, value, size);
  };
  legacy::setEngineCalls(calls);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const bool refusing = mode == "fails-refusing-folder-attributes";
  if (mode != "leaves-carrier" && mode != "fails" && !refusing) return 2;
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    const std::optional<quillet::tools::LegacyCleanupCommand> command = quillet::tools::parseLegacyCleanupArguments(args);
    if (!command || command->seedStore) return 2;
    const std::set<std::string> targets(command->targets.begin(), command->targets.end());
    std::vector<legacy::AppearanceStoreConfiguration> stores;
    for (const auto& store : command->stores) {
      rules::AppearancePersistence::Options options;
      options.searchRoots = std::vector<std::string>{};
      stores.push_back({store.identifier, store.directory,
                        std::make_shared<rules::AppearancePersistence>(store.directory, options)});
    }
    std::vector<legacy::HistoricalOwnershipEvidence> sources;
    if (!command->evidence.empty()) sources.push_back({command->evidence, command->targets});
    legacy::RemoveDefaultIcon removal;
    if (mode == "leaves-carrier") {
      removal = [](const std::string& path) {
        return isFolder(path) ? clearFolderFlag(path) : legacy::removeDefaultIconWithWorkspace(path);
      };
    } else {
      if (refusing) refuseFolderAttributes();
      removal = [](const std::string& path) {
        return legacy::removeDefaultIconWithWorkspace(path) && !isFolder(path);
      };
    }
    const legacy::LegacyFinderItemCleanupCoordinator coordinator(targets, sources, command->home, command->recovery,
                                                                 ::geteuid(), stores, removal, {});
    const legacy::CleanupRunResult result = coordinator.run();
    nlohmann::json report{{"entries", nlohmann::json::array()}};
    bool done = true;
    for (const legacy::EntryResult& entry : result.entries) {
      report["entries"].push_back(legacy::toJSON(entry));
      const bool undone = entry.status == legacy::EntryStatus::rolledBack || entry.status == legacy::EntryStatus::failed;
      if (refusing) {
        done = done && (isFolder(entry.path) ? entry.status == legacy::EntryStatus::manualRecoveryRequired : undone);
      } else {
        done = done && (mode == "fails" ? undone : entry.status == legacy::EntryStatus::cleaned);
      }
    }
    std::cout << quillet::platform::json::encode(report, {.prettyPrinted = true, .escapeSlashes = false}) << "\n";
    return done ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
