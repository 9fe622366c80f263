/*
 * Renders one image into replacement store units by two routes and checks the bytes or the exact
 * refusal. Legacy restore draws the slots the caller reports, after checking their form and
 * geometry; the content type route finds the slots itself from a type icon's images. Both answer a
 * map from UUID to unit bytes, or nothing with a code and description in the error. A test first
 * bends the simulated world (descriptors, store location, hooks on single messages) and then calls
 * the bridge, so the order of those steps decides which check answers.
 */
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "helper/iconcache/StoreUnitValidator.h"

namespace quillet::iconservices::test {
namespace {

using nlohmann::json;

class LegacyRestoreTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    addStandardApplications();
  }
  // The scale comes in as json so that a case can send a real boolean; a double parameter would
  // turn true into 1 and hide the fault.
  json slot(const std::string& uuid, double width, double height, json scale) {
    return json{{"uuid", uuid}, {"logicalWidth", width}, {"logicalHeight", height}, {"scale", std::move(scale)}};
  }
  // Slot names count pixels, not points: 64x64@2 is the slot of 32 by 32 points at scale 2, hence
  // the logical size of 32 used with it below.
  std::string uuid(const char* slotName) { return slotUUID(std::string("bundle:") + kTargetIdentifier, slotName); }
  std::optional<StoreUnitRequest> authorize(const json& slots, platform::Error* error,
                                            const std::string& identifier = kTargetIdentifier) {
    return Bridge::replacementStoreUnitsForLegacyRestoreAuthorizationForImage(&image, identifier, slots, error);
  }
};

TEST_F(LegacyRestoreTest, RendersExactlyOneUnitPerReportedSlotAtItsGeometry) {
  const json slots = json::array({slot(uuid("16x16@1"), 16, 16, 1), slot(uuid("64x64@2"), 32, 32, 2)});
  platform::Error error;
  auto units = authorize(slots, &error);
  ASSERT_TRUE(units) << error.description;
  ASSERT_EQ(units->size(), 2u);
  // The map key alone would not show what was drawn, so the bytes are parsed back for the geometry
  // written inside the unit.
  auto parsed = helper::StoreUnitValidator::parse(units->at(uuid("64x64@2")), uuid("64x64@2"), false);
  EXPECT_EQ(parsed.slot.logicalWidth, 32);
  EXPECT_EQ(parsed.slot.scale, 2);
  EXPECT_EQ(world->messageCount("findStoreUnitForIcon:descriptor:UUID:validationToken:"), 0u);  // no cache lookup
}

TEST_F(LegacyRestoreTest, SlotsThatAreNotCanonicalAdvertisedSlotsAreRefused) {
  const std::string schema = "A legacy restore slot has an invalid schema.";
  const std::string values = "A legacy restore slot contains invalid values.";
  const std::string canonical = "A legacy restore slot is not a canonical IconServices image slot.";
  const std::string request = "The legacy restore authorization request is invalid.";
  const std::string good = uuid("16x16@1");
  // Starts from a slot that is accepted as it stands, so the added key is its only fault.
  json fifth = slot(good, 16, 16, 1);
  fifth["extra"] = 1;
  json noScale = slot(good, 16, 16, 1);
  noScale.erase("scale");
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  json sixtyFive = json::array();
  // The 65 slots share one UUID, yet the expected answer is the request message and not the one
  // for a repeated UUID: the size of the list is judged before its slots are compared.
  for (int i = 0; i < 65; ++i) sixtyFive.push_back(slot(good, 16, 16, 1));
  // The message shows how far a slot got: wrong keys or no dictionary give the schema message, a
  // wrong JSON type gives the values message, and a well-typed slot that is repeated, lower-case
  // or not advertised gives the canonical one. The request message concerns the list as a whole.
  struct Case {
    const char* name;
    json slots;
    std::string message;
  };
  const Case cases[] = {
      {"a fifth key", json::array({fifth}), schema},
      {"no scale", json::array({noScale}), schema},
      {"not a dictionary", json::array({json::array()}), schema},
      {"a boolean scale", json::array({slot(good, 16, 16, true)}), values},
      {"a text width", json::array({json{{"uuid", good}, {"logicalWidth", "16"}, {"logicalHeight", 16}, {"scale", 1}}}), values},
      {"a number as UUID", json::array({json{{"uuid", 5}, {"logicalWidth", 16}, {"logicalHeight", 16}, {"scale", 1}}}), values},
      {"a lower-case UUID", json::array({slot(lower, 16, 16, 1)}), canonical},
      {"a repeated UUID", json::array({slot(good, 16, 16, 1), slot(good, 16, 16, 1)}), canonical},
      {"a slot nobody advertises", json::array({slot(good, 1024, 1024, 1)}), canonical},
      {"a fractional scale", json::array({slot(good, 16, 16, 1.5)}), canonical},
      {"65 slots", sixtyFive, request},
      {"no slots", json::array(), request},
      {"not an array", json::object(), request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    EXPECT_FALSE(authorize(c.slots, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, c.message);
  }
  platform::Error error;
  // The slot is a good one, so the empty part between the two dots of the identifier is what
  // spoils the request.
  EXPECT_FALSE(authorize(json::array({slot(good, 16, 16, 1)}), &error, "com..example"));
  EXPECT_EQ(error.description, request);

  world->removeFramework(sim::kIconServicesImagePath);
  Bridge::resetProcessStateForTesting();
  // Set after the reset, so that this empty pause is the one in force for the call below, whatever
  // the reset did to an earlier one.
  detail::setPauseForTesting([] {});
  EXPECT_FALSE(authorize(json::array({slot(good, 16, 16, 1)}), &error));
  EXPECT_EQ(error.description, request);
}

TEST_F(LegacyRestoreTest, RenderedBytesAbove128MiBAreRefused) {
  // The slots must match an advertised geometry to get as far as rendering, so the world offers
  // exactly the large one used here.
  world->setDescriptors({{512, 512, 2}});
  image = BridgeImage(solidImage(8, 8));
  json slots = json::array();
  // Fresh UUIDs keep the slots from being refused as repeated, and 33 stays below the refused
  // count of 65. Each slot is 1024 by 1024 pixels of 4 bytes, so together they hold 132 MiB and
  // only the size limit can answer.
  for (int i = 0; i < 33; ++i) slots.push_back(slot(platform::makeUUIDString(), 512, 512, 2));  // 33 x 4 MiB
  platform::Error error;
  EXPECT_FALSE(authorize(slots, &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.description, "The legacy restore authorization exceeds the cache request limit.");
}

TEST_F(LegacyRestoreTest, AnIdentityChangeWhileRenderingIsReported) {
  // bitmapData is sent while a slot is being drawn, so the identity changes between the bridge's
  // reading before the rendering and its check afterwards.
  world->setMessageHook([&](std::string_view, std::string_view selector) {
    if (selector == "bitmapData") world->setIconIdentity(std::string("bundle:") + kTargetIdentifier, platform::makeUUIDString());
  });
  platform::Error error;
  EXPECT_FALSE(authorize(json::array({slot(uuid("16x16@1"), 16, 16, 1)}), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "The application identity changed while Quillet rendered legacy restore proof.");
  EXPECT_TRUE(error.userInfo.size() == 1);  // no retry or drift keys

  // Takes the place of the first hook, so the identity now holds still and the exception alone
  // ends the rendering. It must come back as an error carrying the exception's name, not escape to
  // the caller.
  world->setMessageHook([](std::string_view, std::string_view selector) {
    if (selector == "bitmapData") throw objc::RaisedException("ISRenderException", "");
  });
  EXPECT_FALSE(authorize(json::array({slot(uuid("16x16@1"), 16, 16, 1)}), &error));
  EXPECT_EQ(error.code, 5);
  EXPECT_EQ(error.description, "IconServices rejected the legacy restore proof: ISRenderException");
}

TEST_F(LegacyRestoreTest, AnotherStoreLocationUsesTheShortMessage) {
  world->setStoreURLText("/tmp/elsewhere");
  platform::Error error;
  EXPECT_FALSE(authorize(json::array({slot(uuid("16x16@1"), 16, 16, 1)}), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "Quillet could not verify this macOS build's IconServices store location.");
}

TEST_F(BridgeTest, ContentTypeUnitsAreKeyedByTheTypeIconsImagesAndValid) {
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error);
  ASSERT_TRUE(units) << error.description;
  ASSERT_EQ(units->size(), 4u);
  // 32x32@2 and 32x32@1 have equally many pixels but are separate units: 16 points at scale 2 and
  // 32 points at scale 1.
  for (const char* slot : {"16x16@1", "32x32@2", "32x32@1", "64x64@2"}) {
    const std::string uuid = slotUUID("type:public.png", slot);
    ASSERT_TRUE(units->count(uuid)) << slot;
    EXPECT_NO_THROW(helper::StoreUnitValidator::parse(units->at(uuid), uuid, false));
  }
}

TEST_F(BridgeTest, ContentTypeImagesSharingOneUUIDKeepTheLongerBytes) {
  // Puts a 16 pixel and a 32 pixel image under one key, so four slots leave three units. The
  // longer one must win: 48 + 32 * 32 * 4 = 4144 bytes, against 1072 by the same sum for 16
  // pixels.
  world->setUnitUUID("type:public.png", "32x32@1", slotUUID("type:public.png", "16x16@1"));
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 3u);
  EXPECT_EQ(units->at(slotUUID("type:public.png", "16x16@1")).size(), 48u + 32 * 32 * 4);
}

TEST_F(BridgeTest, ContentTypeRequestsValidateTheirInput) {
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, std::string(256, 'a'), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "The icon image or content type is invalid.");
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "", &error));
  EXPECT_EQ(error.description, "The icon image or content type is invalid.");
  // 255 characters are the longest accepted type here; the 256 above are refused.
  ASSERT_TRUE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, std::string(255, 'a'), &error));

  world->setDescriptors(std::vector<sim::DescriptorSpec>(65, sim::DescriptorSpec{16, 16, 1}));
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error));
  EXPECT_EQ(error.description, "IconServices returned an unsupported number of image descriptors.");
  world->setDescriptors({{16, 16, 1.5}});
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error));
  EXPECT_EQ(error.description, "IconServices advertised an image descriptor with unsupported dimensions or scale.");

  world->openFrameworks();
  // The class stays and only its initialiser goes, so the bridge must look for the method too. The
  // descriptor with scale 1.5 is still set, so the answer also shows that this check comes before
  // the one on descriptors.
  runtime->lookUpClass("ISTypeIcon")->removeInstanceMethod("initWithType:");
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error));
  EXPECT_EQ(error.description, "This macOS version does not expose IconServices type icons.");
}

}  // namespace
}  // namespace quillet::iconservices::test
