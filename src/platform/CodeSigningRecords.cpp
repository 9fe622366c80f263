// The signing records in their stored forms (certificate, code directory, signature) and the requirement
// language: pure parsing and writing, used by the signing tool and by verification.
#include "platform/CodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/Crypto.h"

namespace quillet::platform::codesign {
namespace fs = std::filesystem;

namespace {

// Leads every serialized signature; parse refuses input that does not start with these 11 bytes.
constexpr std::string_view kSignatureMagic = "QUILLETSIG1";

// ---- small text helpers ----

std::string escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Blanks, control bytes, non-ASCII bytes and the percent sign become %XX with uppercase
    // digits, so "A b%" turns into "A%20b%25". Escaped text therefore holds no blank or newline
    // and cannot disturb the line format. The unsigned loop variable keeps bytes from 0x80 up
    // positive for the shift and the table index.
    if (c > 0x20 && c < 0x7f && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Takes both letter cases and returns -1 for anything else. Callers that allow just one case
// enforce that themselves: unescape by escaping again, parseHex by an explicit test.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses escape and accepts only what escape would have written. "%2f" decodes but is refused
// because escape writes a plain "/", and "%c3" is refused for its lowercase digit.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%20" at the very end passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexNibble(text[i + 1]);
      const int lo = hexNibble(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c > 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  // Canonical form only, so that one code directory has exactly one byte sequence.
  if (escape(out) != text) return std::nullopt;
  return out;
}

// Decodes lowercase hex; an odd length, an uppercase digit or any other character fails. Refusing
// uppercase leaves one spelling for each byte sequence. Empty text gives empty bytes, so callers
// that need a certain size check it afterwards.
std::optional<Bytes> parseHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexNibble(text[i]);
    const int lo = hexNibble(text[i + 1]);
    if (hi < 0 || lo < 0 || (text[i] >= 'A' && text[i] <= 'F') || (text[i + 1] >= 'A' && text[i + 1] <= 'F')) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The textual form of a SHA-256 digest: 32 bytes as 64 lowercase digits.
bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Splits text into lines; every line must end with "\n".
std::optional<std::vector<std::string_view>> lines(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> out;
  // The views point into the caller's bytes and are valid only as long as those are. Empty lines
  // are kept, so "a\n\n" gives two entries and a stray blank line upsets the line counts the
  // parsers test. Empty input gives an empty list, not a failure.
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return out;
}

// "<key> <value>" with exactly one blank; the value must be non-empty.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  // The length test comes first so that the index of the blank is in range. Checking that blank
  // keeps the key "info-plist" from matching an "info-plist-sha256" line. A second blank would
  // become part of the value, where unescape and parseHex refuse it.
  if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

// An empty result can mean either "absent" or "malformed"; ok tells them apart. It is only ever
// set to false, so the caller must start it at true and test it after the call.
std::optional<std::string> optionalField(std::string_view line, std::string_view key, bool& ok) {
  auto value = field(line, key);
  if (!value) {
    ok = false;
    return std::nullopt;
  }
  // A lone dash is the stored form of a missing value.
  if (*value == "-") return std::nullopt;
  auto text = unescape(*value);
  if (!text) ok = false;
  return text;
}

// Writes four bytes, highest first: 300 becomes 00 00 01 2C. The length must fit in 32 bits, since
// higher bits are dropped.
void putLength(Bytes& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
}
}  // namespace

// ---- Certificate ----

std::string Certificate::body() const {
  // The exact text the anchor signs. Any change to its wording, field order or escaping
  // invalidates certificates already issued.
  return "quillet-certificate 1\ncn " + escape(commonName) + "\nou " + escape(organizationalUnit) + "\nkey " +
         hexString(publicKey) + "\n";
}

// The signature line is added after body() and is not itself covered by the signature.
Bytes Certificate::serialize() const {
  return bytesFromString(body() + "signature " + hexString(anchorSignature) + "\n");
}

// Checks form only: the anchor signature is decoded here but not verified against a key.
std::optional<Certificate> Certificate::parse(ByteView bytes) {
  if (bytes.size() > kMaximumCertificateSize) return std::nullopt;
  auto ls = lines(bytes);
  // The layout is fixed at five lines in this order, so missing, extra or reordered fields are
  // refused.
  if (!ls || ls->size() != 5 || (*ls)[0] != "quillet-certificate 1") return std::nullopt;
  auto cn = field((*ls)[1], "cn");
  auto ou = field((*ls)[2], "ou");
  auto key = field((*ls)[3], "key");
  auto sig = field((*ls)[4], "signature");
  if (!cn || !ou || !key || !sig) return std::nullopt;
  Certificate c;
  auto cnText = unescape(*cn);
  auto ouText = unescape(*ou);
  auto keyBytes = parseHex(*key);
  auto sigBytes = parseHex(*sig);
  // An Ed25519 public key is 32 bytes and a signature 64, so the hex values must be 64 and 128
  // digits long.
  if (!cnText || !ouText || !keyBytes || keyBytes->size() != 32 || !sigBytes || sigBytes->size() != 64) {
    return std::nullopt;
  }
  c.commonName = *cnText;
  c.organizationalUnit = *ouText;
  c.publicKey = *keyBytes;
  c.anchorSignature = *sigBytes;
  return c;
}

// ---- CodeDirectory ----

Bytes CodeDirectory::serialize() const {
  // The first six lines are always written, with a dash for a missing value, so parse can find
  // each by its position.
  std::string out = "quillet-code-directory 1\n";
  out += std::string("kind ") + (kind == Kind::bundle ? "bundle" : "executable") + "\n";
  out += "identifier " + escape(identifier) + "\n";
  out += "team " + (teamIdentifier ? escape(*teamIdentifier) : std::string("-")) + "\n";
  out += "info-plist-sha256 " + (infoPlistSHA256 ? *infoPlistSHA256 : std::string("-")) + "\n";
  out += "info-plist " + (embeddedInfoPlist ? hexString(*embeddedInfoPlist) : std::string("-")) + "\n";
  // Entries go out in the order held. They must already be sorted by path without duplicates, or
  // parse will refuse the result.
  for (const auto& f : files) {
    out += "file " + f.sha256 + (f.isSymbolicLink ? " l " : " f ") + escape(f.path) + "\n";
  }
  return bytesFromString(out);
}

// Reads the six fixed header lines, then one line per file, and finally applies the rules that
// depend on the kind. Any deviation gives nullopt, never a partly filled directory.
std::optional<CodeDirectory> CodeDirectory::parse(ByteView bytes) {
  auto ls = lines(bytes);
  if (!ls || ls->size() < 6 || (*ls)[0] != "quillet-code-directory 1") return std::nullopt;
  CodeDirectory cd;
  if ((*ls)[1] == "kind bundle") {
    cd.kind = Kind::bundle;
  } else if ((*ls)[1] == "kind executable") {
    cd.kind = Kind::executable;
  } else {
    return std::nullopt;
  }
  auto identifier = field((*ls)[2], "identifier");
  if (!identifier) return std::nullopt;
  auto identifierText = unescape(*identifier);
  if (!identifierText) return std::nullopt;
  cd.identifier = *identifierText;
  bool ok = true;
  cd.teamIdentifier = optionalField((*ls)[3], "team", ok);
  if (!ok) return std::nullopt;
  auto plistDigest = field((*ls)[4], "info-plist-sha256");
  if (!plistDigest) return std::nullopt;
  if (*plistDigest != "-") {
    if (!isLowerHex64(*plistDigest)) return std::nullopt;
    cd.infoPlistSHA256 = std::string(*plistDigest);
  }
  auto plistBytes = field((*ls)[5], "info-plist");
  if (!plistBytes) return std::nullopt;
  if (*plistBytes != "-") {
    auto decoded = parseHex(*plistBytes);
    if (!decoded || decoded->empty()) return std::nullopt;
    cd.embeddedInfoPlist = std::move(*decoded);
  }
  for (std::size_t i = 6; i < ls->size(); ++i) {
    auto rest = field((*ls)[i], "file");
    // After "file " come 64 digest digits, a blank at index 64, the type letter at 65, a blank at
    // 66 and the path from 67. The shortest valid rest is thus 68 characters, and this test makes
    // the fixed indexes below valid.
    if (!rest || rest->size() < 64 + 3 + 1) return std::nullopt;
    FileEntry entry;
    entry.sha256 = std::string(rest->substr(0, 64));
    if (!isLowerHex64(entry.sha256) || (*rest)[64] != ' ' || (*rest)[66] != ' ') return std::nullopt;
    if ((*rest)[65] == 'l') {
      entry.isSymbolicLink = true;
    } else if ((*rest)[65] != 'f') {
      return std::nullopt;
    }
    auto path = unescape(rest->substr(67));
    if (!path || path->empty()) return std::nullopt;
    entry.path = *path;
    // Paths must rise strictly, which rules out duplicates and leaves a single order for a given
    // set of files. The comparison uses the unescaped bytes, so "a b" sorts before "a.b" by its
    // real blank.
    if (!cd.files.empty() && !(cd.files.back().path < entry.path)) return std::nullopt;
    cd.files.push_back(std::move(entry));
  }
  // An executable lists exactly one entry, with the path ".", and carries no separate plist
  // digest; its plist can only be embedded.
  if (cd.kind == Kind::executable && (cd.files.size() != 1 || cd.files[0].path != "." || cd.infoPlistSHA256)) {
    return std::nullopt;
  }
  // The reverse holds for a bundle, which may give a plist digest but not embedded plist bytes.
  if (cd.kind == Kind::bundle && cd.embeddedInfoPlist) return std::nullopt;
  return cd;
}

// ---- Signature ----

Bytes Signature::serialize() const {
  // The magic is followed by the three parts, each behind its four-byte length. parse reads them
  // in the same order, so the two lists must stay in step.
  Bytes out(kSignatureMagic.begin(), kSignatureMagic.end());
  for (const Bytes* part : {&codeDirectory, &certificate, &signature}) {
    putLength(out, part->size());
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// Splits the container into its parts without parsing the code directory or certificate and
// without verifying the signature.
std::optional<Signature> Signature::parse(ByteView bytes) {
  if (bytes.size() < kSignatureMagic.size() ||
      !std::equal(kSignatureMagic.begin(), kSignatureMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  std::size_t pos = kSignatureMagic.size();
  Signature s;
  for (Bytes* part : {&s.codeDirectory, &s.certificate, &s.signature}) {
    // pos never passes the end, so this subtraction cannot wrap around.
    if (bytes.size() - pos < 4) return std::nullopt;
    const std::size_t length = (std::size_t(bytes[pos]) << 24) | (std::size_t(bytes[pos + 1]) << 16) |
                               (std::size_t(bytes[pos + 2]) << 8) | std::size_t(bytes[pos + 3]);
    pos += 4;
    // The length is compared with what remains rather than added to pos, which avoids overflow and
    // keeps the copy inside the input.
    if (length > bytes.size() - pos) return std::nullopt;
    part->assign(bytes.begin() + pos, bytes.begin() + pos + length);
    pos += length;
  }
  // Bytes left over after the third part are refused, as is a signature that is not 64 bytes long.
  if (pos != bytes.size() || s.signature.size() != 64) return std::nullopt;
  return s;
}

// ---- Requirement ----

namespace {

// Puts a backslash before quotes and backslashes, which RequirementLexer::value removes again.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Writes the clauses that are set, in a fixed order and joined by "and". With none set the result
// is empty, which parseRequirement does not accept.
std::string Requirement::text() const {
  std::vector<std::string> clauses;
  if (anchorAppleGeneric) clauses.push_back("anchor apple generic");
  if (identifier) clauses.push_back("identifier " + quoted(*identifier));
  if (leafOrganizationalUnit) clauses.push_back("certificate leaf[subject.OU] = " + quoted(*leafOrganizationalUnit));
  std::string out;
  for (const auto& c : clauses) out += (out.empty() ? "" : " and ") + c;
  return out;
}

namespace {

// A cursor over the requirement text. Each reader skips leading blanks; word leaves the cursor at
// the next token when it does not match, so the parser can try one keyword after another. The text
// is only viewed, so it must outlive the lexer.
class RequirementLexer {
 public:
  explicit RequirementLexer(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }
  bool atEnd() {
    skipBlanks();
    return pos_ == text_.size();
  }
  bool word(std::string_view w) {
    skipBlanks();
    if (text_.substr(pos_, w.size()) != w) return false;
    const std::size_t after = pos_ + w.size();
    if (after < text_.size()) {
      const char c = text_[after];
      // A keyword must not run on into a longer word, so "anchor" does not match "anchors". The
      // leaf token is exempt because its closing bracket already ends it.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
        if (w != "leaf[subject.OU]") return false;
      }
    }
    pos_ = after;
    return true;
  }
  // Reads a quoted string or a bare run of letters, digits, dots, dashes and underscores. Quoted
  // text may be empty, a bare value may not.
  std::optional<std::string> value() {
    skipBlanks();
    if (pos_ >= text_.size()) return std::nullopt;
    std::string out;
    if (text_[pos_] == '"') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // string; a backslash at the end of the text is an error.
        if (text_[pos_] == '\\') {
          if (++pos_ >= text_.size()) return std::nullopt;
        }
        out.push_back(text_[pos_++]);
      }
      if (pos_ >= text_.size()) return std::nullopt;
      ++pos_;
      return out;
    }
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) break;
      out.push_back(c);
      ++pos_;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Clauses may come in any order but each kind at most once. Text such as "identifier a.b and
// anchor apple generic" sets two fields and leaves the unit unset.
std::optional<Requirement> parseRequirement(std::string_view text) {
  RequirementLexer lex(text);
  Requirement r;
  bool first = true;
  while (!lex.atEnd()) {
    // Required before every clause but the first. A trailing "and" also fails, because no clause
    // keyword follows it.
    if (!first && !lex.word("and")) return std::nullopt;
    first = false;
    if (lex.word("anchor")) {
      if (!lex.word("apple") || !lex.word("generic") || r.anchorAppleGeneric) return std::nullopt;
      r.anchorAppleGeneric = true;
    } else if (lex.word("identifier")) {
      auto v = lex.value();
      if (!v || r.identifier) return std::nullopt;
      r.identifier = *v;
    } else if (lex.word("certificate")) {
      if (!lex.word("leaf[subject.OU]") || !lex.word("=")) return std::nullopt;
      auto v = lex.value();
      if (!v || r.leafOrganizationalUnit) return std::nullopt;
      r.leafOrganizationalUnit = *v;
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;  // empty requirement
  return r;
}
}  // namespace quillet::platform::codesign
