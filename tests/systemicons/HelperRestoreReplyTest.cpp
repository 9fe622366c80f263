// The reply step of a restore: replies pass through unchanged except the daemon's legacy refusal (code 91),
// which becomes an automatic attempt with the saved icon rendered again: the marker gate, the source checks
// with their bounds, the rendering under the marker, the generation re-checked, and the daemon's answer to the
// expected-entries restore as the result.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "systemicons/RestoreTestSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;

// Stands for the running macOS build: a marker written with this text blocks an automatic attempt,
// one with another version doesn't.
const std::string kVersion = "Version 14.5 (Build 23F79)";
const std::string kUnverified =
    "Quillet preserved this pending restore because its saved application icon source could not be verified. ";
// Reported in two ways: after kUnverified when the generation already differs before rendering,
// and alone when it changes during rendering.
const std::string kChanged =
    "The target application changed while its icon cache entries were being prepared. Quillet preserved the request "
    "for a safe retry.";
const std::string kSkipped =
    "Quillet skipped this automatic legacy restore because its previous IconServices preparation was interrupted on "
    "this macOS build. Restore it explicitly to retry.";

std::string messageOf(const RestoreResult& result) { return result ? result->description : std::string("success"); }

// Each test gets its own RestoreWorld and feeds replies straight into the reply step, so the calls
// found in `expectedRestores` are ones that step made itself.
class HelperRestoreReplyTest : public ::testing::Test {
 protected:
  // Hands the reply to the step and waits for the continuation; checks it ran once, on the service queue.
  RestoreResult handle(RestoreResult reply, bool isExplicit = false, std::optional<std::string> expected = std::nullopt,
                       std::optional<std::string> url = std::nullopt) {
    // These are shared because the continuation may outlive a timed-out wait. The result box is
    // written only by work posted to the main loop, which the waiting thread runs itself, so it
    // needs no lock.
    auto box = std::make_shared<std::optional<RestoreResult>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto onQueue = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue* queue = &world.serviceQueue;
    SystemIconService::handleHelperRestoreReply(
        world.environment.replyEnvironment, std::move(reply),
        [this, box, calls, onQueue, queue](RestoreResult result) {
          onQueue->store(queue->isCurrent());
          ++*calls;
          world.main.post([box, result] { *box = result; });
        },
        kEditorBundle, isExplicit, url ? *url : world.editor.string(), expected ? *expected : world.generation(),
        PrivilegedHelperRegistrationPolicy::requireEnabled);
    EXPECT_TRUE(world.main.runUntil([box] { return box->has_value(); }, 20s));
    // Draining before the count is read lets a second continuation show up as 2.
    world.settle();
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(onQueue->load()) << "the continuation runs on the system-icons queue";
    return box->value_or(RestoreResult(errorOf("test", 0, "no result")));
  }
  RestoreResult legacyRefusal(bool isExplicit = false) {
    // Domain and code together mark the legacy refusal; the pass-through test below varies one at
    // a time and expects no attempt.
    return handle(errorOf(kIconCacheStoreErrorDomain, 91, "legacy transaction"), isExplicit);
  }
  fs::path savedIconPath() { return *world.store->savedOverrideImageURL(kEditorBundle); }

  RestoreWorld world;
};

TEST_F(HelperRestoreReplyTest, RepliesOtherThanTheLegacyRefusalPassThroughUntouched) {
  world.commitIcon();
  const std::vector<RestoreResult> replies = {
      std::nullopt,
      errorOf(kIconCacheStoreErrorDomain, 94, "entries differ"),
      errorOf(kIconCacheStoreErrorDomain, 90, "near miss"),
      errorOf("orvex.Quillet.PrivilegedHelper", 91, "other domain"),
      errorOf(kPrivilegedHelperErrorDomain, 1, "approval"),
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(messageOf(reply));
    EXPECT_EQ(handle(reply), reply);
  }
  // An icon is committed, so an attempt would have had a source to render. Nothing rendered, sent
  // or marked means the step never started one.
  EXPECT_TRUE(world.renderedImages.empty());
  EXPECT_TRUE(world.expectedRestores.empty());
  EXPECT_FALSE(world.markerExists());
}

TEST_F(HelperRestoreReplyTest, LegacyRefusalRendersTheSavedIconUnderTheMarkerAndTheDaemonsAnswerIsTheResult) {
  world.commitIcon(0xabcdef);
  const platform::Error mismatch = errorOf(kIconCacheStoreErrorDomain, 94, "The live legacy cache differs.");
  // In the second round the daemon refuses with code 94. That error is final and comes back as it
  // is, with neither kUnverified in front nor another attempt.
  for (const RestoreResult& answer : {RestoreResult(), RestoreResult(mismatch)}) {
    SCOPED_TRACE(messageOf(answer));
    world.expectedRestores.clear();
    world.expectedRestoreAnswer = [answer](const DaemonCall&) { return answer; };
    EXPECT_EQ(legacyRefusal(), answer);
    ASSERT_EQ(world.expectedRestores.size(), 1u);
    const DaemonCall& call = world.expectedRestores[0];
    EXPECT_EQ(call.bundleIdentifier, kEditorBundle);
    EXPECT_EQ(call.targetGenerationIdentifier, world.generation());
    EXPECT_EQ(call.policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
    // pngBytes with the committed colour gives the same bytes as the saved icon. The entry keeps
    // just 8 of them, which every PNG shares, so the whole image is compared separately to show
    // that the right file was rendered.
    const platform::Bytes icon = pngBytes(32, 32, 0xabcdef);
    EXPECT_EQ(call.expectedEntries, (StoreUnitEntries{{"0A0B0C0D-0000-0000-0000-000000000001",
                                                       platform::Bytes(icon.begin(), icon.begin() + 8)}}));
    EXPECT_EQ(world.renderedImages.back(), icon);
    EXPECT_TRUE(world.markerDuringRendering) << "the marker is written before IconServices is asked";
    EXPECT_FALSE(world.markerExists()) << "and removed afterwards";
  }
}

TEST_F(HelperRestoreReplyTest, MarkerOfThisBuildStopsOnlyAutomaticAttempts) {
  world.commitIcon();
  struct Case {
    const char* name;
    std::optional<std::string> markerVersion;  // written with two interrupted attempts
    bool unreadable;
    bool isExplicit;
    bool proceeds;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, false, false, true},
      {"this build, automatic", kVersion, false, false, false},
      {"this build, explicit", kVersion, false, true, true},
      {"another build", std::string("Version 13.6 (Build 22G120)"), false, false, true},
      {"unreadable, automatic", std::nullopt, true, false, false},
      {"unreadable, explicit", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.expectedRestores.clear();
    // A refused case leaves its marker behind, which would block the next automatic one.
    world.markers->removeMarker(kEditorBundle);
    if (c.markerVersion) world.writeMarker(*c.markerVersion, 2);
    // This isn't valid JSON but sits under the marker's own filename, so a marker is found whose
    // version can't be read. An automatic attempt then stops as for this build, and an explicit
    // one goes on.
    if (c.unreadable) writeText(world.markers->directoryURL() / SystemIconReapplyMarkerStore::markerFilename(kEditorBundle), "{not json");
    const RestoreResult result = legacyRefusal(c.isExplicit);
    if (c.proceeds) {
      EXPECT_EQ(messageOf(result), "success");
      EXPECT_EQ(world.expectedRestores.size(), 1u);
      EXPECT_FALSE(world.markerExists()) << "a rendering removes the marker whatever it gave";
    } else {
      EXPECT_EQ(messageOf(result), kSkipped);
      EXPECT_TRUE(world.expectedRestores.empty());
      // Keeping the marker means later automatic attempts on this build stay blocked until an
      // explicit restore renders and clears it.
      EXPECT_TRUE(world.markerExists());
    }
  }
}

TEST_F(HelperRestoreReplyTest, UnverifiableSourcesPreserveThePendingRestoreWithTheirCause) {
  // No saved record at all: the request's URL is used, and the icon is missing.
  EXPECT_EQ(messageOf(legacyRefusal()), kUnverified + "The saved application for this pending restore is unavailable.");
  EXPECT_TRUE(world.renderedImages.empty());

  world.commitIcon();
  // A generation other than the one the daemon was asked to restore.
  EXPECT_EQ(messageOf(handle(errorOf(kIconCacheStoreErrorDomain, 91), false, std::string(64, 'e'))), kUnverified + kChanged);

  // The saved icon is not a regular file.
  const fs::path icon = savedIconPath();
  fs::remove(icon);
  fs::create_directory(icon);
  const RestoreResult directory = legacyRefusal();
  // Only the prefix is checked for a directory; the cause after it isn't fixed by this test.
  EXPECT_EQ(messageOf(directory).rfind(kUnverified, 0), 0u) << messageOf(directory);
  fs::remove(icon);
  // A link to a readable file is not followed.
  writeText(world.base() / "elsewhere.png", "png");
  fs::create_symlink(world.base() / "elsewhere.png", icon);
  const RestoreResult link = legacyRefusal();
  // ELOOP is what open() reports for a symbolic link under O_NOFOLLOW. The message names the
  // icon's path, not the link's target.
  EXPECT_EQ(messageOf(link), kUnverified + platform::posixFileError(icon.string(), ELOOP).description);
  EXPECT_TRUE(world.renderedImages.empty());
  EXPECT_TRUE(world.expectedRestores.empty());
}

TEST_F(HelperRestoreReplyTest, SavedIconOfExactlySixteenMebibytesIsRenderedAndOneByteMoreIsNot) {
  world.commitIcon();
  const fs::path icon = savedIconPath();
  // 16 × 1024 × 1024 = 16777216, so the limit itself is allowed. Growing the file pads it with
  // zero bytes, and the padded contents reach the renderer whole.
  fs::resize_file(icon, 16777216);
  EXPECT_EQ(messageOf(legacyRefusal()), "success");
  ASSERT_EQ(world.renderedImages.size(), 1u);
  EXPECT_EQ(world.renderedImages[0].size(), 16777216u);
  fs::resize_file(icon, 16777217);
  EXPECT_EQ(messageOf(legacyRefusal()), kUnverified + "The saved icon source for this pending restore is too large.");
  EXPECT_EQ(world.renderedImages.size(), 1u);
}

TEST_F(HelperRestoreReplyTest, RegistryWithoutAResolvableApplicationFallsBackToTheRequestURL) {
  world.commitIcon();
  // The saved path no longer resolves and the workspace knows nothing: the request's URL is used.
  const fs::path moved = world.applications() / "Utilities" / "Editor.app";
  fs::create_directories(moved.parent_path());
  fs::rename(world.editor, moved);
  // The generation is worked out for the new path, because the application has left the old one
  // and the step compares against what it finds at the request's URL.
  const std::string generation =
      SystemIconService::targetGenerationIdentifier(moved.string(), kEditorBundle, world.home(), world.paths());
  EXPECT_EQ(messageOf(handle(errorOf(kIconCacheStoreErrorDomain, 91), false, generation, moved.string())), "success");
  EXPECT_EQ(world.expectedRestores.size(), 1u);
}

TEST_F(HelperRestoreReplyTest, RenderingFailuresAndAChangeDuringRenderingEndTheAttempt) {
  world.commitIcon();
  const platform::Error bridge = errorOf("orvex.Quillet.IconServices", 6, "owned by the custom icon");
  // The bridge's error must come back unwrapped, and the marker written before rendering must go
  // on this path too, or later automatic attempts on this build would be blocked.
  world.render = [bridge](const platform::Bytes&, const std::string&, const std::string&) -> StoreUnitEntries {
    throw platform::ErrorException(bridge);
  };
  EXPECT_EQ(legacyRefusal(true), RestoreResult(bridge));
  EXPECT_FALSE(world.markerExists()) << "no marker after a rendering failure";

  world.render = [this](const platform::Bytes& image, const std::string&, const std::string&) {
    // Changes the application from inside the renderer, after the first generation check has
    // passed, so only the check after rendering can notice. The rendered entries are then dropped
    // and the daemon isn't asked.
    world.updateEditor("9");
    return StoreUnitEntries{{"0A0B0C0D-0000-0000-0000-000000000002", image}};
  };
  EXPECT_EQ(messageOf(legacyRefusal()), kChanged) << "without the unverified-source prefix";
  EXPECT_TRUE(world.expectedRestores.empty());
}

TEST_F(HelperRestoreReplyTest, MarkerThatCannotBeWrittenStopsTheAttemptBeforeRendering) {
  world.commitIcon();
  // The marker directory is a regular file: the marker store refuses it.
  writeText(world.markers->directoryURL(), "not a directory");
  // Explicit, so the marker gate can't be what ends the attempt; the failure to write the marker
  // does.
  const RestoreResult result = legacyRefusal(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(world.renderedImages.empty());
  EXPECT_TRUE(world.expectedRestores.empty());
}

}  // namespace
}  // namespace quillet::systemicons
