/*
 * Checks the bridge from the bottom up: first the helpers that compare encodings, slot sizes,
 * identifiers and paths, then the static functions against the fixture's simulated world. A
 * fixture test usually changes the world (its descriptors, store URL, a hook or a method's
 * encodings) and asks the bridge again. Descriptors and hooks stay in force until they are
 * replaced, so the order of statements within a test matters. Failures are expected as false, an
 * empty optional or a filled-in error, not as exceptions that reach the caller.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BridgeTestSupport.h"

namespace quillet::iconservices::test {
namespace {

using detail::canonicalSlotPixelSize;
using detail::PixelSize;
using detail::typeEncodingsMatch;

TEST(TypeEncodings, MatchTheWayTheBridgeExpectsOfPrivateMethods) {
  struct Case {
    const char* actual;
    const char* expected;
    bool match;
  };
  // {CGSize=dd} is two 8-byte doubles, so 16 bytes with 8-byte alignment, and the Pair rows are
  // measured against that. Neither the struct's name nor the kind of its fields counts, since two
  // 64-bit integers match two doubles. Scalars are stricter: d and f differ, and only B and c
  // stand for each other. An empty encoding on either side is a mismatch.
  const Case cases[] = {
      {"B", "c", true},
      {"c", "B", true},
      {"c", "c", true},
      {"r^v", "^", true},                   // const-qualified pointer
      {"^{CGImage=}", "^{CGImage=}", true},
      {"^@", "^@", true},
      {"@\"NSString\"", "@", true},         // an object encoding that names a class
      {"@?", "@", true},                    // a block is an object
      {"{CGSize=dd}", "{CGSize=dd}", true},
      {"{Pair=qq}", "{CGSize=dd}", true},   // 16 bytes, 8-byte alignment
      {"{Pair=ff}", "{CGSize=dd}", false},  // 8 bytes
      {"{Pair=dc}", "{CGSize=dd}", true},   // 9 bytes padded to 16, 8-byte alignment
      {"{Pair=[4i]}", "{CGSize=dd}", false},  // 16 bytes but 4-byte alignment
      {"d", "{CGSize=dd}", false},
      {"Q", "q", false},                    // unsigned is not signed
      {"Q", "Q", true},
      {"Vv", "v", true},                    // qualifiers are skipped
      {"i", "@", false},
      {"", "@", false},
      {"@", "", false},
      {"d", "f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.actual) + " vs " + c.expected);
    EXPECT_EQ(typeEncodingsMatch(c.actual, c.expected), c.match);
  }
}

TEST(TypeEncodings, MethodSignaturesCountReceiverAndSelectorAndCheckEveryArgument) {
  auto runtime = std::make_shared<objc::Runtime>();
  // This test has no fixture, so it installs the shared runtime itself and removes it in its last
  // line. Keep the checks between as EXPECT: a failing ASSERT returns at once and would leave the
  // Probe runtime installed for later tests.
  objc::Runtime::installShared(runtime);
  auto cls = runtime->registerClass("Probe");
  // A body is needed to register a method, but no message is sent here; only selectors and
  // encodings are compared.
  auto nothing = [](const objc::Id&, std::vector<objc::Value>&) -> objc::Value { return std::monostate{}; };
  cls->addInstanceMethod("take:", "@", {"@"}, nothing);
  cls->addInstanceMethod("takeTwo:and:", "@", {"@", "@"}, nothing);
  cls->addClassMethod("make", "@", {}, nothing);
  cls->addInstanceMethod("count:", "c", {"Q"}, nothing);
  using detail::methodMatchesSignature;
  // The number counts explicit arguments only, so take: is asked for with 1 although the method
  // also receives its receiver and selector.
  EXPECT_TRUE(methodMatchesSignature(cls, "take:", false, "@", 1, {"@"}));
  EXPECT_FALSE(methodMatchesSignature(cls, "takeTwo:and:", false, "@", 1, {"@"}));  // one argument more
  EXPECT_TRUE(methodMatchesSignature(cls, "takeTwo:and:", false, "@", 2, {"@", "@"}));
  EXPECT_FALSE(methodMatchesSignature(cls, "take:", true, "@", 1, {"@"}));  // not a class method
  EXPECT_TRUE(methodMatchesSignature(cls, "make", true, "@", 0, {}));
  // Registered as returning c and asked for as B: the return type goes by the same loose
  // comparison as the table above. The next line shows that arguments are compared too, as Q does
  // not pass for q.
  EXPECT_TRUE(methodMatchesSignature(cls, "count:", false, "B", 1, {"Q"}));
  EXPECT_FALSE(methodMatchesSignature(cls, "count:", false, "c", 1, {"q"}));
  // An unknown selector, a null class and an empty selector are all answered with false, so a
  // caller need not check for them first.
  EXPECT_FALSE(methodMatchesSignature(cls, "missing", false, "@", 0, {}));
  EXPECT_FALSE(methodMatchesSignature(nullptr, "take:", false, "@", 1, {"@"}));
  EXPECT_FALSE(methodMatchesSignature(cls, "", false, "@", 0, {}));
  objc::Runtime::installShared(nullptr);
}

TEST(SlotGeometry, CanonicalPixelSizesFollowTheLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double width, height, scale;
    std::optional<PixelSize> expected;
  };
  // Width and height are points; points times scale must give whole pixels, so 0.5 at scale 2
  // passes as 1 pixel. Some rows isolate one rule: 16 at scale 1.5 would be a whole 24 pixels, so
  // the scale itself is refused. 1447 x 1447 x 4 is 8375236 bytes, under the byte limit of
  // 8388560, so only the limit on points refuses it. 1024 x 512 at scale 2 needs 8388608 bytes and
  // fails by 48, while 511 points high needs 8372224 and passes.
  const Case cases[] = {
      {512, 512, 2, PixelSize{1024, 1024}},
      {1024, 1024, 1, PixelSize{1024, 1024}},
      {16, 16, 3, PixelSize{48, 48}},
      {1024, 1024, 2, std::nullopt},   // pixel area
      {16, 16, 1.5, std::nullopt},     // scale
      {0.5, 0.5, 3, std::nullopt},     // 1.5 pixels
      {0.5, 0.5, 2, PixelSize{1, 1}},
      {1024.5, 16, 1, std::nullopt},
      {0, 16, 1, std::nullopt},
      {-16, 16, 1, std::nullopt},
      {nan, 16, 1, std::nullopt},
      {16, inf, 1, std::nullopt},
      {16, 16, nan, std::nullopt},
      {1000, 1024, 2, std::nullopt},   // 2000 x 2048 x 4 is above the limit
      {1023.75, 16, 2, std::nullopt},  // 2047.5 pixels
      {1447, 1447, 1, std::nullopt},   // 1447 points is above 1024
      {1024, 512, 2, std::nullopt},    // 2048 x 1024 x 4 is 48 bytes above the limit
      {1024, 511, 2, PixelSize{2048, 1022}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.scale));
    EXPECT_EQ(canonicalSlotPixelSize(c.width, c.height, c.scale), c.expected);
  }
}

TEST(BundleIdentifiers, AcceptOnlyTheBridgesOwnRule) {
  // The length limit is tested on both sides: 255 characters pass and 256 do not. A single label
  // without a dot is enough, but a dot may not lead, trail or repeat. The last row holds a letter
  // encoded as two UTF-8 bytes, which shows that letters outside ASCII are refused.
  const std::string longest(255, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"com.example.App-1_x", true}, {"a", true},          {longest, true},     {longest + "a", false},
      {"", false},                   {".com.example", false}, {"com.example.", false}, {"com..example", false},
      {"com.example app", false},    {"com/example", false},  {"com.ex\xc3\xa4mple", false}};
  for (const auto& [value, accepted] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(detail::isAcceptableBundleIdentifier(value), accepted);
  }
}

TEST(PathStandardisation, RemovesDotsAndRepeatedSlashesLikeFoundation) {
  EXPECT_EQ(detail::standardizedPath("/Library/Caches/com.apple.iconservices.store/"), "/Library/Caches/com.apple.iconservices.store");
  // The empty component and the single dot vanish, and x is cancelled by the two dots after it. In
  // the next line two dots at the root have nothing to remove and stay at the root.
  EXPECT_EQ(detail::standardizedPath("/Library//Caches/./x/../com.apple.iconservices.store"), "/Library/Caches/com.apple.iconservices.store");
  EXPECT_EQ(detail::standardizedPath("/../Library"), "/Library");
}

TEST_F(BridgeTest, DescriptorSetSignatureJoinsPixelSizesAndRefusesANullDescriptor) {
  world->setDescriptors({{16, 16, 1}, {16, 16, 2}});
  ASSERT_TRUE(Bridge::isAvailable());
  auto descriptors = detail::icnsImageDescriptors();
  ASSERT_TRUE(descriptors);
  // The signature uses pixels, not points: 16 points at scale 2 is written as 32x32.
  EXPECT_EQ(detail::descriptorSetSignature(*descriptors), "16x16,32x32");
  // The first descriptor is still good, yet one bad one costs the whole signature; no partial
  // signature is built. The descriptors are fetched again after each change, because the earlier
  // result describes the earlier set.
  world->setDescriptors({{16, 16, 1}, {16, 16, 1, true}});
  EXPECT_EQ(detail::descriptorSetSignature(*detail::icnsImageDescriptors()), std::nullopt);
  world->setDescriptors({{16, 16, 1}, {16, 16, 1, false, true}});
  EXPECT_EQ(detail::descriptorSetSignature(*detail::icnsImageDescriptors()), std::nullopt);
  EXPECT_EQ(detail::descriptorSetSignature({}), std::nullopt);
  // Each of the 65 entries equals one that was accepted above, so what is refused here is the set
  // as a whole.
  std::vector<sim::DescriptorSpec> many(65, sim::DescriptorSpec{16, 16, 1});
  world->setDescriptors(many);
  EXPECT_EQ(detail::descriptorSetSignature(*detail::icnsImageDescriptors()), std::nullopt);
}

TEST_F(BridgeTest, AvailabilityNeedsAllThreeFrameworksAndEveryRenderingMethodWithItsEncodings) {
  EXPECT_TRUE(Bridge::loadPrivateFrameworks());
  EXPECT_TRUE(Bridge::isAvailable());

  // Drops what the successful load above left in the process-wide state, so that the next load has
  // to find the frameworks again. Taking away one of them is enough to fail.
  Bridge::resetProcessStateForTesting();
  world->removeFramework(sim::kUniformTypeIdentifiersImagePath);
  EXPECT_FALSE(Bridge::loadPrivateFrameworks());
  EXPECT_FALSE(Bridge::isAvailable());
}

TEST_F(BridgeTest, AMethodWithAnotherEncodingMakesTheRenderingInterfacesUnavailable) {
  struct Change {
    const char* className;
    const char* selector;
    bool classMethod;
    const char* returnEncoding;
    std::vector<std::string> arguments;
  };
  // Each row changes one thing about a method: the type of a result or argument, the number of
  // arguments, or an object result turned into void. The isValid row uses i because c and B would
  // match each other and change nothing.
  const Change changes[] = {
      {"ISImageDescriptor", "scale", false, "f", {}},
      {"IFImage", "initWithCGImage:scale:", false, "@", {"^{CGImage=}", "f"}},
      {"ISStoreUnit", "storeUnitWithData:", true, "@", {"@", "@"}},
      {"ISBundleIcon", "initWithBundleURL:", false, "v", {"@"}},
      {"ISStoreUnit", "isValid", false, "i", {}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(std::string(change.className) + " " + change.selector);
    // A changed method stays in its runtime, so each row starts with a new one. Otherwise the
    // first change would keep the interfaces unavailable and the later rows would prove nothing.
    TearDown();
    SetUp();
    world->openFrameworks();
    // Shows that the interfaces were complete before the change, so the false below can only come
    // from this row.
    ASSERT_TRUE(Bridge::isAvailable());
    auto cls = runtime->lookUpClass(change.className);
    auto nothing = [](const objc::Id&, std::vector<objc::Value>&) -> objc::Value { return std::monostate{}; };
    if (change.classMethod) {
      cls->addClassMethod(change.selector, change.returnEncoding, change.arguments, nothing);
    } else {
      cls->addInstanceMethod(change.selector, change.returnEncoding, change.arguments, nothing);
    }
    // There is no reset since the true answer above, so that answer must not be remembered: the
    // encodings have to be looked at on each call.
    EXPECT_FALSE(Bridge::isAvailable());
  }
}

TEST_F(BridgeTest, StoreLocationIsReportedAsIsAndTheGateComparesItsStandardisedForm) {
  EXPECT_EQ(Bridge::iconServicesStoreDirectoryPath(), "/Library/Caches/com.apple.iconservices.store");
  EXPECT_EQ(detail::storeLocationGateError(), std::nullopt);

  // Differs from the expected path only by a dot component and a trailing slash. The reported path
  // keeps both, while the gate still lets it pass.
  world->setStoreURLText("/Library/Caches/./com.apple.iconservices.store/");
  EXPECT_EQ(Bridge::iconServicesStoreDirectoryPath(), "/Library/Caches/./com.apple.iconservices.store/");
  EXPECT_EQ(detail::storeLocationGateError(), std::nullopt);

  world->setStoreURLText("/private/var/db/icons");
  auto error = detail::storeLocationGateError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description,
            "This macOS build stores app icons at /private/var/db/icons, which Quillet has not been validated against. "
            "Icon changes are disabled here to avoid writing to an unexpected location.");

  // Without a store URL the gate refuses as well. An unknown location is not taken for the
  // expected one, and it has its own message because there is no path to name.
  world->setStoreURLText(std::nullopt);
  EXPECT_EQ(Bridge::iconServicesStoreDirectoryPath(), std::nullopt);
  EXPECT_EQ(detail::storeLocationGateError()->description,
            "Quillet could not verify this macOS build's IconServices store location. Icon changes are disabled to "
            "avoid writing to an unexpected path.");
}

TEST_F(BridgeTest, PlaceholderProbeNeedsPlaceholdersForEveryDescriptorAndAMissingEntry) {
  const std::string finder = "bundle:com.apple.finder";
  // Real entries everywhere: no placeholders.
  EXPECT_FALSE(Bridge::servesPlaceholderImages());

  // Placeholder images whose real entries were never written.
  world->setPlaceholder(finder, true);
  EXPECT_TRUE(Bridge::servesPlaceholderImages());

  // Placeholders whose entries are all present under the identity itself: nothing is missing.
  const std::string identity = world->iconIdentity(finder);
  // Answers for the Finder icon alone, in every slot, with an entry present under the icon's own
  // identity. Returning nullopt leaves other lookups to the simulation.
  world->setLookupHook([&](const std::string& key, const std::string&, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    if (key == finder) return sim::LookupAnswer{true, identity};
    return std::nullopt;
  });
  EXPECT_FALSE(Bridge::servesPlaceholderImages());
  // The hook must go before the next step, or it would still answer for Finder. It also holds
  // references to locals of this test, while the world outlives them.
  world->setLookupHook(nullptr);

  // One image that carries another UUID.
  world->setPlaceholder(finder, false);
  EXPECT_FALSE(Bridge::servesPlaceholderImages());
}

TEST_F(BridgeTest, ServedStoreUnitsAreAllOrNothingAndANonFileURLOnlyDropsTheURLIcon) {
  addStandardApplications();
  Bridge::prewarmApplicationIconFamiliesForBundleIdentifier(kTargetIdentifier, BridgeURL::file(targetPath.string()));
  // One call with both an identifier and a file URL prepares two icons, kept under separate keys.
  EXPECT_EQ(world->preparedIconKeys().count(std::string("bundle:") + kTargetIdentifier), 1u);
  EXPECT_EQ(world->preparedIconKeys().count("url:" + targetPath.string()), 1u);

  auto served = Bridge::servedStoreUnitUUIDsForBundleIdentifier(kTargetIdentifier, BridgeURL::file(targetPath.string()));
  ASSERT_TRUE(served);
  // One unit for each of the fixture's four descriptors, taken from the bundle: key. Equality of
  // the sets also shows that passing the file URL adds no other UUIDs here.
  std::set<std::string> expected;
  for (const char* slot : {"16x16@1", "32x32@2", "32x32@1", "64x64@2"})
    expected.insert(slotUUID(std::string("bundle:") + kTargetIdentifier, slot));
  EXPECT_EQ(*served, expected);

  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForBundleIdentifier(kTargetIdentifier, BridgeURL{"https://example.com/x.app", false}),
            expected);

  // One descriptor without a store unit: no partial set.
  world->setLookupHook([](const std::string&, const std::string& slot, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    // Three of the four slots still have their units, but the answer is nullopt and not a set of
    // three. A caller can therefore treat a returned set as complete.
    if (slot == "64x64@2") return sim::LookupAnswer{false, ""};
    return std::nullopt;
  });
  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForBundleIdentifier(kTargetIdentifier, std::nullopt), std::nullopt);
  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForBundleIdentifier("", std::nullopt), std::nullopt);
}

TEST_F(BridgeTest, IndexReloadInvalidatesTheIndexAndTheCacheClearIsPosted) {
  ASSERT_TRUE(Bridge::loadPrivateFrameworks());
  // Taken before the reload so that the reload can be seen as a changed fingerprint, besides the
  // world's own count of invalidations.
  const auto before = detail::iconServicesIndexFingerprint(detail::defaultIconCache());
  ASSERT_TRUE(before);
  EXPECT_TRUE(Bridge::reloadIconServicesIndex());
  EXPECT_EQ(world->indexInvalidations(), 1u);
  EXPECT_NE(detail::iconServicesIndexFingerprint(detail::defaultIconCache()), before);

  Bridge::requestIconServicesCacheClear();
  EXPECT_EQ(world->clearCacheRequests(), 1u);

  // With the method gone from the class, the reload has to report false instead of sending a
  // message that nothing implements.
  runtime->lookUpClass("ISStoreIndex")->removeInstanceMethod("invalidate");
  EXPECT_FALSE(Bridge::reloadIconServicesIndex());
}

TEST_F(BridgeTest, AfterAnIndexResetPrewarmingServingAndRenderingAllStop) {
  addStandardApplications();
  Bridge::noteIconServicesIndexReset();
  EXPECT_TRUE(Bridge::iconServicesIndexWasReset());
  Bridge::prewarmApplicationIconFamiliesForBundleIdentifier(kTargetIdentifier, BridgeURL::file(targetPath.string()));
  // Prewarming returns nothing, so the only sign that it was skipped is that the world prepared no
  // icon.
  EXPECT_TRUE(world->preparedIconKeys().empty());
  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForBundleIdentifier(kTargetIdentifier, std::nullopt), std::nullopt);
  EXPECT_FALSE(Bridge::prewarmOwnershipProof());

  const std::string repaired = "Quillet repaired macOS's icon cache. Quit and reopen Quillet, then apply your icons again.";
  platform::Error error;
  // The guard runs before the arguments are looked at.
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(nullptr, std::vector<std::string>{}, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, repaired);
  // Cleared before each call, so that the check after it cannot pass on the text the previous call
  // left behind.
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(nullptr, "", &error));
  EXPECT_EQ(error.description, repaired);
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForLegacyRestoreAuthorizationForImage(nullptr, "", nlohmann::json(), &error));
  EXPECT_EQ(error.description, repaired);
  error = {};
  EXPECT_FALSE(Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(nlohmann::json::array(), &error));
  EXPECT_EQ(error.description, repaired);
  // The URL and bundle-identifier form too, with arguments it would otherwise refuse with code 2.
  error = {};
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(nullptr, std::nullopt, std::nullopt, &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, repaired);
  error = {};
  // Here the image, the URL and the identifier are all filled in, so the refusal comes from the
  // reset and not from the arguments.
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(targetPath.string()),
                                                     std::string(kTargetIdentifier), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, repaired);
}

TEST_F(BridgeTest, ExceptionsRaisedByIconServicesBecomeRejectionsWithReasonOrName) {
  addStandardApplications();
  struct Case {
    std::string name, reason, expected;
  };
  // The reason is preferred, the name is used when the reason is empty, and with neither the
  // sentence ends without a colon.
  const Case cases[] = {
      {"NSInternalInconsistencyException", "store is locked", "IconServices rejected the request: store is locked"},
      {"ISCacheException", "", "IconServices rejected the request: ISCacheException"},
      {"", "", "IconServices rejected the request."},
  };
  for (const Case& c : cases) {
    // The hook refers to the current case, so it is replaced on each pass and once more after the
    // loop. Only the one selector raises; other messages go through, so the request gets as far as
    // preparing images.
    world->setMessageHook([&](std::string_view, std::string_view selector) {
      if (selector == "prepareImagesForImageDescriptors:") throw objc::RaisedException(c.name, c.reason);
    });
    platform::Error error;
    EXPECT_FALSE(Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, "public.png", &error));
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.description, c.expected);
  }
  // The health probes swallow them.
  world->setMessageHook([](std::string_view, std::string_view) { throw objc::RaisedException("X", "Y"); });
  // Now every message raises, and each probe must turn that into its negative answer: false or
  // nullopt.
  EXPECT_FALSE(Bridge::servesPlaceholderImages());
  EXPECT_FALSE(Bridge::reloadIconServicesIndex());
  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForBundleIdentifier(kTargetIdentifier, std::nullopt), std::nullopt);
  // There is no result to check. The call passes if no exception leaves it, since an escaping one
  // would fail the test.
  Bridge::prewarmApplicationIconFamiliesForBundleIdentifier(kTargetIdentifier, std::nullopt);
  EXPECT_FALSE(Bridge::prewarmOwnershipProof());
}

}  // namespace
}  // namespace quillet::iconservices::test
