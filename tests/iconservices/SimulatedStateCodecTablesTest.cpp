// The simulated IconServices' state file runs with the number-literal and duplicate-key tables
// (support/CodecTables.h), through its public decoder: its counters and its live unit kind (written indented,
// read here in its compact form; the reader takes either).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/iconservices/SimulatedIconServicesState.h"
#include "support/CodecTables.h"

namespace quillet::platform::iconservices {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

TEST(SimulatedStateCodecTables, TheStateFileFollowsTheNumberAndDuplicateKeyTables) {
  ServiceState state = ServiceState::fresh();
  state.sequence = 12;
  state.extraRecords = 3;
  state.extraDeclared = 4;
  const std::string text = nlohmann::json::parse(encodeState(state)).dump();
  const auto of = [](auto field) {
    using T = decltype(field(ServiceState{}));
    return refusalAsNothing<T>([field](const std::string& bytes) { return field(decodeState(bytes)); });
  };
  using S = ServiceState;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("simulated state", text, "sequence", of([](const S& s) { return s.sequence; })),
      CodecField::integer<std::uint64_t>("simulated state", text, "extraRecords",
                                         of([](const S& s) { return s.extraRecords; })),
      CodecField::integer<std::uint64_t>("simulated state", text, "extraDeclared",
                                         of([](const S& s) { return s.extraDeclared; })),
      CodecField::integer<std::uint32_t>("simulated state", text, "liveUnitKind",
                                         of([](const S& s) { return s.liveUnitKind; })),
  });
}

}  // namespace
}  // namespace quillet::platform::iconservices
