#pragma once
// The daemon's per-request Finder-layer store: where the journal lives, who must be running it, the extra
// application roots tests may add, and the operations on the journal.
#include <chrono>
#include <functional>
#include <optional>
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

  // Journals the FinderInfo the application must write and returns the ticket for it; std::nullopt when the
  // application has nothing to write (or applicationPath is empty).
  std::optional<ApplicationFinderLayerMutationTicketPayload> beginMutation(const std::string& applicationPath,
                                                                           const std::string& bundleIdentifier,
                                                                           const std::string& targetGenerationIdentifier,
                                                                           ApplicationFinderLayerMutationKind kind) const;
  // Records that the application wrote the ticket's FinderInfo. A repeated confirmation of the recorded ticket
  // succeeds, finishing a journal update that an earlier attempt left undone.
  void confirmMutation(const ApplicationFinderLayerMutationTicketPayload& ticket) const;

  // Before the cache install: the confirmed mask belongs to this generation and is still on the application. A
  // committed layer with nothing pending is such a mask too: for its own generation as it is, for a newer one
  // carried over (the journal then records the newer generation as pending with its mask confirmed, as a mask
  // request would). False without a journal (or with an empty applicationPath); writes nothing otherwise.
  bool prepare(const std::string& applicationPath, const std::string& bundleIdentifier,
               const std::string& targetGenerationIdentifier) const;
  // After the cache install: the pending generation becomes the committed one. False without a journal.
  bool commit(const std::string& applicationPath, const std::string& bundleIdentifier,
              const std::string& targetGenerationIdentifier) const;

 private:
  void requireRoot() const;
};

// Target reconciliation of begin and commit: the journal's record R against the request's opened application.
// A move of the same bundle updates the saved path; a replaced bundle fails with 112 (replacedMessage) and
// ends the journal only when nothing is left at the saved path.
ApplicationFinderLayerRecord reconcileFinderLayerTarget(const ApplicationFinderLayerRecord& record,
                                                        const OpenedApplication& opened, const std::string& path,
                                                        const std::string& name, int journalFd,
                                                        const FinderLayerRootList& roots, const char* replacedMessage);

}  // namespace quillet::helper
