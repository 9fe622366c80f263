// The helper client as the application runs it, for the tests against the real daemon: this program is the
// signed application's executable, so the daemon serves it. It runs its commands one after the other through
// PrivilegedHelperManager::shared() and prints one line per command:
//
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
//
// Commands: preflight (registers as needed), install:<bundle>:<generation>:<directory of UUID.isdata files>,
// inspect:<bundle>, inventory, restore:<bundle>:<generation>, status.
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
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "DriverLines.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const auto main = si::testing::startDriver();
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto policy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
  return si::testing::runDriverCommands(*main, argc, argv, ':', [&](const std::string&, const std::vector<std::string>& parts,
                                                                  si::testing::Finish finish) {
    if (parts[0] == "status") {
      finish(std::nullopt, std::to_string(static_cast<int>(manager.helperStatus())));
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
      return false;
    }
    return true;
  });
}
