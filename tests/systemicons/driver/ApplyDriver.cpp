// An application icon apply as the application runs it, for the tests against the real daemon and the
// kill-at-every-point sweep: this program is the signed application's executable, so the daemon serves it. The
// apply is the application's own entry with the process's live services, and its rendering goes through the
// IconServices bridge over the simulated IconServices of the platform root (tests/systemicons/ApplyProcessServices.h
// says what is put in beside the live path).
//
//   apply:<bundle>:<application path>:<units directory>:<image file>[:automatic]
//       the units directory names the application's live store units, one "<UUID>.isdata" file per slot; the
//       entries of the install are written there (as "<UUID>.isdata") just before they are sent to the daemon
//       further fields: "automatic" (not asked for by the user), "quiet" (a refresh batch nobody closes, also for
//       the apply the service starts again after settling an older pending override), "stop-after-mask",
//       "stop-after-install" or "crash-in-render" (the process kills itself there, see ApplyProcessServices.h),
//       "protect=<UUID>" (IconServices shows that unit for the folder type too), "slots=<n>" (n slots per application),
//       "mask-rolled-back" (the first Finder mask is written, synced and then put back by the application's side, which
//       finds the application replaced after its write; ApplyProcessServices.h)
//   record:<bundle>     prints "record <state> <asset>" or "record none", "pending yes|no" and the ledger entry
//   restore:<bundle>:<application path>   the user's restore of the application's icon
//   marker:<bundle>     prints "marker <operating-system version>", "marker none" or "marker unreadable"
//   inventory           prints "inventory ok <id>=<state>/<generation>/<entries>/<Finder path>/<Finder generation>;..."
//   inspect:<bundle>    prints the daemon's transaction state for the bundle
//   preflight           registers and starts the daemon
//
// Each helper request of an apply is printed as "call <kind> <policy>" before it is sent; the apply ends with
// "apply ok" or "apply error <domain> <code> <description>".
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/apply/SystemIconService.h"
#include "DriverLines.h"
#include "support/CrashDriver.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::platform::Error;

using quillet::systemicons::testing::errorText;
using quillet::systemicons::testing::split;

namespace {

std::mutex printLock;
void line(const std::string& text) {
  std::lock_guard guard(printLock);
  std::cout << text << std::endl;
}

// The entries the apply hands to the daemon, kept where the caller can compare them with the store.
void recordEntries(const fs::path& directory, const si::SystemIconCacheEntries& entries) {
  for (const auto& [uuid, bytes] : entries) {
    std::ofstream(directory / (uuid + ".isdata"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

si::SystemIconRefreshDisposition quietRefresh() {
  return si::SystemIconRefreshDisposition{
      si::SystemIconRefreshDisposition::Kind::batched,
      si::SystemIconRefreshBatch::make(
          [](std::vector<si::SystemIconRefreshTarget>, std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
            completion->finish();
          })};
}

void runApply(const std::vector<std::string>& parts, std::function<void(std::optional<Error>)> done) {
  const std::string bundle = parts[1], application = parts[2], units = parts[3], image = parts[4];
  bool automatic = false, quiet = false;
  si::testing::ApplyStop stop = si::testing::ApplyStop::none;
  si::testing::FinderFault fault = si::testing::FinderFault::none;
  for (std::size_t i = 5; i < parts.size(); ++i) {
    if (parts[i] == "automatic") automatic = true;
    if (parts[i] == "mask-rolled-back") fault = si::testing::FinderFault::firstMaskRolledBack;
    if (parts[i] == "quiet") quiet = true;
    if (parts[i] == "stop-after-mask") stop = si::testing::ApplyStop::afterMask;
    if (parts[i] == "stop-after-install") stop = si::testing::ApplyStop::afterInstall;
    if (parts[i] == "crash-in-render") stop = si::testing::ApplyStop::insideRendering;
    // slots=<n>: IconServices shows n slots of every application (the units directory names n units).
    if (parts[i].rfind("slots=", 0) == 0) {
      si::testing::simulatedIconServices().setDescriptors(si::testing::simulatedSlots(std::stoi(parts[i].substr(6))));
    }
    // protect=<UUID>: IconServices shows that store unit for the folder type too (a unit shared with a protected
    // file type).
    if (parts[i].rfind("protect=", 0) == 0) {
      si::testing::simulatedIconServices().setUnitUUID("type:public.folder", si::testing::simulatedSlotNames()[0],
                                                       parts[i].substr(8));
    }
  }
  std::vector<std::string> uuids;
  for (const auto& entry : fs::directory_iterator(units)) {
    if (entry.path().extension() == ".isdata") uuids.push_back(entry.path().stem().string());
  }
  si::testing::registerSimulatedApplication(bundle, application, uuids);
  const auto services = si::testing::tracedLiveServices(
      line, [units](const std::string&, const si::SystemIconCacheEntries& entries) { recordEntries(units, entries); },
      stop, fault);
  si::SystemIconApplyRequest request;
  request.bundleIdentifier = bundle;
  request.allowsPrivilegedHelperRegistration = !automatic;
  request.completion = std::make_shared<si::SystemIconBoolCompletion>(std::move(done), false, "Apply icon");
  request.imageURL = image;
  request.applicationURL = application;
  request.approvalRecoveryAllowed = false;
  // A batch nobody closes: neither this apply nor one the service starts again for it refreshes the desktop.
  if (quiet) request.refreshDisposition = quietRefresh();
  si::SystemIconService::systemIconQueue().async(
      [entry = si::testing::entryEnvironment(services), request]() mutable {
        si::SystemIconService::applyApplicationIcon(entry.environment(), std::move(request));
      });
}

}  // namespace

int main(int argc, char** argv) {
  auto main = quillet::testsupport::startDriverMainExecutor();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto parts = split(command, ':');
    auto done = std::make_shared<bool>(false);
    auto finish = [done, command, &status](std::optional<Error> error, const std::string& detail) {
      quillet::platform::MainExecutor::shared().post([done, command, error, detail, &status] {
        if (error) {
          line(command.substr(0, command.find(':')) + " error " + errorText(*error));
          status = 1;
        } else {
          line(command.substr(0, command.find(':')) + " ok" + (detail.empty() ? "" : " " + detail));
        }
        *done = true;
      });
    };
    if (parts[0] == "apply" && parts.size() >= 5) {
      runApply(parts, [finish](std::optional<Error> error) { finish(error, ""); });
    } else if (parts[0] == "record" && parts.size() == 2) {
      try {
        const auto snapshot = si::SystemIconService::overrideStore().loadSnapshot().first;
        const auto found = snapshot.records.find(parts[1]);
        line(found == snapshot.records.end()
                 ? std::string("record none")
                 : "record " + std::string(si::stateText(found->second.state)) + " " + found->second.assetFilename);
        line(std::string("pending ") + (snapshot.pendingOverrides.count(parts[1]) ? "yes" : "no"));
        const auto entry = si::SystemIconService::verifiedInstallLedger().entry(parts[1]);
        line("ledger " + (entry ? entry->assetFilename + " " + entry->targetGenerationIdentifier : std::string("none")));
      } catch (const std::exception& error) {
        line(std::string("record error ") + error.what());
        status = 1;
      }
      continue;
    } else if (parts[0] == "restore" && parts.size() == 3) {
      auto completion = std::make_shared<si::SystemIconBoolCompletion>(
          [finish](std::optional<Error> error) { finish(error, ""); }, false, "Restore icon");
      si::SystemIconService::systemIconQueue().async([completion, bundle = parts[1], application = parts[2]] {
        si::SystemIconService::restoreApplicationIcon(true, completion, bundle, application, true, quietRefresh());
      });
    } else if (parts[0] == "marker" && parts.size() == 2) {
      std::string text = "none";
      try {
        const auto& markers = si::SystemIconService::reapplyMarkerStore();
        std::lock_guard guard(markers.lock());
        if (const auto marker = markers.readMarker(parts[1])) text = marker->operatingSystemVersion;
      } catch (const std::exception&) {
        text = "unreadable";
      }
      line("marker " + text);
      continue;
    } else if (parts[0] == "inventory") {
      si::PrivilegedHelperManager::shared().inventoryTransactions(
          si::PrivilegedHelperRegistrationPolicy::requireEnabled,
          [finish](std::optional<std::vector<quillet::contract::QuilletHelperTransactionInventoryItem>> items,
                   std::optional<Error> error) {
            std::string detail;
            for (const auto& item : items.value_or(std::vector<quillet::contract::QuilletHelperTransactionInventoryItem>{})) {
              detail += (detail.empty() ? "" : ";") + item.operationIdentifier() + "=" +
                        std::string(quillet::contract::rawText(item.state())) + "/" +
                        item.targetGenerationIdentifier().value_or("-") + "/" + std::to_string(item.cacheEntryCount()) +
                        "/" + item.finderLayerApplicationPath().value_or("-") + "/" +
                        item.finderLayerGenerationIdentifier().value_or("-");
            }
            finish(error, detail.empty() ? "empty" : detail);
          });
    } else if (parts[0] == "inspect" && parts.size() == 2) {
      si::PrivilegedHelperManager::shared().inspectTransaction(
          parts[1], si::PrivilegedHelperRegistrationPolicy::requireEnabled,
          [finish](std::optional<quillet::contract::QuilletIconCacheTransactionInspection> inspection,
                   std::optional<Error> error) {
            finish(error, inspection ? std::string(quillet::contract::rawText(inspection->state)) + " " +
                                           std::to_string(inspection->entryUUIDs.size())
                                     : std::string());
          });
    } else if (parts[0] == "preflight") {
      si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                      [finish](std::optional<Error> error) { finish(error, ""); });
    } else {
      line(command + " error unknown command");
      return 2;
    }
    if (!quillet::testsupport::waitForDriverCommand(*main, done, command, line)) return 3;
  }
  return status;
}
