/*
 * Lists the saved Finder icon journal records as root, under a shared lock, and validates each
 * before returning it. A first look without the lock returns an empty list when the directories or
 * the JSON files are absent, so nothing is locked in that case. Once locked, the directory is
 * listed again and that second listing is the one used. A single bad record fails the whole
 * inventory.
 */
#include "helper/finderlayer/ApplicationFinderLayerStore.h"

#include <algorithm>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "helper/finderlayer/FinderLayerJournal.h"

namespace quillet::helper {
namespace {

constexpr std::size_t kMaximumInventoryRecords = 1024;
// Limits the sum of all application path lengths, not one path: 1024 records may average 1024
// bytes each.
constexpr std::size_t kMaximumInventoryPathBytes = 1048576;
constexpr const char* kInvalidOrDuplicate =
    "The application Finder icon journal inventory contains an invalid or duplicate record.";

bool endsWithJSON(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The listing without leftover temporary files, which the lock holder removes.
std::vector<std::string> publishedEntries(int journalFd) {
  auto names = listFinderLayerDirectory(journalFd);
  // Filtered before validation but not deleted: without the lock, a temporary file may belong to a
  // writer that is still working.
  std::erase_if(names, [](const std::string& name) { return isFinderLayerTemporaryName(name); });
  validateFinderLayerDirectoryEntries(names);
  return names;
}

// Does not own the descriptor. It must be declared after the UniqueFd, as in inventory(), so that
// it is destroyed first and unlocks while the descriptor is still open.
struct SharedLock {
  int fd;
  ~SharedLock() { ::flock(fd, LOCK_UN); }
};

}  // namespace

void ApplicationFinderLayerStore::requireRoot() const {
  if (::geteuid() != 0) {
    throw ApplicationFinderLayerFailure(100, "Application Finder icon transactions require the root helper.");
  }
}

std::vector<ApplicationFinderLayerJournalInspection> ApplicationFinderLayerStore::inventory() const {
  requireRoot();
  const UniqueFd support = openApplicationSupportDirectory(applicationSupportPath);
  auto product = openExistingFinderLayerDirectory(support.get(), kFinderLayerProductDirectoryName, true);
  if (!product) return {};
  auto journal = openExistingFinderLayerDirectory(product->get(), kFinderLayerJournalDirectoryName, false);
  if (!journal) return {};
  const auto first = publishedEntries(journal->get());
  // Also true for an empty listing.
  if (std::none_of(first.begin(), first.end(), endsWithJSON)) return {};

  // A shared lock excludes every writer, so any temporary file now is one a crash left behind.
  const UniqueFd lock = openAndLockFinderLayerJournal(journal->get(), false, LOCK_SH, lockWaitBound,
                                                      "lock the application Finder icon journal for inspection");
  const SharedLock held{lock.get()};
  removeFinderLayerTemporaryFiles(journal->get());

  // The earlier listing may be out of date, since a writer could have finished before the lock was
  // granted.
  auto names = listFinderLayerDirectory(journal->get());
  validateFinderLayerDirectoryEntries(names);
  std::erase_if(names, [](const std::string& name) { return !endsWithJSON(name); });
  std::sort(names.begin(), names.end());
  if (names.size() > kMaximumInventoryRecords) {
    throw ApplicationFinderLayerFailure(111, "The application Finder icon journal inventory contains too many records.");
  }

  std::vector<ApplicationFinderLayerJournalInspection> inspections;
  std::set<std::string> seen;
  std::size_t totalPathBytes = 0;
  for (const auto& name : names) {
    // 69 is 64 characters plus the 5 of ".json"; other lengths are refused before the file is
    // read.
    if (name.size() != 69) throw ApplicationFinderLayerFailure(111, kInvalidOrDuplicate);
    auto record = readFinderLayerRecord(name, journal->get());
    if (!record) throw ApplicationFinderLayerFailure(111, kInvalidOrDuplicate);
    // The file name must be the one derived from the identifier inside, so a record copied or
    // renamed to another name is refused.
    if (finderLayerRecordFileName(record->bundleIdentifier) != name) {
      throw ApplicationFinderLayerFailure(111, kInvalidOrDuplicate);
    }
    if (!seen.insert(record->bundleIdentifier).second) throw ApplicationFinderLayerFailure(111, kInvalidOrDuplicate);
    validateApplicationBundleIdentifier(record->bundleIdentifier);
    // The stored path is checked as text against the current roots; the application is not opened
    // and need not exist.
    if (!isSupportedApplicationPath(absolutePathComponents(record->applicationPath), additionalAllowedRootComponents)) {
      throw ApplicationFinderLayerFailure(
          111, "A saved application Finder icon path is outside the supported Applications folders.");
    }
    totalPathBytes += record->applicationPath.size();
    // Tested after adding, so a total of exactly 1048576 bytes is still accepted.
    if (totalPathBytes > kMaximumInventoryPathBytes) {
      throw ApplicationFinderLayerFailure(
          111, "The application Finder icon journal inventory is larger than the supported bound.");
    }
    inspections.push_back({record->bundleIdentifier, record->applicationPath, record->committedGenerationIdentifier,
                           record->pendingGenerationIdentifier});
  }
  // The loop ran in file-name order, which need not be the order of the identifiers.
  std::sort(inspections.begin(), inspections.end(),
            [](const auto& lhs, const auto& rhs) { return lhs.operationIdentifier < rhs.operationIdentifier; });
  return inspections;
}

}  // namespace quillet::helper
