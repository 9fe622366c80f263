// A category icon change on the main thread while another process (flock(1)) holds the overrides' lock: it never
// waits for the holder (the bound is one no test outlasts), says the category icons are in use by another process,
// and loses nothing: a refused stage leaves no record and no picture, a refused confirmation keeps the pending
// record for a retry.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "library/StoreLockGate.h"
#include "support/FlockHolder.h"

namespace quillet::categories {
namespace {

using namespace testing;

class CategoryStoreLock : public CategoryFixture {
 protected:
  CategoryIconController& buildWithLongBound() {
    CategoryIconController& controller = build();
    controller.overridePersistence()->lockWaitBound = std::chrono::hours(1);
    return controller;
  }
  std::string lockPath() const { return (iconsDirectory() / kLockFilename).string(); }
  static std::string inUse() { return library::StoreInUse(kCategoryStoreName).what(); }
};

TEST_F(CategoryStoreLock, AnApplyWhileAnotherProcessHoldsTheLockIsRefusedAtOnceWithNothingLeft) {
  CategoryIconController& controller = buildWithLongBound();
  const OverrideSnapshot before = onDisk();
  {
    quillet::testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lockPath()));
    controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
    EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(inUse()));
    EXPECT_TRUE(system.installs.empty()) << "nothing was installed for a change that was not recorded";
    EXPECT_TRUE(controller.overrides().empty());
    EXPECT_EQ(controller.overrideRevision(), before.revision);
    EXPECT_TRUE(pngFiles().empty()) << "the staged picture was removed";
    expectIdle("public.png");
  }
  EXPECT_EQ(onDisk(), before);

  // The holder has gone: the same change goes through.
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  ASSERT_EQ(system.installs.size(), 1u);
  system.answerInstall(0, std::nullopt);
  ASSERT_EQ(onDisk().overrides.count("public.png"), 1u);
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::active);
}

TEST_F(CategoryStoreLock, AConfirmationWhileAnotherProcessHoldsTheLockKeepsThePendingRecord) {
  CategoryIconController& controller = buildWithLongBound();
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  ASSERT_EQ(system.installs.size(), 1u);
  ASSERT_EQ(onDisk().overrides.at("public.png").state, Override::State::pendingApply);
  const OverrideSnapshot staged = onDisk();
  {
    quillet::testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lockPath()));
    system.answerInstall(0, std::nullopt);
    ASSERT_TRUE(controller.errorMessage().has_value());
    EXPECT_NE(controller.errorMessage()->find(inUse()), std::string::npos) << *controller.errorMessage();
    expectIdle("public.png");
  }
  EXPECT_EQ(onDisk(), staged) << "the pending record stays for a safe retry";
  EXPECT_EQ(controller.overrides().at("public.png").state, Override::State::pendingApply);
}

}  // namespace
}  // namespace quillet::categories
