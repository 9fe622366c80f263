#pragma once
// The self-test's two runs and their shared restore routine. The smoke run records a baseline, applies a marker
// icon carrying the run identifier to the target, proves through fresh probes that the marker shows, restores
// the target and proves the baseline again, saving each phase before the next step; the recovery run finishes
// or re-proves an interrupted smoke run from its saved state. Both end with a report on standard output (also
// written to "report.json") and an exit status: 0 success, 70 failure, 75 blocked infrastructure (the helper
// awaits the user's approval).
//
// A smoke run that cannot take the run lock does not restore a saved state on its early failure path: another
// self-test process holds the lock and may be acting on the target.
//
// The runs call the steps of SystemIconRuntimeChecks over RuntimeServices; the one-pass forms return the status
// and the standard output instead of ending the process, for tests.
#include <functional>

#include "maintenance/SystemIconRuntimeChecks.h"
#include "maintenance/SystemIconRuntimeRender.h"
#include "maintenance/SystemIconRuntimeStorage.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

inline constexpr const char* kPrivilegedHelperErrorDomain = "orvex.Quillet.PrivilegedHelper";

struct RunDependencies {
  RuntimeServices services;
  MarkerBridge markerBridge;
  std::function<void(const RuntimeHost&)> preconditions = checkLaboratoryPreconditions;
  // A fresh run identifier (lower-case canonical UUID text).
  std::function<std::string()> makeRunIdentifier;
};

// 75 for the helper's awaiting-approval error (domain and code 1), else 70.
int exitStatusFor(const platform::Error& error);
std::string outcomeFor(const platform::Error& error);

// Changes `state` in place (phases restoring, then clean with the restored digest) and writes it.
void restoreBaseline(State& state, const Storage& storage, const RuntimeHost& host, const RuntimeServices& services);

ModeOutput smokeTest(const RuntimeHost& host, const RunDependencies& dependencies);
ModeOutput recovery(const RuntimeHost& host, const RunDependencies& dependencies);
[[noreturn]] void runSmokeTest(const RuntimeHost& host, const RunDependencies& dependencies);
[[noreturn]] void runRecovery(const RuntimeHost& host, const RunDependencies& dependencies);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
