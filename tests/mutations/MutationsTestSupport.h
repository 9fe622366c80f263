/*
 * Lets a test drive an icon action controller step by step and then read what it did and what it
 * left on disk. SetUp builds the scratch folder and the collaborators; a test that wants an
 * appearance store calls makeStore first and makeController second, because the store is handed
 * over there. Work posted to the manual executor waits until the test drains it, and a timer needs
 * an advance of the clock followed by a drain. Calls, alerts, log lines and refresh notices
 * collect in members. Several collaborators are passed as raw pointers or references into the
 * fixture, so the fixture has to outlive them.
 */
#pragma once
// Shared fixture of the item action tests: real files in a scratch folder with user extended attributes, the
// real appearance store over a persistence whose saves can be made to fail, the real icon library, the real
// icon manager over the workspace stand-in, a manual main executor and a manual clock, a scripted applier
// and remover, and a capturing log sink.
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "finder/IconManager.h"
#include "finder/FakeSystemIconService.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/MainActorClock.h"

namespace quillet::mutations::testing {

namespace fs = std::filesystem;

// Time passes only when the test advances it; due work is posted to the main executor in deadline order.
class ManualClock final : public rules::MainActorClock {
 public:
  explicit ManualClock(platform::MainExecutor& main) : main_(main) {}
  // The deadline counts from the clock's current time, not from real time. The caller and the
  // pending entry share the handle, which is how a later cancellation reaches work that is already
  // queued.
  std::shared_ptr<rules::ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay,
                                                          std::function<void()> work) override {
    auto handle = std::make_shared<rules::ScheduledMainActorWork>();
    pending_.push_back(Entry{now_ + delay, handle, std::move(work)});
    return handle;
  }
  // Moves the time first, then hands over all that has become due. With work scheduled at time 0
  // for 300 ms and 100 ms, advance(200 ms) posts only the second, and pendingCount() drops from 2
  // to 1. Nothing runs in here: the test still has to drain the executor. Work that schedules a
  // follow-up while it runs measures from the time after the whole jump, so a chain of timers
  // needs one advance per link.
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    // The stable sort keeps entries with equal deadlines in the order they were scheduled, and it
    // puts the due entries at the front so that one erase can remove them.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
    std::vector<Entry> due;
    auto it = pending_.begin();
    while (it != pending_.end() && it->deadline <= now_) due.push_back(std::move(*it++));
    // The due entries leave the list before anything is posted, so no entry can be posted twice by
    // a later advance.
    pending_.erase(pending_.begin(), it);
    for (Entry& entry : due) {
      main_.post([handle = entry.handle, work = std::move(entry.work)] {
        // Cancellation is checked when the posted closure runs, so work cancelled between the
        // advance and the drain still does not happen.
        if (!handle->isCancelled()) work();
      });
    }
  }
  // Cancelled entries count too until their deadline has passed, since cancelling does not take
  // them off the list.
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Entry {
    std::chrono::nanoseconds deadline;
    std::shared_ptr<rules::ScheduledMainActorWork> handle;
    std::function<void()> work;
  };
  platform::MainExecutor& main_;
  std::chrono::nanoseconds now_{0};
  std::vector<Entry> pending_;
};

// The real persistence; the saves whose numbers are listed throw a disk-full error instead.
class SwitchablePersistence final : public rules::AppearancePersisting {
 public:
  explicit SwitchablePersistence(std::shared_ptr<rules::AppearancePersistence> real) : real(std::move(real)) {}
  rules::AppearanceSnapshot load() override { return real->load(); }
  rules::AppearanceSnapshot save(const rules::AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) override {
    // Attempts are counted from 1, failed ones included. With failingSaves = {2}, the first save
    // is written, the second throws and the third is written again.
    ++saves;
    if (failsEverySave || failingSaves.contains(saves)) {
      // Thrown before the real persistence is reached, so a refused save leaves the stored state
      // as it was.
      throw platform::ErrorException(
          platform::posixFileError((real->directoryURL() / "appearance-v1.json").string(), 28));
    }
    return real->save(snapshot, expectedRevision);
  }
  std::shared_ptr<rules::AppearancePersistence> real;
  // Numbers of the save attempts that fail, matched against the counter after it has been raised.
  // To fail the next save in the middle of a test, insert saves + 1.
  std::set<int> failingSaves;
  bool failsEverySave = false;
  int saves = 0;
};

// Stands in for modal dialogs so that a test never blocks on one: the informative text is kept,
// and every alert is answered with 0.
class RecordingAlerts final : public finder::AlertPresenter {
 public:
  int runModal(const finder::AlertRequest& request) override {
    texts.push_back(request.informativeText);
    return 0;
  }
  std::vector<std::string> texts;
};

// An applier or remover whose answer per item is scripted (default true); every call is recorded. With hold
// set, calls wait until release() answers them, in order.
class ScriptedItemCalls final {
 public:
  explicit ScriptedItemCalls(platform::MainExecutor& main) : main_(main) {}
  std::map<std::string, bool> answers;  // by item path
  // Applier and remover calls land in this one list in call order, while images grows only on
  // applier calls. The indexes of the two lists therefore match only as long as no removal is
  // recorded.
  std::vector<std::string> calls;
  bool hold = false;

  // The closure holds a bare pointer to this object, so the object must outlive every controller
  // that was given it. The closure is a plain function returning the task of answer(), whose path
  // parameter lives in the coroutine's own frame.
  IconActionController::DirectIconApplier applier() {
    return [this](fs::path target, fs::path image) {
      images.push_back(image.string());
      return answer(std::move(target));
    };
  }
  IconActionController::DirectIconRemover remover() {
    return [this](fs::path target) { return answer(std::move(target)); };
  }
  // Answers the oldest held call.
  void releaseOne() {
    ASSERT_FALSE(held_.empty());
    Held next = held_.front();
    held_.pop_front();
    *next.answer = next.value;
    main_.post([h = next.handle] { h.resume(); });
  }
  std::size_t heldCount() const { return held_.size(); }
  std::vector<std::string> images;

 private:
  struct Held {
    std::coroutine_handle<> handle;
    // Points into the Wait object inside the suspended coroutine's frame, so it is valid only
    // while that coroutine still exists.
    bool* answer;
    bool value;
  };
  struct Wait {
    ScriptedItemCalls* owner;
    bool value;
    bool answer = false;
    // Never ready, so a held call always suspends and enters the queue.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { owner->held_.push_back(Held{h, &answer, value}); }
    bool await_resume() const noexcept { return answer; }
  };
  // Both the scripted answer and hold are read at the time of the call. Changing answers later
  // does not alter a call that is already held, and clearing hold does not let it go; it still
  // needs releaseOne().
  QCoro::Task<bool> answer(fs::path target) {
    calls.push_back(target.string());
    const auto it = answers.find(target.string());
    const bool value = it == answers.end() ? true : it->second;
    if (!hold) co_return value;
    Wait wait{this, value};
    co_return co_await wait;
  }
  platform::MainExecutor& main_;
  std::deque<Held> held_;
};

class ItemActionsFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A random name per test keeps tests that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("quillet-mutations-" + rules::UUID::random().string());
    fs::create_directories(dir);
    // The check comes before the log sink is replaced. A skip still runs TearDown, which then
    // finds no sink to restore but does remove the folder.
    if (!platform::xattr::isSupported(dir.string())) {
      GTEST_SKIP() << "The file system under " << dir << " does not support user extended attributes.";
    }
    sink = std::make_shared<platform::CapturingLogSink>();
    previousSink = platform::Logger::setSink(sink);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "Applications");
    fs::create_directories(dir / "items");
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", dir / "Preferences");

    classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = (dir / "home").string();
    // Classifier, persistence, scanner and store are all pointed at the same scratch Applications
    // folder, so they agree on what counts as installed and do not depend on the machine's own
    // applications.
    classifier->installedApplicationSearchRoots = {(dir / "Applications").string()};

    rules::AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    persistence = std::make_shared<SwitchablePersistence>(
        std::make_shared<rules::AppearancePersistence>(appearanceDirectory(), persistenceOptions));

    workspace = std::make_shared<platform::Workspace>(dir / "side-store");
    alerts = std::make_shared<RecordingAlerts>();
    finder::IconManager::Dependencies managerDependencies;
    managerDependencies.workspace = workspace;
    managerDependencies.alerts = alerts;
    managerDependencies.systemIcons =
        std::make_shared<finder::testing::FakeSystemIconService>();
    managerDependencies.backupDirectory = dir / "Library" / "FinderIconBackups";
    managerDependencies.mainBundlePath = (dir / "Quillet.app").string();
    managerDependencies.mainExecutor = &main;
    // Answers no classification for any bundle.
    managerDependencies.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    iconManager = finder::IconManager::make(managerDependencies);

    library::IconStorage::Options storageOptions;
    storageOptions.startsBackgroundMaintenance = false;
    storageOptions.applicationSupportDirectory = dir / "Library" / "Application Support";
    storageOptions.homeDirectory = dir / "home";
    // A second defaults domain in the same Preferences folder, so library settings do not mix with
    // the lists that listOnDisk reads.
    libraryDefaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.library", dir / "Preferences");
    iconStorage = std::make_unique<library::IconStorage>(std::move(storageOptions), *libraryDefaults);

    observer = center.addObserver(kRefreshFolderIconsNotification,
                                  [this](const nlohmann::json& userInfo) { refreshes.push_back(userInfo); });
  }
  // The log sink is shared by the whole process, so it has to be put back for later tests;
  // previousSink may be null, which is why sink is tested as well. The controller goes before the
  // store it was given, and the folder goes last.
  void TearDown() override {
    if (previousSink || sink) platform::Logger::setSink(previousSink);
    controller.reset();
    store.reset();
    std::error_code ignored;
    // The error_code overload reports a failed deletion without throwing, so cleanup cannot fail a
    // test.
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }

  fs::path appearanceDirectory() const { return dir / "Library" / "Application Support" / "Quillet" / "Appearance"; }

  rules::AppearanceStore& makeStore() {
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    // The scanner takes a copy, so changes to the classifier must be made before makeStore to
    // reach it. The store options share the pointer instead.
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    scanner->discoveryFolders = {(dir / "Applications").string()};
    rules::AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{(dir / "Applications").string()};
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    options.clock = clock;
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, std::move(options));
    return *store;
  }

  // The controller over this fixture; the scripted calls are its applier and remover unless real is set.
  IconActionController& makeController(bool realIconManagerRoads = false) {
    IconActionController::Dependencies d;
    d.defaults = defaults;
    d.legacyAssetDirectory = appearanceDirectory() / "Assets";
    if (!realIconManagerRoads) {
      d.directIconApplier = scripted.applier();
      d.directIconRemover = scripted.remover();
    }
    d.iconManager = iconManager;
    d.workspace = workspace;
    // Copies the classifier at each call, so the controller picks up changes a test makes after
    // this point.
    d.makeClassifier = [c = classifier] { return *c; };
    d.allowNewApprovalCycles = [this] { ++approvalCycleAllowances; };
    d.coordinator = coordinator.get();
    d.mainExecutor = &main;
    d.clock = clock;
    d.notificationCenter = &center;
    d.logSubsystem = "orvex.Quillet";
    controller = IconActionController::make(std::move(d));
    if (store) controller->setAppearanceStore(store);
    return *controller;
  }

  // A library icon whose image is a PNG file in the scratch folder.
  library::Icon libraryIcon(const std::string& stringId = "icon-1", int seed = 1) {
    library::Icon icon;
    icon.id = rules::UUID::random().string();
    icon.stringId = stringId;
    icon.name = stringId;
    const fs::path image = dir / (stringId + ".png");
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(QColor::fromRgb(20 * seed % 256, 80, 160, 255));
    picture.save(QString::fromStdString(image.string()), "PNG");
    icon.localImageURLString = library::fileURLString(image.string());
    return icon;
  }
  fs::path makeFile(const std::string& name, const std::string& content = "data") {
    const fs::path path = dir / "items" / name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
  // An item that is itself a PNG picture (the icon cache only holds pictures).
  fs::path makeImageFile(const std::string& name, int seed = 3) {
    const fs::path path = dir / "items" / name;
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(QColor::fromRgb(40 * seed % 256, 120, 60, 255));
    picture.save(QString::fromStdString(path.string()), "PNG");
    return path;
  }
  fs::path makeFolder(const std::string& name) {
    const fs::path path = dir / "items" / name;
    fs::create_directories(path);
    return path;
  }

  // The lists as a fresh reader of the defaults file sees them (what survives the process).
  std::optional<std::vector<std::string>> listOnDisk(const char* key) const {
    platform::UserDefaults reader("orvex.Quillet", dir / "Preferences");
    const std::optional<platform::plist::Array> array = reader.array(key);
    if (!array) return std::nullopt;
    std::vector<std::string> list;
    for (const platform::plist::Value& value : *array)
      if (const std::string* text = value.as<std::string>()) list.push_back(*text);
    return list;
  }
  // Requires makeController to have run. It drains the executor once, so a call held by scripted
  // or a timer on the clock is still open on return.
  void apply(const library::Icon& icon, std::vector<fs::path> targets) {
    controller->applyIcon(icon, std::move(targets), *iconStorage);
    main.runPending();
  }
  // Throws if the notice carries no list of changed items, which fails the test instead of passing
  // as an empty list.
  static std::vector<std::string> changedItems(const nlohmann::json& userInfo) {
    std::vector<std::string> urls;
    for (const auto& url : userInfo.at(kChangedItemsKey)) urls.push_back(url.get<std::string>());
    return urls;
  }
  static std::string url(const fs::path& path) { return library::fileURLString(path.string()); }

  fs::path dir;
  // Declared before clock, coordinator and scripted because their initialisers take it by
  // reference; members are built in this order and destroyed in reverse.
  platform::ManualMainExecutor main;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(main);
  std::shared_ptr<IconMutationCoordinator> coordinator = IconMutationCoordinator::make(main);
  platform::NotificationCenter center;
  std::uint64_t observer = 0;
  std::vector<nlohmann::json> refreshes;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::UserDefaults> libraryDefaults;
  std::shared_ptr<rules::IconTargetClassifier> classifier;
  std::shared_ptr<SwitchablePersistence> persistence;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<RecordingAlerts> alerts;
  std::shared_ptr<finder::IconManager> iconManager;
  std::unique_ptr<library::IconStorage> iconStorage;
  std::shared_ptr<rules::AppearanceStore> store;
  ScriptedItemCalls scripted{main};
  std::shared_ptr<IconActionController> controller;
  int approvalCycleAllowances = 0;
};

}  // namespace quillet::mutations::testing
