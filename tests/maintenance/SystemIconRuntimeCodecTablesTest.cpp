// The system-icon self-test's records run with the number-literal and duplicate-key tables
// (support/CodecTables.h), each through its public decoder of the record's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "maintenance/SystemIconRuntimeRecords.h"
#include "support/CodecTables.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;
using I64 = std::int64_t;

// Builds one filled-in state, render probe and report, encodes each to text, and hands those texts
// to the shared codec tables. A row pairs a text with the key of an integer in it and a reader,
// which decodes a text with the record's public decoder and returns that one field. The state
// supplies fields of different integer widths, so its readers take their type from the field.
TEST(SystemIconRuntimeCodecTables, EveryRecordFollowsTheNumberAndDuplicateKeyTables) {
  State state;
  state.format = kStateFormat;
  state.schemaVersion = 1;
  state.runIdentifier = "run";
  state.baselineFinder.identity = {77, 1234, 1700000000, 5, 16384};
  // One item is enough, but the list can't be empty: the cacheEntryCount reader takes at(0), which
  // throws on an empty vector.
  state.baselineInventory = {InventoryItem{"op", "committed", std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}};
  state.baselineSignature = {10, 20};
  RenderProbe probe;
  probe.format = kRenderProbeFormat;
  probe.pixelWidth = 64;
  probe.pixelHeight = 32;
  probe.colorSignature = {1, 2, 3};
  Report report;
  // The "code" reader goes through failure.value(), so the encoded report has to carry a failure.
  report.failure = RuntimeFailure{"domain", 17, "text"};
  const std::string stateText = encode(state);
  const std::string probeText = encode(probe);
  const std::string reportText = encode(report);
  // T comes from an unevaluated call, so at(0) on the empty State{} never runs. The deviceID row
  // gets std::uint64_t and the fileType row std::uint32_t this way.
  const auto ofState = [](auto field) {
    using T = decltype(field(State{}));
    // Captured by copy, since the reader is used after ofState has returned.
    return refusalAsNothing<T>([field](const std::string& text) { return field(decodeState(text)); });
  };
  // No deduction here: both probe rows are read as I64.
  const auto ofProbe = [](auto field) {
    return refusalAsNothing<I64>([field](const std::string& text) { return field(decodeRenderProbe(text)); });
  };
  quillet::testing::runCodecTables({
      CodecField::integer<I64>("state", stateText, "schemaVersion", ofState([](const State& s) { return s.schemaVersion; })),
      CodecField::integer<I64>("state", stateText, "cacheEntryCount",
                               ofState([](const State& s) { return s.baselineInventory.at(0).cacheEntryCount; })),
      CodecField::integer<I64>("state", stateText, "baselineSignature",
                               ofState([](const State& s) { return s.baselineSignature.at(0); })),
      CodecField::integer<std::uint64_t>("state's baseline", stateText, "deviceID",
                                         ofState([](const State& s) { return s.baselineFinder.identity.deviceID; })),
      CodecField::integer<std::uint32_t>("state's baseline", stateText, "fileType",
                                         ofState([](const State& s) { return s.baselineFinder.identity.fileType; })),
      CodecField::integer<I64>("render probe", probeText, "pixelWidth", ofProbe([](const RenderProbe& p) { return p.pixelWidth; })),
      CodecField::integer<I64>("render probe", probeText, "colorSignature",
                               ofProbe([](const RenderProbe& p) { return p.colorSignature.at(0); })),
      CodecField::integer<I64>("report", reportText, "code", refusalAsNothing<I64>([](const std::string& text) {
                                 return decodeReport(text).failure.value().code;
                               })),
  });
}

}  // namespace
}  // namespace quillet::maintenance::QuilletSystemIconRuntime
