/*
 * Splits URL text into components, joins them back into text, and resolves references against a
 * base. Parsing checks each part against its allowed characters and copies it without decoding, so
 * composing and resolving work on text that is still percent-encoded. Parsing cuts from the
 * outside in: fragment, query, scheme, authority, and what is left is the path. Resolution picks
 * each component from the reference or the base and passes the paths it merges or takes from the
 * reference through dot segment removal. The functions share no state.
 */
#include "platform/url/URLComponents.h"

#include <vector>

namespace quillet::platform {

namespace {

// Compares explicit ASCII ranges, so the result does not depend on the locale and bytes of
// non-ASCII characters fail.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@'; }

// True when every character is allowed by allowed() or is part of a "%" and two hexadecimal digits.
template <class Allowed>
bool isEncodedText(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the size and it is
      // refused before text[i + 2] is read.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool isValidScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // At least one character must stand between the brackets, so "[]" is refused. Only the
    // bracketed form may hold ":".
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    return true;
  }
  return isEncodedText(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); });
}

bool parseAuthority(std::string_view authority, URLComponents& out) {
  // Takes the last "@", but an earlier one still fails the check below, because "@" is not allowed
  // in user information.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!isEncodedText(userInfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) {
      return false;
    }
    // The first ":" ends the user, so "u:p:q" gives user "u" and password "p:q". Without a colon,
    // substr takes the whole text and the password stays absent.
    const std::size_t colon = userInfo.find(':');
    out.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userInfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const std::size_t closing = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon starts a port only after the closing bracket: "[::1]:80" splits at the last colon,
  // while "[::1]" has its last colon inside the brackets and no port.
  if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    // An empty port, as in "h:", is accepted but left absent, so string() writes "h" without the
    // colon.
    if (!port.empty()) out.port = std::string(port);
  }
  if (!isValidHost(host)) return false;
  out.host = std::string(host);
  return true;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  URLComponents out;
  std::string_view rest = text;
  // The fragment must go first, since it may itself hold "?", which would otherwise be taken for
  // the start of a query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isEncodedText(fragment, [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; })) {
      return std::nullopt;
    }
    out.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isEncodedText(query, [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; })) {
      return std::nullopt;
    }
    out.query = std::string(query);
    rest = rest.substr(0, question);
  }
  // Whichever of ":" and "/" comes first decides: "a:b" has scheme "a", while in "a/b:c" the colon
  // belongs to the path.
  const std::size_t schemeEnd = rest.find_first_of(":/");
  if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':') {
    const std::string_view scheme = rest.substr(0, schemeEnd);
    if (!isValidScheme(scheme)) return std::nullopt;  // a relative reference's first segment holds no ":"
    out.scheme = std::string(scheme);
    rest.remove_prefix(schemeEnd + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), out)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!isEncodedText(rest, [](char c) { return isPathCharacter(c) || c == '/'; })) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

std::string URLComponents::string() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (host) {
    out += "//";
    if (user || password) {
      out += user.value_or("");
      if (password) out += ":" + *password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + *port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Moves segments from input to output, and each round shortens input, so the loop ends. For
// "/a/b/../c", output reaches "/a/b", "/../" cuts it to "/a", and "/c" follows, giving "/a/c".
std::string removeDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  auto dropLastSegment = [&output] {
    const std::size_t slash = output.rfind('/');
    // With no slash left the whole output is cleared, so ".." cannot climb above the start:
    // "/../a" gives "/a".
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      // Erases two of the three characters so that the remaining "/" begins the next segment.
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Searches from index 1 because a leading "/" belongs to the segment being moved.
      const std::size_t next = input.find('/', 1);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

std::optional<URLComponents> resolveReference(const URLComponents& base, const URLComponents& reference) {
  if (!base.scheme) return std::nullopt;
  URLComponents target;
  if (reference.scheme) {
    target = reference;
    target.path = removeDotSegments(reference.path);
    return target;
  }
  target.scheme = base.scheme;
  // The fragment comes from the reference alone; the base's is dropped even when the reference is
  // empty.
  target.fragment = reference.fragment;
  if (reference.host) {
    target.user = reference.user;
    target.password = reference.password;
    target.host = reference.host;
    target.port = reference.port;
    target.path = removeDotSegments(reference.path);
    target.query = reference.query;
    return target;
  }
  target.user = base.user;
  target.password = base.password;
  target.host = base.host;
  target.port = base.port;
  if (reference.path.empty()) {
    target.path = base.path;
    // An empty reference keeps the base's query, while "?" alone replaces it with a present but
    // empty one.
    target.query = reference.query ? reference.query : base.query;
    return target;
  }
  if (reference.path.starts_with('/')) {
    target.path = removeDotSegments(reference.path);
  } else {
    std::string merged;
    if (base.host && base.path.empty()) {
      merged = "/" + reference.path;
    } else {
      const std::size_t slash = base.path.rfind('/');
      // Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c". The branch
      // above supplies the slash when a base with a host has an empty path.
      merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + reference.path;
    }
    target.path = removeDotSegments(merged);
  }
  target.query = reference.query;
  return target;
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(path);
  if (out.empty() || out.back() != '/') out += '/';
  // The bytes are read as unsigned so that c >> 4 is a valid index from 0 to 15 for non-ASCII
  // bytes too: 0xC3 becomes "%C3". A "%" is encoded as "%25", so the component must not be encoded
  // already.
  for (unsigned char c : component) {
    if (isPathCharacter(static_cast<char>(c)) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes only A to Z, so bytes of multibyte characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillet::platform
