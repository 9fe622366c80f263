// The saved category overrides read on the controller's worker while another process (flock(1)) holds their
// lock: the controller is built at once, refuses every change with the reason until the state is published, and
// then holds what the disk holds.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "support/FlockHolder.h"

namespace quillet::categories {
namespace {

using namespace testing;

class CategoryBackgroundLoad : public CategoryFixture {};

TEST_F(CategoryBackgroundLoad, RefusesChangesUntilTheSavedOverridesArePublished) {
  // An earlier run left an active override.
  {
    CategoryIconController& first = build();
    first.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
    ASSERT_EQ(system.installs.size(), 1u);
    system.answerInstall(0, std::nullopt);
    ASSERT_EQ(onDisk().overrides.size(), 1u);
    controller_.reset();
  }

  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((iconsDirectory() / kLockFilename).string()));
  CategoryIconController::Dependencies d = dependencies();
  d.loadsInBackground = true;
  CategoryIconController& controller = build(std::move(d));
  int loadingChanges = 0;
  QObject::connect(&controller, &CategoryIconController::isLoadingChanged, [&] { ++loadingChanges; });

  EXPECT_TRUE(controller.isLoading());
  EXPECT_TRUE(controller.overrides().empty());
  EXPECT_FALSE(controller.errorMessage().has_value()) << "waiting is no failure";
  const std::size_t rendersBefore = system.renders.size();
  controller.applyIcon(iconWithImage("blue", qRgb(0, 0, 255)), category("public.jpeg"));
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(kStillReadingMessage));
  EXPECT_EQ(system.renders.size(), rendersBefore);
  EXPECT_THROW(controller.savedOverrideCount(), platform::ErrorException);
  main_.runPending();
  EXPECT_TRUE(controller.isLoading());

  holder.release();
  ASSERT_TRUE(main_.runUntil([&] { return !controller.isLoading(); }, std::chrono::seconds(20)));
  EXPECT_EQ(loadingChanges, 1);
  ASSERT_EQ(controller.overrides().size(), 1u);
  EXPECT_EQ(controller.overrides().count("public.png"), 1u);
  EXPECT_EQ(controller.overrideRevision(), onDisk().revision);
  EXPECT_FALSE(controller.overridePersistenceError().has_value());
  EXPECT_FALSE(controller.errorMessage().has_value()) << "the refusal's reason is over";
  EXPECT_EQ(controller.savedOverrideCount(), 1u);
  EXPECT_EQ(onDisk().overrides.count("public.jpeg"), 0u) << "the refused change left nothing";
}

}  // namespace
}  // namespace quillet::categories
