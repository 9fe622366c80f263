#include "finder/FinderIconRecords.h"

#include "contract/HelperFingerprint.h"

#include <array>
#include <limits>

#include "finder/FinderIconStoreError.h"
#include "rules/RuleCoding.h"

namespace quillet::finder {

using nlohmann::json;

bool isHex64(std::string_view text) { return contract::isLowercaseHexDigest(text); }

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

namespace coding {

namespace {

[[noreturn]] void fail(const std::string& what) { throw DecodingError(what); }

const json& required(const json& j, const char* key) {
  if (!j.is_object()) fail("expected an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) fail(std::string("missing member ") + key);
  return *it;
}

const json* optionalMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::uint64_t asUInt64(const json& v, const char* key) {
  if (!v.is_number_integer()) fail(std::string("not an integer: ") + key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.get<std::int64_t>() < 0) fail(std::string("negative: ") + key);
  return static_cast<std::uint64_t>(v.get<std::int64_t>());
}

std::int64_t asInt64(const json& v, const char* key) {
  if (!v.is_number_integer()) fail(std::string("not an integer: ") + key);
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(std::string("too large: ") + key);
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

bool asBool(const json& v, const char* key) {
  if (!v.is_boolean()) fail(std::string("not a boolean: ") + key);
  return v.get<bool>();
}

std::string asString(const json& v, const char* key) {
  if (!v.is_string()) fail(std::string("not a string: ") + key);
  return v.get<std::string>();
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

FinderItemIdentity decodeIdentity(const json& j) {
  FinderItemIdentity out;
  out.deviceID = asUInt64(required(j, "deviceID"), "deviceID");
  out.inode = asUInt64(required(j, "inode"), "inode");
  out.birthTimeSeconds = asInt64(required(j, "birthTimeSeconds"), "birthTimeSeconds");
  out.birthTimeNanoseconds = asInt64(required(j, "birthTimeNanoseconds"), "birthTimeNanoseconds");
  const std::uint64_t type = asUInt64(required(j, "fileType"), "fileType");
  if (type > std::numeric_limits<std::uint32_t>::max()) fail("fileType out of range");
  out.fileType = static_cast<std::uint32_t>(type);
  return out;
}

FinderIconApplicationContext decodeContext(const json& j) {
  FinderIconApplicationContext out;
  out.bundleIdentifier = asString(required(j, "bundleIdentifier"), "bundleIdentifier");
  try {
    rules::coding::decode(required(j, "generation"), "generation", out.generation);
  } catch (const rules::coding::DecodingError& error) {
    fail(error.what());
  }
  return out;
}

FinderIconBackupRecord decodeRecord(const json& j) {
  FinderIconBackupRecord out;
  out.schemaVersion = asInt64(required(j, "schemaVersion"), "schemaVersion");
  out.targetPath = asString(required(j, "targetPath"), "targetPath");
  out.identity = decodeIdentity(required(j, "identity"));
  out.hadCustomIcon = asBool(required(j, "hadCustomIcon"), "hadCustomIcon");
  if (const json* v = optionalMember(j, "originalIconPNG")) {
    out.originalIconPNG = base64Decode(asString(*v, "originalIconPNG"));
    if (!out.originalIconPNG) fail("originalIconPNG is not Base64");
  }
  if (const json* v = optionalMember(j, "applicationContext")) out.applicationContext = decodeContext(*v);
  if (const json* v = optionalMember(j, "installedIconPixelSHA256")) {
    out.installedIconPixelSHA256 = asString(*v, "installedIconPixelSHA256");
  }
  if (const json* v = optionalMember(j, "pendingApply")) out.pendingApply = asBool(*v, "pendingApply");
  return out;
}

FinderIconRestoreReceipt decodeReceipt(const json& j) {
  FinderIconRestoreReceipt out;
  out.targetPath = asString(required(j, "targetPath"), "targetPath");
  out.identity = decodeIdentity(required(j, "identity"));
  out.restoredHadCustomIcon = asBool(required(j, "restoredHadCustomIcon"), "restoredHadCustomIcon");
  if (const json* v = optionalMember(j, "restoredIconSHA256")) out.restoredIconSHA256 = asString(*v, "restoredIconSHA256");
  if (const json* v = optionalMember(j, "restoredIconPixelSHA256")) {
    out.restoredIconPixelSHA256 = asString(*v, "restoredIconPixelSHA256");
  }
  if (const json* v = optionalMember(j, "applicationContext")) out.applicationContext = decodeContext(*v);
  return out;
}

FinderIconStoredState decodeStoredState(const json& j) {
  FinderIconStoredState out;
  out.format = asString(required(j, "format"), "format");
  out.schemaVersion = asInt64(required(j, "schemaVersion"), "schemaVersion");
  const std::string kind = asString(required(j, "kind"), "kind");
  if (kind == "backup") {
    out.kind = FinderIconStoredStateKind::backup;
  } else if (kind == "completedRestore") {
    out.kind = FinderIconStoredStateKind::completedRestore;
  } else {
    fail("unknown kind");
  }
  if (const json* v = optionalMember(j, "backup")) out.backup = decodeRecord(*v);
  if (const json* v = optionalMember(j, "completedRestore")) out.completedRestore = decodeReceipt(*v);
  return out;
}

StoredStateSchemaProbe decodeProbe(const json& j) {
  if (!j.is_object()) fail("expected an object");
  StoredStateSchemaProbe out;
  if (const json* v = optionalMember(j, "format")) out.format = asString(*v, "format");
  if (const json* v = optionalMember(j, "schemaVersion")) out.schemaVersion = asInt64(*v, "schemaVersion");
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(platform::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<platform::Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> table{};
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = k;
  platform::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[k] = table[static_cast<unsigned char>(c)];
      if (values[k] < 0) return std::nullopt;
    }
    const std::uint32_t v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return out;
}

}  // namespace coding

}  // namespace quillet::finder
