#pragma once
// Shared pieces of the self-test suites: the description of the error an action throws, and a valid saved
// state in a chosen phase (a restored digest only in phase clean).
#include <functional>
#include <string>

#include "maintenance/SystemIconRuntimeRecords.h"

namespace quillet::maintenance::testing {

// The description of the platform::ErrorException the action throws, or "" when it throws none.
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const platform::ErrorException& error) {
    return error.error().description;
  }
  return "";
}

inline QuilletSystemIconRuntime::State validRuntimeState(QuilletSystemIconRuntime::Phase phase) {
  namespace R = QuilletSystemIconRuntime;
  R::State state;
  state.format = R::kStateFormat;
  state.schemaVersion = 1;
  state.runIdentifier = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  state.runtimeTokenIdentifier = "11111111-2222-4333-8444-555555555555";
  state.phase = phase;
  state.startedAt = "2026-01-02T03:04:05Z";
  state.targetPath = R::kTargetPath;
  state.bundleIdentifier = R::kTargetBundleIdentifier;
  state.targetGenerationIdentifier = std::string(64, '0');
  state.baselineHelperInspectionState = "none";
  state.baselineRenderSHA256 = state.markerRenderSHA256 = std::string(64, 'a');
  state.baselineSignature = state.markerSignature = std::vector<std::int64_t>(12, 1);
  state.expectedEntryUUIDs = {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"};
  if (phase == R::Phase::clean) state.restoredRenderSHA256 = std::string(64, 'c');
  return state;
}

}  // namespace quillet::maintenance::testing
