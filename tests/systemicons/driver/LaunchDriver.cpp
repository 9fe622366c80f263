// The launch work as the application runs it, for the tests against the real daemon, the crash matrix and the
// launch benchmark: this program is the signed application's executable, so the daemon serves it. Its rendering
// goes through the IconServices bridge over the simulated IconServices of the platform root
// (tests/systemicons/ApplyProcessServices.h says what is put in beside the live path).
//
// Commands (fields separated by "|"), one result line each ("<command> ok [<detail>]" or "<command> error ..."):
//   apply|<bundle>|<application>|<units directory>|<image>[|stop-after-mask|stop-after-install]
//                                                            the explicit apply (the units directory names the
//                                                            application's live units; the sent entries go there);
//                                                            the process kills itself at the stop point named
//   register|<bundle>|<application>|<units directory>        the application's slots in the simulated IconServices
//   restore|<bundle>|<application>                           the explicit restore of one application
//   launch                                                   the launch reapply pass
//   state|<bundle>                                           detail: record state or "none", then " pending" and
//                                                            " marker" when present, then " ledger" for a ledger entry
//   seed-safety|<bundle>|<application>|<image>               a committed record in pendingSafetyRestore
//   collide|<units directory>                                a document type's icon shares those units (IconServices
//                                                            then refuses the application's rendering, code 6)
//   prepare-helper                                           the start-up helper preparation; detail: helper status
//   preflight                                                registers and starts the daemon
//   inspect|<bundle>                                         detail: the daemon's state and its number of entries
//   generation|<bundle>|<application>                        detail: the target generation identifier
//   stable-epoch                                             later commands see one IconServices index epoch
// Each daemon request of the launch work is printed as "call <kind> <policy>" before it is sent, the desktop refresh
// as "refresh <count>", the main-thread step as "refresh folder icons" and NSLog lines as "nslog <line>".
#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/restore/HelperLaunchPreparation.h"
#include "systemicons/restore/LaunchReapplyPass.h"
#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/apply/SystemIconService.h"
#include "DriverLines.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::platform::Error;

namespace {

std::mutex printLock;
void line(const std::string& text) {
  std::lock_guard guard(printLock);
  std::cout << text << std::endl;
}

// Set by "stable-epoch": the simulated IconServices lays out its index anew in every process, which would look like
// an IconServices reset to each new driver process; with it the verified-install ledger sees one epoch throughout.
bool stableEpoch = false;

std::shared_ptr<const si::SystemIconApplyServices> withDriverEpoch(std::shared_ptr<const si::SystemIconApplyServices> services) {
  if (!stableEpoch) return services;
  auto copy = std::make_shared<si::SystemIconApplyServices>(*services);
  copy->currentIndexEpoch = [] { return std::optional<std::string>("driver-epoch"); };
  copy->operationIndexEpoch = [](const std::string&) { return std::optional<std::string>("driver-epoch"); };
  return copy;
}

std::vector<std::string> unitUUIDs(const fs::path& directory) {
  std::vector<std::string> uuids;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".isdata") uuids.push_back(entry.path().stem().string());
  }
  return uuids;
}

// The recovery's full restores traced, then sent by the inner daemon.
class TracedRecoveryDaemon final : public si::PendingRecoveryDaemon {
 public:
  explicit TracedRecoveryDaemon(si::PendingRecoveryDaemon& inner) : inner_(inner) {}
  void restoreWithApplication(const std::string& bundle, const std::string& generation, const std::string& application,
                              si::PrivilegedHelperRegistrationPolicy policy, si::HelperCompletion done) override {
    line(std::string("call restore ") + si::testing::policyText(policy));
    inner_.restoreWithApplication(bundle, generation, application, policy, std::move(done));
  }
  void inventoryTransactions(si::PrivilegedHelperRegistrationPolicy policy,
                             std::function<void(std::optional<si::HelperInventoryItems>,
                                                std::optional<quillet::platform::Error>)>
                                 completion) override {
    inner_.inventoryTransactions(policy, std::move(completion));
  }

 private:
  si::PendingRecoveryDaemon& inner_;
};

// The apply's helper client with each transaction inspection on the driver's lines.
class TracedInspections final : public si::testing::ForwardingApplyHelperClient {
 public:
  using ForwardingApplyHelperClient::ForwardingApplyHelperClient;
  void inspectTransaction(const std::string& bundle, si::PrivilegedHelperRegistrationPolicy policy,
                          std::function<void(std::optional<quillet::contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<quillet::platform::Error>)>
                              completion) override {
    line(std::string("call inspect ") + si::testing::policyText(policy));
    ForwardingApplyHelperClient::inspectTransaction(bundle, policy, std::move(completion));
  }
};

std::shared_ptr<const si::LaunchRecoveryServices> tracedLaunchServices() {
  auto launch = std::make_shared<si::LaunchRecoveryServices>(*si::LaunchRecoveryServices::live());
  auto apply = std::make_shared<si::SystemIconApplyServices>(*withDriverEpoch(si::testing::tracedLiveServices(line)));
  apply->helper = std::make_shared<TracedInspections>(apply->helper);
  auto recovery = std::make_shared<si::PendingRecoveryServices>(*launch->recovery);
  recovery->apply = apply;
  static TracedRecoveryDaemon traced(*recovery->daemon);
  recovery->daemon = &traced;
  launch->recovery = recovery;
  const auto restoreInterrupted = launch->restoreInterruptedApplication;
  launch->restoreInterruptedApplication = [restoreInterrupted](const std::string& bundle, const std::string& generation,
                                                               const std::string& application,
                                                               std::function<void(si::RestoreResult)> next) {
    line("call restore requireEnabled");
    restoreInterrupted(bundle, generation, application, std::move(next));
  };
  launch->refreshFolderIcons = [] { line("refresh folder icons"); };
  launch->nsLog = [](const std::string& text) { line("nslog " + text); };
  return launch;
}

std::string describeState(const std::string& bundle) {
  const auto snapshot = si::SystemIconService::overrideStore().loadSnapshot().first;
  const auto record = snapshot.records.find(bundle);
  std::string text = record == snapshot.records.end() ? "none" : si::stateText(record->second.state);
  if (snapshot.pendingOverrides.count(bundle)) text += " pending";
  if (si::SystemIconService::reapplyMarkerStore().markedOperatingSystemVersion(bundle)) text += " marker";
  if (si::SystemIconService::verifiedInstallLedger().entry(bundle)) text += " ledger";
  return text;
}

std::shared_ptr<si::SystemIconBoolCompletion> completionOf(const si::testing::Finish& finish, const std::string& what) {
  return std::make_shared<si::SystemIconBoolCompletion>(
      [finish](si::SystemIconBoolCompletion::Result result) { finish(result, ""); }, false, what);
}

si::SystemIconRefreshDisposition quietRefresh() {
  auto batch = si::SystemIconRefreshBatch::make(
      [](std::vector<si::SystemIconRefreshTarget>, std::shared_ptr<si::SystemIconRefreshCompletion> done) {
        done->finish();
      });
  return si::SystemIconRefreshDisposition{si::SystemIconRefreshDisposition::Kind::batched, batch};
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(main);
  return si::testing::runDriverCommands(*main, argc, argv, '|', [](const std::string&, const std::vector<std::string>& parts,
                                                                  si::testing::Finish finish) {
    if ((parts[0] == "inspect" && parts.size() == 2) || (parts[0] == "generation" && parts.size() == 3)) {
      return si::testing::runSharedCommand(parts, finish);
    }
    if (parts[0] == "apply" && (parts.size() == 5 || parts.size() == 6)) {
      si::testing::registerSimulatedApplication(parts[1], parts[2], unitUUIDs(parts[3]));
      const fs::path units = parts[3];
      si::testing::ApplyStop stop = si::testing::ApplyStop::none;
      if (parts.size() == 6) {
        if (parts[5] == "stop-after-mask") stop = si::testing::ApplyStop::afterMask;
        if (parts[5] == "stop-after-install") stop = si::testing::ApplyStop::afterInstall;
      }
      const auto services = withDriverEpoch(si::testing::tracedLiveServices(
          line,
          [units](const std::string&, const si::SystemIconCacheEntries& entries) {
            for (const auto& [uuid, bytes] : entries) {
              std::ofstream(units / (uuid + ".isdata"), std::ios::binary | std::ios::trunc)
                  .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
          },
          stop));
      si::SystemIconApplyRequest request;
      request.bundleIdentifier = parts[1];
      request.allowsPrivilegedHelperRegistration = true;
      request.completion = completionOf(finish, "Apply icon");
      request.imageURL = parts[4];
      request.applicationURL = parts[2];
      request.refreshDisposition = quietRefresh();
      si::SystemIconService::systemIconQueue().async(
          [entry = si::testing::entryEnvironment(services), request]() mutable {
            si::SystemIconService::applyApplicationIcon(entry.environment(), std::move(request));
          });
    } else if (parts[0] == "stable-epoch" && parts.size() == 1) {
      stableEpoch = true;
      finish(std::nullopt, "");
    } else if (parts[0] == "register" && parts.size() == 4) {
      si::testing::registerSimulatedApplication(parts[1], parts[2], unitUUIDs(parts[3]));
      finish(std::nullopt, "");
    } else if (parts[0] == "restore" && parts.size() == 3) {
      auto completion = completionOf(finish, "Restore icon");
      si::SystemIconService::systemIconQueue().async([completion, parts] {
        si::SystemIconService::restoreApplicationIcon(si::ApplicationIconRestoreEnvironment::live(), true, completion,
                                                      parts[1], parts[2], true, quietRefresh());
      });
    } else if (parts[0] == "launch" && parts.size() == 1) {
      si::SystemIconService::reapplySavedOverridesAtLaunch(tracedLaunchServices(), [finish] { finish(std::nullopt, ""); });
    } else if (parts[0] == "state" && parts.size() == 2) {
      finish(std::nullopt, describeState(parts[1]));
    } else if (parts[0] == "seed-safety" && parts.size() == 4) {
      const auto& store = si::SystemIconService::overrideStore();
      std::ifstream file(parts[3], std::ios::binary);
      const quillet::platform::Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const auto generation =
          si::SystemIconService::targetGenerationIdentifier(parts[2], parts[1], quillet::platform::Paths::home().string());
      const auto token = store.stagePendingOverride(bytes, parts[1], parts[2], generation);
      const bool done = store.commitOverride(parts[1], token) && store.markPendingSafetyRestore(parts[1]);
      finish(done ? std::nullopt : std::optional<Error>(si::SystemIconService::makeError("not seeded")), "");
    } else if (parts[0] == "collide" && parts.size() == 2) {
      auto uuids = unitUUIDs(parts[1]);
      std::sort(uuids.begin(), uuids.end());
      const auto slotNames = si::testing::simulatedSlotNames();
      for (std::size_t i = 0; i < uuids.size() && i < slotNames.size(); ++i) {
        si::testing::simulatedIconServices().setUnitUUID("type:com.example.document", slotNames[i], uuids[i]);
      }
      finish(std::nullopt, "");
    } else if (parts[0] == "prepare-helper" && parts.size() == 1) {
      si::SystemIconService::prepareHelperAtLaunch([finish] {
        finish(std::nullopt, std::to_string(static_cast<int>(si::PrivilegedHelperManager::shared().helperStatus())));
      });
    } else if (parts[0] == "preflight" && parts.size() == 1) {
      si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                      [finish](std::optional<Error> error) { finish(error, ""); });
    } else {
      return false;
    }
    return true;
  });
}
