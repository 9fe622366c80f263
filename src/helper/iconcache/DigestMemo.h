#pragma once
// The process-wide digest memo of the daemon: SHA-256 texts of store-unit bytes, the bytes of earlier bounded
// file reads, and the digests of files read without keeping their bytes, kept only while a digest-memo scope is
// open and no suspension is active, and emptied when the last scope closes. Every access holds one leaf lock
// that is never held across I/O or hashing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "platform/Bytes.h"

namespace quillet::helper {

// Identity of one file as seen by a bounded read; the key of the file-read memo. Equal over all fields.
struct FileReadIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modification = 0;
  std::int64_t modificationNanoseconds = 0;
  std::int64_t change = 0;
  std::int64_t changeNanoseconds = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;

  bool operator==(const FileReadIdentity&) const = default;
  static FileReadIdentity fromStat(const struct stat& status);
};

// Opens one scope (depth + 1).
void beginDigestMemoScope();
// Closes one scope; when the last one closes, both memos are emptied. Never lowers the depth below 0.
void endDigestMemoScope();

// Raises and lowers the suspension depth: while suspended nothing is looked up in or stored into either memo.
void beginDigestMemoSuspension();
void endDigestMemoSuspension();

// RAII forms of the two pairs above.
class DigestMemoScope final {
 public:
  DigestMemoScope() { beginDigestMemoScope(); }
  ~DigestMemoScope() { endDigestMemoScope(); }
  DigestMemoScope(const DigestMemoScope&) = delete;
  DigestMemoScope& operator=(const DigestMemoScope&) = delete;
};
class DigestMemoSuspension final {
 public:
  DigestMemoSuspension() { beginDigestMemoSuspension(); }
  ~DigestMemoSuspension() { endDigestMemoSuspension(); }
  DigestMemoSuspension(const DigestMemoSuspension&) = delete;
  DigestMemoSuspension& operator=(const DigestMemoSuspension&) = delete;
};

// Lower-case hexadecimal SHA-256 (64 characters) of the bytes, through the memo when it is active.
std::string memoizedSHA256Hex(platform::ByteView data);

// The SHA-256 text of bytes a reader holds and needs hashed once: the memo's digest of equal bytes when it holds
// one, otherwise hashed; nothing is remembered (neither the bytes nor their digest).
std::string sha256HexKeepingNoBytes(platform::ByteView data);

// Lends the active memo the digests of bytes the caller holds and has hashed already (an install's validated
// units), so that equal bytes read back later are neither hashed again nor copied into the memo (a remembered
// file read of equal bytes uses the lent buffer too). The lent bytes must stay alive and unchanged while the
// loan lives; every memo entry that uses them leaves the memo when it ends. Nothing is lent
// while the memo is inactive, nor for bytes whose digest the memo already holds.
class DigestMemoLoan final {
 public:
  explicit DigestMemoLoan(const std::vector<std::pair<const platform::Bytes*, std::string>>& lent);
  ~DigestMemoLoan();
  DigestMemoLoan(const DigestMemoLoan&) = delete;
  DigestMemoLoan& operator=(const DigestMemoLoan&) = delete;

 private:
  std::vector<const platform::Bytes*> lent_;
};

// The memo's own buffer holding exactly these bytes (a remembered file read or a hashed unit), for a caller that
// keeps bytes it read to share instead of holding a second copy; nullptr while the memo is inactive or holds no
// such buffer (lent bytes are not shared).
std::shared_ptr<const platform::Bytes> memoisedBytes(platform::ByteView data);

// The SHA-256 text of bytes just read whole from the file with this identity, for a reader that needs them only
// once: the digest remembered for that identity, or the memo's digest of equal bytes; otherwise the bytes are
// hashed and the digest is remembered by the identity (not for a file changed within the last second, as for the
// file-read memo) and for a buffer of equal bytes the memo holds already. The bytes themselves are never copied
// into the memo, so a pass over a large set of files holds one file at a time.
std::string fileSHA256HexKeepingNoBytes(platform::ByteView data, const FileReadIdentity& identity);

// The file-read memo (used by the bounded reader only): a lookup or store does nothing while the memo is
// inactive.
std::optional<platform::Bytes> lookupBoundedReadMemo(const FileReadIdentity& identity);
void storeBoundedReadMemo(const platform::Bytes& bytes, const FileReadIdentity& identity);

// The digest memo's key hash: the byte count, then the bytes at offsets 0, s, 2s, … below n with
// s = max(n, 512) / 512 (mixed in four interleaved lanes), then the last byte once more (nothing for empty data).
std::size_t digestMemoKeyHash(platform::ByteView data);

// For tests: the current state of the memo.
struct DigestMemoStatistics {
  std::int64_t scopeDepth = 0;
  std::int64_t suspensionDepth = 0;
  std::size_t digestEntries = 0;
  std::size_t fileReadEntries = 0;
  std::size_t fileDigestEntries = 0;
};
DigestMemoStatistics digestMemoStatistics();

}  // namespace quillet::helper
