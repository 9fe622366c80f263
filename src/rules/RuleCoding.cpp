/*
 * Turns the rule model into JSON and back, with two written forms: a json document value and
 * compact text sent straight to a TextWriter. Scalars and text enumerations have converters
 * written by hand, while a record or a payload case has one describeFields list that serves
 * encoding, writing and decoding alike. Enumerations with payloads add an array of case names
 * beside those lists. The functions of namespace coding at the end forward to these converters and
 * lists. Decoders throw on bad input and pass the coding path along, so the error can tell where
 * in the document the value stood.
 */
#include "rules/RuleCoding.h"

#include <cmath>
#include <limits>

#include "platform/FileURL.h"
#include "platform/JsonFields.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::rules::coding {

namespace {

using Kind = DecodingError::Kind;

// Never returns, so a decoder can test the JSON type first and read the value on the next line
// without an else branch. If it returned, get and get_ref would run on a value of the wrong type.
[[noreturn]] void mismatch(const CodingPath& path, const char* expected) { platform::json::typeMismatch(path, expected); }

// For a value whose JSON type is right but whose content is not, such as a string that is no UUID;
// mismatch covers the wrong type. If this returned, the decoders would go on to dereference an
// empty optional.
[[noreturn]] void corrupted(const CodingPath& path, const std::string& description) {
  platform::json::dataCorrupted(path, description);
}

}  // namespace

// Accepts text that can only name an entry directly inside a folder: "a.png" and "..." pass, while
// "", "a/b", "a/", "." and ".." do not. It looks at the text alone and never at the disk, so a
// true result does not mean that the file exists.
bool isPlainFileName(std::string_view text) {
  if (text.empty()) return false;
  // The last path component of a path that holds a "/" is never the whole text (and "/" alone names no file).
  if (text.find('/') != std::string_view::npos) return false;
  return text != "." && text != "..";
}

// ---- Scalars ----

json encodeDate(const Date& date) { return json(date.millisecondsSince1970); }
json encodeUUID(const UUID& uuid) { return json(uuid.string()); }
// Lists the ids in the set's own iteration order, as the TextWriter overload of write at the end
// does. Both must keep the same order, or the two forms of one set would differ.
json encodeUUIDSet(const UUIDSet& set) {
  json array = json::array();
  for (const UUID& id : set) array.push_back(id.string());
  return array;
}

// Takes integers as well as fractions, since is_number covers both and get<double> converts them:
// 1500 and 1500.0 both give 1.5 seconds after 1970. A number inside quotes is a type mismatch.
void decode(const json& j, const CodingPath& path, Date& out) {
  if (!j.is_number()) mismatch(path, "a number");
  out.millisecondsSince1970 = j.get<double>();
}

// The string test has to come before get_ref, which throws the library's own exception on another
// type instead of a DecodingError. out is assigned last, so a failed read leaves it as it was.
void decode(const json& j, const CodingPath& path, UUID& out) {
  if (!j.is_string()) mismatch(path, "String");
  auto parsed = UUID::parse(j.get_ref<const std::string&>());
  if (!parsed) corrupted(path, "Attempted to decode UUID from invalid UUID string.");
  out = *parsed;
}

// Reads a plain list first and builds the set from it only once that has succeeded; if an element
// throws, out keeps its old value.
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

// Two failures are kept apart: a value that is not a string is a type mismatch, while a string
// that names no role is corrupted data, with the offending text in the message. There is no
// fallback role, so a document holding an unknown name fails here instead of being read with
// another meaning. The two decoders below follow the same steps.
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

}  // namespace quillet::rules::coding

// ---- The field lists ----
//
// Each record's fields, once, in the order its reader checks them; the document value, the compact text (keys in
// byte order) and the reader all follow the list (platform/JsonFields.h). The converters of the values with a
// shape of their own (text, UUIDs, dates, UUID sets, text enumerations, enumerations with payloads) come first.

namespace quillet::rules {

using json = nlohmann::json;
using platform::json::FieldsOf;
using platform::json::TextWriter;
namespace fields = platform::json::fields;

// From here on the converters come in pairs: jsonOf builds a document value and writeJson sends
// the same value to the writer as text. Change both halves of a pair together, or the two forms
// stop agreeing.
json jsonOf(const Text& value) { return json(value.str()); }
void writeJson(TextWriter& out, const Text& value) { out.string(value.str()); }
json jsonOf(const UUID& value) { return coding::encodeUUID(value); }
void writeJson(TextWriter& out, const UUID& value) { out.string(value.string()); }
json jsonOf(const UUIDSet& value) { return coding::encodeUUIDSet(value); }
void writeJson(TextWriter& out, const UUIDSet& value) { coding::write(out, value); }
json jsonOf(const Date& value) { return coding::encodeDate(value); }
// The number is the same double, in milliseconds, that encodeDate puts into the document value;
// decode reads it back without scaling.
void writeJson(TextWriter& out, const Date& value) { out.number(value.millisecondsSince1970); }
json jsonOf(FolderRole value) { return coding::encode(value); }
void writeJson(TextWriter& out, FolderRole value) { out.string(rawValue(value)); }
json jsonOf(RuleTraversal value) { return coding::encode(value); }
void writeJson(TextWriter& out, RuleTraversal value) { out.string(rawValue(value)); }
json jsonOf(AppearanceDestination value) { return coding::encode(value); }
void writeJson(TextWriter& out, AppearanceDestination value) { out.string(rawValue(value)); }

// A target's item: its path, stored as a file URL.
struct FileURLShape {
  static json toJson(const std::string& path) { return json(platform::fileURLString(path)); }
  static void write(TextWriter& out, const std::string& path) { out.string(platform::fileURLString(path)); }
  // Undoes toJson and write: in memory the item stays a plain path, and only the JSON holds a URL.
  // A string that pathFromFileURL cannot turn into a path is corrupted data, and out is then left
  // unchanged.
  static void decode(const json& j, const coding::CodingPath& path, std::string& out) {
    std::string url;
    coding::decode(j, path, url);
    auto filePath = platform::pathFromFileURL(url);
    if (!filePath) platform::json::dataCorrupted(path, "Invalid URL string.");
    out = *filePath;
  }
};

// ---- enumerations with payloads: the case records, then the names of the cases in the variant's order ----

template <FieldsOf<RuleTargetIdentity::Application> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // The string is the JSON key and the member only its source, so a member can be renamed freely
  // while a changed key alters the stored form. Self is a template parameter so that one list can
  // take a const value to write and a mutable one to fill.
  field("bundleIdentifier", v.bundleIdentifier);
}
// An inode number is unique only within its device and can be used again after a deletion, which
// is why the birth time travels with the pair. A part left out of this list would be lost on every
// round trip.
template <FieldsOf<RuleTargetIdentity::FileSystem> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("deviceID", v.deviceID);
  field("inode", v.inode);
  // Seconds and nanoseconds stay under separate keys. Joined into one count of nanoseconds since
  // 1970 they would need 19 digits, and a double keeps only about 15 exactly.
  field("birthTimeSeconds", v.birthTimeSeconds);
  field("birthTimeNanoseconds", v.birthTimeNanoseconds);
  field("fileType", v.fileType);
}
// Position ties a name to its alternative: an identity holding the second one, FileSystem, is
// stored as "fileSystem". A new alternative needs its name at the same index and a larger array
// size, because an entry left out of the braces becomes a null pointer without a compile error.
constexpr std::array<const char*, 2> kTargetIdentityCases = {"application", "fileSystem"};

template <FieldsOf<RuleTargetKind::Application> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("bundleIdentifier", v.bundleIdentifier);
  field("displayName", v.displayName);
}
template <FieldsOf<RuleTargetKind::File> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("contentTypeIdentifier", v.contentTypeIdentifier);
  field("filenameExtension", v.filenameExtension);
}
template <FieldsOf<RuleTargetKind::Folder> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("normalizedName", v.normalizedName);
  field("role", v.role);
}
// Swapping two names here would still compile, but files would be stored as folders, and documents
// already written would be read as the wrong kind.
constexpr std::array<const char*, 3> kTargetKindCases = {"application", "file", "folder"};

template <FieldsOf<RuleMatcher::Application> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("bundleIdentifier", v.bundleIdentifier);
}
template <FieldsOf<RuleMatcher::ContentType> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identifier", v.identifier);
  field("extensionFallback", v.extensionFallback);
}
// The empty list means that the case carries no payload; its name in kMatcherCases says
// everything.
template <FieldsOf<RuleMatcher::AllFolders> Self, class Field>
void describeFields(Self&, Field&&) {}
template <FieldsOf<RuleMatcher::FolderName> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("normalizedName", v.normalizedName);
}
template <FieldsOf<RuleMatcher::FolderRoleCase> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // The key is "_0", not the member's name role. Putting "role" here to match the member would
  // make the reader look for a key that stored documents do not have.
  field("_0", v.role);
}
constexpr std::array<const char*, 5> kMatcherCases = {"application", "contentType", "allFolders", "folderName",
                                                      "folderRole"};

template <FieldsOf<RuleIconReference::LibraryIcon> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("stringID", v.stringID);
}
// Has the stringID of LibraryIcon and a digest besides. The two are told apart by the case name,
// not by whether sha256 is there.
template <FieldsOf<RuleIconReference::VerifiedThemeLibraryIcon> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("stringID", v.stringID);
  field("sha256", v.sha256);
}
template <FieldsOf<RuleIconReference::ManagedAsset> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("filename", v.filename);
  field("sha256", v.sha256);
}
// The theme's version goes under "themeVersion" here but under "version" in
// ResolvedRuleSource::Theme below. The two lists are separate formats, so a key changed in one
// does not carry over to the other.
template <FieldsOf<RuleIconReference::ThemeAsset> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("themeID", v.themeID);
  field("themeVersion", v.themeVersion);
  field("iconID", v.iconID);
  field("remoteURL", v.remoteURL);
  field("localFilename", v.localFilename);
  field("sha256", v.sha256);
}
constexpr std::array<const char*, 4> kIconReferenceCases = {"libraryIcon", "verifiedThemeLibraryIcon", "managedAsset",
                                                            "themeAsset"};

template <FieldsOf<ResolvedRuleSource::ItemOverride> Self, class Field>
void describeFields(Self&, Field&&) {}
// The rule's id is stored under "_0", while the Theme case below names each of its parts.
template <FieldsOf<ResolvedRuleSource::UserRule> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("_0", v.id);
}
template <FieldsOf<ResolvedRuleSource::Theme> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("themeID", v.themeID);
  field("version", v.version);
  field("assignmentID", v.assignmentID);
}
constexpr std::array<const char*, 3> kRuleSourceCases = {"itemOverride", "userRule", "theme"};

template <FieldsOf<AppliedTargetStatus::Active> Self, class Field>
void describeFields(Self&, Field&&) {}
template <FieldsOf<AppliedTargetStatus::PendingApply> Self, class Field>
void describeFields(Self&, Field&&) {}
// This case and the next two have the same single field, yet each needs its own overload because
// the list is chosen by the alternative's type. In the JSON only the case name separates a
// quarantined target from a failed or unavailable one.
template <FieldsOf<AppliedTargetStatus::Quarantined> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("message", v.message);
}
template <FieldsOf<AppliedTargetStatus::Failed> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("message", v.message);
}
template <FieldsOf<AppliedTargetStatus::Unavailable> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("message", v.message);
}
constexpr std::array<const char*, 5> kTargetStatusCases = {"active", "pendingApply", "quarantined", "failed",
                                                           "unavailable"};

// Both destinations keep their payload under "_0", so the case name has to decide how it is read:
// as free text for a location, or as one of the known raw values for an appearance.
template <FieldsOf<WorkspaceDestination::Location> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("_0", v.text);
}
template <FieldsOf<WorkspaceDestination::Appearance> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("_0", v.destination);
}
constexpr std::array<const char*, 2> kDestinationCases = {"location", "appearance"};

// The three converters of each enumeration with payloads.
#define QUILLET_RULE_CASES(Type, names)                                                                    \
  json jsonOf(const Type& value) { return fields::casesJson(value.value, names); }                        \
  void writeJson(TextWriter& out, const Type& value) { fields::writeCases(out, value.value, names); }     \
  void decodeCases(const json& j, const coding::CodingPath& path, Type& out) {                            \
    fields::decodeCases(j, path, names, out.value);                                                       \
  }
// Each line must pair a type with its own names. kMatcherCases and kTargetStatusCases are both
// arrays of five strings, so the compiler cannot tell when one stands in for the other. The three
// functions made here are what the macro in namespace coding forwards to.
QUILLET_RULE_CASES(RuleTargetIdentity, kTargetIdentityCases)
QUILLET_RULE_CASES(RuleTargetKind, kTargetKindCases)
QUILLET_RULE_CASES(RuleMatcher, kMatcherCases)
QUILLET_RULE_CASES(RuleIconReference, kIconReferenceCases)
QUILLET_RULE_CASES(ResolvedRuleSource, kRuleSourceCases)
QUILLET_RULE_CASES(AppliedTargetStatus, kTargetStatusCases)
QUILLET_RULE_CASES(WorkspaceDestination, kDestinationCases)
#undef QUILLET_RULE_CASES

// ---- records ----

template <FieldsOf<ApplicationGenerationFingerprint> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // Covers the bundle itself and its Info.plist: device, inode and birth time for the first,
  // device, inode and modification time for the second. An edit of the plist in place keeps the
  // inode but moves the modification time, so both are stored.
  field("deviceID", v.deviceID);
  field("inode", v.inode);
  field("birthTimeSeconds", v.birthTimeSeconds);
  field("birthTimeNanoseconds", v.birthTimeNanoseconds);
  field("infoPlistDeviceID", v.infoPlistDeviceID);
  field("infoPlistInode", v.infoPlistInode);
  field("infoPlistModificationTimeSeconds", v.infoPlistModificationTimeSeconds);
  field("infoPlistModificationTimeNanoseconds", v.infoPlistModificationTimeNanoseconds);
  field("versionMetadataSHA256", v.versionMetadataSHA256);
}

template <FieldsOf<RuleTarget> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identity", v.identity);
  // The member is a plain string, so the shape is what makes it a file URL in the JSON. Without it
  // the bare path would be written, and the reader would no longer convert stored URLs back into
  // paths.
  field("url", v.url, FileURLShape{});
  field("kind", v.kind);
  field("scopeIDs", v.scopeIDs);
  field("applicationGenerationFingerprint", v.applicationGenerationFingerprint);
}

template <FieldsOf<RuleRoot> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("displayName", v.displayName);
  // Has no FileURLShape, unlike the url of RuleTarget, so the path is stored in the form of its
  // own type.
  field("path", v.path);
  field("bookmarkData", v.bookmarkData);
  field("includesHiddenItems", v.includesHiddenItems);
  field("traversal", v.traversal);
}

template <FieldsOf<IconRule> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("matcher", v.matcher);
  field("icon", v.icon);
  field("scopeIDs", v.scopeIDs);
  field("locations", v.locations);
  field("isEnabled", v.isEnabled);
  field("createdAt", v.createdAt);
  field("modifiedAt", v.modifiedAt);
}

template <FieldsOf<ThemeAssignment> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // This order is the order of checking: if both id and priority are bad, the error is about id.
  // The compact text sorts the keys instead, giving icon, id, matcher, priority, so moving a line
  // here changes which error comes first but not that text.
  field("id", v.id);
  field("matcher", v.matcher);
  field("icon", v.icon);
  field("priority", v.priority);
}

template <FieldsOf<ActiveIconTheme> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("name", v.name);
  field("version", v.version);
  field("assignmentManifestSHA256", v.assignmentManifestSHA256);
  // Each element goes through the ThemeAssignment list above, so a field added there also changes
  // the stored form of a theme.
  field("assignments", v.assignments);
  field("activatedAt", v.activatedAt);
}

template <FieldsOf<ResolvedIconAssignment> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("source", v.source);
  field("icon", v.icon);
}

template <FieldsOf<ItemIconOverride> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("targetIdentity", v.targetIdentity);
  // A hint is stored as its own type gives it, not as a file URL; the same holds in
  // AppliedTargetRecord.
  field("pathHint", v.pathHint);
  field("icon", v.icon);
  field("modifiedAt", v.modifiedAt);
}

template <FieldsOf<AppliedTargetRecord> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("targetIdentity", v.targetIdentity);
  field("pathHint", v.pathHint);
  field("targetKind", v.targetKind);
  // Source and icon lie flat in this record, whereas ResolvedIconAssignment groups the same two in
  // an object of its own.
  field("source", v.source);
  field("icon", v.icon);
  field("status", v.status);
  field("updatedAt", v.updatedAt);
  field("applicationGenerationFingerprint", v.applicationGenerationFingerprint);
  field("satisfiedApplicationReapplyRequestGeneration", v.satisfiedApplicationReapplyRequestGeneration);
  field("iconServicesIndexEpoch", v.iconServicesIndexEpoch);
}

template <FieldsOf<RuleScanIssue> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("rootID", v.rootID);
  field("path", v.path);
  field("applicationBundleIdentifier", v.applicationBundleIdentifier);
  field("message", v.message);
}

}  // namespace quillet::rules

// ---- The public encoders, writers and readers, each driven by the lists above ----

namespace quillet::rules::coding {

// Gives the converters of namespace quillet::rules their public names. The work stays in jsonOf,
// writeJson and decodeCases, so a change to a case belongs there and not here.
#define QUILLET_RULE_CASE_CODING(Type)                                                              \
  json encode(const Type& value) { return jsonOf(value); }                                         \
  void write(TextWriter& out, const Type& value) { writeJson(out, value); }                        \
  void decode(const json& j, const CodingPath& path, Type& out) { decodeCases(j, path, out); }
QUILLET_RULE_CASE_CODING(RuleTargetIdentity)
QUILLET_RULE_CASE_CODING(RuleTargetKind)
QUILLET_RULE_CASE_CODING(RuleMatcher)
QUILLET_RULE_CASE_CODING(RuleIconReference)
QUILLET_RULE_CASE_CODING(ResolvedRuleSource)
QUILLET_RULE_CASE_CODING(AppliedTargetStatus)
#undef QUILLET_RULE_CASE_CODING

json encode(const WorkspaceDestination& value) { return jsonOf(value); }
// Spelled out by hand because the macro above would also define a write, and this type has only
// encode and decode here.
void decode(const json& j, const CodingPath& path, WorkspaceDestination& out) { decodeCases(j, path, out); }

// Encoding and decoding both walk the record's describeFields list, so a field added to that list
// appears in both without any change here.
#define QUILLET_RULE_RECORD_CODING(Type)                                                                   \
  json encode(const Type& value) { return fields::recordJson(value); }                                    \
  void decode(const json& j, const CodingPath& path, Type& out) { fields::decodeRecord(j, path, out); }
// Kept apart from the macro above because some records have no text writer here: RuleTarget,
// ResolvedIconAssignment and RuleScanIssue use only the first one.
#define QUILLET_RULE_RECORD_WRITER(Type) \
  void write(TextWriter& out, const Type& value) { fields::writeRecord(out, value); }
QUILLET_RULE_RECORD_CODING(ApplicationGenerationFingerprint)
QUILLET_RULE_RECORD_WRITER(ApplicationGenerationFingerprint)
QUILLET_RULE_RECORD_CODING(RuleTarget)
QUILLET_RULE_RECORD_CODING(RuleRoot)
QUILLET_RULE_RECORD_WRITER(RuleRoot)
QUILLET_RULE_RECORD_CODING(IconRule)
QUILLET_RULE_RECORD_WRITER(IconRule)
QUILLET_RULE_RECORD_CODING(ThemeAssignment)
QUILLET_RULE_RECORD_WRITER(ThemeAssignment)
QUILLET_RULE_RECORD_CODING(ActiveIconTheme)
QUILLET_RULE_RECORD_WRITER(ActiveIconTheme)
QUILLET_RULE_RECORD_CODING(ResolvedIconAssignment)
QUILLET_RULE_RECORD_CODING(ItemIconOverride)
QUILLET_RULE_RECORD_WRITER(ItemIconOverride)
QUILLET_RULE_RECORD_CODING(AppliedTargetRecord)
QUILLET_RULE_RECORD_WRITER(AppliedTargetRecord)
QUILLET_RULE_RECORD_CODING(RuleScanIssue)
#undef QUILLET_RULE_RECORD_CODING
#undef QUILLET_RULE_RECORD_WRITER

void write(TextWriter& out, const UUIDSet& value) {
  // Streams the ids without building a json array first. An empty set still gives an empty array,
  // since the begin and end calls do not depend on the loop.
  out.beginArray();
  for (const UUID& id : value) out.string(id.string());
  out.endArray();
}

}  // namespace quillet::rules::coding
