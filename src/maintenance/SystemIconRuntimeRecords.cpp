#include "maintenance/SystemIconRuntimeRecords.h"

#include <ctime>
#include <set>

#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using nlohmann::json;

// ---- decoding ----

using platform::json::CodingPath;
using platform::json::DecodingError;

// The platform decoder's one error for data that cannot be read; the debug description says what and where.
[[noreturn]] void decodingFailure(const std::string& debugDescription) {
  platform::Error error;
  error.domain = kDecodingErrorDomain;
  error.code = kDecodingErrorCode;
  error.description = "The data couldn’t be read because it isn’t in the correct format.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  error.userInfo["NSDebugDescription"] = debugDescription;
  throw platform::ErrorException(std::move(error));
}

finder::FinderItemIdentity decodeIdentity(const json& object, const CodingPath& path) {
  platform::json::expectObject(object, path);
  finder::FinderItemIdentity identity;
  platform::json::required(object, "deviceID", path, identity.deviceID);
  platform::json::required(object, "inode", path, identity.inode);
  platform::json::required(object, "birthTimeSeconds", path, identity.birthTimeSeconds);
  platform::json::required(object, "birthTimeNanoseconds", path, identity.birthTimeNanoseconds);
  platform::json::required(object, "fileType", path, identity.fileType);
  return identity;
}

}  // namespace

// The readers of the records and their parts, found by the platform reader's templates through their types.
void decode(const json& j, const CodingPath& path, Phase& out) {
  std::string text;
  platform::json::decode(j, path, text);
  const auto phase = phaseFromRawText(text);
  if (!phase) platform::json::dataCorrupted(path, "Cannot initialize Phase from invalid String value " + text);
  out = *phase;
}

void decode(const json& j, const CodingPath& path, FinderBaseline& out) {
  platform::json::expectObject(j, path);
  out.identity = decodeIdentity(platform::json::requiredObject(j, "identity", path), CodingPath(path, "identity"));
  platform::json::optional(j, "finderInfoSHA256", path, out.finderInfoSHA256);
  platform::json::required(j, "hasCustomIcon", path, out.hasCustomIcon);
}

void decode(const json& j, const CodingPath& path, InventoryItem& out) {
  platform::json::expectObject(j, path);
  platform::json::required(j, "operationIdentifier", path, out.operationIdentifier);
  platform::json::required(j, "state", path, out.state);
  platform::json::optional(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  platform::json::required(j, "cacheEntryCount", path, out.cacheEntryCount);
  platform::json::optional(j, "finderLayerApplicationPath", path, out.finderLayerApplicationPath);
  platform::json::optional(j, "finderLayerGenerationIdentifier", path, out.finderLayerGenerationIdentifier);
  platform::json::optional(j, "uninspectableReason", path, out.uninspectableReason);
}

void decode(const json& j, const CodingPath& path, RuntimeFailure& out) {
  platform::json::expectObject(j, path);
  platform::json::required(j, "domain", path, out.domain);
  platform::json::required(j, "code", path, out.code);
  platform::json::required(j, "description", path, out.description);
}

void decode(const json& j, const CodingPath& path, State& out) {
  platform::json::expectObject(j, path);
  platform::json::required(j, "format", path, out.format);
  platform::json::required(j, "schemaVersion", path, out.schemaVersion);
  platform::json::required(j, "runIdentifier", path, out.runIdentifier);
  platform::json::required(j, "runtimeTokenIdentifier", path, out.runtimeTokenIdentifier);
  platform::json::required(j, "phase", path, out.phase);
  platform::json::required(j, "startedAt", path, out.startedAt);
  platform::json::required(j, "targetPath", path, out.targetPath);
  platform::json::required(j, "bundleIdentifier", path, out.bundleIdentifier);
  platform::json::required(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  platform::json::required(j, "baselineFinder", path, out.baselineFinder);
  platform::json::required(j, "baselineHelperInspectionState", path, out.baselineHelperInspectionState);
  platform::json::required(j, "baselineInventory", path, out.baselineInventory);
  platform::json::required(j, "baselineRenderSHA256", path, out.baselineRenderSHA256);
  platform::json::required(j, "baselineSignature", path, out.baselineSignature);
  platform::json::required(j, "markerRenderSHA256", path, out.markerRenderSHA256);
  platform::json::required(j, "markerSignature", path, out.markerSignature);
  platform::json::required(j, "expectedEntryUUIDs", path, out.expectedEntryUUIDs);
  platform::json::optional(j, "appliedRenderSHA256", path, out.appliedRenderSHA256);
  platform::json::optional(j, "restoredRenderSHA256", path, out.restoredRenderSHA256);
}

void decode(const json& j, const CodingPath& path, RenderProbe& out) {
  platform::json::expectObject(j, path);
  platform::json::required(j, "format", path, out.format);
  platform::json::required(j, "targetPath", path, out.targetPath);
  platform::json::required(j, "pixelWidth", path, out.pixelWidth);
  platform::json::required(j, "pixelHeight", path, out.pixelHeight);
  platform::json::required(j, "rgbaSHA256", path, out.rgbaSHA256);
  platform::json::required(j, "colorSignature", path, out.colorSignature);
  platform::json::required(j, "pngSHA256", path, out.pngSHA256);
  platform::json::required(j, "pngData", path, out.pngData);
}

void decode(const json& j, const CodingPath& path, Report& out) {
  platform::json::expectObject(j, path);
  platform::json::required(j, "format", path, out.format);
  platform::json::required(j, "schemaVersion", path, out.schemaVersion);
  platform::json::required(j, "mode", path, out.mode);
  platform::json::required(j, "outcome", path, out.outcome);
  platform::json::optional(j, "runIdentifier", path, out.runIdentifier);
  platform::json::optional(j, "runtimeTokenIdentifier", path, out.runtimeTokenIdentifier);
  platform::json::required(j, "startedAt", path, out.startedAt);
  platform::json::required(j, "finishedAt", path, out.finishedAt);
  platform::json::required(j, "operatingSystem", path, out.operatingSystem);
  platform::json::required(j, "operatingSystemBuild", path, out.operatingSystemBuild);
  platform::json::required(j, "architecture", path, out.architecture);
  platform::json::required(j, "targetPath", path, out.targetPath);
  platform::json::required(j, "bundleIdentifier", path, out.bundleIdentifier);
  platform::json::optional(j, "phase", path, out.phase);
  platform::json::required(j, "expectedEntryUUIDs", path, out.expectedEntryUUIDs);
  platform::json::optional(j, "baselineRenderSHA256", path, out.baselineRenderSHA256);
  platform::json::optional(j, "appliedRenderSHA256", path, out.appliedRenderSHA256);
  platform::json::optional(j, "restoredRenderSHA256", path, out.restoredRenderSHA256);
  platform::json::required(j, "cleanupProven", path, out.cleanupProven);
  platform::json::required(j, "statePath", path, out.statePath);
  platform::json::required(j, "artifactsDirectory", path, out.artifactsDirectory);
  platform::json::optional(j, "failure", path, out.failure);
  platform::json::optional(j, "recoveryFailure", path, out.recoveryFailure);
}

namespace {

// Parses and reads one record; every failure is the decoder's error of the platform.
template <class Record>
Record decodeRecord(std::string_view input) {
  json document;
  try {
    document = platform::json::parse(input);
  } catch (const platform::json::DecodeError& error) {
    decodingFailure(std::string("The given data was not valid JSON: ") + error.what());
  }
  Record record;
  try {
    decode(document, "", record);
  } catch (const DecodingError& error) {
    decodingFailure(error.wording());
  }
  return record;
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
  object["pngData"] = platform::json::base64Encode(value.pngData);
  return object;
}

std::string encode(const State& value) { return platform::json::encode(toJSON(value)); }
std::string encode(const Report& value) { return platform::json::encode(toJSON(value)); }
std::string encode(const RenderProbe& value) { return platform::json::encode(toJSON(value)); }

State decodeState(std::string_view input) { return decodeRecord<State>(input); }
RenderProbe decodeRenderProbe(std::string_view input) { return decodeRecord<RenderProbe>(input); }
Report decodeReport(std::string_view input) { return decodeRecord<Report>(input); }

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
