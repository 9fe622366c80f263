#include "finder/FinderIconRecords.h"

#include "platform/LowercaseHex.h"

#include "finder/FinderIconStoreError.h"
#include "platform/JsonRecordReader.h"
#include "rules/RuleCoding.h"

namespace quillet::finder {

using nlohmann::json;

bool isHex64(std::string_view text) { return platform::isLowercaseHexDigest(text); }

void FinderIconApplicationContext::validate(const std::optional<FinderIconApplicationContext>& context,
                                            const FinderItemIdentity& identity) {
  if (!context) return;
  const auto invalid = [] { return FinderIconStoreError(FinderIconStoreError::Kind::invalidBackup); };
  const std::string& bundle = context->bundleIdentifier;
  if (bundle.empty() || bundle.size() > 255) throw invalid();
  for (char c : bundle) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) throw invalid();
  }
  const rules::ApplicationGenerationFingerprint& g = context->generation;
  if (!isHex64(g.versionMetadataSHA256.str())) throw invalid();
  if (identity.fileType != kFileTypeDirectory) throw invalid();
  if (g.infoPlistDeviceID == 0 || g.infoPlistInode == 0) throw invalid();
  if (g.deviceID != identity.deviceID || g.inode != identity.inode || g.birthTimeSeconds != identity.birthTimeSeconds ||
      g.birthTimeNanoseconds != identity.birthTimeNanoseconds) {
    throw invalid();
  }
}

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
  std::visit([&](auto& payload) { payload.targetPath = newTargetPath; }, copy.value);
  return copy;
}

// The readers of the stored records, for the platform's record reader (whose templates find them beside the
// types); each throws platform::json::DecodingError. The public decoders below give that as coding::DecodingError.
namespace {
namespace reader = platform::json;
using reader::CodingPath;
}  // namespace

void decode(const json& j, const CodingPath& path, FinderItemIdentity& out) {
  reader::expectObject(j, path);
  reader::required(j, "deviceID", path, out.deviceID);
  reader::required(j, "inode", path, out.inode);
  reader::required(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  reader::required(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
  reader::required(j, "fileType", path, out.fileType);
}

void decode(const json& j, const CodingPath& path, FinderIconApplicationContext& out) {
  reader::expectObject(j, path);
  reader::required(j, "bundleIdentifier", path, out.bundleIdentifier);
  reader::required(j, "generation", path, out.generation);
}

void decode(const json& j, const CodingPath& path, FinderIconBackupRecord& out) {
  reader::expectObject(j, path);
  reader::required(j, "schemaVersion", path, out.schemaVersion);
  reader::required(j, "targetPath", path, out.targetPath);
  reader::required(j, "identity", path, out.identity);
  reader::required(j, "hadCustomIcon", path, out.hadCustomIcon);
  reader::optional(j, "originalIconPNG", path, out.originalIconPNG);
  reader::optional(j, "applicationContext", path, out.applicationContext);
  reader::optional(j, "installedIconPixelSHA256", path, out.installedIconPixelSHA256);
  reader::optional(j, "pendingApply", path, out.pendingApply);
}

void decode(const json& j, const CodingPath& path, FinderIconRestoreReceipt& out) {
  reader::expectObject(j, path);
  reader::required(j, "targetPath", path, out.targetPath);
  reader::required(j, "identity", path, out.identity);
  reader::required(j, "restoredHadCustomIcon", path, out.restoredHadCustomIcon);
  reader::optional(j, "restoredIconSHA256", path, out.restoredIconSHA256);
  reader::optional(j, "restoredIconPixelSHA256", path, out.restoredIconPixelSHA256);
  reader::optional(j, "applicationContext", path, out.applicationContext);
}

void decode(const json& j, const CodingPath& path, FinderIconStoredState& out) {
  reader::expectObject(j, path);
  reader::required(j, "format", path, out.format);
  reader::required(j, "schemaVersion", path, out.schemaVersion);
  const std::string kind = reader::required<std::string>(j, "kind", path);
  if (kind == "backup") {
    out.kind = FinderIconStoredStateKind::backup;
  } else if (kind == "completedRestore") {
    out.kind = FinderIconStoredStateKind::completedRestore;
  } else {
    reader::dataCorrupted(CodingPath(path, "kind"), "unknown kind " + kind);
  }
  reader::optional(j, "backup", path, out.backup);
  reader::optional(j, "completedRestore", path, out.completedRestore);
}

void decode(const json& j, const CodingPath& path, StoredStateSchemaProbe& out) {
  reader::expectObject(j, path);
  reader::optional(j, "format", path, out.format);
  reader::optional(j, "schemaVersion", path, out.schemaVersion);
}

namespace coding {

namespace {

// One value read by the platform's reader, its failure given as this codec's error (with the path).
template <class T>
T decoded(const json& j) {
  return reader::reportedAs<DecodingError>([&] { return reader::decodeValue<T>(j); });
}

}  // namespace

json encode(const FinderItemIdentity& value) {
  return json{{"deviceID", value.deviceID},
              {"inode", value.inode},
              {"birthTimeSeconds", value.birthTimeSeconds},
              {"birthTimeNanoseconds", value.birthTimeNanoseconds},
              {"fileType", value.fileType}};
}

json encode(const FinderIconApplicationContext& value) {
  return json{{"bundleIdentifier", value.bundleIdentifier}, {"generation", rules::coding::encode(value.generation)}};
}

json encode(const FinderIconBackupRecord& value) {
  json j{{"schemaVersion", value.schemaVersion},
         {"targetPath", value.targetPath},
         {"identity", encode(value.identity)},
         {"hadCustomIcon", value.hadCustomIcon}};
  if (value.originalIconPNG) j["originalIconPNG"] = base64Encode(*value.originalIconPNG);
  if (value.applicationContext) j["applicationContext"] = encode(*value.applicationContext);
  if (value.installedIconPixelSHA256) j["installedIconPixelSHA256"] = *value.installedIconPixelSHA256;
  if (value.pendingApply) j["pendingApply"] = *value.pendingApply;
  return j;
}

json encode(const FinderIconRestoreReceipt& value) {
  json j{{"targetPath", value.targetPath},
         {"identity", encode(value.identity)},
         {"restoredHadCustomIcon", value.restoredHadCustomIcon}};
  if (value.restoredIconSHA256) j["restoredIconSHA256"] = *value.restoredIconSHA256;
  if (value.restoredIconPixelSHA256) j["restoredIconPixelSHA256"] = *value.restoredIconPixelSHA256;
  if (value.applicationContext) j["applicationContext"] = encode(*value.applicationContext);
  return j;
}

json encode(const FinderIconLoadedState& state) {
  json j{{"format", kFinderIconStateFormat}, {"schemaVersion", 2}};
  if (state.isBackup()) {
    j["kind"] = "backup";
    j["backup"] = encode(state.backup());
  } else {
    j["kind"] = "completedRestore";
    j["completedRestore"] = encode(state.receipt());
  }
  return j;
}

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
