#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"

namespace quillet::iconservices::test {
namespace {

TEST_F(BridgeTest, RendersOneUnitPerSlotOfTheApplicationAndEveryUnitPassesTheDaemonsStrictValidator) {
  addStandardApplications();
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  ASSERT_EQ(units->size(), 4u);
  for (const char* slot : {"16x16@1", "32x32@2", "32x32@1", "64x64@2"}) {
    const std::string uuid = slotUUID(std::string("bundle:") + kTargetIdentifier, slot);
    ASSERT_TRUE(units->count(uuid)) << slot;
    auto parsed = helper::StoreUnitValidator::parse(units->at(uuid), uuid, false);
    EXPECT_EQ(parsed.slot.scale, slot[std::string(slot).size() - 1] - '0');
  }
}

}  // namespace
}  // namespace quillet::iconservices::test
