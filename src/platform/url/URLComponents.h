#pragma once
// URL texts as the URL loading layer sees them: strict RFC 3986 parsing into components (each kept in its
// percent-encoded form), composition back into text, reference resolution against a base and removal of "."
// and ".." path segments. Characters outside the URL alphabet (spaces, quotes, non-ASCII bytes, a "%" not
// followed by two hexadecimal digits) make a text unparsable, as they make a URL text invalid on the platform.
// Plain values; no I/O; safe on any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

struct URLComponents {
  std::optional<std::string> scheme;  // as written (not lower-cased)
  std::optional<std::string> user;    // present, possibly empty, when the authority holds "@"
  std::optional<std::string> password;
  std::optional<std::string> host;    // present (possibly empty) exactly when the text has an authority ("//")
  std::optional<std::string> port;    // the digits after the host's ":"; absent when there are none
  std::string path;
  std::optional<std::string> query;     // present, possibly empty, after "?"
  std::optional<std::string> fragment;  // present, possibly empty, after "#"

  // Parses a URL or relative reference; nothing when the text is not a valid URL text.
  static std::optional<URLComponents> parse(std::string_view text);
  // The URL text of the components: scheme ":" ["//" [user [":" password] "@"] host [":" port]] path
  // ["?" query] ["#" fragment].
  std::string string() const;

  bool operator==(const URLComponents&) const = default;
};

// Resolves reference against base (RFC 3986 section 5.2); base must have a scheme. Nothing when it has none.
std::optional<URLComponents> resolveReference(const URLComponents& base, const URLComponents& reference);

// The path with "." and ".." segments removed (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view path);

// Appends one path component: a "/" separates it from the path (none is doubled), and every character of
// the component outside the path characters (unreserved, sub-delimiters, ":", "@") is percent-encoded.
std::string appendingPathComponent(std::string_view path, std::string_view component);

// ASCII lower-casing.
std::string asciiLowercased(std::string_view text);

}  // namespace quillet::platform
