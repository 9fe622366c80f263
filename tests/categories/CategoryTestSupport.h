/*
 * Builds a category icon controller whose surroundings a test can steer and inspect.
 * dependencies() fills the controller's hooks from fixture members and lets the scripted double
 * add its own; build() then makes the controller from them. Those closures point back into the
 * fixture and mostly read its fields at call time, so a test may change the system version, helper
 * state or write failures after building. Install and restore calls land in lists, and the test
 * answers one by its index. onDisk() and pngFiles() show what was written, expectIdle() what is
 * still held.
 */
#pragma once
// Shared fixture of the category icon tests: a scratch user Library with its own user defaults, a manual main
// executor, a coordinator of its own, and scripted doubles of the render, install and restore dependencies
// whose answers the test decides (success, failure, nothing at all, or no answer until the test gives one).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "categories/CategoryIconController.h"
#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"
#include "library/LibraryRecords.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace quillet::categories::testing {

namespace fs = std::filesystem;
using Result = CategoryIconController::Result;
using Entries = CategoryIconController::Entries;

// In ARGB32 the fill value is the pixel itself, alpha included: 0xFFFF0000 gives opaque red,
// 0x00FF0000 a fully transparent image.
inline QImage solidImage(QRgb colour, int size = 16) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

// ASSERT_TRUE needs a void function and returns only from it, so after a failed save the calling
// test is marked failed but runs on.
inline void writePNG(const fs::path& path, const QImage& image) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
}

// A file that cannot be opened reads as an empty string, so test for existence separately where
// the difference matters.
inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The parent directory must exist already, as the stream does not
// create it.
inline void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline platform::Error helperError(const std::string& domain, std::int64_t code, const std::string& text) {
  return platform::Error{domain, code, nlohmann::json::object(), text};
}

// A valid override of a content type; its PNG name follows the content type.
inline Override makeOverride(const std::string& contentType, Override::State state = Override::State::active,
                             const std::string& osBuild = "Version 1 (Build A)") {
  Override value;
  value.contentType = contentType;
  // The suffix is fixed, so two overrides of one content type share a PNG name.
  value.pngFilename = sanitizedFilenameStem(contentType) + "-0123456789abcdef01234567.png";
  value.iconStringID = "icon-" + contentType;
  value.helperIdentifier = helperIdentifier(contentType);
  // One half is exact in a double, so the value itself carries no rounding.
  value.appliedAt = 800000000.5;
  value.osBuild = osBuild;
  value.state = state;
  return value;
}

// Scripted render, install and restore. Every call is recorded; install and restore completions are kept until
// the test answers them (answerInstall / answerRestore), unless an automatic answer is queued.
class ScriptedSystem final {
 public:
  struct InstallCall {
    Entries entries;
    std::string helperIdentifier;
    bool allowsRegistration = false;
    // Moved out when the call is answered; the other fields stay for the test to check.
    CategoryIconController::Completion completion;
  };
  struct RestoreCall {
    std::string helperIdentifier;
    bool allowsRegistration = false;
    CategoryIconController::Completion completion;
  };

  // Render: throws renderError when set, else returns renderResult.
  std::optional<platform::Error> renderError;
  Entries renderResult = defaultEntries();
  // Noted before the render can throw, so failed renders count too.
  std::vector<std::string> renders;
  // Called inside the render (to look at the crash marker while it exists).
  std::function<void(const std::string&)> duringRender;

  // Answers given at once, in order; when empty the call waits for the test.
  std::deque<Result> automaticInstallAnswers;
  std::deque<Result> automaticRestoreAnswers;
  // A call's position here is the index answerInstall() takes. Records are removed only by
  // reset(), so an index stays valid as more calls arrive.
  std::vector<InstallCall> installs;
  std::vector<RestoreCall> restores;
  std::vector<std::string> prewarms;
  int approvalTransactions = 0;
  // Atomic, unlike the plain counter above, so the refresh hook may run on another thread than the
  // test's.
  std::atomic<int> refreshes{0};

  // Back to the state of a new double (the installed closures stay valid).
  void reset() {
    renderError.reset();
    renderResult = ScriptedSystem::defaultEntries();
    renders.clear();
    duringRender = nullptr;
    automaticInstallAnswers.clear();
    automaticRestoreAnswers.clear();
    // Also drops completions that were never answered; the next call has index 0 again.
    installs.clear();
    restores.clear();
    prewarms.clear();
    approvalTransactions = 0;
    refreshes = 0;
  }
  static Entries defaultEntries() { return Entries{{"0A0B0C0D-0000-0000-0000-000000000001", platform::Bytes{1, 2, 3}}}; }

  // The completion leaves the record before it runs, because it may start another install: that
  // push_back can reallocate the list and would move a completion still stored there. An index
  // with no call throws std::out_of_range.
  void answerInstall(std::size_t index, Result result) {
    auto completion = std::move(installs.at(index).completion);
    ASSERT_TRUE(static_cast<bool>(completion)) << "install " << index << " was already answered";
    completion(std::move(result));
  }
  void answerRestore(std::size_t index, Result result) {
    auto completion = std::move(restores.at(index).completion);
    ASSERT_TRUE(static_cast<bool>(completion)) << "restore " << index << " was already answered";
    completion(std::move(result));
  }

  // The closures keep a pointer to this object, so it must stay in place and outlive their use by
  // the controller.
  void install(CategoryIconController::Dependencies& dependencies) {
    dependencies.prewarm = [this](const std::string& contentType) { prewarms.push_back(contentType); };
    dependencies.beginApprovalTransaction = [this] { ++approvalTransactions; };
    dependencies.renderEntries = [this](const QImage&, const std::string& contentType) {
      renders.push_back(contentType);
      // Runs before the scripted error is thrown, so the hook sees failing renders as well.
      if (duringRender) duringRender(contentType);
      if (renderError) throw platform::ErrorException(*renderError);
      return renderResult;
    };
    dependencies.installEntries = [this](Entries entries, const std::string& helper, bool allows,
                                         CategoryIconController::Completion completion) {
      // Recorded before any answer, so the last index is this call: with two earlier installs it
      // is answered as index 2.
      installs.push_back(InstallCall{std::move(entries), helper, allows, std::move(completion)});
      if (!automaticInstallAnswers.empty()) {
        Result answer = automaticInstallAnswers.front();
        // Removed before answering, since the completion may start a further install, which must
        // take the next answer and not this one again.
        automaticInstallAnswers.pop_front();
        answerInstall(installs.size() - 1, answer);
      }
    };
    dependencies.restoreEntries = [this](const std::string& helper, bool allows,
                                         CategoryIconController::Completion completion) {
      restores.push_back(RestoreCall{helper, allows, std::move(completion)});
      if (!automaticRestoreAnswers.empty()) {
        Result answer = automaticRestoreAnswers.front();
        automaticRestoreAnswers.pop_front();
        answerRestore(restores.size() - 1, answer);
      }
    };
    dependencies.refreshSystemProcesses = [this] { ++refreshes; };
  }
};

class CategoryFixture : public ::testing::Test {
 public:
  void SetUp() override {
    library::setAppDisplayName("Quillet");
    // The sink replaced here is kept so that TearDown() can put it back for later tests.
    previousSink_ = platform::Logger::setSink(logs_);
  }
  // The order matters: the controller holds a plain pointer to the coordinator, so it goes first,
  // and the log sink is switched back last so that messages from both releases still reach logs_.
  void TearDown() override {
    controller_.reset();
    coordinator_.reset();
    platform::Logger::setSink(previousSink_);
  }

  fs::path iconsDirectory() const { return root_.path() / "Support" / "Quillet" / "CategoryIcons"; }
  fs::path markerDirectory() const { return iconsDirectory() / "BridgeCrashMarkers"; }
  fs::path imagesDirectory() const { return root_.path() / "Images"; }
  // Created on first use and then shared, so values a test stores before build() are in the same
  // object the controller gets.
  std::shared_ptr<platform::UserDefaults> defaults() {
    if (!defaults_) defaults_ = std::make_shared<platform::UserDefaults>("orvex.Quillet", root_.path() / "Preferences");
    return defaults_;
  }
  // One coordinator serves the whole test; a controller built later meets the leases an earlier
  // one left.
  mutations::IconMutationCoordinator& coordinator() {
    if (!coordinator_) coordinator_ = mutations::IconMutationCoordinator::make(main_);
    return *coordinator_;
  }
  systemicons::SystemIconReapplyMarkerStore markerStore() {
    return systemicons::SystemIconReapplyMarkerStore(markerDirectory(), defaults(), kMarkerLegacyKeyPrefix, 16384);
  }

  CategoryIconController::Dependencies dependencies(bool withDirectory = true) {
    CategoryIconController::Dependencies d;
    d.defaults = defaults();
    const fs::path directory = iconsDirectory();
    d.iconsDirectory = [directory, withDirectory]() -> std::optional<fs::path> {
      if (!withDirectory) return std::nullopt;
      // The directory appears only when the controller asks for it, so until then iconsDirectory()
      // may name nothing.
      fs::create_directories(directory);
      return directory;
    };
    d.currentOS = [this] { return systemVersion; };
    d.isHelperEnabled = [this] { return helperEnabled; };
    d.isApprovalRecoveryActive = [this] { return approvalRecoveryActive; };
    d.writeManagedAsset = [this](platform::ByteView data, const fs::path& file) {
      // Matches the bare file name, whatever its directory, and throws the disk-full error before
      // anything is written.
      if (writeFailures.count(file.filename().string()) > 0) {
        throw platform::ErrorException(library::posixFileError(file.filename().string(), ENOSPC));
      }
      finder::FinderIconBackupStore::defaultStateWriter(data, file);
    };
    d.reapplyMarkerStore = [this] { return markerStore(); };
    d.refreshesSystemProcesses = true;
    d.coordinator = &coordinator();
    d.mainExecutor = &main_;
    d.logSubsystem = "orvex.Quillet";
    // A test can still replace any hook in the returned value before passing it to build().
    system.install(d);
    return d;
  }

  // A second call replaces the controller over the same directory, defaults and coordinator. The
  // new one is made before the old one is let go, and a reference from the earlier call must not
  // be used afterwards.
  CategoryIconController& build(CategoryIconController::Dependencies d) {
    controller_ = CategoryIconController::make(std::move(d));
    return *controller_;
  }
  CategoryIconController& build() { return build(dependencies()); }

  // A library icon whose image is a PNG of the colour on disk.
  library::Icon iconWithImage(const std::string& name, QRgb colour) {
    // The name is also the file name, so a second icon of the same name overwrites the first one's
    // image.
    const fs::path path = imagesDirectory() / (name + ".png");
    writePNG(path, solidImage(colour));
    library::Icon icon;
    // Counting from 10 gives two digits, which complete the twelve of the last UUID group: the
    // first icon ends in 10, the next in 11. This holds for 90 icons in a test.
    icon.id = "00000000-0000-0000-0000-0000000000" + std::to_string(10 + iconCount_++);
    icon.stringId = name;
    icon.name = name;
    icon.localImageURLString = "file://" + path.string();
    return icon;
  }
  static IconCategory category(const std::string& id) { return IconCategory{id, id, "doc.fill", false}; }

  // The PNG files of the icon directory.
  std::vector<std::string> pngFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(iconsDirectory())) return names;
    for (const auto& entry : fs::directory_iterator(iconsDirectory())) {
      const std::string name = entry.path().filename().string();
      // The size test keeps substr() in range and skips a file called just ".png". The marker
      // directory is left out by its name.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".png") names.push_back(name);
    }
    // Directory iteration has no fixed order; sorting lets a test compare against a written list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The saved snapshot as a fresh store reads it.
  OverrideSnapshot onDisk() {
    // A separate store object, so nothing the controller's own store has in memory affects the
    // result.
    OverridePersistence store(iconsDirectory(), nullptr, kOverridesDefaultsKey,
                              OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
    return store.load();
  }
  // No content type busy and no lease held (by the controller or in the coordinator).
  void expectIdle(const std::string& contentType) {
    // Needs a built controller. The coordinator check below covers every content type, so a lease
    // held for another type fails it too.
    EXPECT_EQ(controller_->busy().count(contentType), 0u) << contentType;
    EXPECT_EQ(controller_->mutationLeases().count(contentType), 0u) << contentType;
    EXPECT_TRUE(coordinator().ordinaryLeases().empty());
  }

  // Declared first and so destroyed last, after the members that use paths below it.
  testsupport::ScopedTempDir root_{"quillet-categories"};
  platform::ManualMainExecutor main_;
  std::shared_ptr<platform::CapturingLogSink> logs_ = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previousSink_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator_;
  std::shared_ptr<CategoryIconController> controller_;
  // Declared after controller_ and so destroyed before it; the explicit release in TearDown()
  // keeps the controller from outliving the object its closures point to.
  ScriptedSystem system;
  // The same text as the default build in makeOverride(), so such an override matches the current
  // system until a test changes one of them.
  std::string systemVersion = "Version 1 (Build A)";
  bool helperEnabled = true;
  bool approvalRecoveryActive = false;
  std::set<std::string> writeFailures;
  int iconCount_ = 0;
};

}  // namespace quillet::categories::testing
