#pragma once
// The records of the icon library and their JSON forms: icons, theme-asset provenance, install policies,
// pending imports, favourites and local themes, with the validity and clean-up rules the library applies.
// Plain values: no I/O, no Qt; safe on any thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/CatalogTypes.h"
#include "library/DurableFiles.h"
#include "platform/JsonRecordReader.h"

namespace quillet::library {

// ---- text and location helpers -------------------------------------------------------------------------------

// Trims Unicode white space and line breaks at both ends.
std::string trimmedText(std::string_view text);

// A location an icon's image lies at: a file (decoded path) or a web address.
struct LibraryURL {
  bool isFile = false;
  std::string path;  // file URLs: the decoded, absolute path
  std::string text;  // the absolute URL text ("file:///..." percent-encoded, or the web address as given)

  static LibraryURL file(std::string path);
  // The standardised form: "." and ".." resolved, no trailing "/" (files only; web URLs unchanged).
  LibraryURL standardized() const;
  // The parent folder (standardised path) and the last path component of a file URL.
  std::string parentPath() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  bool operator==(const LibraryURL& other) const { return isFile == other.isFile && text == other.text; }
};

// "file://" + the path with every byte outside the URL path characters percent-encoded.
std::string fileURLString(std::string_view absolutePath);

// The extension a managed copy of an imported image receives: the lower-cased extension when it has 1 to 10
// characters that are all letters, marks or digits, else "img".
std::string managedFileExtension(std::string_view pathExtension);

// ---- icons ----------------------------------------------------------------------------------------------------

struct ThemeAssetProvenance {
  std::int64_t themeID = 0;
  std::int64_t assignmentVersion = 0;
  std::optional<std::string> assignmentManifestSHA256;
  bool operator==(const ThemeAssetProvenance&) const = default;
};

struct MarketplaceIconInstallPolicy {
  struct ThemeAsset {
    ThemeAssetProvenance provenance;
    bool operator==(const ThemeAsset&) const = default;
  };
  struct ReuseValidatedAsset {
    bool operator==(const ReuseValidatedAsset&) const = default;
  };
  std::variant<ThemeAsset, ReuseValidatedAsset> value;

  static MarketplaceIconInstallPolicy themeAsset(ThemeAssetProvenance provenance) {
    return {ThemeAsset{std::move(provenance)}};
  }
  static MarketplaceIconInstallPolicy reuseValidatedAsset() { return {ReuseValidatedAsset{}}; }
  const ThemeAssetProvenance* provenance() const {
    const auto* asset = std::get_if<ThemeAsset>(&value);
    return asset ? &asset->provenance : nullptr;
  }
  bool operator==(const MarketplaceIconInstallPolicy&) const = default;
};

struct Icon {
  enum class Origin { builtIn, downloaded, custom };

  std::string id;  // UUID, upper-case standard text
  std::string stringId;
  std::string name;
  std::optional<std::string> previewImage;
  std::string iconSet;
  std::optional<std::string> localImageURLString;
  bool isBuiltIn = false;
  bool isFavorite = false;
  std::optional<std::string> originalDownloadURL;
  std::optional<ThemeAssetProvenance> themeAssetProvenance;

  Origin origin() const;
  std::optional<LibraryURL> localImageURL() const;
  // The path of localImageURL() (empty for a web address), without making its URL text.
  std::optional<std::string> localImagePath() const;
  // The same path as a view: of localImageURLString, or of `decoded` when it had to be decoded (valid while
  // both are).
  std::optional<std::string_view> localImagePath(std::string& decoded) const;
  // Identity: only the id takes part.
  bool operator==(const Icon& other) const { return id == other.id; }
};

// ---- pending imports and favourites ---------------------------------------------------------------------------

struct PendingIconImport {
  Icon icon;
  bool addToRecents = false;
  bool operator==(const PendingIconImport& other) const {
    return icon.id == other.icon.id && addToRecents == other.addToRecents;
  }
};

struct RemoteIconFavorite {
  std::optional<std::string> catalogKey;
  std::int64_t iconID = 0;
  std::string name;
  std::string downloadURL;
  std::string thumbnailURL;
  std::int64_t themeID = 0;

  struct Identity {
    bool hasCatalogKey = false;
    std::int64_t themeID = 0;
    std::string key;          // catalog key case
    std::int64_t iconID = 0;  // legacy case
    bool operator==(const Identity&) const = default;
    bool operator<(const Identity& other) const;
  };

  // Builds a favourite from a catalog icon, or nothing when it does not qualify.
  static std::optional<RemoteIconFavorite> make(const RemoteIcon& icon);
  Identity identity() const;
  bool matches(const RemoteIconFavorite& other) const;
  bool operator==(const RemoteIconFavorite&) const = default;
};

struct ThemeFavorite {
  std::int64_t id = 0;
  std::string name;
  std::int64_t iconCount = 0;
  std::optional<std::string> previewURL;
  std::vector<std::string> previewURLs;

  static ThemeFavorite make(const RemoteTheme& theme);
  RemoteTheme catalogThemeSummary() const;
  bool isValid() const;
  bool operator==(const ThemeFavorite&) const = default;
};

// Trimmed text when not empty, at most maxBytes UTF-8 bytes and free of control characters; else nothing.
std::optional<std::string> sanitizedText(std::string_view text, std::size_t maxBytes);
std::vector<RemoteIconFavorite> normalizedRemoteFavorites(const std::vector<RemoteIconFavorite>& favorites);
std::vector<ThemeFavorite> normalizedThemeFavorites(const std::vector<ThemeFavorite>& favorites);

inline constexpr std::size_t kMaximumFavorites = 2000;

// ---- local themes ---------------------------------------------------------------------------------------------

class LocalLibraryError : public std::runtime_error {
 public:
  enum class Kind { invalidImage, invalidTheme, missingTheme, cannotSave, tooLarge };
  static LocalLibraryError invalidImage(const std::string& entry);
  static LocalLibraryError invalidTheme();
  static LocalLibraryError missingTheme();
  // The sentence names the cause of the failed save (a full disk and any other cause share one).
  static LocalLibraryError cannotSave(const SaveFailureCause& cause = {});
  static LocalLibraryError tooLarge();
  Kind kind() const { return kind_; }
  const std::string& entry() const { return entry_; }

 private:
  LocalLibraryError(Kind kind, std::string description, std::string entry = {})
      : std::runtime_error(std::move(description)), kind_(kind), entry_(std::move(entry)) {}
  Kind kind_;
  std::string entry_;
};

// The sentence for a save of the library that failed: `couldNot` says what could not be done ("Couldn’t save the
// icon to your library"), `fallback` is the whole sentence for a full disk and for any cause not named here.
std::string librarySaveFailureSentence(const std::string& couldNot, const SaveFailureCause& cause,
                                       const std::string& fallback);

bool isAcceptableThemeName(std::string_view name);
bool isAcceptableThemeBundleIdentifier(std::string_view bundleIdentifier);

struct LocalIconTheme {
  struct Entry {
    std::string bundleIdentifier;
    std::string iconStringID;
    bool isValid() const;
    bool operator==(const Entry&) const = default;
  };
  std::int64_t id = 0;
  std::string name;
  std::int64_t version = 0;
  std::vector<Entry> entries;
  bool isValid() const;
  bool operator==(const LocalIconTheme&) const = default;
};

struct LocalThemeImport {
  struct Entry {
    std::string bundleIdentifier;
    std::string name;
    std::string imagePath;
  };
  std::string name;
  std::vector<Entry> entries;
  std::optional<std::int64_t> localThemeID;
  // Throws LocalLibraryError::invalidTheme when a rule is broken.
  void validate() const;
};

inline constexpr std::size_t kMaximumLocalThemeEntries = 512;

// ---- JSON forms -----------------------------------------------------------------------------------------------
// Decoders throw JsonFormatError on a missing required key or a value of the wrong type; keys not named are
// ignored, a null optional reads as absent. Encoders leave absent optionals out.

class JsonFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

nlohmann::json toJson(const ThemeAssetProvenance& value);
nlohmann::json toJson(const Icon& value);
nlohmann::json toJson(const PendingIconImport& value);
nlohmann::json toJson(const RemoteIconFavorite& value);
nlohmann::json toJson(const ThemeFavorite& value);
nlohmann::json toJson(const LocalIconTheme::Entry& value);
nlohmann::json toJson(const LocalIconTheme& value);
nlohmann::json toJson(const LocalThemeImport::Entry& value);
nlohmann::json toJson(const LocalThemeImport& value);

ThemeAssetProvenance provenanceFromJson(const nlohmann::json& json);
Icon iconFromJson(const nlohmann::json& json);
PendingIconImport pendingImportFromJson(const nlohmann::json& json);
RemoteIconFavorite remoteFavoriteFromJson(const nlohmann::json& json);
ThemeFavorite themeFavoriteFromJson(const nlohmann::json& json);
LocalIconTheme localThemeFromJson(const nlohmann::json& json);
LocalThemeImport localThemeImportFromJson(const nlohmann::json& json);

// JSON arrays of icons (the list earlier versions kept in the defaults).
nlohmann::json iconsToJson(const std::vector<Icon>& icons);
std::vector<Icon> iconsFromJson(const nlohmann::json& json);

// The same records read by the platform's record reader (for documents that hold them); each throws
// platform::json::DecodingError. The path names the value for the error.
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, ThemeAssetProvenance& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, Icon& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, PendingIconImport& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, RemoteIconFavorite& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, ThemeFavorite& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, LocalIconTheme::Entry& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, LocalIconTheme& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, LocalThemeImport::Entry& out);
void decode(const nlohmann::json& j, const platform::json::CodingPath& path, LocalThemeImport& out);

}  // namespace quillet::library
