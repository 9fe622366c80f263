/*
 * Tests the steps that turn live icon cache entries into a store unit request: parsing the header
 * of an entry's file, rendering an image into a unit, inserting units under count and size limits,
 * and repeating passes over an icon's slots until the answers settle. The plain tests call those
 * steps on bytes and maps alone. The fixture tests use a simulated world, whose hooks change
 * lookups, bytes or files partway through. ConvergenceTest::build starts one run over an icon,
 * which fills a request keyed by UUID and, on success, the leases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "BridgeTestSupport.h"
#include "helper/iconcache/StoreUnitValidator.h"
#include "platform/Crypto.h"
#include "platform/IconServicesStoreUnit.h"

namespace quillet::iconservices::test {
namespace {

namespace su = platform::storeunit;
using platform::Bytes;

// A version-9 header: payload and trailing lengths, scale, logical size, layout word and parameter.
Bytes header9(std::uint32_t payload, std::uint32_t trailing, std::uint32_t scale, float width, float height,
              std::uint32_t layout, std::uint32_t parameter) {
  // The 48 bytes start as zero, so bytes 24 to 39 stay zero. No payload follows: parseLiveHeader()
  // takes the file's size as a separate argument, and a test that needs a real file resizes the
  // result.
  Bytes bytes(48, 0);
  su::writeWord(bytes, 0, 9);
  su::writeWord(bytes, 4, payload);
  su::writeWord(bytes, 8, trailing);
  su::writeWord(bytes, 12, scale);
  su::writeFloat(bytes, 16, width);
  su::writeFloat(bytes, 20, height);
  su::writeWord(bytes, 40, layout);
  su::writeWord(bytes, 44, parameter);
  return bytes;
}

TEST(LiveHeader, KindNineHeadersMustDescribeTheFileExactly) {
  constexpr std::uint32_t A = su::kTahoeFlatWord40, B = su::kTahoeLayeredWord40;
  const std::uint32_t flat16 = 16 * 16 * 4, layered16 = 16 * 16 * 8;
  Bytes truncated = header9(flat16, 0, 1, 16, 16, A, 0);
  // Cuts the header off before the words at offsets 40 and 44, so the layout word and the
  // parameter are missing.
  truncated.resize(40);
  struct Case {
    const char* name;
    Bytes header;
    std::uint64_t fileSize;
    bool valid;
  };
  // A valid file is exactly header, payload and trailing bytes: 48 + 1024 = 1072 for layout A, 48
  // + 2048 + 8 = 2104 for layout B. Several refused rows keep that sum right so that another rule
  // has to catch them: at scale 4, 4 points are still 16 pixels and 1024 bytes, and at scale 3,
  // 5.5 points are 16.5 pixels.
  const Case cases[] = {
      {"layout A", header9(flat16, 0, 1, 16, 16, A, 0), 48 + flat16, true},
      {"layout A with the float 1.0 parameter", header9(flat16, 0, 1, 16, 16, A, 0x3F800000), 48 + flat16, true},
      {"layout B with trailing 8", header9(layered16, 8, 1, 16, 16, B, 0), 48 + layered16 + 8, true},
      {"a file of 40 bytes", truncated, 40, false},
      {"lengths do not add up", header9(flat16, 0, 1, 16, 16, A, 0), 48 + flat16 + 1, false},
      {"layout A with trailing 8", header9(flat16, 8, 1, 16, 16, A, 0), 48 + flat16 + 8, false},
      {"layout B with trailing 4", header9(layered16, 4, 1, 16, 16, B, 0), 48 + layered16 + 4, false},
      {"layout B with a parameter", header9(layered16, 8, 1, 16, 16, B, 1), 48 + layered16 + 8, false},
      {"layout A with another parameter", header9(flat16, 0, 1, 16, 16, A, 2), 48 + flat16, false},
      {"payload of layout B in layout A", header9(layered16, 0, 1, 16, 16, A, 0), 48 + layered16, false},
      {"scale 4", header9(flat16, 0, 4, 4, 4, A, 0), 48 + flat16, false},
      {"non-integral pixels", header9(flat16, 0, 3, 5.5f, 5.5f, A, 0), 48 + flat16, false},
      {"unknown layout word", header9(flat16, 0, 1, 16, 16, 0x100, 0), 48 + flat16, false},
      {"above 16 MiB", header9(flat16, 16777216, 1, 16, 16, B, 0), 48 + flat16 + 16777216, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    auto geometry = detail::parseLiveHeader(c.header, c.fileSize, &error);
    if (c.valid) {
      ASSERT_TRUE(geometry);
      EXPECT_TRUE(geometry->understood);
      EXPECT_EQ(geometry->logicalWidth, 16);
    } else {
      // The refused rows share one code and one description, so a failing row is told apart by its
      // name in the trace.
      EXPECT_FALSE(geometry);
      EXPECT_EQ(error.code, 4);
      EXPECT_EQ(error.description, "An application icon cache entry has unsupported live image geometry.");
    }
  }
  // Any other kind keeps the descriptor's geometry; fewer than four bytes cannot be read.
  Bytes other = header9(flat16, 0, 1, 16, 16, A, 0);
  // Only the kind word changes, from 9 to 3. The size of 5 does not fit the lengths in the header
  // and the result is still there, so the lengths are not checked for this kind; understood is
  // false instead.
  su::writeWord(other, 0, 3);
  auto kept = detail::parseLiveHeader(other, 5, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->understood);
  platform::Error error;
  // Three bytes do not make up the four-byte kind word. Unlike the call above, this gives no
  // geometry at all, and the failure counts as retryable.
  EXPECT_FALSE(detail::parseLiveHeader(Bytes{9, 0, 0}, 3, &error));
  EXPECT_TRUE(detail::isRetryableMaterializationError(error));
}

TEST(StoreUnitRequest, InsertionKeepsTheLongerBytesAndEnforcesTheLimits) {
  StoreUnitRequest request;
  std::uint64_t total = 0;
  const std::string u1 = "11111111-1111-4111-8111-111111111111";
  // insertStoreUnit() returns the failure if there is one, so an empty result means success. The
  // 50 bytes offered second are dropped without a failure and the 150 offered third replace the
  // 100, so total goes 100, 100, 150.
  EXPECT_FALSE(detail::insertStoreUnit(request, total, u1, Bytes(100, 1), detail::InsertionMessages::application));
  EXPECT_FALSE(detail::insertStoreUnit(request, total, u1, Bytes(50, 2), detail::InsertionMessages::application));
  EXPECT_EQ(request[u1], Bytes(100, 1));
  EXPECT_EQ(total, 100u);
  EXPECT_FALSE(detail::insertStoreUnit(request, total, u1, Bytes(150, 3), detail::InsertionMessages::application));
  EXPECT_EQ(total, 150u);  // counted once

  // Adds 63 UUIDs to the one already held, which makes 64, the most a request takes; the next new
  // UUID is refused. The text is 24 fixed characters and 12 digits, so 37 bytes hold it with its
  // terminator.
  for (int i = 1; i < 64; ++i) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    ASSERT_FALSE(detail::insertStoreUnit(request, total, uuid, Bytes(1, 0), detail::InsertionMessages::application));
  }
  auto tooMany = detail::insertStoreUnit(request, total, "22222222-2222-4222-8222-222222222222", Bytes(1, 0),
                                         detail::InsertionMessages::application);
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->code, 4);
  EXPECT_EQ(tooMany->description, "IconServices generated too many application cache entries.");
  // The same refusal, worded by the set of messages the caller passes.
  auto contentType = detail::insertStoreUnit(request, total, "22222222-2222-4222-8222-222222222222", Bytes(1, 0),
                                             detail::InsertionMessages::contentType);
  EXPECT_EQ(contentType->description, "IconServices generated too many cache entries.");

  StoreUnitRequest big;
  std::uint64_t bigTotal = detail::kMaximumRequestBytes - 10;
  big[u1] = Bytes(10, 0);  // the total does not cover what is held
  // A total of 5 is less than the 10 bytes already held for u1. Taking those off before adding the
  // new 20 would wrap the unsigned total, so the insertion is refused.
  std::uint64_t inconsistentTotal = 5;
  EXPECT_EQ(detail::insertStoreUnit(big, inconsistentTotal, u1, Bytes(20, 0), detail::InsertionMessages::application)->description,
            "IconServices generated inconsistent application cache entry sizes.");
  // One byte too many: the maximum less 10, plus 11. The 10 bytes accepted next reach the maximum
  // exactly, which also shows that the refused insertion left bigTotal alone.
  auto tooLarge = detail::insertStoreUnit(big, bigTotal, "33333333-3333-4333-8333-333333333333", Bytes(11, 0),
                                          detail::InsertionMessages::application);
  EXPECT_EQ(tooLarge->description, "IconServices generated an application cache request larger than the allowed limit.");
  EXPECT_FALSE(detail::insertStoreUnit(big, bigTotal, "33333333-3333-4333-8333-333333333333", Bytes(10, 0),
                                       detail::InsertionMessages::application));
  EXPECT_EQ(bigTotal, detail::kMaximumRequestBytes);
}

TEST_F(BridgeTest, RenderedBytesMustBeAboveTwentyEightAndAtMostEightMebibytes) {
  ASSERT_TRUE(Bridge::isAvailable());
  auto imageClass = runtime->lookUpClass("IFImage");
  auto unitClass = runtime->lookUpClass("ISStoreUnit");
  struct Case {
    std::string stage;
    std::size_t size;
    std::optional<std::string> error;
  };
  // For the bitmap, 28 bytes are refused and 29 accepted; at the upper end 8388608 (8 x 1024 x
  // 1024) is accepted and one more refused. The store unit's data has the same limits with its own
  // description.
  const Case cases[] = {
      {"bitmapData", 28, "IconServices returned invalid bitmap data."},
      {"bitmapData", 29, std::nullopt},
      {"bitmapData", 8388608, std::nullopt},
      {"bitmapData", 8388609, "IconServices returned invalid bitmap data."},
      {"storeUnitData", 28, "IconServices returned invalid store-unit data."},
      {"storeUnitData", 8388608, std::nullopt},
      {"storeUnitData", 8388609, "IconServices returned invalid store-unit data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + std::to_string(c.size));
    // The hook supplies zero bytes of the wanted length for the stage under test and returns
    // nothing for another stage. It holds c by reference, so it is set anew on each turn of the
    // loop.
    world->setBytesHook([&](std::string_view stage, const Bytes&) -> std::optional<Bytes> {
      if (stage == c.stage) return Bytes(c.size, 0);
      return std::nullopt;
    });
    platform::Error error;
    auto bytes = detail::renderStoreUnitData(image, imageClass, unitClass, 16, 16, 1, &error);
    if (c.error) {
      EXPECT_FALSE(bytes);
      EXPECT_EQ(error.code, 4);
      EXPECT_EQ(error.description, *c.error);
    } else {
      ASSERT_TRUE(bytes) << error.description;
    }
  }
  // The last hook refers to a loop variable that no longer exists, so it has to go before the next
  // rendering.
  world->setBytesHook(nullptr);
  platform::Error error;
  // A scale that is not whole is refused with code 2, not with the 4 used for bad bytes.
  EXPECT_FALSE(detail::renderStoreUnitData(image, imageClass, unitClass, 16, 16, 1.5, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "An IconServices image slot has unsupported dimensions or scale.");
}

TEST_F(BridgeTest, RenderedUnitsScaleTheWholeImageIntoThePixelSizeOfTheSlot) {
  ASSERT_TRUE(Bridge::isAvailable());
  // A 2:1 image, red on the left and blue on the right, so that the square slot cannot take the
  // whole of it without changing its proportions.
  QImage split = solidImage(40, 20, QColor(255, 0, 0));
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 40; ++x) split.setPixelColor(x, y, QColor(0, 0, 255));
  BridgeImage wide(split);
  auto bytes = detail::renderStoreUnitData(wide, runtime->lookUpClass("IFImage"), runtime->lookUpClass("ISStoreUnit"),
                                           16, 16, 2, nullptr);
  ASSERT_TRUE(bytes);
  auto parsed = helper::StoreUnitValidator::parse(*bytes, "11111111-1111-4111-8111-111111111111", false);
  EXPECT_EQ(parsed.slot.logicalWidth, 16);
  EXPECT_EQ(parsed.slot.scale, 2);
  // 16 points at scale 2 are 32 pixels a side, so the unit has 48 + 4096 = 4144 bytes.
  ASSERT_EQ(bytes->size(), 48u + 32 * 32 * 4);
  // Rows follow each other without padding, four bytes a pixel after the header: pixel(2, 16)
  // starts at 48 + (16 x 32 + 2) x 4 = 2104. The sampled columns 2 and 29 lie well away from the
  // colour edge at 16, where scaling may blend.
  auto pixel = [&](int x, int y) { return &(*bytes)[48 + (y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(2, 16)[0], 255);  // left half red, stretched to the full square
  EXPECT_EQ(pixel(2, 16)[2], 0);
  EXPECT_EQ(pixel(29, 16)[2], 255);  // right half blue
  EXPECT_EQ(pixel(29, 16)[3], 255);
}

// Builds leases for one icon at a time against the simulated world with its standard applications.
// Tests set hooks, files and placeholders after SetUp() and before build(), so that the passes
// meet them.
class ConvergenceTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the steps after it work on what it sets up. The
    // descriptors are read once here, so a test that changes the world's descriptors has to read
    // them again.
    BridgeTest::SetUp();
    addStandardApplications();
    ASSERT_TRUE(Bridge::isAvailable());
    descriptors = *detail::icnsImageDescriptors();
    cache = detail::defaultIconCache();
  }
  // With one icon, primary 1 makes it a primary icon and 0 a secondary one. total starts at 0 on
  // each call, so request should come in empty for the two to agree. lastLeases changes only on
  // success and keeps its old content after a failure.
  std::optional<platform::Error> build(const objc::Id& icon, std::size_t primary, StoreUnitRequest& request) {
    std::uint64_t total = 0;
    std::vector<detail::KavroApplicationCacheLease> leases;
    auto failure = detail::buildApplicationCacheLeases({icon}, primary, descriptors, cache, image,
                                                       runtime->lookUpClass("IFImage"),
                                                       runtime->lookUpClass("ISStoreUnit"), request, total, leases);
    if (!failure) lastLeases = leases;
    return failure;
  }
  objc::Id urlIcon() {
    return detail::newInstance(runtime->lookUpClass("ISBundleIcon"), "initWithBundleURL:", runtime->fileURL(targetPath.string()));
  }
  objc::Id identifierIcon() {
    return detail::newInstance(runtime->lookUpClass("ISBundleIdentifierIcon"), "initWithBundleIdentifier:",
                               runtime->string(kTargetIdentifier));
  }
  std::vector<objc::Id> descriptors;
  objc::Id cache;
  std::vector<detail::KavroApplicationCacheLease> lastLeases;
};

TEST_F(ConvergenceTest, ASecondaryIconConvergesOnTheSecondPassWhenTwoPassesAgree) {
  StoreUnitRequest request;
  ASSERT_FALSE(build(urlIcon(), 0, request));
  // One pause means two passes: the second has to confirm the first.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(request.size(), 4u);
  ASSERT_EQ(lastLeases.size(), 1u);
  EXPECT_EQ(lastLeases[0].slots.size(), 4u);
}

TEST_F(ConvergenceTest, ASecondaryIconWhoseEntryChangesOnEveryPassFailsAfterFiftyOnePasses) {
  int lookups = 0;
  // Each lookup gets a new UUID, so no two passes can agree.
  world->setLookupHook([&](const std::string&, const std::string&, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    ++lookups;
    return sim::LookupAnswer{true, platform::makeUUIDString()};
  });
  StoreUnitRequest request;
  auto failure = build(urlIcon(), 0, request);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(detail::isRetryableMaterializationError(*failure));
  EXPECT_EQ(failure->description, "IconServices did not converge on one complete application cache identity.");
  // 51 passes over four slots are 204 lookups. The pauses fall between passes, with none after the
  // last, which makes 50.
  EXPECT_EQ(lookups, 51 * 4);
  EXPECT_EQ(pauses, 50);
}

TEST_F(ConvergenceTest, APrimaryPlaceholderAdoptsTheCachesEntryOnlyAfterTwoPassesAgreeAndTheFileExists) {
  const std::string key = std::string("bundle:") + kTargetIdentifier;
  world->setPlaceholder(key, true);
  StoreUnitRequest request;
  ASSERT_FALSE(build(identifierIcon(), 1, request));
  EXPECT_EQ(pauses, 1);
  // Slot names give pixels, then scale: 16 points at scale 2 is 32x32@2. The request holds the
  // UUIDs of the four slots and, as the next check shows, not the icon's own identity.
  for (const char* slot : {"16x16@1", "32x32@2", "32x32@1", "64x64@2"}) EXPECT_EQ(request.count(slotUUID(key, slot)), 1u) << slot;
  EXPECT_EQ(request.count(world->iconIdentity(key)), 0u);

  // The real entry is gone from disk: the placeholder never converges.
  std::filesystem::remove(world->unitPath(slotUUID(key, "16x16@1")));
  // Removes the file again at each lookup, whatever was written there since. The lookup hook below
  // keeps answering with the same UUIDs, so the passes do agree and the missing file is what
  // prevents convergence.
  world->setMessageHook([&](std::string_view, std::string_view selector) {
    if (selector == "findStoreUnitForIcon:descriptor:UUID:validationToken:")
      std::filesystem::remove(world->unitPath(slotUUID(key, "16x16@1")));
  });
  world->setLookupHook([&](const std::string& icon, const std::string& slot, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    return sim::LookupAnswer{true, world->unitUUID(icon, slot)};
  });
  StoreUnitRequest again;
  auto failure = build(identifierIcon(), 1, again);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->description, "IconServices did not converge on one complete application cache identity.");
}

TEST_F(ConvergenceTest, LiveKindNineUnitsAreRenderedAtTheirHeadersGeometryAndOtherKindsAtTheDescriptors) {
  const std::string key = std::string("bundle:") + kTargetIdentifier;
  const std::string uuid = slotUUID(key, "16x16@1");
  {
    // The live unit of the 16-point slot really holds a 20 x 10 point picture at scale 1.
    su::UnitImage picture;
    picture.logicalWidth = 20;
    picture.logicalHeight = 10;
    picture.scale = 1;
    picture.pixels.assign(20 * 10 * 4, 0);
    const Bytes unit = su::makeTahoeFlatUnit(picture);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before build() runs.
    std::ofstream(world->unitPath(uuid), std::ios::binary).write(reinterpret_cast<const char*>(unit.data()), unit.size());
  }
  StoreUnitRequest request;
  ASSERT_FALSE(build(identifierIcon(), 1, request));
  auto parsed = helper::StoreUnitValidator::parse(request.at(uuid), uuid, false);
  // The slot is 16 points square, so 20 by 10 comes from the header of the live file.
  EXPECT_EQ(parsed.slot.logicalWidth, 20);
  EXPECT_EQ(parsed.slot.logicalHeight, 10);

  // A live unit of another kind: the descriptor's geometry (a fresh system root, whose IconServices has never
  // written the slot's unit).
  TearDown();
  // The directory is emptied between TearDown() and SetUp() and made again under the same path,
  // which the fixture goes on using. The slot's UUID is then looked up afresh, as the new world
  // need not give the old one.
  std::filesystem::remove_all(root.path());
  std::filesystem::create_directories(root.path());
  SetUp();
  world->setLiveUnitKind(1);
  StoreUnitRequest other;
  ASSERT_FALSE(build(identifierIcon(), 1, other));
  const std::string otherUUID = slotUUID(key, "16x16@1");
  EXPECT_EQ(helper::StoreUnitValidator::parse(other.at(otherUUID), otherUUID, false).slot.logicalWidth, 16);
}

TEST_F(ConvergenceTest, AnInvalidKindNineLiveHeaderRefusesTheRequest) {
  const std::string uuid = slotUUID(std::string("bundle:") + kTargetIdentifier, "32x32@1");
  // The lengths add up to the file's 48 + 4096 + 8 = 4152 bytes, so the size alone would not be a
  // reason to refuse it.
  const Bytes bad = header9(32 * 32 * 4, 8, 1, 32, 32, su::kTahoeFlatWord40, 0);  // layout A with trailing bytes
  Bytes file = bad;
  file.resize(48 + 32 * 32 * 4 + 8);
  std::ofstream(world->unitPath(uuid), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  StoreUnitRequest request;
  auto failure = build(identifierIcon(), 1, request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 4);
  EXPECT_EQ(failure->description, "An application icon cache entry has unsupported live image geometry.");
}

TEST_F(ConvergenceTest, AnEntryDeletedAfterRenderingButBeforeTheEndIsARetryableFailure) {
  const std::string key = std::string("bundle:") + kTargetIdentifier;
  int dataCalls = 0;
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    // The counter stands behind the two tests, so it counts only data messages to ISStoreUnit. The
    // fourth belongs to the last of the four slots; the file removed then is that of a slot
    // already looked up, so a check at the end has to notice it.
    if (cls == "ISStoreUnit" && selector == "data" && ++dataCalls == 4)
      std::filesystem::remove(world->unitPath(slotUUID(key, "16x16@1")));
  });
  StoreUnitRequest request;
  auto failure = build(identifierIcon(), 1, request);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(detail::isRetryableMaterializationError(*failure));
  EXPECT_EQ(failure->description, "An application icon cache entry disappeared before it could be installed.");
}

TEST_F(ConvergenceTest, SlotsOfOneGeometryAreRenderedOnceAndTheLongerBytesAreKept) {
  const std::string key = std::string("bundle:") + kTargetIdentifier;
  world->setDescriptors({{16, 16, 2}, {32, 32, 1}, {16, 16, 1}});
  // SetUp() read the descriptors before they were replaced, so they are read again.
  descriptors = *detail::icnsImageDescriptors();
  // Two slots share one entry; its live unit holds one geometry, so the render memo serves both.
  world->setUnitUUID(key, "32x32@2", slotUUID(key, "16x16@1"));
  StoreUnitRequest request;
  ASSERT_FALSE(build(identifierIcon(), 1, request));
  // Three slots, but 32x32@2 and 16x16@1 share a UUID: two units in the request, and two
  // renderings rather than three.
  EXPECT_EQ(request.size(), 2u);
  EXPECT_EQ(world->messageCount("bitmapData"), 2u);
}

// The bundle-URL icons' pass over the request of the bundle-identifier icons, which the caller keeps over the
// second one's for the same UUIDs: given that request, the pass counts the units under its UUIDs without holding
// them, and whatever the caller ends with (the merged request, the total, the failure) is the same as when the
// pass put them into its own request for the merge to drop. The URL icon shares all its units with the identifier
// icon, or only one of them.
TEST_F(ConvergenceTest, TheSecondPassCountsTheUnitsTheFirstRequestKeepsWithoutHoldingThem) {
  const std::string bundleKey = std::string("bundle:") + kTargetIdentifier;
  // The key is built from the resolved path; with targetPath as given, the sharing set up below
  // could land on a key that belongs to no icon.
  const std::string urlKey = "url:" + std::filesystem::weakly_canonical(targetPath).string();
  struct Outcome {
    std::optional<platform::Error> failure;
    StoreUnitRequest merged, second;
    std::uint64_t total = 0;
    std::size_t renderings = 0;
  };
  // Runs both passes with one memo and one running total, and leaves early if the first fails.
  // messageCount() keeps growing during the test, so the renderings are taken as a difference.
  const auto run = [&](bool givenKept) {
    Outcome outcome;
    const std::size_t renderingsBefore = world->messageCount("bitmapData");
    detail::RenderMemo memo;
    StoreUnitRequest first;
    std::vector<detail::KavroApplicationCacheLease> leases, secondLeases;
    const auto imageClass = runtime->lookUpClass("IFImage");
    const auto unitClass = runtime->lookUpClass("ISStoreUnit");
    outcome.failure = detail::buildApplicationCacheLeases({identifierIcon()}, 1, descriptors, cache, image, imageClass,
                                                          unitClass, first, outcome.total, leases, &memo);
    if (outcome.failure) return outcome;
    outcome.failure = detail::buildApplicationCacheLeases({urlIcon()}, 0, descriptors, cache, image, imageClass,
                                                          unitClass, outcome.second, outcome.total, secondLeases, &memo,
                                                          givenKept ? &first : nullptr);
    outcome.merged = first;
    // The first request wins on a shared UUID; only units it lacks are taken over from the second.
    for (const auto& [uuid, bytes] : outcome.second)
      if (!outcome.merged.count(uuid)) outcome.merged[uuid] = bytes;
    outcome.renderings = world->messageCount("bitmapData") - renderingsBefore;
    return outcome;
  };
  // The case that shares all units has to run first, because the changes made to the world for the
  // other case are not undone.
  for (const bool sharesAll : {true, false}) {
    SCOPED_TRACE(sharesAll ? "the URL icon shares every unit" : "the URL icon shares one unit");
    if (!sharesAll) {
      // The URL icon's units are those of the viewer's document type, but for one slot: the identifier icon's.
      world->shareUnits(urlKey, std::string("type:") + kDocumentType);
      world->setUnitUUID(urlKey, "16x16@1", slotUUID(bundleKey, "16x16@1"));
    }
    const Outcome plain = run(false);
    const Outcome counted = run(true);
    ASSERT_FALSE(plain.failure) << plain.failure->description;
    ASSERT_FALSE(counted.failure) << counted.failure->description;
    EXPECT_EQ(counted.total, plain.total);
    EXPECT_EQ(counted.merged, plain.merged);
    EXPECT_EQ(counted.renderings, plain.renderings);
    // Four units when the icons share all of them, and 4 + 3 = 7 when the second icon shares one
    // of its four.
    EXPECT_EQ(plain.merged.size(), sharesAll ? 4u : 7u);
    // Given the first request, the second holds only the UUIDs that request does not.
    ASSERT_EQ(plain.second.size(), 4u);
    for (const auto& [uuid, bytes] : plain.second) {
      const bool shared = sharesAll || uuid == slotUUID(bundleKey, "16x16@1");
      EXPECT_EQ(counted.second.count(uuid), shared ? 0u : 1u) << uuid;
    }
  }
}

// The memo refers to the bytes a request holds instead of keeping a copy; bytes it refers to that are about to be
// replaced (longer bytes for the same UUID), or that an insertion will not take, stay with the memo.
TEST(RenderMemoTest, RememberedBytesOutliveTheirReplacementAndAreNotCopiedOtherwise) {
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  // The lengths 40, 60 and 30 decide which bytes a request keeps; the different fill values show
  // which ones it holds.
  const Bytes drawn(40, 1), longer(60, 2), shorter(30, 3);
  struct Case {
    const char* name;
    bool heldBefore;     // the request already holds `longer` for the UUID when the drawing is inserted
    bool replacedAfter;  // the request's bytes for the UUID are replaced by `longer` afterwards
  };
  const Case cases[] = {{"taken, then kept", false, false}, {"taken, then replaced", false, true},
                        {"not taken: longer bytes were held", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::RenderMemo memo;
    StoreUnitRequest request;
    std::uint64_t total = 0;
    if (c.heldBefore) {
      ASSERT_FALSE(detail::insertStoreUnit(request, total, uuid, longer, detail::InsertionMessages::application));
    }
    // The order counts: detach() with the incoming size while the request still has its old bytes,
    // then rememberInsertion() with the drawn bytes, then the insertion itself.
    memo.detach(request, uuid, drawn.size());
    memo.rememberInsertion("geometry", request, uuid, drawn);
    ASSERT_FALSE(detail::insertStoreUnit(request, total, uuid, drawn, detail::InsertionMessages::application));
    if (!c.heldBefore) {
      // Compares addresses, not contents: the memo points into the request, which is why a change
      // to the request has to be announced with detach().
      EXPECT_EQ(memo.find("geometry"), &request.at(uuid));  // no copy of its own
    }
    if (c.replacedAfter) {
      // 60 bytes will replace the 40 the memo points to, so the memo has to take those over first;
      // otherwise find() would no longer give the drawn bytes for this geometry.
      memo.detach(request, uuid, longer.size());
      ASSERT_FALSE(detail::insertStoreUnit(request, total, uuid, longer, detail::InsertionMessages::application));
      EXPECT_EQ(request.at(uuid), longer);
    }
    ASSERT_NE(memo.find("geometry"), nullptr);
    EXPECT_EQ(*memo.find("geometry"), drawn);
    EXPECT_EQ(memo.find("another geometry"), nullptr);
    // Shorter bytes never replace what the request holds, and leave the memo as it was.
    const Bytes* before = memo.find("geometry");
    // 30 bytes lose against the 40 or 60 the request holds, so nothing is about to be replaced and
    // the address the memo gives stays the same.
    memo.detach(request, uuid, shorter.size());
    EXPECT_EQ(memo.find("geometry"), before);  // nothing to keep: the request keeps its bytes
    ASSERT_FALSE(detail::insertStoreUnit(request, total, uuid, shorter, detail::InsertionMessages::application));
    EXPECT_EQ(*memo.find("geometry"), drawn);
  }
}

}  // namespace
}  // namespace quillet::iconservices::test
