#include "restoreall/PlanRemovalJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"

namespace quillet::restoreall::planjournal {

namespace {

constexpr std::size_t kDigits = 16;

std::string hex(std::uint64_t value) {
  char text[kDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string sealed(const std::string& json) { return hex(checksum(json)) + " " + json + "\n"; }

std::optional<nlohmann::json> openLine(std::string_view line) {
  if (line.size() < kDigits + 2 || line[kDigits] != ' ') return std::nullopt;
  const std::string_view body = line.substr(kDigits + 1);
  if (line.substr(0, kDigits) != hex(checksum(body))) return std::nullopt;
  try {
    nlohmann::json value = platform::json::parse(body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The fields of the header line and of a removal line; none when a field is missing or does not read.
struct HeaderFields {
  std::string checksum;
  std::uint64_t journal = 0;
  std::uint64_t revision = 0;
  std::uint64_t size = 0;
};
struct RemovalFields {
  bool audit = false;
  std::vector<std::uint64_t> remove;
  std::uint64_t revision = 0;
};

void decode(const nlohmann::json& line, const platform::json::CodingPath& path, HeaderFields& out) {
  platform::json::required(line, "checksum", path, out.checksum);
  platform::json::required(line, "journal", path, out.journal);
  platform::json::required(line, "revision", path, out.revision);
  platform::json::required(line, "size", path, out.size);
}

void decode(const nlohmann::json& line, const platform::json::CodingPath& path, RemovalFields& out) {
  platform::json::required(line, "audit", path, out.audit);
  platform::json::required(line, "remove", path, out.remove);
  platform::json::required(line, "revision", path, out.revision);
}

template <class Fields>
std::optional<Fields> fieldsOf(const std::optional<nlohmann::json>& line) {
  if (!line) return std::nullopt;
  try {
    return platform::json::decodeValue<Fields>(*line);
  } catch (const platform::json::DecodingError&) {
    return std::nullopt;
  }
}

// Exactly the same bytes of every part.
bool sameTarget(const IconRestoreAllDirectTarget& a, const IconRestoreAllDirectTarget& b) {
  if (a.source != b.source || a.pathHint != b.pathHint || a.identity.value.index() != b.identity.value.index())
    return false;
  if (const auto* application = a.identity.application())
    return application->bundleIdentifier.str() == b.identity.application()->bundleIdentifier.str();
  return std::get<rules::RuleTargetIdentity::FileSystem>(a.identity.value) ==
         std::get<rules::RuleTargetIdentity::FileSystem>(b.identity.value);
}

}  // namespace

std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string headerLine(std::uint64_t revision, std::string_view primaryBytes) {
  return sealed("{\"checksum\":\"" + hex(checksum(primaryBytes)) + "\",\"journal\":1,\"revision\":" +
                std::to_string(revision) + ",\"size\":" + std::to_string(primaryBytes.size()) + "}");
}

std::optional<std::string> removalLine(const IconRestoreAllPlan& from, const IconRestoreAllPlan& to) {
  std::string indices;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < from.directTargets.size(); ++i) {
    if (kept < to.directTargets.size() && sameTarget(from.directTargets[i], to.directTargets[kept])) {
      ++kept;
      continue;
    }
    if (!indices.empty()) indices += ',';
    indices += std::to_string(i);
  }
  if (kept != to.directTargets.size()) return std::nullopt;
  return sealed(std::string("{\"audit\":") + (to.requiresHelperInventoryAudit ? "true" : "false") + ",\"remove\":[" +
                indices + "],\"revision\":" + std::to_string(to.revision) + "}");
}

Replay replay(std::string_view journal, std::string_view primaryBytes, const IconRestoreAllPlan& primary) {
  Replay result;
  result.plan = primary;
  std::size_t at = journal.find('\n');
  if (at == std::string_view::npos) return result;
  const std::optional<nlohmann::json> header = openLine(journal.substr(0, at));
  const std::optional<HeaderFields> fields = fieldsOf<HeaderFields>(header);
  if (!fields || fields->journal != 1u || fields->revision != primary.revision ||
      fields->size != primaryBytes.size() || fields->checksum != hex(checksum(primaryBytes)))
    return result;
  result.bound = true;
  result.validLength = at + 1;
  continueReplay(journal, result);
  return result;
}

void continueReplay(std::string_view journal, Replay& result) {
  std::size_t start = result.validLength;
  while (start < journal.size()) {
    const std::size_t end = journal.find('\n', start);
    if (end == std::string_view::npos) break;
    const std::optional<nlohmann::json> line = openLine(journal.substr(start, end - start));
    const std::optional<RemovalFields> fields = fieldsOf<RemovalFields>(line);
    if (!fields || result.plan.revision == UINT64_MAX || fields->revision != result.plan.revision + 1) break;
    std::vector<std::size_t> indices;
    bool fits = true;
    for (const std::uint64_t index : fields->remove) {
      if (index >= result.plan.directTargets.size() || (!indices.empty() && index <= indices.back())) {
        fits = false;
        break;
      }
      indices.push_back(static_cast<std::size_t>(index));
    }
    if (!fits) break;
    std::vector<IconRestoreAllDirectTarget> targets;
    targets.reserve(result.plan.directTargets.size() - indices.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < result.plan.directTargets.size(); ++i) {
      if (next < indices.size() && indices[next] == i) {
        ++next;
        continue;
      }
      targets.push_back(std::move(result.plan.directTargets[i]));
    }
    result.plan.directTargets = std::move(targets);
    result.plan.requiresHelperInventoryAudit = fields->audit;
    result.plan.revision += 1;
    result.lines += 1;
    start = end + 1;
    result.validLength = start;
  }
}

void append(int directoryFd, std::string_view text, std::optional<std::size_t> at) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (at ? 0 : O_CREAT | O_EXCL);
  const int fd = ::openat(directoryFd, kFilename, flags, 0600);
  if (fd < 0) platform::throwPosixFileError(kFilename, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) platform::throwPosixFileError(kFilename, errno);
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != at.value_or(0))
    platform::throwPosixFileError(kFilename, EIO);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(at.value_or(0) + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(kFilename, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (at) {
    if (::fdatasync(fd) != 0) platform::throwPosixFileError(kFilename, errno);
    return;
  }
  if (::fsync(fd) != 0) platform::throwPosixFileError(kFilename, errno);
  if (::fsync(directoryFd) != 0) platform::throwPosixFileError(kFilename, errno);
}

}  // namespace quillet::restoreall::planjournal
