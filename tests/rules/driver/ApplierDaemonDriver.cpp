// The appearance applier's application road as the application runs it, against the real daemon: this program is
// the signed application's executable (tests/systemicons/RealDaemonWorld.h). The applier's closures are the ones
// of the composition root (the icon manager's application apply); the system-icon service behind the icon
// manager is the application's own entry with the live services over the simulated IconServices of the platform
// root (tests/systemicons/ApplyProcessServices.h).
//
//   batch:<ahead|plain>:<image>:<appearance directory>:<bundle>=<application>=<units directory>,...
//       one reconciliation batch that applies the image to every application in order (applyAhead first with
//       "ahead"); prints "apply ok <bundle>" or "apply error <bundle> <domain> <code> <description>" per
//       application, then "batch ok" and "attempts <n>" (how many applies reached the system-icon service)
//   preflight   registers and starts the daemon
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "finder/IconManager.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/qt/Workspace.h"
#include "applier/AppearanceIconApplier.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/restore/FinderRoadsRestore.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/apply/SystemIconService.h"
#include "systemicons/driver/DriverLines.h"
#include "rules/ApplierDaemonSupport.h"
#include "support/CrashDriver.h"

namespace si = quillet::systemicons;
namespace rules = quillet::rules;
namespace fs = std::filesystem;
using quillet::platform::Error;

namespace {

// std::endl flushes, so a reader of the pipe gets each line at once, even if the process ends
// abruptly later.
void line(const std::string& text) { std::cout << text << std::endl; }

struct Target {
  std::string bundle;
  std::string application;
  std::string units;
};

// The parameters are taken by value because the coroutine can suspend and outlive the caller's
// expressions. The results come back through the shared done and failures.
QCoro::Task<void> runBatch(std::shared_ptr<rules::AppearanceIconApplier> applier, std::vector<Target> targets,
                           bool ahead, std::shared_ptr<bool> done, std::shared_ptr<int> failures) {
  applier->beginReconciliationBatch(false);
  std::vector<rules::UpcomingIconApplication> upcoming;
  // One icon serves every target; its name must match the file that main copies into Assets.
  const rules::RuleIconReference icon = rules::RuleIconReference::managedAsset("icon.png", std::string(64, 'a'));
  for (const Target& target : targets) {
    rules::RuleTarget t;
    t.identity = rules::RuleTargetIdentity::application(target.bundle);
    t.url = target.application;
    t.kind.value = rules::RuleTargetKind::Application{target.bundle, target.bundle};
    // Filled in the order of targets, so that one index serves both lists in the loop below.
    upcoming.push_back({icon, t});
  }
  for (std::size_t i = 0; i < upcoming.size(); ++i) {
    // The list starts with the application about to be applied and shrinks by one each round: for
    // three targets it holds 0, 1, 2, then 1, 2, then 2.
    if (ahead) applier->applyAhead(std::vector<rules::UpcomingIconApplication>(upcoming.begin() + i, upcoming.end()));
    std::optional<std::string> failure;
    try {
      // An error is caught per application, so one failure neither stops the others nor skips the
      // end of the batch.
      co_await applier->apply(upcoming[i].icon, upcoming[i].target);
    } catch (const quillet::platform::ErrorException& error) {
      failure = error.error().domain + " " + std::to_string(error.error().code) + " " + error.error().description;
    } catch (const std::exception& error) {
      // Other exceptions carry no domain or code, so the error line then has only their text after
      // the bundle.
      failure = error.what();
    }
    if (failure) ++*failures;
    line(failure ? "apply error " + targets[i].bundle + " " + *failure : "apply ok " + targets[i].bundle);
  }
  // Awaited before the closing line, so "batch ok" means that the batch has ended, not that every
  // application succeeded; failures are counted apart.
  co_await applier->endReconciliationBatch();
  line("batch ok");
  *done = true;
}

}  // namespace

// Runs the commands in order, each finished before the next starts. The exit status is 0 when all
// succeed, 1 when a preflight or an application failed, 2 for an unknown command and 3 when the
// wait for a command reports failure.
int main(int argc, char** argv) {
  // Must outlive every command: the icon manager and the applier get it as a raw pointer.
  auto main = quillet::testsupport::startDriverMainExecutor();
  // Once set to 1 it stays so, and the remaining commands still run.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    // A batch must split into exactly five parts, so its paths cannot contain a colon; one that
    // does ends up as an unknown command.
    const std::vector<std::string> parts = si::testing::split(command, ':');
    // A new flag per command, so a late callback of an earlier one cannot end the wait for this
    // one.
    auto done = std::make_shared<bool>(false);
    if (parts[0] == "preflight") {
      si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                      [done, &status](std::optional<Error> error) {
                                                        // The result is posted to the main executor, so the
                                                        // plain flag and status are changed there and not
                                                        // wherever the callback arrives.
                                                        quillet::platform::MainExecutor::shared().post([done, error, &status] {
                                                          line(error ? "preflight error " + error->description
                                                                     : std::string("preflight ok"));
                                                          if (error) status = 1;
                                                          *done = true;
                                                        });
                                                      });
    } else if (parts[0] == "batch" && parts.size() == 5) {
      // Any word other than "ahead" counts as plain.
      const bool ahead = parts[1] == "ahead";
      const fs::path appearance = parts[3];
      fs::create_directories(appearance / "Assets");
      // Overwriting lets several batches use the same appearance directory with different images.
      fs::copy_file(parts[2], appearance / "Assets" / "icon.png", fs::copy_options::overwrite_existing);
      std::vector<Target> targets;
      // Shared, because the simulated system icons keep using the map while the batch runs.
      auto unitsByBundle = std::make_shared<std::map<std::string, std::string>>();
      for (const std::string& item : si::testing::split(parts[4], ',')) {
        const std::vector<std::string> fields = si::testing::split(item, '=');
        // at() throws when an item has fewer than three fields, instead of reading past the end.
        targets.push_back({fields.at(0), fields.at(1), fields.at(2)});
        (*unitsByBundle)[fields.at(0)] = fields.at(2);
        std::vector<std::string> uuids;
        for (const auto& entry : fs::directory_iterator(fields.at(2)))
          if (entry.path().extension() == ".isdata") uuids.push_back(entry.path().stem().string());
        // The identifiers are the names of the .isdata files without their extension. Registration
        // comes before the batch starts, so every application is known by its first apply.
        si::testing::registerSimulatedApplication(fields.at(0), fields.at(1), uuids);
      }
      const quillet::platform::Paths paths = quillet::platform::Paths::fromEnvironment();
      quillet::finder::IconManager::Dependencies deps;
      deps.workspace = std::make_shared<quillet::platform::Workspace>(paths);
      // The simulated IconServices records what each apply hands to the daemon in the application's directory.
      deps.systemIcons = std::make_shared<quillet::rules::testing::SimulatedSystemIcons>(si::makeSystemIconService(paths), unitsByBundle);
      // A sibling of the appearance directory: /w/Appearance gives /w/FinderIconBackups.
      deps.backupDirectory = appearance.parent_path() / "FinderIconBackups";
      deps.mainExecutor = main.get();
      // Takes the expected identifier as the answer without looking at the bundle; no expectation
      // gives no identifier.
      deps.classifyApplicationBundle = [](const std::string& /*url*/, const std::optional<std::string>& expected) {
        return expected;
      };
      auto manager = quillet::finder::IconManager::make(deps);
      rules::AppearanceIconApplier::Configuration configuration;
      configuration.appearanceDirectory = appearance;
      configuration.iconManager = manager;
      // Counts the attempts: with the applications applied ahead, each result is taken over, never applied twice.
      auto attempts = std::make_shared<int>(0);
      // The real body is built once, when the closure is made; each call counts itself and then
      // passes everything on, so the count includes applies that fail.
      configuration.applicationIconApply = [attempts, body = rules::AppearanceIconApplier::applicationIconApplyBody(
                                                          manager)](const std::string& image, const std::string& app,
                                                                    bool flag, const std::string& bundle,
                                                                    quillet::finder::SystemIconRefreshDisposition refresh,
                                                                    rules::AppearanceIconApplier::ResultCompletion done) {
        ++*attempts;
        body(image, app, flag, bundle, refresh, std::move(done));
      };
      configuration.applicationIconRestore = rules::AppearanceIconApplier::applicationIconRestoreBody(manager);
      configuration.applicationIconLegacyRecovery = rules::AppearanceIconApplier::applicationIconLegacyRecoveryBody();
      // A fixed answer: the applier does not learn from this closure whether the daemon is really
      // registered.
      configuration.isPrivilegedHelperEnabled = [] { return true; };
      // A constant value, so the epoch never appears to change during a batch.
      configuration.indexEpoch = [] { return std::optional<std::string>("fixed"); };
      configuration.mainExecutor = main.get();
      configuration.schedulePrewarm = [](const std::string&, const std::string&) {};
      auto failures = std::make_shared<int>(0);
      // Nothing awaits the task: it runs up to its first suspension here, goes on during the wait
      // below and reports its end through done.
      [[maybe_unused]] auto runner =
          runBatch(rules::AppearanceIconApplier::make(configuration), std::move(targets), ahead, done, failures);
      // Only the word before the first colon is passed as the name, so the paths stay out of it:
      // "batch:plain:..." gives "batch".
      if (!quillet::testsupport::waitForDriverCommand(*main, done, command.substr(0, command.find(':')), line)) {
        return 3;
      }
      // Read only after the wait, when the coroutine has finished and the count is final; the line
      // therefore follows "batch ok".
      line("attempts " + std::to_string(*attempts));
      if (*failures) status = 1;
      // The batch has already waited for its flag, so it skips the shared wait at the end of the
      // loop.
      continue;
    } else {
      line(command + " error unknown command");
      // Ends the run at once: later commands are not tried, and this status replaces a 1 from an
      // earlier failure.
      return 2;
    }
    if (!quillet::testsupport::waitForDriverCommand(*main, done, command, line)) return 3;
  }
  return status;
}
