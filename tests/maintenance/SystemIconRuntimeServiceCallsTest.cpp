// The self-test's calls into the system icon service, made from a run thread while this test's thread plays the
// main thread: the saved inventory comes from the service's own override store through the service's coroutine,
// the removal of the target's saved override empties it, a store failure arrives as the store's error, an
// apply or restore of a target that is not the expected application is refused with the icon manager's error,
// and an apply the service refuses reaches the run thread as that failure (not as success, not as a hang).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <QBuffer>
#include <QImage>

#include "maintenance/RuntimeLabSupport.h"
#include "maintenance/SystemIconRuntimeEntry.h"
#include "platform/Dispatch.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Bytes pngBytes(int side) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(QColor(0x33, 0x66, 0xCC));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

void writeBytes(const fs::path& path, const platform::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

class RuntimeServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<platform::ManualMainExecutor>();
    platform::MainExecutor::setShared(main_);
    fs::create_directories(home());
  }

  fs::path root() const { return dir_.path() / "system"; }
  fs::path library() const { return dir_.path() / "Library"; }
  fs::path home() const { return dir_.path() / "home"; }
  R::RuntimeHost host() const { return R::RuntimeHost(platform::Paths(root(), library())); }
  R::RuntimeServices services(std::chrono::seconds limit = 60s) const {
    R::RuntimeServices calls;
    R::bindSystemIconServiceCalls(calls, host(), limit);
    return calls;
  }

  // Runs the call on a run thread while this thread serves the main executor; gives its error, if any.
  template <class Call>
  std::optional<platform::Error> onRunThread(Call call) {
    // The answer is handed over before the main thread is woken, so the wake always finds it.
    auto answer = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto done = answer->get_future();
    std::thread run([call, answer, main = main_] {
      std::optional<platform::Error> error;
      try {
        call();
      } catch (const platform::ErrorException& failure) {
        error = failure.error();
      } catch (const std::exception& other) {
        error = platform::Error{"unexpected", -1, {}, other.what()};
      }
      answer->set_value(std::move(error));
      main->post([] {});  // wakes the waiting main thread
    });
    const bool finished =
        main_->runUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, std::chrono::milliseconds(90s));
    run.join();
    EXPECT_TRUE(finished) << "the call never finished";
    return done.get();
  }

  testsupport::ScopedTempDir dir_{"runtime-service-calls"};
  testsupport::ScopedEnvironment rootSetting_{"QUILLET_PLATFORM_ROOT", (dir_.path() / "system").string()};
  testsupport::ScopedEnvironment librarySetting_{"QUILLET_USER_LIBRARY", (dir_.path() / "Library").string()};
  testsupport::ScopedEnvironment homeSetting_{"HOME", (dir_.path() / "home").string()};
  std::shared_ptr<platform::ManualMainExecutor> main_;

 public:
  void checkTheSavedInventoryShowsTheStagedTarget();
};

// The shared override store is built once per process, at the locations set when it is first asked for, so the
// case runs in a process of its own whichever cases ran before it (GoogleTest's threadsafe death-test style starts
// this program afresh for the body); the process ends with the body's result.
TEST_F(RuntimeServiceCalls, TheSavedInventoryShowsTheStagedTargetUntilItsOverrideIsRemoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        checkTheSavedInventoryShowsTheStagedTarget();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void RuntimeServiceCalls::checkTheSavedInventoryShowsTheStagedTarget() {
  const fs::path target = testing::layLaboratory(root());
  const R::RuntimeServices calls = services();
  auto& store = systemicons::SystemIconService::overrideStore();
  ASSERT_TRUE(store.directoryURL.string().starts_with(dir_.path().string())) << store.directoryURL;

  systemicons::SystemIconOverrideRestoreInventory inventory;
  EXPECT_EQ(onRunThread([&] { inventory = calls.savedRestoreInventory(); }), std::nullopt);
  EXPECT_TRUE(inventory.candidates.empty());
  EXPECT_TRUE(inventory.unresolvedBundleIdentifiers.empty());

  const std::string generation = systemicons::SystemIconService::targetGenerationIdentifier(
      target.string(), R::kTargetBundleIdentifier, home().string(), platform::Paths(root(), library()));
  store.stagePendingOverride(pngBytes(16), R::kTargetBundleIdentifier, target.string(), generation);
  EXPECT_EQ(onRunThread([&] { inventory = calls.savedRestoreInventory(); }), std::nullopt);
  ASSERT_EQ(inventory.candidates.size(), 1u);
  EXPECT_EQ(inventory.candidates[0].bundleIdentifier, R::kTargetBundleIdentifier);
  EXPECT_EQ(onRunThread([&] { R::checkPersistedOverride(calls); }), std::nullopt);
  const auto intent = onRunThread([&] { R::checkNoSavedOverrideIntent(calls); });
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->description, "The runtime VM has persisted or staged Quillet override intent.");

  EXPECT_EQ(onRunThread([&] { calls.removeSavedOverride(); }), std::nullopt);
  EXPECT_EQ(onRunThread([&] { inventory = calls.savedRestoreInventory(); }), std::nullopt);
  EXPECT_TRUE(inventory.candidates.empty());
  EXPECT_TRUE(inventory.unresolvedBundleIdentifiers.empty());
  EXPECT_EQ(onRunThread([&] { R::checkNoSavedOverrideIntent(calls); }), std::nullopt);

  // A file where the store's directory must be: the inventory fails with the store's error.
  const fs::path directory = store.directoryURL;
  fs::remove_all(directory);
  std::ofstream(directory) << "not a directory";
  const auto failure = onRunThread([&] { calls.savedRestoreInventory(); });
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->domain, "unexpected") << failure->description;
  EXPECT_FALSE(failure->description.empty());
  const auto removal = onRunThread([&] { calls.removeSavedOverride(); });
  ASSERT_TRUE(removal);
  fs::remove(directory);
}

TEST_F(RuntimeServiceCalls, ATargetThatIsNotTheExpectedApplicationIsRefusedWithTheIconManagerError) {
  const fs::path target = testing::layLaboratory(root());
  const R::RuntimeServices calls = services();
  const fs::path image = dir_.path() / "marker.png";
  writeBytes(image, pngBytes(16));
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"no bundle", [&] { fs::remove_all(target); }},
      {"another identifier",
       [&] {
         testing::writeOwnedFile(target / "Contents/Info.plist", testing::applicationInfo("com.example.Other"), 0644);
       }},
  };
  for (const Case& c : cases) {
    testing::layLaboratory(root());
    c.change();
    const auto applied = onRunThread([&] { calls.applyReplacement(image); });
    ASSERT_TRUE(applied) << c.name;
    EXPECT_EQ(applied->domain, R::kApplicationErrorDomain) << c.name;
    EXPECT_EQ(applied->code, 1) << c.name;
    EXPECT_EQ(applied->description, "The selected item is not a valid application bundle.") << c.name;
    const auto restored = onRunThread([&] { calls.restoreReplacement(); });
    ASSERT_TRUE(restored) << c.name;
    EXPECT_EQ(restored->domain, R::kApplicationErrorDomain) << c.name;
    EXPECT_EQ(restored->description, "The selected application identity changed.") << c.name;
  }
}

// Without an installed helper the service refuses the apply; its failure is delivered on the main thread and
// reaches the run thread, and nothing is saved for the target.
TEST_F(RuntimeServiceCalls, AnApplyTheServiceRefusesReachesTheRunThreadAsItsFailure) {
  testing::layLaboratory(root());
  const R::RuntimeServices calls = services();
  const fs::path image = dir_.path() / "marker.png";
  writeBytes(image, pngBytes(16));
  const auto applied = onRunThread([&] { calls.applyReplacement(image); });
  ASSERT_TRUE(applied) << "an apply without a helper cannot succeed";
  EXPECT_NE(applied->domain, "unexpected") << applied->description;
  EXPECT_EQ(applied->description.find("did not finish"), std::string::npos) << applied->description;
  EXPECT_NE(applied->description.find("must be installed in the Applications folder"), std::string::npos)
      << applied->description;
  systemicons::SystemIconOverrideRestoreInventory inventory;
  EXPECT_EQ(onRunThread([&] { inventory = calls.savedRestoreInventory(); }), std::nullopt);
  EXPECT_TRUE(inventory.candidates.empty());
}

}  // namespace
}  // namespace quillet::maintenance
