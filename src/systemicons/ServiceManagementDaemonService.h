#pragma once
// The helper client's daemon service over the platform's service manager, and the connector that has the
// service manager start the daemon on demand before connecting to its Mach service.
#include <filesystem>
#include <memory>

#include "platform/CodeSigning.h"
#include "platform/Paths.h"
#include "systemicons/HelperDaemonService.h"
#include "systemicons/HelperXpcConnection.h"

namespace quillet::systemicons {

// The daemon service of "orvex.Quillet.IconHelper.plist" in the bundle, obtained anew for every use.
HelperDaemonServiceProvider serviceManagementDaemonService(platform::Paths paths, std::filesystem::path bundle);

// Makes sure the daemon listens (starting its enabled registration when it does not), then connects and checks
// it: user 0 and the code-signing requirement, with the packaged daemon standing for a root peer whose
// executable this process may not see.
HelperConnector serviceManagementConnector(platform::Paths paths,
                                           std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                           std::filesystem::path packagedHelper);

}  // namespace quillet::systemicons
