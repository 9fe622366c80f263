/*
 * Keeps an append-only journal of checksummed JSON lines that records changes following one exact
 * state of a primary file. The first line binds the journal to the primary's revision, size and
 * checksum; boundHeaderEnd checks that binding and returns the offset where replayLines starts.
 * Replay accepts lines of consecutive revisions and stops at the first that is damaged, cut short,
 * out of sequence or refused, returning the offset reached. The append functions write sealed
 * lines at a given offset and return only once they are synced, throwing a file error otherwise.
 */
#include "platform/LineJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"

namespace quillet::platform::linejournal {

namespace {

constexpr std::size_t kChecksumDigits = 16;

// The 16 lower-case hexadecimal digits of a checksum, most significant first, written at `out`.
void writeHex(std::uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Filled from the last digit backwards, since the low four bits are the least significant digit:
  // 0x2a ends in "2a" after fourteen zeros. No terminating NUL is written.
  for (std::size_t at = kChecksumDigits; at-- > 0; value >>= 4) out[at] = kDigits[value & 0x0f];
}

std::string hex(std::uint64_t value) {
  std::string text(kChecksumDigits, '0');
  writeHex(value, text.data());
  return text;
}

// The JSON object of a whole, checksummed line (without its newline); nothing when the line is damaged.
std::optional<nlohmann::json> openLine(std::string_view line) {
  // The shortest accepted line is 18 bytes: 16 digits, the space and one byte of body. The size is
  // tested first, so that the index of the space is in range.
  if (line.size() < kChecksumDigits + 2 || line[kChecksumDigits] != ' ') return std::nullopt;
  const std::string_view body = line.substr(kChecksumDigits + 1);
  if (line.substr(0, kChecksumDigits) != hex(checksum(body))) return std::nullopt;
  try {
    nlohmann::json value = platform::json::parse(body);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The header line's record: the journal's version (1), the revision of the primary it follows, and that primary's
// size and checksum.
struct Header {
  // The order of the members matters: headerLine fills them by position.
  std::string checksum;
  std::uint64_t journal = 1;
  std::uint64_t revision = 0;
  std::uint64_t size = 0;
};

// Listed once for the header's writer and reader.
template <platform::json::FieldsOf<Header> Self, class Field>
void describeFields(Self& header, Field&& field) {
  field("checksum", header.checksum);
  field("journal", header.journal);
  field("revision", header.revision);
  field("size", header.size);
}

}  // namespace

// 64-bit FNV-1a, wrapping modulo 2^64. The result is stored in every line and header, so any
// change here makes existing journals unreadable.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// `json` must hold no raw newline, because readers end a line at the first one. "{}" becomes 20
// bytes: 16 digits, a space, the two bytes and the newline.
std::string sealedLine(std::string_view json) {
  std::string line;
  line.reserve(kChecksumDigits + json.size() + 2);
  line.resize(kChecksumDigits);
  writeHex(checksum(json), line.data());
  line += ' ';
  line += json;
  line += '\n';
  return line;
}

std::string headerLine(std::uint64_t revision, std::string_view primaryBytes) {
  platform::json::TextWriter out;
  platform::json::fields::writeRecord(out, Header{hex(checksum(primaryBytes)), 1, revision, primaryBytes.size()});
  return sealedLine(out.take());
}

std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  try {
    return json::decodeValue<std::uint64_t>(*it);  // the one number rule of every record
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

std::optional<std::size_t> boundHeaderEnd(std::string_view journal, std::uint64_t revision,
                                          std::string_view primaryBytes) {
  const std::size_t at = journal.find('\n');
  if (at == std::string_view::npos) return std::nullopt;
  const std::optional<nlohmann::json> line = openLine(journal.substr(0, at));
  if (!line) return std::nullopt;
  Header header;
  try {
    platform::json::fields::decodeRecord(*line, "", header);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
  // A header that is intact but written for another primary is refused too, so its lines are never
  // replayed onto the wrong state.
  if (header.journal != 1 || header.revision != revision || header.size != primaryBytes.size() ||
      header.checksum != hex(checksum(primaryBytes)))
    return std::nullopt;
  return at + 1;
}

std::size_t replayLines(std::string_view journal, std::size_t start, std::uint64_t& revision,
                        const std::function<bool(const nlohmann::json& line)>& apply) {
  std::size_t applied = start;
  while (applied < journal.size()) {
    const std::size_t end = journal.find('\n', applied);
    if (end == std::string_view::npos) break;  // a line cut short
    const std::optional<nlohmann::json> line = openLine(journal.substr(applied, end - applied));
    // The UINT64_MAX test keeps revision + 1 from wrapping to 0. A missing or undecodable revision
    // compares unequal and ends the replay as well.
    if (!line || revision == UINT64_MAX || unsignedMember(*line, "revision") != revision + 1) break;
    if (!apply(*line)) break;
    revision += 1;
    applied = end + 1;
  }
  return applied;
}

namespace {

void writeAt(int fd, const char* name, std::string_view text, std::size_t offset) {
  std::size_t done = 0;
  while (done < text.size()) {
    // pwrite may take fewer bytes than asked, so the loop goes on from what was written.
    const ssize_t wrote = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(name, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// The checks, the write and the syncs of one append through an open descriptor of the journal.
void appendThrough(int fd, int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at,
                   struct stat& status) {
  if (::fstat(fd, &status) != 0) platform::throwPosixFileError(name, errno);
  // The file must end exactly where the caller believes: with `at` 120 and a size of 150 this
  // fails with EIO before anything is written.
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != at.value_or(0))
    platform::throwPosixFileError(name, EIO);
  writeAt(fd, name, text, at.value_or(0));
  if (at) {
    if (::fdatasync(fd) != 0) platform::throwPosixFileError(name, errno);
    return;
  }
  // A new file needs its directory synced as well, or its name could be lost in a power cut; an
  // existing one needs only its data and size.
  if (::fsync(fd) != 0) platform::throwPosixFileError(name, errno);
  if (::fsync(directoryFd) != 0) platform::throwPosixFileError(name, errno);
}

UniqueFd openJournal(int directoryFd, const char* name, std::optional<std::size_t> at) {
  // Without `at` the name must be new (O_EXCL). O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK
  // keeps a FIFO at the name from blocking the open.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (at ? 0 : O_CREAT | O_EXCL);
  UniqueFd fd(::openat(directoryFd, name, flags, 0600));
  if (!fd) platform::throwPosixFileError(name, errno);
  return fd;
}

}  // namespace

void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at) {
  const UniqueFd fd = openJournal(directoryFd, name, at);
  struct stat status {};
  appendThrough(fd.get(), directoryFd, name, text, at, status);
}

void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at,
            KeptJournal& kept) {
  try {
    // A missing `at` means a new journal, so a descriptor kept for the previous one must not be
    // reused.
    if (!kept.fd || !at) {
      kept = KeptJournal{};
      kept.fd = openJournal(directoryFd, name, at);
    }
    struct stat status {};
    appendThrough(kept.fd.get(), directoryFd, name, text, at, status);
    kept.device = static_cast<std::uint64_t>(status.st_dev);
    kept.inode = static_cast<std::uint64_t>(status.st_ino);
  } catch (...) {
    // After a failure part of the text may be on disk, so the descriptor is dropped and the next
    // append has to open the name again.
    kept = KeptJournal{};
    throw;
  }
}

// Skips the size and type checks of append: the caller must already know that the kept file ends
// at `at`. The status returned is read after the write, so its size includes `text`.
struct stat appendToSeen(const char* name, std::string_view text, std::size_t at, KeptJournal& kept) {
  try {
    if (!kept.fd) platform::throwPosixFileError(name, EBADF);
    writeAt(kept.fd.get(), name, text, at);
    if (::fdatasync(kept.fd.get()) != 0) platform::throwPosixFileError(name, errno);
    struct stat status {};
    if (::fstat(kept.fd.get(), &status) != 0) platform::throwPosixFileError(name, errno);
    return status;
  } catch (...) {
    kept = KeptJournal{};
    throw;
  }
}

}  // namespace quillet::platform::linejournal
