// The Finder roads' view of the system-icon service: the real queue, the live apply entry behind it, the restore
// handed to the given function.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "systemicons/apply/SystemIconService.h"
#include "systemicons/apply/SystemIconServiceAdapter.h"
#include "systemicons/SystemIconsSupport.h"

namespace quillet::systemicons::testing {
namespace {

using namespace std::chrono_literals;

TEST(SystemIconServiceAdapter, AppliesRunTheLiveEntryOnTheSystemIconsQueueAndRestoresGoToTheGivenFunction) {
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  SystemIconsWorld world;
  const auto editor = world.makeApplication(world.applications(), "Editor", "com.example.Editor");
  std::optional<std::string> restored;
  SystemIconServiceAdapter adapter(world.paths(), [&](bool, std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                                                      const std::string& bundleIdentifier, const std::string&, bool,
                                                      std::shared_ptr<finder::SystemIconRefreshBatch>) {
    restored = bundleIdentifier;
    completion->complete(std::optional<platform::Error>());
  });
  EXPECT_EQ(&adapter.systemIconsQueue(), &SystemIconService::systemIconQueue());
  EXPECT_TRUE(adapter.isProtectedApplicationBundle(world.paths().resolve("/Applications/Safari.app").string()));
  EXPECT_FALSE(adapter.isProtectedApplicationBundle(editor.string()));

  // This test program is not the installed application: the live entry refuses at the installation gate, before
  // the bundle operation, and reports on the main thread.
  std::optional<std::optional<platform::Error>> outcome;
  auto completion = std::make_shared<finder::SystemIconBoolCompletion>(
      [&](std::optional<platform::Error> result) { outcome = result; }, false, "Apply com.example.Editor");
  adapter.systemIconsQueue().async([&] {
    adapter.applyApplicationIcon("com.example.Editor", true, completion, "/tmp/icon.png", std::nullopt, std::nullopt,
                                 editor.string(), finder::SystemIconRefreshDisposition::immediate(), true);
    main->post([] {});
  });
  const bool reported = main->runUntil([&] { return outcome.has_value(); }, 30s);
  // The block above may still be running after it reported (its last post): it uses this frame's objects, so the
  // test goes on only once the queue has run it to its end.
  adapter.systemIconsQueue().sync([] {});
  ASSERT_TRUE(reported);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->domain, "orvex.Quillet.PrivilegedHelper");
  EXPECT_FALSE(SystemIconService::operationRegistry().isActive("com.example.Editor"));

  auto restoreCompletion =
      std::make_shared<finder::SystemIconBoolCompletion>([](std::optional<platform::Error>) {}, false, "Restore");
  adapter.restoreApplicationIcon(true, restoreCompletion, "com.example.Editor", editor.string(), true, nullptr);
  EXPECT_EQ(restored, "com.example.Editor");
}

}  // namespace
}  // namespace quillet::systemicons::testing
