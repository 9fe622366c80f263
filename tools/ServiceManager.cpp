// quillet-servicemanager: the service manager of a system root (QUILLET_PLATFORM_ROOT), run by root from a clean
// state (scripts/setup-platform-root starts it, or the systemd unit packaging/systemd/quillet-servicemanager.service).
// It holds the sockets of the enabled launch daemons and starts them on demand (platform/servicemanagement/
// ServiceManager.h); a daemon is started only when its code signature satisfies the daemon's own requirement (its
// identifier, team and the system root's anchor). Runs until SIGTERM or a "quit" request; its notes go to standard
// error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "ToolArguments.h"
#include "contract/CodeSigningIdentity.h"
#include "platform/CodeSigning.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManager.h"

namespace codesign = quillet::platform::codesign;
namespace sm = quillet::platform::servicemanagement;

int main(int argc, char** argv) {
  if (!quillet::tools::parseServiceManagerArguments(std::vector<std::string>(argv + 1, argv + argc))) {
    std::cerr << "usage: quillet-servicemanager (the system root comes from QUILLET_PLATFORM_ROOT)\n";
    return 64;
  }
  if (::geteuid() != 0) {
    std::cerr << "quillet-servicemanager: only root runs the service manager\n";
    return 1;
  }
  const quillet::platform::Paths paths(quillet::platform::Paths::systemRootFromEnvironment(), "/nonexistent");
  const codesign::CodeSigning signing(codesign::Settings::fromEnvironment(paths));
  const auto requirement = codesign::parseRequirement(quillet::contract::helperSigningRequirement());
  if (!requirement) {
    std::cerr << "quillet-servicemanager: the daemon's code-signing requirement is not valid\n";
    return 1;
  }
  sm::ServiceManagerOptions options;
  options.checkProgram = [&](const std::filesystem::path& program) -> std::optional<std::string> {
    codesign::StaticCode code;
    codesign::OSStatus status = signing.createStaticCode(program, code);
    if (status == codesign::kStatusSuccess) status = signing.checkValidity(code, &*requirement);
    if (status != codesign::kStatusSuccess) {
      return "its code signature is not valid for the daemon's requirement (" + std::to_string(status) + ")";
    }
    return std::nullopt;
  };
  return sm::runServiceManager(paths, std::move(options));
}
