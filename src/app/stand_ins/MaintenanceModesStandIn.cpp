#include "app/stand_ins/MaintenanceModesStandIn.h"

#include <algorithm>

#include "app/ProcessControl.h"

namespace quillet::app::stand_ins {

namespace {
constexpr std::string_view kSmokeFlag = "--runtime-system-icon-smoke";
constexpr std::string_view kRecoverFlag = "--runtime-system-icon-recover";
constexpr std::string_view kRenderProbeFlag = "--runtime-icon-render-probe";

[[noreturn]] void endUnavailable(std::string_view flag) {
  writeStandardError(maintenanceModeUnavailableMessage(flag));
  endProcess(kMaintenanceModeUnavailableStatus);
}
}  // namespace

std::optional<QuilletSystemIconRuntime::Mode> QuilletSystemIconRuntime::requestedMode(
    const std::vector<std::string>& arguments) {
  const auto has = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  const bool smoke = has(kSmokeFlag);
  const bool recover = has(kRecoverFlag);
  const bool probe = has(kRenderProbeFlag);
  if (smoke + recover + probe != 1) return std::nullopt;
  if (smoke) return Mode::smoke;
  if (recover) return Mode::recover;
  return Mode::renderProbe;
}

std::string maintenanceModeUnavailableMessage(std::string_view flag) {
  return "Quillet cannot run " + std::string(flag) + " yet: this maintenance mode is not available.\n";
}

void runSystemIconRuntimeMode(QuilletSystemIconRuntime::Mode mode) {
  switch (mode) {
    case QuilletSystemIconRuntime::Mode::smoke: endUnavailable(kSmokeFlag);
    case QuilletSystemIconRuntime::Mode::recover: endUnavailable(kRecoverFlag);
    case QuilletSystemIconRuntime::Mode::renderProbe: endUnavailable(kRenderProbeFlag);
  }
  endUnavailable(kSmokeFlag);
}

void runLegacyFinderItemCleanupMode(QuilletApplicationDelegate&) { endUnavailable("--clean-legacy-finder-items"); }

void runLegacyFinderCleanupMode(QuilletApplicationDelegate&) { endUnavailable("--clean-legacy-finder-icons"); }

}  // namespace quillet::app::stand_ins
