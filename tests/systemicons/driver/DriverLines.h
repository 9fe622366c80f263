#pragma once
// What the test drivers share: commands made of fields, the one line printed per command
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
// the daemon requests several drivers run, the commands the application drivers share and their run loop.
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::testing {

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

inline void printResult(const std::string& command, const std::optional<platform::Error>& error,
                        const std::string& detail = "") {
  if (error) {
    std::cout << command << " error " << error->domain << " " << error->code << " " << error->description << std::endl;
  } else {
    std::cout << command << " ok" << (detail.empty() ? "" : " " + detail) << std::endl;
  }
}

using Finish = std::function<void(std::optional<platform::Error>, std::string detail)>;

// The entries of a directory of "<UUID>.isdata" files.
inline std::map<std::string, platform::Bytes> readEntries(const std::filesystem::path& directory) {
  std::map<std::string, platform::Bytes> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    entries[entry.path().stem().string()] =
        platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return entries;
}

// One install through the group commit.
inline void installEntries(PrivilegedHelperManager& manager, const std::string& bundleIdentifier,
                           const std::string& generation, const std::string& applicationPath,
                           const std::filesystem::path& directory, PrivilegedHelperRegistrationPolicy policy,
                           Finish finish) {
  PrivilegedHelperInstallGroupCommit::Request request;
  request.entries = readEntries(directory);
  request.bundleIdentifier = bundleIdentifier;
  request.targetGenerationIdentifier = generation;
  request.applicationPath = applicationPath;
  request.registrationPolicy = policy;
  request.completion = [finish](std::optional<platform::Error> error) { finish(error, ""); };
  if (manager.installGroupCommit().enqueue(std::move(request))) manager.flushInstallGroupCommit();
}

// The inspection; detail: the state and the number of entries.
inline void inspectTransaction(PrivilegedHelperManager& manager, const std::string& bundleIdentifier,
                               PrivilegedHelperRegistrationPolicy policy, Finish finish) {
  manager.inspectTransaction(bundleIdentifier, policy, [finish](auto inspection, auto error) {
    std::string detail;
    if (inspection) {
      detail = std::string(contract::rawText(inspection->state)) + " " + std::to_string(inspection->entryUUIDs.size());
    }
    finish(error, detail);
  });
}

inline std::shared_ptr<platform::iconservices::SimulatedIconServices>& driverIconServicesSlot() {
  static std::shared_ptr<platform::iconservices::SimulatedIconServices> world;
  return world;
}
// The IconServices of the platform root opened by this process (the slots 16 pt and 32 pt at scale 1, in the
// root's shared state), laid out when missing on first use and closed when the run loop ends (before the runtime
// and the static state it uses).
inline std::shared_ptr<platform::iconservices::SimulatedIconServices> driverIconServices() {
  auto& world = driverIconServicesSlot();
  if (!world) {
    world = platform::iconservices::SimulatedIconServices::open(platform::objc::Runtime::shared(),
                                                                  platform::Paths::fromEnvironment());
    world->setDescriptors({{16, 16, 1}, {32, 32, 1}});
  }
  return world;
}

// The commands the application drivers share (fields separated by "|"):
//   setup|<bundle>|<name>                 registers the application <name>.app; detail: its path
//   generation|<bundle>|<application>     detail: the target generation identifier
//   approval|<0 or 1>                     whether an approval cycle runs
//   inspect|<bundle>                      detail: the daemon's state and its number of entries
// Returns false for any other command.
inline bool runSharedCommand(const std::vector<std::string>& parts, const Finish& finish) {
  if (parts[0] == "setup" && parts.size() == 3) {
    finish(std::nullopt, driverIconServices()->addApplication({parts[1], parts[2], {}, false}).string());
  } else if (parts[0] == "generation" && parts.size() == 3) {
    finish(std::nullopt, SystemIconService::targetGenerationIdentifier(parts[2], parts[1], platform::Paths::home().string()));
  } else if (parts[0] == "approval" && parts.size() == 2) {
    SystemIconService::approvalActivity().setActive(parts[1] == "1");
    finish(std::nullopt, "");
  } else if (parts[0] == "inspect" && parts.size() == 2) {
    inspectTransaction(PrivilegedHelperManager::shared(), parts[1], PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                       finish);
  } else {
    return false;
  }
  return true;
}

// Starts a driver: no core dumps, a main executor this thread serves and the shared runtime.
inline std::shared_ptr<platform::ManualMainExecutor> startDriver() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  platform::objc::Runtime::installShared(std::make_shared<platform::objc::Runtime>());
  return main;
}

// The run loop: each command (fields separated by separator) goes to handle with the completion that prints its
// line on the main thread; the next command starts once it has printed. handle returns false for an unknown
// command (exit 64); an exception ends the run (exit 3), a command that never completes too (exit 2).
using CommandHandler = std::function<bool(const std::string& command, const std::vector<std::string>& parts, Finish)>;
inline int runDriverCommands(platform::ManualMainExecutor& main, int argc, char** argv, char separator,
                             const CommandHandler& handle) {
  struct TakeDown {
    ~TakeDown() { driverIconServicesSlot().reset(); }
  } takeDown;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto parts = split(command, separator);
    auto done = std::make_shared<bool>(false);
    Finish finish = [done, command](std::optional<platform::Error> error, std::string detail) {
      platform::MainExecutor::shared().post([done, command, error, detail] {
        printResult(command, error, detail);
        *done = true;
      });
    };
    try {
      if (parts.empty() || !handle(command, parts, finish)) {
        std::cerr << "unknown command " << command << "\n";
        return 64;
      }
    } catch (const std::exception& error) {
      std::cout << command << " exception " << error.what() << std::endl;
      return 3;
    }
    if (!main.runUntil([done] { return *done; }, std::chrono::minutes(3))) {
      std::cout << command << " timeout" << std::endl;
      return 2;
    }
  }
  return 0;
}

}  // namespace quillet::systemicons::testing
