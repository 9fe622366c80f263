/*
 * Builds a fresh IconManager for a test and turns its completion callbacks into plain return
 * values. Alert answers are queued before a call, and the requests shown are read back after it.
 * The fixture keeps the shared objects it hands to the manager, so a test can also change an icon
 * through the workspace without the manager taking part.
 */
#pragma once
// An IconManager over the real workspace stand-in in a scratch folder, with a scripted alert presenter and a
// recording system-icon service.
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeSystemIconService.h"
#include "FinderTestSupport.h"
#include "finder/IconManager.h"
#include "platform/Dispatch.h"
#include "platform/qt/Workspace.h"

namespace quillet::finder::testing {

class ScriptedAlerts final : public AlertPresenter {
 public:
  int runModal(const AlertRequest& request) override {
    std::lock_guard guard(mutex);
    shown.push_back(request);
    threads.push_back(std::this_thread::get_id());
    // An alert with no scripted answer gets 0, the index of the first button, which is Cancel in
    // the two-button alerts.
    if (answers.empty()) return 0;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::vector<std::string> informativeTexts() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& r : shown) out.push_back(r.informativeText);
    return out;
  }
  std::mutex mutex;
  std::vector<AlertRequest> shown;
  std::vector<std::thread::id> threads;
  std::deque<int> answers;
};

class IconRoadTest : public XattrDirectoryTest {
 protected:
  void SetUp() override {
    XattrDirectoryTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    workspace = std::make_shared<platform::Workspace>(dir / "side-store");
    alerts = std::make_shared<ScriptedAlerts>();
    systemIcons = std::make_shared<FakeSystemIconService>();
    IconManager::Dependencies deps;
    deps.workspace = workspace;
    deps.alerts = alerts;
    deps.systemIcons = systemIcons;
    deps.backupDirectory = dir / "Library" / "Application Support" / "Quillet" / "FinderIconBackups";
    deps.mainBundlePath = (dir / "Quillet.app").string();
    // The manager gets a plain pointer; mainExecutor is declared before manager and is therefore
    // destroyed after the fixture's reference to it.
    deps.mainExecutor = &mainExecutor;
    // Plain files and folders only: nothing here is an application.
    deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    manager = IconManager::make(deps);
  }
  bool apply(const std::string& image, const std::string& target, bool showsErrors = false) {
    bool result = false;
    manager->applyIcon(image, target, showsErrors, [&](bool ok) { result = ok; });
    return result;
  }
  IconManager::Result restore(const std::string& target, bool showsErrors = false) {
    // An empty result means success, so an error is preset: a completion that has not run by the
    // return cannot pass for one.
    IconManager::Result result = makeError("not completed");
    manager->restoreIcon(target, showsErrors, false, std::nullopt, false, nullptr,
                         IconManager::ResultCompletion([&](IconManager::Result r) { result = r; }));
    return result;
  }
  static platform::Error makeError(const std::string& text) { return IconManager::makeError(text); }

  platform::ManualMainExecutor mainExecutor;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<ScriptedAlerts> alerts;
  std::shared_ptr<FakeSystemIconService> systemIcons;
  std::shared_ptr<IconManager> manager;
};

}  // namespace quillet::finder::testing
