#pragma once
// The values of category icons: the destinations the user can choose (IconCategory), the saved override of one
// content type with its state, the snapshot of all overrides, the report of a bulk restore, and the rules that
// turn a content type into identifiers and file names. Plain values and pure functions (encodePNG uses the
// image layer, IconCategory::forContentType the content-type registry).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QImage>
#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::platform::json {
class CodingPath;
class TextWriter;
}

namespace quillet::categories {

inline constexpr const char* kCategoryErrorDomain = "orvex.Quillet.CategoryIcons";
inline constexpr const char* kOverridesDefaultsKey = "categoryIconOverrides";
inline constexpr const char* kCustomCategoriesDefaultsKey = "categoryIconCustomTypes";
inline constexpr const char* kHelperIdentifierPrefix = "orvex.Quillet.ContentType.";

struct IconCategory {
  std::string id;  // the content type identifier
  std::string title;
  std::string symbol;  // the system symbol image shown beside it
  bool isCustom = false;

  bool operator==(const IconCategory&) const = default;

  // The nine built-in destinations, in their fixed order.
  static const std::vector<IconCategory>& builtIn();
  // The category of any content type: the capitalised description (else the identifier) and a symbol chosen
  // by conformance ("doc.fill" for an unknown identifier).
  static IconCategory forContentType(const std::string& identifier, bool isCustom);

  nlohmann::json toJSON() const;
  // Throws std::invalid_argument unless all four keys are present with their types.
  static IconCategory fromJSON(const nlohmann::json& object);
};

// The saved icon of one content type.
struct Override {
  enum class State { pendingApply, active, pendingRestore };

  std::string contentType;
  std::string pngFilename;
  std::optional<std::string> iconStringID;
  // When absent, the content type stands in its place.
  std::optional<std::string> helperIdentifier;
  double appliedAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
  std::string osBuild;
  State state = State::active;

  bool operator==(const Override&) const = default;

  const std::string& effectiveHelperIdentifier() const { return helperIdentifier ? *helperIdentifier : contentType; }
  // Keys in byte order; absent optionals omitted.
  nlohmann::json toJSON() const;
  // Throws std::invalid_argument for a missing required key, a wrong type or an unknown state name.
  static Override fromJSON(const nlohmann::json& object);
};

// The reader of one override for the platform's record reader: an error names the override's own path, so a
// dictionary of them read at "overrides" names "overrides.<content type>.<key>".
void decode(const nlohmann::json& object, const platform::json::CodingPath& path, Override& out);
// Its document value and compact text (toJSON's), for a record that lists overrides in its own field list
// (platform/JsonFields.h).
nlohmann::json jsonOf(const Override& value);
void writeJson(platform::json::TextWriter& out, const Override& value);

// Makes `to` equal to `from` field by field, assigning only the fields that differ (text that stays the same keeps
// its storage); the fields are those of the override's field list.
void assignChangedFields(Override& to, const Override& from);

const char* stateName(Override::State state);
std::optional<Override::State> stateNamed(const std::string& name);

using OverrideMap = std::map<std::string, Override>;

struct OverrideSnapshot {
  std::int64_t schemaVersion = 1;
  std::uint64_t revision = 0;
  OverrideMap overrides;
  bool operator==(const OverrideSnapshot&) const = default;
};

struct BulkRestoreReport {
  struct Failure {
    std::string contentType;
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  std::vector<std::string> attempted;
  std::vector<std::string> restored;
  std::vector<Failure> failed;
  bool operator==(const BulkRestoreReport&) const = default;
};

// ---- identifiers and file names ----
bool isValidContentTypeIdentifier(const std::string& identifier);
// "orvex.Quillet.ContentType." + lower-case hexadecimal SHA-256 of the identifier's UTF-8 bytes.
std::string helperIdentifier(const std::string& contentType);
std::string sanitizedFilenameStem(const std::string& contentType);
// stem + "-" + 24 hexadecimal digits of the PNG's SHA-256 + ".png".
std::string pngFilename(const std::string& contentType, platform::ByteView png);
bool isValidPNGFilename(const std::string& name, const std::string& contentType);
// The image as PNG bytes; none for an empty image or when encoding fails.
std::optional<platform::Bytes> encodePNG(const QImage& image);

// Checks invariants 2 to 9 of one entry of a saved override set (not the count, not uniqueness).
bool isValidOverrideEntry(const std::string& key, const Override& value);
// The checks of isValidOverrideEntry on the fields other than the content type, the PNG name and the helper
// identifier (osBuild, appliedAt, iconStringID). An entry whose key, content type, PNG name and helper identifier
// equal those of an entry that passed isValidOverrideEntry passes it exactly when it passes these.
bool hasValidOverrideDetails(const Override& value);
// Whether the fields that the costly checks of isValidOverrideEntry look at (the content type, the PNG name and
// the helper identifier) are the same in both.
bool sameOverrideIdentity(const Override& a, const Override& b);

// ---- the subsystem's error ----
// An error object of domain "orvex.Quillet.CategoryIcons", code 1, described by the message.
platform::Error categoryError(const std::string& message);
class CategoryError final : public platform::ErrorException {
 public:
  explicit CategoryError(const std::string& message) : platform::ErrorException(categoryError(message)) {}
};

// ---- custom categories in the user defaults ----
// A missing value or data that does not decode as an array of categories gives an empty list.
std::vector<IconCategory> loadCustomCategories(const std::string& key, platform::UserDefaults& defaults);
// Stores the JSON array of the list as data under the key; nothing is written when encoding fails.
void saveCustomCategories(const std::vector<IconCategory>& list, const std::string& key,
                          platform::UserDefaults& defaults);

}  // namespace quillet::categories
