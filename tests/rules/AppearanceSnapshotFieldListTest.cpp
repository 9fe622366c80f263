// The appearance document is written and read from one field list. This test keeps the document's earlier
// writers (its document value and its compact text) and its reader, as they stood with every field listed in each,
// and shows the list gives the same bytes and the same document value and, through the public reader, the same
// document or the same failure (its type and its sentence) over the documents of the appearance tests and a
// generated set: each one change away, two members wrong, every number literal in each number member, and each
// key written twice.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/RuleCoding.h"
#include "RulesTestSupport.h"
#include "support/DocumentVariants.h"

namespace quillet::rules::appearancefields {
namespace {

using namespace testing;
namespace reader = platform::json;
using nlohmann::json;

// ---- the earlier writers and reader, as they were ----

json earlierSnapshotJSON(const AppearanceSnapshot& s) {
  json roots = json::array();
  for (const RuleRoot& root : s.roots) roots.push_back(coding::encode(root));
  json rules = json::array();
  for (const IconRule& rule : s.userRules) rules.push_back(coding::encode(rule));
  json overrides = json::array();
  for (const ItemIconOverride& o : s.itemOverrides) overrides.push_back(coding::encode(o));
  json ledger = json::array();
  for (const AppliedTargetRecord& record : s.appliedLedger) ledger.push_back(coding::encode(record));
  // The order of these assignments does not show in the result, because nlohmann's default object
  // keeps its keys sorted.
  json j = json::object();
  j["schemaVersion"] = s.schemaVersion;
  j["revision"] = s.revision;
  j["roots"] = std::move(roots);
  j["userRules"] = std::move(rules);
  j["itemOverrides"] = std::move(overrides);
  j["appliedLedger"] = std::move(ledger);
  // An absent optional leaves its key out altogether; it is not written as null. The text writer
  // below follows the same rule.
  if (s.activeTheme) j["activeTheme"] = coding::encode(*s.activeTheme);
  if (s.applicationReapplyRequestGenerations) {
    json map = json::object();
    for (const auto& [key, value] : *s.applicationReapplyRequestGenerations) map[key] = value;
    j["applicationReapplyRequestGenerations"] = std::move(map);
  }
  return j;
}

std::string earlierEncode(const AppearanceSnapshot& s) {
  reader::TextWriter out;
  // An empty list still writes its key with [], since the reader requires all four list members.
  auto list = [&](const char* key, const auto& elements) {
    out.key(key);
    out.beginArray();
    for (const auto& element : elements) coding::write(out, element);
    out.endArray();
  };
  // The text writer puts keys down in the order of the calls, so the sorted order has to be kept
  // by hand here: activeTheme, applicationReapplyRequestGenerations, appliedLedger, and so on to
  // userRules. Moving one call would change the bytes.
  out.beginObject();
  if (s.activeTheme) {
    out.key("activeTheme");
    coding::write(out, *s.activeTheme);
  }
  if (s.applicationReapplyRequestGenerations) {
    out.key("applicationReapplyRequestGenerations");
    out.beginObject();
    // std::map iterates in byte order of its keys, which gives the nested object the same sorted
    // order as the outer one without further work.
    for (const auto& [key, value] : *s.applicationReapplyRequestGenerations) {
      out.key(key);
      out.number(value);
    }
    out.endObject();
  }
  list("appliedLedger", s.appliedLedger);
  list("itemOverrides", s.itemOverrides);
  out.key("revision");
  out.number(s.revision);
  list("roots", s.roots);
  out.key("schemaVersion");
  out.number(s.schemaVersion);
  list("userRules", s.userRules);
  out.endObject();
  return out.take();
}

// The order of the reads decides which failure is reported when two members are wrong. With both
// revision and userRules broken, the error names revision. The order differs from that of the
// written text, and the comparison over documents with two wrong members depends on it.
AppearanceSnapshot earlierDecodeParsed(const json& j) {
  coding::expectObject(j, "");
  AppearanceSnapshot s;
  coding::required(j, "schemaVersion", "", s.schemaVersion);
  coding::required(j, "revision", "", s.revision);
  coding::required(j, "roots", "", s.roots);
  coding::optional(j, "activeTheme", "", s.activeTheme);
  coding::required(j, "userRules", "", s.userRules);
  coding::required(j, "itemOverrides", "", s.itemOverrides);
  coding::required(j, "appliedLedger", "", s.appliedLedger);
  auto it = j.find("applicationReapplyRequestGenerations");
  // A null counts as absent, while an empty object gives a map that is present but empty. The two
  // differ when written again: no key in the first case, {} in the second.
  if (it != j.end() && !it->is_null()) {
    const coding::CodingPath mapPath("applicationReapplyRequestGenerations");
    coding::expectObject(*it, mapPath);
    std::map<std::string, std::uint64_t> map;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      std::uint64_t value = 0;
      // The entry's key is appended to the map's path, so a bad counter is reported under its own
      // name and not only under that of the whole map.
      coding::decode(entry.value(), coding::CodingPath(mapPath, entry.key()), value);
      map.emplace(entry.key(), value);
    }
    s.applicationReapplyRequestGenerations = std::move(map);
  }
  return s;
}

// What a read gave: the document in the earlier writer's bytes, or the failure's type, kind, path and sentence.
template <class Read>
std::string outcome(Read&& read) {
  // Reading and rewriting both happen inside the try, so a text that is no JSON at all also
  // becomes a comparable string. The leading word keeps a document from ever being equal to a
  // failure.
  try {
    return "document " + earlierEncode(read());
  } catch (const reader::DecodingError& error) {
    // This handler has to stand before the general one, because the first matching handler wins
    // and the general one would lose the kind and the path.
    return "DecodingError " + error.wording();
  } catch (const std::exception& error) {
    // Taken through a reference to a polymorphic class, typeid gives the type actually thrown. Two
    // failures with the same sentence but different types therefore still compare as different.
    return std::string(typeid(error).name()) + " " + error.what();
  }
}

std::size_t compareReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // The public reader takes text while the earlier one takes a parsed value, so parsing happens
    // inside the second lambda. That way syntax errors are compared as well.
    EXPECT_EQ(outcome([&] { return decodeAppearanceSnapshot(text); }),
              outcome([&] { return earlierDecodeParsed(reader::parse(text)); }))
        << text;
  }
  // The count goes back to the tests so that they can check that enough texts were really
  // compared.
  return texts.size();
}

const char* kRootID = "0000000A-0000-0000-0000-000000000000";

AppliedTargetRecord appRecord(const std::string& id, const std::string& path) {
  AppliedTargetRecord r;
  r.targetIdentity = RuleTargetIdentity::application(id);
  r.pathHint = path;
  r.targetKind.value = RuleTargetKind::Application{id, "App"};
  r.source.value = ResolvedRuleSource::ItemOverride{};
  r.icon = RuleIconReference::libraryIcon("i");
  r.status = AppliedTargetStatus::active();
  r.updatedAt = Date{5};
  return r;
}

// One of everything (as the appearance tests' sample), then each part kept or left out by the generator.
AppearanceSnapshot generatedDocument(quillet::testing::FieldValues& values, bool everything) {
  // The calls on the value source are made in a fixed sequence, and "everything" skips the
  // chance() in each condition by short circuit. Adding or moving a draw changes all values drawn
  // after it.
  AppearanceSnapshot s;
  s.schemaVersion = everything ? kCurrentAppearanceSchemaVersion : values.integer<std::int64_t>();
  s.revision = everything ? 3 : values.integer<std::uint64_t>();
  if (everything || values.chance())
    s.roots = {RuleRoot{uuid(kRootID), values.text(), "/home/u", std::nullopt, values.chance(), RuleTraversal::recursive}};
  if (everything || values.chance()) {
    IconRule r = rule("00000000-0000-0000-0000-000000000001", RuleMatcher::folderRole(FolderRole::desktop), "lib", 2000);
    // The rule names this root even in rounds where the roots are left out. That is fine here,
    // since these tests only write and read and never validate the whole document.
    r.scopeIDs = {uuid(kRootID)};
    s.userRules = {r};
  }
  if (everything || values.chance())
    s.itemOverrides = {ItemIconOverride{fsIdentity(values.integer<std::uint64_t>()), "/home/u/" + values.text(),
                                        RuleIconReference::managedAsset("a.png", "x"), Date{7}}};
  if (everything || values.chance()) {
    AppliedTargetRecord record = appRecord("com.a", "/Applications/A.app");
    record.applicationGenerationFingerprint = validFingerprint();
    record.satisfiedApplicationReapplyRequestGeneration = 2;
    record.iconServicesIndexEpoch = "12-34.5";
    // The first record carries all three optional members and the second none, so one ledger shows
    // both forms. The second one's identifier and path are drawn.
    s.appliedLedger = {record, appRecord(values.text(), "/Applications/" + values.text())};
  }
  if (everything || values.chance())
    s.activeTheme = ActiveIconTheme{
        4, "Theme", "1.0", std::nullopt,
        {ThemeAssignment{"t1", RuleMatcher::application("com.a"), RuleIconReference::libraryIcon("t"), 1}}, Date{8}};
  if (everything || values.chance()) {
    std::map<std::string, std::uint64_t> generations{{"com.a", 2}};
    // Assigning through the index lets a drawn key that repeats replace the earlier counter, so
    // the map stays well formed whatever is drawn.
    for (std::size_t i = values.below(3); i > 0; --i) generations[values.text()] = values.integer<std::uint64_t>();
    s.applicationReapplyRequestGenerations = std::move(generations);
  }
  return s;
}

TEST(AppearanceSnapshotFieldList, TheAppearanceTestsDocumentsReadAsTheEarlierReaderReadThem) {
  quillet::testing::FieldValues values(0x61707065ULL);
  // Besides a full and an empty document, the list has null optionals, an older schema version
  // with unusual counters, an object where an array belongs and the reverse, and texts that are no
  // document at all.
  const std::vector<std::string> fixtures = {
      earlierEncode(generatedDocument(values, true)),
      earlierEncode(AppearanceSnapshot::empty()),
      R"({"schemaVersion":5,"revision":0,"roots":[],"userRules":[],"itemOverrides":[],"appliedLedger":[],"activeTheme":null,"applicationReapplyRequestGenerations":null})",
      R"({"schemaVersion":2,"revision":1,"roots":[],"userRules":[],"itemOverrides":[],"appliedLedger":[],"applicationReapplyRequestGenerations":{"a":0,"b":1.0}})",
      R"({"schemaVersion":5,"revision":0,"roots":{},"userRules":[],"itemOverrides":[],"appliedLedger":[]})",
      R"({"schemaVersion":5,"revision":0,"roots":[],"userRules":[],"itemOverrides":[],"appliedLedger":[],"applicationReapplyRequestGenerations":[]})",
      "not json", "[]", "null"};
  const std::size_t compared = compareReading(quillet::testing::withVariants(fixtures));
  // A comparison over an empty list would pass without checking anything, so a lower bound on the
  // number of variants is part of the test.
  EXPECT_GT(compared, 2000u);
  std::cout << "appearance fixtures: " << compared << " documents compared\n";
}

TEST(AppearanceSnapshotFieldList, GeneratedDocumentsHaveTheSameBytesAndValueAndReadAsBefore) {
  quillet::testing::FieldValues values(0x646f6375ULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 60; ++round) {
    // Round 0 holds every part; in the later rounds each part may be missing, and the version and
    // revision are drawn.
    const AppearanceSnapshot s = generatedDocument(values, round == 0);
    const std::string bytes = encodeAppearanceSnapshot(s);
    EXPECT_EQ(bytes, earlierEncode(s));
    EXPECT_EQ(appearanceSnapshotJSON(s), earlierSnapshotJSON(s));
    // This ties the two writers to each other: encoding the document value must give exactly what
    // the direct text writer gave, so the two cannot drift apart.
    EXPECT_EQ(reader::encode(appearanceSnapshotJSON(s)), bytes) << "the document value's text is the bytes";
    EXPECT_EQ(decodeAppearanceSnapshot(bytes), s) << "reads back as itself";
    ++written;
    // Each document grows into a large number of variants, so only rounds 0 to 3 are expanded; the
    // remaining rounds check writing and reading back.
    if (round < 4) compared += compareReading(quillet::testing::withVariants({bytes}));
  }
  EXPECT_EQ(written, 60u);
  EXPECT_GT(compared, 2000u);
  std::cout << "appearance generated: " << written << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::rules::appearancefields
