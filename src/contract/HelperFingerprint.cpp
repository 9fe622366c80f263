/*
 * Builds and parses the "version:digest" health string and supplies the text checks that the wire
 * records rely on. The string joins helperProtocolVersion to a hash taken from the code signature
 * or, when no signature value can be had, from the bytes of the file. The parser accepts only that
 * shape and returns the number alone, so comparing digests is left to its caller. The text checks
 * look at nothing but the text they are given: a path that passes need not exist on disk.
 */
#include "contract/HelperFingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "contract/ContractSettings.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Unicode.h"

namespace quillet::contract {

namespace cs = platform::codesign;

std::string sha256HexDigest(platform::ByteView bytes) { return platform::sha256HexString(platform::sha256(bytes)); }

std::optional<std::string> codeDirectoryFingerprint(const cs::CodeSigning& codeSigning,
                                                    const std::filesystem::path& url) {
  cs::StaticCode code;
  if (codeSigning.createStaticCode(url, code) != cs::kStatusSuccess) return std::nullopt;
  cs::SigningInformation information;
  if (codeSigning.copySigningInformation(code, information) != cs::kStatusSuccess) return std::nullopt;
  if (!information.unique) return std::nullopt;
  return sha256HexDigest(*information.unique);
}

std::string packagedHelperHealthString(const cs::CodeSigning& codeSigning, const std::filesystem::path& executable) {
  auto fingerprint = codeDirectoryFingerprint(codeSigning, executable);
  if (!fingerprint) {
    // Each failure of the signing lookup ends up here, an absent file included. For such a file
    // the open then fails and supplies the errno that is thrown.
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) platform::throwPosixFileError(executable.string(), errno);
    platform::Sha256Hasher hasher;
    platform::Bytes buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The close may overwrite errno, so the read's error is kept before the descriptor is
        // released.
        const int error = errno;
        ::close(fd);
        platform::throwPosixFileError(executable.string(), error);
      }
      if (n == 0) break;
      hasher.update(platform::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    fingerprint = platform::sha256HexString(hasher.finish());
  }
  return std::to_string(helperProtocolVersion) + ":" + *fingerprint;
}

std::optional<std::int64_t> parseHelperHealthResponse(std::string_view text) {
  // The split is at the first colon, so in "16:ab:cd" the digest part is "ab:cd", which the digest
  // check at the end refuses.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view version = text.substr(0, colon);
  const std::string_view fingerprint = text.substr(colon + 1);
  if (version.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (version[0] == '+' || version[0] == '-') {
    negative = version[0] == '-';
    pos = 1;
  }
  if (pos == version.size()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (; pos < version.size(); ++pos) {
    const char c = version[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The division truncates toward zero, which makes the limit exact for each digit. With value
    // at -922337203685477580, digit 8 gives a limit of -922337203685477580 and passes, reaching
    // the minimum; digit 9 gives -922337203685477579 and is refused before the multiplication can
    // overflow.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "-9223372036854775808" parses while the same
    // digits without the sign are refused instead of overflowing in the negation.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  if (!isLowercaseHexDigest(fingerprint)) return std::nullopt;
  return value;
}

namespace {

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool endsWithAppSuffix(std::string_view component) {
  // Lower-casing only changes ASCII letters of the suffix that matters here.
  const std::string lower = platform::unicode::lowercased(component);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".app") == 0;
}

}  // namespace

// Needs at least two components separated by dots, each starting and ending with an ASCII letter
// or digit; hyphens and underscores may stand only inside. "a.b-c" passes, while "app", "a..b" and
// "a.b-" fail. The longest accepted text is 255 bytes.
bool isValidBundleIdentifier(std::string_view text) {
  if (text.size() >= 256) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('.', start);
    const std::string_view component = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (component.empty()) return false;
    if (!isAsciiAlphanumeric(component.front()) || !isAsciiAlphanumeric(component.back())) return false;
    for (const char c : component) {
      if (!isAsciiAlphanumeric(c) && c != '-' && c != '_') return false;
    }
    ++components;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return components >= 2;
}

bool isValidApplicationBundlePath(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.size() > 1024) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> components;
  std::size_t start = 1;
  for (;;) {
    const auto end = text.find('/', start);
    components.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (components.empty()) return false;
  if (!endsWithAppSuffix(components.back())) return false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto c = components[i];
    if (c.empty() || c == "." || c == "..") return false;
    // Only the last component may carry the suffix, so a bundle nested in another, such as
    // "/Applications/A.app/B.app", is refused. The comparison ignores case, so "A.APP" counts as a
    // bundle as well.
    if (i + 1 < components.size() && endsWithAppSuffix(c)) return false;
  }
  return true;
}

bool isValidReasonText(std::string_view text) {
  // The limit counts bytes, not characters, so a text outside ASCII reaches it with fewer than 512
  // characters.
  if (text.empty() || text.size() > 512) return false;
  if (!platform::unicode::isValidUTF8(text)) return false;
  return !platform::unicode::containsControlCharacter(text);
}

const std::map<std::string, std::string>& conflictingIconDaemonNames() {
  static const std::map<std::string, std::string> table{
      {std::string(kConflictingIconDaemonLabel), std::string(kConflictingIconDaemonProductName)}};
  return table;
}

}  // namespace quillet::contract
