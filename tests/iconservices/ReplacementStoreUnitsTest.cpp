/*
 * Drives Bridge::replacementStoreUnitsForImage against a simulated IconServices and checks the
 * store units it returns, or the error when it refuses. The BridgeTest fixture supplies the world,
 * the image and the application paths; a test first registers applications, then bends the world
 * through shared units, descriptors or hooks that act on a given message, and makes the request.
 * The hooks change state in the middle of a request, so those tests depend on the order in which
 * the bridge sends its messages. The last tests call two helpers in detail directly: the
 * process-wide cache of URL icon leases and the count of protected overlaps.
 */
#include <gtest/gtest.h>

#include <QString>
#include <fstream>
#include <limits>

#include "platform/Crypto.h"

#include "BridgeTestSupport.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"

namespace quillet::iconservices::test {
namespace {

// The result maps a unit's UUID to its bytes. The expected UUIDs are derived from the icon key and
// slot name, so four matches in a map of size four leave no room for a stray unit.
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
    // The last character of the slot name is its scale, so '2' - '0' gives 2 for "32x32@2". This
    // reads a single digit only.
    EXPECT_EQ(parsed.slot.scale, slot[std::string(slot).size() - 1] - '0');
  }
}

TEST_F(BridgeTest, UnitsOfEverySizeAndScaleAreStrictlyValidAndMayReplaceTheLiveUnits) {
  std::vector<sim::DescriptorSpec> descriptors = sim::icnsDescriptors();
  // Adds what the icns set alone does not exercise here: scale 3, a large size at scale 1 and a
  // slot that is not square. These five descriptors are part of the 15 units expected below.
  for (double points : {16.0, 32.0, 128.0}) descriptors.push_back({points, points, 3});
  descriptors.push_back({1024, 1024, 1});
  descriptors.push_back({20, 10, 2});
  world->setDescriptors(descriptors);
  addStandardApplications();
  // A 300 by 200 source has a different aspect ratio from the square slots, yet each unit must
  // still have the full pixel size of its slot.
  image = BridgeImage(solidImage(300, 200));
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(targetPath.string()),
                                                     std::string(kTargetIdentifier), &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 15u);  // 32 points at scale 1 and 16 at scale 2 share no entry: one per slot
  std::uint64_t total = 0;
  for (const auto& unit : *units) {
    const std::string& uuid = unit.first;
    const auto& bytes = unit.second;
    SCOPED_TRACE(uuid);
    EXPECT_TRUE(platform::isUUIDString(uuid));
    // Upper-casing must change nothing, which means the UUID keys are already in upper case. The
    // map is keyed by plain strings, so a lower-case key would not be found by a look-up with the
    // upper-case form.
    EXPECT_EQ(uuid, QString::fromStdString(uuid).toUpper().toStdString());
    EXPECT_GT(bytes.size(), 28u);
    // The limit is 8 MiB a unit. A unit of 1024 by 1024 pixels takes 48 + 1024 * 1024 * 4 =
    // 4194352 bytes and stays under it.
    EXPECT_LE(bytes.size(), 8388608u);
    total += bytes.size();
    auto parsed = helper::StoreUnitValidator::parse(bytes, uuid, false);
    const auto pixels = detail::canonicalSlotPixelSize(parsed.slot.logicalWidth, parsed.slot.logicalHeight,
                                                       static_cast<double>(parsed.slot.scale));
    ASSERT_TRUE(pixels);
    // A unit is 48 bytes plus four bytes a pixel with no padding between rows. A slot of 16 by 16
    // pixels therefore takes 48 + 1024 = 1072 bytes.
    EXPECT_EQ(bytes.size(), 48u + static_cast<std::size_t>(pixels->width * pixels->height * 4));
    // The daemon compares a requested unit with the live one before it installs it.
    const platform::Bytes live = [&] {
      // Binary mode keeps the bytes as stored. A file that cannot be opened yields empty bytes
      // instead of an error here, so a missing live unit would show up only in the compatibility
      // check that follows.
      std::ifstream file(world->unitPath(uuid), std::ios::binary);
      return platform::Bytes(std::istreambuf_iterator<char>(file), {});
    }();
    EXPECT_TRUE(helper::StoreUnitValidator::isCompatibleReplacement(live, bytes, uuid, "25A354"));
  }
  // The limit for the whole request is 128 MiB. Fifteen units at the 8 MiB limit come to 120 MiB,
  // so this can fail only if a check on the count or on a unit's size fails too.
  EXPECT_LE(total, 134217728u);
}

// The bundle identifier icon and the bundle URL icon each cover the same four geometries. Drawing
// them separately would take eight drawings; the count of four shows that the second icon reuses
// those of the first.
TEST_F(BridgeTest, EachGeometryIsDrawnOnceARequestAndTheBundleURLIconsTakeTheBundleIdentifierIconsDrawings) {
  addStandardApplications();
  bool urlIconLookedUp = false;
  // The hook only observes: returning no answer leaves the look-up to the simulation. It records
  // that a URL icon was asked for, because the drawing count alone could not tell reuse from a URL
  // icon that was skipped.
  world->setLookupHook([&](const std::string& iconKey, const std::string&, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    if (iconKey.starts_with("url:")) urlIconLookedUp = true;
    return std::nullopt;
  });
  // The counter runs for the whole life of the world, so the test compares the difference across
  // the request and not the absolute value.
  const auto drawnBefore = world->messageCount("bitmapData");
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  // The hook refers to a local variable of this test, so it is removed as soon as the request is
  // over.
  world->setLookupHook(nullptr);
  ASSERT_TRUE(units) << error.description;
  EXPECT_TRUE(urlIconLookedUp);  // the bundle-URL icons were rendered too
  ASSERT_EQ(units->size(), 4u);  // four slots of four geometries
  EXPECT_EQ(world->messageCount("bitmapData") - drawnBefore, 4u);
  for (const auto& [uuid, bytes] : *units) {
    auto parsed = helper::StoreUnitValidator::parse(bytes, uuid, false);
    EXPECT_EQ(bytes.size(), 48u + static_cast<std::size_t>(parsed.slot.logicalWidth * parsed.slot.scale *
                                                           parsed.slot.logicalHeight * parsed.slot.scale * 4));
  }
}

// Each case breaks one rule on the image or the targets and must give the same domain, code and
// text. The zero descriptor count at the end shows that the refusal came before any slot was asked
// for.
TEST_F(BridgeTest, InvalidRequestsAreRefusedBeforeIconServicesIsConsulted) {
  addStandardApplications();
  const std::string invalid = "The icon image or target application is invalid.";
  BridgeImage empty(QImage(0, 10, QImage::Format_RGBA8888));
  BridgeImage zeroWidth(solidImage(4, 4), 0, 4);
  // The image has real pixels, so only its declared height is wrong. Infinity is greater than zero
  // and would pass a check that looks only for empty sizes.
  BridgeImage infinite(solidImage(4, 4), 4, std::numeric_limits<double>::infinity());
  std::vector<std::string> nine;
  // The nine identifiers are well formed and distinct, which leaves their number as the reason for
  // this refusal. None is registered, but that would give another message.
  for (int i = 0; i < 9; ++i) nine.push_back("com.example.app" + std::to_string(i));
  struct Case {
    const char* name;
    const BridgeImage* image;
    std::vector<std::string> identifiers;
    std::optional<BridgeURL> url;
  };
  // Two identifiers are a valid request without a URL, as a later test shows; in the first case it
  // is the URL beside them that makes the request invalid.
  const Case cases[] = {
      {"a URL with two identifiers", &image, {kTargetIdentifier, kViewerIdentifier}, BridgeURL::file(targetPath.string())},
      {"nine identifiers", &image, nine, std::nullopt},
      {"no identifier", &image, {}, std::nullopt},
      {"an image of width 0", &zeroWidth, {kTargetIdentifier}, std::nullopt},
      {"an empty image", &empty, {kTargetIdentifier}, std::nullopt},
      {"an infinite image", &infinite, {kTargetIdentifier}, std::nullopt},
      {"no image", nullptr, {kTargetIdentifier}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error error;
    // This entry point takes the identifiers and the optional URL together, so one table can hold
    // combinations that the two overloads used elsewhere cannot express.
    EXPECT_FALSE(Bridge::kavro_replacementStoreUnitsForImage(c.image, c.identifiers, c.url, &error));
    EXPECT_EQ(error.domain, kIconServicesErrorDomain);
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, invalid);
  }
  EXPECT_EQ(world->messageCount("icnsImageDescriptors"), 0u);

  platform::Error error;
  // With the overload for an exact target, a missing URL has its own message, distinct from the
  // general one for invalid requests.
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::nullopt, std::string(kTargetIdentifier), &error));
  EXPECT_EQ(error.description, "The exact application cache target is invalid.");
}

TEST_F(BridgeTest, TheExactTargetComparesTheLowerCasedExtensionAndRefusesOtherFolders) {
  addStandardApplications();
  const std::filesystem::path upper = root.path() / "Target.APP";
  // The link gives the same application a path ending in ".APP". It is accepted and yields the
  // usual four units, so neither the case of the extension nor the link in the path stops the
  // request.
  std::filesystem::create_directory_symlink(targetPath, upper);
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(upper.string()), std::string(kTargetIdentifier), &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 4u);

  const std::filesystem::path folder = root.path() / "Target";
  std::filesystem::create_directory(folder);
  // The error is cleared before each call that must fail, so that the code and text checked
  // afterwards cannot be left over from an earlier call.
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(folder.string()), std::string(kTargetIdentifier), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description, "The exact application cache target is invalid.");

  // The application at the URL is another one than the identifier names.
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(viewerPath.string()), std::string(kTargetIdentifier), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description,
            "IconServices did not bind the requested identity to the exact application URL. Close or eject duplicate "
            "copies of the app, then try again.");
}

// Duplicates and malformed identifiers share one message, while a well-formed identifier that no
// application has registered gets another. "com..example" is malformed because of the empty part
// between its dots.
TEST_F(BridgeTest, BundleIdentifierTargetsMustBeRegisteredAndUnique) {
  addStandardApplications();
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier, kTargetIdentifier}, &error));
  EXPECT_EQ(error.description, "An application cache target has an invalid or duplicate bundle identifier.");
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{"com..example"}, &error));
  EXPECT_EQ(error.description, "An application cache target has an invalid or duplicate bundle identifier.");
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{"com.example.unknown"}, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.description,
            "IconServices did not resolve every requested identity to a registered application record. Quillet refused "
            "the change to protect file and folder cache entries.");

  // Two applications in any order give the units of both.
  error = {};
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kViewerIdentifier, kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  // Four slots for each of the two applications give eight units, which also means that the two
  // share no entry.
  EXPECT_EQ(units->size(), 8u);
  EXPECT_EQ(units->count(slotUUID(std::string("bundle:") + kViewerIdentifier, "16x16@1")), 1u);
}

TEST_F(BridgeTest, ALaunchServicesChangeDuringResolutionIsRetriedExactlyOnce) {
  addStandardApplications();
  int providers = 0;
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    // The counter is the last operand, so it goes up only for the matching message. The database
    // sequence moves during the first resolution alone, and the second attempt finds it steady.
    if (cls == "ISBundleIdentifierIcon" && selector == "_makeResourceProviderAllowIconResourceFallback:" && ++providers == 1)
      world->bumpDatabaseSequence();
  });
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 4u);
  // A lower bound is used because an attempt that succeeds sends this message more than once, for
  // its later identity checks. An exact count is possible only where an attempt stops at its first
  // resolution, as in the next test.
  EXPECT_GE(providers, 2);  // the change happened, and a second attempt resolved again
}

TEST_F(BridgeTest, ASecondRetryableFailureIsReturnedWithoutAThirdAttempt) {
  addStandardApplications();
  int providers = 0;
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    if (cls == "ISBundleIdentifierIcon" && selector == "_makeResourceProviderAllowIconResourceFallback:") {
      ++providers;
      // The sequence moves at every resolution, so a retry meets the same change as the first
      // attempt. The count of two at the end is what proves that there is no third attempt.
      world->bumpDatabaseSequence();
    }
  });
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "IconServices changed while Quillet resolved the application target.");
  EXPECT_EQ(providers, 2);  // one resolution per attempt
}

TEST_F(BridgeTest, BundleURLIconsAddTheirOwnEntriesOnlyWhenTheyRenderAndFit) {
  addStandardApplications();
  const std::string urlKey = "url:" + targetPath.string();
  // Gives the URL icon entries of its own. By default they coincide with those of the bundle
  // identifier, which is why the other tests see four units; here the sets add up to 4 + 4 = 8.
  world->shareUnits(urlKey, "separate:url-icon");
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 8u);
  EXPECT_EQ(units->count(slotUUID(urlKey, "64x64@2")), 1u);

  // The URL icon never converges: its failure is dropped and the bundle-identifier entries stay.
  world->setLookupHook([&](const std::string& key, const std::string&, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    if (key == urlKey) return sim::LookupAnswer{false, ""};
    return std::nullopt;
  });
  units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 4u);
  EXPECT_EQ(units->count(slotUUID(urlKey, "64x64@2")), 0u);
}

TEST_F(BridgeTest, BundleURLEntriesThatWouldPassSixtyFourAreLeftOut) {
  std::vector<sim::DescriptorSpec> descriptors;
  // The 33 descriptors give 33 entries for the bundle identifier and 33 for the URL icon, 66
  // together and so over 64. The URL icon's entries are left out as a whole: the result is 33
  // units, not a set filled up to 64.
  for (int points = 1; points <= 33; ++points) descriptors.push_back({static_cast<double>(points), static_cast<double>(points), 1});
  world->setDescriptors(descriptors);
  addStandardApplications();
  world->shareUnits("url:" + targetPath.string(), "separate:url-icon");
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  EXPECT_EQ(units->size(), 33u);
  EXPECT_EQ(units->count(slotUUID(std::string("bundle:") + kTargetIdentifier, "33x33@1")), 1u);
}

TEST_F(BridgeTest, AnEntrySharedWithAProtectedTypeIsRefusedWithCodeSix) {
  addStandardApplications();
  // The document type now resolves to the very entries of the target application, so replacing the
  // application's icon would also change the icon of those documents.
  world->shareUnits(std::string("type:") + kDocumentType, std::string("bundle:") + kTargetIdentifier);
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 6);
  EXPECT_EQ(error.description,
            "The application icon resolves to cache entries owned by a registered file or folder type. Quillet refused "
            "the change to protect unrelated items.");
}

TEST_F(BridgeTest, AnOverlapThatARefreshedScanNoLongerFindsIsRetried) {
  addStandardApplications();
  ASSERT_TRUE(Bridge::prewarmOwnershipProof());
  const std::string typeKey = std::string("type:") + kDocumentType;
  world->shareUnits(typeKey, std::string("bundle:") + kTargetIdentifier);
  // After rendering and the generation check, IconServices gives the type its own entries again and rewrites
  // its index: the refreshed scan no longer finds the overlap.
  enum { rendering, rendered, checked, done } phase = rendering;
  // The phases only move forward, and the conditions name different selectors, so one message
  // advances the phase by one step at most. Once it is done the hook does nothing more, which
  // leaves the retry undisturbed.
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    if (phase == rendering && cls == "ISStoreUnit" && selector == "data") phase = rendered;
    if (phase == rendered && selector == "cachePath") phase = checked;
    if (phase == checked && selector == "size") {
      phase = done;
      world->shareUnits(typeKey, "separate:document");
      world->rewriteIndex();
    }
  });
  platform::Error error;
  auto units = Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error);
  ASSERT_TRUE(units) << error.description;
  // Guards against a pass for the wrong reason: if the message order changed and the hook never
  // reached its last step, the overlap would not have been removed in the way this test means to
  // cover.
  EXPECT_EQ(phase, done);
  EXPECT_EQ(units->size(), 4u);
}

TEST_F(BridgeTest, AnIdentityMismatchFoundOnlyInTheFinalCheckCarriesTheDriftKey) {
  addStandardApplications();
  ASSERT_TRUE(Bridge::prewarmOwnershipProof());
  const std::string key = std::string("bundle:") + kTargetIdentifier;
  int providers = 0;
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    // Resolution, the check after the scan, the fresh resolution, then the final check.
    if (cls == "ISBundleIdentifierIcon" && selector == "_makeResourceProviderAllowIconResourceFallback:" && ++providers == 4)
      world->setIconIdentity(key, platform::makeUUIDString());
  });
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "The LaunchServices application identity changed before Quillet completed the cache request.");
  // The default passed to value is false, so a missing key fails this check just as a false one
  // does.
  EXPECT_EQ(error.userInfo.value(kIdentityDriftKey, false), true);
  EXPECT_FALSE(error.userInfo.contains(kRetryableMaterializationKey));
  EXPECT_EQ(providers, 4);  // not retried: nothing drifted
}

TEST_F(BridgeTest, AnIndexRewriteWhileRenderingIsRetriedAndReportedWhenItPersists) {
  addStandardApplications();
  int rewrites = 0;
  world->setMessageHook([&](std::string_view, std::string_view selector) {
    // Only the first drawing triggers a rewrite. The first attempt is spoiled, and the retry draws
    // against a steady index and succeeds.
    if (selector == "bitmapData" && rewrites == 0) {
      ++rewrites;
      world->rewriteIndex();
    }
  });
  platform::Error error;
  ASSERT_TRUE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error))
      << error.description;

  world->setMessageHook([&](std::string_view, std::string_view selector) {
    // This hook replaces the previous one and has no limit, so each attempt that draws sees the
    // index change and the failure reaches the caller.
    if (selector == "bitmapData") world->rewriteIndex();
  });
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.description, "IconServices changed while Quillet prepared the application cache entries.");
}

TEST_F(BridgeTest, EntriesThatDisappearAfterTheFinalProofAreARetryableMaterializationFailure) {
  addStandardApplications();
  ASSERT_TRUE(Bridge::prewarmOwnershipProof());
  bool rendered = false;
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    if (cls == "ISStoreUnit" && selector == "data") rendered = true;
    if (rendered && selector == "cachePath") {
      // Clearing the flag limits the removal to one for each time unit data is read. A further
      // attempt that reads unit data sets it again and loses its entries too, so a retry does not
      // hide the failure.
      rendered = false;
      for (const auto& entry : std::filesystem::directory_iterator(world->storeDirectory())) std::filesystem::remove(entry.path());
    }
  });
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.description, "An application cache entry disappeared after the final ownership proof.");
  EXPECT_EQ(error.userInfo.value(kRetryableMaterializationKey, false), true);
}

TEST_F(BridgeTest, WithoutAnyApplicationProvidingATypeIconOwnershipCannotBeProved) {
  // Only the target is registered, without the standard applications, so no application supplies a
  // type icon. With nothing to compare against, the bridge refuses instead of taking the absence
  // of protected entries as proof that none overlap.
  targetPath = world->addApplication({kTargetIdentifier, "Target", {}, false});
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description,
            "Quillet could not prove ownership of the registered file and folder icon cache. Application icon changes "
            "are disabled to protect unrelated items.");
}

// The text given to the simulated store must appear unchanged in the message, so that the user can
// see which location was found.
TEST_F(BridgeTest, AStoreElsewhereDisablesRenderingWithTheLocationInTheMessage) {
  addStandardApplications();
  world->setStoreURLText("/Library/Caches/com.example.icons");
  platform::Error error;
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description,
            "This macOS build stores app icons at /Library/Caches/com.example.icons, which Quillet has not been "
            "validated against. Icon changes are disabled here to avoid writing to an unexpected location.");
}

}  // namespace
}  // namespace quillet::iconservices::test

namespace quillet::iconservices::test {
namespace {

TEST(URLIconLeases, OneLeasePerPathAndIdentifierAtMost128AndOneGeneration) {
  // The leases live in process-wide state, so the test resets it before and after. Leases left by
  // another test would upset the counts below.
  Bridge::resetProcessStateForTesting();
  auto runtime = std::make_shared<objc::Runtime>();
  auto icon = [&] { return runtime->string("icon"); };
  const objc::Id a = icon(), b = icon();
  detail::storeURLIconLease(a, "com.example.a", "/Applications/A.app", "G:1");
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.a", "/Applications/A.app", "G:1"), a);
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.b", "/Applications/A.app", "G:1"), nullptr);  // another identifier

  // The same identifier under another path replaces the lease.
  detail::storeURLIconLease(b, "com.example.a", "/Volumes/Copy/A.app", "G:1");
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.a", "/Applications/A.app", "G:1"), nullptr);
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.a", "/Volumes/Copy/A.app", "G:1"), b);

  // Eviction needs the very icon object.
  detail::evictURLIconLease(a, "/Volumes/Copy/A.app");
  EXPECT_EQ(detail::urlIconLeaseCount(), 1u);
  detail::evictURLIconLease(b, "/Volumes/Copy/A.app");
  EXPECT_EQ(detail::urlIconLeaseCount(), 0u);

  // The 129th distinct path drops the least recently used lease.
  std::vector<objc::Id> icons;
  for (int i = 0; i < 128; ++i) {
    icons.push_back(icon());
    detail::storeURLIconLease(icons.back(), "com.example.app" + std::to_string(i), "/A/" + std::to_string(i) + ".app", "G:1");
  }
  // A look-up counts as use. Without it app0 would be the oldest of the 128 leases and the next
  // store would drop it; after it, app1 is the oldest and goes instead.
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.app0", "/A/0.app", "G:1"), icons[0]);  // now the most recent
  detail::storeURLIconLease(icon(), "com.example.extra", "/A/extra.app", "G:1");
  EXPECT_EQ(detail::urlIconLeaseCount(), 128u);
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.app1", "/A/1.app", "G:1"), nullptr);
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.app0", "/A/0.app", "G:1"), icons[0]);

  // A lookup with another generation empties the cache.
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.app0", "/A/0.app", "G:2"), nullptr);
  EXPECT_EQ(detail::urlIconLeaseCount(), 0u);
  // Going back to the old generation finds nothing either, which shows that the leases were
  // dropped and not merely passed over for the other generation.
  EXPECT_EQ(detail::lookUpURLIconLease("com.example.app0", "/A/0.app", "G:1"), nullptr);
  Bridge::resetProcessStateForTesting();
}

// The result is the sum of two intersections. In the first case the identities share I2 and the
// UUIDs share U2 and U3, so 1 + 2 = 3. The names in the provider set add nothing to the sum.
TEST(ProtectedOverlaps, CountIdentitiesAndUUIDsAndAnswerMinusOneForAnEmptySet) {
  const std::set<std::string> identities{"I1", "I2"}, protectedIdentities{"I2", "P"}, providers{"D"},
      generated{"U1", "U2", "U3"}, protectedUUIDs{"U2", "U3", "X"};
  EXPECT_EQ(detail::countProtectedOverlaps(identities, protectedIdentities, providers, generated, protectedUUIDs), 3);
  EXPECT_EQ(detail::countProtectedOverlaps(identities, protectedIdentities, providers, {"U9"}, protectedUUIDs), 1);
  EXPECT_EQ(detail::countProtectedOverlaps({"I9"}, protectedIdentities, providers, {"U9"}, protectedUUIDs), 0);
  // An empty provider set or an empty set of protected UUIDs answers -1 even though the identities
  // still overlap. Callers must keep this apart from 0, which means that the sets were there and
  // nothing overlapped.
  EXPECT_EQ(detail::countProtectedOverlaps(identities, protectedIdentities, {}, generated, protectedUUIDs), -1);
  EXPECT_EQ(detail::countProtectedOverlaps(identities, protectedIdentities, providers, generated, {}), -1);
}

}  // namespace
}  // namespace quillet::iconservices::test
