#include "rules/RuleCoding.h"

#include <cmath>
#include <limits>

#include "platform/FileURL.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::rules::coding {

namespace {

using Kind = DecodingError::Kind;
using platform::json::base64Encode;
using platform::json::readCase;

[[noreturn]] void mismatch(const CodingPath& path, const char* expected) { platform::json::typeMismatch(path, expected); }

[[noreturn]] void corrupted(const CodingPath& path, const std::string& description) {
  platform::json::dataCorrupted(path, description);
}

json caseObject(const char* name, json body = json::object()) {
  json j = json::object();
  j[name] = std::move(body);
  return j;
}

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = json(value->str());
}

}  // namespace

bool isPlainFileName(std::string_view text) {
  if (text.empty()) return false;
  // The last path component of a path that holds a "/" is never the whole text (and "/" alone names no file).
  if (text.find('/') != std::string_view::npos) return false;
  return text != "." && text != "..";
}

// ---- Scalars ----

json encodeDate(const Date& date) { return json(date.millisecondsSince1970); }
json encodeUUID(const UUID& uuid) { return json(uuid.string()); }
json encodeUUIDSet(const UUIDSet& set) {
  json array = json::array();
  for (const UUID& id : set) array.push_back(id.string());
  return array;
}

void decode(const json& j, const CodingPath& path, Date& out) {
  if (!j.is_number()) mismatch(path, "a number");
  out.millisecondsSince1970 = j.get<double>();
}

void decode(const json& j, const CodingPath& path, UUID& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto parsed = UUID::parse(j.get_ref<const std::string&>());
  if (!parsed) corrupted(path, "Attempted to decode UUID from invalid UUID string.");
  out = *parsed;
}

void decode(const json& j, const CodingPath& path, UUIDSet& out) {
  std::vector<UUID> list;
  decode(j, path, list);
  out = UUIDSet(list.begin(), list.end());
}

void decode(const json& j, const CodingPath& path, Text& out) {
  if (!j.is_string()) mismatch(path, "String");
  out = Text(j.get<std::string>());
}





// ---- Text enumerations ----

json encode(FolderRole value) { return json(std::string(rawValue(value))); }
json encode(RuleTraversal value) { return json(std::string(rawValue(value))); }
json encode(AppearanceDestination value) { return json(std::string(rawValue(value))); }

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
  if (const auto* app = std::get_if<RuleTargetIdentity::Application>(&value.value)) {
    return caseObject("application", json{{"bundleIdentifier", app->bundleIdentifier.str()}});
  }
  const auto& fs = std::get<RuleTargetIdentity::FileSystem>(value.value);
  return caseObject("fileSystem", json{{"deviceID", fs.deviceID},
                                       {"inode", fs.inode},
                                       {"birthTimeSeconds", fs.birthTimeSeconds},
                                       {"birthTimeNanoseconds", fs.birthTimeNanoseconds},
                                       {"fileType", fs.fileType}});
}

void decode(const json& j, const CodingPath& path, RuleTargetIdentity& out) {
  static constexpr std::array<const char*, 2> names = {"application", "fileSystem"};
  auto [index, body] = readCase(j, path, names);
  const CodingPath p(path, names[index]);
  if (index == 0) {
    RuleTargetIdentity::Application app;
    required(*body, "bundleIdentifier", p, app.bundleIdentifier);
    out.value = std::move(app);
  } else {
    RuleTargetIdentity::FileSystem fs;
    required(*body, "deviceID", p, fs.deviceID);
    required(*body, "inode", p, fs.inode);
    required(*body, "birthTimeSeconds", p, fs.birthTimeSeconds);
    required(*body, "birthTimeNanoseconds", p, fs.birthTimeNanoseconds);
    required(*body, "fileType", p, fs.fileType);
    out.value = fs;
  }
}

json encode(const RuleTargetKind& value) {
  if (const auto* app = std::get_if<RuleTargetKind::Application>(&value.value)) {
    return caseObject("application",
                      json{{"bundleIdentifier", app->bundleIdentifier.str()}, {"displayName", app->displayName.str()}});
  }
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
    required(*body, "bundleIdentifier", p, app.bundleIdentifier);
    required(*body, "displayName", p, app.displayName);
    out.value = std::move(app);
  } else if (index == 1) {
    RuleTargetKind::File file;
    optional(*body, "contentTypeIdentifier", p, file.contentTypeIdentifier);
    required(*body, "filenameExtension", p, file.filenameExtension);
    out.value = std::move(file);
  } else {
    RuleTargetKind::Folder folder;
    required(*body, "normalizedName", p, folder.normalizedName);
    optional(*body, "role", p, folder.role);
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
  expectObject(j, path);
  required(j, "deviceID", path, out.deviceID);
  required(j, "inode", path, out.inode);
  required(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  required(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
  required(j, "infoPlistDeviceID", path, out.infoPlistDeviceID);
  required(j, "infoPlistInode", path, out.infoPlistInode);
  required(j, "infoPlistModificationTimeSeconds", path, out.infoPlistModificationTimeSeconds);
  required(j, "infoPlistModificationTimeNanoseconds", path, out.infoPlistModificationTimeNanoseconds);
  required(j, "versionMetadataSHA256", path, out.versionMetadataSHA256);
}

using platform::fileURLString;
using platform::pathFromFileURL;

json encode(const RuleTarget& value) {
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
  required(j, "identity", path, out.identity);
  std::string url;
  required(j, "url", path, url);
  auto filePath = pathFromFileURL(url);
  if (!filePath) corrupted(CodingPath(path, "url"), "Invalid URL string.");
  out.url = *filePath;
  required(j, "kind", path, out.kind);
  required(j, "scopeIDs", path, out.scopeIDs);
  optional(j, "applicationGenerationFingerprint", path, out.applicationGenerationFingerprint);
}

// ---- Matchers and icon references ----

json encode(const RuleMatcher& value) {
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
  switch (index) {
    case 0: {
      RuleMatcher::Application c;
      required(*body, "bundleIdentifier", p, c.bundleIdentifier);
      out.value = std::move(c);
      break;
    }
    case 1: {
      RuleMatcher::ContentType c;
      required(*body, "identifier", p, c.identifier);
      optional(*body, "extensionFallback", p, c.extensionFallback);
      out.value = std::move(c);
      break;
    }
    case 2: out.value = RuleMatcher::AllFolders{}; break;
    case 3: {
      RuleMatcher::FolderName c;
      required(*body, "normalizedName", p, c.normalizedName);
      out.value = std::move(c);
      break;
    }
    default: {
      RuleMatcher::FolderRoleCase c;
      required(*body, "_0", p, c.role);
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
      required(*body, "stringID", p, c.stringID);
      out.value = std::move(c);
      break;
    }
    case 1: {
      RuleIconReference::VerifiedThemeLibraryIcon c;
      required(*body, "stringID", p, c.stringID);
      required(*body, "sha256", p, c.sha256);
      out.value = std::move(c);
      break;
    }
    case 2: {
      RuleIconReference::ManagedAsset c;
      required(*body, "filename", p, c.filename);
      required(*body, "sha256", p, c.sha256);
      out.value = std::move(c);
      break;
    }
    default: {
      RuleIconReference::ThemeAsset c;
      required(*body, "themeID", p, c.themeID);
      required(*body, "themeVersion", p, c.themeVersion);
      required(*body, "iconID", p, c.iconID);
      required(*body, "remoteURL", p, c.remoteURL);
      optional(*body, "localFilename", p, c.localFilename);
      optional(*body, "sha256", p, c.sha256);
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
  if (value.bookmarkData) j["bookmarkData"] = base64Encode(*value.bookmarkData);
  if (value.traversal) j["traversal"] = encode(*value.traversal);
  return j;
}

void decode(const json& j, const CodingPath& path, RuleRoot& out) {
  expectObject(j, path);
  required(j, "id", path, out.id);
  required(j, "displayName", path, out.displayName);
  required(j, "path", path, out.path);
  optional(j, "bookmarkData", path, out.bookmarkData);
  required(j, "includesHiddenItems", path, out.includesHiddenItems);
  optional(j, "traversal", path, out.traversal);
}

json encode(const IconRule& value) {
  json j{{"id", encodeUUID(value.id)},
         {"matcher", encode(value.matcher)},
         {"icon", encode(value.icon)},
         {"scopeIDs", encodeUUIDSet(value.scopeIDs)},
         {"isEnabled", value.isEnabled},
         {"createdAt", encodeDate(value.createdAt)},
         {"modifiedAt", encodeDate(value.modifiedAt)}};
  if (value.locations) {
    json locations = json::array();
    for (const RuleRoot& root : *value.locations) locations.push_back(encode(root));
    j["locations"] = std::move(locations);
  }
  return j;
}

void decode(const json& j, const CodingPath& path, IconRule& out) {
  expectObject(j, path);
  required(j, "id", path, out.id);
  required(j, "matcher", path, out.matcher);
  required(j, "icon", path, out.icon);
  required(j, "scopeIDs", path, out.scopeIDs);
  optional(j, "locations", path, out.locations);
  required(j, "isEnabled", path, out.isEnabled);
  required(j, "createdAt", path, out.createdAt);
  required(j, "modifiedAt", path, out.modifiedAt);
}

json encode(const ThemeAssignment& value) {
  return json{{"id", value.id.str()},
              {"matcher", encode(value.matcher)},
              {"icon", encode(value.icon)},
              {"priority", value.priority}};
}

void decode(const json& j, const CodingPath& path, ThemeAssignment& out) {
  expectObject(j, path);
  required(j, "id", path, out.id);
  required(j, "matcher", path, out.matcher);
  required(j, "icon", path, out.icon);
  required(j, "priority", path, out.priority);
}

json encode(const ActiveIconTheme& value) {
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
  required(j, "id", path, out.id);
  required(j, "name", path, out.name);
  required(j, "version", path, out.version);
  optional(j, "assignmentManifestSHA256", path, out.assignmentManifestSHA256);
  required(j, "assignments", path, out.assignments);
  required(j, "activatedAt", path, out.activatedAt);
}

// ---- Sources, overrides, the ledger ----

json encode(const ResolvedRuleSource& value) {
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
    required(*body, "_0", p, rule.id);
    out.value = rule;
  } else {
    ResolvedRuleSource::Theme theme;
    required(*body, "themeID", p, theme.themeID);
    required(*body, "version", p, theme.version);
    required(*body, "assignmentID", p, theme.assignmentID);
    out.value = std::move(theme);
  }
}

json encode(const ResolvedIconAssignment& value) {
  return json{{"source", encode(value.source)}, {"icon", encode(value.icon)}};
}

void decode(const json& j, const CodingPath& path, ResolvedIconAssignment& out) {
  expectObject(j, path);
  required(j, "source", path, out.source);
  required(j, "icon", path, out.icon);
}

json encode(const ItemIconOverride& value) {
  return json{{"targetIdentity", encode(value.targetIdentity)},
              {"pathHint", value.pathHint.str()},
              {"icon", encode(value.icon)},
              {"modifiedAt", encodeDate(value.modifiedAt)}};
}

void decode(const json& j, const CodingPath& path, ItemIconOverride& out) {
  expectObject(j, path);
  required(j, "targetIdentity", path, out.targetIdentity);
  required(j, "pathHint", path, out.pathHint);
  required(j, "icon", path, out.icon);
  required(j, "modifiedAt", path, out.modifiedAt);
}

json encode(const AppliedTargetStatus& value) {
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
  if (index >= 2) required(*body, "message", p, message);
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
  if (value.satisfiedApplicationReapplyRequestGeneration)
    j["satisfiedApplicationReapplyRequestGeneration"] = *value.satisfiedApplicationReapplyRequestGeneration;
  put(j, "iconServicesIndexEpoch", value.iconServicesIndexEpoch);
  return j;
}

void decode(const json& j, const CodingPath& path, AppliedTargetRecord& out) {
  expectObject(j, path);
  required(j, "targetIdentity", path, out.targetIdentity);
  required(j, "pathHint", path, out.pathHint);
  required(j, "targetKind", path, out.targetKind);
  required(j, "source", path, out.source);
  required(j, "icon", path, out.icon);
  required(j, "status", path, out.status);
  required(j, "updatedAt", path, out.updatedAt);
  optional(j, "applicationGenerationFingerprint", path, out.applicationGenerationFingerprint);
  optional(j, "satisfiedApplicationReapplyRequestGeneration", path, out.satisfiedApplicationReapplyRequestGeneration);
  optional(j, "iconServicesIndexEpoch", path, out.iconServicesIndexEpoch);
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
    WorkspaceDestination::Location location;
    required(*body, "_0", p, location.text);
    out.value = std::move(location);
  } else {
    WorkspaceDestination::Appearance appearance;
    required(*body, "_0", p, appearance.destination);
    out.value = appearance;
  }
}

json encode(const RuleScanIssue& value) {
  json j{{"id", encodeUUID(value.id)}, {"message", value.message}};
  if (value.rootID) j["rootID"] = encodeUUID(*value.rootID);
  if (value.path) j["path"] = *value.path;
  if (value.applicationBundleIdentifier) j["applicationBundleIdentifier"] = *value.applicationBundleIdentifier;
  return j;
}

void decode(const json& j, const CodingPath& path, RuleScanIssue& out) {
  expectObject(j, path);
  required(j, "id", path, out.id);
  optional(j, "rootID", path, out.rootID);
  optional(j, "path", path, out.path);
  optional(j, "applicationBundleIdentifier", path, out.applicationBundleIdentifier);
  required(j, "message", path, out.message);
}


// ---- Text writers (keys in byte order, as the documents above are written) ----

namespace {

using platform::json::TextWriter;

// An object with one case key whose value is an object; the body writes the case's members.
template <class Body>
void writeCase(TextWriter& out, const char* name, Body&& body) {
  out.beginObject();
  out.key(name);
  out.beginObject();
  body();
  out.endObject();
  out.endObject();
}

void writeEmptyCase(TextWriter& out, const char* name) {
  writeCase(out, name, [] {});
}

void member(TextWriter& out, const char* key, std::string_view text) {
  out.key(key);
  out.string(text);
}

template <class T>
void numberMember(TextWriter& out, const char* key, T value) {
  out.key(key);
  out.number(value);
}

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
  numberMember(out, "createdAt", value.createdAt.millisecondsSince1970);
  out.key("icon");
  write(out, value.icon);
  member(out, "id", value.id.string());
  out.key("isEnabled");
  out.boolean(value.isEnabled);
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

}  // namespace quillet::rules::coding
