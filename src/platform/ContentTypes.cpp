/*
 * Maps filename extensions to type identifiers and decides whether one type conforms to another,
 * working from a fixed table of declarations. Two indexes, by identifier and by extension, point
 * into that table; table and indexes are built on first use and only read afterwards. An extension
 * the table lacks gets an identifier made from its own bytes, which has no description and few
 * supertypes. File lookups go by the kind of file system entry and the extension, without reading
 * content. Title casing of text through ICU stands apart from the table.
 */
#include "platform/ContentTypes.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/Crypto.h"
#include "platform/FileURL.h"

namespace quillet::platform::ContentTypes {

namespace {

// One row of the table. The strings are literals, so the pointers stay valid for the whole run.
struct Declaration {
  const char* identifier;
  const char* description;
  // Identifiers of the direct supertypes. Each must have its own row, since conformsDeclared skips
  // a parent it cannot find.
  std::vector<const char*> parents;
  // Written in lowercase without a dot, because lookups lowercase the extension first.
  // filenameExtensions returns them in this order.
  std::vector<const char*> extensions;
};

// The declared types. Extensions listed here are the whole extension map of the system.
const std::vector<Declaration>& declarations() {
  // Must not change once built, as both indexes hold pointers to its elements. A type may have
  // several parents: an image is both data and content, so conformance is a search through a graph
  // rather than a walk up one chain.
  static const std::vector<Declaration> table = {
      {"public.item", "item", {}, {}},
      {"public.content", "content", {}, {}},
      {"public.data", "data", {"public.item"}, {}},
      {"public.directory", "directory", {"public.item"}, {}},
      {"public.folder", "folder", {"public.directory"}, {}},
      {"public.composite-content", "composite content", {"public.content"}, {}},
      {"public.image", "image", {"public.data", "public.content"}, {}},
      {"public.png", "PNG image", {"public.image"}, {"png"}},
      {"public.jpeg", "JPEG image", {"public.image"}, {"jpg", "jpeg"}},
      {"com.compuserve.gif", "GIF image", {"public.image"}, {"gif"}},
      {"public.tiff", "TIFF image", {"public.image"}, {"tif", "tiff"}},
      {"public.heic", "HEIC image", {"public.image"}, {"heic"}},
      {"com.apple.icns", "Apple icon image", {"public.image"}, {"icns"}},
      {"public.svg-image", "SVG image", {"public.image", "public.xml"}, {"svg"}},
      {"com.adobe.pdf", "PDF document", {"public.data", "public.composite-content"}, {"pdf"}},
      {"public.text", "text", {"public.data", "public.content"}, {}},
      {"public.plain-text", "plain text document", {"public.text"}, {"txt", "text"}},
      {"public.rtf", "rich text document", {"public.text"}, {"rtf"}},
      {"net.daringfireball.markdown", "Markdown document", {"public.plain-text"}, {"md"}},
      {"public.html", "HTML document", {"public.text"}, {"html", "htm"}},
      {"public.json", "JSON document", {"public.text"}, {"json"}},
      {"public.xml", "XML document", {"public.text"}, {"xml"}},
      {"public.comma-separated-values-text", "comma-separated values document", {"public.text"}, {"csv"}},
      {"public.source-code", "source code", {"public.plain-text"}, {}},
      {"public.swift-source", "Swift source", {"public.source-code"}, {"swift"}},
      {"public.c-source", "C source", {"public.source-code"}, {"c"}},
      {"public.c-header", "C header", {"public.source-code"}, {"h"}},
      {"public.c-plus-plus-source", "C++ source", {"public.source-code"}, {"cpp"}},
      {"public.script", "script", {"public.source-code"}, {}},
      {"public.python-script", "Python script", {"public.script"}, {"py"}},
      {"public.shell-script", "shell script", {"public.script"}, {"sh"}},
      {"com.apple.property-list", "property list", {"public.data"}, {"plist"}},
      {"com.apple.disk-image-udif", "Apple disk image", {"public.data"}, {"dmg"}},
      {"public.archive", "archive", {"public.data"}, {}},
      {"public.zip-archive", "ZIP archive", {"public.archive"}, {"zip"}},
      {"org.gnu.gnu-zip-archive", "gzip compressed archive", {"public.archive"}, {"gz"}},
      {"public.tar-archive", "tar archive", {"public.archive"}, {"tar"}},
      {"public.audiovisual-content", "audiovisual content", {"public.data", "public.content"}, {}},
      {"public.movie", "movie", {"public.audiovisual-content"}, {}},
      {"public.audio", "audio", {"public.audiovisual-content"}, {}},
      {"public.mp3", "MP3 audio", {"public.audio"}, {"mp3"}},
      {"public.mpeg-4", "MPEG-4 movie", {"public.movie"}, {"mp4"}},
      {"com.apple.quicktime-movie", "QuickTime movie", {"public.movie"}, {"mov"}},
      {"com.apple.bundle", "bundle", {"public.directory"}, {}},
      {"com.apple.package", "package", {"public.directory"}, {}},
      {"com.apple.application", "application", {"public.data"}, {}},
      {"com.apple.application-bundle", "application", {"com.apple.application", "com.apple.bundle", "com.apple.package"}, {}},
  };
  return table;
}

// The transparent comparison lets find take a string_view without first building a string.
const std::map<std::string, const Declaration*, std::less<>>& byIdentifier() {
  static const auto index = [] {
    std::map<std::string, const Declaration*, std::less<>> out;
    for (const Declaration& declaration : declarations()) out.emplace(declaration.identifier, &declaration);
    return out;
  }();
  return index;
}

// Several extensions can lead to one type, as "jpg" and "jpeg" do. emplace keeps the first entry,
// so if two rows claimed the same extension, the earlier row would win.
const std::map<std::string, const Declaration*, std::less<>>& byExtension() {
  static const auto index = [] {
    std::map<std::string, const Declaration*, std::less<>> out;
    for (const Declaration& declaration : declarations()) {
      for (const char* extension : declaration.extensions) out.emplace(extension, &declaration);
    }
    return out;
  }();
  return index;
}

constexpr std::string_view kDynamicPrefix = "dyn.";

// Needs at least one character after the prefix, so "dyn." alone does not count. What follows the
// prefix is not checked.
bool isDynamicIdentifier(std::string_view identifier) {
  return identifier.size() > kDynamicPrefix.size() && identifier.substr(0, kDynamicPrefix.size()) == kDynamicPrefix;
}

// Changes just A to Z, whatever the locale, so that lookups give the same result everywhere; "PNG"
// becomes "png" and bytes of non-ASCII characters stay as they are.
std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Encodes the extension's bytes as hex, so "abc" gives "dyn.ext-616263". The same extension yields
// the same identifier each time, and nothing has to be registered.
std::string dynamicIdentifier(std::string_view lowercasedExtension) {
  return "dyn.ext-" + hexString(byteView(std::string(lowercasedExtension)));
}

// Searches depth first through the parents and stops at the first match. Python source, for
// example, reaches public.item through script, source code, plain text, text and data, at depth 6,
// well within the bound.
bool conformsDeclared(const Declaration& type, std::string_view supertype, int depth) {
  if (type.identifier == supertype) return true;
  if (depth > 16) return false;  // the table has no cycles; the bound only keeps a bad edit from looping
  for (const char* parent : type.parents) {
    auto it = byIdentifier().find(std::string_view(parent));
    if (it != byIdentifier().end() && conformsDeclared(*it->second, supertype, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// Returns the table's entry for a declared type. A dynamic identifier gets a result without a
// description and with the last member set to true; any other unknown identifier gives nullopt.
std::optional<ContentType> typeWithIdentifier(std::string_view identifier) {
  if (auto it = byIdentifier().find(identifier); it != byIdentifier().end()) {
    return ContentType{it->second->identifier, std::string(it->second->description), false};
  }
  if (isDynamicIdentifier(identifier)) return ContentType{std::string(identifier), std::nullopt, true};
  return std::nullopt;
}

// Always returns an identifier, falling back to a dynamic one. The extension is lowercased before
// both steps, so "ABC" and "abc" agree even when undeclared. Callers here rule out an empty
// extension beforehand.
std::string identifierForFilenameExtension(std::string_view extension) {
  const std::string lowered = asciiLowercased(extension);
  if (auto it = byExtension().find(lowered); it != byExtension().end()) return it->second->identifier;
  return dynamicIdentifier(lowered);
}

std::optional<ContentType> typeForFilenameExtension(std::string_view extension, std::string_view conformingTo) {
  if (extension.empty()) return std::nullopt;
  const std::string identifier = identifierForFilenameExtension(extension);
  // The required supertype acts as a filter: "png" passes for public.image but gives nullopt for
  // public.text. An undeclared extension passes only for what a dynamic type conforms to.
  if (!conforms(identifier, conformingTo)) return std::nullopt;
  return typeWithIdentifier(identifier);
}

bool conforms(std::string_view identifier, std::string_view supertype) {
  // Every identifier conforms to itself, even one that is neither declared nor dynamic.
  if (identifier == supertype) return true;
  if (auto it = byIdentifier().find(identifier); it != byIdentifier().end()) {
    return conformsDeclared(*it->second, supertype, 0);
  }
  // Nothing is known about a dynamic type beyond its being data, so it has just these two
  // supertypes and does not count as public.content.
  if (isDynamicIdentifier(identifier)) return supertype == kData || supertype == kItem;
  return false;
}

// Gives only the type's own extensions, not those of its subtypes: public.image yields an empty
// list although public.png has one. Unknown and dynamic identifiers also yield an empty list.
std::vector<std::string> filenameExtensions(std::string_view identifier) {
  std::vector<std::string> out;
  if (auto it = byIdentifier().find(identifier); it != byIdentifier().end()) {
    for (const char* extension : it->second->extensions) out.emplace_back(extension);
  }
  return out;
}

std::optional<std::string> contentTypeOfFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link gets the type of its target and a dangling link gives
  // nullopt.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Tested before the extension is looked at, so a directory is a folder even if its name ends in
  // something like ".app".
  if (S_ISDIR(info.st_mode)) return std::string(kFolder);
  // Sockets, pipes and devices have no content type.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const std::string extension = lowercasedPathExtension(path);
  // Without an extension there is nothing to encode, so the file counts as plain data.
  if (extension.empty()) return std::string(kData);
  return identifierForFilenameExtension(extension);
}

// Goes through UTF-16 for ICU and back to UTF-8. Capitals inside a word are lowered, so "PNG
// image" becomes "Png Image". The result follows the default locale: with a Turkish one, a leading
// "i" becomes a dotted capital. Use it for display, not for keys or comparisons.
std::string localizedCapitalized(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The default locale and a word break iterator: each word's first letter in title case, the rest lowered.
  unicode.toTitle(nullptr, icu::Locale::getDefault());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quillet::platform::ContentTypes
