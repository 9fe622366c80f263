#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Spotlight.h"
#include "rules/IconTargetClassifier.h"
#include "rules/SpotlightQuery.h"
#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;
using Kind = RuleTargetClassificationError::Kind;

template <class F>
std::optional<Kind> failureKind(F&& f) {
  try {
    f();
  } catch (const RuleTargetClassificationError& error) {
    return error.kind();
  }
  return std::nullopt;
}

class ClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
    classifier.homeDirectory = home().string();
    classifier.rolePaths = {{home().string(), FolderRole::home}, {(home() / "Desktop").string(), FolderRole::desktop}};
    classifier.installedApplicationSearchRoots = {(dir.path() / "System").string(), (dir.path() / "Applications").string(),
                                                  (home() / "Applications").string()};
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path apps() const { return dir.path() / "Applications"; }
  RuleTarget classify(const fs::path& path, bool allowsApps = true) const {
    return classifier.classify(path.string(), {}, allowsApps);
  }

  TemporaryDirectory dir;
  IconTargetClassifier classifier;
};

TEST_F(ClassifierTest, RefusesWhatIsNotAPlainFileOrFolder) {
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "Thing.bundle");
  fs::create_directories(dir.path() / "Other.APP");
  EXPECT_EQ(failureKind([&] { classifier.classify("https://example.com/x", {}, true); }), Kind::invalidURL);
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "missing"); }), Kind::missingItem);
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "link"); }), Kind::symbolicLink);
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "fifo"); }), Kind::unsupportedItem);
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "Thing.bundle"); }), Kind::package);
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "Other.APP", false); }), Kind::package);
  // Treated as an application when allowed: no Contents folder is a missing item.
  EXPECT_EQ(failureKind([&] { classify(dir.path() / "Other.APP", true); }), Kind::missingItem);
}

TEST_F(ClassifierTest, FoldersGetNamesAndRoles) {
  fs::create_directories(home() / "Desktop");
  fs::create_directories(dir.path() / "elsewhere" / "Desktop");
  fs::create_directories(dir.path() / "  \xC3\x89t\xC3\xA9 Photos ");
  RuleTarget desktop = classify(home() / "Desktop");
  EXPECT_EQ(std::get<RuleTargetKind::Folder>(desktop.kind.value).role, FolderRole::desktop);
  RuleTarget viaDots = classifier.classify(home().string() + "/./x/../Desktop/", {}, false);
  EXPECT_EQ(std::get<RuleTargetKind::Folder>(viaDots.kind.value).role, FolderRole::desktop);
  EXPECT_EQ(viaDots.url, (home() / "Desktop").string());
  EXPECT_EQ(viaDots.identity, desktop.identity);
  EXPECT_FALSE(std::get<RuleTargetKind::Folder>(classify(dir.path() / "elsewhere" / "Desktop").kind.value).role);
  RuleTarget accented = classify(dir.path() / "  \xC3\x89t\xC3\xA9 Photos ");
  EXPECT_EQ(std::get<RuleTargetKind::Folder>(accented.kind.value).normalizedName, "ete photos");
  const auto& fsIdentity = std::get<RuleTargetIdentity::FileSystem>(accented.identity.value);
  EXPECT_EQ(fsIdentity.fileType, 16384u);
  EXPECT_FALSE(accented.applicationGenerationFingerprint);
}

TEST_F(ClassifierTest, FilesGetTypeExtensionAndIdentity) {
  writeFile(dir.path() / "Picture.PNG", "x");
  writeFile(dir.path() / "README", "x");
  UUIDSet scope = {uuid("0000000A-0000-0000-0000-000000000000")};
  RuleTarget png = classifier.classify((dir.path() / "Picture.PNG").string(), scope, false);
  const auto& file = std::get<RuleTargetKind::File>(png.kind.value);
  EXPECT_EQ(file.filenameExtension, "png");
  EXPECT_EQ(file.contentTypeIdentifier, Text("public.png"));
  EXPECT_EQ(png.scopeIDs, scope);
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "Picture.PNG").c_str(), &st), 0);
  const auto& identity = std::get<RuleTargetIdentity::FileSystem>(png.identity.value);
  EXPECT_EQ(identity.inode, st.st_ino);
  EXPECT_EQ(identity.deviceID, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(identity.fileType, 32768u);
  EXPECT_EQ(std::get<RuleTargetKind::File>(classify(dir.path() / "README").kind.value).filenameExtension, "");
  // A file URL is accepted like a path.
  EXPECT_EQ(classifier.classify("file://" + (dir.path() / "Picture.PNG").string(), scope, false), png);
}

TEST_F(ClassifierTest, ApplicationsFromXMLAndBinaryPropertyLists) {
  for (const char* format : {"xml", "binary"}) {
    fs::path bundle = makeBundle(apps(), std::string("Editor-") + format + ".app",
                                 R"({"CFBundleIdentifier":"com.example.Editor","CFBundleDisplayName":" Editor ",
                                     "CFBundleVersion":"1","CFBundleShortVersionString":"1.0"})", format);
    RuleTarget target = classify(bundle);
    EXPECT_EQ(target.identity, RuleTargetIdentity::application("com.example.Editor")) << format;
    const auto* kind = target.kind.application();
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->displayName, " Editor ");
    ASSERT_TRUE(target.applicationGenerationFingerprint);
    EXPECT_TRUE(target.applicationGenerationFingerprint->isValid());
    struct stat st {};
    ASSERT_EQ(::lstat(bundle.c_str(), &st), 0);
    EXPECT_EQ(target.applicationGenerationFingerprint->inode, st.st_ino);
    ASSERT_EQ(::lstat((bundle / "Contents/Info.plist").c_str(), &st), 0);
    EXPECT_EQ(target.applicationGenerationFingerprint->infoPlistInode, st.st_ino);
    EXPECT_EQ(target.applicationGenerationFingerprint->infoPlistModificationTimeNanoseconds, st.st_mtim.tv_nsec);
    EXPECT_EQ(target.applicationGenerationFingerprint->versionMetadataSHA256, versionMetadataSHA256("1", "1.0"));
  }
}

TEST_F(ClassifierTest, DisplayNamesAndUserFacingFlags) {
  struct Case {
    const char* json;
    const char* displayName;
    bool userFacing;
  };
  const std::vector<Case> cases = {
      {R"({"CFBundleIdentifier":"a.b","CFBundleDisplayName":5,"CFBundleName":"Named"})", "Named", true},
      {R"({"CFBundleIdentifier":"a.b","CFBundleDisplayName":"   ","CFBundleName":"Named"})", "Named", true},
      {R"({"CFBundleIdentifier":"a.b","CFBundleName":""})", "Case", true},
      {R"({"CFBundleIdentifier":"a.b","LSUIElement":"YES"})", "Case", false},
      {R"({"CFBundleIdentifier":"a.b","LSUIElement":"maybe"})", "Case", true},
      {R"({"CFBundleIdentifier":"a.b","LSUIElement":1})", "Case", false},
      {R"({"CFBundleIdentifier":"a.b","LSBackgroundOnly":true,"LSUIElement":false})", "Case", false},
      {R"({"CFBundleIdentifier":"a.b","LSUIElement":"True"})", "Case", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path bundle = makeBundle(dir.path() / std::to_string(n++), "Case.app", c.json);
    RuleTarget target = classify(bundle);
    EXPECT_EQ(target.kind.application()->displayName, c.displayName) << c.json;
    EXPECT_EQ(classifier.classifyApplication(bundle.string(), {}).has_value(), c.userFacing) << c.json;
  }
}

TEST_F(ClassifierTest, InvalidMetadataAndIdentifiers) {
  struct Case {
    std::string json;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {R"({"CFBundleName":"x"})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":"a..b"})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":".a"})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":"a."})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":"a b"})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":")" + std::string(256, 'a') + R"("})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":7})", Kind::missingBundleIdentifier},
      {R"({"CFBundleIdentifier":"a.b","CFBundleVersion":1})", Kind::invalidBundleMetadata},
      {R"({"CFBundleIdentifier":"a.b","CFBundleShortVersionString":")" + std::string(1025, '1') + R"("})", Kind::invalidBundleMetadata},
      {R"({"CFBundleIdentifier":"a.b","CFBundleVersion":"1\u0007"})", Kind::invalidBundleMetadata},
      {R"(["CFBundleIdentifier"])", Kind::invalidBundleMetadata},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path bundle = makeBundle(dir.path() / std::to_string(n++), "Bad.app", c.json, "binary");
    EXPECT_EQ(failureKind([&] { classify(bundle); }), c.kind) << c.json;
  }
  fs::path ok = makeBundle(dir.path() / "ok", "Ok.app", R"({"CFBundleIdentifier":")" + std::string(255, 'a') + R"("})");
  EXPECT_NO_THROW(classify(ok));
  fs::path garbage = dir.path() / "garbage" / "G.app";
  writeFile(garbage / "Contents" / "Info.plist", "not a property list");
  EXPECT_EQ(failureKind([&] { classify(garbage); }), Kind::invalidBundleMetadata);
  fs::path contentsFile = dir.path() / "cf" / "C.app";
  writeFile(contentsFile / "Contents", "file");
  EXPECT_EQ(failureKind([&] { classify(contentsFile); }), Kind::invalidBundleMetadata);
  fs::path linkedPlist = dir.path() / "lp" / "L.app";
  fs::create_directories(linkedPlist / "Contents");
  fs::create_symlink(ok / "Contents" / "Info.plist", linkedPlist / "Contents" / "Info.plist");
  EXPECT_EQ(failureKind([&] { classify(linkedPlist); }), Kind::symbolicLink);
}

TEST_F(ClassifierTest, InfoPlistSizeLimitIsExactlyOneMebibyte) {
  for (const char* format : {"xml", "binary"}) {
    fs::path exact = dir.path() / format / "Exact.app";
    writeInfoPlist(exact / "Contents/Info.plist", R"({"CFBundleIdentifier":"a.b"})", format, 1048576);
    ASSERT_EQ(fs::file_size(exact / "Contents/Info.plist"), 1048576u);
    EXPECT_NO_THROW(classify(exact)) << format;
    fs::path over = dir.path() / format / "Over.app";
    writeInfoPlist(over / "Contents/Info.plist", R"({"CFBundleIdentifier":"a.b"})", format, 1048577);
    EXPECT_EQ(failureKind([&] { classify(over); }), Kind::oversizedBundleMetadata) << format;
    platform::Bytes bytes = platform::bytesFromString(readFile(over / "Contents/Info.plist"));
    EXPECT_EQ(failureKind([&] { parseApplicationInfoPlist(bytes); }), Kind::oversizedBundleMetadata);
  }
}

TEST_F(ClassifierTest, ChangesDuringTheReadAreDetected) {
  fs::path bundle = makeBundle(apps(), "Moving.app", R"({"CFBundleIdentifier":"a.b"})");
  fs::path plist = bundle / "Contents/Info.plist";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"replaced Info.plist", [&] {
         writeFile(bundle / "Contents/new.plist", readFile(plist));
         fs::rename(bundle / "Contents/new.plist", plist);
       }},
      {"touched Info.plist", [&] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(::utimensat(AT_FDCWD, plist.c_str(), times, 0), 0);
       }},
      {"grown Info.plist", [&] { std::ofstream(plist, std::ios::app) << " "; }},
      {"replaced Contents", [&] {
         fs::create_directories(bundle / "Contents2");
         fs::copy_file(plist, bundle / "Contents2/Info.plist");
         fs::rename(bundle / "Contents", bundle / "Old");
         fs::rename(bundle / "Contents2", bundle / "Contents");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle);
    makeBundle(apps(), "Moving.app", R"({"CFBundleIdentifier":"a.b"})");
    IconTargetClassifier observed = classifier;
    int calls = 0;
    observed.infoPlistDidRead = [&](const std::string& path) {
      ++calls;
      EXPECT_EQ(path, plist.string());
      c.change();
    };
    EXPECT_EQ(failureKind([&] { observed.classify(bundle.string(), {}, true); }), Kind::bundleChangedDuringRead) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
  }
  // An observer that fails stops the classification with its own error.
  IconTargetClassifier failing = classifier;
  failing.infoPlistDidRead = [](const std::string&) { throw std::runtime_error("observer"); };
  EXPECT_THROW(failing.classify(bundle.string(), {}, true), std::runtime_error);
}

TEST(VersionMetadataTest, CanonicalBytesAreLengthPrefixed) {
  const std::uint8_t expected[] = {0, 0, 0, 0, 0, 0, 0, 1, '1', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(versionMetadataSHA256("1", std::nullopt), platform::sha256Hex(platform::ByteView(expected, sizeof expected)));
  EXPECT_EQ(versionMetadataSHA256("1", "2"), versionMetadataSHA256("1", "2"));
  EXPECT_NE(versionMetadataSHA256("1", "2"), versionMetadataSHA256("2", "1"));
  EXPECT_NE(versionMetadataSHA256("1", std::nullopt), versionMetadataSHA256(std::nullopt, "1"));
  EXPECT_EQ(versionMetadataSHA256(std::nullopt, std::nullopt), versionMetadataSHA256("", ""));
}

TEST_F(ClassifierTest, ApplicationGenerationChecksTheIdentifier) {
  fs::create_directories(dir.path() / "plain");
  fs::path bundle = makeBundle(apps(), "Gen.app", R"({"CFBundleIdentifier":"com.example.Gen","CFBundleVersion":"3"})");
  EXPECT_EQ(failureKind([&] { classifier.applicationGeneration((dir.path() / "plain").string(), std::nullopt); }),
            Kind::unsupportedItem);
  EXPECT_EQ(failureKind([&] { classifier.applicationGeneration(bundle.string(), std::string("com.example.gen")); }),
            Kind::bundleIdentifierMismatch);
  auto [identifier, fingerprint] = classifier.applicationGeneration(bundle.string(), std::string("com.example.Gen"));
  EXPECT_EQ(identifier, "com.example.Gen");
  EXPECT_EQ(fingerprint.versionMetadataSHA256, versionMetadataSHA256("3", std::nullopt));
}

TEST(SearchRootPlacementTest, PlacementsAmongRoots) {
  const std::vector<std::string> roots = {"/S/Applications", "/S/CoreServices", "/Applications", "/home/u/Applications"};
  const std::vector<std::string> safari = {"/Cryptexes/App/Safari.app"};
  struct Case {
    const char* path;
    std::optional<std::string> identifier;
    std::optional<SearchRootPlacement> placement;
  };
  const std::vector<Case> cases = {
      {"/Applications/A.app", std::nullopt, SearchRootPlacement{2, 1}},
      {"/Applications/Utilities/A.app", std::nullopt, SearchRootPlacement{2, 2}},
      {"/Applications/Outer.app/Contents/Inner.app", std::nullopt, std::nullopt},
      {"/Applications/.hidden/A.app", std::nullopt, std::nullopt},
      {"/Applications", std::nullopt, std::nullopt},
      {"/home/u/Applications/x/../A.app", std::nullopt, SearchRootPlacement{3, 1}},
      {"/elsewhere/A.app", std::nullopt, std::nullopt},
      {"/Cryptexes/App/Safari.app", std::string("com.apple.Safari"), SearchRootPlacement{-1, 1}},
      {"/Cryptexes/App/Safari.app", std::string("com.apple.safari"), std::nullopt},
      {"/Cryptexes/App/Safari.app", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(searchRootPlacement(c.path, c.identifier, roots, safari), c.placement) << c.path;
}

TEST_F(ClassifierTest, InstalledApplicationsAreRankedByRootPrimaryDepthAndPath) {
  fs::path system = makeBundle(dir.path() / "System", "Dup.app", R"({"CFBundleIdentifier":"com.dup"})");
  fs::path global = makeBundle(apps(), "Dup.app", R"({"CFBundleIdentifier":"com.dup"})");
  fs::path user = makeBundle(home() / "Applications", "Dup.app", R"({"CFBundleIdentifier":"com.dup"})");
  fs::path shallow = makeBundle(apps(), "Shallow.app", R"({"CFBundleIdentifier":"com.two"})");
  fs::path deep = makeBundle(apps() / "Sub", "Deep.app", R"({"CFBundleIdentifier":"com.two"})");
  IconTargetClassifier c = classifier;
  c.primaryInstalledApplicationURLResolver = [&](const std::string& id) -> std::optional<std::string> {
    return id == "com.two" ? deep.string() : user.string();
  };
  c.installedApplicationURLCandidatesResolver = [&](const std::string& id) {
    return id == "com.two" ? std::vector<std::string>{shallow.string(), deep.string()}
                           : std::vector<std::string>{user.string(), global.string()};
  };
  c.installedApplicationSearchRoots = {apps().string(), (home() / "Applications").string()};
  EXPECT_EQ(c.installedApplicationTarget("com.dup", true)->url, global.string());  // root 0 before root 1
  EXPECT_EQ(c.installedApplicationTarget("com.two", true)->url, deep.string());    // primary before shallower
  c.primaryInstalledApplicationURLResolver = nullptr;
  EXPECT_EQ(c.installedApplicationTarget("com.two", true)->url, shallow.string());  // shallower first
  EXPECT_FALSE(c.installedApplicationTarget("com bad", true));
}

TEST_F(ClassifierTest, InstalledApplicationFallbackFailuresAndUserFacing) {
  fs::path outside = makeBundle(dir.path() / "outside", "Out.app", R"({"CFBundleIdentifier":"com.out"})");
  fs::path inside = makeBundle(apps(), "In.app", R"({"CFBundleIdentifier":"com.out"})");
  fs::path agent = makeBundle(apps(), "Agent.app", R"({"CFBundleIdentifier":"com.agent","LSUIElement":true})");
  fs::path big = apps() / "Big.app";
  writeInfoPlist(big / "Contents/Info.plist", R"({"CFBundleIdentifier":"com.big"})", "xml", 1048577);
  IconTargetClassifier c = classifier;
  int fallbackCalls = 0;
  c.installedApplicationURLCandidatesResolver = [&](const std::string& id) {
    if (id == "com.out") return std::vector<std::string>{outside.string()};
    if (id == "com.big") return std::vector<std::string>{big.string()};
    if (id == "com.agent") return std::vector<std::string>{agent.string()};
    return std::vector<std::string>{};
  };
  platform::spotlight::StaticIndex index({
      platform::spotlight::Item{{{platform::spotlight::kPath, outside.string()},
                                 {platform::spotlight::kContentType, platform::spotlight::kApplicationBundleType},
                                 {platform::spotlight::kBundleIdentifier, "com.out"}}},
      platform::spotlight::Item{{{platform::spotlight::kPath, inside.string()},
                                 {platform::spotlight::kContentType, platform::spotlight::kApplicationBundleType},
                                 {platform::spotlight::kBundleIdentifier, "com.out"}}},
  });
  c.fallbackInstalledApplicationURLResolver = [&](const std::string& id) {
    ++fallbackCalls;
    return spotlightApplicationQuery(id, index);
  };
  // Only copies outside the roots: the fallback is asked, and its eligible result wins.
  EXPECT_EQ(c.installedApplicationTarget("com.out", true)->url, inside.string());
  EXPECT_EQ(fallbackCalls, 1);
  // An eligible but unreadable copy: its error, and no fallback.
  EXPECT_EQ(failureKind([&] { c.installedApplicationTarget("com.big", true); }), Kind::oversizedBundleMetadata);
  EXPECT_EQ(fallbackCalls, 1);
  // Not user-facing: no target and no error when only user-facing copies count.
  EXPECT_FALSE(c.installedApplicationTarget("com.agent", false));
  EXPECT_TRUE(c.installedApplicationTarget("com.agent", true));
  // Nothing anywhere.
  EXPECT_FALSE(c.installedApplicationTarget("com.none", true));
}

TEST(SpotlightQueryTest, QueryTextIsEscapedAndInvalidIdentifiersAreRefused) {
  EXPECT_EQ(spotlightApplicationQueryText("com.a"),
            R"(kMDItemContentType == "com.apple.application-bundle" && kMDItemCFBundleIdentifier == "com.a")");
  EXPECT_EQ(spotlightApplicationQueryText(R"(a"b\c)"),
            R"(kMDItemContentType == "com.apple.application-bundle" && kMDItemCFBundleIdentifier == "a\"b\\c")");
  platform::spotlight::StaticIndex index({platform::spotlight::Item{{{platform::spotlight::kPath, "/x.app"},
                                                                     {platform::spotlight::kBundleIdentifier, "a\"b"}}}});
  EXPECT_TRUE(spotlightApplicationQuery("a\"b", index).empty());
  std::vector<platform::spotlight::Item> many;
  for (int i = 0; i < 20; ++i)
    many.push_back({{{platform::spotlight::kPath, "/A" + std::to_string(i) + ".app"},
                     {platform::spotlight::kContentType, platform::spotlight::kApplicationBundleType},
                     {platform::spotlight::kBundleIdentifier, "com.many"}}});
  many.push_back({{{platform::spotlight::kPath, "relative.app"},
                   {platform::spotlight::kContentType, platform::spotlight::kApplicationBundleType},
                   {platform::spotlight::kBundleIdentifier, "com.rel"}}});
  platform::spotlight::StaticIndex big(many);
  auto results = spotlightApplicationQuery("com.many", big);
  ASSERT_EQ(results.size(), 16u);
  EXPECT_EQ(results.front(), "/A0.app");
  EXPECT_TRUE(spotlightApplicationQuery("com.rel", big).empty());
}

TEST_F(ClassifierTest, StandardConfigurationMapsSystemFoldersBelowThePlatformRoot) {
  platform::Paths paths(dir.path() / "root", dir.path() / "userlib");
  IconTargetClassifier standard = IconTargetClassifier::standard(paths);
  ASSERT_EQ(standard.installedApplicationSearchRoots.size(), 4u);
  EXPECT_EQ(standard.installedApplicationSearchRoots[0], (dir.path() / "root/System/Applications").string());
  EXPECT_EQ(standard.installedApplicationSearchRoots[2], (dir.path() / "root/Applications").string());
  EXPECT_EQ(standard.rolePaths.at((dir.path() / "root/Applications").string()), FolderRole::applications);
  fs::path bundle = makeBundle(dir.path() / "root/Applications", "Found.app", R"({"CFBundleIdentifier":"com.found"})");
  // Nothing answers the workspace lookups here; the Spotlight stand-in finds the bundle.
  auto target = standard.installedApplicationTarget("com.found", false);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->url, bundle.string());
}

// The fallback lookup of the standard configuration also reaches the browser's system-volume copy, which lies
// outside every search root.
TEST_F(ClassifierTest, StandardFallbackFindsTheBrowsersSystemVolumeCopy) {
  platform::Paths paths(dir.path() / "root", dir.path() / "userlib");
  const IconTargetClassifier standard = IconTargetClassifier::standard(paths);
  const fs::path folder = dir.path() / "root/System/Cryptexes/App/System/Applications";
  const fs::path bundle = makeBundle(folder, "Safari.app", R"({"CFBundleIdentifier":"com.apple.Safari"})");
  auto target = standard.installedApplicationTarget("com.apple.Safari", false);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->url, bundle.string());
}

}  // namespace
}  // namespace quillet::rules
