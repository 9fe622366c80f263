// Drives the restore of one application and Restore All in a process of their own for the kill-at-every-point
// sweep. The daemon is a stand-in inside this process that restores at once; what is swept is the
// application's own durable state: the override registry (marked pending restore, then removed), its assets and
// the reapply marker.
//   setup <root>         three applications with saved icons; the editor also has a later staged icon and a
//                        reapply marker of another build
//   restore <root>       restores the editor (the action that is killed)
//   restore-all <root>   Restore All: the preparation, then every candidate (the action that is killed)
//   prepare-kill <root>  the preparation, then the process kills itself
//   verify <root>        the next run: every state in between is recognised (a record is active with its later
//                        icon still staged, or pending restore, or gone with its icon), a new restore of the editor
//                        completes, and afterwards nothing of the editor is left
//   verify-all <root>    the next run: the preparation happened for every application or for none, a new Restore
//                        All completes, and afterwards nothing is left
//   all-pending <root>   every saved application is pending restore and no staged icon is left outside a record
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/HelperRoleFakes.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/PngBytes.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/restore/RestoreAllPreparation.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::systemicons;
using State = SystemIconOverrideRecord::State;
using systemicons::testing::FixedOperatingSystemVersion;

namespace {

const std::string kEditor = "com.example.Editor";
// The order and the number of entries matter to the checks: setup saves one record for each,
// verify expects two to remain once the editor is restored, and the Restore All checks compare
// against the size of this list.
const std::vector<std::pair<std::string, std::string>> kApplications = {
    {"Alpha", "com.example.Alpha"}, {"Beta", "com.example.Beta"}, {"Editor", kEditor}};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct World {
  fs::path root;
  platform::Paths paths;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<SystemIconOverrideStore> store;
  std::shared_ptr<SystemIconReapplyMarkerStore> markers;
  platform::DispatchQueue serviceQueue{"crash.system-icons"};
  platform::DispatchQueue daemonQueue{"crash.daemon"};
  // Outcomes are posted here and are awaited with runUntil, so a command has to keep its own
  // thread in that wait for a restore to be seen to finish.
  std::shared_ptr<platform::ManualMainExecutor> main = std::make_shared<platform::ManualMainExecutor>();
  BundleOperationRegistry registry;
  platform::Logger log{"orvex.Quillet", "storage"};
  ApplicationIconRestoreEnvironment environment;
  RestoreAllEnvironment restoreAll;

  // The world's registry, whichever store it holds at the call.
  class WorldOverrides final : public OverrideRegistryAccess {
   public:
    explicit WorldOverrides(World& world) : world_(world) {}
    const SystemIconOverrideStore& overrideStore() override { return *world_.store; }

   private:
    World& world_;
  };

  // No approval cycle is ever active.
  class NoApprovalCycle final : public HelperApprovalState {
   public:
    bool approvalActive() override { return false; }
  };

  // The world's operation-lease registry.
  class WorldLeases final : public OperationLeases {
   public:
    explicit WorldLeases(World& world) : world_(world) {}
    bool acquire(const std::string& bundle) override {
      return world_.registry.acquireOperationLease(bundle, world_.store->directoryURL,
                                                   [] { return std::optional<std::string>(); }, world_.log);
    }
    void end(const std::string& bundle) override { world_.registry.endBundleOperation(bundle); }

   private:
    World& world_;
  };

  // A daemon whose restores succeed, answering from its reply queue; a restore never asks for the inventory.
  class RestoringDaemon final : public PendingRecoveryDaemon {
   public:
    explicit RestoringDaemon(World& world) : world_(world) {}
    void restoreWithApplication(const std::string&, const std::string&, const std::string&,
                                PrivilegedHelperRegistrationPolicy,
                                std::function<void(std::optional<platform::Error>)> completion) override {
      // Answering from another queue means that the call has returned before its completion runs,
      // as with a real reply. The completion is captured by copy because the caller's function
      // object may be gone by then.
      world_.daemonQueue.async([completion] { completion(std::nullopt); });
    }
    void inventoryTransactions(
        PrivilegedHelperRegistrationPolicy,
        std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) override {
      // A caller that asks against expectation gets an error at once and ends in a reported
      // failure, where silence would leave it waiting until the timeout.
      completion(std::nullopt, platform::Error{"crash.daemon", 1, {}, "no inventory in a restore"});
    }

   private:
    World& world_;
  };

  // Every refresh finishes at once.
  class FinishedRefresh final : public DesktopRefreshRequests {
   public:
    void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget>,
                               std::shared_ptr<SystemIconRefreshCompletion> completion) override {
      completion->finish();
    }
  };

  // Completes on the world's main thread.
  class MainThreadOutcomes final : public ApplicationOutcomeReporting {
   public:
    explicit MainThreadOutcomes(World& world) : world_(world) {}
    void reportOutcome(const std::optional<std::string>&, const std::optional<platform::Error>& result,
                       const std::shared_ptr<SystemIconBoolCompletion>& completion) override {
      world_.main->post([result, completion] { completion->complete(result); });
    }

   private:
    World& world_;
  };

  // Members are initialised in the order of their declaration, so paths is ready when defaults
  // asks it for the preferences directory. The store and the marker store are made before the
  // environments, which take copies of those pointers.
  explicit World(const fs::path& r)
      : root(r),
        paths(r / "system", r / "home" / "Library"),
        defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet", paths.userPreferences())) {
    SystemIconOverrideStore::Configuration configuration{
        SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), paths), std::nullopt, defaults,
        [](const std::string&) { return std::optional<std::string>(); }, (r / "home").string(), paths};
    store = std::make_shared<SystemIconOverrideStore>(std::move(configuration));
    markers = std::make_shared<SystemIconReapplyMarkerStore>(r / "markers", nullptr,
                                                             SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
                                                             SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes);
    environment.serviceQueue = &serviceQueue;
    environment.approval = std::make_shared<NoApprovalCycle>();
    environment.leases = std::make_shared<WorldLeases>(*this);
    environment.overrides = std::make_shared<WorldOverrides>(*this);
    environment.markerStore = markers;
    environment.generations = applicationGenerationsOf(paths, root / "home");
    environment.daemon = std::make_shared<RestoringDaemon>(*this);
    // The half that handles the daemon's reply gets the same registry, marker store and
    // generations as the half that sends the request. With separate objects, marking a record and
    // removing it later could work on different state.
    environment.replyEnvironment.serviceQueue = &serviceQueue;
    // The daemon's queue also serves as the bridge queue, so the destructor has just two queues to
    // drain.
    environment.replyEnvironment.bridgeQueue = &daemonQueue;
    environment.replyEnvironment.overrides = environment.overrides;
    environment.replyEnvironment.markerStore = markers;
    // Differs on purpose from the build that setup writes into the editor's marker (Version 13.0,
    // Build 22A380), so the marker a restore meets belongs to another build.
    environment.replyEnvironment.systemVersion =
        std::make_shared<FixedOperatingSystemVersion>("Version 14.5 (Build 23F79)");
    environment.replyEnvironment.generations = environment.generations;
    environment.desktopRefresh = std::make_shared<FinishedRefresh>();
    environment.outcomes = std::make_shared<MainThreadOutcomes>(*this);
    restoreAll.serviceQueue = &serviceQueue;
    restoreAll.overrideStore = [this]() -> const SystemIconOverrideStore& { return *store; };
    restoreAll.runOnMain = [this](std::function<void()> work) { main->post(std::move(work)); };
    restoreAll.restoreApplicationIcon = [this](bool allows, std::shared_ptr<SystemIconBoolCompletion> completion,
                                               const std::string& bundle, const std::string& url, bool handles,
                                               const SystemIconRefreshDisposition& refresh) {
      SystemIconService::restoreApplicationIcon(environment, allows, std::move(completion), bundle, url, handles, refresh);
    };
  }
  // An empty sync returns once the blocks queued before it have run. Those blocks refer to this
  // world, so they must finish before its members go. The service queue comes first because its
  // work can still put a reply on the daemon queue.
  ~World() {
    serviceQueue.sync([] {});
    daemonQueue.sync([] {});
  }

  fs::path application(const std::string& name) const { return paths.applications() / (name + ".app"); }
  // Uses the same home and paths as applicationGenerationsOf in the constructor, so the identifier
  // staged in setup and the one a restore works out rest on the same locations.
  std::string generation(const std::string& url, const std::string& bundle) const {
    return SystemIconService::targetGenerationIdentifier(url, bundle, (root / "home").string(), paths);
  }
  platform::Bytes icon(unsigned rgb) const { return systemicons::testing::pngBytes(40, 40, rgb); }

  // The editor's restore; the outcome's message, or "" for success.
  std::optional<std::string> restoreEditor() {
    // Two levels of optional: the outer one is empty until an outcome arrives, the inner one is
    // empty when that outcome is success. Shared ownership keeps the box alive for a completion
    // that arrives after the wait has given up.
    auto box = std::make_shared<std::optional<RestoreResult>>();
    auto completion = std::make_shared<SystemIconBoolCompletion>([box](RestoreResult r) { *box = r; }, false, "Restore");
    // Started on the service queue because this thread has to go on to runUntil below and serve
    // the main executor, where the outcome is posted.
    serviceQueue.async([this, completion] {
      SystemIconService::restoreApplicationIcon(environment, true, completion, kEditor, application("Editor").string(),
                                                true, SystemIconRefreshDisposition::immediate());
    });
    // A timeout comes back as a message that is not empty, so the callers count it as a failed
    // restore.
    if (!main->runUntil([box] { return box->has_value(); }, std::chrono::seconds(60))) return std::string("timeout");
    return **box ? (**box)->description : std::string();
  }

  // Runs in two steps: the preparation hands over an inventory, and that inventory is then
  // restored candidate by candidate. The result is empty both when the preparation fails and when
  // nothing finishes in time.
  std::optional<SystemIconRestoreAllResult> restoreEverything() {
    auto box = std::make_shared<std::optional<SystemIconRestoreAllResult>>();
    // Set only to end the wait early when the preparation fails; without it such a failure would
    // use up the full sixty seconds.
    auto failed = std::make_shared<std::optional<std::string>>();
    SystemIconService::prepareRestoreAllSavedIcons(restoreAll, [this, box, failed](SystemIconService::PreparedInventory p) {
      if (auto* error = std::get_if<platform::Error>(&p)) {
        *failed = error->description;
        return;
      }
      SystemIconService::restorePreparedSavedIcons(restoreAll, std::get<SystemIconOverrideRestoreInventory>(p), false,
                                                   true, SystemIconRefreshDisposition::immediate(),
                                                   [box](SystemIconRestoreAllResult result) { *box = result; });
    });
    main->runUntil([box, failed] { return box->has_value() || failed->has_value(); }, std::chrono::seconds(60));
    return *box;
  }
};

int fail(const std::string& reason) {
  std::cout << reason << std::endl;
  return 1;
}

// The icon files of the registry directory.
std::set<std::string> iconFiles(const World& world) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(world.store->directoryURL)) {
    // The directory also holds the store's own records, such as its manifest, which must not be
    // counted as icons.
    if (entry.path().extension() == ".png") names.insert(entry.path().filename().string());
  }
  return names;
}

// Every record and staged icon still has its asset; an application's state is one of those a restore passes.
int checkStates(const World& world, bool editorMayBeGone, bool anyMayBeGone = false) {
  const auto snapshot = world.store->loadSnapshot().first;
  for (const auto& [name, bundle] : kApplications) {
    const auto record = snapshot.records.find(bundle);
    const bool pending = snapshot.pendingOverrides.count(bundle) != 0;
    if (record == snapshot.records.end()) {
      // The staged icon has to go no later than the record; one that outlives it would have
      // nothing to be folded into.
      if (pending) return fail(bundle + ": a staged icon without its record");
      if (!anyMayBeGone && (bundle != kEditor || !editorMayBeGone)) return fail(bundle + ": the record is lost");
      continue;
    }
    // The file is read and validated, so a damaged icon fails here just as a missing one does.
    if (!SystemIconOverrideStore::readValidatedImage(world.store->directoryURL / record->second.assetFilename)) {
      return fail(bundle + ": the record's icon is missing");
    }
    // Setup leaves the editor with a staged icon, and a restore may drop it only in the same
    // change that marks the record. Active without a staged icon therefore means that the two were
    // saved apart.
    if (record->second.state == State::active && bundle == kEditor && !pending) {
      return fail("the editor's staged icon was dropped without its record being marked");
    }
    // The other half of the same rule: once a record is marked, its staged icon must already be
    // folded in.
    if (record->second.state == State::pendingRestore && pending) return fail(bundle + ": marked but not folded");
  }
  return 0;
}

// The bundle is written before its icon is staged, because the generation identifier is asked for
// the application at that path.
int setup(World& world) {
  for (const auto& [name, bundle] : kApplications) {
    writeFile(world.application(name) / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
              "<key>CFBundleIdentifier</key><string>" + bundle + "</string>\n"
              "<key>CFBundlePackageType</key><string>APPL</string>\n"
              "<key>CFBundleVersion</key><string>1</string>\n</dict></plist>\n");
    const std::string app = world.application(name).string();
    // The length of the identifier varies the colour, so each application gets a different
    // picture: Beta has 16 characters and gets 0x102040, Alpha 17 and 0x102041, the editor 18 and
    // 0x102042.
    auto token = world.store->stagePendingOverride(world.icon(0x102030u + static_cast<unsigned>(bundle.size())), bundle,
                                                   app, world.generation(app, bundle));
    if (!world.store->commitOverride(bundle, token)) return fail("setup commit");
  }
  const std::string editor = world.application("Editor").string();
  // The token is dropped and nothing is committed, so the editor keeps its first icon in the
  // record and this one stays staged beside it.
  world.store->stagePendingOverride(world.icon(0x445566), kEditor, editor, world.generation(editor, kEditor));
  world.markers->recordInterruptedAttempt(kEditor, "Version 13.0 (Build 22A380)");
  return 0;
}

// The state left by the kill is checked first, since the new restore changes it.
int verify(World& world) {
  if (int failed = checkStates(world, true)) return failed;
  // If the kill came after the record was removed, this restore finds none and must still report
  // success.
  const auto message = world.restoreEditor();
  if (!message || !message->empty()) return fail("the next restore failed: " + message.value_or("none"));
  const auto snapshot = world.store->loadSnapshot().first;
  if (snapshot.records.count(kEditor) || snapshot.pendingOverrides.count(kEditor)) return fail("the editor is still saved");
  {
    // The marker is read under the store's lock, which is released again at the end of this block.
    std::lock_guard guard(world.markers->lock());
    if (world.markers->readMarker(kEditor)) return fail("the editor's marker is left");
  }
  // Three applications were saved and only the editor was restored, so Alpha and Beta must remain,
  // with one icon file each.
  if (snapshot.records.size() != 2) return fail("another application's record changed");
  if (iconFiles(world).size() != 2) return fail("icons are left that nothing refers to");
  return 0;
}

// Marking has to happen for all records in one change. Three active and none marked is a kill
// before it, none active and three marked one after it, none active and one marked a kill midway
// through the restores, and no records at all one after the last. One active with two marked is a
// failure.
int verifyAll(World& world) {
  const auto snapshot = world.store->loadSnapshot().first;
  std::size_t active = 0, marked = 0;
  // The conditional selects the counter itself, so the addition goes to active or to marked.
  for (const auto& [bundle, record] : snapshot.records) (record.state == State::active ? active : marked) += 1;
  if (active && marked) return fail("the preparation was applied to only some applications");
  // Records are removed only after marking, so two active records with none marked means that one
  // vanished too early.
  if (active && active != kApplications.size()) return fail("a record went away before the preparation");
  // Applications may be missing only if the preparation has taken place, which shows as a marked
  // record or as an empty registry.
  if (int failed = checkStates(world, true, marked != 0 || snapshot.records.empty())) return failed;
  const auto result = world.restoreEverything();
  if (!result) return fail("the next Restore All did not finish");
  if (!result->failures.empty()) return fail("the next Restore All failed: " + result->failures[0].message);
  // Loaded again because the first snapshot dates from before the new Restore All.
  const auto after = world.store->loadSnapshot().first;
  if (!after.records.empty() || !after.pendingOverrides.empty()) return fail("records are left after Restore All");
  if (!iconFiles(world).empty()) return fail("icons are left after Restore All");
  return 0;
}

// Meant for the process after prepare-kill. It restores nothing and only reads what was saved, so
// it shows that the marks were durable by the time the preparation reported back.
int allPending(World& world) {
  const auto snapshot = world.store->loadSnapshot().first;
  // Checked before the loop, which would pass over an empty registry without complaint.
  if (snapshot.records.size() != kApplications.size()) return fail("a record is missing");
  for (const auto& [bundle, record] : snapshot.records) {
    if (record.state != State::pendingRestore) return fail(bundle + " is not pending restore");
  }
  if (!snapshot.pendingOverrides.empty()) return fail("a staged icon was not folded into its record");
  // With both flags off, a missing record is a failure, and each record's icon is validated as
  // well.
  return checkStates(world, false);
}

}  // namespace

// Exit status 0 is success, 1 a failed check or an exception with its reason on standard output,
// and 64 a wrong number of arguments or an unknown command.
int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string command = argv[1];
  const fs::path root = argv[2];
  // The old world is removed before World is built, because its constructor opens the stores under
  // root.
  if (command == "setup") {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  World world(root);
  // Installed before any command runs, so that work posted through the shared executor lands on
  // the one that the waits here drive.
  platform::MainExecutor::setShared(world.main);
  try {
    if (command == "setup") return setup(world);
    if (command == "restore") {
      const auto message = world.restoreEditor();
      return message && message->empty() ? 0 : fail(message.value_or("none"));
    }
    if (command == "restore-all") return world.restoreEverything() ? 0 : fail("Restore All did not finish");
    if (command == "prepare-kill") {
      auto done = std::make_shared<bool>(false);
      // SIGKILL cannot be handled, so no destructor runs and no buffer is flushed: the next
      // process sees just what had been written when the preparation called back.
      SystemIconService::prepareRestoreAllSavedIcons(world.restoreAll, [done](SystemIconService::PreparedInventory) {
        ::raise(SIGKILL);
      });
      // Nothing sets done; the wait only keeps the main executor served until the signal ends the
      // process. Getting past it means that the handler did not run within sixty seconds.
      world.main->runUntil([done] { return *done; }, std::chrono::seconds(60));
      return fail("still alive");
    }
    if (command == "verify") return verify(world);
    if (command == "verify-all") return verifyAll(world);
    if (command == "all-pending") return allPending(world);
  } catch (const std::exception& error) {
    return fail(std::string("exception: ") + error.what());
  }
  return 64;
}
