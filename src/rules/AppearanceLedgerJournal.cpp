#include "rules/AppearanceLedgerJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "platform/Error.h"
#include "platform/Json.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/RuleCoding.h"

namespace quillet::rules::ledgerjournal {

namespace {

constexpr std::size_t kChecksumDigits = 16;

std::string hex(std::uint64_t value) {
  char text[kChecksumDigits + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string sealed(const std::string& json) {
  std::string line = hex(checksum(json));
  line.reserve(kChecksumDigits + json.size() + 2);
  line += ' ';
  line += json;
  line += '\n';
  return line;
}

// The JSON of a whole, checksummed line (without its newline); nothing when the line is damaged.
std::optional<nlohmann::json> openLine(std::string_view line) {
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

std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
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
  platform::json::TextWriter out;
  out.beginObject();
  out.key("checksum");
  out.string(hex(checksum(primaryBytes)));
  out.key("journal");
  out.integer(1);
  out.key("revision");
  out.unsignedInteger(revision);
  out.key("size");
  out.unsignedInteger(primaryBytes.size());
  out.endObject();
  return sealed(out.take());
}

std::string checkpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
                           const std::vector<RuleTargetIdentity>& changed) {
  std::string json = "{\"remove\":[";
  std::string set;
  bool firstRemoved = true;
  for (const RuleTargetIdentity& identity : changed) {
    if (const std::string* text = ledger.findText(identity)) {
      if (!set.empty()) set += ',';
      set += *text;
    } else {
      platform::json::TextWriter out;
      coding::write(out, identity);
      if (!firstRemoved) json += ',';
      firstRemoved = false;
      json += out.take();
    }
  }
  json += "],\"revision\":";
  json += std::to_string(revision);
  json += ",\"set\":[";
  json += set;
  json += "]}";
  return sealed(json);
}

void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (at ? 0 : O_CREAT | O_EXCL);
  const int fd = ::openat(directoryFd, name, flags, 0600);
  if (fd < 0) platform::throwPosixFileError(name, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) platform::throwPosixFileError(name, errno);
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != at.value_or(0))
    platform::throwPosixFileError(name, EIO);
  std::size_t offset = at.value_or(0);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(name, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (at) {
    if (::fdatasync(fd) != 0) platform::throwPosixFileError(name, errno);
    return;
  }
  if (::fsync(fd) != 0) platform::throwPosixFileError(name, errno);
  if (::fsync(directoryFd) != 0) platform::throwPosixFileError(name, errno);
}

Replay replay(std::string_view journal, std::string_view primaryBytes, const AppearanceSnapshot& primary) {
  Replay result;
  result.revision = primary.revision;
  result.ledger = primary.appliedLedger;
  std::size_t at = journal.find('\n');
  if (at == std::string_view::npos) return result;
  const std::optional<nlohmann::json> header = openLine(journal.substr(0, at));
  if (!header || unsignedMember(*header, "journal") != 1u || unsignedMember(*header, "revision") != primary.revision ||
      unsignedMember(*header, "size") != primaryBytes.size())
    return result;
  auto sum = header->find("checksum");
  if (sum == header->end() || !sum->is_string() || sum->get<std::string>() != hex(checksum(primaryBytes)))
    return result;
  result.bound = true;
  result.validLength = at + 1;

  std::unordered_map<RuleTargetIdentity, AppliedTargetRecord, RuleTargetIdentityHash> ledger;
  ledger.reserve(primary.appliedLedger.size());
  for (const AppliedTargetRecord& record : primary.appliedLedger) ledger.insert_or_assign(record.targetIdentity, record);
  std::size_t start = at + 1;
  while (start < journal.size()) {
    const std::size_t end = journal.find('\n', start);
    if (end == std::string_view::npos) break;  // a line cut short
    const std::optional<nlohmann::json> line = openLine(journal.substr(start, end - start));
    if (!line || result.revision == UINT64_MAX || unsignedMember(*line, "revision") != result.revision + 1) break;
    std::vector<AppliedTargetRecord> set;
    std::vector<RuleTargetIdentity> removed;
    try {
      const nlohmann::json& records = line->at("set");
      const nlohmann::json& identities = line->at("remove");
      if (!records.is_array() || !identities.is_array()) break;
      for (const nlohmann::json& value : records) {
        AppliedTargetRecord record;
        coding::decode(value, "appliedLedger", record);
        set.push_back(std::move(record));
      }
      for (const nlohmann::json& value : identities) {
        RuleTargetIdentity identity;
        coding::decode(value, "remove", identity);
        removed.push_back(std::move(identity));
      }
    } catch (const std::exception&) {
      break;
    }
    for (const RuleTargetIdentity& identity : removed) ledger.erase(identity);
    for (AppliedTargetRecord& record : set) {
      RuleTargetIdentity identity = record.targetIdentity;
      ledger.insert_or_assign(std::move(identity), std::move(record));
    }
    result.revision += 1;
    result.lines += 1;
    start = end + 1;
    result.validLength = start;
  }
  if (result.lines == 0) return result;
  result.ledger.clear();
  result.ledger.reserve(ledger.size());
  for (auto& [identity, record] : ledger) result.ledger.push_back(std::move(record));
  std::sort(result.ledger.begin(), result.ledger.end(), AppearanceLedgerDocument::isOrderedBefore);
  return result;
}

}  // namespace quillet::rules::ledgerjournal
