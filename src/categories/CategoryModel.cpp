#include "categories/CategoryModel.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/DurableFiles.h"
#include "platform/ContentTypes.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace quillet::categories {

namespace json = platform::json;

namespace {

bool isASCIIAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using json::CodingPath;

}  // namespace

// ---- IconCategory ----

const std::vector<IconCategory>& IconCategory::builtIn() {
  static const std::vector<IconCategory> categories = {
      {"public.folder", "All Folders", "folder.fill", false},
      {"public.png", "PNG Images", "photo.fill", false},
      {"public.jpeg", "JPEG Images", "photo.fill", false},
      {"com.adobe.pdf", "PDF Documents", "doc.richtext.fill", false},
      {"public.plain-text", "Text Files", "doc.text.fill", false},
      {"public.rtf", "Rich Text", "doc.text.fill", false},
      {"public.zip-archive", "Zip Archives", "doc.zipper", false},
      {"public.movie", "Movies", "film.fill", false},
      {"public.audio", "Audio", "music.note", false},
  };
  return categories;
}

IconCategory IconCategory::forContentType(const std::string& identifier, bool isCustom) {
  namespace types = platform::ContentTypes;
  IconCategory category{identifier, identifier, "doc.fill", isCustom};
  const std::optional<platform::ContentType> type = types::typeWithIdentifier(identifier);
  if (!type) return category;
  if (type->localizedDescription && !type->localizedDescription->empty()) {
    category.title = types::localizedCapitalized(*type->localizedDescription);
  }
  if (types::conforms(identifier, types::kFolder)) category.symbol = "folder.fill";
  else if (types::conforms(identifier, types::kImage)) category.symbol = "photo.fill";
  else if (types::conforms(identifier, types::kAudiovisualContent)) category.symbol = "film.fill";
  else if (types::conforms(identifier, types::kArchive)) category.symbol = "doc.zipper";
  return category;
}

// A category's fields, listed once in the order the reader checks them: its writer and its reader both walk this list.
template <json::FieldsOf<IconCategory> Self, class Field>
void describeFields(Self& category, Field&& field) {
  field("isCustom", category.isCustom);
  field("id", category.id);
  field("title", category.title);
  field("symbol", category.symbol);
}

nlohmann::json IconCategory::toJSON() const { return json::fields::recordJson(*this); }

// The reader of a category, for the platform's record reader (found beside the type).
void decode(const nlohmann::json& object, const CodingPath& path, IconCategory& out) {
  json::fields::decodeRecord(object, path, out);
}

IconCategory IconCategory::fromJSON(const nlohmann::json& object) {
  return json::reportedAs<std::invalid_argument>([&] { return json::decodeValue<IconCategory>(object); });
}

// ---- Override ----

const char* stateName(Override::State state) {
  switch (state) {
    case Override::State::pendingApply: return "pendingApply";
    case Override::State::active: return "active";
    case Override::State::pendingRestore: return "pendingRestore";
  }
  return "active";
}

std::optional<Override::State> stateNamed(const std::string& name) {
  if (name == "pendingApply") return Override::State::pendingApply;
  if (name == "active") return Override::State::active;
  if (name == "pendingRestore") return Override::State::pendingRestore;
  return std::nullopt;
}

// An override's state, a text of its own in the field list.
nlohmann::json jsonOf(Override::State state) { return nlohmann::json(stateName(state)); }
void writeJson(json::TextWriter& out, Override::State state) { out.string(stateName(state)); }
void decode(const nlohmann::json& j, const CodingPath& path, Override::State& out) {
  std::string name;
  json::decode(j, path, name);
  const std::optional<Override::State> parsed = stateNamed(name);
  if (!parsed) json::dataCorrupted(path, "unknown state " + name);
  out = *parsed;
}

// An override's fields, listed once in the order the reader checks them; a missing or null state reads as active.
template <json::FieldsOf<Override> Self, class Field>
void describeFields(Self& value, Field&& field) {
  field("contentType", value.contentType);
  field("pngFilename", value.pngFilename);
  field("iconStringID", value.iconStringID);
  field("helperIdentifier", value.helperIdentifier);
  field("appliedAt", value.appliedAt);
  field("osBuild", value.osBuild);
  field("state", value.state, json::AbsentReads<Override::State>{Override::State::active});
}

void assignChangedFields(Override& to, const Override& from) {
  std::array<const void*, json::fields::kMaximumFields> fields{};
  std::size_t count = 0;
  describeFields(from, [&](const char*, const auto& member, auto...) { fields[count++] = &member; });
  std::size_t index = 0;
  describeFields(to, [&](const char*, auto& member, auto...) {
    using M = std::decay_t<decltype(member)>;
    const M& given = *static_cast<const M*>(fields[index++]);
    if (!(member == given)) member = given;
  });
}

nlohmann::json Override::toJSON() const { return json::fields::recordJson(*this); }
nlohmann::json jsonOf(const Override& value) { return json::fields::recordJson(value); }
void writeJson(json::TextWriter& out, const Override& value) { json::fields::writeRecord(out, value); }

void decode(const nlohmann::json& object, const CodingPath& path, Override& out) {
  json::fields::decodeRecord(object, path, out);
}

Override Override::fromJSON(const nlohmann::json& object) {
  return json::reportedAs<std::invalid_argument>([&] { return json::decodeValue<Override>(object); });
}

// ---- identifiers and file names ----

bool isValidContentTypeIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  if (identifier.find("..") != std::string::npos) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = identifier.find('.', start);
    const std::string_view component = std::string_view(identifier).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (component.empty()) return false;
    for (char c : component) {
      if (!isASCIIAlphanumeric(c) && c != '-' && c != '_') return false;
    }
    if (!isASCIIAlphanumeric(component.front()) || !isASCIIAlphanumeric(component.back())) return false;
    ++components;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return components >= 2;
}

std::string helperIdentifier(const std::string& contentType) {
  return std::string(kHelperIdentifierPrefix) + platform::sha256Hex(std::string_view(contentType));
}

std::string sanitizedFilenameStem(const std::string& contentType) {
  std::string out;
  out.reserve(contentType.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(contentType.data());
  const auto length = static_cast<std::int32_t>(contentType.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    const bool keep = scalar == '.' || scalar == '-' || scalar == '_' ||
                      (scalar >= 0 && (u_isUAlphabetic(scalar) || u_isdigit(scalar)));
    if (keep) out.append(contentType, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    else out.push_back('-');
  }
  return out;
}

std::string pngFilename(const std::string& contentType, platform::ByteView png) {
  const platform::Sha256Digest digest = platform::sha256(png);
  return sanitizedFilenameStem(contentType) + "-" + platform::hexString(platform::ByteView(digest.data(), 12)) + ".png";
}

bool isValidPNGFilename(const std::string& name, const std::string& contentType) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.front() == '.' || name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) return false;
  if (name.find('/') != std::string::npos || name.find(':') != std::string::npos) return false;
  if (!library::isSafeManagedFilename(name)) return false;
  const std::string stem = sanitizedFilenameStem(contentType);
  return name == stem + ".png" || name.rfind(stem + "-", 0) == 0;
}

std::optional<platform::Bytes> encodePNG(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QByteArray data;
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image) || data.isEmpty()) return std::nullopt;
  return platform::Bytes(data.begin(), data.end());
}

bool isValidOverrideEntry(const std::string& key, const Override& value) {
  if (key != value.contentType) return false;
  if (!isValidContentTypeIdentifier(value.contentType)) return false;
  if (!isValidPNGFilename(value.pngFilename, value.contentType)) return false;
  if (!hasValidOverrideDetails(value)) return false;
  const std::string& helper = value.effectiveHelperIdentifier();
  if (!isValidContentTypeIdentifier(helper)) return false;
  return helper == value.contentType || helper == helperIdentifier(value.contentType);
}

bool hasValidOverrideDetails(const Override& value) {
  if (value.osBuild.empty() || value.osBuild.size() > 512) return false;
  if (!std::isfinite(value.appliedAt)) return false;
  return !value.iconStringID || value.iconStringID->size() <= 1024;
}

bool sameOverrideIdentity(const Override& a, const Override& b) {
  return a.contentType == b.contentType && a.pngFilename == b.pngFilename && a.helperIdentifier == b.helperIdentifier;
}

// ---- errors ----

platform::Error categoryError(const std::string& message) {
  return platform::Error{kCategoryErrorDomain, 1, nlohmann::json{{platform::kLocalizedDescriptionKey, message}}, message};
}

// ---- custom categories ----

std::vector<IconCategory> loadCustomCategories(const std::string& key, platform::UserDefaults& defaults) {
  const std::optional<platform::Bytes> data = defaults.data(key);
  if (!data) return {};
  try {
    const nlohmann::json array = json::parse(platform::stringFromBytes(*data));
    if (!array.is_array()) return {};
    std::vector<IconCategory> list;
    for (const nlohmann::json& element : array) list.push_back(IconCategory::fromJSON(element));
    return list;
  } catch (const std::exception&) {
    return {};
  }
}

void saveCustomCategories(const std::vector<IconCategory>& list, const std::string& key,
                          platform::UserDefaults& defaults) {
  std::string text;
  try {
    nlohmann::json array = nlohmann::json::array();
    for (const IconCategory& category : list) array.push_back(category.toJSON());
    text = json::encode(array);
  } catch (const std::exception&) {
    return;
  }
  try {
    defaults.set(key, platform::plist::Value(platform::bytesFromString(text)));
  } catch (const std::exception&) {
    // The list stays in memory; the next change writes it again.
  }
}

}  // namespace quillet::categories
