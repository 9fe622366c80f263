/*
 * Dispatches the system-icon maintenance modes. Smoke and recover share one helper that writes the
 * message to standard error before ending the process, while the render probe is handed to the
 * maintenance library.
 */
#include "app/stand_ins/MaintenanceModesStandIn.h"

#include "app/ProcessControl.h"

#include <sys/stat.h>

#include "maintenance/SystemIconRuntimeRender.h"

namespace quillet::app::stand_ins {

namespace {
constexpr std::string_view kSmokeFlag = "--runtime-system-icon-smoke";
constexpr std::string_view kRecoverFlag = "--runtime-system-icon-recover";

[[noreturn]] void endUnavailable(std::string_view flag) {
  writeStandardError(maintenanceModeUnavailableMessage(flag));
  endProcess(kMaintenanceModeUnavailableStatus);
}
}  // namespace

std::string maintenanceModeUnavailableMessage(std::string_view flag) {
  return "Quillet cannot run " + std::string(flag) + " yet: this maintenance mode is not available.\n";
}

void runSystemIconRuntimeMode(QuilletSystemIconRuntime::Mode mode) {
  switch (mode) {
    case QuilletSystemIconRuntime::Mode::smoke: endUnavailable(kSmokeFlag);
    case QuilletSystemIconRuntime::Mode::recover: endUnavailable(kRecoverFlag);
    // The mask is process-wide and affects only files created afterwards, so it is set before the
    // probe starts.
    case QuilletSystemIconRuntime::Mode::renderProbe:
      ::umask(077);
      QuilletSystemIconRuntime::runRenderProbe(QuilletSystemIconRuntime::RuntimeHost::live(),
                                               QuilletSystemIconRuntime::liveTargetIconSource());
  }
  // Control that leaves the switch must still end the process, because returning from a noreturn
  // function is undefined behaviour.
  endUnavailable(kSmokeFlag);
}

}  // namespace quillet::app::stand_ins
