#include "mutations/ThemeManifestDigest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include <unicode/utf8.h>

#include "platform/Crypto.h"
#include "platform/LowercaseHex.h"

namespace quillet::mutations {
namespace {

// An entry's text beside its members' values: the member names, quotation marks, colons, commas, braces and the
// priority's digits (at most 20) come to at most 130 bytes.
constexpr std::size_t kEntryFrameBytes = 130;
constexpr std::size_t kManifestFrameBytes = 64;
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Printable ASCII other than the quotation mark and the backslash: the bytes an escaped text holds as they are.
constexpr std::array<bool, 256> kCopiedAsItStands = [] {
  std::array<bool, 256> table{};
  for (int byte = 0x20; byte <= 0x7E; ++byte) table[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  return table;
}();

// True when each of the eight bytes of word is copied as it stands: no byte below 0x20, none at 0x7F or above,
// no quotation mark and no backslash. Each test may flag more than the bytes it looks for only when one of them is
// there, so a word passes exactly when the table would pass all eight bytes.
bool copiedAsItStands(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
  const std::uint64_t atOrAbove7F = ((word + kOnes) | word) & kHigh;
  return (below | atOrAbove7F | hasZeroByte(word ^ (kOnes * '"')) | hasZeroByte(word ^ (kOnes * '\\'))) == 0;
}

bool isWellFormedAssetDigest(const std::string& text) {
  return text.size() == 64 && !platform::containsNonLowercaseHexDigit(text);
}

// The seven sort keys of a manifest entry, by reference.
struct SortKeys {
  std::string_view targetKind, targetValue, catalogKey;
  std::int64_t priority;
  std::string_view label, iconURL, assetSHA256;
};

SortKeys sortKeys(const RemoteAssetIntegrity::AssignmentManifestEntry& e) {
  return {e.targetKind, e.targetValue, e.catalogKey, e.priority, e.label, e.iconURL, e.assetSHA256};
}

// UTF-8 keeps the order of scalars under unsigned byte comparison (what string_view::compare does), and a proper
// prefix sorts first: the same order as RemoteAssetIntegrity::compareUnicodeScalars, without a call per key.
inline int compareScalars(std::string_view a, std::string_view b) { return a.compare(b); }

// The keys after the target kind.
bool keysAfterKindOrderedBefore(const SortKeys& a, const SortKeys& b) {
  if (int c = compareScalars(a.targetValue, b.targetValue)) return c < 0;
  if (int c = compareScalars(a.catalogKey, b.catalogKey)) return c < 0;
  if (a.priority != b.priority) return a.priority < b.priority;
  if (int c = compareScalars(a.label, b.label)) return c < 0;
  if (int c = compareScalars(a.iconURL, b.iconURL)) return c < 0;
  return compareScalars(a.assetSHA256, b.assetSHA256) < 0;
}

bool keysOrderedBefore(const SortKeys& a, const SortKeys& b) {
  if (int c = compareScalars(a.targetKind, b.targetKind)) return c < 0;
  return keysAfterKindOrderedBefore(a, b);
}

// The same order read straight from two assignments that take part, each key only when the ones before it are
// equal (an assignment's members lie far apart: the bundle identifier nearly always decides).
bool assignmentsAfterKindOrderedBefore(const catalog::RemoteThemeAssignment& a, const catalog::RemoteThemeAssignment& b) {
  if (int c = compareScalars(a.targetValue, b.targetValue)) return c < 0;
  if (int c = compareScalars(*a.catalogKey, *b.catalogKey)) return c < 0;
  if (a.priority != b.priority) return a.priority < b.priority;
  if (int c = compareScalars(a.label, b.label)) return c < 0;
  if (int c = compareScalars(a.downloadUrl, b.downloadUrl)) return c < 0;
  return compareScalars(*a.assetSHA256, *b.assetSHA256) < 0;
}

// Where the canonical text goes: a string that holds it, or SHA-256 fed through a small buffer of its own (the
// digest only: the text is never held whole, so a theme of any size hashes through the same few kilobytes).
struct StringSink {
  std::string& text;
  void append(std::string_view piece) { text.append(piece); }
};

class HashingSink {
 public:
  void append(std::string_view piece) {
    if (piece.size() > buffer_.size() - used_) {
      flush();
      if (piece.size() >= buffer_.size()) {
        hasher_.update(platform::byteView(piece));
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  platform::Sha256Digest finish() {
    flush();
    return hasher_.finish();
  }

 private:
  void flush() {
    hasher_.update(platform::ByteView(buffer_.data(), used_));
    used_ = 0;
  }
  platform::Sha256Hasher hasher_;
  std::array<std::uint8_t, 16384> buffer_;
  std::size_t used_ = 0;
};

template <class Sink>
void appendEscaped(std::string_view text, Sink& sink) {
  std::size_t index = 0;
  while (index < text.size()) {
    // Runs of printable ASCII other than the quotation mark and the backslash are copied as they stand.
    const std::size_t runStart = index;
    // Eight bytes at a time while a whole word passes, then byte by byte.
    while (text.size() - index >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + index, sizeof word);
      if (!copiedAsItStands(word)) break;
      index += sizeof word;
    }
    while (index < text.size() && kCopiedAsItStands[static_cast<unsigned char>(text[index])]) ++index;
    if (index > runStart) sink.append(text.substr(runStart, index - runStart));
    if (index == text.size()) break;

    // An ill-formed sequence is read as U+FFFD, one for each maximal ill-formed part.
    std::int32_t offset = static_cast<std::int32_t>(index);
    UChar32 decoded = 0;
    U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), decoded);
    index = static_cast<std::size_t>(offset);
    const char32_t scalar = decoded < 0 ? kReplacementCharacter : static_cast<char32_t>(decoded);
    switch (scalar) {
      case 0x08: sink.append("\\b"); continue;
      case 0x09: sink.append("\\t"); continue;
      case 0x0A: sink.append("\\n"); continue;
      case 0x0C: sink.append("\\f"); continue;
      case 0x0D: sink.append("\\r"); continue;
      case 0x22: sink.append("\\\""); continue;
      case 0x5C: sink.append("\\\\"); continue;
      default: break;
    }
    const auto appendUnicodeEscape = [&sink](std::uint16_t codeUnit) {
      static constexpr char kDigits[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', kDigits[(codeUnit >> 12) & 0xF], kDigits[(codeUnit >> 8) & 0xF],
                              kDigits[(codeUnit >> 4) & 0xF], kDigits[codeUnit & 0xF]};
      sink.append(std::string_view(escape, sizeof escape));
    };
    if (scalar >= 0x10000) {
      const char32_t offset = scalar - 0x10000;
      appendUnicodeEscape(static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
      appendUnicodeEscape(static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      appendUnicodeEscape(static_cast<std::uint16_t>(scalar));
    }
  }
}

// The canonical text of sorted assignments into the sink. plainMembers: every asset digest, catalog key, target
// kind and target value is known to hold only bytes the text holds as they stand (checked digests, catalog keys and
// bundle identifiers). plainTexts, when given, tells the same of each assignment's label and download URL (by its
// place in `assignments`), as the validation found while it checked them; the others are scanned for escapes.
template <class Sink>
void writeManifestText(const std::vector<const catalog::RemoteThemeAssignment*>& sorted, bool plainMembers,
                       const catalog::RemoteThemeAssignment* assignments, const std::vector<bool>* plainTexts,
                       Sink& sink) {
  sink.append("{\"assignments\":[");
  // Each run of fixed text between two values (the closing quotation mark, the comma, the next member's name) is
  // appended in one piece.
  using namespace std::string_view_literals;
  const auto appendMember = [&](std::string_view text, bool plain) {
    if (plain) sink.append(text);
    else appendEscaped(text, sink);
  };
  bool first = true;
  for (const auto* entry : sorted) {
    const bool plainText = plainTexts && (*plainTexts)[static_cast<std::size_t>(entry - assignments)];
    sink.append(first ? "{\"asset_sha256\":\""sv : ",{\"asset_sha256\":\""sv);
    first = false;
    appendMember(*entry->assetSHA256, plainMembers);
    sink.append("\",\"catalog_key\":\""sv);
    appendMember(*entry->catalogKey, plainMembers);
    sink.append("\",\"icon_url\":\""sv);
    appendMember(entry->downloadUrl, plainText);
    sink.append("\",\"label\":\""sv);
    appendMember(entry->label, plainText);
    sink.append("\",\"priority\":"sv);
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, entry->priority);
    sink.append(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    sink.append(",\"target_kind\":\""sv);
    appendMember(entry->targetKind, plainMembers);
    sink.append("\",\"target_value\":\""sv);
    appendMember(entry->targetValue, plainMembers);
    sink.append("\"}"sv);
  }
  sink.append("],\"schema_version\":1}");
}

std::string manifestText(const std::vector<const catalog::RemoteThemeAssignment*>& sorted) {
  // Reserved once for the whole text as it stands when no member needs escaping (an escaped byte grows the
  // buffer as usual).
  std::size_t expected = kManifestFrameBytes;
  for (const auto* entry : sorted) {
    expected += kEntryFrameBytes + entry->assetSHA256->size() + entry->catalogKey->size() + entry->downloadUrl.size() +
                entry->label.size() + entry->targetKind.size() + entry->targetValue.size();
  }
  std::string buffer;
  buffer.reserve(expected);
  StringSink sink{buffer};
  writeManifestText(sorted, false, nullptr, nullptr, sink);
  return buffer;
}

}  // namespace

int RemoteAssetIntegrity::compareUnicodeScalars(std::string_view a, std::string_view b) {
  // UTF-8 preserves scalar order under unsigned byte comparison, and a proper prefix sorts first.
  const int result = a.compare(b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool RemoteAssetIntegrity::AssignmentManifestEntry::isOrderedBefore(const AssignmentManifestEntry& a,
                                                                    const AssignmentManifestEntry& b) {
  return keysOrderedBefore(sortKeys(a), sortKeys(b));
}

void RemoteAssetIntegrity::appendUnicodeEscape(std::uint16_t codeUnit, std::string& buffer) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kDigits[(codeUnit >> 12) & 0xF], kDigits[(codeUnit >> 8) & 0xF],
                          kDigits[(codeUnit >> 4) & 0xF], kDigits[codeUnit & 0xF]};
  buffer.append(escape, sizeof escape);
}

void RemoteAssetIntegrity::appendEscapedJSONString(std::string_view text, std::string& buffer) {
  StringSink sink{buffer};
  appendEscaped(text, sink);
}

std::optional<RemoteAssetIntegrity::AssignmentManifestEntry> RemoteAssetIntegrity::manifestEntry(
    const catalog::RemoteThemeAssignment& assignment) {
  if (!assignment.catalogKey || !assignment.assetSHA256 || !isWellFormedAssetDigest(*assignment.assetSHA256)) {
    return std::nullopt;
  }
  return AssignmentManifestEntry{assignment.targetKind, assignment.targetValue, *assignment.catalogKey,
                                 assignment.priority,   assignment.label,       assignment.downloadUrl,
                                 *assignment.assetSHA256};
}

std::optional<std::string> RemoteAssetIntegrity::canonicalManifestText(
    const std::vector<catalog::RemoteThemeAssignment>& assignments) {
  // The assignments are checked first and sorted in place of their entries (the same seven keys, read from the
  // assignment), so that no text is copied before it is written.
  std::vector<const catalog::RemoteThemeAssignment*> sorted;
  sorted.reserve(assignments.size());
  for (const auto& assignment : assignments) {
    if (!assignment.catalogKey || !assignment.assetSHA256 || !isWellFormedAssetDigest(*assignment.assetSHA256)) {
      return std::nullopt;
    }
    sorted.push_back(&assignment);
  }
  // A theme's assignments nearly always share one target kind: then the sort leaves that key out (equal keys
  // decide nothing), which halves the comparisons of texts.
  const bool oneTargetKind = std::all_of(assignments.begin(), assignments.end(), [&](const auto& assignment) {
    return assignment.targetKind == assignments.front().targetKind;
  });
  if (oneTargetKind) {
    std::sort(sorted.begin(), sorted.end(),
              [](const catalog::RemoteThemeAssignment* a, const catalog::RemoteThemeAssignment* b) {
                return assignmentsAfterKindOrderedBefore(*a, *b);
              });
  } else {
    std::sort(sorted.begin(), sorted.end(),
              [](const catalog::RemoteThemeAssignment* a, const catalog::RemoteThemeAssignment* b) {
                if (int c = compareScalars(a->targetKind, b->targetKind)) return c < 0;
                return assignmentsAfterKindOrderedBefore(*a, *b);
              });
  }

  return manifestText(sorted);
}

std::string RemoteAssetIntegrity::validatedAssignmentManifestSHA256(
    const std::vector<catalog::RemoteThemeAssignment>& assignments) {
  return validatedAssignmentManifestSHA256(assignments, {});
}

std::string RemoteAssetIntegrity::validatedAssignmentManifestSHA256(
    const std::vector<catalog::RemoteThemeAssignment>& assignments, const std::vector<bool>& plainTexts) {
  // One target kind and distinct target values: the target value alone decides the order (the other keys are
  // compared only for equal ones, as the full order would).
  std::vector<std::pair<std::string_view, const catalog::RemoteThemeAssignment*>> byValue;
  byValue.reserve(assignments.size());
  for (const auto& assignment : assignments) byValue.emplace_back(assignment.targetValue, &assignment);
  std::sort(byValue.begin(), byValue.end(), [](const auto& a, const auto& b) {
    if (int c = a.first.compare(b.first)) return c < 0;
    if (int c = compareScalars(a.second->targetKind, b.second->targetKind)) return c < 0;
    return assignmentsAfterKindOrderedBefore(*a.second, *b.second);
  });
  std::vector<const catalog::RemoteThemeAssignment*> sorted;
  sorted.reserve(byValue.size());
  for (const auto& [value, assignment] : byValue) sorted.push_back(assignment);
  HashingSink sink;
  writeManifestText(sorted, true, assignments.data(), plainTexts.size() == assignments.size() ? &plainTexts : nullptr,
                    sink);
  return platform::sha256HexString(sink.finish());
}

bool RemoteAssetIntegrity::isCopiedAsItStands(std::string_view text) {
  std::size_t index = 0;
  for (; text.size() - index >= sizeof(std::uint64_t); index += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + index, sizeof word);
    if (!copiedAsItStands(word)) return false;
  }
  for (; index < text.size(); ++index)
    if (!kCopiedAsItStands[static_cast<unsigned char>(text[index])]) return false;
  return true;
}

std::optional<std::string> RemoteAssetIntegrity::assignmentManifestSHA256(
    const std::vector<catalog::RemoteThemeAssignment>& assignments) {
  auto text = canonicalManifestText(assignments);
  if (!text) return std::nullopt;
  return platform::sha256Hex(std::string_view(*text));
}

}  // namespace quillet::mutations
