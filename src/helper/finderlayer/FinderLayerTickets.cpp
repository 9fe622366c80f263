// The mutation-ticket protocol of ApplicationFinderLayerStore: begin journals the FinderInfo the application
// must write and hands out a ticket with a fresh nonce; confirm checks the ticket against the journal and the
// application on disk and records the outcome, with the mutation receipt recognising a repeated confirmation.
#include <unistd.h>

#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/Crypto.h"

namespace quillet::helper {
namespace {

using Kind = ApplicationFinderLayerMutationKind;

// An absent FinderInfo becomes 32 zero bytes, so the callers can compare with plain equality and
// treat absent and all-zero alike.
platform::Bytes currentFinderInfo(int applicationFd) {
  auto value = readApplicationFinderInfo(applicationFd);
  return value ? *value : platform::Bytes(kFinderInfoSize, 0);
}

bool sameIdentity(const ApplicationFinderLayerIdentity& identity, const ApplicationFinderLayerMutationTicketPayload& t) {
  return identity == ApplicationFinderLayerIdentity{t.deviceID, t.inode, t.birthTimeSeconds, t.birthTimeNanoseconds};
}

// Rebuilds the journal's form of the ticket, so one comparison covers the kind, nonce, generation
// and both FinderInfo values. The bundle identifier, path and file identity are not part of it and
// must be compared separately.
ApplicationFinderLayerPendingMutation mutationOf(const ApplicationFinderLayerMutationTicketPayload& ticket) {
  return {std::string(rawValue(ticket.operationKind)), ticket.nonce, ticket.targetGenerationIdentifier,
          ticket.expectedFinderInfo, ticket.desiredFinderInfo};
}

// The committed state an abort returns to when an earlier generation is committed.
ApplicationFinderLayerRecord committedState(const ApplicationFinderLayerRecord& record) {
  // Starts from an empty record instead of a copy, so the pending generation, its mutation and the
  // confirmed flag fall back to their defaults. The caller must make sure that a committed
  // generation exists, because it is dereferenced below.
  ApplicationFinderLayerRecord committed;
  committed.bundleIdentifier = record.bundleIdentifier;
  committed.applicationPath = record.applicationPath;
  committed.identity = record.identity;
  committed.committedGenerationIdentifier = record.committedGenerationIdentifier;
  committed.targetGenerationIdentifier = *record.committedGenerationIdentifier;
  committed.originalFinderInfo = record.originalFinderInfo;
  committed.maskedFinderInfo = record.maskedFinderInfo;
  return committed;
}

// The journal update of a confirmed abort or restore, which follows its receipt.
void finishAbortOrRestore(const ApplicationFinderLayerRecord& record, Kind kind, const std::string& name, int journalFd) {
  // With A committed and B pending, an abort puts the journal back to A alone. An abort with
  // nothing committed, and a restore in either case, delete the record: their tickets asked for
  // the original FinderInfo, so the saved copy has served its purpose.
  if (kind == Kind::abort && record.committedGenerationIdentifier) {
    publishFinderLayerRecord(committedState(record), name, journalFd);
  } else {
    removeFinderLayerRecord(name, journalFd);
  }
}

}  // namespace

// Decides whether the opened application is still the one the record describes. It returns the
// record, with its path updated if the application moved, or throws. It may publish or remove the
// state file, so the journal lock must be held.
ApplicationFinderLayerRecord reconcileFinderLayerTarget(const ApplicationFinderLayerRecord& record,
                                                        const OpenedApplication& opened, const std::string& path,
                                                        const std::string& name, int journalFd,
                                                        const FinderLayerRootList& roots, const char* replacedMessage) {
  if (readApplicationBundleIdentifier(opened.directory.get()) != record.bundleIdentifier) {
    throw ApplicationFinderLayerFailure(108, "The saved Finder icon layer belongs to a different application target.");
  }
  // The same device, inode and birth time mean the same directory, perhaps under a new path. The
  // new path is published before returning, so that tickets made from the result agree with the
  // journal on disk.
  if (opened.identity == record.identity) {
    if (path == record.applicationPath) return record;
    auto moved = withApplicationPath(record, path);
    publishFinderLayerRecord(moved, name, journalFd);
    return moved;
  }
  // Another object at the requested path. The journal holds the only copy of the original FinderInfo, so it
  // is kept while anything still stands at the saved path (that object may be the original, or may come
  // back); only a saved path that is now empty ends the journal.
  bool savedPathOccupied = path == record.applicationPath;
  if (!savedPathOccupied) {
    if (auto saved = openApplicationDirectory(record.applicationPath, roots)) {
      // The original application is still at its saved path, so the opened one is a second copy.
      // The record stays with the original.
      if (saved->identity == record.identity) {
        throw ApplicationFinderLayerFailure(
            108, "Another application with the same bundle identifier exists while the saved Finder icon target is "
                 "still present.");
      }
      savedPathOccupied = true;
    }
  }
  // The call fails even when it ends the journal. A later mask request then finds no record and
  // can start a new one for the application now present.
  if (!savedPathOccupied) removeFinderLayerRecord(name, journalFd);
  throw ApplicationFinderLayerFailure(112, replacedMessage);
}

// Returns a ticket when the application has something to write or confirm, and nullopt when no
// ticket is needed, for example because the wanted state is already reached. The FinderInfo itself
// is only read here; the application does the writing.
std::optional<ApplicationFinderLayerMutationTicketPayload> ApplicationFinderLayerStore::beginMutation(
    const std::string& applicationPath, const std::string& bundleIdentifier,
    const std::string& targetGenerationIdentifier, ApplicationFinderLayerMutationKind kind) const {
  requireRoot();
  validateApplicationBundleIdentifier(bundleIdentifier);
  validateApplicationGenerationIdentifier(targetGenerationIdentifier);
  if (applicationPath.empty()) return std::nullopt;
  const std::string& G = targetGenerationIdentifier;
  // The exclusive lock lasts until return, so reading the record, deciding and publishing form one
  // step for others that take the lock.
  FinderLayerJournalFrame frame(applicationSupportPath, lockWaitBound);
  const int dir = frame.journalFd();
  const std::string name = finderLayerRecordFileName(bundleIdentifier);

  auto stored = readFinderLayerRecord(name, dir);
  // Without a record there is no saved original to go back to, so an abort or restore has nothing
  // to do.
  if (!stored && kind != Kind::mask) return std::nullopt;
  const OpenedApplication opened = openVerifiedApplication(applicationPath, bundleIdentifier,
                                                           additionalAllowedRootComponents);
  const platform::Bytes current = currentFinderInfo(opened.directory.get());

  ApplicationFinderLayerRecord R;
  if (!stored) {
    // Without a custom icon there is nothing to mask, and no journal is started.
    if (!finderInfoHasCustomIcon(current)) return std::nullopt;
    // This new record lives in memory until it is published with its mutation, so a failure before
    // then leaves no state file behind.
    R.bundleIdentifier = bundleIdentifier;
    R.applicationPath = applicationPath;
    R.targetGenerationIdentifier = G;
    R.pendingGenerationIdentifier = G;
    R.identity = opened.identity;
    R.originalFinderInfo = current;
    R.maskedFinderInfo = maskedFinderInfo(current);
  } else {
    R = reconcileFinderLayerTarget(*stored, opened, applicationPath, name, dir, additionalAllowedRootComponents,
                                   "The application was replaced while its Finder icon transaction was active.");
  }
  const auto& C = R.committedGenerationIdentifier;
  const auto& P = R.pendingGenerationIdentifier;
  // At most one of these holds in an accepted record, as the original has the custom-icon flag and
  // the masked value does not. If neither holds, something else changed the metadata.
  const bool isOriginal = current == R.originalFinderInfo;
  const bool isMasked = current == R.maskedFinderInfo;

  // A repeated begin after a lost reply gets the journal's ticket again.
  if (R.pendingMutation && R.pendingMutation->operationKind == rawValue(kind) && P == G &&
      (current == R.pendingMutation->expectedFinderInfo || current == R.pendingMutation->desiredFinderInfo)) {
    // Accepting either the expected or the desired value covers a reply lost before or after the
    // application wrote. The nonce stays the same, so a ticket already confirmed is recognised by
    // its receipt. A restore of a committed generation with none pending does not match P == G and
    // gets a new nonce.
    return makeMutationTicketPayload(R, *R.pendingMutation);
  }

  // What the ticket will ask for. Each case of the switch fills it, returns or throws, so it is
  // set when the code after the switch reads it. An absent pendingMaskConfirmed leaves the
  // record's flag alone.
  struct Issue {
    platform::Bytes expected;
    platform::Bytes desired;
    std::optional<bool> pendingMaskConfirmed;
  };
  std::optional<Issue> issue;
  switch (kind) {
    case Kind::mask:
      if (!P) {
        if (!C) throw ApplicationFinderLayerFailure(112, "Quillet refused to project Finder metadata across application generations.");
        // This generation is already committed, so masked metadata means the work is done and
        // anything else was changed from outside.
        if (*C == G) {
          if (isMasked) return std::nullopt;
          throw ApplicationFinderLayerFailure(109, "The application's committed Finder icon metadata changed outside Quillet.");
        }
        if (!isMasked) throw ApplicationFinderLayerFailure(112, "Quillet refused to project Finder metadata across application generations.");
        // A new generation follows a committed one whose mask is still in place, so the
        // application need not write. With A committed and B requested, B becomes pending and
        // confirmed at once, while A stays committed for a later abort.
        auto confirmed = R;
        confirmed.schemaVersion = kFinderLayerSchemaVersion;
        confirmed.targetGenerationIdentifier = G;
        confirmed.pendingGenerationIdentifier = G;
        confirmed.pendingMaskConfirmed = true;
        confirmed.pendingMutation.reset();
        publishFinderLayerRecord(confirmed, name, dir);
        return std::nullopt;
      }
      if (*P != G) throw ApplicationFinderLayerFailure(112, "A different application generation already has a pending Finder icon transaction.");
      // The mask is in place but no matching mask ticket is pending, as with an upgraded version 1
      // record. It is confirmed directly, and any other pending mutation is dropped.
      if (isMasked) {
        if (R.pendingMaskConfirmed) return std::nullopt;
        publishFinderLayerRecord(withPendingMutation(R, std::nullopt, true), name, dir);
        return std::nullopt;
      }
      if (!isOriginal) throw ApplicationFinderLayerFailure(109, "The application's Finder icon metadata changed outside Quillet.");
      // The flag goes back to false until confirmMutation has seen the masked value on disk.
      issue = Issue{R.originalFinderInfo, R.maskedFinderInfo, false};
      break;
    case Kind::abort:
      if (!P) {
        // The generation is already committed and no longer pending, so there is nothing to abort.
        if (C == G) return std::nullopt;
        throw ApplicationFinderLayerFailure(112, "The failed operation does not match the pending Finder icon generation.");
      }
      if (*P != G) throw ApplicationFinderLayerFailure(112, "The failed operation does not match the pending Finder icon generation.");
      if (!isOriginal && !isMasked) {
        throw ApplicationFinderLayerFailure(109, "The application's Finder icon metadata changed while the install was pending.");
      }
      // An abort may come before or after the mask was written, so the expected value is whatever
      // is there now. An earlier committed generation still needs the mask; otherwise the original
      // comes back. Expected and desired may be equal, and the ticket is still issued because its
      // confirmation is what updates the journal.
      issue = Issue{current, C ? R.maskedFinderInfo : R.originalFinderInfo, std::nullopt};
      break;
    case Kind::restore:
      // Either generation may be restored, since both rest on the same saved original.
      if (C != G && P != G) throw ApplicationFinderLayerFailure(112, "The Finder icon journal does not match the restored cache generation.");
      if (!isOriginal && !isMasked) throw ApplicationFinderLayerFailure(109, "The application's Finder icon metadata changed outside Quillet.");
      issue = Issue{current, R.originalFinderInfo, std::nullopt};
      break;
  }

  // A fresh nonce sets this ticket apart from an earlier one with the same values, which the
  // receipt comparison in confirmMutation depends on.
  platform::Bytes nonce;
  try {
    nonce = platform::secureRandomBytes(32);
  } catch (const std::exception&) {
    throw ApplicationFinderLayerFailure(113, "Could not create a secure Finder mutation nonce.");
  }
  const auto published = withPendingMutation(
      R, ApplicationFinderLayerPendingMutation{std::string(rawValue(kind)), nonce, G, issue->expected, issue->desired},
      issue->pendingMaskConfirmed);
  if (!published.pendingMutation) throw ApplicationFinderLayerFailure(111, "The Finder mutation ticket was not journaled.");
  // Published before the ticket is returned, because confirmMutation accepts only what the journal
  // holds. If publishing throws, no ticket goes out.
  publishFinderLayerRecord(published, name, dir);
  // Runs with the lock still held and the mutation already on disk, so an exception here loses the
  // reply but not the journal entry.
  if (afterJournalPublication) afterJournalPublication();
  return makeMutationTicketPayload(published, *published.pendingMutation);
}

// Checks the ticket against the receipt, then the journal, then the application on disk, and
// changes the journal only after all of them agree. Repeating a confirmed ticket succeeds without
// looking at the application again.
void ApplicationFinderLayerStore::confirmMutation(const ApplicationFinderLayerMutationTicketPayload& ticketArgument) const {
  const ApplicationFinderLayerMutationTicketPayload ticket = ticketArgument;  // never an alias of state we replace
  requireRoot();
  validateApplicationBundleIdentifier(ticket.bundleIdentifier);
  validateApplicationGenerationIdentifier(ticket.targetGenerationIdentifier);
  FinderLayerJournalFrame frame(applicationSupportPath, lockWaitBound);
  const int dir = frame.journalFd();
  const std::string name = finderLayerRecordFileName(ticket.bundleIdentifier);

  auto receipt = readFinderMutationReceipt(ticket.bundleIdentifier, dir);
  if (receipt && *receipt == ticket) {
    // The ticket was confirmed before. Success only once the journal agrees with the receipt: an abort or
    // restore whose journal update failed after its receipt still has the ticket's mutation pending, and the
    // update is finished now. (A mask publishes its journal before its receipt.)
    if (ticket.operationKind != Kind::mask) {
      auto stored = readFinderLayerRecord(name, dir);
      // The mutation must still be this ticket's. If a later begin has stored another one, its
      // nonce differs and the record is left alone.
      if (stored && stored->pendingMutation == mutationOf(ticket)) {
        finishAbortOrRestore(*stored, ticket.operationKind, name, dir);
      }
    }
    return;
  }
  auto stored = readFinderLayerRecord(name, dir);
  if (!stored) throw ApplicationFinderLayerFailure(113, "The Finder mutation ticket is unknown or stale.");
  const ApplicationFinderLayerRecord& R = *stored;
  if (!R.pendingMutation || R.pendingMutation->operationKind != rawValue(ticket.operationKind) ||
      *R.pendingMutation != mutationOf(ticket) || R.bundleIdentifier != ticket.bundleIdentifier ||
      R.applicationPath != ticket.applicationPath || !sameIdentity(R.identity, ticket)) {
    throw ApplicationFinderLayerFailure(113, "The Finder mutation ticket is unknown, stale, or does not match its root-owned journal.");
  }
  const OpenedApplication opened = openVerifiedApplication(ticket.applicationPath, ticket.bundleIdentifier,
                                                           additionalAllowedRootComponents);
  // The journal matched the ticket, but another directory may since have taken the same path, so
  // the opened one is compared as well.
  if (!sameIdentity(opened.identity, ticket)) {
    throw ApplicationFinderLayerFailure(108, "The application was replaced before Finder mutation confirmation.");
  }
  if (currentFinderInfo(opened.directory.get()) != R.pendingMutation->desiredFinderInfo) {
    throw ApplicationFinderLayerFailure(109, "The application does not contain the exact FinderInfo authorized by the ticket.");
  }
  const std::string& generation = R.pendingMutation->targetGenerationIdentifier;
  switch (ticket.operationKind) {
    case Kind::mask:
      // An absent pending generation also compares unequal and is refused.
      if (R.pendingGenerationIdentifier != generation) {
        throw ApplicationFinderLayerFailure(112, "The mask ticket generation is no longer pending.");
      }
      // The mutation stays in the journal, so a repeated begin returns the same ticket. If writing
      // the receipt fails, a repeated confirmation still finds the mutation and runs through the
      // full checks again.
      publishFinderLayerRecord(withPendingMutation(R, R.pendingMutation, true), name, dir);
      publishFinderMutationReceipt(ticket, dir);
      break;
    case Kind::abort:
      if (R.pendingGenerationIdentifier != generation) {
        throw ApplicationFinderLayerFailure(112, "The abort ticket generation is no longer pending.");
      }
      // The receipt must come first, because the journal update erases the mutation. In the
      // opposite order, a failure between the two would leave a repeated confirmation with neither
      // receipt nor mutation, and it would be refused with 113.
      publishFinderMutationReceipt(ticket, dir);
      finishAbortOrRestore(R, Kind::abort, name, dir);
      break;
    case Kind::restore:
      // Mirrors the condition in beginMutation: the generation may be the committed or the pending
      // one.
      if (R.committedGenerationIdentifier != generation && R.pendingGenerationIdentifier != generation) {
        throw ApplicationFinderLayerFailure(112, "The restore ticket generation is no longer active.");
      }
      publishFinderMutationReceipt(ticket, dir);
      finishAbortOrRestore(R, Kind::restore, name, dir);
      break;
  }
}

}  // namespace quillet::helper
