#pragma once
// The Finder-layer journal on disk: "<support>/Quillet/ApplicationFinderLayers", its lock
// ".finder-layer-global.lock", one "<sha256 of bundle id>.json" state file and one ".mutation-receipt" per
// application. Everything is reached through descriptors walked without following symbolic links, created
// owner 0 group 0, and published atomically through a temporary file. Every failure is an
// ApplicationFinderLayerFailure; descriptors opened by a failing call are closed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/finderlayer/FinderLayerRecord.h"
#include "helper/records/UniqueFd.h"

namespace quillet::helper {

inline constexpr const char* kFinderLayerProductDirectoryName = "Quillet";
inline constexpr const char* kFinderLayerJournalDirectoryName = "ApplicationFinderLayers";
inline constexpr const char* kFinderLayerLockName = ".finder-layer-global.lock";
inline constexpr std::size_t kFinderLayerInfoPlistMaximumBytes = 2097152;

// 101 "The application bundle identifier is invalid." / "The application generation identifier is invalid."
void validateApplicationBundleIdentifier(std::string_view identifier);
void validateApplicationGenerationIdentifier(std::string_view identifier);
// "<64 lower-case hex of SHA-256(bundle id)>.json" and the receipt's "….mutation-receipt".
std::string finderLayerRecordFileName(std::string_view bundleIdentifier);
std::string finderMutationReceiptFileName(std::string_view bundleIdentifier);

// Components of an absolute path; empty when the path is not acceptable (relative, "/" alone, "//", trailing
// "/", "." or "..", a NUL, over 1024 bytes).
std::vector<std::string> absolutePathComponents(std::string_view path);

UniqueFd openApplicationSupportDirectory(std::string_view path);
std::optional<UniqueFd> openExistingFinderLayerDirectory(int parentFd, const char* name, bool anyGroup);
UniqueFd openOrCreateFinderLayerDirectory(int parentFd, const char* name, bool anyGroup);
// The lock at its name. What cannot be the lock is moved aside first (".unsafe-<time>" beside it, never followed or
// removed): any entry that is not a regular file, and a regular file of another owner, mode or link count, each
// only while nobody holds it; one that someone holds is never moved, and the call is refused (110, EWOULDBLOCK)
// naming it. The first makes the lock when its name is free; the second only once it moved something aside, or
// finds what a repair cut short moved aside with no lock made yet.
UniqueFd openOrCreateFinderLayerLock(int journalFd);
UniqueFd openExistingFinderLayerLock(int journalFd);
// Opens the lock as above and takes it (flock `operation`, waiting at most waitBound), again until the file taken
// is the one at the lock's name.
UniqueFd openAndLockFinderLayerJournal(int journalFd, bool create, int operation, std::chrono::milliseconds waitBound,
                                       std::string_view operationText);

// Takes flock(operation) on lockFd, retrying without blocking until the wait bound has passed; then posix 110
// with the given text and EWOULDBLOCK, which the caller may simply retry later.
void lockFinderLayerJournal(int lockFd, int operation, std::chrono::milliseconds waitBound,
                            std::string_view operationText);

std::vector<std::string> listFinderLayerDirectory(int journalFd);
// Lock, state files and receipts only; the first other name is 111 "… contains an unexpected entry.".
void validateFinderLayerDirectoryEntries(const std::vector<std::string>& names);
// The temporary names of an interrupted state-file or receipt publication.
bool isFinderLayerTemporaryName(std::string_view name);
// Removes every leftover temporary file; only called with the journal lock held, when no publication can be
// running. Returns how many were removed; syncs the directory when any were.
std::size_t removeFinderLayerTemporaryFiles(int journalFd);

platform::Bytes readBoundedMetadataFile(int fd, std::size_t maximumBytes, std::string_view operationText);
void writeFinderLayerFileFully(platform::ByteView bytes, int fd);

std::optional<ApplicationFinderLayerRecord> readFinderLayerRecord(const std::string& name, int journalFd);
void publishFinderLayerRecord(const ApplicationFinderLayerRecord& record, const std::string& name, int journalFd);
void removeFinderLayerRecord(const std::string& name, int journalFd);

std::optional<ApplicationFinderLayerMutationTicketPayload> readFinderMutationReceipt(std::string_view bundleIdentifier,
                                                                                     int journalFd);
void publishFinderMutationReceipt(const ApplicationFinderLayerMutationTicketPayload& payload, int journalFd);

// The open, locked journal of one mutating operation: support, product and journal directories and the lock,
// held exclusively until destruction (unlock, then close).
class FinderLayerJournalFrame final {
 public:
  FinderLayerJournalFrame(std::string_view applicationSupportPath, std::chrono::milliseconds lockWaitBound);
  ~FinderLayerJournalFrame();
  FinderLayerJournalFrame(const FinderLayerJournalFrame&) = delete;
  FinderLayerJournalFrame& operator=(const FinderLayerJournalFrame&) = delete;
  int journalFd() const { return journal_.get(); }

 private:
  UniqueFd support_;
  UniqueFd product_;
  UniqueFd journal_;
  UniqueFd lock_;
};

}  // namespace quillet::helper
