/*
 * Gives each sidebar test its own folders, preferences and log, and the means to look at the
 * results. A test builds its model from dependencies(), acts on it, then reads posted for
 * notifications, storedFavorites() for what was saved and logged() for messages. waitUntil() turns
 * the event loop for work that ends later. The dependencies carry plain pointers into the fixture,
 * so a model made from them must be gone before the fixture is.
 */
#pragma once
// A home folder, the Applications folders and the user defaults of one sidebar test, all in a fresh temporary
// directory, with a notification centre of the test's own that records what is posted.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include "finder/ApplicationFoldersManager.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"
#include "support/TempDir.h"
#include "ui/model/FolderSidebarModel.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {

class FolderSidebarFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = std::make_unique<platform::Paths>(temp.path() / "system", temp.path() / "Library");
    home = (temp.path() / "home").string();
    for (const char* folder : {"Desktop", "Documents", "Downloads", "Applications", "Projects"})
      std::filesystem::create_directories(std::filesystem::path(home) / folder);
    std::filesystem::create_directories(paths->applications());
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", temp.path() / "Preferences");
    applications = std::make_unique<finder::ApplicationFoldersManager>(
        *paths, home, rules::IconTargetClassifier::standard(*paths));
    // Only these two notifications are recorded, so postedCount() gives 0 for any other name even
    // if it was posted.
    for (const char* name : {kSidebarFoldersChangedNotification, kApplicationsListDidReloadNotification}) {
      center.addObserver(name, [this, name](const nlohmann::json& userInfo) { posted.push_back({name, userInfo}); });
    }
    sink = std::make_shared<platform::CapturingLogSink>();
    // The sink is shared by the whole process; setSink hands back the former one, which TearDown
    // puts back so later tests do not log into this one.
    previousSink = platform::Logger::setSink(sink);
  }
  void TearDown() override { platform::Logger::setSink(previousSink); }

  // Each call returns a fresh set over the same stores, so a second model built from it sees what
  // the first one saved, as after a restart.
  FolderSidebarModel::Dependencies dependencies() {
    return FolderSidebarModel::Dependencies{defaults, applications.get(), &center, home,
                                            platform::Logger("orvex.Quillet", "storage"), {}, {}};
  }
  // A folder made below the temporary directory.
  std::string folder(const std::string& relative) {
    const std::filesystem::path path = temp.path() / relative;
    std::filesystem::create_directories(path);
    return path.string();
  }
  std::size_t postedCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& [postedName, userInfo] : posted) count += postedName == name ? 1 : 0;
    return count;
  }
  // Reads the defaults directly and not through the model. A missing array gives an empty list,
  // and entries that are not strings are skipped, so a stored "/a", 5, "/b" comes back as "/a",
  // "/b".
  std::vector<std::string> storedFavorites() const {
    std::vector<std::string> out;
    if (const auto array = defaults->array(kSidebarFavoritePathsKey)) {
      for (const auto& value : *array)
        if (const std::string* text = value.as<std::string>()) out.push_back(*text);
    }
    return out;
  }
  // Runs the event loop until done() holds; gives up after a bound that only a hang reaches.
  static bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
  }
  // The level and the full text must both match; part of a message is not enough.
  bool logged(platform::LogLevel level, const std::string& message) const {
    for (const platform::LogRecord& record : sink->records())
      if (record.level == level && record.message == message) return true;
    return false;
  }

  // Declared first and therefore destroyed last, after the stores and the manager that work inside
  // this directory.
  testsupport::ScopedTempDir temp{"quillet-sidebar"};
  std::unique_ptr<platform::Paths> paths;
  std::string home;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<finder::ApplicationFoldersManager> applications;
  platform::NotificationCenter center;
  std::vector<std::pair<std::string, nlohmann::json>> posted;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
};

}  // namespace quillet::ui
