#include "platform/FileURL.h"

#include "platform/Unicode.h"

namespace quillet::platform {

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool mustBeEscaped(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // controls.
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

// The one parser; lenient keeps what strict refuses.
std::optional<std::string> decodeFileURL(std::string_view text, bool strict) {
  static constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (!strict && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  std::string_view rest = text.substr(scheme.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%') {
      // Both digits must lie inside the text, so a "%4" at the end is no escape. "%41" gives 4 *
      // 16 + 1 = 65, the letter "A".
      const int high = i + 2 < rest.size() ? hexDigitValue(rest[i + 1]) : -1;
      const int low = i + 2 < rest.size() ? hexDigitValue(rest[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    } else if (strict && mustBeEscaped(c)) {
      return std::nullopt;
    }
    path.push_back(c);
  }
  return path;
}

}  // namespace

std::optional<std::string> pathFromFileURL(std::string_view text) { return decodeFileURL(text, true); }

std::optional<std::string> filePathFromURLText(std::string_view urlOrPath) {
  // A plain path is returned undecoded, so a file really named "a%20b" keeps its name.
  if (!urlOrPath.empty() && urlOrPath[0] == '/') return std::string(urlOrPath);
  return decodeFileURL(urlOrPath, false);
}

std::string fileURLString(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (const unsigned char c : path) {
    // "%" is not in this list, so it becomes "%25" and a literal "%20" in a name survives the
    // round trip.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                      c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
                      c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The unsigned byte keeps both indexes within 0 to 15; a space, 0x20, gives "2" and "0".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A trailing slash leaves an empty component: "/a/b/" gives "".
std::string lastPathComponent(std::string_view path) {
  if (path == "/") return "/";
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  const std::string name = lastPathComponent(path);
  const auto dot = name.find_last_of('.');
  // ".profile" has no extension, while "archive.tar.gz" has "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string lowercasedPathExtension(std::string_view path) { return unicode::lowercased(pathExtension(path)); }

// Expects a bare name, since the dot is sought in the whole text: "a.b/c" would become "a".
std::string deletingPathExtension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace quillet::platform
