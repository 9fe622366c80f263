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

namespace si = quillet::systemicons;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

void print(const std::string& command, const std::optional<quillet::platform::Error>& error, const std::string& detail = "") {
  if (error) {
    std::cout << command << " error " << error->domain << " " << error->code << " " << error->description << std::endl;
  } else {
    std::cout << command << " ok" << (detail.empty() ? "" : " " + detail) << std::endl;
  }
}

}  // namespace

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
        print(command, error, detail);
        *done = true;
      });
    };
    if (parts[0] == "status") {
      std::cout << command << " ok " << static_cast<int>(manager.helperStatus()) << std::endl;
      continue;
    } else if (parts[0] == "preflight") {
      manager.preflight(policy, [finish](std::optional<quillet::platform::Error> error) { finish(error, ""); });
    } else if (parts[0] == "install" && parts.size() == 4) {
      si::PrivilegedHelperInstallGroupCommit::Request request;
      for (const auto& entry : fs::directory_iterator(parts[3])) {
        std::ifstream file(entry.path(), std::ios::binary);
        request.entries[entry.path().stem().string()] =
            quillet::platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
      request.bundleIdentifier = parts[1];
      request.targetGenerationIdentifier = parts[2];
      request.registrationPolicy = policy;
      request.completion = [finish](std::optional<quillet::platform::Error> error) { finish(error, ""); };
      if (manager.installGroupCommit().enqueue(std::move(request))) manager.flushInstallGroupCommit();
    } else if (parts[0] == "inspect" && parts.size() == 2) {
      manager.inspectTransaction(parts[1], policy, [finish](auto inspection, auto error) {
        std::string detail;
        if (inspection) {
          detail = std::string(quillet::contract::rawText(inspection->state)) + " " +
                   std::to_string(inspection->entryUUIDs.size());
        }
        finish(error, detail);
      });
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
