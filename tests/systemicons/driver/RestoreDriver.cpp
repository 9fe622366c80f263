// The system-icon service's apply and restore as the application runs them, for the tests against the real
// daemon and the restore benchmark: this program is the signed application's executable. It lays out the
// simulated IconServices of the platform root in its own process, then runs its commands one after the other and
// prints one line per command:
//
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
//
// Commands (fields separated by "|"): those of DriverLines.h (setup, generation, approval, inspect) and
//   apply|<bundle>|<application>|<image>     the explicit apply of the image
//   restore|<bundle>|<application>|<0 or 1>  the restore of one application (1: the user asked for it)
//   restore-changing|<bundle>|<application>  an explicit restore during which the application is updated (its
//                                            Info.plist rewritten) right after the daemon's reply
//   render-from|<directory>                  later restores "render" the "<UUID>.isdata" files of the directory
//                                            (the bytes an apply installed) instead of asking IconServices
//   prepare                                  Restore All's preparation; detail: the candidates' identifiers
//   restore-all|<0 or 1>                     Restore All's preparation and walk; detail:
//                                            "restored <ids> failed <id>=<message>;..."
//   restore-only|<bundle>,<bundle>,...|<generation>,...  the daemon's restores alone (the benchmark's floor)
//   inventory                                detail: the daemon's transactions, "<id> <state> <generation or -> <Finder
//                                            path or ->" each, separated by ","
//   state|<bundle>                           detail: the record's state or "none", then "pending" when a pending
//                                            override exists, then "marker" when a reapply marker exists
// The refresh of every operation goes to a batch that refreshes nothing (no Dock to restart here).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/restore/RestoreAllPreparation.h"
#include "systemicons/apply/SystemIconService.h"
#include "DriverLines.h"

namespace si = quillet::systemicons;
using si::testing::split;
namespace fs = std::filesystem;
using quillet::platform::Error;

namespace {

// The replacement store units read from a directory instead of rendered.
class DirectoryRenderer final : public si::StoreUnitRendering {
 public:
  explicit DirectoryRenderer(fs::path directory) : directory_(std::move(directory)) {}
  std::map<std::string, quillet::platform::Bytes> renderApplicationStoreUnits(const quillet::platform::Bytes&,
                                                                             const std::string&,
                                                                             const std::string&) override {
    return si::testing::readEntries(directory_);
  }

 private:
  const fs::path directory_;
};

// The daemon whose restores are answered only after the application was updated (a new build number).
class ApplicationUpdatingDaemon final : public si::PendingRecoveryDaemon {
 public:
  explicit ApplicationUpdatingDaemon(std::shared_ptr<si::PendingRecoveryDaemon> daemon) : daemon_(std::move(daemon)) {}
  void restoreWithApplication(const std::string& bundle, const std::string& generation, const std::string& application,
                              si::PrivilegedHelperRegistrationPolicy policy,
                              std::function<void(std::optional<Error>)> completion) override {
    daemon_->restoreWithApplication(bundle, generation, application, policy,
                                    [application, completion](std::optional<Error> reply) {
                                      const fs::path plist = fs::path(application) / "Contents" / "Info.plist";
                                      std::ifstream in(plist);
                                      std::string text((std::istreambuf_iterator<char>(in)),
                                                       std::istreambuf_iterator<char>());
                                      in.close();
                                      // A new build number: the application was updated.
                                      const std::string key = "<key>CFBundleVersion</key><string>";
                                      const auto at = text.find(key);
                                      if (at != std::string::npos) {
                                        const auto end = text.find("</string>", at + key.size());
                                        text.replace(at + key.size(), end - at - key.size(), "99");
                                      }
                                      std::ofstream(plist, std::ios::trunc) << text;
                                      completion(reply);
                                    });
  }
  void inventoryTransactions(
      si::PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<si::HelperInventoryItems>, std::optional<Error>)> completion) override {
    daemon_->inventoryTransactions(policy, std::move(completion));
  }

 private:
  const std::shared_ptr<si::PendingRecoveryDaemon> daemon_;
};

std::string describeState(const std::string& bundle) {
  std::string text = "none";
  const auto snapshot = si::SystemIconService::overrideStore().loadSnapshot().first;
  const auto record = snapshot.records.find(bundle);
  if (record != snapshot.records.end()) text = std::string(si::stateText(record->second.state));
  if (snapshot.pendingOverrides.count(bundle)) text += " pending";
  {
    const auto& markers = si::SystemIconService::reapplyMarkerStore();
    std::lock_guard guard(markers.lock());
    try {
      if (markers.readMarker(bundle)) text += " marker";
    } catch (...) {
      text += " marker";
    }
  }
  return text;
}

si::SystemIconRefreshDisposition quietRefresh() {
  auto batch = si::SystemIconRefreshBatch::make(
      [](std::vector<si::SystemIconRefreshTarget>, std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
        completion->finish();
      });
  return si::SystemIconRefreshDisposition{si::SystemIconRefreshDisposition::Kind::batched, batch};
}

}  // namespace

int main(int argc, char** argv) {
  const auto main = si::testing::startDriver();
  // The simulated IconServices is laid out only when an application is registered with it.
  std::optional<fs::path> renderDirectory;
  auto& manager = si::PrivilegedHelperManager::shared();

  return si::testing::runDriverCommands(*main, argc, argv, '|', [&](const std::string&, const std::vector<std::string>& parts,
                                                                  si::testing::Finish finish) {
    auto completionFor = [finish](const std::string& description) {
      return std::make_shared<si::SystemIconBoolCompletion>(
          [finish](si::SystemIconBoolCompletion::Result result) { finish(result, ""); }, false, description);
    };
    if (si::testing::runSharedCommand(parts, finish)) {
    } else if (parts[0] == "state" && parts.size() == 2) {
      finish(std::nullopt, describeState(parts[1]));
    } else if (parts[0] == "apply" && parts.size() == 4) {
      auto completion = completionFor("Apply " + parts[1]);
      si::SystemIconService::systemIconQueue().async([completion, parts] {
        si::SystemIconService::applyApplicationIcon(parts[1], true, completion, parts[3], std::nullopt, std::nullopt,
                                                    parts[2], quietRefresh(), true);
      });
    } else if (parts[0] == "render-from" && parts.size() == 2) {
      renderDirectory = fs::path(parts[1]);
      finish(std::nullopt, "");
    } else if ((parts[0] == "restore" && parts.size() == 4) || (parts[0] == "restore-changing" && parts.size() == 3)) {
      auto environment = si::ApplicationIconRestoreEnvironment::live();
      if (renderDirectory) {
        environment.replyEnvironment.renderer = std::make_shared<DirectoryRenderer>(*renderDirectory);
      }
      if (parts[0] == "restore-changing") {
        environment.daemon = std::make_shared<ApplicationUpdatingDaemon>(environment.daemon);
      }
      auto completion = completionFor("Restore " + parts[1]);
      const bool allows = parts[0] == "restore-changing" || parts[3] == "1";
      si::SystemIconService::systemIconQueue().async([environment, completion, parts, allows] {
        si::SystemIconService::restoreApplicationIcon(environment, allows, completion, parts[1], parts[2], true,
                                                      quietRefresh());
      });
    } else if (parts[0] == "prepare" && parts.size() == 1) {
      si::SystemIconService::prepareRestoreAllSavedIcons([finish](si::SystemIconService::PreparedInventory prepared) {
        if (auto* error = std::get_if<Error>(&prepared)) {
          finish(*error, "");
          return;
        }
        std::string detail;
        for (const auto& candidate : std::get<si::SystemIconOverrideRestoreInventory>(prepared).candidates) {
          detail += (detail.empty() ? "" : ",") + candidate.bundleIdentifier;
        }
        finish(std::nullopt, detail);
      });
    } else if (parts[0] == "restore-all" && parts.size() == 2) {
      const bool allows = parts[1] == "1";
      si::SystemIconService::prepareRestoreAllSavedIcons([finish, allows](si::SystemIconService::PreparedInventory prepared) {
        if (auto* error = std::get_if<Error>(&prepared)) {
          finish(*error, "");
          return;
        }
        si::SystemIconService::restorePreparedSavedIcons(
            std::get<si::SystemIconOverrideRestoreInventory>(prepared), false, allows, quietRefresh(),
            [finish](si::SystemIconRestoreAllResult result) {
              std::string restored, failed;
              for (const auto& id : result.restoredBundleIdentifiers) restored += (restored.empty() ? "" : ",") + id;
              for (const auto& failure : result.failures) failed += failure.bundleIdentifier + "=" + failure.message + ";";
              finish(std::nullopt, "restored " + restored + " failed " + failed);
            });
      });
    } else if (parts[0] == "inventory" && parts.size() == 1) {
      manager.inventoryTransactions(si::PrivilegedHelperRegistrationPolicy::requireEnabled,
                                    [finish](std::optional<si::HelperInventoryItems> items, std::optional<Error> error) {
                                      std::string detail;
                                      for (const auto& item : items.value_or(si::HelperInventoryItems{})) {
                                        detail += (detail.empty() ? "" : ",") + item.operationIdentifier() + " " +
                                                  std::string(quillet::contract::rawText(item.state())) + " " +
                                                  item.targetGenerationIdentifier().value_or("-") + " " +
                                                  item.finderLayerApplicationPath().value_or("-");
                                      }
                                      finish(error, detail);
                                    });
    } else if (parts[0] == "restore-only" && parts.size() == 3) {
      auto bundles = std::make_shared<std::vector<std::string>>(split(parts[1], ','));
      auto generations = std::make_shared<std::vector<std::string>>(split(parts[2], ','));
      auto next = std::make_shared<std::function<void(std::size_t)>>();
      *next = [&manager, bundles, generations, next, finish](std::size_t index) {
        if (index >= bundles->size()) {
          finish(std::nullopt, "");
          return;
        }
        manager.restoreIconCacheEntriesOnly((*bundles)[index], (*generations)[index],
                                            si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                            [next, index, finish](std::optional<Error> error) {
                                              if (error) {
                                                finish(error, "");
                                                return;
                                              }
                                              (*next)(index + 1);
                                            });
      };
      (*next)(0);
    } else {
      return false;
    }
    return true;
  });
}
