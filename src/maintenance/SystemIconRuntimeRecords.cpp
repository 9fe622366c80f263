/*
 * Turns the self-test's state, report and probe records into JSON text and back, and decides which
 * decoded states and probes are acceptable. One field list per record drives the document value,
 * the compact text and the reader, so their keys stay in step. Decoding settles shape and types;
 * validateState and validatedRenderedImage then judge the values, and a caller has to run them as
 * a second step. Malformed text and broken rules both surface as platform::ErrorException, told
 * apart by the error domain.
 */
#include "maintenance/SystemIconRuntimeRecords.h"

#include <ctime>
#include <set>

#include "finder/FinderItemIdentityFields.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using nlohmann::json;

// ---- decoding ----

using platform::json::CodingPath;
using platform::json::DecodingError;
using platform::json::FieldsOf;
namespace fields = platform::json::fields;

// The platform decoder's one error for data that cannot be read; the debug description says what and where.
[[noreturn]] void decodingFailure(const std::string& debugDescription) {
  platform::Error error;
  error.domain = kDecodingErrorDomain;
  error.code = kDecodingErrorCode;
  error.description = "The data couldn’t be read because it isn’t in the correct format.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  // Only this entry says what was malformed. RuntimeFailure::from keeps domain, code and
  // description alone, so a failure copied into a report shows the general sentence and not the
  // key path.
  error.userInfo["NSDebugDescription"] = debugDescription;
  throw platform::ErrorException(std::move(error));
}

}  // namespace

// ---- the field lists ----
//
// Each record's fields, once, in the order its reader checks them; the document value, the compact text (keys in
// byte order) and the reader all follow the list (platform/JsonFields.h). A phase is stored as its raw text.

json jsonOf(Phase phase) { return json(std::string(rawText(phase))); }
// Has to put down the same text as jsonOf above, or the compact bytes and the document value of
// one State would disagree.
void writeJson(platform::json::TextWriter& out, Phase phase) { out.string(rawText(phase)); }

// Reads the value as a string first, so a number fails as a type error at this path, and only then
// looks it up among the known phases. The match is exact: "clean" is accepted and "Clean" is
// refused.
void decode(const json& j, const CodingPath& path, Phase& out) {
  std::string text;
  platform::json::decode(j, path, text);
  const auto phase = phaseFromRawText(text);
  if (!phase) platform::json::dataCorrupted(path, "Cannot initialize Phase from invalid String value " + text);
  out = *phase;
}

// Self is deduced as const when a record is written and as mutable when it is read, so one list
// serves both directions. An absent finderInfoSHA256 leaves its key out, which keeps "no digest"
// distinct from an empty text.
template <FieldsOf<FinderBaseline> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identity", v.identity);
  field("finderInfoSHA256", v.finderInfoSHA256);
  field("hasCustomIcon", v.hasCustomIcon);
}

template <FieldsOf<RuntimeFailure> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("domain", v.domain);
  field("code", v.code);
  field("description", v.description);
}

// These key strings are the saved format. Renaming one, or adding a field that is not optional,
// makes state files already on disk fail to decode.
template <FieldsOf<State> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("format", v.format);
  field("schemaVersion", v.schemaVersion);
  field("runIdentifier", v.runIdentifier);
  field("runtimeTokenIdentifier", v.runtimeTokenIdentifier);
  field("phase", v.phase);
  field("startedAt", v.startedAt);
  field("targetPath", v.targetPath);
  field("bundleIdentifier", v.bundleIdentifier);
  field("targetGenerationIdentifier", v.targetGenerationIdentifier);
  field("baselineFinder", v.baselineFinder);
  field("baselineHelperInspectionState", v.baselineHelperInspectionState);
  field("baselineInventory", v.baselineInventory);
  field("baselineRenderSHA256", v.baselineRenderSHA256);
  field("baselineSignature", v.baselineSignature);
  field("markerRenderSHA256", v.markerRenderSHA256);
  field("markerSignature", v.markerSignature);
  field("expectedEntryUUIDs", v.expectedEntryUUIDs);
  field("appliedRenderSHA256", v.appliedRenderSHA256);
  field("restoredRenderSHA256", v.restoredRenderSHA256);
}

// pngSHA256 travels beside pngData so that the receiving process can recompute it over the bytes
// it decoded. rgbaSHA256 covers the raw pixels instead, which are not part of the record.
template <FieldsOf<RenderProbe> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("format", v.format);
  field("targetPath", v.targetPath);
  field("pixelWidth", v.pixelWidth);
  field("pixelHeight", v.pixelHeight);
  field("rgbaSHA256", v.rgbaSHA256);
  field("colorSignature", v.colorSignature);
  field("pngSHA256", v.pngSHA256);
  field("pngData", v.pngData);
}

// Mode, outcome and phase are plain text here, unlike the phase in State, so reading a report does
// not reject a name it does not know. Identifiers, digests and failures are optional because a run
// can end before it has them.
template <FieldsOf<Report> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("format", v.format);
  field("schemaVersion", v.schemaVersion);
  field("mode", v.mode);
  field("outcome", v.outcome);
  field("runIdentifier", v.runIdentifier);
  field("runtimeTokenIdentifier", v.runtimeTokenIdentifier);
  field("startedAt", v.startedAt);
  field("finishedAt", v.finishedAt);
  field("operatingSystem", v.operatingSystem);
  field("operatingSystemBuild", v.operatingSystemBuild);
  field("architecture", v.architecture);
  field("targetPath", v.targetPath);
  field("bundleIdentifier", v.bundleIdentifier);
  field("phase", v.phase);
  field("expectedEntryUUIDs", v.expectedEntryUUIDs);
  field("baselineRenderSHA256", v.baselineRenderSHA256);
  field("appliedRenderSHA256", v.appliedRenderSHA256);
  field("restoredRenderSHA256", v.restoredRenderSHA256);
  field("cleanupProven", v.cleanupProven);
  field("statePath", v.statePath);
  field("artifactsDirectory", v.artifactsDirectory);
  field("failure", v.failure);
  field("recoveryFailure", v.recoveryFailure);
}

namespace {

// Parses and reads one record; every failure is the decoder's error of the platform.
template <class Record>
Record decodeRecord(std::string_view input) {
  // Parsing and field reading fail with different exception types, so each is translated where it
  // arises and callers meet one error form. Every failure leaves by exception; a half-filled
  // record is not returned.
  json document;
  try {
    document = platform::json::parse(input);
  } catch (const platform::json::DecodeError& error) {
    decodingFailure(std::string("The given data was not valid JSON: ") + error.what());
  }
  Record record;
  try {
    fields::decodeRecord(document, "", record);
  } catch (const DecodingError& error) {
    decodingFailure(error.wording());
  }
  return record;
}

// Twelve numbers are four sample points times red, green and blue, in the layout that
// colorSignature emits. Each one is an average of 8-bit channel values, hence the range 0 to 255.
bool isSignature(const std::vector<std::int64_t>& signature) {
  if (signature.size() != 12) return false;
  for (std::int64_t value : signature) {
    if (static_cast<std::uint64_t>(value) > 255) return false;  // unsigned test: negatives fail too
  }
  return true;
}

// Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12. Letters
// count only in the requested case, so an identifier has one accepted spelling and plain text
// comparison suffices. Version and variant digits are not examined.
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
  // Reached only by a value outside the enumeration, such as one made by a cast, for which the
  // function still needs a defined result.
  return "smoke";
}

std::optional<Mode> modeFromRawText(std::string_view text) {
  // Searches through rawText instead of a second table, so each spelling exists once. A new mode
  // must join this list, or its text could be written but not recognised.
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
  // Depends on kAllPhases being complete: a phase missing there could be saved but not loaded
  // again, because decode would refuse the text that writeJson put down.
  for (Phase phase : kAllPhases)
    if (rawText(phase) == text) return phase;
  return std::nullopt;
}

// Drops userInfo, and with it any underlying error, since the report has room for these three
// fields only.
RuntimeFailure RuntimeFailure::from(const platform::Error& error) {
  return RuntimeFailure{error.domain, error.code, error.description};
}

// ---- JSON ----

json toJSON(const FinderBaseline& value) { return fields::recordJson(value); }
// Follows the field list declared with the contract record, so a change to the helper's archive
// fields also changes the inventory inside a saved state.
json toJSON(const InventoryItem& value) { return fields::recordJson(value); }
json toJSON(const State& value) { return fields::recordJson(value); }
json toJSON(const RuntimeFailure& value) { return fields::recordJson(value); }
json toJSON(const Report& value) { return fields::recordJson(value); }
json toJSON(const RenderProbe& value) { return fields::recordJson(value); }

namespace {

template <class Record>
std::string written(const Record& value) {
  platform::json::TextWriter out;
  fields::writeRecord(out, value);
  return out.take();
}

}  // namespace

std::string encode(const State& value) { return written(value); }
std::string encode(const Report& value) { return written(value); }
std::string encode(const RenderProbe& value) { return written(value); }

// A text with schemaVersion 7 or a foreign target path decodes without complaint, because both
// have the right type. Only the validation functions below refuse such values.
State decodeState(std::string_view input) { return decodeRecord<State>(input); }
RenderProbe decodeRenderProbe(std::string_view input) { return decodeRecord<RenderProbe>(input); }
Report decodeReport(std::string_view input) { return decodeRecord<Report>(input); }

// ---- text forms ----

bool isDigestText(std::string_view text) {
  // Upper-case digits are refused because digests are compared as text and sha256Hex yields lower
  // case: "AB" and "ab" name the same byte yet compare unequal.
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
  // gmtime_r fills this local struct, so threads share no static buffer and the local time zone
  // plays no part. For 0 the result is "1970-01-01T00:00:00Z", 20 characters plus the terminator
  // in a 32-byte buffer.
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string timestamp() { return timestampFor(static_cast<std::int64_t>(std::time(nullptr))); }

// ---- validation ----

void validateState(const State& state) {
  // refuse leaves by exception, so each check below may rely on the ones before it having held.
  const auto refuse = [] { throwRuntimeError(kInvalidStateMessage); };
  if (state.format != kStateFormat || state.schemaVersion != 1) refuse();
  if (!isLowercaseCanonicalUUID(state.runIdentifier)) refuse();
  if (!isLowercaseCanonicalUUID(state.runtimeTokenIdentifier)) refuse();
  if (state.targetPath != kTargetPath) refuse();
  if (state.bundleIdentifier != kTargetBundleIdentifier) refuse();
  if (!isDigestText(state.targetGenerationIdentifier)) refuse();
  // The baseline must describe a target without replacements: no inventory items, no custom icon,
  // and a helper state that is either "none" or "restored".
  if (!state.baselineInventory.empty()) refuse();
  if (state.baselineFinder.hasCustomIcon) refuse();
  if (state.baselineHelperInspectionState != "none" && state.baselineHelperInspectionState != "restored") refuse();
  if (state.baselineFinder.finderInfoSHA256 && !isDigestText(*state.baselineFinder.finderInfoSHA256)) refuse();
  if (!isDigestText(state.baselineRenderSHA256)) refuse();
  if (!isSignature(state.baselineSignature)) refuse();
  if (!isDigestText(state.markerRenderSHA256)) refuse();
  if (!isSignature(state.markerSignature)) refuse();
  // At least one and at most 64 entries, the same limit prepareMarker puts on the replacement set.
  // Each must be upper case, while the run and token identifiers above must be lower case. insert
  // reports false for a repeated entry, so duplicates are refused too.
  if (state.expectedEntryUUIDs.empty() || state.expectedEntryUUIDs.size() > 64) refuse();
  std::set<std::string> seen;
  for (const std::string& uuid : state.expectedEntryUUIDs) {
    if (!isUppercaseCanonicalUUID(uuid) || !seen.insert(uuid).second) refuse();
  }
  if (state.appliedRenderSHA256 && !isDigestText(*state.appliedRenderSHA256)) refuse();
  // A restored digest and the clean phase require each other: either one alone is refused. An
  // applied digest is refused only in the prepared phase; in the other phases it may be present or
  // absent.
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
  // Digests and signatures can be compared only between renderings of one size, so any other size
  // is refused even if the image itself is intact.
  if (probe.pixelWidth != 256 || probe.pixelHeight != 256) refuse();
  if (probe.rgbaSHA256.size() != 64) refuse();
  if (!isSignature(probe.colorSignature)) refuse();
  if (probe.pngData.empty()) refuse();
  // Recomputed over the decoded bytes, so image data altered between child and parent is noticed.
  // The form of pngSHA256 needs no check of its own, since a text equal to this result is already
  // 64 lower-case digits.
  if (sha256Hex(probe.pngData) != probe.pngSHA256) refuse();
  return RenderedImage{256, 256, probe.rgbaSHA256, probe.colorSignature, probe.pngData};
}

RenderProbe makeRenderProbe(const RenderedImage& rendering) {
  RenderProbe probe;
  // RenderProbe has no default for its format, unlike Report, so it has to be set here or
  // validatedRenderedImage would refuse the record.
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
  // Only domain and code of the underlying error are stored, as its wording already ends the
  // description. A failed "create a file" at /tmp/x with ENOENT reads "Could not create a file at
  // /tmp/x: No such file or directory".
  error.userInfo[platform::kUnderlyingErrorKey] = {{"domain", underlying.domain}, {"code", underlying.code}};
  return error;
}

void throwRuntimeError(const std::string& message) { throw platform::ErrorException(runtimeError(message)); }

void throwPosixError(const std::string& operation, const std::string& path, int code) {
  throw platform::ErrorException(posixError(operation, path, code));
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
