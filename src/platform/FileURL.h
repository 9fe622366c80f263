#pragma once
// File URLs and path names: the one parser of "file://" URL texts, the encoder of a path as such a text, and
// the last-component and extension helpers. Pure functions over texts; they touch no file.
#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

// The path of a "file://" URL (an optional "localhost" host, an absolute path, %XX escapes decoded), or
// nothing. Strict: the scheme in lower case, every "%" followed by two hexadecimal digits, and no byte that a
// URL must escape (controls, space, '"', '<', '>', '\', '^', '`', '{', '|', '}').
std::optional<std::string> pathFromFileURL(std::string_view text);

// A path given either as itself (an absolute path) or as a file URL, for callers that accept both. Lenient
// about the URL: the scheme in any case, a "%" without two hexadecimal digits and unescaped bytes are kept
// as they stand. Nothing for other texts.
std::optional<std::string> filePathFromURLText(std::string_view urlOrPath);

// "file://" + the path with every byte outside the unreserved and sub-delimiter characters, "/", ":" and
// "@" escaped as %XX (upper-case digits). pathFromFileURL reads it back.
std::string fileURLString(std::string_view path);

// The last component of a path ("/" for "/").
std::string lastPathComponent(std::string_view path);
// The text after the last "." of the last component; empty when there is none or the name starts with it.
std::string pathExtension(std::string_view path);
// pathExtension, lower-cased (Unicode).
std::string lowercasedPathExtension(std::string_view path);
// A name without its extension (unchanged when it has none).
std::string deletingPathExtension(std::string_view name);

}  // namespace quillet::platform
