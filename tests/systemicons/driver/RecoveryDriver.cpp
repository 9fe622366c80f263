// The system-icon service's legacy cache recovery and content-type cache entries as the application runs them,
// for the tests against the real daemon: this program is the signed application's executable. It lays out the
// simulated IconServices of the platform root in its own process, then runs its commands one after the other and
// prints one line per command:
//
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
//
// Commands (fields separated by "|"): those of DriverLines.h (setup, generation, approval, inspect) and
//   render|<bundle>|<image>|<slots>|<dir>      renders the image (redrawn as a download) for the slots
//                                              ("<UUID>=<width>x<height>@<scale>,..."), one "<UUID>.isdata" each
//   install|<bundle>|<generation>|<application or ->|<dir>   one install through the group commit
//   recover|<bundle>|<application>|<image>,<image>,...       the legacy cache recovery
//   content-install|<identifier>|<dir>|<0 or 1>   the content-type install (1: the user asked for it)
//   content-restore|<identifier>|<0 or 1>         the content-type restore
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/ContentTypeCacheEntries.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/apply/LegacyCacheRecovery.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "DriverLines.h"
#include "systemicons/apply/SystemIconService.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::systemicons::testing::split;
using quillet::platform::Bytes;
using quillet::platform::Error;

namespace {

Bytes readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const auto main = si::testing::startDriver();
  si::testing::driverIconServices();
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto policy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
  return si::testing::runDriverCommands(*main, argc, argv, '|', [&](const std::string&, const std::vector<std::string>& parts,
                                                                  si::testing::Finish finish) {
    if (si::testing::runSharedCommand(parts, finish)) {
    } else if (parts[0] == "render" && parts.size() == 5) {
      std::vector<quillet::contract::QuilletIconCacheStoreUnitSlot> cacheSlots;
      for (const std::string& text : split(parts[3], ',')) {
        const auto equals = text.find('=');
        const auto by = text.find('x', equals);
        const auto at = text.find('@', by);
        cacheSlots.push_back({text.substr(0, equals), std::stod(text.substr(equals + 1, by - equals - 1)),
                              std::stod(text.substr(by + 1, at - by - 1)), std::stoll(text.substr(at + 1))});
      }
      // Rendering runs on the bridge queue while this thread serves the main thread (the redraw runs there).
      si::SystemIconService::bridgeQueue().async(
          [finish, image = readFile(parts[2]), bundle = parts[1], cacheSlots, directory = fs::path(parts[4])] {
            std::map<std::string, Bytes> entries;
            std::optional<Error> failure;
            try {
              entries = si::SystemIconService::authorizeLegacyRestoreSlots(si::BridgeCalls::live(), image, bundle,
                                                                            cacheSlots, true);
            } catch (const quillet::platform::ErrorException& error) {
              failure = error.error();
            }
            if (!failure) {
              fs::create_directories(directory);
              for (const auto& [uuid, bytes] : entries) {
                std::ofstream(directory / (uuid + ".isdata"), std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
              }
            }
            finish(failure, std::to_string(entries.size()));
          });
    } else if (parts[0] == "install" && parts.size() == 5) {
      si::testing::installEntries(manager, parts[1], parts[2],
                                  parts[3] == "-" ? "" : manager.helperApplicationPath(fs::path(parts[3])), parts[4],
                                  policy, finish);
    } else if (parts[0] == "recover" && parts.size() == 4) {
      const std::vector<std::string> downloads = split(parts[3], ',');
      si::SystemIconService::systemIconQueue().async([finish, bundle = parts[1], application = parts[2], downloads] {
        si::SystemIconService::recoverLegacyApplicationIcon([finish](std::optional<Error> error) { finish(error, ""); },
                                                            bundle, downloads, application);
      });
    } else if (parts[0] == "content-install" && parts.size() == 4) {
      si::SystemIconService::installContentTypeIcon(si::testing::readEntries(parts[2]), parts[1], parts[3] == "1",
                                                    [finish](std::optional<Error> error) { finish(error, ""); });
    } else if (parts[0] == "content-restore" && parts.size() == 3) {
      si::SystemIconService::restoreContentTypeIcon(parts[1], parts[2] == "1",
                                                    [finish](std::optional<Error> error) { finish(error, ""); });
    } else {
      return false;
    }
    return true;
  });
}
