#pragma once
// Validators for every identifier that arrives from the application before it names a directory, a file or a
// record field, and the shared field rules of the transaction-record readers. Each validator returns normally
// or throws an IconCacheStoreFailure with its fixed code.
#include <string>
#include <string_view>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "helper/iconcache/IconCacheStoreFailure.h"

namespace quillet::platform {
class SystemIdentity;
}

namespace quillet::helper {

inline constexpr std::size_t kMaximumRequestedEntryCount = 64;

// Codes 26 (empty, over 255 characters, "..") and 27 (pieces and characters).
void validateBundleIdentifier(std::string_view identifier);
// Exactly 64 characters 0-9a-f, else code 93.
void validateTargetGenerationIdentifier(std::string_view identifier);
// Canonical upper-case 8-4-4-4-12 UUID text, else code 13.
void validateEntryUUIDString(std::string_view name);
// 1 to 64 canonical, distinct UUIDs (codes 10, 13); returns them sorted ascending.
std::vector<std::string> validateRequestedEntryUUIDs(const std::vector<std::string>& uuids);
// The running system's build ("kern.osversion"): 1 to 64 ASCII letters and digits. Code 90.
std::string readOperatingSystemBuild(const platform::SystemIdentity& identity);

// True when every byte is ASCII and a letter, a digit, "-" or "_" (true for the empty text).
bool containsOnlyIdentifierCharacters(std::string_view text);
// True as soon as one byte lies outside A-Z, a-z, 0-9 (false for the empty text).
bool containsNonAlphanumericASCII(std::string_view text);
// True as soon as one byte is not 0-9 or a-f (the check both programs share).
using contract::containsNonLowercaseHexDigit;
// Exactly 64 characters 0-9a-f.
using contract::isLowercaseHexDigest;
// True when the canonical entry-UUID rule holds (no failure).
bool isCanonicalEntryUUID(std::string_view text);

// 1 to 64 elements, ascending, distinct, every element canonical.
bool isValidEntryUUIDList(const std::vector<std::string>& uuids);
// 1 to 64 bytes, ASCII letters and digits only.
bool isValidOperatingSystemBuild(std::string_view build);

}  // namespace quillet::helper
