#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/AppLog.h"
#include "app/MainActorDelivery.h"
#include "app/MainBundle.h"
#include "app/TempDirectory.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;

TEST(AppLog, SixCategoriesShareOneSubsystemWhichFallsBackWithoutABundle) {
  // The test program lies outside any bundle.
  EXPECT_FALSE(mainBundle().identifier.has_value());
  const platform::Logger& network = AppLog::network();  // read first on purpose
  const std::vector<std::pair<const platform::Logger*, std::string>> loggers = {
      {&AppLog::app(), "app"},       {&AppLog::icons(), "icons"},   {&AppLog::storage(), "storage"},
      {&network, "network"},         {&AppLog::themes(), "themes"}, {&AppLog::timing(), "timing"},
  };
  for (const auto& [logger, category] : loggers) {
    EXPECT_EQ(logger->subsystem(), "orvex.Quillet");
    EXPECT_EQ(logger->category(), category);
  }
  EXPECT_EQ(&AppLog::app(), &AppLog::app());
  EXPECT_EQ(AppLog::subsystemFor(std::string("orvex.Quillet.Local")), "orvex.Quillet.Local");
  EXPECT_EQ(AppLog::subsystemFor(std::nullopt), "orvex.Quillet");
}

TEST(AppLog, WritesThroughTheProcessSink) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  AppLog::themes().notice("loaded {} themes from {}", {platform::pub(3), platform::priv("/Users/me/x")});
  platform::Logger::setSink(previous);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "themes");
  EXPECT_EQ(records[0].message, "loaded 3 themes from <private>");
}

class MainBundleReading : public ::testing::Test {
 protected:
  fs::path bundle() const { return root_.path() / "Quillet.app"; }
  fs::path executable() const { return bundle() / "Contents" / "MacOS" / "Quillet"; }
  void writeInfo(const std::string& dictionaryBody) {
    fs::create_directories(executable().parent_path());
    std::ofstream(bundle() / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << dictionaryBody
        << "</dict></plist>\n";
  }
  testing::TempDirectory root_;
};

TEST_F(MainBundleReading, ReadsTheIdentifierAndNamesOfTheBundleAroundTheProgram) {
  writeInfo("<key>CFBundleIdentifier</key><string>orvex.Quillet.Local</string>"
            "<key>CFBundleName</key><string>Quillet</string>");
  const MainBundleInfo info = readMainBundleInfo(executable());
  EXPECT_EQ(info.bundlePath, bundle());
  EXPECT_EQ(info.identifier, "orvex.Quillet.Local");
  EXPECT_EQ(info.name, "Quillet");
  EXPECT_FALSE(info.displayName.has_value());
}

TEST_F(MainBundleReading, HasNoIdentifierOutsideTheLayoutOrWithABrokenInfoPlist) {
  writeInfo("<key>CFBundleIdentifier</key><integer>5</integer>");
  EXPECT_FALSE(readMainBundleInfo(executable()).identifier.has_value());
  EXPECT_FALSE(readMainBundleInfo(root_.path() / "bin" / "Quillet").identifier.has_value());
  std::ofstream(bundle() / "Contents" / "Info.plist") << "not a property list";
  EXPECT_FALSE(readMainBundleInfo(executable()).bundlePath.has_value());
}

TEST(MainActorDelivery, RunsTheActionOnTheMainThreadAfterTheCompletionReturned) {
  platform::ManualMainExecutor executor;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::optional<std::thread::id> ranOn;
  std::string delivered;
  auto box = std::make_shared<MainActorDelivery<std::string>>([&](std::string value) {
    ranOn = std::this_thread::get_id();
    delivered = value;
  });
  std::weak_ptr<MainActorDelivery<std::string>> weakBox = box;
  bool completionReturned = false;
  std::thread completion([box = std::move(box), &executor, &completionReturned]() mutable {
    deliverOnMainActor(std::move(box), std::string("/tmp/dropped.png"), executor);
    completionReturned = true;
  });
  completion.join();
  EXPECT_TRUE(completionReturned);
  EXPECT_FALSE(ranOn.has_value());
  EXPECT_EQ(executor.runPending(), 1u);
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_EQ(delivered, "/tmp/dropped.png");
  EXPECT_TRUE(weakBox.expired());
}

}  // namespace
}  // namespace quillet::app
