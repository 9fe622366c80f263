/*
 * Checks how an appearance document is written, read, migrated and validated. Most tests start
 * from one valid sample document, change one thing in it and look at the outcome. The path runs
 * from a snapshot to compact text, back through the plain decoder, which checks form only, or
 * through the candidate decoder, which also migrates, normalises and may refuse. Whole-document
 * validation, ledger ownership and the removal of legacy overrides are tried directly on
 * snapshots. The sample and its expected bytes are a pair and have to change together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "library/DurableFiles.h"
#include "platform/Json.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/RuleCoding.h"
#include "RulesTestSupport.h"
#include "support/CodecTables.h"

namespace quillet::rules {
namespace {

using namespace testing;

// The folders in which an application counts as eligible. /home/u/Downloads is absent on purpose
// of the ownership test, which places applications there to have them quarantined.
const std::vector<std::string> kRoots = {"/System/Applications", "/System/Library/CoreServices", "/Applications",
                                         "/home/u/Applications"};
const char* kRootID = "0000000A-0000-0000-0000-000000000000";
// A digest in the strict form: 64 characters, all lower-case hexadecimal digits.
const std::string kDigest(64, 'a');

AppliedTargetRecord appRecord(const std::string& id, const std::string& path,
                              AppliedTargetStatus status = AppliedTargetStatus::active()) {
  AppliedTargetRecord r;
  // The identity and the target kind get the same identifier, because a ledger record whose two
  // identifiers differ is invalid. Tests that want a mismatch replace the kind afterwards.
  r.targetIdentity = RuleTargetIdentity::application(id);
  r.pathHint = path;
  r.targetKind.value = RuleTargetKind::Application{id, "App"};
  r.source.value = ResolvedRuleSource::ItemOverride{};
  r.icon = RuleIconReference::libraryIcon("i");
  r.status = std::move(status);
  // The fixed date works as a marker: a test that still finds 5 knows that the record was not
  // stamped again.
  r.updatedAt = Date{5};
  return r;
}

AppliedTargetRecord folderRecord(std::uint64_t inode) {
  AppliedTargetRecord r;
  // The inode is what tells these records apart. Two calls with the same number give the same
  // identity, which validation refuses within one ledger.
  r.targetIdentity = fsIdentity(inode, 16384);
  r.pathHint = "/d";
  r.targetKind.value = RuleTargetKind::Folder{"d", std::nullopt};
  r.source.value = ResolvedRuleSource::ItemOverride{};
  r.icon = RuleIconReference::libraryIcon("i");
  r.status = AppliedTargetStatus::active();
  r.updatedAt = Date{5};
  return r;
}

// One of everything, with a theme and the counters.
AppearanceSnapshot sampleDocument() {
  // The schema version is left at its default, which the expected bytes show as 5. The result
  // passes validation as it stands, so a test that edits one member knows that any refusal comes
  // from that edit.
  AppearanceSnapshot s;
  s.revision = 3;
  s.roots = {RuleRoot{uuid(kRootID), "Home", "/home/u", std::nullopt, false, RuleTraversal::recursive}};
  IconRule r = rule("00000000-0000-0000-0000-000000000001", RuleMatcher::folderRole(FolderRole::desktop), "lib", 2000);
  // The scope has to name a root of the same document. A test that replaces the roots must also
  // clear this set, or the document becomes invalid for a second reason.
  r.scopeIDs = {uuid(kRootID)};
  s.userRules = {r};
  s.itemOverrides = {ItemIconOverride{fsIdentity(9), "/home/u/f", RuleIconReference::managedAsset("a.png", "x"), Date{7}}};
  AppliedTargetRecord record = appRecord("com.a", "/Applications/A.app");
  record.applicationGenerationFingerprint = validFingerprint();
  // The fingerprint, this generation and the epoch are optional in a record, and all three are set
  // here so that the sample shows their written form.
  record.satisfiedApplicationReapplyRequestGeneration = 2;
  record.iconServicesIndexEpoch = "12-34.5";
  s.appliedLedger = {record};
  s.activeTheme = ActiveIconTheme{4, "Theme", "1.0", std::nullopt,
                                  {ThemeAssignment{"t1", RuleMatcher::application("com.a"), RuleIconReference::libraryIcon("t"), 1}},
                                  Date{8}};
  s.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{{"com.a", 2}};
  return s;
}

// Keys are sorted at every level, slashes are escaped, and absent optionals such as the root's
// bookmark data have no key. An enumeration case is an object with a single key, {"active":{}} for
// a case without values, and an unnamed value goes under "_0".
const char* kSampleBytes =
    R"({"activeTheme":{"activatedAt":8,"assignments":[{"icon":{"libraryIcon":{"stringID":"t"}},"id":"t1","matcher":{"application":{"bundleIdentifier":"com.a"}},"priority":1}],"id":4,"name":"Theme","version":"1.0"},)"
    R"("applicationReapplyRequestGenerations":{"com.a":2},)"
    R"("appliedLedger":[{"applicationGenerationFingerprint":{"birthTimeNanoseconds":4,"birthTimeSeconds":3,"deviceID":1,"infoPlistDeviceID":5,"infoPlistInode":6,"infoPlistModificationTimeNanoseconds":8,"infoPlistModificationTimeSeconds":7,"inode":2,"versionMetadataSHA256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
    R"("icon":{"libraryIcon":{"stringID":"i"}},"iconServicesIndexEpoch":"12-34.5","pathHint":"\/Applications\/A.app","satisfiedApplicationReapplyRequestGeneration":2,"source":{"itemOverride":{}},"status":{"active":{}},"targetIdentity":{"application":{"bundleIdentifier":"com.a"}},"targetKind":{"application":{"bundleIdentifier":"com.a","displayName":"App"}},"updatedAt":5}],)"
    R"("itemOverrides":[{"icon":{"managedAsset":{"filename":"a.png","sha256":"x"}},"modifiedAt":7,"pathHint":"\/home\/u\/f","targetIdentity":{"fileSystem":{"birthTimeNanoseconds":0,"birthTimeSeconds":100,"deviceID":1,"fileType":32768,"inode":9}}}],)"
    R"("revision":3,"roots":[{"displayName":"Home","id":"0000000A-0000-0000-0000-000000000000","includesHiddenItems":false,"path":"\/home\/u","traversal":"recursive"}],"schemaVersion":5,)"
    R"("userRules":[{"createdAt":2000,"icon":{"libraryIcon":{"stringID":"lib"}},"id":"00000000-0000-0000-0000-000000000001","isEnabled":true,"matcher":{"folderRole":{"_0":"desktop"}},"modifiedAt":2000,"scopeIDs":["0000000A-0000-0000-0000-000000000000"]}]})";

TEST(AppearanceDocumentTest, EncodesCompactWithSortedKeys) {
  EXPECT_EQ(encodeAppearanceSnapshot(sampleDocument()), kSampleBytes);
  EXPECT_EQ(encodeAppearanceSnapshot(AppearanceSnapshot::empty()),
            R"({"appliedLedger":[],"itemOverrides":[],"revision":0,"roots":[],"schemaVersion":5,"userRules":[]})");
  // Checking both directions against the same literal matters: a mistake made alike in the writer
  // and the reader would survive a mere round trip.
  EXPECT_EQ(decodeAppearanceSnapshot(kSampleBytes), sampleDocument());
}

TEST(AppearanceDocumentTest, ReadsHandMadeVariants) {
  // Any key order, white space, null optionals, lower-case UUIDs and unknown keys at every level.
  const char* variant = R"({
    "userRules": [{"scopeIDs": ["0000000a-0000-0000-0000-000000000000"], "modifiedAt": 2000.0, "matcher": {"folderRole": {"_0": "desktop", "x": 1}},
                   "isEnabled": true, "id": "00000000-0000-0000-0000-000000000001", "icon": {"libraryIcon": {"stringID": "lib"}},
                   "createdAt": 2000, "locations": null, "future": [1]}],
    "schemaVersion": 5, "revision": 3,
    "roots": [{"traversal": "recursive", "path": "/home/u", "includesHiddenItems": false, "id": "0000000a-0000-0000-0000-000000000000",
               "displayName": "Home", "bookmarkData": null}],
    "itemOverrides": [{"targetIdentity": {"fileSystem": {"inode": 9, "fileType": 32768, "deviceID": 1, "birthTimeSeconds": 100,
                       "birthTimeNanoseconds": 0}}, "pathHint": "/home/u/f", "modifiedAt": 7, "icon": {"managedAsset": {"sha256": "x", "filename": "a.png"}}}],
    "appliedLedger": [{"updatedAt": 5, "targetKind": {"application": {"displayName": "App", "bundleIdentifier": "com.a"}},
                       "targetIdentity": {"application": {"bundleIdentifier": "com.a"}}, "status": {"active": {}},
                       "source": {"itemOverride": {}}, "satisfiedApplicationReapplyRequestGeneration": 2, "pathHint": "/Applications/A.app",
                       "iconServicesIndexEpoch": "12-34.5", "icon": {"libraryIcon": {"stringID": "i"}},
                       "applicationGenerationFingerprint": {"versionMetadataSHA256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                         "inode": 2, "infoPlistModificationTimeSeconds": 7, "infoPlistModificationTimeNanoseconds": 8, "infoPlistInode": 6,
                         "infoPlistDeviceID": 5, "deviceID": 1, "birthTimeSeconds": 3, "birthTimeNanoseconds": 4}}],
    "applicationReapplyRequestGenerations": {"com.a": 2},
    "activeTheme": {"version": "1.0", "name": "Theme", "id": 4, "assignmentManifestSHA256": null, "activatedAt": 8,
                    "assignments": [{"priority": 1, "matcher": {"application": {"bundleIdentifier": "com.a"}}, "id": "t1",
                                     "icon": {"libraryIcon": {"stringID": "t"}}}]},
    "somethingNew": {"a": 1}
  })";
  EXPECT_EQ(decodeAppearanceSnapshot(variant), sampleDocument());
  // Writing the variant again gives the canonical bytes. The unknown keys are gone, the
  // identifiers are in upper case, and 2000.0 has become 2000.
  EXPECT_EQ(encodeAppearanceSnapshot(decodeAppearanceSnapshot(variant)), kSampleBytes);
  const char* nulls = R"({"schemaVersion":5,"revision":0,"roots":[],"userRules":[],"itemOverrides":[],"appliedLedger":[],
                          "activeTheme":null,"applicationReapplyRequestGenerations":null})";
  EXPECT_EQ(decodeAppearanceSnapshot(nulls), AppearanceSnapshot::empty());
}

TEST(AppearanceDocumentTest, MissingRequiredKeysFailTheWholeRead) {
  nlohmann::json base = appearanceSnapshotJSON(sampleDocument());
  // Each call edits its own copy of the base, so no edit carries over into the next check.
  auto without = [&](auto edit) {
    nlohmann::json j = base;
    edit(j);
    return platform::json::encode(j);
  };
  // These are the keys that must be present. The active theme and the reapply counters are not
  // among them, because a document without them is complete.
  for (const char* key : {"schemaVersion", "revision", "roots", "userRules", "itemOverrides", "appliedLedger"}) {
    EXPECT_THROW(decodeAppearanceSnapshot(without([&](auto& j) { j.erase(key); })), coding::DecodingError) << key;
  }
  // A fault in one nested record fails the whole document; the reader does not drop the record and
  // go on. A negative revision is refused as well, where a plain conversion to unsigned would wrap
  // to a huge number.
  EXPECT_THROW(decodeAppearanceSnapshot(without([](auto& j) { j["userRules"][0].erase("isEnabled"); })), coding::DecodingError);
  EXPECT_THROW(decodeAppearanceSnapshot(without([](auto& j) { j["appliedLedger"][0].erase("updatedAt"); })), coding::DecodingError);
  EXPECT_THROW(decodeAppearanceSnapshot(without([](auto& j) { j["revision"] = -1; })), coding::DecodingError);
}

// The document is written straight as text; its bytes must be those of encoding its document value, for every
// case of every enumeration, present and absent optionals, escapes, non-ASCII text and numbers of every kind.
TEST(AppearanceDocumentTest, WrittenTextEqualsTheEncodedDocumentValue) {
  // One text with a slash, quotes, a backslash, a tab, a control character without a short escape,
  // and UTF-8 sequences of two and four bytes. It is used below both as a value and as a key.
  const std::string odd = "a/b \"q\" \\ \t\x01 caf\xC3\xA9 \xF0\x9F\x99\x82";
  AppearanceSnapshot s;
  // The largest unsigned value fits neither a signed 64-bit integer nor a double exactly, so a
  // writer that goes through either of them would be found out.
  s.revision = UINT64_MAX;
  // The first root has bookmark bytes and a traversal, the second has neither, so both forms of
  // each optional are written.
  s.roots.push_back(RuleRoot{UUID::parse(kRootID).value(), odd, "/r", platform::Bytes{0, 1, 2, 250}, true, RuleTraversal::immediate});
  s.roots.push_back(RuleRoot{UUID::parse("0000000B-0000-0000-0000-000000000000").value(), "R", "/s", std::nullopt, false, std::nullopt});
  const std::vector<RuleMatcher> matchers = {RuleMatcher::application("com.a"), RuleMatcher::contentType("public.png"),
                                             RuleMatcher::contentType("public.png", Text("png")), RuleMatcher::allFolders(),
                                             RuleMatcher::folderName(odd), RuleMatcher::folderRole(FolderRole::userApplications)};
  const std::vector<RuleIconReference> icons = {
      RuleIconReference::libraryIcon(odd), RuleIconReference::managedAsset("f.png", Text(kDigest)),
      RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{"v", Text(kDigest)}},
      RuleIconReference{RuleIconReference::ThemeAsset{-3, "1.0", 9, "https://x/y?z=1", std::nullopt, std::nullopt}},
      RuleIconReference{RuleIconReference::ThemeAsset{3, "2", 4, "u", Text("l.png"), Text(kDigest)}}};
  // There are six matchers and five icons, so the icon index wraps: rule 5 takes icon 0 again.
  // Every matcher and every icon is thus used at least once.
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    IconRule rule;
    rule.id = UUID::parse("000000C" + std::to_string(i) + "-0000-0000-0000-000000000000").value();
    rule.matcher = matchers[i];
    rule.icon = icons[i % icons.size()];
    rule.isEnabled = i % 2 == 0;
    // Odd rules are created at -1.5 and even ones at 1700000000000.25. The change date is 1e17 for
    // rules 0 and 3 and 1e-7 for the others. This covers negative, fractional, very large and very
    // small numbers, whose spelling could easily differ between two writers.
    rule.createdAt = Date{i % 2 ? -1.5 : 1.7e12 + 0.25};
    rule.modifiedAt = Date{i % 3 ? 1e-7 : 1e17};
    if (i % 2) rule.scopeIDs = {s.roots[0].id, s.roots[1].id};
    // Rule 1 has one location, rule 2 an empty list and the rest no list at all. Empty and absent
    // are different states and must be written differently.
    if (i == 1) rule.locations = std::vector<RuleRoot>{s.roots[0]};
    if (i == 2) rule.locations = std::vector<RuleRoot>{};
    s.userRules.push_back(std::move(rule));
  }
  // Negative zero compares equal to zero but can be spelled differently, so comparing the texts is
  // the way to notice a difference.
  ActiveIconTheme theme{7, odd, "1", Text(kDigest), {}, Date{-0.0}};
  // The priorities run from -2 to 2. Some of these assignments match content types, which
  // validation refuses in a theme; that does no harm here because writing does not validate.
  for (std::size_t i = 0; i < icons.size(); ++i)
    theme.assignments.push_back(ThemeAssignment{"t" + std::to_string(i), matchers[i], icons[i], static_cast<int>(i) - 2});
  s.activeTheme = std::move(theme);
  // The order is by bytes, not by alphabet: "B" comes before "a", and the odd text, which starts
  // with "a/", comes last. Both writers have to agree on this.
  s.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{{"B", 1}, {"a", UINT64_MAX}, {odd, 3}};
  s.itemOverrides.push_back(ItemIconOverride{fsIdentity(5, 32768), odd, icons[1], Date{3}});
  s.itemOverrides.push_back(ItemIconOverride{RuleTargetIdentity::application("com.a"), "/A.app", icons[0], Date{0.5}});
  const std::vector<AppliedTargetStatus> statuses = {AppliedTargetStatus::active(), AppliedTargetStatus::pendingApply(),
                                                     AppliedTargetStatus::quarantined(odd), AppliedTargetStatus::failed("f"),
                                                     AppliedTargetStatus::unavailable("u")};
  const std::vector<ResolvedRuleSource> sources = {ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}},
                                                   ResolvedRuleSource{ResolvedRuleSource::UserRule{s.roots[0].id}},
                                                   ResolvedRuleSource{ResolvedRuleSource::Theme{-7, "1", odd}}};
  // Record i takes status i, source i modulo 3 and icon i, so record 4 is unavailable, comes from
  // a user rule and has the fifth icon. The five records cover all listed statuses, sources and
  // icons.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Record 0 is the application. The others start as folders with inodes 1 to 4, and the next
    // lines turn 1 and 2 into files and give 3 a folder role, while 4 stays a plain folder.
    AppliedTargetRecord r = i == 0 ? appRecord("com.a", "/Applications/A.app") : folderRecord(i);
    if (i == 1) r.targetKind.value = RuleTargetKind::File{Text("public.png"), "png"};
    if (i == 2) r.targetKind.value = RuleTargetKind::File{std::nullopt, ""};
    if (i == 3) r.targetKind.value = RuleTargetKind::Folder{"d", FolderRole::desktop};
    r.status = statuses[i];
    r.source = sources[i % sources.size()];
    r.icon = icons[i % icons.size()];
    // Only the application record gets these three members, in keeping with the rule that folder
    // records may not have a fingerprint or an epoch.
    if (i == 0) {
      r.applicationGenerationFingerprint = ApplicationGenerationFingerprint{1, 2, -3, 4, 5, 6, 7, 8, Text(kDigest)};
      r.satisfiedApplicationReapplyRequestGeneration = 12;
      r.iconServicesIndexEpoch = Text("epoch-1");
    }
    s.appliedLedger.push_back(std::move(r));
  }
  EXPECT_EQ(encodeAppearanceSnapshot(s), platform::json::encode(appearanceSnapshotJSON(s)));
  EXPECT_EQ(encodeAppearanceSnapshot(AppearanceSnapshot::empty()),
            platform::json::encode(appearanceSnapshotJSON(AppearanceSnapshot::empty())));
  // Text that cannot be written fails alike, wherever it sits.
  AppearanceSnapshot bad = s;
  // The byte 0xFF never occurs in UTF-8. It stands first in a key of the counters and then in a
  // message deep in the ledger; the copy is taken anew in between so that each failure has a
  // single cause.
  bad.applicationReapplyRequestGenerations->emplace("bad\xFF", 1);
  EXPECT_THROW(encodeAppearanceSnapshot(bad), platform::json::EncodeError);
  bad = s;
  bad.appliedLedger[2].status = AppliedTargetStatus::failed("bad\xFF");
  EXPECT_THROW(encodeAppearanceSnapshot(bad), platform::json::EncodeError);
}

// A failure names the value by its place in the document, whatever the depth: record keys joined by ".",
// array elements by "[index]", reapply counters by their bundle identifier.
TEST(AppearanceDocumentTest, ErrorsNameTheFailingValueByItsPath) {
  using Kind = coding::DecodingError::Kind;
  const nlohmann::json base = appearanceSnapshotJSON(sampleDocument());
  // One wrong document: the edit that spoils the sample, and the kind, path and sentence that the
  // failure must then have.
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    Kind kind;
    const char* path;
    const char* message;
  };
  // The path stops at the value that is wrong. A wrong member of an enumeration case goes through
  // the name of the case, as in matcher.contentType.identifier, but a status with two cases is
  // reported at the status itself, since neither case can be blamed.
  const std::vector<Case> cases = {
      {[](auto& j) { j.erase("roots"); }, Kind::keyNotFound, "roots", "No value associated with key \"roots\"."},
      {[](auto& j) { j["revision"] = -1; }, Kind::dataCorrupted, "revision", "Number does not fit."},
      {[](auto& j) { j["roots"] = nlohmann::json::array({1}); }, Kind::typeMismatch, "roots[0]",
       "Expected to decode Dictionary."},
      {[](auto& j) { j["userRules"][0].erase("isEnabled"); }, Kind::keyNotFound, "userRules[0].isEnabled",
       "No value associated with key \"isEnabled\"."},
      {[](auto& j) { j["appliedLedger"][0]["updatedAt"] = nullptr; }, Kind::valueNotFound, "appliedLedger[0].updatedAt",
       "Expected a value but found null instead."},
      {[](auto& j) { j["userRules"][0]["matcher"] = {{"contentType", {{"identifier", 5}}}}; }, Kind::typeMismatch,
       "userRules[0].matcher.contentType.identifier", "Expected to decode String."},
      {[](auto& j) { j["userRules"][0]["matcher"] = {{"contentType", 5}}; }, Kind::typeMismatch,
       "userRules[0].matcher.contentType", "Expected to decode Dictionary."},
      {[](auto& j) { j["appliedLedger"][0]["status"] = {{"active", nlohmann::json::object()}, {"failed", nlohmann::json::object()}}; },
       Kind::typeMismatch, "appliedLedger[0].status", coding::kInvalidNumberOfKeys},
      {[](auto& j) { j["appliedLedger"][0]["status"] = {{"failed", {{"message", nullptr}}}}; }, Kind::valueNotFound,
       "appliedLedger[0].status.failed.message", "Expected a value but found null instead."},
      {[](auto& j) { j["userRules"][0]["scopeIDs"] = {"not a uuid"}; }, Kind::dataCorrupted, "userRules[0].scopeIDs[0]",
       "Attempted to decode UUID from invalid UUID string."},
      {[](auto& j) { j["applicationReapplyRequestGenerations"] = {{"com.x", -1}}; }, Kind::dataCorrupted,
       "applicationReapplyRequestGenerations.com.x", "Number does not fit."},
  };
  for (const Case& c : cases) {
    nlohmann::json j = base;
    c.edit(j);
    try {
      decodeAppearanceSnapshot(platform::json::encode(j));
      // Without this line a document that was accepted by mistake would pass the loop silently, as
      // no handler would run.
      ADD_FAILURE() << c.path << ": decoded";
    } catch (const coding::DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.path;
      EXPECT_EQ(error.codingPath(), c.path);
      // The two sentences are C strings, so they need a comparison of their characters; EXPECT_EQ
      // would compare the pointers.
      EXPECT_STREQ(error.what(), c.message) << c.path;
    }
  }
}

// Takes a snapshot through its stored form, as if it had been read from disk. Writing does not
// check the rules, so invalid documents can be passed in as well; a refusal comes back as an empty
// optional and not as an exception.
std::optional<PreparedAppearanceCandidate> prepare(const AppearanceSnapshot& s) {
  // The bytes need a named variable, because the view passed on does not own them and must not
  // outlive them.
  std::string bytes = encodeAppearanceSnapshot(s);
  return decodeAppearanceCandidate(platform::byteView(bytes), kRoots);
}

TEST(AppearanceCandidateTest, SchemaVersionsAndMigration) {
  AppearanceSnapshot s = sampleDocument();
  auto current = prepare(s);
  ASSERT_TRUE(current);
  // A document of the current version that needs no normalising is returned unchanged and without
  // a request to write it back.
  EXPECT_FALSE(current->requiresRewrite);
  EXPECT_EQ(current->snapshot, s);

  // Versions 3 and 4 differ from the current one only in the number here: after migration the
  // document equals the sample, version 5 included, and the flag asks for it to be written again.
  for (std::int64_t version : {3, 4}) {
    AppearanceSnapshot old = s;
    old.schemaVersion = version;
    auto migrated = prepare(old);
    ASSERT_TRUE(migrated) << version;
    EXPECT_TRUE(migrated->requiresRewrite);
    EXPECT_EQ(migrated->snapshot, s);
  }
  // A version newer than the current one is refused just like zero and negative ones, so a
  // document from a later program is not read as if it were understood.
  for (std::int64_t version : {0, -1, 6}) {
    AppearanceSnapshot bad = s;
    bad.schemaVersion = version;
    EXPECT_FALSE(prepare(bad)) << version;
  }

  AppearanceSnapshot two = AppearanceSnapshot::empty();
  // From version 2, an active application record becomes pending, while an active folder record
  // and application records that failed or were already pending keep their status. The four
  // records below are these cases in that order.
  two.schemaVersion = 2;
  two.appliedLedger = {appRecord("com.a", "/Applications/A.app"), folderRecord(1),
                       appRecord("com.b", "/Applications/B.app", AppliedTargetStatus::failed("f")),
                       appRecord("com.c", "/Applications/C.app", AppliedTargetStatus::pendingApply())};
  auto migrated = prepare(two);
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->snapshot.appliedLedger[0].status, AppliedTargetStatus::pendingApply());
  // The migration changes the status without stamping a new date.
  EXPECT_EQ(migrated->snapshot.appliedLedger[0].updatedAt, Date{5});
  EXPECT_EQ(migrated->snapshot.appliedLedger[1].status, AppliedTargetStatus::active());
  EXPECT_EQ(migrated->snapshot.appliedLedger[2].status, AppliedTargetStatus::failed("f"));
  EXPECT_EQ(migrated->snapshot.appliedLedger[3].status, AppliedTargetStatus::pendingApply());
  EXPECT_EQ(migrated->snapshot.schemaVersion, 5);
}

TEST(AppearanceCandidateTest, ThemeNormalisationAndAssignmentCap) {
  AppearanceSnapshot s = sampleDocument();
  s.activeTheme->assignments.push_back(ThemeAssignment{"ct", RuleMatcher::contentType("public.png"), RuleIconReference::libraryIcon("x"), 0});
  // The same document is judged differently on the two paths. Direct validation refuses a theme
  // assignment that matches a content type, while preparing a candidate first drops it, keeps the
  // remaining one and asks for a rewrite.
  EXPECT_THROW(validateAppearanceSnapshot(s), AppearancePersistenceError);
  auto prepared = prepare(s);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->requiresRewrite);
  EXPECT_EQ(prepared->snapshot.activeTheme->assignments.size(), 1u);

  AppearanceSnapshot many = sampleDocument();
  many.activeTheme->assignments.clear();
  // The assignments all match the same application and differ only in their IDs, which is allowed.
  // Exactly 10000 of them are still accepted.
  for (int i = 0; i < 10000; ++i)
    many.activeTheme->assignments.push_back(ThemeAssignment{"a" + std::to_string(i), RuleMatcher::application("com.a"),
                                                            RuleIconReference::libraryIcon("x"), 0});
  EXPECT_TRUE(prepare(many));
  // This one would be dropped by normalisation, which would bring the number back to 10000. The
  // refusal shows that the limit applies to what was stored.
  many.activeTheme->assignments.push_back(ThemeAssignment{"extra", RuleMatcher::contentType("c"), RuleIconReference::libraryIcon("x"), 0});
  EXPECT_FALSE(prepare(many));  // counted before normalisation
}

TEST(LedgerOwnershipTest, QuarantinesMismatchedAndIneligibleApplications) {
  // The name has to be set before the ownership check, because the check builds it into the
  // sentence expected below for the application outside the eligible folders.
  library::setAppDisplayName("Quillet");
  AppearanceSnapshot s = AppearanceSnapshot::empty();
  AppliedTargetRecord mismatch = appRecord("com.a", "/Applications/A.app");
  // The identity still says com.a while the kind says com.b, and this disagreement is what the
  // first quarantine reports, even though the path itself is eligible.
  mismatch.targetKind.value = RuleTargetKind::Application{"com.b", "B"};
  s.appliedLedger = {mismatch, appRecord("com.d", "/home/u/Downloads/D.app"), appRecord("com.e", "/Applications/E.APP"),
                     appRecord("com.f", "/home/u/Downloads/F.app", AppliedTargetStatus::failed("x")), folderRecord(3)};
  s.validateLedgerOwnership(kRoots);
  EXPECT_EQ(s.appliedLedger[0].status, AppliedTargetStatus::quarantined("The saved application identity does not match its ownership record."));
  // Quarantining stamps the record with a new date, whereas a record that is left alone keeps its
  // 5, as the third one shows.
  EXPECT_NE(s.appliedLedger[0].updatedAt, Date{5});
  EXPECT_EQ(s.appliedLedger[1].status,
            AppliedTargetStatus::quarantined("The saved application location is outside Quillet's eligible application folders."));
  // The capital letters in E.APP do not make the application ineligible.
  EXPECT_EQ(s.appliedLedger[2].status, AppliedTargetStatus::active());
  EXPECT_EQ(s.appliedLedger[2].updatedAt, Date{5});
  // This record lies outside the eligible folders too, but it has already failed, and its own
  // message is kept instead of being replaced by a quarantine.
  EXPECT_EQ(s.appliedLedger[3].status, AppliedTargetStatus::failed("x"));
  // A folder record is not held to the application folders, so its path /d stays active.
  EXPECT_EQ(s.appliedLedger[4].status, AppliedTargetStatus::active());
  // A mismatched record stays invalid after its quarantine.
  EXPECT_THROW(validateAppearanceSnapshot(s), AppearancePersistenceError);
}

// One edit of the valid sample and whether the document is still valid after it; the name
// identifies the case when an expectation fails.
struct ValidationCase {
  const char* name;
  std::function<void(AppearanceSnapshot&)> edit;
  bool valid;
};

TEST(AppearanceValidationTest, RulesOfTheWholeDocument) {
  RuleRoot root{uuid(kRootID), "Home", "/home/u", std::nullopt, false, std::nullopt};
  auto manyRoots = [](std::size_t n) {
    std::vector<RuleRoot> roots;
    for (std::size_t i = 0; i < n; ++i) {
      // The index is spread over the last two bytes, which keeps the identifiers distinct even
      // beyond 255: index 300 would give 1 and 44. The paths are numbered too, so the number of
      // roots is the only thing that can be wrong with the result.
      std::array<std::uint8_t, 16> bytes{};
      bytes[15] = static_cast<std::uint8_t>(i);
      bytes[14] = static_cast<std::uint8_t>(i >> 8);
      roots.push_back(RuleRoot{UUID(bytes), "R", "/r" + std::to_string(i), std::nullopt, false, std::nullopt});
    }
    return roots;
  };
  auto epoch = [](const char* text) {
    // The pointer is captured by value because the parameter is gone when the edit runs later. The
    // texts passed in are string literals, which last for the whole program.
    return [text](AppearanceSnapshot& s) { s.appliedLedger[0].iconServicesIndexEpoch = Text(text); };
  };
  // Limits are tried on both sides, 128 and 129 roots or locations, and 64 and 65 characters of an
  // epoch. The cases that replace the roots clear the rule's scopes, since the new roots do not
  // include the one it names and the count would no longer be the only fault.
  const std::vector<ValidationCase> cases = {
      {"sample", [](auto&) {}, true},
      {"128 roots", [&](auto& s) { s.roots = manyRoots(128); s.userRules[0].scopeIDs.clear(); }, true},
      {"129 roots", [&](auto& s) { s.roots = manyRoots(129); s.userRules[0].scopeIDs.clear(); }, false},
      {"rule with 128 locations", [&](auto& s) { s.userRules[0].locations = manyRoots(128); }, true},
      {"rule with 129 locations", [&](auto& s) { s.userRules[0].locations = manyRoots(129); }, false},
      {"scope names no root", [](auto& s) { s.userRules[0].scopeIDs.insert(uuid("0000000F-0000-0000-0000-000000000000")); }, false},
      {"location shares a root's ID with another name", [&](auto& s) {
         // The location keeps the root's identifier but has another name. One identifier must not
         // stand for two different descriptions, which is why this is refused while the next case
         // passes.
         RuleRoot other = root;
         other.displayName = "Other";
         s.userRules[0].locations = std::vector<RuleRoot>{other};
       }, false},
      {"same location in two rules", [&](auto& s) {
         // Both rules hold an identical copy of the location. Sharing an identifier is allowed as
         // long as the descriptions agree.
         RuleRoot location{uuid("0000000C-0000-0000-0000-000000000000"), "L", "/l", std::nullopt, false, std::nullopt};
         s.userRules[0].locations = std::vector<RuleRoot>{location};
         IconRule second = rule("00000000-0000-0000-0000-000000000002", RuleMatcher::allFolders(), "x");
         second.locations = std::vector<RuleRoot>{location};
         s.userRules.push_back(second);
       }, true},
      {"duplicate rule IDs", [](auto& s) { s.userRules.push_back(s.userRules[0]); }, false},
      {"root path /", [](auto& s) { s.roots[0].path = "/"; }, false},
      {"relative root path", [](auto& s) { s.roots[0].path = "home"; }, false},
      {"empty root name", [](auto& s) { s.roots[0].displayName = ""; }, false},
      {"managed asset digest of one character", [](auto& s) { s.itemOverrides[0].icon = RuleIconReference::managedAsset("a.png", "x"); }, true},
      {"managed asset with a slash", [](auto& s) { s.itemOverrides[0].icon = RuleIconReference::managedAsset("a/b.png", "x"); }, false},
      {"verified digest upper case", [](auto& s) {
         // The length is right, so the capital letters alone cause the refusal. A managed asset is
         // treated more loosely: its digest may be the single character "x".
         s.itemOverrides[0].icon = RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{"s", std::string(64, 'A')}};
       }, false},
      {"theme asset with .. file", [](auto& s) {
         // The file name must be a plain name, not a step to the parent folder. The valid case
         // further down has the same form with "y.png" in its place.
         s.itemOverrides[0].icon = RuleIconReference{RuleIconReference::ThemeAsset{1, "v", 2, "https://x/y.png", Text(".."), std::nullopt}};
       }, false},
      {"theme asset with empty URL", [](auto& s) {
         s.itemOverrides[0].icon = RuleIconReference{RuleIconReference::ThemeAsset{1, "v", 2, "", std::nullopt, std::nullopt}};
       }, false},
      {"theme asset valid", [](auto& s) {
         s.itemOverrides[0].icon = RuleIconReference{RuleIconReference::ThemeAsset{1, "v", 2, "https://x/y.png", Text("y.png"), std::nullopt}};
       }, true},
      {"duplicate overrides", [](auto& s) { s.itemOverrides.push_back(s.itemOverrides[0]); }, false},
      {"duplicate ledger identities", [](auto& s) { s.appliedLedger.push_back(s.appliedLedger[0]); }, false},
      {"folder record with fingerprint", [](auto& s) {
         // The fingerprint is valid in itself; what is refused is its place in a record that is
         // not about an application. The epoch in the next case is well formed for the same
         // reason.
         s.appliedLedger = {folderRecord(1)};
         s.appliedLedger[0].applicationGenerationFingerprint = validFingerprint();
       }, false},
      {"folder record with epoch", [](auto& s) {
         s.appliedLedger = {folderRecord(1)};
         s.appliedLedger[0].iconServicesIndexEpoch = Text("1-2.3");
       }, false},
      {"file identity with application kind", [](auto& s) { s.appliedLedger[0].targetIdentity = fsIdentity(1); }, false},
      {"reapply generation 0", [](auto& s) { s.appliedLedger[0].satisfiedApplicationReapplyRequestGeneration = 0; }, false},
      {"epoch empty", epoch(""), false},
      {"epoch with a letter", epoch("12a"), false},
      {"epoch of 64 digits", epoch("1234567890123456789012345678901234567890123456789012345678901234"), true},
      {"epoch of 65 digits", epoch("12345678901234567890123456789012345678901234567890123456789012345"), false},
      {"invalid fingerprint", [](auto& s) { s.appliedLedger[0].applicationGenerationFingerprint->inode = 0; }, false},
      {"counter 0", [](auto& s) { (*s.applicationReapplyRequestGenerations)["com.a"] = 0; }, false},
      {"counter key of spaces", [](auto& s) { (*s.applicationReapplyRequestGenerations)["  "] = 1; }, false},
      {"theme id 0", [](auto& s) { s.activeTheme->id = 0; }, false},
      {"theme empty name", [](auto& s) { s.activeTheme->name = ""; }, false},
      {"theme duplicate assignment IDs", [](auto& s) { s.activeTheme->assignments.push_back(s.activeTheme->assignments[0]); }, false},
      {"theme assignment with blank identifier", [](auto& s) { s.activeTheme->assignments[0].matcher = RuleMatcher::application(" "); }, false},
      {"invalid matcher", [](auto& s) { s.userRules[0].matcher = RuleMatcher::folderName(""); }, false},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh sample, so the edits cannot add up and the order of the cases does
    // not matter.
    AppearanceSnapshot s = sampleDocument();
    c.edit(s);
    if (c.valid) {
      EXPECT_NO_THROW(validateAppearanceSnapshot(s)) << c.name;
    } else {
      EXPECT_THROW(validateAppearanceSnapshot(s), AppearancePersistenceError) << c.name;
    }
  }
}

TEST(LegacyOverridesTest, SelectionChecksAndRemoval) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The file name of a legacy asset repeats the first 20 digits of its digest, here
  // legacy-0123456789abcdef0123.png. The name and the digest have to be built together to agree.
  RuleIconReference legacy = RuleIconReference::managedAsset("legacy-" + digest.substr(0, 20) + ".png", digest);
  ItemIconOverride b{fsIdentity(2), "/b", legacy, Date{1}};
  ItemIconOverride a{fsIdentity(1), "/a", legacy, Date{1}};
  ItemIconOverride keep{fsIdentity(3), "/c", RuleIconReference::libraryIcon("x"), Date{1}};
  AppearanceSnapshot s = AppearanceSnapshot::empty();
  // The overrides are stored out of order, with one that is not legacy between the other two, so
  // the results below cannot come out right by merely keeping the stored order or cutting a range.
  s.itemOverrides = {b, keep, a};
  // The three ledger records decide what removal may take. This one agrees with override a in
  // identity, path, icon and source, the second has another icon, and the third comes from a user
  // rule instead of an override.
  AppliedTargetRecord sameIcon = folderRecord(1);
  sameIcon.targetIdentity = a.targetIdentity;
  sameIcon.pathHint = "/a";
  sameIcon.icon = legacy;
  AppliedTargetRecord otherIcon = folderRecord(2);
  otherIcon.targetIdentity = b.targetIdentity;
  otherIcon.pathHint = "/b";
  AppliedTargetRecord fromRule = folderRecord(3);
  // This is the same identity as in the record before it. Validation would refuse such a ledger,
  // so this snapshot is only given to the two functions under test.
  fromRule.targetIdentity = fsIdentity(2);
  fromRule.pathHint = "/b";
  fromRule.icon = legacy;
  fromRule.source.value = ResolvedRuleSource::UserRule{uuid(kRootID)};
  s.appliedLedger = {sameIcon, otherIcon, fromRule};

  auto sorted = AppearanceSnapshot::legacyItemOverrides({b, a}, s);
  // The selection went in as b, a and comes back as a, b, so the result does not depend on the
  // order of choosing in this case.
  EXPECT_EQ(sorted, (std::vector<ItemIconOverride>{a, b}));
  // True only for the one kind of failure that stands for a bad selection. A selection that is
  // accepted, or one refused for another reason, gives false and fails the expectation.
  auto refused = [&](std::vector<ItemIconOverride> selection) {
    try {
      AppearanceSnapshot::legacyItemOverrides(selection, s);
    } catch (const AppearancePersistenceError& error) {
      return error.kind() == AppearancePersistenceError::Kind::invalidLegacyOverrideSelection;
    }
    return false;
  };
  // A selection must not be empty, must not repeat an entry and may hold only legacy icons, so an
  // override with a library icon is refused.
  EXPECT_TRUE(refused({}));
  EXPECT_TRUE(refused({a, a}));
  EXPECT_TRUE(refused({keep}));
  ItemIconOverride app{RuleTargetIdentity::application("com.a"), "/a", legacy, Date{1}};
  EXPECT_TRUE(refused({app}));
  ItemIconOverride changedDate = a;
  // The selected override must equal the stored one in full. A date that has changed since is
  // enough for a refusal, which keeps an outdated selection from removing a newer override.
  changedDate.modifiedAt = Date{2};
  EXPECT_TRUE(refused({changedDate}));

  AppearanceSnapshot reduced = AppearanceSnapshot::removingRetiredOverrides(sorted, s);
  EXPECT_EQ(reduced.itemOverrides, (std::vector<ItemIconOverride>{keep}));
  // Only the record that came from a removed override with the same icon goes. The other two
  // survive although override b, whose identity and path they share, is removed.
  EXPECT_EQ(reduced.appliedLedger, (std::vector<AppliedTargetRecord>{otherIcon, fromRule}));
  // Removal does not raise the revision.
  EXPECT_EQ(reduced.revision, s.revision);
}

// The appearance document and the rule records inside it run with the number-literal and duplicate-key tables
// (support/CodecTables.h), through the document's public decoder and the store's decoder of a stored candidate.
TEST(AppearanceDocumentTest, EveryIntegerFieldFollowsTheNumberAndDuplicateKeyTables) {
  using quillet::testing::CodecField;
  using quillet::testing::refusalAsNothing;
  const auto field = [](auto read) {
    using T = decltype(read(AppearanceSnapshot{}));
    // The reader is captured by value because the function returned here is called long after this
    // lambda has ended.
    return refusalAsNothing<T>([read](const std::string& text) { return read(decodeAppearanceSnapshot(text)); });
  };
  const std::string document = kSampleBytes;
  using S = AppearanceSnapshot;
  // The integer entries name a key in the sample text and say how to read the resulting value back
  // from the decoded snapshot. The key must therefore exist in the sample bytes; renaming one
  // there means changing it here too.
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("appearance document", document, "revision",
                                         field([](const S& s) { return s.revision; })),
      CodecField::integer<std::int64_t>("appearance document", document, "schemaVersion",
                                        field([](const S& s) { return s.schemaVersion; })),
      CodecField::integer<std::uint64_t>("reapply request generations", document, "com.a",
                                         field([](const S& s) { return s.applicationReapplyRequestGenerations->at("com.a"); })),
      CodecField::integer<std::int64_t>("theme assignment", document, "priority",
                                        field([](const S& s) { return s.activeTheme.value().assignments.at(0).priority; })),
      CodecField::integer<std::uint64_t>("application fingerprint", document, "deviceID", field([](const S& s) {
                                           // Both at() and value() throw when the record or the
                                           // fingerprint is missing, where an index or a
                                           // dereference would be undefined behaviour.
                                           return s.appliedLedger.at(0).applicationGenerationFingerprint.value().deviceID;
                                         })),
      CodecField::integer<std::int64_t>("application fingerprint", document, "birthTimeSeconds", field([](const S& s) {
                                          return s.appliedLedger.at(0).applicationGenerationFingerprint.value().birthTimeSeconds;
                                        })),
      CodecField::integer<std::uint64_t>("applied record", document, "satisfiedApplicationReapplyRequestGeneration",
                                         field([](const S& s) {
                                           return s.appliedLedger.at(0).satisfiedApplicationReapplyRequestGeneration.value();
                                         })),
      CodecField::integer<std::uint32_t>("item identity", document, "fileType", field([](const S& s) {
                                           // std::get throws if the identity is not of the file
                                           // system kind. The sample's first override has such an
                                           // identity, so the file type is there to be read.
                                           return std::get<RuleTargetIdentity::FileSystem>(s.itemOverrides.at(0).targetIdentity.value).fileType;
                                         })),
      CodecField::document("stored appearance candidate", document, [](const std::string& text) {
        // For a stored candidate only acceptance or refusal is compared, since this decoder
        // answers with an empty optional instead of an exception.
        return decodeAppearanceCandidate(platform::byteView(text), kRoots).has_value();
      }),
  });
}

}  // namespace
}  // namespace quillet::rules
