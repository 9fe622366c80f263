/*
 * Checks how icon cache entries are rendered from an image and what a caller gets when a step
 * fails. A preparation writes a marker, loads the image if no bytes were given, asks IconServices
 * through the bridge and removes the marker again. The outcome is the entries, an error, or a
 * candidate for a Finder pre-mask when the application's own icon owns the entries. Most tests
 * script the bridge and the health check in a PreparationWorld; the last group runs the live
 * bridge against simulated IconServices. A further group covers the variant used under a Finder
 * mask, which first proves that the application is unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/SystemIdentity.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "support/TempDir.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/PngBytes.h"
#include "systemicons/PreparationFakes.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
namespace Service = SystemIconService;

constexpr const char* kBundle = "com.example.Editor";
constexpr const char* kApplication = "/Applications/Editor.app";
constexpr const char* kUUID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
constexpr const char* kDocumentType = "com.example.document";
// Stands for the second answer of the bridge, so a test can tell whether entries came from the
// first ask or from the repeat.
constexpr const char* kOtherUUID = "11111111-2222-4333-8444-555555555555";

// Gives each test a world of scripted services over its own temporary directory, and captures the
// log.
class CacheEntryPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<platform::CapturingLogSink>();
    // The sink belongs to the whole process, so the previous one is kept for TearDown; otherwise
    // later tests would go on logging into this one.
    previousSink = platform::Logger::setSink(sink);
  }
  void TearDown() override { platform::Logger::setSink(previousSink); }

  // Removing the marker fails (the disk failing: EIO) from now on, while the marker was written.
  void blockMarkerRemoval() { failingMarkerRemoval.emplace(kBundle); }
  // The failure lasts as long as this object does. It is empty at the start of a test and ends
  // with the fixture at the latest.
  std::optional<PreparationWorld::FailingMarkerRemoval> failingMarkerRemoval;

  // Turns a thrown ErrorException into its error for comparison. If nothing is thrown the test is
  // marked as failed and an empty error is returned, so the caller's checks still run. Other
  // exception types pass through.
  platform::Error thrownBy(const std::function<void()>& call) {
    try {
      call();
    } catch (const platform::ErrorException& error) {
      return error.error();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
  }

  // Matches the text up to the duration, which differs from run to run.
  bool renderLogged() const { return sink->contains(std::string("Rendered ") + kBundle + " in "); }

  // Declared before the world, which takes its path: members are built in this order and destroyed
  // in reverse, so the directory is there for as long as the world is.
  testsupport::ScopedTempDir temp{"quillet-preparation"};
  PreparationWorld world{temp.path()};
  platform::Bytes png = pngBytes(64, 64);
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
};

// ---- Rendering ----

TEST_F(CacheEntryPreparationTest, RenderingAnswersWithOneHealthRepairAndOneSecondAskAtMost) {
  const platform::Error plain = bridgeError(3, "IconServices refused the image.");
  // The last argument marks an error as retryable. Without it the health check is not even made,
  // as the "not retryable" row shows.
  const platform::Error retryable = bridgeError(4, "IconServices has not materialised the icon yet.", true);
  const platform::Error secondFailure = bridgeError(5, "IconServices still has no icon.", true);
  struct Case {
    const char* name;
    std::vector<BridgeAnswer> answers;
    // What the health check would answer. Rows that expect 0 checks set it as well, and it must
    // then have no effect.
    IconServicesHealthOutcome health;
    std::variant<std::string, platform::Error> expected;  // the UUID rendered, or the error
    int bridgeCalls;
    int healthChecks;
  };
  // A retryable error leads to one health check, and only a recovered result leads to a second
  // ask. In "retryable, recovered" the first ask fails, the check reports a recovery and the
  // second ask gives kOtherUUID: 2 calls, 1 check. If the second ask fails too, its error is the
  // result although it is retryable again. A check that did not recover replaces the bridge's
  // error with the repair message, and an answer without entries counts as a failure.
  const std::vector<Case> cases = {
      {"success", {entriesNamed(kUUID)}, IconServicesHealthOutcome::noResetNeeded, std::string(kUUID), 1, 0},
      {"not retryable", {plain}, IconServicesHealthOutcome::recovered, plain, 1, 0},
      {"retryable, healthy", {retryable}, IconServicesHealthOutcome::noResetNeeded, retryable, 1, 1},
      {"retryable, not recovered",
       {retryable},
       IconServicesHealthOutcome::notRecovered,
       Service::makeError(kIconCacheRepairedMessage),
       1,
       1},
      {"retryable, recovered",
       {retryable, entriesNamed(kOtherUUID)},
       IconServicesHealthOutcome::recovered,
       std::string(kOtherUUID),
       2,
       1},
      {"retryable, recovered, fails again",
       {retryable, secondFailure},
       IconServicesHealthOutcome::recovered,
       secondFailure,
       2,
       1},
      {"no entries",
       {SystemIconCacheEntries{}},
       IconServicesHealthOutcome::noResetNeeded,
       Service::makeError(kNoCacheEntriesGeneratedMessage),
       1,
       0},
      {"recovered, then no entries",
       {retryable, SystemIconCacheEntries{}},
       IconServicesHealthOutcome::recovered,
       Service::makeError(kNoCacheEntriesGeneratedMessage),
       2,
       1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A world of its own for each row, so that scripted answers and call counts do not carry over.
    PreparationWorld local(temp.path() / each.name);
    for (const auto& answer : each.answers) local.bridge->answer(answer);
    local.healthOutcome = each.health;
    // The sink is shared by the rows; without clearing it, the log line of an earlier row would
    // satisfy the check at the end.
    sink->clear();
    if (const auto* uuid = std::get_if<std::string>(&each.expected)) {
      const SystemIconCacheEntries entries =
          Service::renderApplicationStoreUnits(local.services, png, kApplication, kBundle);
      EXPECT_EQ(entries, entriesNamed(*uuid));
    } else {
      const platform::Error error =
          thrownBy([&] { Service::renderApplicationStoreUnits(local.services, png, kApplication, kBundle); });
      EXPECT_EQ(error, std::get<platform::Error>(each.expected));
    }
    EXPECT_EQ(local.bridge->calls().size(), static_cast<std::size_t>(each.bridgeCalls));
    EXPECT_EQ(local.healthChecks, each.healthChecks);
    // The rendering time is logged on failures too.
    EXPECT_TRUE(renderLogged());
  }
}

// The application may be given as a file URL, and the bridge must get a plain path with %20
// decoded to a space. The uneven size, 40 by 30, would show an image that was squared or scaled on
// the way.
TEST_F(CacheEntryPreparationTest, RenderingHandsTheBridgeTheDecodedImageTheApplicationPathAndTheIdentifier) {
  world.bridge->answer(entriesNamed(kUUID));
  Service::renderApplicationStoreUnits(world.services, pngBytes(40, 30), "file:///Applications/Editor%20Pro.app",
                                       kBundle);
  const auto calls = world.bridge->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].applicationPath, "/Applications/Editor Pro.app");
  EXPECT_EQ(calls[0].bundleIdentifier, kBundle);
  EXPECT_EQ(calls[0].image.size(), QSize(40, 30));
}

TEST_F(CacheEntryPreparationTest, BytesThatAreNoImageAreRefusedBeforeIconServicesIsAsked) {
  // Empty bytes and bytes in no image format end in the same error.
  for (const platform::Bytes& bytes : {platform::Bytes{}, platform::Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'}}) {
    const platform::Error error =
        thrownBy([&] { Service::renderApplicationStoreUnits(world.services, bytes, kApplication, kBundle); });
    EXPECT_EQ(error, Service::makeError(kInvalidSavedOverrideImageMessage));
  }
  EXPECT_TRUE(world.bridge->calls().empty());
}

// ---- Preparation with verified bytes ----

TEST_F(CacheEntryPreparationTest, RenderingRunsInsideAMarkerOfThisBuildThatIsGoneAfterwards) {
  world.bridge->answer(entriesNamed(kUUID));
  // With bytes given, the image path is not read, so it can name a file that does not exist.
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {png, kBundle, kOperatingSystemVersion, kApplication, "/unused.png"});
  const auto* prepared = std::get_if<PreparedCacheEntries>(&result);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->entries, entriesNamed(kUUID));
  EXPECT_EQ(prepared->imageData, png);
  const auto calls = world.bridge->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The marker as it stood on disk while the bridge was being called. It is there before
  // IconServices runs, so a process that died during rendering would leave it behind.
  ASSERT_TRUE(calls[0].marker);
  EXPECT_EQ(calls[0].marker->operatingSystemVersion, kOperatingSystemVersion);
  // The running attempt is already counted, since nothing could add it after a crash.
  EXPECT_EQ(calls[0].marker->interruptedAttempts, 1);
  EXPECT_FALSE(world.marker(kBundle));
  EXPECT_TRUE(world.encodedImages.empty());  // verified bytes are not loaded again
}

TEST_F(CacheEntryPreparationTest, AnOwnershipConflictOfTheBridgeBecomesAFinderPreMaskCandidateWithTheBytes) {
  const platform::Error collision = bridgeError(6, "The application's custom icon owns these cache entries.");
  world.bridge->answer(collision);
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {png, kBundle, kOperatingSystemVersion, kApplication, "/unused.png"});
  const auto* candidate = std::get_if<FinderPreMaskCandidate>(&result);
  ASSERT_NE(candidate, nullptr);
  // The candidate carries the image bytes and the original error, so the next step needs neither a
  // new load nor a new question to the bridge.
  EXPECT_EQ(candidate->persistenceData, png);
  EXPECT_EQ(candidate->collisionError, collision);
  EXPECT_FALSE(world.marker(kBundle));
}

TEST_F(CacheEntryPreparationTest, CodeSixOfAnotherDomainStaysAPlainFailure) {
  platform::Error other = bridgeError(6, "Something else failed with six.");
  // Code 6 means an ownership conflict in the IconServices domain only. The same number from
  // elsewhere must not start a pre-mask.
  other.domain = "orvex.Quillet.Elsewhere";
  world.bridge->answer(other);
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {png, kBundle, kOperatingSystemVersion, kApplication, "/unused.png"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  EXPECT_EQ(std::get<platform::Error>(result), other);
}

TEST_F(CacheEntryPreparationTest, AMarkerThatCannotBeRemovedReplacesWhatTheRenderingGave) {
  // A marker left behind outweighs both outcomes: neither the entries nor the ownership conflict,
  // which would otherwise give a candidate, may hide the failed removal.
  for (bool renderingSucceeds : {true, false}) {
    SCOPED_TRACE(renderingSucceeds);
    PreparationWorld local(temp.path() / (renderingSucceeds ? "ok" : "failed"));
    local.bridge->answer(renderingSucceeds ? BridgeAnswer(entriesNamed(kUUID))
                                           : BridgeAnswer(bridgeError(6, "Owned by the custom icon.")));
    std::optional<PreparationWorld::FailingMarkerRemoval> failing;
    // The failure is put in place while the bridge is being called, when the marker has been
    // written, so writing succeeds and just the removal fails.
    local.bridge->duringNextCall([&] { failing.emplace(kBundle); });
    const CacheEntryPreparationResult result =
        Service::prepareCacheEntries(local.services, {png, kBundle, kOperatingSystemVersion, kApplication, ""});
    failing.reset();
    ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
    EXPECT_TRUE(platform::isPosixError(std::get<platform::Error>(result), EIO))
        << std::get<platform::Error>(result).description;
  }
}

TEST_F(CacheEntryPreparationTest, AMarkerThatCannotBeWrittenPreventsTheRendering) {
  // The marker directory's place is taken by a file.
  fs::create_directories(world.markers->directoryURL().parent_path());
  { std::ofstream(world.markers->directoryURL()) << "x"; }
  // A good answer is waiting, so a rendering that was started by mistake would succeed and show up
  // in the calls.
  world.bridge->answer(entriesNamed(kUUID));
  const CacheEntryPreparationResult withBytes =
      Service::prepareCacheEntries(world.services, {png, kBundle, kOperatingSystemVersion, kApplication, ""});
  const CacheEntryPreparationResult withoutBytes = Service::prepareCacheEntries(
      world.services, {std::nullopt, kBundle, kOperatingSystemVersion, kApplication, "/i.png"});
  EXPECT_TRUE(std::holds_alternative<platform::Error>(withBytes));
  EXPECT_TRUE(std::holds_alternative<platform::Error>(withoutBytes));
  EXPECT_TRUE(world.bridge->calls().empty());
  // The request without bytes did not load its image either: the marker comes before loading as
  // well as before rendering.
  EXPECT_TRUE(world.encodedImages.empty());
}

// ---- Preparation from the image file ----

TEST_F(CacheEntryPreparationTest, WithoutBytesTheImageIsNormalisedThenRenderedAndTheNormalisedBytesTravelOn) {
  // Larger than the fixture's 64 by 64 image, so the size the bridge receives shows which bytes
  // were rendered.
  const platform::Bytes normalised = pngBytes(512, 512, 0x112233);
  world.encodedPNG = normalised;
  world.bridge->answer(entriesNamed(kUUID));
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {std::nullopt, kBundle, kOperatingSystemVersion, kApplication, "/Users/me/icon.png"});
  const auto* prepared = std::get_if<PreparedCacheEntries>(&result);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->imageData, normalised);
  EXPECT_EQ(world.encodedImages, std::vector<std::string>{"/Users/me/icon.png"});
  // The main actor loader is a fallback and stays unused when the image can be redrawn off the
  // main actor.
  EXPECT_TRUE(world.mainActorLoads.empty());
  ASSERT_EQ(world.bridge->calls().size(), 1u);
  EXPECT_EQ(world.bridge->calls()[0].image.size(), QSize(512, 512));
  EXPECT_TRUE(world.bridge->calls()[0].marker);
  EXPECT_TRUE(sink->contains(std::string("Normalized ") + kBundle + " in "));
  EXPECT_FALSE(world.marker(kBundle));
}

TEST_F(CacheEntryPreparationTest, AnImageThatCannotBeRedrawnOffTheMainActorComesFromTheMainActorLoader) {
  // An empty result here is not a failure: it sends the image to the main actor loader, whose
  // bytes then take the usual way. A loading error is different and ends the preparation, as the
  // next test shows.
  world.encodedPNG = std::nullopt;
  world.mainActorPNG = pngBytes(512, 512, 0x445566);
  // An ownership conflict is scripted because the candidate it produces exposes the bytes that
  // were used.
  world.bridge->answer(bridgeError(6, "Owned by the custom icon."));
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {std::nullopt, kBundle, kOperatingSystemVersion, kApplication, "/Users/me/icon.png"});
  // The candidate carries the loader's bytes, so the pre-mask need not load the image again.
  const auto* candidate = std::get_if<FinderPreMaskCandidate>(&result);
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(candidate->persistenceData, world.mainActorPNG);
  EXPECT_EQ(world.mainActorLoads, std::vector<std::string>{"/Users/me/icon.png"});
}

TEST_F(CacheEntryPreparationTest, AnImageThatCannotBeLoadedFailsWithItsMessageAndLeavesNoMarker) {
  world.encodeFailure = Service::makeError(kOverrideImageNotLoadedMessage);
  const CacheEntryPreparationResult result = Service::prepareCacheEntries(
      world.services, {std::nullopt, kBundle, kOperatingSystemVersion, kApplication, "/Users/me/missing.png"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  EXPECT_EQ(std::get<platform::Error>(result), Service::makeError(kOverrideImageNotLoadedMessage));
  EXPECT_TRUE(world.bridge->calls().empty());
  // The marker was written before the load was tried, so this way out has to remove it too.
  EXPECT_FALSE(world.marker(kBundle));
}

TEST_F(CacheEntryPreparationTest, TheResultGoesToTheContinuationOnTheSystemIconsQueueOnly) {
  world.bridge->answer(entriesNamed(kUUID));
  std::optional<CacheEntryPreparationResult> delivered;
  Service::prepareApplicationCacheEntries(world.services, {png, kBundle, kOperatingSystemVersion, kApplication, ""},
                                          [&](CacheEntryPreparationResult result) { delivered = std::move(result); });
  EXPECT_FALSE(delivered);  // not on the bridge queue's stack
  // The result waits as one piece of work on the service queue. The test runs it by hand, and the
  // continuation is called then and not earlier.
  ASSERT_EQ(world.serviceQueueWork.size(), 1u);
  world.serviceQueueWork[0]();
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(std::holds_alternative<PreparedCacheEntries>(*delivered));
}

// ---- Preparation under a Finder mask ----

class MaskedPreparationTest : public CacheEntryPreparationTest {
 protected:
  // Runs the masked preparation with the fixture's image and returns the answer. The string of 64
  // 'a' is the generation the application had when the mask was made; a test changes the world's
  // current generation to make the two differ.
  std::optional<CacheEntriesOrError> prepare(const std::string& applicationURL = kApplication) {
    std::optional<CacheEntriesOrError> result;
    int calls = 0;
    Service::prepareReapplyCacheEntries(world.services, applicationURL, kBundle, std::string(64, 'a'),
                                        kOperatingSystemVersion, png, [&](CacheEntriesOrError answer) {
                                          ++calls;
                                          result = std::move(answer);
                                        });
    // The callback writes to local variables by reference, so an answer that came after this
    // function returned would write to dead ones. The count rules out a missing or a second answer
    // as well.
    EXPECT_EQ(calls, 1);  // before the function returned, exactly once
    return result;
  }
};

TEST_F(MaskedPreparationTest, TheWorkspaceHearsOfTheStandardisedBundleBeforeTheGenerationIsProvedAndRendered) {
  world.bridge->answer(entriesNamed(kUUID));
  // "./" and "Tools/../" cancel out and the trailing slash goes, which leaves
  // /Applications/Editor.app as the path the workspace is told about.
  const auto result = prepare("/Applications/./Tools/../Editor.app/");
  ASSERT_TRUE(result && std::holds_alternative<SystemIconCacheEntries>(*result));
  EXPECT_EQ(std::get<SystemIconCacheEntries>(*result), entriesNamed(kUUID));
  EXPECT_EQ(world.fileSystemChanges, std::vector<std::string>{"/Applications/Editor.app"});
  EXPECT_EQ(world.generationQuestions.size(), 1u);
  ASSERT_EQ(world.bridge->calls().size(), 1u);
  ASSERT_TRUE(world.bridge->calls()[0].marker);
  EXPECT_EQ(world.bridge->calls()[0].marker->operatingSystemVersion, kOperatingSystemVersion);
  EXPECT_FALSE(world.marker(kBundle));
}

TEST_F(MaskedPreparationTest, AnApplicationReplacedAfterTheMaskLeavesNoMarkerAndNoRendering) {
  // The mask was made for 'a' and the application now answers 'b', so entries rendered now would
  // belong to a different application. The preparation stops before it calls the bridge.
  world.currentGeneration = std::string(64, 'b');
  const auto result = prepare();
  ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
  EXPECT_EQ(std::get<platform::Error>(*result).description,
            "The target application changed while its icon cache entries were being prepared. Quillet preserved the "
            "request for a safe retry.");
  EXPECT_EQ(std::get<platform::Error>(*result).domain, kSystemIconsErrorDomain);
  EXPECT_TRUE(world.bridge->calls().empty());
  // Asks for the file itself, so a marker with unreadable content would count as left behind too.
  EXPECT_FALSE(fs::exists(world.markerPath(kBundle)));
}

TEST_F(MaskedPreparationTest, AGenerationThatCannotBeComputedIsTheResult) {
  // An error while computing the generation is passed on unchanged and not turned into the message
  // about a changed application.
  world.generationFailure = Service::makeError(kNotInstalledApplicationMessage);
  const auto result = prepare();
  ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
  EXPECT_EQ(std::get<platform::Error>(*result), Service::makeError(kNotInstalledApplicationMessage));
  EXPECT_TRUE(world.bridge->calls().empty());
}

TEST_F(MaskedPreparationTest, AFailingRenderStillRemovesTheMarkerAndReportsTheRenderError) {
  const platform::Error failure = bridgeError(9, "IconServices crashed.");
  world.bridge->answer(failure);
  const auto result = prepare();
  ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
  // The marker could be removed here, so the bridge's own error stands; a failed removal would
  // take its place.
  EXPECT_EQ(std::get<platform::Error>(*result), failure);
  EXPECT_FALSE(fs::exists(world.markerPath(kBundle)));
}

TEST_F(MaskedPreparationTest, AMarkerThatCannotBeRemovedAfterASuccessfulRenderFailsTheStep) {
  world.bridge->answer(entriesNamed(kUUID));
  // Blocked during the bridge call, after the marker was written. The entries are then ready, but
  // the step still reports the disk error.
  world.bridge->duringNextCall([&] { blockMarkerRemoval(); });
  const auto result = prepare();
  ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
  EXPECT_TRUE(platform::isPosixError(std::get<platform::Error>(*result), EIO));
}

TEST_F(MaskedPreparationTest, AMarkerThatCannotBeWrittenPreventsTheRender) {
  // Only the parent is created, which leaves the directory's own place free for the file that
  // blocks it.
  fs::create_directories(world.markers->directoryURL().parent_path());
  { std::ofstream(world.markers->directoryURL()) << "x"; }
  const auto result = prepare();
  ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
  EXPECT_TRUE(world.bridge->calls().empty());
}

// ---- Against the simulated IconServices ----

class SimulatedIconServicesPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roots are created and exported before Paths::fromEnvironment() reads them below; the
    // simulated services then work inside the temporary directory.
    const fs::path systemRoot = temp.path() / "system";
    const fs::path userLibrary = temp.path() / "user" / "Library";
    fs::create_directories(systemRoot);
    fs::create_directories(userLibrary);
    ::setenv("QUILLET_PLATFORM_ROOT", systemRoot.c_str(), 1);
    ::setenv("QUILLET_USER_LIBRARY", userLibrary.c_str(), 1);
    platform::MainBundleInfo info;
    info.identifier = "orvex.Quillet";
    platform::MainBundle::setInfoForTesting(info);
    runtime = std::make_shared<platform::objc::Runtime>();
    // Installed for the whole process, so TearDown has to take it out again.
    platform::objc::Runtime::installShared(runtime);
    auto identity = std::make_shared<platform::StaticSystemIdentity>();
    // The ids of the test process itself, since an ordinary process cannot create files that
    // belong to another user.
    identity->iconServicesUID = ::geteuid();
    identity->adminGID = ::getegid();
    simulated =
        platform::iconservices::SimulatedIconServices::open(runtime, platform::Paths::fromEnvironment(), identity);
    // The bridge keeps state for the life of the process, so a test must not start with what an
    // earlier one left there.
    iconservices::KavroIconServicesBridge::resetProcessStateForTesting();
    // Width, height and scale of the icon slots. The second is 32 points at scale 2, so its store
    // unit is the 64x64@2 one that the test below expects.
    simulated->setDescriptors({{16, 16, 1}, {32, 32, 2}});
    // A viewer whose bundle provides the icon of a claimed document type gives the ownership proof its providers.
    simulated->addApplication({"com.example.viewer", "Viewer", {{{kDocumentType}, std::nullopt}}, false});
    // Returns the path of the simulated bundle, which the tests hand to the preparation in place
    // of kApplication.
    application = simulated->addApplication({kBundle, "Editor", {}, false});
    // The live calls replace the scripted bridge of the world; markers and queues remain the
    // scripted ones.
    world.services.bridge = BridgeCalls::live();
    world.services.bridge.progress = nullptr;
  }
  // Undoes the process-wide changes of SetUp, so that later tests do not find this runtime, bundle
  // info or environment.
  void TearDown() override {
    iconservices::KavroIconServicesBridge::resetProcessStateForTesting();
    platform::objc::Runtime::installShared(nullptr);
    platform::MainBundle::setInfoForTesting(std::nullopt);
    ::unsetenv("QUILLET_PLATFORM_ROOT");
    ::unsetenv("QUILLET_USER_LIBRARY");
  }

  testsupport::ScopedTempDir temp{"quillet-preparation-simulated"};
  // The markers get a subdirectory beside the simulated system and user roots, so the two do not
  // mix.
  PreparationWorld world{temp.path() / "markers"};
  std::shared_ptr<platform::objc::Runtime> runtime;
  std::shared_ptr<platform::iconservices::SimulatedIconServices> simulated;
  fs::path application;
};

TEST_F(SimulatedIconServicesPreparationTest, TheStoreUnitsOfEverySlotOfTheApplicationAreRenderedFromTheBytes) {
  const platform::Bytes png = pngBytes(64, 64);
  const CacheEntryPreparationResult result =
      Service::prepareCacheEntries(world.services, {png, kBundle, kOperatingSystemVersion, application.string(), ""});
  const auto* prepared = std::get_if<PreparedCacheEntries>(&result);
  ASSERT_NE(prepared, nullptr) << std::get<platform::Error>(result).description;
  const std::string key = std::string("bundle:") + kBundle;
  // One unit for each of the two descriptors from SetUp. Comparing sets ignores the order of the
  // entries but catches both a missing slot and a foreign one.
  std::set<std::string> expected{simulated->unitUUID(key, "16x16@1"), simulated->unitUUID(key, "64x64@2")};
  std::set<std::string> rendered;
  for (const auto& [uuid, bytes] : prepared->entries) {
    rendered.insert(uuid);
    EXPECT_GT(bytes.size(), 48u);
  }
  EXPECT_EQ(rendered, expected);
  EXPECT_EQ(prepared->imageData, png);
  EXPECT_FALSE(world.marker(kBundle));
}

TEST_F(SimulatedIconServicesPreparationTest, AnApplicationIconSharedWithAFileTypeBecomesAFinderPreMaskCandidate) {
  // The document type and the application now use the same store units, so replacing the
  // application's icon would change the icon of the documents too. The bridge must refuse this by
  // itself; nothing is scripted here.
  simulated->shareUnits(std::string("type:") + kDocumentType, std::string("bundle:") + kBundle);
  const platform::Bytes png = pngBytes(64, 64);
  const CacheEntryPreparationResult result =
      Service::prepareCacheEntries(world.services, {png, kBundle, kOperatingSystemVersion, application.string(), ""});
  const auto* candidate = std::get_if<FinderPreMaskCandidate>(&result);
  // On a failure the result may hold entries instead of an error, and std::get would then throw,
  // so the message asks first which one it is.
  ASSERT_NE(candidate, nullptr) << (std::holds_alternative<platform::Error>(result)
                                        ? std::get<platform::Error>(result).description
                                        : std::string("entries"));
  // Confirms on the live bridge the domain and code that the scripted conflict tests rely on.
  EXPECT_EQ(candidate->collisionError.domain, iconservices::kIconServicesErrorDomain);
  EXPECT_EQ(candidate->collisionError.code, 6);
  EXPECT_EQ(candidate->persistenceData, png);
  EXPECT_FALSE(world.marker(kBundle));
}

}  // namespace
}  // namespace quillet::systemicons::testing
