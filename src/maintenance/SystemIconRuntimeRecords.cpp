#include "maintenance/SystemIconRuntimeRecords.h"

#include <cstring>
#include <ctime>
#include <set>

#include "platform/Crypto.h"
#include "platform/Json.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using nlohmann::json;

// ---- decoding ----

[[noreturn]] void decodingFailure(const std::string& key, const std::string& what) {
  platform::Error error;
  error.domain = kDecodingErrorDomain;
  error.code = kDecodingErrorCode;
  error.description = "The data couldn’t be read because it isn’t in the correct format.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  error.userInfo["NSDebugDescription"] = what + (key.empty() ? "" : " (key \"" + key + "\")");
  throw platform::ErrorException(std::move(error));
}

const json& required(const json& object, const char* key) {
  const json* value = platform::json::member(object, key);
  if (value == nullptr) decodingFailure(key, "No value associated with the key");
  return *value;
}

std::string text(const json& value, const char* key) {
  if (!value.is_string()) decodingFailure(key, "Expected a string");
  return value.get<std::string>();
}

std::int64_t integer(const json& value, const char* key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) decodingFailure(key, "Number does not fit");
    return static_cast<std::int64_t>(number);
  }
  decodingFailure(key, "Expected an integer");
}

std::uint64_t unsignedInteger(const json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  decodingFailure(key, "Expected an unsigned integer");
}

bool boolean(const json& value, const char* key) {
  if (!value.is_boolean()) decodingFailure(key, "Expected a Boolean");
  return value.get<bool>();
}

std::string requiredText(const json& object, const char* key) { return text(required(object, key), key); }
std::int64_t requiredInteger(const json& object, const char* key) { return integer(required(object, key), key); }
bool requiredBoolean(const json& object, const char* key) { return boolean(required(object, key), key); }

std::optional<std::string> optionalText(const json& object, const char* key) {
  const json* value = platform::json::member(object, key);
  if (value == nullptr) return std::nullopt;
  return text(*value, key);
}

const json& requiredObject(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_object()) decodingFailure(key, "Expected a dictionary");
  return value;
}

const json& requiredArray(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_array()) decodingFailure(key, "Expected an array");
  return value;
}

std::vector<std::int64_t> integerList(const json& object, const char* key) {
  std::vector<std::int64_t> values;
  for (const json& element : requiredArray(object, key)) values.push_back(integer(element, key));
  return values;
}

std::vector<std::string> textList(const json& object, const char* key) {
  std::vector<std::string> values;
  for (const json& element : requiredArray(object, key)) values.push_back(text(element, key));
  return values;
}

json parseObject(std::string_view text) {
  json document;
  try {
    document = platform::json::parse(text);
  } catch (const platform::json::DecodeError& error) {
    decodingFailure("", std::string("The given data was not valid JSON: ") + error.what());
  }
  if (!document.is_object()) decodingFailure("", "Expected a dictionary at the top level");
  return document;
}

finder::FinderItemIdentity decodeIdentity(const json& object) {
  finder::FinderItemIdentity identity;
  identity.deviceID = unsignedInteger(required(object, "deviceID"), "deviceID");
  identity.inode = unsignedInteger(required(object, "inode"), "inode");
  identity.birthTimeSeconds = requiredInteger(object, "birthTimeSeconds");
  identity.birthTimeNanoseconds = requiredInteger(object, "birthTimeNanoseconds");
  const std::uint64_t fileType = unsignedInteger(required(object, "fileType"), "fileType");
  if (fileType > UINT32_MAX) decodingFailure("fileType", "Number does not fit");
  identity.fileType = static_cast<std::uint32_t>(fileType);
  return identity;
}

FinderBaseline decodeBaseline(const json& object) {
  FinderBaseline baseline;
  baseline.identity = decodeIdentity(requiredObject(object, "identity"));
  baseline.finderInfoSHA256 = optionalText(object, "finderInfoSHA256");
  baseline.hasCustomIcon = requiredBoolean(object, "hasCustomIcon");
  return baseline;
}

InventoryItem decodeInventoryItem(const json& object) {
  if (!object.is_object()) decodingFailure("baselineInventory", "Expected a dictionary");
  InventoryItem item;
  item.operationIdentifier = requiredText(object, "operationIdentifier");
  item.state = requiredText(object, "state");
  item.targetGenerationIdentifier = optionalText(object, "targetGenerationIdentifier");
  item.cacheEntryCount = requiredInteger(object, "cacheEntryCount");
  item.finderLayerApplicationPath = optionalText(object, "finderLayerApplicationPath");
  item.finderLayerGenerationIdentifier = optionalText(object, "finderLayerGenerationIdentifier");
  item.uninspectableReason = optionalText(object, "uninspectableReason");
  return item;
}

std::optional<RuntimeFailure> optionalFailure(const json& object, const char* key) {
  const json* value = platform::json::member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) decodingFailure(key, "Expected a dictionary");
  return RuntimeFailure{requiredText(*value, "domain"), requiredInteger(*value, "code"),
                        requiredText(*value, "description")};
}

// Base64 (standard alphabet, padded), as Foundation codes Data.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(platform::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 2 < bytes.size(); index += 3) {
    const std::uint32_t word = (bytes[index] << 16) | (bytes[index + 1] << 8) | bytes[index + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Alphabet[(word >> shift) & 63]);
  }
  if (const std::size_t rest = bytes.size() - index; rest > 0) {
    std::uint32_t word = bytes[index] << 16;
    if (rest == 2) word |= bytes[index + 1] << 8;
    out.push_back(kBase64Alphabet[(word >> 18) & 63]);
    out.push_back(kBase64Alphabet[(word >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(word >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<platform::Bytes> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  platform::Bytes out;
  out.reserve(text.size() / 4 * 3);
  auto value = [](char c) -> int {
    if (const char* at = std::strchr(kBase64Alphabet, c); at != nullptr && c != '\0')
      return static_cast<int>(at - kBase64Alphabet);
    return -1;
  };
  for (std::size_t index = 0; index < text.size(); index += 4) {
    const bool last = index + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[index + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

bool isSignature(const std::vector<std::int64_t>& signature) {
  if (signature.size() != 12) return false;
  for (std::int64_t value : signature) {
    if (static_cast<std::uint64_t>(value) > 255) return false;  // unsigned test: negatives fail too
  }
  return true;
}

bool isCanonicalUUID(std::string_view text, bool upper) {
  if (text.size() != 36) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (index == 8 || index == 13 || index == 18 || index == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace

// ---- modes and phases ----

std::string_view rawText(Mode mode) {
  switch (mode) {
    case Mode::smoke:
      return "smoke";
    case Mode::recover:
      return "recover";
    case Mode::renderProbe:
      return "renderProbe";
  }
  return "smoke";
}

std::optional<Mode> modeFromRawText(std::string_view text) {
  for (Mode mode : {Mode::smoke, Mode::recover, Mode::renderProbe})
    if (rawText(mode) == text) return mode;
  return std::nullopt;
}

std::string_view rawText(Phase phase) {
  switch (phase) {
    case Phase::prepared:
      return "prepared";
    case Phase::armed:
      return "armed";
    case Phase::applying:
      return "applying";
    case Phase::applied:
      return "applied";
    case Phase::restoring:
      return "restoring";
    case Phase::clean:
      return "clean";
  }
  return "prepared";
}

std::optional<Phase> phaseFromRawText(std::string_view text) {
  for (Phase phase : kAllPhases)
    if (rawText(phase) == text) return phase;
  return std::nullopt;
}

RuntimeFailure RuntimeFailure::from(const platform::Error& error) {
  return RuntimeFailure{error.domain, error.code, error.description};
}

// ---- JSON ----

json toJSON(const FinderBaseline& value) {
  json object = json::object();
  object["identity"] = {{"deviceID", value.identity.deviceID},
                        {"inode", value.identity.inode},
                        {"birthTimeSeconds", value.identity.birthTimeSeconds},
                        {"birthTimeNanoseconds", value.identity.birthTimeNanoseconds},
                        {"fileType", value.identity.fileType}};
  if (value.finderInfoSHA256) object["finderInfoSHA256"] = *value.finderInfoSHA256;
  object["hasCustomIcon"] = value.hasCustomIcon;
  return object;
}

json toJSON(const InventoryItem& value) {
  json object = json::object();
  object["operationIdentifier"] = value.operationIdentifier;
  object["state"] = value.state;
  if (value.targetGenerationIdentifier) object["targetGenerationIdentifier"] = *value.targetGenerationIdentifier;
  object["cacheEntryCount"] = value.cacheEntryCount;
  if (value.finderLayerApplicationPath) object["finderLayerApplicationPath"] = *value.finderLayerApplicationPath;
  if (value.finderLayerGenerationIdentifier)
    object["finderLayerGenerationIdentifier"] = *value.finderLayerGenerationIdentifier;
  if (value.uninspectableReason) object["uninspectableReason"] = *value.uninspectableReason;
  return object;
}

json toJSON(const State& value) {
  json object = json::object();
  object["format"] = value.format;
  object["schemaVersion"] = value.schemaVersion;
  object["runIdentifier"] = value.runIdentifier;
  object["runtimeTokenIdentifier"] = value.runtimeTokenIdentifier;
  object["phase"] = std::string(rawText(value.phase));
  object["startedAt"] = value.startedAt;
  object["targetPath"] = value.targetPath;
  object["bundleIdentifier"] = value.bundleIdentifier;
  object["targetGenerationIdentifier"] = value.targetGenerationIdentifier;
  object["baselineFinder"] = toJSON(value.baselineFinder);
  object["baselineHelperInspectionState"] = value.baselineHelperInspectionState;
  json inventory = json::array();
  for (const InventoryItem& item : value.baselineInventory) inventory.push_back(toJSON(item));
  object["baselineInventory"] = std::move(inventory);
  object["baselineRenderSHA256"] = value.baselineRenderSHA256;
  object["baselineSignature"] = value.baselineSignature;
  object["markerRenderSHA256"] = value.markerRenderSHA256;
  object["markerSignature"] = value.markerSignature;
  object["expectedEntryUUIDs"] = value.expectedEntryUUIDs;
  if (value.appliedRenderSHA256) object["appliedRenderSHA256"] = *value.appliedRenderSHA256;
  if (value.restoredRenderSHA256) object["restoredRenderSHA256"] = *value.restoredRenderSHA256;
  return object;
}

json toJSON(const RuntimeFailure& value) {
  return json{{"domain", value.domain}, {"code", value.code}, {"description", value.description}};
}

json toJSON(const Report& value) {
  json object = json::object();
  object["format"] = value.format;
  object["schemaVersion"] = value.schemaVersion;
  object["mode"] = value.mode;
  object["outcome"] = value.outcome;
  if (value.runIdentifier) object["runIdentifier"] = *value.runIdentifier;
  if (value.runtimeTokenIdentifier) object["runtimeTokenIdentifier"] = *value.runtimeTokenIdentifier;
  object["startedAt"] = value.startedAt;
  object["finishedAt"] = value.finishedAt;
  object["operatingSystem"] = value.operatingSystem;
  object["operatingSystemBuild"] = value.operatingSystemBuild;
  object["architecture"] = value.architecture;
  object["targetPath"] = value.targetPath;
  object["bundleIdentifier"] = value.bundleIdentifier;
  if (value.phase) object["phase"] = *value.phase;
  object["expectedEntryUUIDs"] = value.expectedEntryUUIDs;
  if (value.baselineRenderSHA256) object["baselineRenderSHA256"] = *value.baselineRenderSHA256;
  if (value.appliedRenderSHA256) object["appliedRenderSHA256"] = *value.appliedRenderSHA256;
  if (value.restoredRenderSHA256) object["restoredRenderSHA256"] = *value.restoredRenderSHA256;
  object["cleanupProven"] = value.cleanupProven;
  object["statePath"] = value.statePath;
  object["artifactsDirectory"] = value.artifactsDirectory;
  if (value.failure) object["failure"] = toJSON(*value.failure);
  if (value.recoveryFailure) object["recoveryFailure"] = toJSON(*value.recoveryFailure);
  return object;
}

json toJSON(const RenderProbe& value) {
  json object = json::object();
  object["format"] = value.format;
  object["targetPath"] = value.targetPath;
  object["pixelWidth"] = value.pixelWidth;
  object["pixelHeight"] = value.pixelHeight;
  object["rgbaSHA256"] = value.rgbaSHA256;
  object["colorSignature"] = value.colorSignature;
  object["pngSHA256"] = value.pngSHA256;
  object["pngData"] = base64(value.pngData);
  return object;
}

std::string encode(const State& value) { return platform::json::encode(toJSON(value)); }
std::string encode(const Report& value) { return platform::json::encode(toJSON(value)); }
std::string encode(const RenderProbe& value) { return platform::json::encode(toJSON(value)); }

State decodeState(std::string_view input) {
  const json object = parseObject(input);
  State state;
  state.format = requiredText(object, "format");
  state.schemaVersion = requiredInteger(object, "schemaVersion");
  state.runIdentifier = requiredText(object, "runIdentifier");
  state.runtimeTokenIdentifier = requiredText(object, "runtimeTokenIdentifier");
  const std::string phase = requiredText(object, "phase");
  const auto parsedPhase = phaseFromRawText(phase);
  if (!parsedPhase) decodingFailure("phase", "Cannot initialize Phase from invalid String value " + phase);
  state.phase = *parsedPhase;
  state.startedAt = requiredText(object, "startedAt");
  state.targetPath = requiredText(object, "targetPath");
  state.bundleIdentifier = requiredText(object, "bundleIdentifier");
  state.targetGenerationIdentifier = requiredText(object, "targetGenerationIdentifier");
  state.baselineFinder = decodeBaseline(requiredObject(object, "baselineFinder"));
  state.baselineHelperInspectionState = requiredText(object, "baselineHelperInspectionState");
  for (const json& item : requiredArray(object, "baselineInventory"))
    state.baselineInventory.push_back(decodeInventoryItem(item));
  state.baselineRenderSHA256 = requiredText(object, "baselineRenderSHA256");
  state.baselineSignature = integerList(object, "baselineSignature");
  state.markerRenderSHA256 = requiredText(object, "markerRenderSHA256");
  state.markerSignature = integerList(object, "markerSignature");
  state.expectedEntryUUIDs = textList(object, "expectedEntryUUIDs");
  state.appliedRenderSHA256 = optionalText(object, "appliedRenderSHA256");
  state.restoredRenderSHA256 = optionalText(object, "restoredRenderSHA256");
  return state;
}

RenderProbe decodeRenderProbe(std::string_view input) {
  const json object = parseObject(input);
  RenderProbe probe;
  probe.format = requiredText(object, "format");
  probe.targetPath = requiredText(object, "targetPath");
  probe.pixelWidth = requiredInteger(object, "pixelWidth");
  probe.pixelHeight = requiredInteger(object, "pixelHeight");
  probe.rgbaSHA256 = requiredText(object, "rgbaSHA256");
  probe.colorSignature = integerList(object, "colorSignature");
  probe.pngSHA256 = requiredText(object, "pngSHA256");
  const auto png = fromBase64(requiredText(object, "pngData"));
  if (!png) decodingFailure("pngData", "Encountered Data is not valid Base64");
  probe.pngData = *png;
  return probe;
}

Report decodeReport(std::string_view input) {
  const json object = parseObject(input);
  Report report;
  report.format = requiredText(object, "format");
  report.schemaVersion = requiredInteger(object, "schemaVersion");
  report.mode = requiredText(object, "mode");
  report.outcome = requiredText(object, "outcome");
  report.runIdentifier = optionalText(object, "runIdentifier");
  report.runtimeTokenIdentifier = optionalText(object, "runtimeTokenIdentifier");
  report.startedAt = requiredText(object, "startedAt");
  report.finishedAt = requiredText(object, "finishedAt");
  report.operatingSystem = requiredText(object, "operatingSystem");
  report.operatingSystemBuild = requiredText(object, "operatingSystemBuild");
  report.architecture = requiredText(object, "architecture");
  report.targetPath = requiredText(object, "targetPath");
  report.bundleIdentifier = requiredText(object, "bundleIdentifier");
  report.phase = optionalText(object, "phase");
  report.expectedEntryUUIDs = textList(object, "expectedEntryUUIDs");
  report.baselineRenderSHA256 = optionalText(object, "baselineRenderSHA256");
  report.appliedRenderSHA256 = optionalText(object, "appliedRenderSHA256");
  report.restoredRenderSHA256 = optionalText(object, "restoredRenderSHA256");
  report.cleanupProven = requiredBoolean(object, "cleanupProven");
  report.statePath = requiredText(object, "statePath");
  report.artifactsDirectory = requiredText(object, "artifactsDirectory");
  report.failure = optionalFailure(object, "failure");
  report.recoveryFailure = optionalFailure(object, "recoveryFailure");
  return report;
}

// ---- text forms ----

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isLowercaseCanonicalUUID(std::string_view text) { return isCanonicalUUID(text, false); }
bool isUppercaseCanonicalUUID(std::string_view text) { return isCanonicalUUID(text, true); }

std::string sha256Hex(platform::ByteView bytes) { return platform::sha256Hex(bytes); }

std::string timestampFor(std::int64_t secondsSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string timestamp() { return timestampFor(static_cast<std::int64_t>(std::time(nullptr))); }

// ---- validation ----

void validateState(const State& state) {
  const auto refuse = [] { throwRuntimeError(kInvalidStateMessage); };
  if (state.format != kStateFormat || state.schemaVersion != 1) refuse();
  if (!isLowercaseCanonicalUUID(state.runIdentifier)) refuse();
  if (!isLowercaseCanonicalUUID(state.runtimeTokenIdentifier)) refuse();
  if (state.targetPath != kTargetPath) refuse();
  if (state.bundleIdentifier != kTargetBundleIdentifier) refuse();
  if (!isDigestText(state.targetGenerationIdentifier)) refuse();
  if (!state.baselineInventory.empty()) refuse();
  if (state.baselineFinder.hasCustomIcon) refuse();
  if (state.baselineHelperInspectionState != "none" && state.baselineHelperInspectionState != "restored") refuse();
  if (state.baselineFinder.finderInfoSHA256 && !isDigestText(*state.baselineFinder.finderInfoSHA256)) refuse();
  if (!isDigestText(state.baselineRenderSHA256)) refuse();
  if (!isSignature(state.baselineSignature)) refuse();
  if (!isDigestText(state.markerRenderSHA256)) refuse();
  if (!isSignature(state.markerSignature)) refuse();
  if (state.expectedEntryUUIDs.empty() || state.expectedEntryUUIDs.size() > 64) refuse();
  std::set<std::string> seen;
  for (const std::string& uuid : state.expectedEntryUUIDs) {
    if (!isUppercaseCanonicalUUID(uuid) || !seen.insert(uuid).second) refuse();
  }
  if (state.appliedRenderSHA256 && !isDigestText(*state.appliedRenderSHA256)) refuse();
  if (state.restoredRenderSHA256) {
    if (!isDigestText(*state.restoredRenderSHA256) || state.phase != Phase::clean) refuse();
  } else {
    if (state.phase == Phase::clean) refuse();
    if (state.phase == Phase::prepared && state.appliedRenderSHA256) refuse();
  }
}

RenderedImage validatedRenderedImage(const RenderProbe& probe) {
  const auto refuse = [] { throwRuntimeError(kMalformedProbeMessage); };
  if (probe.format != kRenderProbeFormat) refuse();
  if (probe.targetPath != kTargetPath) refuse();
  if (probe.pixelWidth != 256 || probe.pixelHeight != 256) refuse();
  if (probe.rgbaSHA256.size() != 64) refuse();
  if (!isSignature(probe.colorSignature)) refuse();
  if (probe.pngData.empty()) refuse();
  if (sha256Hex(probe.pngData) != probe.pngSHA256) refuse();
  return RenderedImage{256, 256, probe.rgbaSHA256, probe.colorSignature, probe.pngData};
}

RenderProbe makeRenderProbe(const RenderedImage& rendering) {
  RenderProbe probe;
  probe.format = kRenderProbeFormat;
  probe.targetPath = kTargetPath;
  probe.pixelWidth = rendering.width;
  probe.pixelHeight = rendering.height;
  probe.rgbaSHA256 = rendering.rgbaSHA256;
  probe.colorSignature = rendering.colorSignature;
  probe.pngSHA256 = sha256Hex(rendering.pngData);
  probe.pngData = rendering.pngData;
  return probe;
}

// ---- errors ----

platform::Error runtimeError(const std::string& message) {
  platform::Error error;
  error.domain = kErrorDomain;
  error.code = 1;
  error.description = message;
  error.userInfo[platform::kLocalizedDescriptionKey] = message;
  return error;
}

platform::Error posixError(const std::string& operation, const std::string& path, int code) {
  const platform::Error underlying = platform::posixFileError(path, code);
  platform::Error error;
  error.domain = kErrorDomain;
  error.code = 2;
  error.description = "Could not " + operation + " at " + path + ": " + underlying.description;
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  error.userInfo[platform::kUnderlyingErrorKey] = {{"domain", underlying.domain}, {"code", underlying.code}};
  return error;
}

void throwRuntimeError(const std::string& message) { throw platform::ErrorException(runtimeError(message)); }

void throwPosixError(const std::string& operation, const std::string& path, int code) {
  throw platform::ErrorException(posixError(operation, path, code));
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
