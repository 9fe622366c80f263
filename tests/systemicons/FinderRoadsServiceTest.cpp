// The system-icon service as the Finder roads get it: it cannot be built without a restore, and the one that
// makeSystemIconService builds restores through the real restore of one application.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "systemicons/restore/FinderRoadsRestore.h"
#include "systemicons/apply/SystemIconServiceAdapter.h"
#include "support/ScopedEnvironment.h"
#include "systemicons/SystemIconsSupport.h"

namespace quillet::systemicons::testing {
namespace {

using namespace std::chrono_literals;

TEST(FinderRoadsService, NeedsARestoreAndRestoresThroughTheRealRoad) {
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  SystemIconsWorld world;
  // The real road takes its places from the process's environment (its operation lease, for one): the world's,
  // never the home of whoever runs the test.
  testsupport::ScopedEnvironment environment;
  environment.set("HOME", world.home());
  environment.set("XDG_DATA_HOME", std::nullopt);
  environment.set("QUILLET_USER_LIBRARY", world.paths().userLibrary().string());
  environment.set("QUILLET_PLATFORM_ROOT", world.systemRoot().string());
  EXPECT_THROW(SystemIconServiceAdapter(world.paths(), nullptr), std::invalid_argument);

  // Outside every supported Applications folder, so the real restore's target check refuses it.
  const auto editor = world.makeApplication(world.base() / "Elsewhere", "Editor", "com.example.Editor");
  const auto service = makeSystemIconService(world.paths());
  std::optional<std::optional<platform::Error>> outcome;
  int calls = 0;
  auto completion = std::make_shared<finder::SystemIconBoolCompletion>(
      [&](std::optional<platform::Error> result) {
        outcome = result;
        ++calls;
      },
      false, "Restore com.example.Editor");
  service->systemIconsQueue().async([&] {
    service->restoreApplicationIcon(true, completion, "com.example.Editor", editor.string(), true, nullptr);
    main->post([] {});
  });
  ASSERT_TRUE(main->runUntil([&] { return outcome.has_value(); }, 30s));
  main->runPending();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->domain, "orvex.Quillet.SystemIcons");
  EXPECT_EQ((*outcome)->description,
            "The target is not an installed application with the expected bundle identifier in a supported "
            "Applications folder.");
}

}  // namespace
}  // namespace quillet::systemicons::testing
