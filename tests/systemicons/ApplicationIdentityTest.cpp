/*
 * Checks how a bundle path and a bundle identifier become a rule target, and how that target's
 * file metadata becomes a 64-digit identifier. The path is followed through its links and tested
 * against the allowed folders, then a fingerprint is taken, written as compact JSON with sorted
 * keys and hashed with SHA-256. The first tests feed hand-made fingerprints to the last two steps,
 * while the fixture tests build real bundles on disk and run the whole chain. The remaining tests
 * cover which bundles count as protected and how a zero-terminated byte buffer becomes a string.
 */
#include "systemicons/helperclient/ApplicationIdentity.h"

#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "platform/FileURL.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/SystemIconsSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
namespace S = SystemIconService;

// Each number is different, so two members swapped in the text or the hash change the result
// instead of cancelling out. The digest is 64 characters long, the length of a SHA-256 in hex.
rules::ApplicationGenerationFingerprint oneToEight() {
  rules::ApplicationGenerationFingerprint f;
  f.deviceID = 1;
  f.inode = 2;
  f.birthTimeSeconds = 3;
  f.birthTimeNanoseconds = 4;
  f.infoPlistDeviceID = 5;
  f.infoPlistInode = 6;
  f.infoPlistModificationTimeSeconds = 7;
  f.infoPlistModificationTimeNanoseconds = 8;
  f.versionMetadataSHA256 = std::string(64, 'c');
  return f;
}

TEST(ApplicationIdentityTest, CanonicalTextHasTheNineMembersSortedAndCompact) {
  // The order is alphabetical by key, not the order of assignment: birthTimeNanoseconds (4) comes
  // before birthTimeSeconds (3) because N sorts before S. Numbers carry no quotes, the digest
  // does, and a single added space would change every identifier.
  EXPECT_EQ(canonicalFingerprintText(oneToEight()),
            "{\"birthTimeNanoseconds\":4,\"birthTimeSeconds\":3,\"deviceID\":1,\"infoPlistDeviceID\":5,"
            "\"infoPlistInode\":6,\"infoPlistModificationTimeNanoseconds\":8,\"infoPlistModificationTimeSeconds\":7,"
            "\"inode\":2,\"versionMetadataSHA256\":\"" + std::string(64, 'c') + "\"}");
}

TEST(ApplicationIdentityTest, SignExtendedDeviceNumbersAreWrittenUnsignedAndNegativeTimesSigned) {
  rules::ApplicationGenerationFingerprint f = oneToEight();
  // The negative 32-bit number is widened with its sign before it becomes unsigned, giving 2^64 -
  // 2147483647 = 18446744071562067969. Casting through an unsigned 32-bit type would give
  // 2147483649 instead.
  f.deviceID = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::int32_t{-2147483647}));
  f.birthTimeSeconds = -5;
  const std::string text = canonicalFingerprintText(f);
  // The comma is part of the searched text, so the number must end there; a longer number with the
  // same leading digits does not match.
  EXPECT_NE(text.find("\"deviceID\":18446744071562067969,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"birthTimeSeconds\":-5,"), std::string::npos) << text;
}

// The identifier as Python's json module (sorted keys, compact separators) and hashlib compute it.
std::string pythonIdentifier(const rules::ApplicationGenerationFingerprint& f) {
  // Strings inside the Python dictionary use single quotes because the whole program is passed to
  // the shell in double quotes. The order of the members here is free, since sort_keys puts them
  // in order before hashing.
  const std::string fields = "{'deviceID':" + std::to_string(f.deviceID) + ",'inode':" + std::to_string(f.inode) +
                             ",'birthTimeSeconds':" + std::to_string(f.birthTimeSeconds) +
                             ",'birthTimeNanoseconds':" + std::to_string(f.birthTimeNanoseconds) +
                             ",'infoPlistDeviceID':" + std::to_string(f.infoPlistDeviceID) +
                             ",'infoPlistInode':" + std::to_string(f.infoPlistInode) +
                             ",'infoPlistModificationTimeSeconds':" + std::to_string(f.infoPlistModificationTimeSeconds) +
                             ",'infoPlistModificationTimeNanoseconds':" +
                             std::to_string(f.infoPlistModificationTimeNanoseconds) + ",'versionMetadataSHA256':'" +
                             f.versionMetadataSHA256.str() + "'}";
  // The result is compared as a whole with the C++ identifier, so commandOutput has to hand back
  // the digest without the newline that print adds. The test needs python3 on the search path.
  return commandOutput("python3 -c \"import json,hashlib; print(hashlib.sha256(json.dumps(" + fields +
                       ", sort_keys=True, separators=(',',':')).encode()).hexdigest())\"");
}

TEST(ApplicationIdentityTest, IdentifierMatchesThePythonReference) {
  // This fingerprint takes numbers to the ends of their ranges. The inode is 2^53 + 1, the first
  // whole number a double cannot hold: a JSON writer that goes through floating point would write
  // 9007199254740992 and so produce another hash.
  rules::ApplicationGenerationFingerprint big = oneToEight();
  big.deviceID = UINT64_MAX;
  big.inode = 9007199254740993ull;
  big.birthTimeSeconds = INT64_MIN;
  big.birthTimeNanoseconds = 999999999;
  big.infoPlistModificationTimeSeconds = INT64_MAX;
  big.versionMetadataSHA256 = platform::sha256Hex(std::string_view("x"));
  for (const auto& f : {oneToEight(), big}) {
    const std::string expected = pythonIdentifier(f);
    // A failed Python run shows up here as output of the wrong length, and the message prints what
    // came back, before it can be mistaken for a wrong identifier.
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_EQ(targetGenerationIdentifier(f), expected);
  }
}

// GoogleTest builds a new fixture for each test, so bundles and links made in one test's world do
// not carry over through this member. The two helpers pass the world's home and folders along and
// differ in how they refuse: resolve returns an empty optional, tgi throws
// platform::ErrorException.
class ApplicationResolutionTest : public ::testing::Test {
 protected:
  SystemIconsWorld world;
  std::optional<rules::RuleTarget> resolve(const fs::path& bundle, const std::string& identifier) {
    return resolveInstalledApplicationTarget(bundle.string(), identifier, world.home(), world.paths());
  }
  std::string tgi(const fs::path& bundle, const std::string& identifier) {
    return S::targetGenerationIdentifier(bundle.string(), identifier, world.home(), world.paths());
  }
};

TEST_F(ApplicationResolutionTest, AcceptsInstalledBundlesOnlyWithTheirExactIdentifier) {
  fs::path app = world.makeApplication(world.applications(), "Editor", "com.example.Editor");
  // Written by hand because makeApplication gives its bundles the extension .app in lower case.
  // The extension is matched without regard to case, so .APP is accepted below, but it must match
  // whole: Odd.apps is refused although it begins with .app.
  fs::path upper = world.applications() / "Shouty.APP";
  writeText(upper / "Contents" / "Info.plist", infoPlistXML("com.example.Shouty", "1", "1"));
  fs::path apps = world.applications() / "Odd.apps";
  writeText(apps / "Contents" / "Info.plist", infoPlistXML("com.example.Odd", "1", "1"));
  fs::path userApp = world.makeApplication(fs::path(world.home()) / "Applications", "Mine", "com.example.Mine");
  fs::path downloaded = world.makeApplication(fs::path(world.home()) / "Downloads", "Loose", "com.example.Loose");
  // The link lies in an allowed folder but leads to Downloads. It is refused below because the
  // place the link leads to decides, not the place of the link.
  fs::create_directory_symlink(downloaded, world.applications() / "Loose.app");

  auto target = resolve(app, "com.example.Editor");
  ASSERT_TRUE(target.has_value());
  // The target's url member holds a plain path, even though the call also accepts a file URL for
  // the same bundle, as the check after next shows.
  EXPECT_EQ(target->url, app.string());
  EXPECT_TRUE(target->applicationGenerationFingerprint.has_value());
  EXPECT_TRUE(resolveInstalledApplicationTarget(platform::fileURLString(app.string()), "com.example.Editor",
                                                world.home(), world.paths()).has_value());
  EXPECT_TRUE(resolve(upper, "com.example.Shouty").has_value());
  EXPECT_TRUE(resolve(userApp, "com.example.Mine").has_value());

  EXPECT_FALSE(resolve(apps, "com.example.Odd").has_value());
  EXPECT_FALSE(resolve(downloaded, "com.example.Loose").has_value());
  EXPECT_FALSE(resolve(world.applications() / "Loose.app", "com.example.Loose").has_value());
  EXPECT_FALSE(resolve(app, "com.example.Other").has_value());
  // Unlike the extension, the identifier is compared with regard to case.
  EXPECT_FALSE(resolve(app, "com.example.editor").has_value());
  // The path part names the installed bundle and the identifier is right, so the scheme alone
  // causes the refusal.
  EXPECT_FALSE(resolveInstalledApplicationTarget("https://example.com" + app.string(), "com.example.Editor",
                                                 world.home(), world.paths()).has_value());
  EXPECT_FALSE(resolve(world.applications() / "Missing.app", "com.example.Missing").has_value());
}

// Links are read on every call: a link retargeted between two calls gives the new bundle, or none when its new
// target lies outside the Applications folders or is gone.
TEST_F(ApplicationResolutionTest, ALinkRetargetedBetweenCallsGivesItsNewTarget) {
  // All three bundles carry the same identifier, so a result can differ only because of where the
  // link leads.
  const fs::path first = world.makeApplication(world.applications(), "First", "com.example.Linked");
  const fs::path second = world.makeApplication(fs::path(world.home()) / "Applications", "Second", "com.example.Linked");
  const fs::path loose = world.makeApplication(fs::path(world.home()) / "Downloads", "Loose", "com.example.Linked");
  const fs::path link = world.applications() / "Linked.app";
  const fs::path folderLink = world.applications() / "Folder";
  // fs::remove deletes the link itself and not the bundle behind it, and it reports no error when
  // nothing is there, which the first call relies on. It must come first, because creating a link
  // over an existing name fails.
  const auto retarget = [](const fs::path& at, const fs::path& to) {
    fs::remove(at);
    fs::create_directory_symlink(to, at);
  };

  retarget(link, first);
  auto target = resolve(link, "com.example.Linked");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->url, first.string());

  retarget(link, second);
  target = resolve(link, "com.example.Linked");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->url, second.string());

  retarget(link, loose);
  EXPECT_FALSE(resolve(link, "com.example.Linked").has_value());
  retarget(link, world.applications() / "Gone.app");
  EXPECT_FALSE(resolve(link, "com.example.Linked").has_value());

  // A linked folder on the way is read anew as well.
  retarget(folderLink, fs::path(world.home()) / "Applications");
  // Here the bundle is an ordinary folder and its parent is the link. The result still names the
  // bundle under the home folder, so links are followed in the middle of a path too.
  target = resolve(folderLink / "Second.app", "com.example.Linked");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->url, second.string());
  retarget(folderLink, fs::path(world.home()) / "Downloads");
  EXPECT_FALSE(resolve(folderLink / "Loose.app", "com.example.Linked").has_value());
}

// Below a search root an application may lie in plain folders at any depth, but never in a hidden folder, under a
// hidden name, or inside another application (whatever the case of its extension).
TEST_F(ApplicationResolutionTest, BelowARootNoHiddenComponentAndNoEnclosingApplication) {
  const fs::path home = world.home();
  // Each row gives a folder, a bundle name without its extension, and the expected answer.
  // Outer.app and Suite.app count as enclosing applications by name alone, as no row gives them an
  // Info.plist. Folder.apps is a plain folder, so the bundle inside it resolves.
  const struct {
    fs::path folder;
    const char* name;
    bool resolves;
  } cases[] = {
      {world.applications() / "Utilities", "Tool", true},
      {world.applications() / "A" / "B" / "C", "Deep", true},
      {home / "Applications" / "Games", "Game", true},
      {world.applications() / ".Hidden", "Tool", false},
      {home / "Applications" / ".cache" / "Sub", "Game", false},
      {world.applications(), ".Dotted", false},
      {world.applications() / "Outer.app" / "Contents" / "Applications", "Inner", false},
      {world.applications() / "Shouty.APP" / "Contents", "Inner", false},
      {home / "Applications" / "Suite.app", "Part", false},
      {world.applications() / "Folder.apps", "Kept", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    // All rows share one world, so each bundle gets an identifier of its own, from Placed0
    // upwards, and cannot be confused with a bundle left by an earlier row.
    const std::string identifier = "com.example.Placed" + std::to_string(index++);
    const fs::path bundle = world.makeApplication(c.folder, c.name, identifier);
    const auto target = resolve(bundle, identifier);
    EXPECT_EQ(target.has_value(), c.resolves) << bundle;
    if (target) {
      EXPECT_EQ(target->url, bundle.string());
    }
  }
}

// The search roots come from the home directory and the platform's folders of each call: a call with another
// home or other folders than the call before it is answered from its own roots, never from the earlier ones.
TEST_F(ApplicationResolutionTest, EachCallTestsTheRootsOfItsOwnHomeAndFolders) {
  const SystemIconsWorld other;
  const fs::path otherHome = other.home();
  const fs::path mine = world.makeApplication(fs::path(world.home()) / "Applications", "Mine", "com.example.Mine");
  const fs::path theirs = world.makeApplication(otherHome / "Applications", "Theirs", "com.example.Theirs");
  const fs::path system = world.makeApplication(other.applications(), "Shared", "com.example.Shared");
  // The order of the rows matters. The third and fourth swap the homes of the first two, and the
  // fifth repeats the first after them, so an answer or root kept from an earlier call would show.
  // The sixth and seventh differ only in the platform folders. Rows hold pointers to those
  // folders, so both worlds must outlive the table.
  const struct {
    fs::path bundle;
    const char* identifier;
    std::string home;
    const platform::Paths* paths;
    bool resolves;
  } calls[] = {
      {mine, "com.example.Mine", world.home(), &world.paths(), true},
      {theirs, "com.example.Theirs", otherHome.string(), &world.paths(), true},
      {mine, "com.example.Mine", otherHome.string(), &world.paths(), false},
      {theirs, "com.example.Theirs", world.home(), &world.paths(), false},
      {mine, "com.example.Mine", world.home(), &world.paths(), true},
      {system, "com.example.Shared", world.home(), &other.paths(), true},
      {system, "com.example.Shared", world.home(), &world.paths(), false},
      {system, "com.example.Shared", otherHome.string(), &other.paths(), true},
  };
  int index = 0;
  for (const auto& c : calls) {
    const auto target = resolveInstalledApplicationTarget(c.bundle.string(), c.identifier, c.home, *c.paths);
    // The index tells apart rows that use the same bundle, such as the first and the fifth.
    EXPECT_EQ(target.has_value(), c.resolves) << "call " << index << ": " << c.bundle << " for " << c.home;
    if (target) {
      EXPECT_EQ(target->url, c.bundle.string());
    }
    ++index;
  }
}

// The browser is accepted at its system-volume locations, outside every search root, under its own identifier
// only.
TEST_F(ApplicationResolutionTest, TheBrowsersSystemVolumeCopyResolvesOnlyUnderItsIdentifier) {
  // The last two rows each break one half of the rule: the third has the right location with
  // another identifier, the fourth the right identifier under another bundle name. The Info.plist
  // written for each row holds the identifier asked for, so a mismatch there is not what causes
  // the refusal.
  const struct {
    const char* location;
    const char* identifier;
    bool resolves;
  } cases[] = {
      {"/System/Cryptexes/App/System/Applications/Safari.app", "com.apple.Safari", true},
      {"/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app", "com.apple.Safari", true},
      {"/System/Cryptexes/App/System/Applications/Safari.app", "com.example.Browser", false},
      {"/System/Cryptexes/App/System/Applications/Other.app", "com.apple.Safari", false},
  };
  for (const auto& c : cases) {
    const fs::path bundle = world.paths().resolve(c.location);
    // The first and third rows use the same location, so each starts from an empty place and
    // cleans up after itself.
    fs::remove_all(bundle);
    writeText(bundle / "Contents" / "Info.plist", infoPlistXML(c.identifier, "1", "1"));
    const auto target = resolve(bundle, c.identifier);
    EXPECT_EQ(target.has_value(), c.resolves) << c.location << " " << c.identifier;
    if (target) {
      EXPECT_EQ(target->url, bundle.string());
    }
    fs::remove_all(bundle);
  }
}

// The Finder-layer executor proves an application unchanged by its target generation identifier: the live
// environment computes it through the installed-application identity (an application outside the Applications
// folders has none, and its ticket is refused before anything is written).
TEST_F(ApplicationResolutionTest, TheLiveFinderLayerExecutorComputesTheIdentifierThroughTheIdentity) {
  const auto environment = ApplicationFinderLayerMutationExecutor::defaultEnvironment();
  ASSERT_TRUE(environment->generations);
  const fs::path loose = world.makeApplication(fs::path(world.home()) / "Downloads", "Loose", "com.example.Loose");
  try {
    environment->generations->generationIdentifier(loose.string(), "com.example.Loose");
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // cannot swallow it. Without it, a call that returned normally would pass unnoticed.
    FAIL() << "an application outside the Applications folders has no target generation identifier";
  } catch (const platform::ErrorException& e) {
    EXPECT_EQ(e.error().description, kNotInstalledApplicationMessage);
  }
}

TEST_F(ApplicationResolutionTest, IdentifierFollowsTheBundleGenerationNotItsPath) {
  fs::path app = world.makeApplication(world.applications(), "Editor", "com.example.Editor", "10", "1.0");
  const std::string first = tgi(app, "com.example.Editor");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(tgi(app, "com.example.Editor"), first);

  fs::path moved = world.applications() / "Renamed.app";
  // A rename on the same volume keeps the inode and birth time of the folder and leaves Info.plist
  // untouched, so the identifier must stay the same.
  fs::rename(app, moved);
  EXPECT_EQ(tgi(moved, "com.example.Editor"), first);

  fs::path copy = fs::path(world.home()) / "Applications" / "Editor.app";
  // The copy has the same contents, but its folder and Info.plist are new files with other inodes,
  // which is enough to change the identifier.
  fs::copy(moved, copy, fs::copy_options::recursive);
  EXPECT_NE(tgi(copy, "com.example.Editor"), first);

  // A new Info.plist (new inode) with only the short version changed.
  fs::path plist = moved / "Contents" / "Info.plist";
  fs::remove(plist);
  writeText(plist, infoPlistXML("com.example.Editor", "10", "1.1"));
  EXPECT_NE(tgi(moved, "com.example.Editor"), first);
}

TEST_F(ApplicationResolutionTest, VersionMetadataOfABundleWithoutVersionsIsSixteenZeroBytes) {
  fs::path app = world.makeApplication(world.applications(), "Bare", "com.example.Bare", std::nullopt, std::nullopt);
  auto target = resolve(app, "com.example.Bare");
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(target && target->applicationGenerationFingerprint);
  // The hash is taken over raw zero bytes, not over an empty input or the character 0, so a bundle
  // without versions still has a fixed, well-formed digest.
  EXPECT_EQ(target->applicationGenerationFingerprint->versionMetadataSHA256.str(),
            platform::sha256Hex(platform::ByteView(platform::Bytes(16, 0))));
  // Asking for the identifier directly and hashing the fingerprint of a resolved target must
  // agree, since both describe the same bundle.
  EXPECT_EQ(tgi(app, "com.example.Bare"), targetGenerationIdentifier(*target->applicationGenerationFingerprint));
}

TEST_F(ApplicationResolutionTest, IdentifierOfAnApplicationOutsideTheFoldersFailsWithTheSystemIconError) {
  fs::path downloaded = world.makeApplication(fs::path(world.home()) / "Downloads", "Loose", "com.example.Loose");
  try {
    tgi(downloaded, "com.example.Loose");
    FAIL() << "no error";
  } catch (const platform::ErrorException& e) {
    // Domain, code and the full wording are all compared, so even a change of punctuation in the
    // message fails here.
    EXPECT_EQ(e.error().domain, "orvex.Quillet.SystemIcons");
    EXPECT_EQ(e.error().code, 1);
    EXPECT_EQ(e.error().description,
              "The target is not an installed application with the expected bundle identifier in a supported "
              "Applications folder.");
  }
}

TEST_F(ApplicationResolutionTest, ProtectedBundlesAreTheBrowserTheSystemFoldersAndUnwritableOnes) {
  const platform::Paths& paths = world.paths();
  fs::path app = world.makeApplication(world.applications(), "Editor", "com.example.Editor");
  EXPECT_TRUE(S::isProtectedApplicationBundle((world.applications() / "Safari.app").string(), paths));
  EXPECT_TRUE(S::isProtectedApplicationBundle((paths.systemApplications() / "Mail.app").string(), paths));
  EXPECT_TRUE(S::isProtectedApplicationBundle(paths.resolve("/System/Library/CoreServices/Finder.app").string(), paths));
  // A path without the .app extension is not protected even inside the system folder, so the
  // folder alone does not decide.
  EXPECT_FALSE(S::isProtectedApplicationBundle((paths.systemApplications() / "Notes").string(), paths));
  EXPECT_FALSE(S::isProtectedApplicationBundle(app.string(), paths));
  // A bundle that does not exist cannot be written.
  EXPECT_TRUE(S::isProtectedApplicationBundle((world.applications() / "Gone.app").string(), paths));
}

TEST(ApplicationIdentityTest, CStringFromBufferStopsAtTheZeroByteAndRepairsBadUTF8) {
  // Reading ends at the first zero byte, so the x after it is dropped.
  EXPECT_EQ(S::cStringFromBuffer(platform::Bytes{'/', 't', 'm', 'p', 0, 'x', 0}), "/tmp");
  // The byte 0xff cannot occur in valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8. The
  // literal is split because b is a hex digit and would otherwise be read as part of the last
  // escape.
  EXPECT_EQ(S::cStringFromBuffer(platform::Bytes{'a', 0xff, 'b', 0}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(S::cStringFromBuffer(platform::Bytes{0}), "");
}

}  // namespace
}  // namespace quillet::systemicons

