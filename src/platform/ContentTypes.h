#pragma once
// The content-type registry: the uniform type identifiers the system knows, with their descriptions, what each
// conforms to and the file name extensions that map to them. One table serves every caller (the rule
// classifier's extension lookup, the category icons' titles and symbols, the sample-file lookup). An extension
// that no declared type claims gets a dynamic type ("dyn." identifier) made from the extension, as the system
// derives one. Pure lookups over constant data; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

struct ContentType {
  std::string identifier;
  // The type's description for the user ("PNG image"); absent for dynamic types.
  std::optional<std::string> localizedDescription;
  // Made up for an unregistered extension.
  bool isDynamic = false;
  bool operator==(const ContentType&) const = default;
};

namespace ContentTypes {

inline constexpr const char* kItem = "public.item";
inline constexpr const char* kData = "public.data";
inline constexpr const char* kFolder = "public.folder";
inline constexpr const char* kImage = "public.image";
inline constexpr const char* kAudiovisualContent = "public.audiovisual-content";
inline constexpr const char* kArchive = "public.archive";

// A declared type, or a dynamic identifier ("dyn." prefix); none for an identifier the registry does not know.
std::optional<ContentType> typeWithIdentifier(std::string_view identifier);

// The declared type that claims the extension (matched without regard to ASCII case) and conforms to
// `conformingTo`; a dynamic type for an extension no declared type claims. None for an empty extension, or
// when the declared type found does not conform to `conformingTo`.
std::optional<ContentType> typeForFilenameExtension(std::string_view extension,
                                                    std::string_view conformingTo = kData);

// The identifier the registry gives a file name extension: the declared type's, else the dynamic one.
// Extensions are compared in lower case; the caller handles the empty extension.
std::string identifierForFilenameExtension(std::string_view extension);

// True when the type is the supertype or conforms to it through its declared parents (transitively). Dynamic
// types conform to "public.data" and "public.item"; unknown identifiers conform to nothing but themselves.
bool conforms(std::string_view identifier, std::string_view supertype);

// The extensions declared for a type (empty for dynamic and unknown ones).
std::vector<std::string> filenameExtensions(std::string_view identifier);

// The content type of an item on disk, as the file system reports it: "public.folder" for a directory, the
// extension's type for a regular file (public.data without an extension), none for anything else or when the
// item cannot be examined. Links are followed.
std::optional<std::string> contentTypeOfFile(const std::string& path);

// The text with every word capitalised for the current locale: first letter upper case, the rest lower case
// ("PNG image" -> "Png Image").
std::string localizedCapitalized(std::string_view text);

}  // namespace ContentTypes

}  // namespace quillet::platform
