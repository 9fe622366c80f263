/*
 * Converts the Finder icon records to and from JSON and checks that an application context belongs
 * to the item it is stored with. Each describeFields overload names a record's members once, and
 * both directions use that list, so a key cannot differ between writing and reading. A loaded
 * state is encoded inside an envelope, while decodeStoredState returns the envelope itself, with
 * its kind and both optional payloads, rather than a loaded state.
 */
#include "finder/FinderIconRecords.h"

#include "platform/LowercaseHex.h"

#include "finder/FinderIconStoreError.h"
#include "finder/FinderItemIdentityFields.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "rules/RuleCoding.h"

namespace quillet::finder {

using nlohmann::json;

bool isHex64(std::string_view text) { return platform::isLowercaseHexDigest(text); }

// Each failed check gives the same invalidBackup error, so a caller cannot tell from it which rule
// was broken.
void FinderIconApplicationContext::validate(const std::optional<FinderIconApplicationContext>& context,
                                            const FinderItemIdentity& identity) {
  if (!context) return;
  const auto invalid = [] { return FinderIconStoreError(FinderIconStoreError::Kind::invalidBackup); };
  const std::string& bundle = context->bundleIdentifier;
  if (bundle.empty() || bundle.size() > 255) throw invalid();
  // The ranges are spelled out so that the result does not depend on the locale, and bytes outside
  // ASCII are refused. For example, "com.example.App_2" passes, while "com.example/App" stops at
  // the slash.
  for (char c : bundle) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) throw invalid();
  }
  const rules::ApplicationGenerationFingerprint& g = context->generation;
  if (!isHex64(g.versionMetadataSHA256.str())) throw invalid();
  if (identity.fileType != kFileTypeDirectory) throw invalid();
  // The identity holds nothing to compare these two values with, so they are only required to be
  // nonzero.
  if (g.infoPlistDeviceID == 0 || g.infoPlistInode == 0) throw invalid();
  // A file system may reuse an inode number after a folder is deleted, so the birth time has to
  // agree as well as the device and inode.
  if (g.deviceID != identity.deviceID || g.inode != identity.inode || g.birthTimeSeconds != identity.birthTimeSeconds ||
      g.birthTimeNanoseconds != identity.birthTimeNanoseconds) {
    throw invalid();
  }
}

// This accessor and the two after it return references into the held record, valid only while this
// state lives and its value is not replaced.
const std::string& FinderIconLoadedState::targetPath() const {
  return isBackup() ? backup().targetPath : receipt().targetPath;
}
const FinderItemIdentity& FinderIconLoadedState::identity() const {
  return isBackup() ? backup().identity : receipt().identity;
}
const std::optional<FinderIconApplicationContext>& FinderIconLoadedState::applicationContext() const {
  return isBackup() ? backup().applicationContext : receipt().applicationContext;
}
FinderIconLoadedState FinderIconLoadedState::retargeted(const std::string& newTargetPath) const {
  FinderIconLoadedState copy = *this;
  // Both alternatives have a targetPath member, so one generic lambda serves whichever is held.
  // The identity and context keep their old values, and the original state is untouched.
  std::visit([&](auto& payload) { payload.targetPath = newTargetPath; }, copy.value);
  return copy;
}

// ---- the field lists ----
//
// Each record's fields, once, in the order its reader checks them; the document value and the reader follow the
// list (platform/JsonFields.h). The reader throws platform::json::DecodingError, which the public decoders below
// give as coding::DecodingError.
namespace {
namespace reader = platform::json;
using reader::CodingPath;
using reader::FieldsOf;

// An application's generation, in the rule records' form.
struct GenerationShape {
  static json toJson(const rules::ApplicationGenerationFingerprint& value) { return rules::coding::encode(value); }
  static void write(reader::TextWriter& out, const rules::ApplicationGenerationFingerprint& value) {
    rules::coding::write(out, value);
  }
  static void decode(const json& j, const CodingPath& path, rules::ApplicationGenerationFingerprint& out) {
    rules::coding::decode(j, path, out);
  }
};

}  // namespace

// The kind of a stored state, by name.
json jsonOf(FinderIconStoredStateKind kind) {
  // These strings are the stored form, matched exactly by decode below; changing one would make
  // existing files unreadable. A new enumerator would be written as "completedRestore" until it
  // gets its own branch.
  return json(kind == FinderIconStoredStateKind::backup ? "backup" : "completedRestore");
}
void decode(const json& j, const CodingPath& path, FinderIconStoredStateKind& out) {
  std::string kind;
  reader::decode(j, path, kind);
  if (kind == "backup") {
    out = FinderIconStoredStateKind::backup;
  } else if (kind == "completedRestore") {
    out = FinderIconStoredStateKind::completedRestore;
  } else {
    // An unknown name is an error rather than a default, so such a file is never taken for a
    // backup.
    reader::dataCorrupted(path, "unknown kind " + kind);
  }
}

template <FieldsOf<FinderIconApplicationContext> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("bundleIdentifier", v.bundleIdentifier);
  // The generation is given an explicit shape because its JSON form is defined by rules::coding,
  // not by a field list here.
  field("generation", v.generation, GenerationShape{});
}

template <FieldsOf<FinderIconBackupRecord> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // This is the record's own version, separate from the envelope's. The transactions treat a value
  // below 2 as a legacy backup, whose ownership of the current icon may need the user's
  // confirmation.
  field("schemaVersion", v.schemaVersion);
  field("targetPath", v.targetPath);
  field("identity", v.identity);
  field("hadCustomIcon", v.hadCustomIcon);
  field("originalIconPNG", v.originalIconPNG);
  field("applicationContext", v.applicationContext);
  // This digest and pendingApply work as a pair. Before an icon is changed, markPendingApply
  // clears the digest and sets the mark on a version 2 record; a finished apply stores the new
  // digest and clears the mark.
  field("installedIconPixelSHA256", v.installedIconPixelSHA256);
  field("pendingApply", v.pendingApply);
}

template <FieldsOf<FinderIconRestoreReceipt> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("targetPath", v.targetPath);
  field("identity", v.identity);
  field("restoredHadCustomIcon", v.restoredHadCustomIcon);
  // restorePreimage compares this digest of the PNG bytes only when the receipt has no pixel
  // digest. The receipts it writes itself never set this field.
  field("restoredIconSHA256", v.restoredIconSHA256);
  field("restoredIconPixelSHA256", v.restoredIconPixelSHA256);
  field("applicationContext", v.applicationContext);
}

// The envelope: the format tag, the schema version, the kind and its payload.
template <FieldsOf<FinderIconStoredState> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("format", v.format);
  field("schemaVersion", v.schemaVersion);
  field("kind", v.kind);
  field("backup", v.backup);
  field("completedRestore", v.completedRestore);
}

template <FieldsOf<StoredStateSchemaProbe> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // The probe names only the tag and the version, so a caller can learn the schema before it
  // decodes a payload.
  field("format", v.format);
  field("schemaVersion", v.schemaVersion);
}


namespace coding {

namespace {

// One value read by the platform's reader, its failure given as this codec's error (with the path).
template <class T>
T decoded(const json& j) {
  return reader::reportedAs<DecodingError>([&] { return reader::decodeValue<T>(j); });
}

}  // namespace

json encode(const FinderItemIdentity& value) { return reader::fields::recordJson(value); }
json encode(const FinderIconApplicationContext& value) { return reader::fields::recordJson(value); }
json encode(const FinderIconBackupRecord& value) { return reader::fields::recordJson(value); }
json encode(const FinderIconRestoreReceipt& value) { return reader::fields::recordJson(value); }

json encode(const FinderIconLoadedState& state) {
  FinderIconStoredState stored;
  stored.format = kFinderIconStateFormat;
  // The envelope's version is fixed, whatever the record inside carries: a backup with
  // schemaVersion 1 is written as an outer 2 around an inner 1.
  stored.schemaVersion = 2;
  if (state.isBackup()) {
    stored.kind = FinderIconStoredStateKind::backup;
    // Only the payload that matches the kind is filled; the other stays empty.
    stored.backup = state.backup();
  } else {
    stored.kind = FinderIconStoredStateKind::completedRestore;
    stored.completedRestore = state.receipt();
  }
  return reader::fields::recordJson(stored);
}

// These decoders check form, not meaning. decodeContext, for instance, does not call validate,
// which also needs the item's identity.
FinderItemIdentity decodeIdentity(const json& j) { return decoded<FinderItemIdentity>(j); }
FinderIconApplicationContext decodeContext(const json& j) { return decoded<FinderIconApplicationContext>(j); }
FinderIconBackupRecord decodeRecord(const json& j) { return decoded<FinderIconBackupRecord>(j); }
FinderIconRestoreReceipt decodeReceipt(const json& j) { return decoded<FinderIconRestoreReceipt>(j); }
FinderIconStoredState decodeStoredState(const json& j) { return decoded<FinderIconStoredState>(j); }
StoredStateSchemaProbe decodeProbe(const json& j) { return decoded<StoredStateSchemaProbe>(j); }

std::string base64Encode(platform::ByteView bytes) { return reader::base64Encode(bytes); }
std::optional<platform::Bytes> base64Decode(std::string_view text) { return reader::base64Decode(text); }

}  // namespace coding

}  // namespace quillet::finder
