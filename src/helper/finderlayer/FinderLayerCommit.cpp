// prepare and commit of ApplicationFinderLayerStore, which bracket the icon-cache install of one application.
#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"

namespace quillet::helper {
namespace {

bool maskConfirmedFor(const ApplicationFinderLayerRecord& record, const std::string& generation) {
  return record.pendingGenerationIdentifier == generation && record.pendingMaskConfirmed &&
         (!record.pendingMutation || record.pendingMutation->operationKind == "mask");
}

// A committed layer with nothing pending: the mask was confirmed for the committed generation and stays on the
// application until a restore. An install for that generation again (a re-apply, or a reapply after IconServices
// dropped the entries) needs no new ticket, and an install for a newer generation carries the mask over, as a mask
// request would (only once prepare has seen the mask in place).
bool committedLayerHeld(const ApplicationFinderLayerRecord& record) {
  return record.committedGenerationIdentifier && !record.pendingGenerationIdentifier && !record.pendingMutation;
}

}  // namespace

bool ApplicationFinderLayerStore::prepare(const std::string& applicationPath, const std::string& bundleIdentifier,
                                          const std::string& targetGenerationIdentifier) const {
  requireRoot();
  validateApplicationBundleIdentifier(bundleIdentifier);
  validateApplicationGenerationIdentifier(targetGenerationIdentifier);
  if (applicationPath.empty()) return false;
  FinderLayerJournalFrame frame(applicationSupportPath, lockWaitBound);
  const std::string name = finderLayerRecordFileName(bundleIdentifier);
  const auto record = readFinderLayerRecord(name, frame.journalFd());
  if (!record) return false;
  const bool committed = committedLayerHeld(*record);
  if (!committed && !maskConfirmedFor(*record, targetGenerationIdentifier)) {
    throw ApplicationFinderLayerFailure(112, "The Finder icon mask has not been confirmed for this cache generation.");
  }
  const auto opened = openVerifiedApplication(applicationPath, bundleIdentifier, additionalAllowedRootComponents);
  const ApplicationFinderLayerFailure mismatch(109, "The confirmed Finder icon mask no longer matches the target application.");
  if (!(opened.identity == record->identity)) throw mismatch;
  const auto current = readApplicationFinderInfo(opened.directory.get());
  if (current.value_or(platform::Bytes(kFinderInfoSize, 0)) != record->maskedFinderInfo) throw mismatch;
  if (committed && *record->committedGenerationIdentifier != targetGenerationIdentifier) {
    // Carried over before the cache is touched, so that an install interrupted after it still finds its generation
    // pending (for an abort or restore) while the older one stays committed.
    auto carried = *record;
    carried.schemaVersion = kFinderLayerSchemaVersion;
    carried.targetGenerationIdentifier = targetGenerationIdentifier;
    carried.pendingGenerationIdentifier = targetGenerationIdentifier;
    carried.pendingMaskConfirmed = true;
    publishFinderLayerRecord(carried, name, frame.journalFd());
  }
  return true;
}

bool ApplicationFinderLayerStore::commit(const std::string& applicationPath, const std::string& bundleIdentifier,
                                         const std::string& targetGenerationIdentifier) const {
  requireRoot();
  validateApplicationBundleIdentifier(bundleIdentifier);
  validateApplicationGenerationIdentifier(targetGenerationIdentifier);
  if (applicationPath.empty()) return false;
  const std::string& G = targetGenerationIdentifier;
  FinderLayerJournalFrame frame(applicationSupportPath, lockWaitBound);
  const int dir = frame.journalFd();
  const std::string name = finderLayerRecordFileName(bundleIdentifier);
  const auto stored = readFinderLayerRecord(name, dir);
  if (!stored) return false;
  const auto opened = openVerifiedApplication(applicationPath, bundleIdentifier, additionalAllowedRootComponents);
  const auto record = reconcileFinderLayerTarget(*stored, opened, applicationPath, name, dir,
                                                 additionalAllowedRootComponents,
                                                 "The application was replaced before its Finder icon transaction could commit.");
  if (!finderInfoEquals(readApplicationFinderInfo(opened.directory.get()), record.maskedFinderInfo)) {
    throw ApplicationFinderLayerFailure(109, "The application's Finder icon metadata changed before the transaction committed.");
  }
  if (record.committedGenerationIdentifier == G && !record.pendingGenerationIdentifier) return true;
  if (!maskConfirmedFor(record, G)) {
    throw ApplicationFinderLayerFailure(
        112, "The pending Finder icon generation is not confirmed for the committed cache transaction.");
  }
  ApplicationFinderLayerRecord committed;
  committed.bundleIdentifier = record.bundleIdentifier;
  committed.applicationPath = record.applicationPath;
  committed.identity = record.identity;
  committed.targetGenerationIdentifier = G;
  committed.committedGenerationIdentifier = G;
  committed.originalFinderInfo = record.originalFinderInfo;
  committed.maskedFinderInfo = record.maskedFinderInfo;
  publishFinderLayerRecord(committed, name, dir);
  return true;
}

}  // namespace quillet::helper
