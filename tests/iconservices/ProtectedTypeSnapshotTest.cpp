/*
 * Tests the protected-type snapshot from its file format to its life in the cache. The first tests
 * feed edited property lists and stored fuzz seeds straight to the reader with a fixed key,
 * candidate set and time. Those built on the fixture set up a simulated world of types,
 * applications and icon sources, change it, and check what gets built, written, reloaded or
 * reused. A snapshot belongs to one database identity and one list of image descriptors, so a test
 * that changes the database must fetch the identity again before asking for a match. The last test
 * covers the fingerprint of the icon index file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "BridgeTestSupport.h"
#include "platform/PropertyList.h"

namespace quillet::iconservices::test {
namespace {

namespace plist = platform::plist;
using detail::KavroProtectedTypeSnapshot;

// The reader takes the time as an argument, so the age limits can be tested to the second without
// touching the clock.
constexpr double kNow = 800000000.0;
const std::string kKey = "ABCDEF00-0000-4000-8000-000000000001:7|16x16,32x32";
const std::set<std::string> kCandidates = {"public.item", "public.folder"};

// Each case below edits a fresh copy of this document. It has to load unchanged, or a refusal
// would say nothing about the edit.
plist::Dictionary validDocument() {
  return plist::Dictionary{
      {"version", plist::Value(std::int64_t{1})},
      {"cacheKey", plist::Value(kKey)},
      {"builtAt", plist::Value(kNow - 10)},
      {"protectedFileTypeIdentifiers", plist::Value(plist::Array{plist::Value("public.folder"), plist::Value("public.item")})},
      {"protectedIconIdentities", plist::Value(plist::Array{plist::Value("11111111-1111-4111-8111-111111111111")})},
      {"protectedDirectProviderApplicationIdentities",
       plist::Value(plist::Array{plist::Value("22222222-2222-4222-8222-222222222222")})},
      {"protectedUnaddressableProviderOutputUUIDs", plist::Value(plist::Array{})},
      {"someFutureKey", plist::Value("ignored")},
  };
}

// Goes through real binary bytes, so a case tests what the reader makes of a file and not of a
// dictionary in memory. The result is null when the document is refused.
std::shared_ptr<KavroProtectedTypeSnapshot> parse(const plist::Dictionary& document) {
  const platform::Bytes bytes = plist::serialize(plist::Value(document), plist::Format::binary);
  return detail::parseProtectedTypeSnapshot(bytes, kKey, kCandidates, kNow);
}

TEST(ProtectedTypeSnapshotFile, AValidFileLoadsAndEveryRuleRefusesItsFault) {
  auto loaded = parse(validDocument());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cacheKey, kKey);
  EXPECT_EQ(loaded->protectedFileTypeIdentifiers, kCandidates);
  EXPECT_TRUE(loaded->protectedUnaddressableProviderOutputUUIDs.empty());
  EXPECT_EQ(loaded->builtAt, kNow - 10);

  // One edit to the valid document and whether the result must still load. Limits come as a pair
  // of cases, one on the boundary and one just past it.
  struct Case {
    const char* name;
    std::function<void(plist::Dictionary&)> change;
    bool loads;
  };
  // Two of the cases capture this string by reference, so it has to be declared before them and
  // outlive the loop. It has 1025 characters, and dropping the first gives the longest entry
  // allowed.
  const std::string longEntry(1025, 'x');
  const Case cases[] = {
      {"version 2", [](auto& d) { d["version"] = plist::Value(std::int64_t{2}); }, false},
      {"version as text", [](auto& d) { d["version"] = plist::Value("1"); }, false},
      {"version as a real 1", [](auto& d) { d["version"] = plist::Value(1.0); }, true},
      {"no version", [](auto& d) { d.erase("version"); }, false},
      {"another generation's key", [](auto& d) { d["cacheKey"] = plist::Value("ABCDEF00-0000-4000-8000-000000000001:8|16x16,32x32"); }, false},
      {"builtAt 61 seconds ahead", [](auto& d) { d["builtAt"] = plist::Value(kNow + 61); }, false},
      {"builtAt 60 seconds ahead", [](auto& d) { d["builtAt"] = plist::Value(kNow + 60); }, true},
      {"builtAt 604801 seconds old", [](auto& d) { d["builtAt"] = plist::Value(kNow - 604801); }, false},
      {"builtAt 604800 seconds old", [](auto& d) { d["builtAt"] = plist::Value(kNow - 604800); }, true},
      {"builtAt 0", [](auto& d) { d["builtAt"] = plist::Value(0.0); }, false},
      {"builtAt as text", [](auto& d) { d["builtAt"] = plist::Value("800000000"); }, false},
      {"one candidate missing",
       [](auto& d) { d["protectedFileTypeIdentifiers"] = plist::Value(plist::Array{plist::Value("public.item")}); }, false},
      {"one candidate more",
       [](auto& d) {
         // All candidates are present here and one type is added: the stored types must equal the
         // candidates, not merely contain them.
         d["protectedFileTypeIdentifiers"] = plist::Value(
             plist::Array{plist::Value("public.folder"), plist::Value("public.item"), plist::Value("public.data")});
       },
       false},
      {"no protected icon identities", [](auto& d) { d["protectedIconIdentities"] = plist::Value(plist::Array{}); }, false},
      {"no direct providers", [](auto& d) { d["protectedDirectProviderApplicationIdentities"] = plist::Value(plist::Array{}); }, false},
      {"no unaddressable array", [](auto& d) { d.erase("protectedUnaddressableProviderOutputUUIDs"); }, false},
      {"an entry of 1025 characters",
       [&](auto& d) { d["protectedUnaddressableProviderOutputUUIDs"] = plist::Value(plist::Array{plist::Value(longEntry)}); }, false},
      {"an entry of 1024 characters",
       [&](auto& d) {
         d["protectedUnaddressableProviderOutputUUIDs"] = plist::Value(plist::Array{plist::Value(longEntry.substr(1))});
       },
       true},
      {"an empty entry", [](auto& d) { d["protectedIconIdentities"] = plist::Value(plist::Array{plist::Value("")}); }, false},
      {"an entry that is no text",
       [](auto& d) { d["protectedIconIdentities"] = plist::Value(plist::Array{plist::Value(std::int64_t{3})}); }, false},
      {"an array that is a text", [](auto& d) { d["protectedIconIdentities"] = plist::Value("x"); }, false},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the check below is the same line for all of them.
    SCOPED_TRACE(c.name);
    plist::Dictionary document = validDocument();
    c.change(document);
    EXPECT_EQ(parse(document) != nullptr, c.loads);
  }
  EXPECT_FALSE(detail::parseProtectedTypeSnapshot({}, kKey, kCandidates, kNow));
  const platform::Bytes rootArray = plist::serialize(plist::Value(plist::Array{}), plist::Format::binary);
  EXPECT_FALSE(detail::parseProtectedTypeSnapshot(rootArray, kKey, kCandidates, kNow));
  // The bytes are good in the next two checks, so the refusals come from the empty key and the
  // empty candidate set passed as arguments.
  const platform::Bytes valid = plist::serialize(plist::Value(validDocument()), plist::Format::binary);
  EXPECT_FALSE(detail::parseProtectedTypeSnapshot(valid, "", kCandidates, kNow));
  EXPECT_FALSE(detail::parseProtectedTypeSnapshot(valid, kKey, {}, kNow));
}

TEST(ProtectedTypeSnapshotFile, ArraysAboveTheirLimitsAreRefused) {
  plist::Array types;
  // The loop includes 16384 itself and so makes 16385 entries, one above the limit; removing the
  // last one below leaves exactly the number allowed.
  for (int i = 0; i <= 16384; ++i) types.emplace_back("com.example.t" + std::to_string(i));
  plist::Dictionary document = validDocument();
  document["protectedDirectProviderApplicationIdentities"] = plist::Value(types);
  EXPECT_FALSE(parse(document));
  types.pop_back();
  document["protectedDirectProviderApplicationIdentities"] = plist::Value(types);
  EXPECT_TRUE(parse(document));
}

// The fuzz target starts from these seeds; the valid ones must really load, or the fuzzer would only explore
// the refusals.
TEST(ProtectedTypeSnapshotFile, TheFuzzSeedsWrittenByPythonPlistlibLoadAsExpected) {
  const std::filesystem::path corpus = std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/iconservices_snapshot_plist";
  // The flag tells whether the seed must load. The two refused seeds are meant to be well-formed
  // files that break a single rule.
  const std::pair<const char*, bool> seeds[] = {{"seed-valid-binary", true},   {"seed-valid-xml", true},
                                                {"seed-empty-unaddressable", true}, {"seed-version-2", false},
                                                {"seed-too-old", false}};
  for (const auto& [name, loads] : seeds) {
    SCOPED_TRACE(name);
    std::ifstream file(corpus / name, std::ios::binary);
    const platform::Bytes bytes((std::istreambuf_iterator<char>(file)), {});
    // A seed that cannot be opened reads as no bytes, which the reader refuses too. Without this
    // check a missing file would pass as one of the seeds expected to be refused.
    ASSERT_FALSE(bytes.empty());
    // The key, the types and the time are fixed to match what is stored in the seeds; with the
    // real clock they would age out of the window.
    auto snapshot = detail::parseProtectedTypeSnapshot(bytes, "ABCDEF00-0000-4000-8000-000000000001:7|16x16,32x32",
                                                       {"public.folder", "public.item"}, 800000000.0);
    EXPECT_EQ(snapshot != nullptr, loads);
  }
}

// The arguments are two pairs, each an earlier and a later value. A missing or an empty value on
// either side of a pair counts as unknown and not as a change, and a change in one pair is enough.
TEST(IdentityDrift, CountsOnlyChangesBetweenTwoPresentValues) {
  EXPECT_FALSE(detail::identitiesDrifted(std::nullopt, "a", std::nullopt, "b"));
  EXPECT_FALSE(detail::identitiesDrifted("a", "", "b", std::nullopt));
  EXPECT_FALSE(detail::identitiesDrifted("a", "a", "b", "b"));
  EXPECT_TRUE(detail::identitiesDrifted("a", "b", std::nullopt, std::nullopt));
  EXPECT_TRUE(detail::identitiesDrifted(std::nullopt, std::nullopt, "a", "b"));
}

// Holds the descriptors and the database identity as they were when the test began. They are not
// refreshed: after bumpDatabaseSequence the stored identity is the old one, which several tests
// rely on.
class SnapshotTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The applications are registered before the identity is read, so the stored identity
    // describes the world the tests start from. If the bridge is unavailable, the ASSERT ends the
    // set-up and the test body does not run.
    addStandardApplications();
    ASSERT_TRUE(Bridge::isAvailable());
    descriptors = *detail::icnsImageDescriptors();
    identity = *detail::publicItemDatabaseIdentity();
  }
  // The default place under the simulated user's library, used as long as a test sets no other
  // directory.
  std::filesystem::path snapshotFile() const {
    return userLibrary / "Application Support" / "orvex.Quillet" / "ProtectedTypeSnapshot.plist";
  }
  // Calls the builder directly instead of going through the functions that may hand back a cached
  // snapshot, so each call scans the world as it is now.
  std::shared_ptr<KavroProtectedTypeSnapshot> build() {
    return detail::buildProtectedTypeSnapshot(descriptors, identity, *detail::snapshotCacheKey(descriptors, identity));
  }
  std::vector<objc::Id> descriptors;
  std::string identity;
};

TEST_F(SnapshotTest, DatabaseIdentityIsTheUpperCaseUUIDAndTheSequenceNumber) {
  EXPECT_EQ(identity, world->databaseIdentity());
  // The number after the colon is the sequence number, 1 in a fresh world.
  EXPECT_TRUE(std::regex_match(identity, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}:1")));
  world->bumpDatabaseSequence();
  EXPECT_NE(*detail::publicItemDatabaseIdentity(), identity);
  // The key is made from the identity passed in, not from the current database, so it still
  // carries the old one after the bump. Four descriptors give four sizes, and 32x32 stands twice
  // because two descriptors share that pixel size.
  EXPECT_EQ(*detail::snapshotCacheKey(descriptors, identity), identity + "|16x16,32x32,32x32,64x64");
}

TEST_F(SnapshotTest, BuildRecordsEveryCandidateAndTheApplicationsThatProvideTypeIcons) {
  auto snapshot = build();
  ASSERT_TRUE(snapshot);
  // Works out the candidates independently of the builder: the built-in types, less the one that
  // is no item, plus the type claimed by the viewer application.
  std::set<std::string> expected(sim::wellKnownTypeIdentifiers().begin(), sim::wellKnownTypeIdentifiers().end());
  expected.erase("public.content");  // declared, but not an item
  expected.insert(kDocumentType);    // claimed
  EXPECT_EQ(snapshot->protectedFileTypeIdentifiers, expected);
  // Equal sizes mean that each candidate has an icon identity of its own; two types sharing one
  // would make this set smaller.
  EXPECT_EQ(snapshot->protectedIconIdentities.size(), expected.size());
  // The viewer's bundle icon and its bundle-identifier icon provide the document type's icon.
  EXPECT_EQ(snapshot->protectedDirectProviderApplicationIdentities,
            (std::set<std::string>{world->iconIdentity("url:" + viewerPath.string()),
                                   world->iconIdentity(std::string("bundle:") + kViewerIdentifier)}));
  EXPECT_TRUE(snapshot->protectedUnaddressableProviderOutputUUIDs.empty());
  // A time of zero would make the snapshot unusable, as persisting skips it and the reader refuses
  // it.
  EXPECT_GT(snapshot->builtAt, 0);
}

TEST_F(SnapshotTest, ProgressIsReportedBeforeEverySixteenthCandidate) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The handler keeps each report in order, so the check at the end covers the sequence and its
  // repetitions, not just the final state.
  Bridge::setOwnershipProofProgressHandler([&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(stage, "Verifying file and folder icon ownership");
    reports.emplace_back(done, total);
  });
  // Twenty more types take the scan past the third report, so the step of sixteen shows up twice.
  for (int i = 0; i < 20; ++i) world->addDeclaredType("com.example.kind" + std::to_string(i));
  ASSERT_TRUE(build());
  // The built-in types that are items (all but public.content), the viewer's claimed type and the twenty.
  const std::uint64_t n = sim::wellKnownTypeIdentifiers().size() - 1 + 1 + 20;
  // Zero is reported twice and the total once at the end. The literal list fits while n lies
  // between 33 and 48; a 49th candidate would add a report at 48, so a change to the simulated
  // world's types may need a change here.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, n}, {0, n}, {16, n}, {32, n}, {n, n}}));
}

TEST_F(SnapshotTest, PlainTypeIconsNeedAProvableProviderAndDecoratedOnesNeedNone) {
  // A change to the icon source of one type and whether the whole snapshot can still be built.
  struct Case {
    const char* name;
    std::function<void(sim::TypeIconSource&)> change;
    bool builds;
  };
  // This directory really exists, so its case is refused for where it lies; the path that does not
  // exist is a separate case.
  const std::filesystem::path outside = root.path() / "Resources.bundle";
  std::filesystem::create_directories(outside);
  // The first five cases name a bundle that does not exist and still build, whereas the same
  // bundle under a plain icon prevents the build: a missing provider matters only for plain icons.
  // The resource counts include the primary one, so 15 extra make 16 and pass, and 16 extra make
  // 17 and fail.
  const Case cases[] = {
      {"two resources", [](auto& s) { s.extraResources = 1; s.iconResourceBundle = "/nonexistent"; }, true},
      {"a badge", [](auto& s) { s.badge = true; s.iconResourceBundle = "/nonexistent"; }, true},
      {"a custom recipe", [](auto& s) { s.customRecipe = true; s.iconResourceBundle = "/nonexistent"; }, true},
      {"decorations", [](auto& s) { s.decorated = true; s.iconResourceBundle = "/nonexistent"; }, true},
      {"no primary resource", [](auto& s) { s.withoutPrimaryResource = true; s.extraResources = 1; s.iconResourceBundle = "/nonexistent"; }, true},
      {"a plain icon from a bundle that does not exist", [](auto& s) { s.iconResourceBundle = "/nonexistent"; }, false},
      {"a plain icon from a bundle outside /System and every application", [&](auto& s) { s.iconResourceBundle = outside; }, false},
      {"the older provider interface", [](auto& s) { s.interface = sim::ProviderInterface::older; }, true},
      {"the newer interface without badgeResource", [](auto& s) { s.interface = sim::ProviderInterface::newerWithoutBadge; }, false},
      {"17 resources", [](auto& s) { s.extraResources = 16; }, false},
      {"16 resources", [](auto& s) { s.extraResources = 15; }, true},
      {"a resource key of 129 characters", [](auto& s) { s.extraResourceKey = std::string(129, 'k'); }, false},
      {"a null resource", [](auto& s) { s.nullPrimaryResource = true; }, false},
      {"no record", [](auto& s) { s.record = sim::RecordKind::none; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case replaces the previous one for the same type, so no change carries
    // over into the next case.
    sim::TypeIconSource source;
    c.change(source);
    world->setTypeIconSource("public.tiff", source);
    // A single type that cannot be proven is enough to give no snapshot at all; the type is not
    // just left out.
    EXPECT_EQ(build() != nullptr, c.builds);
  }
}

TEST_F(SnapshotTest, AnApplicationShowingTheGenericIconMakesItsTypeUnaddressable) {
  // An application with one claimed type and no icon of its own for it.
  world->addApplication({"com.example.plain", "Plain", {{{"com.example.plain-doc"}, std::nullopt}}, true});
  auto snapshot = build();
  ASSERT_TRUE(snapshot);
  std::set<std::string> expected;
  // One output per image descriptor, four in all. The sets must be equal, so an output of any
  // other type, the viewer's document type included, would fail the test.
  for (const char* slot : {"16x16@1", "32x32@2", "32x32@1", "64x64@2"})
    expected.insert(world->unitUUID("type:com.example.plain-doc", slot));
  EXPECT_EQ(snapshot->protectedUnaddressableProviderOutputUUIDs, expected);
}

TEST_F(SnapshotTest, ADatabaseChangeDuringTheScanOrAChangedTypeSetYieldsNoSnapshot) {
  int providers = 0;
  // The counter rises only for the one selector, as the name is tested first. The bump comes once,
  // at the fifth provider, when the scan has begun with a matching identity and is not yet
  // finished.
  world->setMessageHook([&](std::string_view, std::string_view selector) {
    if (selector == "makeResourceProvider" && ++providers == 5) world->bumpDatabaseSequence();
  });
  EXPECT_FALSE(build());

  world->setMessageHook([&](std::string_view, std::string_view selector) {
    if (selector == "resolveIconResource") world->addDeclaredType("com.example.late");
  });
  EXPECT_FALSE(build());
}

TEST_F(SnapshotTest, DeclaredAndClaimedTypeSetsHaveLimitsAndRequiredMembers) {
  auto utType = runtime->lookUpClass("UTType");
  auto records = runtime->lookUpClass("LSApplicationRecord");
  // Both sets must be readable in the untouched world, otherwise the refusals below could have
  // another cause.
  ASSERT_TRUE(detail::declaredItemTypeIdentifiers(utType));
  ASSERT_TRUE(detail::claimedTypeIdentifiers(records));

  // An identifier may have 512 characters; one of 513 makes the whole set fail instead of being
  // skipped.
  world->setExtraDeclaredTypeIdentifier(std::string(513, 'a'));
  EXPECT_FALSE(detail::declaredItemTypeIdentifiers(utType));
  world->setExtraDeclaredTypeIdentifier(std::string(512, 'a'));
  EXPECT_TRUE(detail::declaredItemTypeIdentifiers(utType));
  // The empty string takes the extra identifier away again, so that it does not add to the counts
  // tested next.
  world->setExtraDeclaredTypeIdentifier("");

  const std::size_t builtIn = sim::wellKnownTypeIdentifiers().size();
  // The built-in types count towards the limit and are subtracted first, which puts the total
  // exactly on 16384 here and one above it in the next step.
  world->setExtraDeclaredTypes(16384 - builtIn);  // with the built-in ones: exactly 16384
  EXPECT_TRUE(detail::declaredItemTypeIdentifiers(utType));
  world->setExtraDeclaredTypes(16385 - builtIn);
  EXPECT_FALSE(detail::declaredItemTypeIdentifiers(utType));
  world->setExtraDeclaredTypes(0);

  // Some types have to be declared for the set to be believed at all. The extra types were set
  // back to zero before this, so the refusal comes from the missing one.
  world->removeDeclaredType("public.heic");
  EXPECT_FALSE(detail::declaredItemTypeIdentifiers(utType));

  world->setExtraApplicationRecords(16384 - 2);  // 2 registered
  EXPECT_TRUE(detail::claimedTypeIdentifiers(records));
  world->setExtraApplicationRecords(16385 - 2);
  EXPECT_FALSE(detail::claimedTypeIdentifiers(records));
  // The extra records go away again before the claims are tested, so the number of records cannot
  // be what fails there.
  world->setExtraApplicationRecords(0);

  sim::ApplicationSpec many{"com.example.many", "Many", {}, false};
  // These claims list no type identifiers, so it is the number of claims that goes over, added up
  // across applications.
  many.claims.assign(65536, sim::ClaimSpec{{}, std::nullopt});  // with the viewer's claim: 65537
  world->addApplication(many);
  EXPECT_FALSE(detail::claimedTypeIdentifiers(records));
}

TEST_F(SnapshotTest, SnapshotsArePersistedPrivatelyAndReloadedInsteadOfRebuilt) {
  // Nothing is cached or stored yet, so this call builds the snapshot and also writes the file
  // examined below.
  auto snapshot = detail::currentProtectedTypeSnapshot(descriptors, identity);
  ASSERT_TRUE(snapshot);
  struct stat status {};
  ASSERT_EQ(::stat(snapshotFile().c_str(), &status), 0);
  // The mask keeps the permission bits along with set-user-ID, set-group-ID and sticky, and drops
  // the file type. The file must be readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(snapshotFile().parent_path().c_str(), &status), 0);
  // The directory that holds the file must be closed to others as well, not just the file.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // plistutil reads the file as the system's own property-list tools would.
  const std::string command = "plistutil -i '" + snapshotFile().string() + "' -o - 2>/dev/null";
  std::string xml;
  // Error output is discarded, so a missing plistutil shows up as empty text and fails the ASSERT
  // below; the tool has to be installed for this test.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) xml.append(buffer, count);
    ::pclose(pipe);
  }
  ASSERT_FALSE(xml.empty()) << "plistutil could not read the snapshot";
  for (const char* key : {"version", "cacheKey", "builtAt", "protectedFileTypeIdentifiers", "protectedIconIdentities",
                          "protectedDirectProviderApplicationIdentities", "protectedUnaddressableProviderOutputUUIDs"})
    EXPECT_NE(xml.find(std::string("<key>") + key + "</key>"), std::string::npos) << key;
  EXPECT_NE(xml.find("<string>com.example.document</string>"), std::string::npos);

  // A new process (an empty cache) reloads the file: nothing is scanned.
  detail::resetSnapshotCache();
  // The count of icon resolutions serves as evidence of a scan: if it has not moved after the next
  // call, the snapshot came from the file.
  const auto resolves = world->messageCount("resolveIconResource");
  auto reloaded = detail::currentProtectedTypeSnapshot(descriptors, identity);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(world->messageCount("resolveIconResource"), resolves);
  EXPECT_EQ(reloaded->protectedIconIdentities, snapshot->protectedIconIdentities);

  // Another LaunchServices generation does not use it.
  detail::resetSnapshotCache();
  world->bumpDatabaseSequence();
  // The file of the earlier generation is still on disk at this point. Its key no longer matches
  // the new identity, so a new scan has to happen, which the message count confirms.
  const std::string next = *detail::publicItemDatabaseIdentity();
  ASSERT_TRUE(detail::currentProtectedTypeSnapshot(descriptors, next));
  EXPECT_GT(world->messageCount("resolveIconResource"), resolves);
}

TEST_F(SnapshotTest, SnapshotsWithoutKeyOrTimeAreNeverWrittenAndPersistenceCanBeSwitchedOff) {
  // Two attempts, each lacking one thing: first the time is zero with a key present, then the key
  // is empty with a time present. Either alone must keep the file from being written.
  KavroProtectedTypeSnapshot snapshot;
  snapshot.cacheKey = "k";
  snapshot.builtAt = 0;
  detail::persistProtectedTypeSnapshot(snapshot);
  snapshot.cacheKey = "";
  snapshot.builtAt = 5;
  detail::persistProtectedTypeSnapshot(snapshot);
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));

  // A URL that is no file URL leaves no place to write to. The snapshot is still built and
  // returned; only its storing is off, and the default directory is not used instead.
  Bridge::setProtectedTypeSnapshotPersistenceDirectoryURL(BridgeURL{"https://example.com/snapshots", false});
  ASSERT_TRUE(detail::currentProtectedTypeSnapshot(descriptors, identity));
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));
  EXPECT_EQ(detail::protectedTypeSnapshotFileURL(), std::nullopt);

  const std::filesystem::path elsewhere = root.path() / "snapshots";
  Bridge::setProtectedTypeSnapshotPersistenceDirectoryURL(BridgeURL::file(elsewhere.string()));
  // The last argument is false to force a new build: the call above has already cached a snapshot
  // for this key, and a reused one would not show that the new directory is written to.
  ASSERT_TRUE(detail::refreshedProtectedTypeSnapshot(descriptors, identity, false));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "ProtectedTypeSnapshot.plist"));
}

TEST_F(SnapshotTest, TheTestCaseClassSwitchesTheDefaultDirectoryOff) {
  // Registering the class in the simulated runtime is the only difference from the test that finds
  // a file in the default place. The snapshot itself is still returned.
  runtime->registerClass("XCTestCase");
  ASSERT_TRUE(detail::currentProtectedTypeSnapshot(descriptors, identity));
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));
}

TEST_F(SnapshotTest, ARecentSnapshotIsReusedForLessThanNineHundredSeconds) {
  double now = 700000000.0;
  // The clock reads the local variable by reference, so adding to it moves the time seen by the
  // bridge without any waiting.
  detail::setClockForTesting([&] { return now; });
  auto first = detail::refreshedProtectedTypeSnapshot(descriptors, identity, true);
  ASSERT_TRUE(first);
  now += 899;
  // These are comparisons of pointers: equal means the very same object was handed out again, and
  // different means a new build even if the contents are alike.
  EXPECT_EQ(detail::refreshedProtectedTypeSnapshot(descriptors, identity, true), first);
  EXPECT_NE(detail::refreshedProtectedTypeSnapshot(descriptors, identity, false), first);  // always rebuilds
  auto second = detail::currentProtectedTypeSnapshot(descriptors, identity);
  // The snapshot rebuilt at 700000899 is exactly 900 seconds old at 700001799, and that is already
  // too old for reuse, while 899 seconds was not.
  now += 900;
  auto third = detail::refreshedProtectedTypeSnapshot(descriptors, identity, true);
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
}

TEST_F(SnapshotTest, ACancelledBuildLeavesThePreviousSnapshotCached) {
  auto first = detail::currentProtectedTypeSnapshot(descriptors, identity);
  ASSERT_TRUE(first);
  {
    detail::KavroOwnershipProofScope scope;
    // Cancels from inside the first progress report, so the build is stopped while it runs and not
    // before it starts. The braces end the proof scope before the last lookup.
    Bridge::setOwnershipProofProgressHandler([](const std::string&, std::uint64_t, std::uint64_t) { Bridge::cancelOwnershipProof(); });
    EXPECT_FALSE(detail::refreshedProtectedTypeSnapshot(descriptors, identity, false));
    // Taken off again so that no later report can cancel anything.
    Bridge::setOwnershipProofProgressHandler(nullptr);
  }
  // The same object comes back, so the failed refresh neither replaced nor cleared the cached
  // snapshot.
  EXPECT_EQ(detail::currentProtectedTypeSnapshot(descriptors, identity), first);
}

TEST_F(SnapshotTest, TheIndexFingerprintDescribesTheRegularIndexFileOfThisUser) {
  const objc::Id cache = detail::defaultIconCache();
  auto fingerprint = detail::iconServicesIndexFingerprint(cache);
  ASSERT_TRUE(fingerprint);
  // Five fields joined by colons: three whole numbers and two times with nine digits of
  // nanoseconds.
  EXPECT_TRUE(std::regex_match(*fingerprint, std::regex("[0-9]+:[0-9]+:[0-9]+:[0-9]+\\.[0-9]{9}:[0-9]+\\.[0-9]{9}")))
      << *fingerprint;
  struct stat status {};
  ASSERT_EQ(::lstat(world->indexPath().c_str(), &status), 0);
  // The first two fields are the device and the inode, so a file put in the place of the index
  // under the same name gives another fingerprint.
  EXPECT_TRUE(fingerprint->starts_with(std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":"));

  const std::filesystem::path index = world->indexPath();
  const std::filesystem::path moved = index.parent_path() / "real.index";
  std::filesystem::rename(index, moved);
  // The link leads to the same regular file with the same contents, so the refusal is due to the
  // link alone.
  std::filesystem::create_symlink(moved, index);
  EXPECT_EQ(detail::iconServicesIndexFingerprint(cache), std::nullopt);
  // Removes the link and not the file it points to, so the next line creates a new file instead of
  // emptying the old one.
  std::filesystem::remove(index);
  std::ofstream(index).close();  // empty
  EXPECT_EQ(detail::iconServicesIndexFingerprint(cache), std::nullopt);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the next check reads its state. That check shows a regular, filled file is accepted again,
  // which leaves the owner as the sole reason for the last refusal.
  std::ofstream(index) << "index";
  ASSERT_TRUE(detail::iconServicesIndexFingerprint(cache));
  // Giving a file to another user normally needs root privileges; without them the call fails and
  // the test stops at this ASSERT.
  ASSERT_EQ(::chown(index.c_str(), ::geteuid() + 1, ::getegid()), 0);  // another user's file
  EXPECT_EQ(detail::iconServicesIndexFingerprint(cache), std::nullopt);
}

}  // namespace
}  // namespace quillet::iconservices::test
