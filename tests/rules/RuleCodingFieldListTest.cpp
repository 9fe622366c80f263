// The field lists of the rule model's records drive their encoders, writers and readers. This test keeps the
// encoders, writers and readers as they were before the lists (each record's fields written out three times),
// and shows the lists give the same bytes, the same values and the same failures (kind, path and wording) over a
// generated set of every record and enumeration and over each document with one member taken away, nulled or
// given a value of another type, or with two members of one object wrong at once. The previous readers read the
// records nested in a record with their own previous readers (through Old<T>), so the comparison is of the earlier
// reader against the lists at every level.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/FileURL.h"
#include "platform/Json.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/RuleCoding.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::rules::previous {

using json = nlohmann::json;
using platform::json::CodingPath;
using platform::json::decode;
using platform::json::DecodingError;
using platform::json::expectObject;
using platform::json::optional;
using platform::json::required;

// ---- the previous encoders, writers and readers, as they were ----

namespace {

using Kind = DecodingError::Kind;
using platform::json::base64Encode;
using platform::json::readCase;

// Being [[noreturn]], it lets a reader write the type test as one line and carry on below it as
// though the type were settled: the UUID reader calls get_ref<const std::string&>() right after
// its is_string() test. If this could return, that call would run on a value of the wrong type.
[[noreturn]] void mismatch(const CodingPath& path, const char* expected) { platform::json::typeMismatch(path, expected); }

// Used where the JSON type is right but the content is not, such as a string that is no UUID. It
// has to be noreturn as well, because callers dereference an optional on the line after it: `out =
// *parsed` is reached with parsed set just because the empty case left through here.
[[noreturn]] void corrupted(const CodingPath& path, const std::string& description) {
  platform::json::dataCorrupted(path, description);
}

// An enumeration case becomes an object with one key, the case name, whose value is an object of
// the case's members. A case without members keeps an empty object through the default body, so
// allFolders gives {"allFolders":{}} and not a null or a bare string.
json caseObject(const char* name, json body = json::object()) {
  json j = json::object();
  j[name] = std::move(body);
  return j;
}

// An empty optional leaves its key out rather than writing null: a file kind with no content type
// gives {"filenameExtension":"txt"} alone. It calls str(), so it serves the Text members; optional
// numbers, bytes and enumerations are tested by hand in the encoders below.
template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = json(value->str());
}

}  // namespace

// ---- Members read by the previous readers ----
//
// A member is read into Old<T>, a type of this file alone: the platform's reader templates then reach the
// previous reader of T through it (by the namespace of Old), never the rule coding's own readers, which they would
// find by the namespace of the model's types. So a record nested in another is read by its previous reader too.

template <class T>
struct Old {
  // Value-initialised, so a plain number starts at zero and T has to be default constructible. The
  // readers fill this in place and the callers move it out afterwards.
  T value{};
};

// Declared ahead of its definition because the UUIDSet reader below is an ordinary function that
// calls decode on an Old value, and the overload has to be visible at that point. The definition
// itself has to wait until all the previous readers are declared.
template <class T>
void decode(const json& j, const CodingPath& path, Old<T>& old);

// T is deduced from the member passed as out, so the member's declared type picks the reader. The
// assignment comes after the read, so when required() throws, out keeps the value it had.
template <class T>
void requiredOld(const json& object, std::string_view key, const CodingPath& path, T& out) {
  Old<T> old;
  required(object, key, path, old);
  out = std::move(old.value);
}

// The reset comes before the test, so a value already in out does not survive a document that has
// none: when optional() leaves old empty, out ends empty too. As in requiredOld, a throw leaves
// out as it was.
template <class T>
void optionalOld(const json& object, std::string_view key, const CodingPath& path, std::optional<T>& out) {
  std::optional<Old<T>> old;
  optional(object, key, path, old);
  out.reset();
  if (old) out = std::move(old->value);
}

// ---- Scalars ----

json encodeDate(const Date& date) { return json(date.millisecondsSince1970); }
json encodeUUID(const UUID& uuid) { return json(uuid.string()); }
// The identifiers go out in the set's own iteration order, with no sorting here. The text writer
// for UUIDSet walks the set the same way, and both have to keep doing so for the written text to
// equal the encoded document.
json encodeUUIDSet(const UUIDSet& set) {
  json array = json::array();
  for (const UUID& id : set) array.push_back(id.string());
  return array;
}

// is_number() accepts integers as well as fractions, so 0 and 1.5 both read as dates. The value
// becomes a double, so an integer beyond 2^53 is rounded to one that a double can hold.
void decode(const json& j, const CodingPath& path, Date& out) {
  if (!j.is_number()) mismatch(path, "a number");
  out.millisecondsSince1970 = j.get<double>();
}

// Two failures are kept apart here: a value that is not a string is a type mismatch, while a
// string that does not parse is corrupted data. outcome() puts the kind and the wording in its
// result, so swapping the two or changing the sentence would show up as a difference.
void decode(const json& j, const CodingPath& path, UUID& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto parsed = UUID::parse(j.get_ref<const std::string&>());
  if (!parsed) corrupted(path, "Attempted to decode UUID from invalid UUID string.");
  out = *parsed;
}

// Reading goes through a vector so that the list branch of the Old<T> reader handles it and each
// identifier gets the UUID reader above. Nothing here rejects a repeated identifier; what happens
// to it is left to the set that is built from the list.
void decode(const json& j, const CodingPath& path, UUIDSet& out) {
  Old<std::vector<UUID>> list;
  decode(j, path, list);
  out = UUIDSet(list.value.begin(), list.value.end());
}

// Text is a model type and so needs a reader of its own, whereas a std::string member goes to the
// platform's reader in the first branch of the Old<T> reader.
void decode(const json& j, const CodingPath& path, Text& out) {
  if (!j.is_string()) mismatch(path, "String");
  out = Text(j.get<std::string>());
}





// ---- Text enumerations ----

json encode(FolderRole value) { return json(std::string(rawValue(value))); }
json encode(RuleTraversal value) { return json(std::string(rawValue(value))); }
json encode(AppearanceDestination value) { return json(std::string(rawValue(value))); }

// The message carries the type's name and the offending raw value, so a role of "attic" fails with
// "Cannot initialize FolderRole from invalid String value attic". The comparison covers the
// wording, so the text has to stay exact in this reader and in the two after it.
void decode(const json& j, const CodingPath& path, FolderRole& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto role = folderRoleFromRawValue(j.get_ref<const std::string&>());
  if (!role) corrupted(path, "Cannot initialize FolderRole from invalid String value " + j.get<std::string>());
  out = *role;
}

void decode(const json& j, const CodingPath& path, RuleTraversal& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto traversal = ruleTraversalFromRawValue(j.get_ref<const std::string&>());
  if (!traversal) corrupted(path, "Cannot initialize RuleTraversal from invalid String value " + j.get<std::string>());
  out = *traversal;
}

void decode(const json& j, const CodingPath& path, AppearanceDestination& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto destination = appearanceDestinationFromRawValue(j.get_ref<const std::string&>());
  if (!destination)
    corrupted(path, "Cannot initialize AppearanceDestination from invalid String value " + j.get<std::string>());
  out = *destination;
}

// ---- Identities, kinds, fingerprints, targets ----

json encode(const RuleTargetIdentity& value) {
  // get_if tests for the first alternative and std::get below takes the other. Should the variant
  // gain a third alternative, std::get would throw std::bad_variant_access for it instead of
  // writing it under the wrong case name.
  if (const auto* app = std::get_if<RuleTargetIdentity::Application>(&value.value)) {
    return caseObject("application", json{{"bundleIdentifier", app->bundleIdentifier.str()}});
  }
  const auto& fs = std::get<RuleTargetIdentity::FileSystem>(value.value);
  // The order of the members in this list does not reach the output: nlohmann::json keeps object
  // keys sorted, so birthTimeNanoseconds comes out first although deviceID is listed first. The
  // text writers further down have no such help and must list their keys in order.
  return caseObject("fileSystem", json{{"deviceID", fs.deviceID},
                                       {"inode", fs.inode},
                                       {"birthTimeSeconds", fs.birthTimeSeconds},
                                       {"birthTimeNanoseconds", fs.birthTimeNanoseconds},
                                       {"fileType", fs.fileType}});
}

void decode(const json& j, const CodingPath& path, RuleTargetIdentity& out) {
  // The position of a name is the index that readCase returns, and the branches below test that
  // index by number. Reordering the names without the branches would read one case's members as
  // another's.
  static constexpr std::array<const char*, 2> names = {"application", "fileSystem"};
  auto [index, body] = readCase(j, path, names);
  // The case name is added to the path, so a failure in a member is reported beneath the case it
  // belongs to, not directly beneath the enumeration.
  const CodingPath p(path, names[index]);
  if (index == 0) {
    RuleTargetIdentity::Application app;
    requiredOld(*body, "bundleIdentifier", p, app.bundleIdentifier);
    out.value = std::move(app);
  } else {
    RuleTargetIdentity::FileSystem fs;
    // The order of these reads is part of what is compared. When two members are wrong at once the
    // first one read is the one reported: with both deviceID and inode nulled, the failure names
    // deviceID. The test feeds in such pairs, so sorting these lines by key would make it fail.
    requiredOld(*body, "deviceID", p, fs.deviceID);
    requiredOld(*body, "inode", p, fs.inode);
    requiredOld(*body, "birthTimeSeconds", p, fs.birthTimeSeconds);
    requiredOld(*body, "birthTimeNanoseconds", p, fs.birthTimeNanoseconds);
    requiredOld(*body, "fileType", p, fs.fileType);
    // Assigned after the last read, so a failure in any of the five members leaves out holding its
    // former alternative and not a half-read identity.
    out.value = fs;
  }
}

json encode(const RuleTargetKind& value) {
  if (const auto* app = std::get_if<RuleTargetKind::Application>(&value.value)) {
    return caseObject("application",
                      json{{"bundleIdentifier", app->bundleIdentifier.str()}, {"displayName", app->displayName.str()}});
  }
  // The file body is built first and passed on afterwards because its content type is optional:
  // put() adds that key just when there is a value. The folder's role below is handled the same
  // way, with a test by hand since it is an enumeration and not a Text.
  if (const auto* file = std::get_if<RuleTargetKind::File>(&value.value)) {
    json body{{"filenameExtension", file->filenameExtension.str()}};
    put(body, "contentTypeIdentifier", file->contentTypeIdentifier);
    return caseObject("file", std::move(body));
  }
  const auto& folder = std::get<RuleTargetKind::Folder>(value.value);
  json body{{"normalizedName", folder.normalizedName.str()}};
  if (folder.role) body["role"] = encode(*folder.role);
  return caseObject("folder", std::move(body));
}

void decode(const json& j, const CodingPath& path, RuleTargetKind& out) {
  static constexpr std::array<const char*, 3> names = {"application", "file", "folder"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  if (index == 0) {
    RuleTargetKind::Application app;
    requiredOld(*body, "bundleIdentifier", p, app.bundleIdentifier);
    requiredOld(*body, "displayName", p, app.displayName);
    out.value = std::move(app);
  } else if (index == 1) {
    RuleTargetKind::File file;
    // The optional member is read before the required one here, while the folder branch reads its
    // required name first. The difference decides which failure is reported when both members are
    // wrong, so the two branches must not be made alike for tidiness.
    optionalOld(*body, "contentTypeIdentifier", p, file.contentTypeIdentifier);
    requiredOld(*body, "filenameExtension", p, file.filenameExtension);
    out.value = std::move(file);
  } else {
    RuleTargetKind::Folder folder;
    requiredOld(*body, "normalizedName", p, folder.normalizedName);
    optionalOld(*body, "role", p, folder.role);
    out.value = std::move(folder);
  }
}

json encode(const ApplicationGenerationFingerprint& v) {
  return json{{"deviceID", v.deviceID},
              {"inode", v.inode},
              {"birthTimeSeconds", v.birthTimeSeconds},
              {"birthTimeNanoseconds", v.birthTimeNanoseconds},
              {"infoPlistDeviceID", v.infoPlistDeviceID},
              {"infoPlistInode", v.infoPlistInode},
              {"infoPlistModificationTimeSeconds", v.infoPlistModificationTimeSeconds},
              {"infoPlistModificationTimeNanoseconds", v.infoPlistModificationTimeNanoseconds},
              {"versionMetadataSHA256", v.versionMetadataSHA256.str()}};
}

void decode(const json& j, const CodingPath& path, ApplicationGenerationFingerprint& out) {
  // Checked before any member, so a document that is an array or a number fails as a whole at the
  // record's own path, not at the path of its first key.
  expectObject(j, path);
  requiredOld(j, "deviceID", path, out.deviceID);
  requiredOld(j, "inode", path, out.inode);
  requiredOld(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  requiredOld(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
  requiredOld(j, "infoPlistDeviceID", path, out.infoPlistDeviceID);
  requiredOld(j, "infoPlistInode", path, out.infoPlistInode);
  requiredOld(j, "infoPlistModificationTimeSeconds", path, out.infoPlistModificationTimeSeconds);
  requiredOld(j, "infoPlistModificationTimeNanoseconds", path, out.infoPlistModificationTimeNanoseconds);
  requiredOld(j, "versionMetadataSHA256", path, out.versionMetadataSHA256);
}

using platform::fileURLString;
using platform::pathFromFileURL;

json encode(const RuleTarget& value) {
  // value.url holds a plain path despite its name; the document gets the file URL made from it.
  // The reader turns that URL back into a path, so the conversion takes place in both directions
  // at this level and not in a reader for the member's type.
  json j{{"identity", encode(value.identity)},
         {"url", fileURLString(value.url)},
         {"kind", encode(value.kind)},
         {"scopeIDs", encodeUUIDSet(value.scopeIDs)}};
  if (value.applicationGenerationFingerprint)
    j["applicationGenerationFingerprint"] = encode(*value.applicationGenerationFingerprint);
  return j;
}

void decode(const json& j, const CodingPath& path, RuleTarget& out) {
  expectObject(j, path);
  requiredOld(j, "identity", path, out.identity);
  // The URL is read as ordinary text first, which leaves type errors and a missing key to the
  // platform's reader. The conversion to a path is a second step with a failure of its own.
  std::string url;
  requiredOld(j, "url", path, url);
  auto filePath = pathFromFileURL(url);
  // The conversion happens outside requiredOld, so "url" has to be added to the path by hand or
  // the failure would be reported at the whole target. As the check stands before kind and
  // scopeIDs, a bad URL is reported ahead of errors in those.
  if (!filePath) corrupted(CodingPath(path, "url"), "Invalid URL string.");
  out.url = *filePath;
  requiredOld(j, "kind", path, out.kind);
  requiredOld(j, "scopeIDs", path, out.scopeIDs);
  optionalOld(j, "applicationGenerationFingerprint", path, out.applicationGenerationFingerprint);
}

// ---- Matchers and icon references ----

json encode(const RuleMatcher& value) {
  // The visitor names four alternatives and leaves the folder role to the last else. A new
  // alternative would land there too and would fail to compile unless it had a member called role
  // that encode accepts, so an unhandled case is not passed over silently.
  return std::visit(
      [](const auto& c) -> json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleMatcher::Application>) {
          return caseObject("application", json{{"bundleIdentifier", c.bundleIdentifier.str()}});
        } else if constexpr (std::is_same_v<T, RuleMatcher::ContentType>) {
          json body{{"identifier", c.identifier.str()}};
          put(body, "extensionFallback", c.extensionFallback);
          return caseObject("contentType", std::move(body));
        } else if constexpr (std::is_same_v<T, RuleMatcher::AllFolders>) {
          return caseObject("allFolders");
        } else if constexpr (std::is_same_v<T, RuleMatcher::FolderName>) {
          return caseObject("folderName", json{{"normalizedName", c.normalizedName.str()}});
        } else {
          // The role has no key of its own in the document: it sits under "_0", giving
          // {"folderRole":{"_0":...}}. The reader's default case asks for the same key, as do the
          // user rule source and both workspace destinations.
          return caseObject("folderRole", json{{"_0", encode(c.role)}});
        }
      },
      value.value);
}

void decode(const json& j, const CodingPath& path, RuleMatcher& out) {
  static constexpr std::array<const char*, 5> names = {"application", "contentType", "allFolders", "folderName",
                                                       "folderRole"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  // Case numbers follow the positions in names, and default stands for index 4, folderRole. Each
  // case fills a local value and moves it into out once its members are read, so a throw leaves
  // out unchanged.
  switch (index) {
    case 0: {
      RuleMatcher::Application c;
      requiredOld(*body, "bundleIdentifier", p, c.bundleIdentifier);
      out.value = std::move(c);
      break;
    }
    case 1: {
      RuleMatcher::ContentType c;
      requiredOld(*body, "identifier", p, c.identifier);
      optionalOld(*body, "extensionFallback", p, c.extensionFallback);
      out.value = std::move(c);
      break;
    }
    // Nothing is read from the body here, so members found inside an allFolders object are ignored
    // by this reader.
    case 2: out.value = RuleMatcher::AllFolders{}; break;
    case 3: {
      RuleMatcher::FolderName c;
      requiredOld(*body, "normalizedName", p, c.normalizedName);
      out.value = std::move(c);
      break;
    }
    default: {
      RuleMatcher::FolderRoleCase c;
      requiredOld(*body, "_0", p, c.role);
      out.value = c;
      break;
    }
  }
}

json encode(const RuleIconReference& value) {
  return std::visit(
      [](const auto& c) -> json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleIconReference::LibraryIcon>) {
          return caseObject("libraryIcon", json{{"stringID", c.stringID.str()}});
        } else if constexpr (std::is_same_v<T, RuleIconReference::VerifiedThemeLibraryIcon>) {
          return caseObject("verifiedThemeLibraryIcon", json{{"stringID", c.stringID.str()}, {"sha256", c.sha256.str()}});
        } else if constexpr (std::is_same_v<T, RuleIconReference::ManagedAsset>) {
          return caseObject("managedAsset", json{{"filename", c.filename.str()}, {"sha256", c.sha256.str()}});
        } else {
          // The two numbers go in as JSON numbers and the texts through str(). localFilename and
          // sha256 are added by put() afterwards, so an asset without either has just the four
          // keys listed here.
          json body{{"themeID", c.themeID},
                    {"themeVersion", c.themeVersion.str()},
                    {"iconID", c.iconID},
                    {"remoteURL", c.remoteURL.str()}};
          put(body, "localFilename", c.localFilename);
          put(body, "sha256", c.sha256);
          return caseObject("themeAsset", std::move(body));
        }
      },
      value.value);
}

void decode(const json& j, const CodingPath& path, RuleIconReference& out) {
  static constexpr std::array<const char*, 4> names = {"libraryIcon", "verifiedThemeLibraryIcon", "managedAsset",
                                                       "themeAsset"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  switch (index) {
    case 0: {
      RuleIconReference::LibraryIcon c;
      requiredOld(*body, "stringID", p, c.stringID);
      out.value = std::move(c);
      break;
    }
    case 1: {
      RuleIconReference::VerifiedThemeLibraryIcon c;
      requiredOld(*body, "stringID", p, c.stringID);
      requiredOld(*body, "sha256", p, c.sha256);
      out.value = std::move(c);
      break;
    }
    case 2: {
      RuleIconReference::ManagedAsset c;
      requiredOld(*body, "filename", p, c.filename);
      requiredOld(*body, "sha256", p, c.sha256);
      out.value = std::move(c);
      break;
    }
    default: {
      RuleIconReference::ThemeAsset c;
      // Required and optional members are read in this fixed order, with the two optional ones
      // last. A document with a wrong remoteURL and a wrong localFilename therefore fails at
      // remoteURL.
      requiredOld(*body, "themeID", p, c.themeID);
      requiredOld(*body, "themeVersion", p, c.themeVersion);
      requiredOld(*body, "iconID", p, c.iconID);
      requiredOld(*body, "remoteURL", p, c.remoteURL);
      optionalOld(*body, "localFilename", p, c.localFilename);
      optionalOld(*body, "sha256", p, c.sha256);
      out.value = std::move(c);
      break;
    }
  }
}

// ---- Roots, rules, themes ----

json encode(const RuleRoot& value) {
  json j{{"id", encodeUUID(value.id)},
         {"displayName", value.displayName.str()},
         {"path", value.path.str()},
         {"includesHiddenItems", value.includesHiddenItems}};
  // JSON has no type for raw bytes, so the bookmark is stored as base64 text. On the way back
  // optionalOld reaches the platform's own reader for Bytes, which is why no decoding of base64 is
  // seen in the reader below.
  if (value.bookmarkData) j["bookmarkData"] = base64Encode(*value.bookmarkData);
  if (value.traversal) j["traversal"] = encode(*value.traversal);
  return j;
}

void decode(const json& j, const CodingPath& path, RuleRoot& out) {
  expectObject(j, path);
  requiredOld(j, "id", path, out.id);
  requiredOld(j, "displayName", path, out.displayName);
  requiredOld(j, "path", path, out.path);
  // An optional member in the midst of the required ones: bookmarkData is read after path and
  // before includesHiddenItems. Moving it to the end with traversal would change which of two
  // wrong members is reported.
  optionalOld(j, "bookmarkData", path, out.bookmarkData);
  requiredOld(j, "includesHiddenItems", path, out.includesHiddenItems);
  optionalOld(j, "traversal", path, out.traversal);
}

json encode(const IconRule& value) {
  json j{{"id", encodeUUID(value.id)},
         {"matcher", encode(value.matcher)},
         {"icon", encode(value.icon)},
         {"scopeIDs", encodeUUIDSet(value.scopeIDs)},
         {"isEnabled", value.isEnabled},
         {"createdAt", encodeDate(value.createdAt)},
         {"modifiedAt", encodeDate(value.modifiedAt)}};
  // No list and an empty list are different values and stay so in the document: an empty optional
  // leaves the key out, while a present list with no roots writes "locations":[].
  if (value.locations) {
    json locations = json::array();
    for (const RuleRoot& root : *value.locations) locations.push_back(encode(root));
    j["locations"] = std::move(locations);
  }
  return j;
}

void decode(const json& j, const CodingPath& path, IconRule& out) {
  expectObject(j, path);
  requiredOld(j, "id", path, out.id);
  requiredOld(j, "matcher", path, out.matcher);
  requiredOld(j, "icon", path, out.icon);
  requiredOld(j, "scopeIDs", path, out.scopeIDs);
  // The member is an optional list of records. It is read as Old<std::vector<RuleRoot>>, whose
  // list branch gives each element to the RuleRoot reader above, so the nested roots are compared
  // by their previous reader too.
  optionalOld(j, "locations", path, out.locations);
  requiredOld(j, "isEnabled", path, out.isEnabled);
  requiredOld(j, "createdAt", path, out.createdAt);
  requiredOld(j, "modifiedAt", path, out.modifiedAt);
}

json encode(const ThemeAssignment& value) {
  return json{{"id", value.id.str()},
              {"matcher", encode(value.matcher)},
              {"icon", encode(value.icon)},
              {"priority", value.priority}};
}

void decode(const json& j, const CodingPath& path, ThemeAssignment& out) {
  expectObject(j, path);
  requiredOld(j, "id", path, out.id);
  requiredOld(j, "matcher", path, out.matcher);
  requiredOld(j, "icon", path, out.icon);
  requiredOld(j, "priority", path, out.priority);
}

json encode(const ActiveIconTheme& value) {
  // Each assignment is encoded by the function above and the array is moved into the object below,
  // after which it must not be used again.
  json assignments = json::array();
  for (const ThemeAssignment& a : value.assignments) assignments.push_back(encode(a));
  json j{{"id", value.id},
         {"name", value.name.str()},
         {"version", value.version.str()},
         {"assignments", std::move(assignments)},
         {"activatedAt", encodeDate(value.activatedAt)}};
  put(j, "assignmentManifestSHA256", value.assignmentManifestSHA256);
  return j;
}

void decode(const json& j, const CodingPath& path, ActiveIconTheme& out) {
  expectObject(j, path);
  requiredOld(j, "id", path, out.id);
  requiredOld(j, "name", path, out.name);
  requiredOld(j, "version", path, out.version);
  optionalOld(j, "assignmentManifestSHA256", path, out.assignmentManifestSHA256);
  requiredOld(j, "assignments", path, out.assignments);
  requiredOld(j, "activatedAt", path, out.activatedAt);
}

// ---- Sources, overrides, the ledger ----

json encode(const ResolvedRuleSource& value) {
  // An item override carries no data, so it is told apart by the alternative alone and becomes
  // {"itemOverride":{}}. The user rule's identifier has no named key and goes under "_0".
  if (std::holds_alternative<ResolvedRuleSource::ItemOverride>(value.value)) return caseObject("itemOverride");
  if (const auto* rule = std::get_if<ResolvedRuleSource::UserRule>(&value.value))
    return caseObject("userRule", json{{"_0", encodeUUID(rule->id)}});
  const auto& theme = std::get<ResolvedRuleSource::Theme>(value.value);
  return caseObject("theme", json{{"themeID", theme.themeID},
                                  {"version", theme.version.str()},
                                  {"assignmentID", theme.assignmentID.str()}});
}

void decode(const json& j, const CodingPath& path, ResolvedRuleSource& out) {
  static constexpr std::array<const char*, 3> names = {"itemOverride", "userRule", "theme"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  if (index == 0) {
    out.value = ResolvedRuleSource::ItemOverride{};
  } else if (index == 1) {
    ResolvedRuleSource::UserRule rule;
    requiredOld(*body, "_0", p, rule.id);
    out.value = rule;
  } else {
    ResolvedRuleSource::Theme theme;
    requiredOld(*body, "themeID", p, theme.themeID);
    requiredOld(*body, "version", p, theme.version);
    requiredOld(*body, "assignmentID", p, theme.assignmentID);
    out.value = std::move(theme);
  }
}

json encode(const ResolvedIconAssignment& value) {
  return json{{"source", encode(value.source)}, {"icon", encode(value.icon)}};
}

void decode(const json& j, const CodingPath& path, ResolvedIconAssignment& out) {
  expectObject(j, path);
  requiredOld(j, "source", path, out.source);
  requiredOld(j, "icon", path, out.icon);
}

json encode(const ItemIconOverride& value) {
  return json{{"targetIdentity", encode(value.targetIdentity)},
              {"pathHint", value.pathHint.str()},
              {"icon", encode(value.icon)},
              {"modifiedAt", encodeDate(value.modifiedAt)}};
}

void decode(const json& j, const CodingPath& path, ItemIconOverride& out) {
  expectObject(j, path);
  requiredOld(j, "targetIdentity", path, out.targetIdentity);
  requiredOld(j, "pathHint", path, out.pathHint);
  requiredOld(j, "icon", path, out.icon);
  requiredOld(j, "modifiedAt", path, out.modifiedAt);
}

json encode(const AppliedTargetStatus& value) {
  // The case is chosen by the variant's index, so this code depends on the order in which the
  // model declares its alternatives: active, pendingApply, quarantined, failed, unavailable. The
  // text writer uses the same numbers, and the reader's names follow the same order; all three
  // have to change together.
  switch (value.value.index()) {
    case 0: return caseObject("active");
    case 1: return caseObject("pendingApply");
    case 2: return caseObject("quarantined", json{{"message", std::get<2>(value.value).message.str()}});
    case 3: return caseObject("failed", json{{"message", std::get<3>(value.value).message.str()}});
    default: return caseObject("unavailable", json{{"message", std::get<4>(value.value).message.str()}});
  }
}

void decode(const json& j, const CodingPath& path, AppliedTargetStatus& out) {
  static constexpr std::array<const char*, 5> names = {"active", "pendingApply", "quarantined", "failed",
                                                       "unavailable"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  Text message;
  // Cases from index 2 on carry a message and the first two do not. For pendingApply, index 1, the
  // body is not looked at and message stays empty and unused; for failed, index 3, a missing
  // message is a failure reported beneath "failed".
  if (index >= 2) requiredOld(*body, "message", p, message);
  switch (index) {
    case 0: out = AppliedTargetStatus::active(); break;
    case 1: out = AppliedTargetStatus::pendingApply(); break;
    case 2: out = AppliedTargetStatus::quarantined(std::move(message)); break;
    case 3: out = AppliedTargetStatus::failed(std::move(message)); break;
    default: out = AppliedTargetStatus::unavailable(std::move(message)); break;
  }
}

json encode(const AppliedTargetRecord& value) {
  json j{{"targetIdentity", encode(value.targetIdentity)},
         {"pathHint", value.pathHint.str()},
         {"targetKind", encode(value.targetKind)},
         {"source", encode(value.source)},
         {"icon", encode(value.icon)},
         {"status", encode(value.status)},
         {"updatedAt", encodeDate(value.updatedAt)}};
  if (value.applicationGenerationFingerprint)
    j["applicationGenerationFingerprint"] = encode(*value.applicationGenerationFingerprint);
  // The generation is a number without str(), so put() cannot take it and the test is written out.
  // Like the other optional members, it is left out of the document when empty.
  if (value.satisfiedApplicationReapplyRequestGeneration)
    j["satisfiedApplicationReapplyRequestGeneration"] = *value.satisfiedApplicationReapplyRequestGeneration;
  put(j, "iconServicesIndexEpoch", value.iconServicesIndexEpoch);
  return j;
}

void decode(const json& j, const CodingPath& path, AppliedTargetRecord& out) {
  expectObject(j, path);
  requiredOld(j, "targetIdentity", path, out.targetIdentity);
  requiredOld(j, "pathHint", path, out.pathHint);
  requiredOld(j, "targetKind", path, out.targetKind);
  requiredOld(j, "source", path, out.source);
  requiredOld(j, "icon", path, out.icon);
  requiredOld(j, "status", path, out.status);
  requiredOld(j, "updatedAt", path, out.updatedAt);
  // The three optional members come after all the required ones in this record, so an error in a
  // required member is reported ahead of an error in any of these.
  optionalOld(j, "applicationGenerationFingerprint", path, out.applicationGenerationFingerprint);
  optionalOld(j, "satisfiedApplicationReapplyRequestGeneration", path, out.satisfiedApplicationReapplyRequestGeneration);
  optionalOld(j, "iconServicesIndexEpoch", path, out.iconServicesIndexEpoch);
}

// ---- Destinations and scan issues ----

json encode(const WorkspaceDestination& value) {
  if (const auto* location = std::get_if<WorkspaceDestination::Location>(&value.value))
    return caseObject("location", json{{"_0", location->text.str()}});
  return caseObject("appearance", json{{"_0", encode(std::get<WorkspaceDestination::Appearance>(value.value).destination)}});
}

void decode(const json& j, const CodingPath& path, WorkspaceDestination& out) {
  static constexpr std::array<const char*, 2> names = {"location", "appearance"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  if (index == 0) {
    // Both cases keep their value under "_0", so the case name alone tells a location's text from
    // an appearance destination. The path p includes that name and keeps failures in the two
    // apart.
    WorkspaceDestination::Location location;
    requiredOld(*body, "_0", p, location.text);
    out.value = std::move(location);
  } else {
    WorkspaceDestination::Appearance appearance;
    requiredOld(*body, "_0", p, appearance.destination);
    out.value = appearance;
  }
}

json encode(const RuleScanIssue& value) {
  // The issue's texts are plain std::string, which has no str(), so they are assigned directly and
  // put() is not used for the optional ones below.
  json j{{"id", encodeUUID(value.id)}, {"message", value.message}};
  if (value.rootID) j["rootID"] = encodeUUID(*value.rootID);
  if (value.path) j["path"] = *value.path;
  if (value.applicationBundleIdentifier) j["applicationBundleIdentifier"] = *value.applicationBundleIdentifier;
  return j;
}

void decode(const json& j, const CodingPath& path, RuleScanIssue& out) {
  expectObject(j, path);
  requiredOld(j, "id", path, out.id);
  optionalOld(j, "rootID", path, out.rootID);
  optionalOld(j, "path", path, out.path);
  optionalOld(j, "applicationBundleIdentifier", path, out.applicationBundleIdentifier);
  requiredOld(j, "message", path, out.message);
}

// Picks out std::vector and nothing else. A UUIDSet is therefore no list to the Old<T> reader and
// goes to its own reader, which then asks for a vector itself.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// A list element by element, each element by its previous reader; a value of the platform's own types (truth
// values, integers, texts, bytes) by the platform's reader; every other value by its previous reader.
template <class T>
void decode(const json& j, const CodingPath& path, Old<T>& old) {
  // Bytes are tested for ahead of the list branch, so they reach the platform's reader whole and
  // are not taken apart element by element, whatever type Bytes stands for. Truth values count as
  // arithmetic and are read here as well.
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, platform::Bytes>) {
    platform::json::decode(j, path, old.value);
  } else if constexpr (IsList<T>::value) {
    // Wrapping the element type, and not just the list, is what carries the previous readers one
    // level down. For an icon rule's locations, Old<std::vector<RuleRoot>> becomes a vector of
    // Old<RuleRoot>, and each element comes back through this template into the last branch.
    std::vector<Old<typename T::value_type>> elements;
    platform::json::decode(j, path, elements);
    old.value.clear();
    for (auto& element : elements) old.value.push_back(std::move(element.value));
  } else {
    // The qualified name switches off argument-dependent lookup, which could otherwise bring in
    // readers from the namespace of the model's types. It also means that the overloads considered
    // are those declared above this template, so a reader for a further record has to be placed
    // before it.
    previous::decode(j, path, old.value);
  }
}

// ---- Text writers (keys in byte order, as the documents above are written) ----

namespace {

using platform::json::TextWriter;

// An object with one case key whose value is an object; the body writes the case's members.
template <class Body>
void writeCase(TextWriter& out, const char* name, Body&& body) {
  // The body runs while the inner object is open, so it must write complete key and value pairs
  // and close whatever it opens. Its keys have to be listed in byte order by the caller.
  out.beginObject();
  out.key(name);
  out.beginObject();
  body();
  out.endObject();
  out.endObject();
}

// An empty body still opens and closes the inner object, giving {"active":{}}, the same text as
// caseObject() with its default body.
void writeEmptyCase(TextWriter& out, const char* name) {
  writeCase(out, name, [] {});
}

void member(TextWriter& out, const char* key, std::string_view text) {
  out.key(key);
  out.string(text);
}

// The value keeps its own type up to out.number(): identifiers are signed or unsigned integers and
// dates are doubles. Forcing them through one common type could change large integers or drop the
// fraction of a date.
template <class T>
void numberMember(TextWriter& out, const char* key, T value) {
  out.key(key);
  out.number(value);
}

// Writes neither key nor value when the optional is empty, matching put() in the encoders. A null
// in its place would make the text differ from the encoded document.
template <class T>
void optionalText(TextWriter& out, const char* key, const std::optional<T>& value) {
  if (value) member(out, key, value->str());
}

}  // namespace

void write(TextWriter& out, const UUIDSet& value) {
  out.beginArray();
  for (const UUID& id : value) out.string(id.string());
  out.endArray();
}

void write(TextWriter& out, const RuleTargetIdentity& value) {
  if (const auto* app = std::get_if<RuleTargetIdentity::Application>(&value.value)) {
    writeCase(out, "application", [&] { member(out, "bundleIdentifier", app->bundleIdentifier.str()); });
    return;
  }
  const auto& fs = std::get<RuleTargetIdentity::FileSystem>(value.value);
  writeCase(out, "fileSystem", [&] {
    // Sorted by key, unlike the reader, which starts with deviceID. The two birth times share the
    // prefix "birthTime" and then differ at N and S, so the nanoseconds come before the seconds.
    numberMember(out, "birthTimeNanoseconds", fs.birthTimeNanoseconds);
    numberMember(out, "birthTimeSeconds", fs.birthTimeSeconds);
    numberMember(out, "deviceID", fs.deviceID);
    numberMember(out, "fileType", fs.fileType);
    numberMember(out, "inode", fs.inode);
  });
}

void write(TextWriter& out, const RuleTargetKind& value) {
  if (const auto* app = std::get_if<RuleTargetKind::Application>(&value.value)) {
    writeCase(out, "application", [&] {
      member(out, "bundleIdentifier", app->bundleIdentifier.str());
      member(out, "displayName", app->displayName.str());
    });
    return;
  }
  if (const auto* file = std::get_if<RuleTargetKind::File>(&value.value)) {
    writeCase(out, "file", [&] {
      optionalText(out, "contentTypeIdentifier", file->contentTypeIdentifier);
      member(out, "filenameExtension", file->filenameExtension.str());
    });
    return;
  }
  const auto& folder = std::get<RuleTargetKind::Folder>(value.value);
  writeCase(out, "folder", [&] {
    member(out, "normalizedName", folder.normalizedName.str());
    if (folder.role) member(out, "role", rawValue(*folder.role));
  });
}

void write(TextWriter& out, const ApplicationGenerationFingerprint& v) {
  out.beginObject();
  numberMember(out, "birthTimeNanoseconds", v.birthTimeNanoseconds);
  numberMember(out, "birthTimeSeconds", v.birthTimeSeconds);
  numberMember(out, "deviceID", v.deviceID);
  numberMember(out, "infoPlistDeviceID", v.infoPlistDeviceID);
  numberMember(out, "infoPlistInode", v.infoPlistInode);
  numberMember(out, "infoPlistModificationTimeNanoseconds", v.infoPlistModificationTimeNanoseconds);
  numberMember(out, "infoPlistModificationTimeSeconds", v.infoPlistModificationTimeSeconds);
  // This key follows all the infoPlist ones because "inf" sorts before "ino". Grouping it with
  // deviceID, as the encoder does, would put the text out of order.
  numberMember(out, "inode", v.inode);
  member(out, "versionMetadataSHA256", v.versionMetadataSHA256.str());
  out.endObject();
}

void write(TextWriter& out, const RuleMatcher& value) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleMatcher::Application>) {
          writeCase(out, "application", [&] { member(out, "bundleIdentifier", c.bundleIdentifier.str()); });
        } else if constexpr (std::is_same_v<T, RuleMatcher::ContentType>) {
          writeCase(out, "contentType", [&] {
            // The optional key comes first here because e sorts before i, though the reader takes
            // identifier first. Writing order follows the bytes of the keys, reading order follows
            // the failures to be reported.
            optionalText(out, "extensionFallback", c.extensionFallback);
            member(out, "identifier", c.identifier.str());
          });
        } else if constexpr (std::is_same_v<T, RuleMatcher::AllFolders>) {
          writeEmptyCase(out, "allFolders");
        } else if constexpr (std::is_same_v<T, RuleMatcher::FolderName>) {
          writeCase(out, "folderName", [&] { member(out, "normalizedName", c.normalizedName.str()); });
        } else {
          writeCase(out, "folderRole", [&] { member(out, "_0", rawValue(c.role)); });
        }
      },
      value.value);
}

void write(TextWriter& out, const RuleIconReference& value) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleIconReference::LibraryIcon>) {
          writeCase(out, "libraryIcon", [&] { member(out, "stringID", c.stringID.str()); });
        } else if constexpr (std::is_same_v<T, RuleIconReference::VerifiedThemeLibraryIcon>) {
          writeCase(out, "verifiedThemeLibraryIcon", [&] {
            // "sha256" precedes "stringID" since h sorts before t, the reverse of the order in
            // which the encoder and the reader name them.
            member(out, "sha256", c.sha256.str());
            member(out, "stringID", c.stringID.str());
          });
        } else if constexpr (std::is_same_v<T, RuleIconReference::ManagedAsset>) {
          writeCase(out, "managedAsset", [&] {
            member(out, "filename", c.filename.str());
            member(out, "sha256", c.sha256.str());
          });
        } else {
          writeCase(out, "themeAsset", [&] {
            numberMember(out, "iconID", c.iconID);
            optionalText(out, "localFilename", c.localFilename);
            member(out, "remoteURL", c.remoteURL.str());
            optionalText(out, "sha256", c.sha256);
            numberMember(out, "themeID", c.themeID);
            member(out, "themeVersion", c.themeVersion.str());
          });
        }
      },
      value.value);
}

void write(TextWriter& out, const RuleRoot& value) {
  out.beginObject();
  // The bytes are turned into base64 here as in the encoder, so both produce the same text. The
  // key comes first because b is the lowest initial among this record's keys.
  if (value.bookmarkData) member(out, "bookmarkData", base64Encode(*value.bookmarkData));
  member(out, "displayName", value.displayName.str());
  member(out, "id", value.id.string());
  out.key("includesHiddenItems");
  out.boolean(value.includesHiddenItems);
  member(out, "path", value.path.str());
  if (value.traversal) member(out, "traversal", rawValue(*value.traversal));
  out.endObject();
}

void write(TextWriter& out, const IconRule& value) {
  out.beginObject();
  // Dates are written as the bare count of milliseconds, a double, and so may have a fraction, as
  // the generated dates do.
  numberMember(out, "createdAt", value.createdAt.millisecondsSince1970);
  out.key("icon");
  write(out, value.icon);
  member(out, "id", value.id.string());
  out.key("isEnabled");
  out.boolean(value.isEnabled);
  // The array is opened once the optional is known to hold a list, so a list with no roots writes
  // [] and an empty optional writes no key at all, just as the encoder does.
  if (value.locations) {
    out.key("locations");
    out.beginArray();
    for (const RuleRoot& root : *value.locations) write(out, root);
    out.endArray();
  }
  out.key("matcher");
  write(out, value.matcher);
  numberMember(out, "modifiedAt", value.modifiedAt.millisecondsSince1970);
  out.key("scopeIDs");
  write(out, value.scopeIDs);
  out.endObject();
}

void write(TextWriter& out, const ThemeAssignment& value) {
  out.beginObject();
  out.key("icon");
  write(out, value.icon);
  member(out, "id", value.id.str());
  out.key("matcher");
  write(out, value.matcher);
  numberMember(out, "priority", value.priority);
  out.endObject();
}

void write(TextWriter& out, const ActiveIconTheme& value) {
  out.beginObject();
  numberMember(out, "activatedAt", value.activatedAt.millisecondsSince1970);
  // Byte order puts capitals before small letters: this key and "assignments" share the prefix
  // "assignment", then M (0x4D) comes before s (0x73). An order that ignores case would still put
  // M first here, but must not be relied on for other keys.
  optionalText(out, "assignmentManifestSHA256", value.assignmentManifestSHA256);
  out.key("assignments");
  out.beginArray();
  for (const ThemeAssignment& a : value.assignments) write(out, a);
  out.endArray();
  numberMember(out, "id", value.id);
  member(out, "name", value.name.str());
  member(out, "version", value.version.str());
  out.endObject();
}

void write(TextWriter& out, const ResolvedRuleSource& value) {
  if (std::holds_alternative<ResolvedRuleSource::ItemOverride>(value.value)) {
    writeEmptyCase(out, "itemOverride");
  } else if (const auto* rule = std::get_if<ResolvedRuleSource::UserRule>(&value.value)) {
    writeCase(out, "userRule", [&] { member(out, "_0", rule->id.string()); });
  } else {
    const auto& theme = std::get<ResolvedRuleSource::Theme>(value.value);
    writeCase(out, "theme", [&] {
      member(out, "assignmentID", theme.assignmentID.str());
      numberMember(out, "themeID", theme.themeID);
      member(out, "version", theme.version.str());
    });
  }
}

void write(TextWriter& out, const ItemIconOverride& value) {
  out.beginObject();
  out.key("icon");
  write(out, value.icon);
  numberMember(out, "modifiedAt", value.modifiedAt.millisecondsSince1970);
  member(out, "pathHint", value.pathHint.str());
  out.key("targetIdentity");
  write(out, value.targetIdentity);
  out.endObject();
}

void write(TextWriter& out, const AppliedTargetStatus& value) {
  // The same index numbers as in the encoder. The std::get calls name the alternative by position,
  // so if one stood under the wrong case it would throw std::bad_variant_access at run time.
  switch (value.value.index()) {
    case 0: writeEmptyCase(out, "active"); break;
    case 1: writeEmptyCase(out, "pendingApply"); break;
    case 2: writeCase(out, "quarantined", [&] { member(out, "message", std::get<2>(value.value).message.str()); }); break;
    case 3: writeCase(out, "failed", [&] { member(out, "message", std::get<3>(value.value).message.str()); }); break;
    default: writeCase(out, "unavailable", [&] { member(out, "message", std::get<4>(value.value).message.str()); }); break;
  }
}

void write(TextWriter& out, const AppliedTargetRecord& value) {
  out.beginObject();
  if (value.applicationGenerationFingerprint) {
    out.key("applicationGenerationFingerprint");
    write(out, *value.applicationGenerationFingerprint);
  }
  out.key("icon");
  write(out, value.icon);
  optionalText(out, "iconServicesIndexEpoch", value.iconServicesIndexEpoch);
  member(out, "pathHint", value.pathHint.str());
  if (value.satisfiedApplicationReapplyRequestGeneration)
    numberMember(out, "satisfiedApplicationReapplyRequestGeneration", *value.satisfiedApplicationReapplyRequestGeneration);
  out.key("source");
  write(out, value.source);
  out.key("status");
  write(out, value.status);
  out.key("targetIdentity");
  write(out, value.targetIdentity);
  out.key("targetKind");
  write(out, value.targetKind);
  numberMember(out, "updatedAt", value.updatedAt.millisecondsSince1970);
  out.endObject();
}


}  // namespace quillet::rules::previous

namespace quillet::rules {
namespace {

using json = nlohmann::json;
using platform::json::DecodingError;

// ---- a generated set ----

class Values : public ::quillet::testing::FieldValues {
 public:
  using FieldValues::FieldValues;
  // Hides the base class's text() and wraps its result in the model's Text. The qualified call is
  // needed, since a plain text() would call this method again without end. string() gives the
  // unwrapped text for members that are std::string.
  Text text() { return Text(FieldValues::text()); }
  std::string string() { return FieldValues::text(); }
  // All sixteen bytes are drawn freely, with no bits fixed to mark a UUID version, so the parser
  // is expected to accept any pattern that string() writes.
  UUID uuid() {
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
    return UUID(bytes);
  }
  UUIDSet uuids() {
    UUIDSet set;
    // Counting down draws the size once, in the initialiser; a call to below() in the condition
    // would draw a new limit on each turn. The sizes run from 0 to 3, so the empty set is covered.
    // The lists of locations and assignments are filled by the same kind of loop.
    for (std::size_t i = below(4); i > 0; --i) set.insert(uuid());
    return set;
  }
  Date date() {
    // Chosen to vary how a double is written: whole and fractional, negative, a very large value,
    // and 4503599627370497, which is 2^52 + 1, where neighbouring doubles lie 1 apart. A writer
    // and an encoder that format numbers differently would be told apart by these.
    static const std::vector<double> dates = {0, 1, -1, 1.5, 1734630000123.0, 1734630000123.25, 1e300, -0.5,
                                              4503599627370497.0};
    return Date{dates[below(dates.size())]};
  }
  // make runs only when a value is wanted, so an empty result uses up one draw and no more.
  // Callers have to name T, as in maybe<Text>, because it cannot be deduced from a lambda through
  // std::function.
  template <class T>
  std::optional<T> maybe(const std::function<T()>& make) {
    if (chance()) return std::nullopt;
    return make();
  }

  RuleTargetIdentity identity() {
    if (chance()) return RuleTargetIdentity::application(text());
    // C++ leaves the order in which function arguments are evaluated to the compiler, so one seed
    // may give different identities with different compilers. The comparison does not depend on
    // it, since both codecs are given the same finished value.
    return RuleTargetIdentity::fileSystem(integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(),
                                          integer<std::int64_t>(), integer<std::uint32_t>());
  }
  RuleTargetKind kind() {
    switch (below(3)) {
      case 0: return RuleTargetKind{RuleTargetKind::Application{text(), text()}};
      case 1: return RuleTargetKind{RuleTargetKind::File{maybe<Text>([&] { return text(); }), text()}};
      default: {
        RuleTargetKind::Folder folder;
        folder.normalizedName = text();
        // Two draws: the first decides whether there is a role, the second which of two it is.
        // Folders with and without the key are both generated this way.
        if (chance()) folder.role = chance() ? FolderRole::home : FolderRole::userApplications;
        return RuleTargetKind{folder};
      }
    }
  }
  ApplicationGenerationFingerprint fingerprint() {
    ApplicationGenerationFingerprint v;
    v.deviceID = integer<std::uint64_t>();
    v.inode = integer<std::uint64_t>();
    v.birthTimeSeconds = integer<std::int64_t>();
    v.birthTimeNanoseconds = integer<std::int64_t>();
    v.infoPlistDeviceID = integer<std::uint64_t>();
    v.infoPlistInode = integer<std::uint64_t>();
    v.infoPlistModificationTimeSeconds = integer<std::int64_t>();
    v.infoPlistModificationTimeNanoseconds = integer<std::int64_t>();
    v.versionMetadataSHA256 = text();
    return v;
  }
  RuleTarget target() {
    RuleTarget v;
    v.identity = identity();
    // These paths exercise the conversion to a file URL and back: the bare root, a non-ASCII
    // letter, a space, and # and ?, which have a meaning in URLs. "/tmp/%20" contains a literal
    // percent sign, which would come back as a space if the conversion failed to escape it.
    static const std::vector<std::string> paths = {"/", "/Applications/A.app", "/Users/x/Caf\xc3\xa9/a b#c?d",
                                                   "/tmp/%20"};
    v.url = paths[below(paths.size())];
    v.kind = kind();
    v.scopeIDs = uuids();
    if (chance()) v.applicationGenerationFingerprint = fingerprint();
    return v;
  }
  RuleMatcher matcher() {
    switch (below(5)) {
      case 0: return RuleMatcher::application(text());
      case 1: return RuleMatcher::contentType(text(), maybe<Text>([&] { return text(); }));
      case 2: return RuleMatcher::allFolders();
      case 3: return RuleMatcher::folderName(text());
      default: return RuleMatcher{RuleMatcher::FolderRoleCase{FolderRole::home}};
    }
  }
  RuleIconReference icon() {
    switch (below(4)) {
      case 0: return RuleIconReference::libraryIcon(text());
      case 1: return RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{text(), text()}};
      case 2: return RuleIconReference::managedAsset(text(), text());
      default: {
        RuleIconReference::ThemeAsset c;
        c.themeID = integer<std::int64_t>();
        c.themeVersion = text();
        c.iconID = integer<std::int64_t>();
        c.remoteURL = text();
        c.localFilename = maybe<Text>([&] { return text(); });
        c.sha256 = maybe<Text>([&] { return text(); });
        return RuleIconReference{c};
      }
    }
  }
  RuleRoot root() {
    RuleRoot v;
    v.id = uuid();
    v.displayName = text();
    v.path = text();
    v.bookmarkData = maybe<platform::Bytes>([&] { return bytes(); });
    v.includesHiddenItems = chance();
    if (chance()) v.traversal = chance() ? RuleTraversal::immediate : RuleTraversal::recursive;
    return v;
  }
  IconRule rule() {
    IconRule v;
    v.id = uuid();
    v.matcher = matcher();
    v.icon = icon();
    v.scopeIDs = uuids();
    if (chance()) {
      // emplace() makes the list present before any root is added, so a count of 0 gives a present
      // but empty list. Together with the untaken branch this covers absent, empty and filled.
      v.locations.emplace();
      for (std::size_t i = below(3); i > 0; --i) v.locations->push_back(root());
    }
    v.isEnabled = chance();
    v.createdAt = date();
    v.modifiedAt = date();
    return v;
  }
  ThemeAssignment assignment() { return ThemeAssignment{text(), matcher(), icon(), integer<std::int64_t>()}; }
  ActiveIconTheme theme() {
    ActiveIconTheme v;
    v.id = integer<std::int64_t>();
    v.name = text();
    v.version = text();
    v.assignmentManifestSHA256 = maybe<Text>([&] { return text(); });
    for (std::size_t i = below(3); i > 0; --i) v.assignments.push_back(assignment());
    v.activatedAt = date();
    return v;
  }
  ResolvedRuleSource source() {
    switch (below(3)) {
      case 0: return ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
      case 1: return ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid()}};
      default: return ResolvedRuleSource{ResolvedRuleSource::Theme{integer<std::int64_t>(), text(), text()}};
    }
  }
  ResolvedIconAssignment resolved() { return ResolvedIconAssignment{source(), icon()}; }
  ItemIconOverride itemOverride() { return ItemIconOverride{identity(), text(), icon(), date()}; }
  AppliedTargetStatus status() {
    switch (below(5)) {
      case 0: return AppliedTargetStatus::active();
      case 1: return AppliedTargetStatus::pendingApply();
      case 2: return AppliedTargetStatus::quarantined(text());
      case 3: return AppliedTargetStatus::failed(text());
      default: return AppliedTargetStatus{AppliedTargetStatus::Unavailable{text()}};
    }
  }
  AppliedTargetRecord record() {
    AppliedTargetRecord v;
    v.targetIdentity = identity();
    v.pathHint = text();
    v.targetKind = kind();
    v.source = source();
    v.icon = icon();
    v.status = status();
    v.updatedAt = date();
    if (chance()) v.applicationGenerationFingerprint = fingerprint();
    v.satisfiedApplicationReapplyRequestGeneration = maybe<std::uint64_t>([&] { return integer<std::uint64_t>(); });
    v.iconServicesIndexEpoch = maybe<Text>([&] { return text(); });
    return v;
  }
  WorkspaceDestination destination() {
    return chance() ? WorkspaceDestination::location(text()) : WorkspaceDestination::appearance();
  }
  RuleScanIssue issue() {
    RuleScanIssue v;
    v.id = uuid();
    v.rootID = maybe<UUID>([&] { return uuid(); });
    v.path = maybe<std::string>([&] { return string(); });
    v.applicationBundleIdentifier = maybe<std::string>([&] { return string(); });
    v.message = string();
    return v;
  }

};

// ---- the comparisons ----

// What a reader made of a document: the value's document, or the failure.
template <class T, class Read>
std::string outcome(const json& document, Read&& read) {
  // Both readers' values are turned into text by the same encoder, coding::encode, so two results
  // differ when the readers differ and not because of how they are printed. Only DecodingError is
  // turned into a result; any other exception leaves this function and is not taken for a matching
  // failure.
  try {
    // A new value for each document, so no member left over from an earlier read can hide one that
    // this reader failed to set.
    T value{};
    read(document, value);
    return "value " + platform::json::encode(coding::encode(value));
  } catch (const DecodingError& error) {
    return "failure " + std::to_string(static_cast<int>(error.kind())) + " at " + error.codingPath() + ": " +
           error.what();
  }
}

// Values per record: each value's every document one change away is read by both readers, so a round costs a few
// hundred decodes (about three seconds a record under the sanitizers at this count).
constexpr int kRounds = 20;

// Draws kRounds values of T and checks each in three steps: the encoded documents, the written
// texts, then both readers over the altered documents. A failed ASSERT returns from this function
// alone, so the test goes on to the next record. The ASSERT macros also require that the return
// type stays void.
template <class T>
void compare(const char* name, const std::function<T(Values&)>& make, bool hasWriter) {
  // The name is mixed into the seed, so each record draws its own sequence and repeats it from run
  // to run with the same standard library. Renaming a record in the test therefore changes the
  // values it is tried with.
  Values values(0x5eedULL + std::hash<std::string>{}(name));
  std::size_t documents = 0;
  for (int round = 0; round < kRounds; ++round) {
    const T value = make(values);
    const json before = previous::encode(value);
    const json now = coding::encode(value);
    ASSERT_EQ(platform::json::encode(before), platform::json::encode(now)) << name;
    // The requires test removes this block for types without a previous::write, which would not
    // compile otherwise. RuleTarget, ResolvedIconAssignment, WorkspaceDestination and
    // RuleScanIssue have none and pass hasWriter as false; the flag has to agree with the
    // overloads, as the texts are compared when both hold.
    if constexpr (requires(platform::json::TextWriter& out) { previous::write(out, value); }) {
      if (hasWriter) {
        platform::json::TextWriter a;
        previous::write(a, value);
        platform::json::TextWriter b;
        coding::write(b, value);
        // Held in a variable because it is compared twice: with the previous writer's text, then
        // with the encoded document. The two checks tie all the outputs together, since both
        // encoders were already found equal above.
        const std::string written = b.take();
        ASSERT_EQ(a.take(), written) << name;
        ASSERT_EQ(written, platform::json::encode(now)) << name;
      }
    }
    // One change away, and two members of one object wrong at once (which of them a reader names shows the order
    // in which it checks every pair of keys, in the record and in the records it holds).
    std::vector<json> near = ::quillet::testing::oneChangeAway(now);
    for (json& changed : ::quillet::testing::twoMembersWrong(now)) near.push_back(std::move(changed));
    // The same changes inside every record the value holds in its lists.
    for (json& changed : ::quillet::testing::changedInsideArrays(now)) near.push_back(std::move(changed));
    for (const json& document : near) {
      ++documents;
      // The lambdas are needed because decode is a set of overloads and cannot be passed by name
      // alone. Both readers start at the empty path, so the paths in their failures can be
      // compared as they stand.
      const std::string was = outcome<T>(document, [](const json& j, T& out) { previous::decode(j, "", out); });
      const std::string is = outcome<T>(document, [](const json& j, T& out) { coding::decode(j, "", out); });
      ASSERT_EQ(was, is) << name << ": " << document.dump();
    }
  }
  // Guards against a check that passes because it had nothing to do: if the helpers returned no
  // altered documents, the loop above would compare nothing. With 20 rounds, at least 21 documents
  // must have been read.
  EXPECT_GT(documents, static_cast<std::size_t>(kRounds)) << name;
}

TEST(RuleCodingFieldListTest, EveryRecordAndEnumerationCodesAsItsPreviousCodecDid) {
  // The type is named explicitly because it cannot be deduced from the lambda. The text argument
  // labels failures and feeds the seed, and the last argument says whether the record has text
  // writers to compare.
  compare<RuleTargetIdentity>("RuleTargetIdentity", [](Values& v) { return v.identity(); }, true);
  compare<RuleTargetKind>("RuleTargetKind", [](Values& v) { return v.kind(); }, true);
  compare<ApplicationGenerationFingerprint>("Fingerprint", [](Values& v) { return v.fingerprint(); }, true);
  compare<RuleTarget>("RuleTarget", [](Values& v) { return v.target(); }, false);
  compare<RuleMatcher>("RuleMatcher", [](Values& v) { return v.matcher(); }, true);
  compare<RuleIconReference>("RuleIconReference", [](Values& v) { return v.icon(); }, true);
  compare<RuleRoot>("RuleRoot", [](Values& v) { return v.root(); }, true);
  compare<IconRule>("IconRule", [](Values& v) { return v.rule(); }, true);
  compare<ThemeAssignment>("ThemeAssignment", [](Values& v) { return v.assignment(); }, true);
  compare<ActiveIconTheme>("ActiveIconTheme", [](Values& v) { return v.theme(); }, true);
  compare<ResolvedRuleSource>("ResolvedRuleSource", [](Values& v) { return v.source(); }, true);
  compare<ResolvedIconAssignment>("ResolvedIconAssignment", [](Values& v) { return v.resolved(); }, false);
  compare<ItemIconOverride>("ItemIconOverride", [](Values& v) { return v.itemOverride(); }, true);
  compare<AppliedTargetStatus>("AppliedTargetStatus", [](Values& v) { return v.status(); }, true);
  compare<AppliedTargetRecord>("AppliedTargetRecord", [](Values& v) { return v.record(); }, true);
  compare<WorkspaceDestination>("WorkspaceDestination", [](Values& v) { return v.destination(); }, false);
  compare<RuleScanIssue>("RuleScanIssue", [](Values& v) { return v.issue(); }, false);
}

// A record whose writer lists its keys out of byte order still writes them in byte order, as its document does.
TEST(RuleCodingFieldListTest, TheWriterPutsTheListedKeysInByteOrder) {
  // The fingerprint and the reapply generation are left unset, so the expected text also shows
  // that empty optional members write no key. The epoch is set to put "iconServicesIndexEpoch"
  // right after "icon", the pair in which one key is the prefix of the other.
  AppliedTargetRecord record;
  record.targetIdentity = RuleTargetIdentity::application("com.example.App");
  record.pathHint = "/Applications/App.app";
  record.targetKind = RuleTargetKind{RuleTargetKind::Application{"com.example.App", "App"}};
  record.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
  record.icon = RuleIconReference::libraryIcon("icon");
  record.status = AppliedTargetStatus::active();
  record.updatedAt = Date{1.5};
  record.iconServicesIndexEpoch = Text("epoch");
  platform::json::TextWriter out;
  coding::write(out, record);
  // Compared as exact text, not as parsed JSON, because parsing would hide the order of the keys.
  // The slashes of the path are expected in escaped form, \/, and the date as 1.5 with its
  // fraction kept.
  EXPECT_EQ(out.take(),
            R"({"icon":{"libraryIcon":{"stringID":"icon"}},"iconServicesIndexEpoch":"epoch",)"
            R"("pathHint":"\/Applications\/App.app","source":{"itemOverride":{}},"status":{"active":{}},)"
            R"("targetIdentity":{"application":{"bundleIdentifier":"com.example.App"}},)"
            R"("targetKind":{"application":{"bundleIdentifier":"com.example.App","displayName":"App"}},)"
            R"("updatedAt":1.5})");
}

}  // namespace
}  // namespace quillet::rules
