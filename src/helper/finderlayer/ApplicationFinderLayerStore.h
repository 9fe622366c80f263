#pragma once
// The daemon's per-request Finder-layer store: where the journal lives, who must be running it, the extra
// application roots tests may add, and the operations on the journal.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helper/finderlayer/ApplicationAccess.h"
#include "helper/finderlayer/FinderLayerRecord.h"

namespace quillet::helper {

// How long a request waits for another holder of the journal lock before it gives up with a retryable
// failure instead of stalling the daemon's only request queue.
inline constexpr std::chrono::milliseconds kDefaultFinderLayerLockWaitBound{10000};

class ApplicationFinderLayerStore final {
 public:
  std::string applicationSupportPath = "/Library/Application Support";
  std::uint32_t stateOwnerUID = 0;
  std::uint32_t stateOwnerGID = 0;
  bool requiresRootProcess = true;
  FinderLayerRootList additionalAllowedRootComponents;
  std::function<void()> afterJournalPublication;
  std::chrono::milliseconds lockWaitBound = kDefaultFinderLayerLockWaitBound;

  // Every journal as one line, sorted by bundle identifier; creates and changes nothing but leftover
  // temporary files of an interrupted publication, which it removes under the lock.
  std::vector<ApplicationFinderLayerJournalInspection> inventory() const;

 private:
  void requireRoot() const;
};

}  // namespace quillet::helper
