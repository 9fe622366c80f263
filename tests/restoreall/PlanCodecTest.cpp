// The recovery plan's JSON form, its normalisation, validity bounds and equality.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlanTestSupport.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "support/ShellCommand.h"

namespace quillet::restoreall {
namespace {

using namespace testing;

// Pins the text encodePlan writes and the documents decodePlan takes, then the rules applied to a
// plan in memory. kSampleJSON is the exact encoding of samplePlan(), and the tests use the pair in
// both directions. decodePlan answers nullopt for a document it refuses; on success the targets
// are already normalised, that is, sorted with one per identity. Validity is a separate question,
// put to isValid() on plans altered in memory. Ordering and equality also differ: two path hints
// may tie in the sort and still be unequal.
const std::string kSampleJSON =
    R"({"createdAt":1765900000123.5,"directTargets":[{"identity":{"application":{"bundleIdentifier":"com.example.Editor"}},)"
    R"("pathHint":"\/Applications\/Editor.app","source":"appearanceOverride"},{"identity":{"fileSystem":)"
    R"({"birthTimeNanoseconds":5,"birthTimeSeconds":1700000000,"deviceID":3,"fileType":32768,"inode":44}},)"
    R"("pathHint":"\/Users\/kim\/Documents\/Report.pdf","source":"finderBackup"}],)"
    R"("operationID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","requiresHelperInventoryAudit":false,"revision":1,"schemaVersion":1})";

// The comparison is byte for byte: slashes are escaped, a false audit flag is still written, and
// createdAt keeps its half millisecond.
TEST(PlanCodec, WritesCompactSortedKeysWithEveryKeyAndAnUpperCaseOperationID) {
  EXPECT_EQ(encodePlan(samplePlan()), kSampleJSON);
  const std::optional<IconRestoreAllPlan> decoded = decodePlan(kSampleJSON);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, samplePlan());
}

TEST(PlanCodec, RoundTripsThroughJq) {
  testsupport::ScopedTempDir dir("restoreall-jq");
  const auto file = dir.path() / "plan.json";
  writeFile(file, encodePlan(samplePlan()));
  // jq serves as an independent parser; -S sorts the keys and -c prints on one line, which is the
  // form the encoder writes.
  const auto [status, output] = testsupport::runShellCommand("jq -S -c . " + shellQuote(file.string()));
  ASSERT_EQ(status, 0) << output;
  // jq writes the same compact, sorted text, only without the escaped slashes.
  EXPECT_EQ(output, replaced(kSampleJSON, "\\/", "/") + "\n");
  // The output ends in a line feed, so this also shows that white space after the document is
  // accepted.
  const std::optional<IconRestoreAllPlan> back = decodePlan(output);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, samplePlan());

  // A document in another key order, pretty printed, with a lower-case UUID and no audit flag, as jq sorts it.
  writeFile(file, R"({ "schemaVersion": 1, "revision": 7, "operationID": "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9",
    "directTargets": [], "createdAt": 1000, "note": "unknown keys are ignored" })");
  const auto [status2, sorted] = testsupport::runShellCommand("jq -S -c . " + shellQuote(file.string()));
  ASSERT_EQ(status2, 0) << sorted;
  const std::optional<IconRestoreAllPlan> plan = decodePlan(sorted);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->revision, 7u);
  // A document without the flag decodes as needing the audit; leaving the key out cannot switch it
  // off.
  EXPECT_TRUE(plan->requiresHelperInventoryAudit);
  EXPECT_EQ(plan->operationID, samplePlan().operationID);
  // Encoding fills in the missing flag, drops the unknown note key, writes the UUID in capitals
  // and writes 1000 without a fraction.
  EXPECT_EQ(encodePlan(*plan),
            R"({"createdAt":1000,"directTargets":[],"operationID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9",)"
            R"("requiresHelperInventoryAudit":true,"revision":7,"schemaVersion":1})");
}

TEST(PlanCodec, DecodingTable) {
  const std::string target =
      R"({"identity":{"fileSystem":{"birthTimeNanoseconds":0,"birthTimeSeconds":1,"deviceID":2,"fileType":3,"inode":4}},"pathHint":"/a","source":"finderBackup"})";
  // An empty audit leaves the key out, and an empty targets means the one valid target above. id
  // is inserted as raw JSON, so it brings its own quotes and a row can pass a number instead.
  const auto document = [&](const std::string& audit, const std::string& targets = "",
                            const std::string& revision = "1", const std::string& id =
                                "\"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9\"") {
    std::string text = R"({"createdAt":12.25,"directTargets":[)" + (targets.empty() ? target : targets) +
                       R"(],"operationID":)" + id + R"(,"revision":)" + revision + R"(,"schemaVersion":1)";
    if (!audit.empty()) text += R"(,"requiresHelperInventoryAudit":)" + audit;
    return text + "}";
  };
  struct Row {
    const char* name;
    std::string text;
    bool decodes;
    bool audit = true;
  };
  // Rows built with replaced() match exact fragments of target and document, so the fragments must
  // follow any change to that text. Two rows sit at number limits: 18446744073709551615 is the
  // largest 64-bit unsigned value and decodes, while 1e400 lies beyond the largest double, about
  // 1.8e308, and fails.
  const std::vector<Row> rows = {
      {"audit flag missing", document(""), true, true},
      {"audit flag null", document("null"), true, true},
      {"audit flag false", document("false"), true, false},
      {"audit flag a string", document("\"false\""), false},
      {"largest revision", document("true", "", "18446744073709551615"), true},
      {"negative revision", document("true", "", "-1"), false},
      {"fractional revision", document("true", "", "1.5"), false},
      {"lower-case operation ID", document("true", "", "1", "\"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9\""), true},
      {"operation ID not a UUID", document("true", "", "1", "\"0A1B2C3D\""), false},
      {"operation ID a number", document("true", "", "1", "7"), false},
      {"unknown source", document("true", replaced(target, "finderBackup", "manual")), false},
      {"identity with two cases",
       document("true", replaced(target, R"("identity":{)", R"("identity":{"application":{"bundleIdentifier":"x"},)")),
       false},
      {"identity without its fields", document("true", replaced(target, R"("inode":4)", R"("inode":null)")), false},
      {"path hint a number", document("true", replaced(target, R"("/a")", "5")), false},
      {"target without a source", document("true", replaced(target, R"(,"source":"finderBackup")", "")), false},
      {"targets not an array", replaced(document("true"), "[" + target + "]", "{}"), false},
      {"missing createdAt", replaced(document("true"), R"("createdAt":12.25,)", ""), false},
      {"createdAt a string", replaced(document("true"), "12.25", "\"12\""), false},
      {"createdAt beyond the range of a double", replaced(document("true"), "12.25", "1e400"), false},
      {"missing schema version", replaced(document("true"), R"(,"schemaVersion":1)", ""), false},
      {"not an object", "[1,2]", false},
      {"not JSON", "restore all", false},
      {"trailing garbage", document("true") + "x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<IconRestoreAllPlan> plan = decodePlan(row.text);
    ASSERT_EQ(plan.has_value(), row.decodes);
    if (plan) {
      EXPECT_EQ(plan->requiresHelperInventoryAudit, row.audit);
      EXPECT_EQ(plan->createdAt.millisecondsSince1970, 12.25);
      EXPECT_EQ(plan->operationID.string(), "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    }
  }
  // As a double this value would round up to 2 to the 64th, so the check fails if the decoder goes
  // through one.
  EXPECT_EQ(decodePlan(document("true", "", "18446744073709551615"))->revision, 18446744073709551615ULL);
}

TEST(PlanCodec, TheSchemaProbeReadsOnlyItsKey) {
  // The version is found although directTargets has the wrong type, so a file of a later schema
  // can be told apart from a damaged one.
  EXPECT_EQ(probePlanSchemaVersion(R"({"schemaVersion":2,"directTargets":"anything"})"), 2);
  // Zero is reported as read, although isValid() refuses it in a plan.
  EXPECT_EQ(probePlanSchemaVersion(R"({"schemaVersion":0})"), 0);
  EXPECT_EQ(probePlanSchemaVersion(R"({"schemaVersion":"2"})"), std::nullopt);
  EXPECT_EQ(probePlanSchemaVersion(R"({"revision":2})"), std::nullopt);
  EXPECT_EQ(probePlanSchemaVersion("[2]"), std::nullopt);
  EXPECT_EQ(probePlanSchemaVersion("{"), std::nullopt);
  // A schema-2 file decodes as a plan shape no more than it needs to: the probe alone decides.
  EXPECT_FALSE(decodePlan(R"({"schemaVersion":2,"directTargets":"anything"})"));
}

TEST(PlanNormalisation, OrdersByStableKeyThenSourceThenFinderOrderAndKeepsTheFirstPerIdentity) {
  struct Row {
    const char* name;
    std::vector<IconRestoreAllDirectTarget> input;
    std::vector<IconRestoreAllDirectTarget> expected;
  };
  // Every target made here has device 7 and inode 70, so a row of these keeps just one, and the
  // order decides which.
  const auto same = [](const char* path, Source source = Source::finderBackup) { return fileTarget(7, 70, path, source); };
  // The sort comes first, and the first target of each identity is kept. Sources rank override,
  // backup, legacy. Path hints compare numbers by value and ignore case, so Report 9 precedes
  // Report 10; identity keys compare as text, so device 10 precedes device 9 because 1 sorts
  // before 9. Ties must keep their input order: /Same and /same tie, and the first one given is
  // kept.
  const std::vector<Row> rows = {
      {"one identity as backup and override keeps the override",
       {same("/x", Source::finderBackup), same("/y", Source::appearanceOverride)},
       {same("/y", Source::appearanceOverride)}},
      {"legacy loses to a backup", {same("/a", Source::legacyModifiedPath), same("/b", Source::finderBackup)}, {same("/b")}},
      {"path hints differing in case and in a trailing number: 9 before 10",
       {same("/Users/kim/Report 10"), same("/users/KIM/report 9")},
       {same("/users/KIM/report 9")}},
      {"applications before file-system items",
       {fileTarget(1, 1, "/f"), appTarget("com.example.B", "/Applications/B.app"), appTarget("com.example.A", "/A.app")},
       {appTarget("com.example.A", "/A.app"), appTarget("com.example.B", "/Applications/B.app"), fileTarget(1, 1, "/f")}},
      {"numbers inside file-system keys compare as text: device 10 before 9",
       {fileTarget(9, 1, "/nine"), fileTarget(10, 1, "/ten")},
       {fileTarget(10, 1, "/ten"), fileTarget(9, 1, "/nine")}},
      {"fully tied targets keep their input order",
       {same("/Same"), same("/same")},
       {same("/Same")}},
      {"empty", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<IconRestoreAllDirectTarget> normalized = IconRestoreAllPlan::normalizedDirectTargets(row.input);
    ASSERT_EQ(normalized.size(), row.expected.size());
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      EXPECT_EQ(normalized[i], row.expected[i]) << i << ": " << normalized[i].pathHint;
      EXPECT_EQ(normalized[i].pathHint, row.expected[i].pathHint) << i;
    }
  }
}

TEST(PlanNormalisation, DecodingNormalisesAndTheOrderingAgreesWithTheSort) {
  IconRestoreAllPlan plan = samplePlan();
  plan.directTargets = {fileTarget(3, 44, "/b"), fileTarget(3, 44, "/a", Source::appearanceOverride),
                        appTarget("com.example.Editor", "/E.app", Source::legacyModifiedPath)};
  const std::optional<IconRestoreAllPlan> decoded = decodePlan(encodePlan(plan));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->directTargets.size(), 2u);
  EXPECT_EQ(decoded->directTargets[0].identity.stableKey(), "app:com.example.Editor");
  // Three targets become two: the override at /a outranks the backup at /b for the shared
  // identity, and the application comes first.
  EXPECT_EQ(decoded->directTargets[1].source, Source::appearanceOverride);
  EXPECT_TRUE(IconRestoreAllDirectTarget::isOrderedBefore(decoded->directTargets[0], decoded->directTargets[1]));
  EXPECT_FALSE(IconRestoreAllDirectTarget::isOrderedBefore(decoded->directTargets[1], decoded->directTargets[0]));
  // A target must not precede itself, as std::sort requires of an ordering.
  EXPECT_FALSE(IconRestoreAllDirectTarget::isOrderedBefore(decoded->directTargets[0], decoded->directTargets[0]));
}

TEST(PlanValidity, PathHintsTargetCountsAndSchemaVersions) {
  struct Row {
    const char* name;
    std::string pathHint;
    bool valid;
  };
  // The length limit counts bytes with the leading slash: 1 + 4095 is accepted, 1 + 4096 is not.
  const std::vector<Row> rows = {
      {"absolute", "/Users/kim/Desktop", true},
      {"no leading slash", "Users/kim", false},
      {"a single slash", "/", false},
      {"empty", "", false},
      {"a line feed", "/Users/kim/a\nb", false},
      {"a tab", "/Users/kim/a\tb", false},
      {"a format character (zero-width space)", "/Users/kim/a\u200Bb", false},
      {"a soft hyphen (format)", "/Users/kim/a\u00ADb", false},
      {"non-ASCII letters", "/Users/kim/Café/日本", true},
      {"not UTF-8", std::string("/Users/\xff"), false},
      {"exactly 4096 bytes", "/" + std::string(4095, 'a'), true},
      {"4097 bytes", "/" + std::string(4096, 'a'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IconRestoreAllPlan::isValidPathHint(row.pathHint), row.valid);
    IconRestoreAllPlan plan = samplePlan();
    plan.directTargets.push_back(fileTarget(99, 1, row.pathHint));
    EXPECT_EQ(plan.isValid(), row.valid);
  }

  IconRestoreAllPlan plan = samplePlan();
  plan.directTargets.clear();
  // The targets share one path hint but differ in inode, so isValid() accepts repeated hints and
  // the count alone is tested.
  for (std::uint64_t i = 0; i < kMaximumTargetCount; ++i) plan.directTargets.push_back(fileTarget(1, i + 1, "/t"));
  EXPECT_TRUE(plan.isValid());
  // Device 2 makes this a new identity, so the one thing wrong is the count.
  plan.directTargets.push_back(fileTarget(2, 1, "/t"));
  EXPECT_FALSE(plan.isValid()) << "4097 targets";

  for (const auto& [version, valid] : std::vector<std::pair<std::int64_t, bool>>{{1, true}, {0, false}, {-1, false}, {2, false}}) {
    IconRestoreAllPlan versioned = samplePlan();
    versioned.schemaVersion = version;
    EXPECT_EQ(versioned.isValid(), valid) << version;
  }
}

TEST(PlanEquality, PathHintsCompareUnderCanonicalEquivalenceAndHashAlike) {
  // The same letter spelled as U+00E9 and as e followed by U+0301: different bytes, equal under
  // Unicode canonical equivalence.
  IconRestoreAllDirectTarget composed = fileTarget(1, 2, "/Users/kim/Caf\u00E9");
  IconRestoreAllDirectTarget decomposed = fileTarget(1, 2, "/Users/kim/Cafe\u0301");
  EXPECT_EQ(composed, decomposed);
  // Equal values must hash alike, or an unordered container would hold both spellings as separate
  // keys.
  EXPECT_EQ(IconRestoreAllDirectTargetHash{}(composed), IconRestoreAllDirectTargetHash{}(decomposed));
  IconRestoreAllPlan a = samplePlan();
  IconRestoreAllPlan b = samplePlan();
  a.directTargets.push_back(composed);
  b.directTargets.push_back(decomposed);
  EXPECT_EQ(a, b);
  EXPECT_EQ(IconRestoreAllPlanHash{}(a), IconRestoreAllPlanHash{}(b));

  // Starts from a fresh samplePlan() for each change, so a true result is due to that one field.
  const auto differs = [&](const std::function<void(IconRestoreAllPlan&)>& change) {
    IconRestoreAllPlan changed = samplePlan();
    change(changed);
    return !(changed == samplePlan());
  };
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.revision = 2; }));
  // Near 1765900000123.5 adjacent doubles are about 0.00024 apart, so adding 0.001 does change the
  // value.
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.createdAt.millisecondsSince1970 += 0.001; }));
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.operationID = rules::UUID::random(); }));
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.requiresHelperInventoryAudit = true; }));
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.directTargets[1].source = Source::legacyModifiedPath; }));
  // Case matters to equality, although the sort ignores it.
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { p.directTargets[1].pathHint = "/Users/kim/documents/report.pdf"; }));
  // Target order is part of a plan's equality.
  EXPECT_TRUE(differs([](IconRestoreAllPlan& p) { std::swap(p.directTargets[0], p.directTargets[1]); }));
}

}  // namespace
}  // namespace quillet::restoreall
