/*
 * Checks identifiers, entry UUID lists and system build names against fixed character and length
 * rules. The validate functions throw a failure with a numeric code, while the predicates return a
 * bool for callers that choose their own failure. Both kinds share the same small character tests,
 * and the functions keep no state between calls.
 */
#include "helper/records/IdentifierValidation.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <variant>

#include "platform/SystemIdentity.h"
#include "platform/Unicode.h"

namespace quillet::helper {
namespace {

// Explicit ranges keep the test independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside all three.
bool isASCIIAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

[[noreturn]] void failUnsupportedCharacters() {
  throw IconCacheStoreFailure(27, "The application bundle identifier contains unsupported characters.");
}

}  // namespace

bool containsOnlyIdentifierCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isASCIIAlphanumeric(c) || c == '-' || c == '_'; });
}

bool containsNonAlphanumericASCII(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !isASCIIAlphanumeric(c); });
}


void validateBundleIdentifier(std::string_view identifier) {
  // Two adjacent dots are caught here with code 26, so an empty piece further down can only come
  // from a leading or trailing dot.
  if (identifier.empty() || identifier.find("..") != std::string_view::npos)
    throw IconCacheStoreFailure(26, "The application bundle identifier is invalid.");
  // Every accepted identifier is ASCII, where bytes and characters coincide; only a longer text needs the
  // character count.
  if (identifier.size() > 255 && platform::unicode::graphemeCount(identifier) > 255)
    throw IconCacheStoreFailure(26, "The application bundle identifier is invalid.");
  // Splits at each dot and keeps empty pieces: "com.example.App" gives three pieces, and
  // "com.example." gives "com", "example" and an empty one that is refused below.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = identifier.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(identifier.substr(start));
      break;
    }
    pieces.push_back(identifier.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 2) failUnsupportedCharacters();
  for (std::string_view piece : pieces) {
    // Must precede the next check, since front() and back() are undefined on an empty view.
    if (piece.empty()) failUnsupportedCharacters();
    // The edges are stricter than the inside: "my-app" passes, "-app" and "app_" fail with code
    // 27.
    if (!isASCIIAlphanumeric(piece.front()) || !isASCIIAlphanumeric(piece.back())) failUnsupportedCharacters();
    if (!containsOnlyIdentifierCharacters(piece)) failUnsupportedCharacters();
  }
}

void validateTargetGenerationIdentifier(std::string_view identifier) {
  if (!isLowercaseHexDigest(identifier))
    throw IconCacheStoreFailure(93, "The target application generation identifier is invalid.");
}

bool isCanonicalEntryUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The 36 characters are 32 hex digits and 4 dashes; groups of 8, 4, 4, 4 and 12 put the dashes
    // at indexes 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isUpperHex(text[i])) return false;
  }
  return true;
}

void validateEntryUUIDString(std::string_view name) {
  if (!isCanonicalEntryUUID(name))
    throw IconCacheStoreFailure(13, "An icon cache entry has an invalid UUID filename.");
}

std::vector<std::string> validateRequestedEntryUUIDs(const std::vector<std::string>& uuids) {
  if (uuids.empty() || uuids.size() > kMaximumRequestedEntryCount)
    throw IconCacheStoreFailure(10, "The icon cache request must contain between 1 and " +
                                        std::to_string(kMaximumRequestedEntryCount) + " UUIDs.");
  // Lower-case digits are refused here, so a UUID has one accepted spelling and the plain string
  // comparison below finds every duplicate.
  for (const std::string& uuid : uuids) validateEntryUUIDString(uuid);
  std::vector<std::string> sorted = uuids;
  std::sort(sorted.begin(), sorted.end());
  // Sorting has put equal strings side by side, so comparing neighbours is enough.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw IconCacheStoreFailure(13, "The icon cache request contains duplicate UUID filenames.");
  return sorted;
}

std::string readOperatingSystemBuild(const platform::SystemIdentity& identity) {
  constexpr const char* operation = "read the current macOS build identity";
  auto value = identity.sysctlString("kern.osversion");
  if (const int* error = std::get_if<int>(&value)) throw IconCacheStoreFailure::posixFailure(90, operation, *error);
  const std::string& raw = std::get<std::string>(value);
  // The value's size includes the terminating NUL, as sysctl reports it.
  if (raw.size() < 2 || raw.size() > 256) throw IconCacheStoreFailure::posixFailure(90, operation, EINVAL);
  // Cuts at the first NUL: a value of "AB12" plus its terminator has size 5 and yields "AB12". A
  // value that starts with a NUL becomes empty and is refused next.
  std::string text = raw.substr(0, raw.find('\0'));
  if (text.empty() || text.size() > 64 || containsNonAlphanumericASCII(text))
    throw IconCacheStoreFailure(90, "The current macOS build identity is invalid.");
  return text;
}

bool isValidEntryUUIDList(const std::vector<std::string>& uuids) {
  if (uuids.empty() || uuids.size() > kMaximumRequestedEntryCount) return false;
  // Unlike validateRequestedEntryUUIDs, which sorts its input, this refuses a list that is out of
  // order. The order is also what lets the neighbour comparison below find all duplicates.
  if (!std::is_sorted(uuids.begin(), uuids.end())) return false;
  if (std::adjacent_find(uuids.begin(), uuids.end()) != uuids.end()) return false;
  return std::all_of(uuids.begin(), uuids.end(), [](const std::string& uuid) { return isCanonicalEntryUUID(uuid); });
}

bool isValidOperatingSystemBuild(std::string_view build) {
  return !build.empty() && build.size() <= 64 && !containsNonAlphanumericASCII(build);
}

}  // namespace quillet::helper
