// The self-test's records (state, report, render probe) are written and read from one field list each. This test
// keeps their earlier writer and reader, as they stood with every field listed once in the encoder and again in
// the decoder, and shows the list gives the same bytes, the same values and the same failures (domain, code and
// debug description) over the test fixtures and a generated set, each document also one change away or with two
// members wrong (at the top, one level down and in the first element of a list of records, so that the order in
// which the reader checks every pair of keys shows); and that every written record reads back as itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maintenance/RuntimeTestSupport.h"
#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

// ---- the earlier writer and reader, as they were ----
//
// The earlier readers read into Old<T>, a type of this file alone, so that the record reader's templates reach
// them here and nowhere else (the codec's own readers stay what every other file instantiates).

namespace {

using nlohmann::json;
using platform::json::CodingPath;
using platform::json::DecodingError;

// The decode overloads below have to stay in the same namespace as Old, because the templates of
// platform::json find them by argument-dependent lookup on this type. value{} starts each record
// from its defaults, so a member missing from the document keeps the default it had.
template <class T>
struct Old {
  T value{};
};

// Reads into a wrapper and moves the value out afterwards, so a read that throws leaves out as it
// was. Needed for member types whose reader is one of the Old overloads here; plain text, numbers
// and flags go to platform::json::required directly.
template <class T>
void requiredOld(const json& object, std::string_view key, const CodingPath& path, T& out) {
  Old<T> old;
  platform::json::required(object, key, path, old);
  out = std::move(old.value);
}
template <class T>
void optionalOld(const json& object, std::string_view key, const CodingPath& path, std::optional<T>& out) {
  std::optional<Old<T>> old;
  platform::json::optional(object, key, path, old);
  // Cleared first, so that a member that was not read ends up empty even if out held a value
  // before the call.
  out.reset();
  if (old) out = std::move(old->value);
}
// The whole list is read before out is touched, so a failure in a later element does not leave
// half a list behind. Elements keep their document order.
template <class T>
void requiredOldList(const json& object, std::string_view key, const CodingPath& path, std::vector<T>& out) {
  std::vector<Old<T>> old;
  platform::json::required(object, key, path, old);
  out.clear();
  for (auto& element : old) out.push_back(std::move(element.value));
}

// Both kinds of failure, text that is not JSON and JSON of the wrong shape, end here with the same
// domain, code and description; only the debug description tells them apart. The wording is
// compared byte for byte, typographic apostrophe included, so it must not be retyped.
[[noreturn]] void decodingFailure(const std::string& debugDescription) {
  platform::Error error;
  error.domain = kDecodingErrorDomain;
  error.code = kDecodingErrorCode;
  error.description = "The data couldn’t be read because it isn’t in the correct format.";
  // The description is stored twice, as a field and under its userInfo key, because outcome()
  // prints both the field and the whole of userInfo.
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  error.userInfo["NSDebugDescription"] = debugDescription;
  throw platform::ErrorException(std::move(error));
}

// Called by hand from the FinderBaseline reader, not through the record templates, so it returns a
// plain value and needs no Old wrapper. The caller passes a path that already ends in "identity",
// which is how a wrong inode is reported below that key.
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

// A phase is read in two steps with two different failures: a value that is not text fails in the
// text reader, and text that names no phase fails as corrupted data with the text quoted in the
// message.
void decode(const json& j, const CodingPath& path, Old<Phase>& old) {
  Phase& out = old.value;
  std::string text;
  platform::json::decode(j, path, text);
  const auto phase = phaseFromRawText(text);
  // dataCorrupted has to leave by throwing, since the next line dereferences phase without another
  // check.
  if (!phase) platform::json::dataCorrupted(path, "Cannot initialize Phase from invalid String value " + text);
  out = *phase;
}

void decode(const json& j, const CodingPath& path, Old<FinderBaseline>& old) {
  FinderBaseline& out = old.value;
  platform::json::expectObject(j, path);
  // Two paths are in play: a missing or mistyped identity is reported against the parent's path
  // and the key, while a fault inside it is reported against the longer path built here.
  out.identity = decodeIdentity(platform::json::requiredObject(j, "identity", path), CodingPath(path, "identity"));
  platform::json::optional(j, "finderInfoSHA256", path, out.finderInfoSHA256);
  platform::json::required(j, "hasCustomIcon", path, out.hasCustomIcon);
}

// The order of these reads is part of what is tested. The first bad member throws and the rest are
// never looked at, so with both operationIdentifier and cacheEntryCount wrong the failure names
// operationIdentifier. Swapping two lines would change that answer without changing any value read
// from a good document.
void decode(const json& j, const CodingPath& path, Old<InventoryItem>& old) {
  InventoryItem& out = old.value;
  platform::json::expectObject(j, path);
  platform::json::required(j, "operationIdentifier", path, out.operationIdentifier);
  platform::json::required(j, "state", path, out.state);
  platform::json::optional(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  platform::json::required(j, "cacheEntryCount", path, out.cacheEntryCount);
  platform::json::optional(j, "finderLayerApplicationPath", path, out.finderLayerApplicationPath);
  platform::json::optional(j, "finderLayerGenerationIdentifier", path, out.finderLayerGenerationIdentifier);
  platform::json::optional(j, "uninspectableReason", path, out.uninspectableReason);
}

// Reached only through optionalOld, for the two failure members of a report. Once such a member is
// present, all three of its own members are required.
void decode(const json& j, const CodingPath& path, Old<RuntimeFailure>& old) {
  RuntimeFailure& out = old.value;
  platform::json::expectObject(j, path);
  platform::json::required(j, "domain", path, out.domain);
  platform::json::required(j, "code", path, out.code);
  platform::json::required(j, "description", path, out.description);
}

// Three members go through the wrappers because their readers live here: phase, baselineFinder and
// baselineInventory. They must keep their places between the plain reads, or a document with, say,
// a wrong phase and a wrong startedAt would report the other one.
void decode(const json& j, const CodingPath& path, Old<State>& old) {
  State& out = old.value;
  platform::json::expectObject(j, path);
  platform::json::required(j, "format", path, out.format);
  platform::json::required(j, "schemaVersion", path, out.schemaVersion);
  platform::json::required(j, "runIdentifier", path, out.runIdentifier);
  platform::json::required(j, "runtimeTokenIdentifier", path, out.runtimeTokenIdentifier);
  requiredOld(j, "phase", path, out.phase);
  platform::json::required(j, "startedAt", path, out.startedAt);
  platform::json::required(j, "targetPath", path, out.targetPath);
  platform::json::required(j, "bundleIdentifier", path, out.bundleIdentifier);
  platform::json::required(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  requiredOld(j, "baselineFinder", path, out.baselineFinder);
  platform::json::required(j, "baselineHelperInspectionState", path, out.baselineHelperInspectionState);
  // Each element goes through the InventoryItem reader above, so one bad item fails the whole
  // state.
  requiredOldList(j, "baselineInventory", path, out.baselineInventory);
  platform::json::required(j, "baselineRenderSHA256", path, out.baselineRenderSHA256);
  platform::json::required(j, "baselineSignature", path, out.baselineSignature);
  platform::json::required(j, "markerRenderSHA256", path, out.markerRenderSHA256);
  platform::json::required(j, "markerSignature", path, out.markerSignature);
  platform::json::required(j, "expectedEntryUUIDs", path, out.expectedEntryUUIDs);
  // The last two members may be absent, and then stay empty; the writer leaves out their keys in
  // the same case.
  platform::json::optional(j, "appliedRenderSHA256", path, out.appliedRenderSHA256);
  platform::json::optional(j, "restoredRenderSHA256", path, out.restoredRenderSHA256);
}

// Checks the shape and types only. It does not compare pixelWidth and pixelHeight with the image,
// or the digests with the data they stand beside.
void decode(const json& j, const CodingPath& path, Old<RenderProbe>& old) {
  RenderProbe& out = old.value;
  platform::json::expectObject(j, path);
  platform::json::required(j, "format", path, out.format);
  platform::json::required(j, "targetPath", path, out.targetPath);
  platform::json::required(j, "pixelWidth", path, out.pixelWidth);
  platform::json::required(j, "pixelHeight", path, out.pixelHeight);
  platform::json::required(j, "rgbaSHA256", path, out.rgbaSHA256);
  platform::json::required(j, "colorSignature", path, out.colorSignature);
  platform::json::required(j, "pngSHA256", path, out.pngSHA256);
  // In the document this is base64 text, as earlierJSON writes it; the shared reader turns it back
  // into bytes.
  platform::json::required(j, "pngData", path, out.pngData);
}

void decode(const json& j, const CodingPath& path, Old<Report>& old) {
  Report& out = old.value;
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
  // Plain text here, unlike the phase of a state: a report accepts a string that names no known
  // phase, and no Phase reader is involved.
  platform::json::optional(j, "phase", path, out.phase);
  platform::json::required(j, "expectedEntryUUIDs", path, out.expectedEntryUUIDs);
  platform::json::optional(j, "baselineRenderSHA256", path, out.baselineRenderSHA256);
  platform::json::optional(j, "appliedRenderSHA256", path, out.appliedRenderSHA256);
  platform::json::optional(j, "restoredRenderSHA256", path, out.restoredRenderSHA256);
  platform::json::required(j, "cleanupProven", path, out.cleanupProven);
  platform::json::required(j, "statePath", path, out.statePath);
  platform::json::required(j, "artifactsDirectory", path, out.artifactsDirectory);
  // Both failures are read last, so any fault in the members above is reported before a fault
  // inside them.
  optionalOld(j, "failure", path, out.failure);
  optionalOld(j, "recoveryFailure", path, out.recoveryFailure);
}

// Works in two stages, parsing and then reading, and turns the separate exception type of each
// into the one platform error of decodingFailure. Record cannot be deduced from the text, so
// callers name it, as in earlierDecode<State>(text).
template <class Record>
Record earlierDecode(std::string_view input) {
  json document;
  try {
    document = platform::json::parse(input);
  } catch (const platform::json::DecodeError& error) {
    // The parser's own message is appended, so the comparison also covers the exact wording for
    // broken text such as "{" or a document with a stray character after it.
    decodingFailure(std::string("The given data was not valid JSON: ") + error.what());
  }
  Old<Record> record;
  try {
    // Reading starts from an empty path, and each nested reader adds its key to it.
    decode(document, "", record);
  } catch (const DecodingError& error) {
    decodingFailure(error.wording());
  }
  return record.value;
}

// The order of assignments in these writers does not reach the bytes, because nlohmann::json keeps
// object keys sorted. In the readers above, order does matter.
json earlierJSON(const FinderBaseline& value) {
  json object = json::object();
  // A braced list in which each element is a pair starting with a string becomes a JSON object,
  // not an array of arrays.
  object["identity"] = {{"deviceID", value.identity.deviceID},
                        {"inode", value.identity.inode},
                        {"birthTimeSeconds", value.identity.birthTimeSeconds},
                        {"birthTimeNanoseconds", value.identity.birthTimeNanoseconds},
                        {"fileType", value.identity.fileType}};
  // An empty optional leaves its key out altogether; it is not written as null. The same holds for
  // each optional in the writers below.
  if (value.finderInfoSHA256) object["finderInfoSHA256"] = *value.finderInfoSHA256;
  object["hasCustomIcon"] = value.hasCustomIcon;
  return object;
}

// Seven members at most and three at least: operationIdentifier, state and cacheEntryCount are
// written even when they hold empty text or zero.
json earlierJSON(const InventoryItem& value) {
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

json earlierJSON(const State& value) {
  json object = json::object();
  object["format"] = value.format;
  object["schemaVersion"] = value.schemaVersion;
  object["runIdentifier"] = value.runIdentifier;
  object["runtimeTokenIdentifier"] = value.runtimeTokenIdentifier;
  // rawText is the counterpart of phaseFromRawText in the reader, so the enumerator's number never
  // appears in the document.
  object["phase"] = std::string(rawText(value.phase));
  object["startedAt"] = value.startedAt;
  object["targetPath"] = value.targetPath;
  object["bundleIdentifier"] = value.bundleIdentifier;
  object["targetGenerationIdentifier"] = value.targetGenerationIdentifier;
  object["baselineFinder"] = earlierJSON(value.baselineFinder);
  object["baselineHelperInspectionState"] = value.baselineHelperInspectionState;
  // Started as an explicit array so that an empty inventory is written as []. A default json value
  // is null and would stay null when nothing is pushed, which is not the list that the reader
  // requires.
  json inventory = json::array();
  for (const InventoryItem& item : value.baselineInventory) inventory.push_back(earlierJSON(item));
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

json earlierJSON(const RuntimeFailure& value) {
  return json{{"domain", value.domain}, {"code", value.code}, {"description", value.description}};
}

// Has to stand below the RuntimeFailure overload it calls, since an ordinary function sees only
// the overloads declared before it.
json earlierJSON(const Report& value) {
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
  // Written as the text it holds, without rawText, because a report's phase is not the
  // enumeration.
  if (value.phase) object["phase"] = *value.phase;
  object["expectedEntryUUIDs"] = value.expectedEntryUUIDs;
  if (value.baselineRenderSHA256) object["baselineRenderSHA256"] = *value.baselineRenderSHA256;
  if (value.appliedRenderSHA256) object["appliedRenderSHA256"] = *value.appliedRenderSHA256;
  if (value.restoredRenderSHA256) object["restoredRenderSHA256"] = *value.restoredRenderSHA256;
  object["cleanupProven"] = value.cleanupProven;
  object["statePath"] = value.statePath;
  object["artifactsDirectory"] = value.artifactsDirectory;
  if (value.failure) object["failure"] = earlierJSON(*value.failure);
  if (value.recoveryFailure) object["recoveryFailure"] = earlierJSON(*value.recoveryFailure);
  return object;
}

json earlierJSON(const RenderProbe& value) {
  json object = json::object();
  object["format"] = value.format;
  object["targetPath"] = value.targetPath;
  object["pixelWidth"] = value.pixelWidth;
  object["pixelHeight"] = value.pixelHeight;
  object["rgbaSHA256"] = value.rgbaSHA256;
  object["colorSignature"] = value.colorSignature;
  object["pngSHA256"] = value.pngSHA256;
  // JSON text cannot carry arbitrary bytes, so the image data is encoded. The other members are
  // stored as they are.
  object["pngData"] = platform::json::base64Encode(value.pngData);
  return object;
}

// Only these three kinds are documents of their own; the other records are written as parts of
// them. The overloads let compare() and outcome() call one name for whichever record they are
// given.
std::string earlierEncode(const State& value) { return platform::json::encode(earlierJSON(value)); }
std::string earlierEncode(const Report& value) { return platform::json::encode(earlierJSON(value)); }
std::string earlierEncode(const RenderProbe& value) { return platform::json::encode(earlierJSON(value)); }

}  // namespace

}  // namespace quillet::maintenance::QuilletSystemIconRuntime

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
using nlohmann::json;
using quillet::testing::FieldValues;

// ---- a generated set ----

struct Values : FieldValues {
  using FieldValues::FieldValues;
  // Gives either text in the shape of a SHA-256 digest, 64 repeats of one hex digit, or free text.
  // With below(3) at 1 the digit is 'a'. Free text belongs here because the records hold digests
  // as plain strings, and reading must not depend on their shape.
  std::string digest() { return chance() ? std::string(64, "0af"[below(3)]) : text(); }
  // Either exactly 12 entries, the length the fixtures use, or a drawn length from 0 to 13, so
  // empty, short and overlong signatures are all written and read back.
  std::vector<std::int64_t> signature() {
    std::vector<std::int64_t> out;
    for (std::size_t i = chance() ? 12 : below(14); i > 0; --i) out.push_back(integer<std::int64_t>());
    return out;
  }
  R::FinderBaseline baseline() {
    R::FinderBaseline v;
    // Braces evaluate their elements from left to right, so the draws happen in a fixed order and
    // a seed gives the same identity with any compiler. Arguments of an ordinary function call
    // would not promise that.
    v.identity = {integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(), integer<std::int64_t>(),
                  integer<std::uint32_t>()};
    v.finderInfoSHA256 = maybeText();
    v.hasCustomIcon = chance();
    return v;
  }
  // The values are positional and follow the member order of InventoryItem. Three of them are
  // neighbouring optional texts, so a reordering of the struct would compile here and quietly fill
  // other members.
  R::InventoryItem item() {
    return R::InventoryItem{text(), text(), maybeText(), integer<std::int64_t>(), maybeText(), maybeText(), maybeText()};
  }
  R::RuntimeFailure failure() { return R::RuntimeFailure{text(), integer<std::int64_t>(), text()}; }
  // The values need not make sense together, and format or targetPath may be arbitrary text.
  // compare() still expects each state to read back as itself, so decodeState must leave
  // judgements about content to other code.
  R::State state() {
    R::State v;
    v.format = chance() ? R::kStateFormat : text();
    v.schemaVersion = integer<std::int64_t>();
    v.runIdentifier = text();
    v.runtimeTokenIdentifier = text();
    // The index stays below the size of the array, so a phase added to kAllPhases is drawn without
    // a change here.
    v.phase = R::kAllPhases[below(std::size(R::kAllPhases))];
    v.startedAt = text();
    v.targetPath = chance() ? R::kTargetPath : text();
    v.bundleIdentifier = text();
    v.targetGenerationIdentifier = digest();
    v.baselineFinder = baseline();
    v.baselineHelperInspectionState = text();
    v.baselineInventory = some<R::InventoryItem>([&] { return item(); }, 2);
    v.baselineRenderSHA256 = digest();
    v.baselineSignature = signature();
    v.markerRenderSHA256 = digest();
    v.markerSignature = signature();
    v.expectedEntryUUIDs = some<std::string>([&] { return text(); });
    v.appliedRenderSHA256 = maybeText();
    v.restoredRenderSHA256 = maybeText();
    return v;
  }
  R::Report report() {
    R::Report v;
    v.format = text();
    v.schemaVersion = integer<std::int64_t>();
    v.mode = text();
    v.outcome = text();
    v.runIdentifier = maybeText();
    v.runtimeTokenIdentifier = maybeText();
    v.startedAt = text();
    v.finishedAt = text();
    v.operatingSystem = text();
    v.operatingSystemBuild = text();
    v.architecture = text();
    v.targetPath = text();
    v.bundleIdentifier = text();
    v.phase = maybeText();
    v.expectedEntryUUIDs = some<std::string>([&] { return text(); });
    v.baselineRenderSHA256 = maybeText();
    v.appliedRenderSHA256 = maybeText();
    v.restoredRenderSHA256 = maybeText();
    v.cleanupProven = chance();
    v.statePath = text();
    v.artifactsDirectory = text();
    // The two failures are drawn separately, so a report may carry neither, either one or both.
    if (chance()) v.failure = failure();
    if (chance()) v.recoveryFailure = failure();
    return v;
  }
  // Size, digests and image bytes are drawn independently and do not describe one real image;
  // decodeRenderProbe is expected to read them back regardless.
  R::RenderProbe probe() {
    R::RenderProbe v;
    v.format = text();
    v.targetPath = text();
    v.pixelWidth = integer<std::int64_t>();
    v.pixelHeight = integer<std::int64_t>();
    v.rgbaSHA256 = digest();
    v.colorSignature = signature();
    v.pngSHA256 = digest();
    v.pngData = bytes();
    return v;
  }
};

// ---- the comparisons ----

// What a reader made of a text: the value's text as the earlier writer writes it, or the failure.
template <class T, class Read>
std::string outcome(const std::string& text, Read&& read) {
  // Both readers' results are printed by the same earlier writer, so a difference in the text
  // comes from the reading alone. The prefixes keep a value from being mistaken for a failure. An
  // exception of another type is not caught and fails the test, even if both readers would throw
  // it.
  try {
    return "value " + R::earlierEncode(read(text));
  } catch (const platform::ErrorException& error) {
    return "failure " + error.error().domain + " " + std::to_string(error.error().code) + " " +
           error.error().description + " " + error.error().userInfo.dump();
  }
}

// Checks one value in three ways: the written text, the value read back from it, and both readers'
// outcome on that text and its damaged variants. Returns the number of texts prepared, which lets
// the generated test notice if the variants stop being made.
template <class T>
std::size_t compare(const T& value, T (*decodeNow)(std::string_view)) {
  const std::string earlier = R::earlierEncode(value);
  const std::string now = R::encode(value);
  EXPECT_EQ(earlier, now);
  // Compares the JSON trees through one shared encoder, which tells a difference in toJSON from a
  // difference in how R::encode prints it.
  EXPECT_EQ(platform::json::encode(R::earlierJSON(value)), platform::json::encode(R::toJSON(value)));
  EXPECT_EQ(decodeNow(now), value) << now;
  // The unchanged text comes first, followed by texts that fail before any member is read:
  // nothing, an unclosed object, an array, a null, and a good document with a stray character at
  // its end.
  std::vector<std::string> texts = {now, "", "{", "[]", "null", now + "x"};
  const json document = platform::json::parse(now);
  for (const json& changed : quillet::testing::oneChangeAway(document)) texts.push_back(platform::json::encode(changed));
  for (const json& changed : quillet::testing::twoMembersWrong(document)) texts.push_back(platform::json::encode(changed));
  for (const json& changed : quillet::testing::changedInsideArrays(document))
    texts.push_back(platform::json::encode(changed));
  // A list of records is changed in its first element.
  for (auto it = document.begin(); document.is_object() && it != document.end(); ++it) {
    // Lists of plain values, such as the signatures and expectedEntryUUIDs, are passed over, and
    // so is an empty list, whose front() must not be called.
    if (!it.value().is_array() || it.value().empty() || !it.value().front().is_object()) continue;
    std::vector<json> elements = quillet::testing::oneChangeAway(it.value().front());
    for (json& changed : quillet::testing::twoMembersWrong(it.value().front())) elements.push_back(std::move(changed));
    for (json& element : elements) {
      // Each variant starts from a new copy, so it differs from the good text in one element only,
      // and document stays unmodified while the outer loop's iterator points into it.
      json changed = document;
      changed[it.key()].front() = std::move(element);
      texts.push_back(platform::json::encode(changed));
    }
  }
  for (const std::string& text : texts) {
    const std::string was = outcome<T>(text, [](const std::string& t) { return R::earlierDecode<T>(t); });
    const std::string is = outcome<T>(text, [decodeNow](const std::string& t) { return decodeNow(t); });
    EXPECT_EQ(was, is) << text;
    // One difference is enough to show the fault; going on could print hundreds of texts that fail
    // for the same reason.
    if (was != is) break;
  }
  return texts.size();
}

// Records of each kind: each record's every text one change away is read by both readers (a few hundred texts a
// record, a few seconds a record under the sanitizers, where the run stays under a minute at this count).
constexpr int kRounds = 4;

TEST(SystemIconRuntimeFieldListTest, TheFixturesCodeAsTheEarlierWriterAndReaderDid) {
  // Each phase is checked twice, first as the fixture gives it and then with an inventory item and
  // a Finder digest added, so that the optional digest is written and there is a first record for
  // compare() to damage.
  for (R::Phase phase : R::kAllPhases) {
    R::State state = maintenance::testing::validRuntimeState(phase);
    compare(state, &R::decodeState);
    state.baselineInventory.push_back(R::InventoryItem{"op", "installed", "gen", 3, "/Applications/A.app", "g", {}});
    state.baselineFinder.finderInfoSHA256 = std::string(64, 'e');
    compare(state, &R::decodeState);
  }
  // Mostly default members: failure is set while recoveryFailure stays empty, so one report shows
  // a nested record present and another left out.
  R::Report report;
  report.mode = "smoke";
  report.outcome = "failed";
  report.failure = R::RuntimeFailure::from(R::runtimeError("x"));
  compare(report, &R::decodeReport);
  // The seven bytes include zero and values that are not valid UTF-8, so they survive only as
  // base64. Seven is also not a multiple of three, which makes the encoded text end in padding: 12
  // characters, the last two of them "==".
  compare(R::makeRenderProbe(R::RenderedImage{256, 256, std::string(64, 'a'), std::vector<std::int64_t>(12, 7),
                                              platform::Bytes{0, 1, 2, 3, 0xfe, 0xff, 10}}),
          &R::decodeRenderProbe);
}

TEST(SystemIconRuntimeFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  // The seed is fixed, so each run draws the same records and a failure can be repeated. Adding a
  // draw anywhere in Values changes all the records after it.
  Values values(0x5eedULL);
  std::size_t texts = 0;
  for (int round = 0; round < kRounds; ++round) {
    texts += compare(values.state(), &R::decodeState);
    texts += compare(values.report(), &R::decodeReport);
    texts += compare(values.probe(), &R::decodeRenderProbe);
    // Later rounds are skipped after a failure, for they would mostly repeat it at length.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against a test that passes because it compared nothing. The bound is 4 * 3 * 50 = 600
  // texts, while the six fixed texts of compare() alone would give only 4 * 3 * 6 = 72.
  EXPECT_GT(texts, static_cast<std::size_t>(kRounds * 3 * 50));
}

}  // namespace
}  // namespace quillet::maintenance
