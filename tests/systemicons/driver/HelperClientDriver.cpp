// The helper client as the application runs it, for the tests against the real daemon: this program is the
// signed application's executable, so the daemon serves it. It runs its commands one after the other through
// PrivilegedHelperManager::shared() and prints one line per command:
//
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
//
// Commands: preflight (registers as needed), install:<bundle>:<generation>:<directory of UUID.isdata files>,
// inspect:<bundle>, inventory, restore:<bundle>:<generation>, status.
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
#include "systemicons/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/PrivilegedHelperManager.h"
#include "DriverLines.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::systemicons::testing::printResult;
using quillet::systemicons::testing::split;

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(main);
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto policy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto parts = split(command, ':');
    auto done = std::make_shared<bool>(false);
    auto finish = [done, command](std::optional<quillet::platform::Error> error, std::string detail) {
      quillet::platform::MainExecutor::shared().post([done, command, error, detail] {
        printResult(command, error, detail);
        *done = true;
      });
    };
    if (parts[0] == "status") {
      std::cout << command << " ok " << static_cast<int>(manager.helperStatus()) << std::endl;
      continue;
    } else if (parts[0] == "preflight") {
      manager.preflight(policy, [finish](std::optional<quillet::platform::Error> error) { finish(error, ""); });
    } else if (parts[0] == "install" && parts.size() == 4) {
      si::testing::installEntries(manager, parts[1], parts[2], "", parts[3], policy, finish);
    } else if (parts[0] == "inspect" && parts.size() == 2) {
      si::testing::inspectTransaction(manager, parts[1], policy, finish);
    } else if (parts[0] == "inventory") {
      manager.inventoryTransactions(policy, [finish](auto items, auto error) {
        std::string detail;
        if (items) {
          for (const auto& item : *items) detail += (detail.empty() ? "" : ",") + item.operationIdentifier();
        }
        finish(error, detail);
      });
    } else if (parts[0] == "restore" && parts.size() == 3) {
      manager.restoreIconCacheEntriesOnly(parts[1], parts[2], policy,
                                          [finish](std::optional<quillet::platform::Error> error) { finish(error, ""); });
    } else {
      std::cerr << "unknown command " << command << "\n";
      return 64;
    }
    if (!main->runUntil([done] { return *done; }, std::chrono::minutes(3))) {
      std::cout << command << " timeout" << std::endl;
      return 2;
    }
  }
  return 0;
}
