// The system-icon service's legacy cache recovery and content-type cache entries as the application runs them,
// for the tests against the real daemon: this program is the signed application's executable. It lays out the
// simulated IconServices of the platform root in its own process, then runs its commands one after the other and
// prints one line per command:
//
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
//
// Commands (fields separated by "|"):
//   setup|<bundle>|<name>                      registers the application <name>.app; detail: its path
//   generation|<bundle>|<application>          detail: the target generation identifier
//   render|<bundle>|<image>|<slots>|<dir>      renders the image (redrawn as a download) for the slots
//                                              ("<UUID>=<width>x<height>@<scale>,..."), one "<UUID>.isdata" each
//   install|<bundle>|<generation>|<application or ->|<dir>   one install through the group commit
//   inspect|<bundle>                           detail: the state and the number of entries
//   recover|<bundle>|<application>|<image>,<image>,...       the legacy cache recovery
//   approval|<0 or 1>                          whether an approval cycle runs
//   content-install|<identifier>|<dir>|<0 or 1>   the content-type install (1: the user asked for it)
//   content-restore|<identifier>|<0 or 1>         the content-type restore
#include <sys/prctl.h>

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
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/ContentTypeCacheEntries.h"
#include "systemicons/GuardedBridgeCalls.h"
#include "systemicons/LegacyCacheRecovery.h"
#include "systemicons/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/PrivilegedHelperManager.h"
#include "DriverLines.h"
#include "systemicons/SystemIconService.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::systemicons::testing::printResult;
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
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(main);
  auto runtime = std::make_shared<quillet::platform::objc::Runtime>();
  quillet::platform::objc::Runtime::installShared(runtime);
  auto world = quillet::platform::iconservices::SimulatedIconServices::create(runtime, quillet::platform::Paths::fromEnvironment());
  world->setDescriptors({{16, 16, 1}, {32, 32, 1}});
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto policy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;

  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto parts = split(command, '|');
    auto done = std::make_shared<bool>(false);
    auto finish = [done, command](std::optional<Error> error, std::string detail) {
      quillet::platform::MainExecutor::shared().post([done, command, error, detail] {
        printResult(command, error, detail);
        *done = true;
      });
    };
    try {
      if (parts[0] == "setup" && parts.size() == 3) {
        const fs::path path = world->addApplication({parts[1], parts[2], {}, false});
        printResult(command, std::nullopt, path.string());
        continue;
      } else if (parts[0] == "generation" && parts.size() == 3) {
        printResult(command, std::nullopt,
              si::SystemIconService::targetGenerationIdentifier(parts[2], parts[1], quillet::platform::Paths::home().string()));
        continue;
      } else if (parts[0] == "approval" && parts.size() == 2) {
        si::SystemIconService::approvalActivity().setActive(parts[1] == "1");
        printResult(command, std::nullopt);
        continue;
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
      } else if (parts[0] == "inspect" && parts.size() == 2) {
        si::testing::inspectTransaction(manager, parts[1], policy, finish);
      } else if (parts[0] == "recover" && parts.size() == 4) {
        const std::vector<std::string> downloads = split(parts[3], ',');
        si::SystemIconService::systemIconQueue().async([finish, bundle = parts[1], application = parts[2], downloads] {
          si::SystemIconService::recoverLegacyApplicationIcon(
              [finish](std::optional<Error> error) { finish(error, ""); }, bundle, downloads, application);
        });
      } else if (parts[0] == "content-install" && parts.size() == 4) {
        si::SystemIconService::installContentTypeIcon(si::testing::readEntries(parts[2]), parts[1], parts[3] == "1",
                                                      [finish](std::optional<Error> error) { finish(error, ""); });
      } else if (parts[0] == "content-restore" && parts.size() == 3) {
        si::SystemIconService::restoreContentTypeIcon(parts[1], parts[2] == "1",
                                                      [finish](std::optional<Error> error) { finish(error, ""); });
      } else {
        std::cerr << "unknown command " << command << "\n";
        return 64;
      }
    } catch (const std::exception& error) {
      std::cout << command << " exception " << error.what() << std::endl;
      return 3;
    }
    if (!main->runUntil([done] { return *done; }, std::chrono::minutes(3))) {
      std::cout << command << " timeout" << std::endl;
      return 2;
    }
  }
  return 0;
}
