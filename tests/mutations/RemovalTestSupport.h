#pragma once
// The fixture of the removal and legacy-migration tests: the appearance store of the reconciliation tests
// (real persistence that can refuse chosen saves, scripted applier, manual clock and main executor) shared
// with an IconActionController whose remover is scripted, over user defaults, a coordinator, a notification
// centre and a log sink of the test's own.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/RemovalFallback.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "rules/ReconciliationTestSupport.h"
#include "support/ShellCommand.h"

namespace quillet::mutations::testing {

using namespace quillet::rules;
using namespace quillet::rules::testing;

// The remover of the tests: answers true unless told otherwise, can run a change while it "restores", and
// can stay open until the test releases it.
class ScriptedRemover final {
 public:
  explicit ScriptedRemover(platform::MainExecutor& main) : main_(main) {}

  std::vector<std::string> calls;  // the paths, in call order
  std::map<std::string, std::deque<bool>> answers;
  std::map<std::string, std::function<void()>> during;  // runs once, inside the call
  bool holdNext = false;

  IconActionController::DirectIconRemover closure() {
    return [this](std::filesystem::path item) { return run(this, std::move(item)); };
  }
  bool isHolding() const { return held_ && !held_->isResumed(); }
  void release(bool answer = true) {
    if (auto gate = std::exchange(held_, nullptr)) gate->resume(answer);
  }

 private:
  static QCoro::Task<bool> run(ScriptedRemover* self, std::filesystem::path item) {
    const std::string path = item.string();
    self->calls.push_back(path);
    if (auto hook = self->during.find(path); hook != self->during.end()) {
      auto work = std::move(hook->second);
      self->during.erase(hook);
      work();
    }
    if (std::exchange(self->holdNext, false)) {
      self->held_ = std::make_shared<awaiting::MainActorContinuation<bool>>(self->main_);
      auto gate = self->held_;
      co_return co_await *gate;
    }
    auto scripted = self->answers.find(path);
    if (scripted != self->answers.end() && !scripted->second.empty()) {
      const bool answer = scripted->second.front();
      scripted->second.pop_front();
      co_return answer;
    }
    co_return true;
  }

  platform::MainExecutor& main_;
  std::shared_ptr<awaiting::MainActorContinuation<bool>> held_;
};

class ItemActionFixture : public ReconciliationFixture {
 protected:
  void SetUp() override {
    ReconciliationFixture::SetUp();
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.tests", dir->path() / "Preferences");
    coordinator = IconMutationCoordinator::make(main);
    remover = std::make_shared<ScriptedRemover>(main);
    logs = std::make_shared<platform::CapturingLogSink>();
    previousSink = platform::Logger::setSink(logs);
    refreshToken = notifications.addObserver(kRefreshFolderIconsNotification, [this](const nlohmann::json& info) {
      std::vector<std::string> items;
      if (info.contains(kChangedItemsKey))
        for (const auto& item : info.at(kChangedItemsKey)) items.push_back(item.get<std::string>());
      refreshes.push_back(items);
    });
  }
  void TearDown() override {
    notifications.removeObserver(refreshToken);
    if (controller) main.runPending();
    controller.reset();
    sharedStore.reset();
    platform::Logger::setSink(previousSink);
  }

  fs::path assetsFolder() const { return dir->path() / "Support" / "Appearance" / "Assets"; }

  // The fixture's store, held shared so that the controller can hold it weakly.
  AppearanceStore& makeSharedStore() {
    makeStore();
    sharedStore = std::shared_ptr<AppearanceStore>(std::move(store));
    return *sharedStore;
  }

  IconActionController::Dependencies dependencies() {
    IconActionController::Dependencies deps;
    deps.defaults = defaults;
    deps.legacyAssetDirectory = assetsFolder();
    deps.legacyTargetHasCustomIcon = [](const std::filesystem::path&) { return true; };
    deps.legacyIconDataProvider = [](const std::filesystem::path&) { return std::optional<platform::Bytes>(); };
    deps.directIconApplier = [](std::filesystem::path, std::filesystem::path) -> QCoro::Task<bool> { co_return false; };
    deps.directIconRemover = remover->closure();
    deps.makeClassifier = [classifier = classifier] { return *classifier; };
    deps.allowNewApprovalCycles = [this] { ++approvalCycleLifts; };
    deps.coordinator = coordinator.get();
    deps.mainExecutor = &main;
    deps.clock = clock;
    deps.notificationCenter = &notifications;
    deps.logSubsystem = "orvex.Quillet";
    return deps;
  }

  IconActionController& makeController(std::optional<IconActionController::Dependencies> deps = std::nullopt) {
    controller = IconActionController::make(deps ? std::move(*deps) : dependencies());
    if (sharedStore) controller->setAppearanceStore(sharedStore);
    return *controller;
  }

  // Starts a removal and runs the main actor until it has ended (the reconciliation scans on its own thread).
  void revert(std::vector<fs::path> items) {
    controller->revertIcons(std::move(items));
    EXPECT_TRUE(pumpUntil([&] { return !controller->isReverting(); }));
    main.runPending();
  }

  // A manual override of the item on disk.
  ItemIconOverride overrideOf(const fs::path& path, const char* icon = "manual", double modifiedMs = 1000) const {
    RuleTarget target = targetOf(path);
    return ItemIconOverride{target.identity, target.url, RuleIconReference::libraryIcon(icon), Date{modifiedMs}};
  }
  std::vector<ItemIconOverride> storedOverrides() { return persistence->real->load().itemOverrides; }

  void setList(const char* key, std::vector<std::string> paths) {
    platform::plist::Array array;
    for (auto& p : paths) array.push_back(platform::plist::Value(std::move(p)));
    defaults->set(key, platform::plist::Value(std::move(array)));
  }
  // The list as stored on disk (a fresh reader), absent when the key is gone.
  std::optional<std::vector<std::string>> storedList(const char* key) const {
    platform::UserDefaults reader("orvex.Quillet.tests", dir->path() / "Preferences");
    std::optional<platform::plist::Array> array = reader.array(key);
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& value : *array)
      if (const auto* text = std::get_if<std::string>(&value.storage)) out.push_back(*text);
    return out;
  }
  bool logged(std::string_view fragment) const { return logs->contains(fragment); }

  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<IconMutationCoordinator> coordinator;
  std::shared_ptr<ScriptedRemover> remover;
  std::shared_ptr<platform::CapturingLogSink> logs;
  std::shared_ptr<platform::LogSink> previousSink;
  platform::NotificationCenter notifications;
  std::uint64_t refreshToken = 0;
  std::vector<std::vector<std::string>> refreshes;
  int approvalCycleLifts = 0;
  std::shared_ptr<AppearanceStore> sharedStore;
  std::shared_ptr<IconActionController> controller;
};

// Whether the file system of the folder keeps user extended attributes.
inline bool supportsUserXattrs(const fs::path& folder) {
  const fs::path probe = folder / ".xattr-probe";
  writeFile(probe, "x");
  const bool ok = ::setxattr(probe.c_str(), "user.quillet.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

// Runs the kill-at-every-point sweep (tests/tools/crashprobe.sh) with this test program as its driver: each
// step runs the program with <variable>=<mode>:<folder>, which a test environment of the suite turns into that
// step. Every point is also a power cut of the folder's parent (the test's scratch folder), and so is the end of
// the action. Answers the sweep's exit status and output.
inline std::pair<int, std::string> runDriverSweep(const std::string& variable, const std::string& folder,
                                                  const std::string& syscalls) {
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {-1, "cannot find the test program"};
  const auto step = [&](const std::string& mode) {
    // One quick test is selected so that the environment runs; its own output is not wanted.
    return variable + "=" + shellQuote(mode + ":" + folder) + " " + shellQuote(self) +
           " --gtest_filter=LegacyAssetNaming.* >/dev/null";
  };
  const std::string command = "CRASHPROBE_POWER_CUT=" + shellQuote(std::filesystem::path(folder).parent_path().string()) +
                              " bash " + shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh") +
                              " " + shellQuote(step("setup")) + " " + shellQuote(step("action")) + " " +
                              shellQuote(step("verify")) + " " + syscalls + " 2>&1";
  return testsupport::runShellCommand(command);
}

}  // namespace quillet::mutations::testing
