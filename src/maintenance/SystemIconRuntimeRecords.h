#pragma once
// The records of the system-icon self-test: the saved state, the report that ends every run, the record a
// render-probe child prints, and the small records inside them; their JSON form (sorted keys, compact, "/" as
// "\/", absent optionals left out), the rules by which a state and a probe record are accepted, the digest
// text, the fixed target and the self-test's two error forms. Pure values and pure functions; no I/O.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "finder/FinderIconMetadata.h"
#include "maintenance/MaintenanceArguments.h"
#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

inline constexpr const char* kErrorDomain = "orvex.Quillet.SystemIconRuntime";
inline constexpr const char* kTargetPath = "/System/Applications/Utilities/Activity Monitor.app";
inline constexpr const char* kTargetBundleIdentifier = "com.apple.ActivityMonitor";
inline constexpr const char* kStateFormat = "orvex.Quillet.system-icon-runtime-state";
inline constexpr const char* kReportFormat = "orvex.Quillet.system-icon-runtime-report";
inline constexpr const char* kRenderProbeFormat = "orvex.Quillet.system-icon-render-probe";
inline constexpr const char* kInvalidStateMessage = "The saved runtime recovery state is invalid.";
inline constexpr const char* kMalformedProbeMessage = "A fresh icon render probe returned malformed evidence.";

// ---- modes and phases ----
std::string_view rawText(Mode mode);
std::optional<Mode> modeFromRawText(std::string_view text);

enum class Phase { prepared, armed, applying, applied, restoring, clean };
inline constexpr Phase kAllPhases[] = {Phase::prepared, Phase::armed,     Phase::applying,
                                       Phase::applied,  Phase::restoring, Phase::clean};
std::string_view rawText(Phase phase);
std::optional<Phase> phaseFromRawText(std::string_view text);

// ---- records ----
struct FinderBaseline {
  finder::FinderItemIdentity identity;
  std::optional<std::string> finderInfoSHA256;
  bool hasCustomIcon = false;
  bool operator==(const FinderBaseline&) const = default;
};

// The helper's inventory items as the self-test keeps them: the fields (and the field list) of their archive.
using InventoryItem = contract::QuilletHelperTransactionInventoryItemFields;

struct State {
  std::string format;
  std::int64_t schemaVersion = 0;
  std::string runIdentifier;
  std::string runtimeTokenIdentifier;
  Phase phase = Phase::prepared;
  std::string startedAt;
  std::string targetPath;
  std::string bundleIdentifier;
  std::string targetGenerationIdentifier;
  FinderBaseline baselineFinder;
  std::string baselineHelperInspectionState;
  std::vector<InventoryItem> baselineInventory;
  std::string baselineRenderSHA256;
  std::vector<std::int64_t> baselineSignature;
  std::string markerRenderSHA256;
  std::vector<std::int64_t> markerSignature;
  std::vector<std::string> expectedEntryUUIDs;
  std::optional<std::string> appliedRenderSHA256;
  std::optional<std::string> restoredRenderSHA256;
  bool operator==(const State&) const = default;
};

struct RuntimeFailure {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  bool operator==(const RuntimeFailure&) const = default;
  static RuntimeFailure from(const platform::Error& error);
};

struct Report {
  std::string format = kReportFormat;
  std::int64_t schemaVersion = 1;
  std::string mode;
  std::string outcome;
  std::optional<std::string> runIdentifier;
  std::optional<std::string> runtimeTokenIdentifier;
  std::string startedAt;
  std::string finishedAt;
  std::string operatingSystem;
  std::string operatingSystemBuild;
  std::string architecture;
  std::string targetPath;
  std::string bundleIdentifier;
  std::optional<std::string> phase;
  std::vector<std::string> expectedEntryUUIDs;
  std::optional<std::string> baselineRenderSHA256;
  std::optional<std::string> appliedRenderSHA256;
  std::optional<std::string> restoredRenderSHA256;
  bool cleanupProven = false;
  std::string statePath;
  std::string artifactsDirectory;
  std::optional<RuntimeFailure> failure;
  std::optional<RuntimeFailure> recoveryFailure;
  bool operator==(const Report&) const = default;
};

struct RenderProbe {
  std::string format;
  std::string targetPath;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  std::string rgbaSHA256;
  std::vector<std::int64_t> colorSignature;
  std::string pngSHA256;
  platform::Bytes pngData;
  bool operator==(const RenderProbe&) const = default;
};

struct RenderedImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string rgbaSHA256;
  std::vector<std::int64_t> colorSignature;
  platform::Bytes pngData;
  bool operator==(const RenderedImage&) const = default;
};

struct PreparedReplacement {
  std::vector<std::string> expectedEntryUUIDs;
  RenderedImage markerRender;
};

// ---- JSON ----
// Documents with the field names as keys; absent optionals are not members.
nlohmann::json toJSON(const FinderBaseline& value);
nlohmann::json toJSON(const InventoryItem& value);
nlohmann::json toJSON(const State& value);
nlohmann::json toJSON(const RuntimeFailure& value);
nlohmann::json toJSON(const Report& value);
nlohmann::json toJSON(const RenderProbe& value);
// The bytes the writers put down: sorted keys, compact, Foundation's escapes (so "/" is "\/"), no line feed.
std::string encode(const State& value);
std::string encode(const Report& value);
std::string encode(const RenderProbe& value);
// The readers: a missing or mistyped required key, an unknown phase or malformed text throws the decoder's
// error (platform::ErrorException, domain "NSCocoaErrorDomain", code 4864). Unknown keys are ignored; an
// explicit null reads as an absent optional.
State decodeState(std::string_view text);
RenderProbe decodeRenderProbe(std::string_view text);
Report decodeReport(std::string_view text);
inline constexpr const char* kDecodingErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kDecodingErrorCode = 4864;

// ---- text forms ----
// 64 characters of "0"-"9" and "a"-"f".
bool isDigestText(std::string_view text);
// The hyphenated 8-4-4-4-12 form in lower (upper) case exactly.
bool isLowercaseCanonicalUUID(std::string_view text);
bool isUppercaseCanonicalUUID(std::string_view text);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(platform::ByteView bytes);
// Internet date-time in UTC with whole seconds and "Z".
std::string timestamp();
std::string timestampFor(std::int64_t secondsSinceEpoch);

// ---- validation ----
// Throws runtimeError(kInvalidStateMessage) at the first broken rule.
void validateState(const State& state);
// Throws runtimeError(kMalformedProbeMessage) at the first broken rule.
RenderedImage validatedRenderedImage(const RenderProbe& probe);
RenderProbe makeRenderProbe(const RenderedImage& rendering);

// ---- errors ----
// Code 1: the message is the description.
platform::Error runtimeError(const std::string& message);
// Code 2: "Could not <operation> at <path>: <strerror(code)>", the POSIX error underneath. Pass errno as read
// right after the failing call.
platform::Error posixError(const std::string& operation, const std::string& path, int code);
[[noreturn]] void throwRuntimeError(const std::string& message);
[[noreturn]] void throwPosixError(const std::string& operation, const std::string& path, int code);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
