// The Restore All plan is written and read from one field list (and its targets from one of their own). This test
// keeps the plan's earlier writer and reader, as they stood with every field listed in the writer and again in
// the reader, and shows the lists give the same stored bytes and, through the public reader and the schema probe,
// the same plan or the same refusal over the plans of the plan tests and a generated set: each one change away,
// two members wrong, every number literal in each number member, and each key written twice. The plan's removal
// journal lines are written and read from one list too; the test keeps their earlier writer and reader and
// compares the lines and what a replay makes of every line near them.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "PlanTestSupport.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "platform/LineJournal.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/PlanRemovalJournal.h"
#include "rules/RuleCoding.h"
#include "support/DocumentVariants.h"
#include "support/NearDocuments.h"

namespace quillet::restoreall::planfields {
namespace {

using namespace testing;
using nlohmann::json;
namespace reader = platform::json;

// ---- the earlier writer and reader, as they were ----

std::string earlierEncodePlan(const IconRestoreAllPlan& plan) {
  // The keys are written by hand in ascending order at both levels (createdAt to schemaVersion,
  // identity to source), and that order is part of the stored bytes being compared. Targets go out
  // in the order the plan holds them; nothing is normalised on the way out.
  reader::TextWriter out;
  out.beginObject();
  out.key("createdAt");
  out.real(plan.createdAt.millisecondsSince1970);
  out.key("directTargets");
  out.beginArray();
  for (const IconRestoreAllDirectTarget& target : plan.directTargets) {
    out.beginObject();
    out.key("identity");
    rules::coding::write(out, target.identity);
    out.key("pathHint");
    out.string(target.pathHint);
    out.key("source");
    out.string(sourceText(target.source));
    out.endObject();
  }
  out.endArray();
  out.key("operationID");
  out.string(plan.operationID.string());
  out.key("requiresHelperInventoryAudit");
  out.boolean(plan.requiresHelperInventoryAudit);
  out.key("revision");
  out.unsignedInteger(plan.revision);
  out.key("schemaVersion");
  out.integer(plan.schemaVersion);
  out.endObject();
  return out.take();
}

// A type of its own around the target, so that reading a vector of these picks the decode below
// and not the one that belongs to IconRestoreAllDirectTarget.
struct OldTarget {
  IconRestoreAllDirectTarget value;
};
void decode(const json& object, const reader::CodingPath& path, OldTarget& old) {
  IconRestoreAllDirectTarget& target = old.value;
  reader::expectObject(object, path);
  reader::required(object, "identity", path, target.identity);
  reader::required(object, "pathHint", path, target.pathHint);
  // The source is read as plain text first and then looked up, so a wrong JSON type and an unknown
  // word fail in different steps. dataCorrupted has to leave by throwing, because the line after
  // it dereferences known.
  const std::string source = reader::required<std::string>(object, "source", path);
  const std::optional<Source> known = sourceFromText(source);
  if (!known) reader::dataCorrupted(path, "Cannot initialize Source from invalid String value " + source);
  target.source = *known;
}

// Turns a refusal into an empty result. The callable must return an optional, since its return
// type is reused for the nullopt at the end. Only these three exception types count as a refusal;
// anything else passes through and fails the running test.
template <class Reader>
auto readTolerantly(Reader&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const reader::DecodingError&) {
  } catch (const reader::DecodeError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

std::optional<IconRestoreAllPlan> earlierDecodePlan(std::string_view bytes) {
  return readTolerantly([&]() -> std::optional<IconRestoreAllPlan> {
    const json document = reader::parse(bytes);
    const reader::CodingPath root("");
    reader::expectObject(document, root);
    IconRestoreAllPlan plan;
    reader::required(document, "createdAt", root, plan.createdAt);
    std::vector<OldTarget> targets;
    reader::required(document, "directTargets", root, targets);
    // Unwraps the targets in document order; normalising waits until all members have been read.
    for (OldTarget& target : targets) plan.directTargets.push_back(std::move(target.value));
    reader::required(document, "operationID", root, plan.operationID);
    // The one member that may be missing: without it the plan asks for the audit. The others go
    // through required, so their absence refuses the whole plan.
    plan.requiresHelperInventoryAudit =
        reader::optional<bool>(document, "requiresHelperInventoryAudit", root).value_or(true);
    reader::required(document, "revision", root, plan.revision);
    reader::required(document, "schemaVersion", root, plan.schemaVersion);
    // Normalising belongs to reading, not to writing. A document whose targets are not in normal
    // form therefore need not come back as the same bytes when the plan read from it is written.
    plan.directTargets = IconRestoreAllPlan::normalizedDirectTargets(std::move(plan.directTargets));
    return plan;
  });
}

// Makes one comparable text of any outcome. Both readers' plans are written by the same earlier
// writer, so a difference between two texts comes from the reading. A plan that can be read but
// not written gives its error text instead of ending the comparison.
std::string shown(const std::optional<IconRestoreAllPlan>& plan) {
  if (!plan) return "refused";
  try {
    return earlierEncodePlan(*plan);
  } catch (const std::exception& error) {
    return std::string("unwritable: ") + error.what();
  }
}

// Returns how many texts were tried, not how many agreed; callers use it to check that the set was
// large enough.
std::size_t compareReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(shown(decodePlan(text)), shown(earlierDecodePlan(text))) << text;
    // The probe is expected to look at schemaVersion alone:
    // {"schemaVersion":2,"directTargets":"anything"} gives 2 here although the plan reader refuses
    // it for lack of createdAt. A document that is not an object gives nothing.
    EXPECT_EQ(probePlanSchemaVersion(text), readTolerantly([&]() -> std::optional<std::int64_t> {
                const json document = reader::parse(text);
                if (!document.is_object()) return std::nullopt;
                return reader::optional<std::int64_t>(document, "schemaVersion");
              }))
        << text;
  }
  return texts.size();
}

IconRestoreAllPlan generatedPlan(quillet::testing::FieldValues& values) {
  // Times chosen for their number text: both zeros, which compare equal but differ in sign, a
  // fraction, a tiny and a negative value, and 2^53 + 1, which a double cannot hold and which
  // becomes 9007199254740992.
  static const std::vector<double> times = {0.0, -0.0, 1765900000123.5, 1e-300, -1.5, 3.0, 9007199254740993.0};
  IconRestoreAllPlan plan;
  plan.schemaVersion = values.chance() ? 1 : values.integer<std::int64_t>();
  plan.revision = values.integer<std::uint64_t>();
  // Drawn from UUID::random and not from values, so the test's seed does not decide it.
  plan.operationID = rules::UUID::random();
  plan.createdAt = rules::Date{times[values.below(times.size())]};
  // Gives zero to three targets, so plans with an empty list occur too. The cast below makes the
  // Source values 0, 1 and 2; its bound has to stay within what sourceText can name.
  for (std::size_t i = values.below(4); i > 0; --i) {
    const Source source = static_cast<Source>(values.below(3));
    if (values.chance()) {
      plan.directTargets.push_back(appTarget(values.text(), "/" + values.text(), source));
    } else {
      plan.directTargets.push_back(fileTarget(values.integer<std::uint64_t>(), values.integer<std::uint64_t>(),
                                              "/" + values.text(), source));
    }
  }
  plan.requiresHelperInventoryAudit = values.chance();
  return plan;
}

// ---- the earlier writer and reader of a removal line, as they were ----

namespace earlierLine {

// Takes the indices already joined by commas. For "0,2", true and 8 the sealed body is
// {"audit":true,"remove":[0,2],"revision":8}; an empty text gives an empty array.
std::string lineOf(const std::string& indices, bool audit, std::uint64_t revision) {
  return platform::linejournal::sealedLine(std::string("{\"audit\":") + (audit ? "true" : "false") +
                                           ",\"remove\":[" + indices + "],\"revision\":" + std::to_string(revision) +
                                           "}");
}

std::string removalLineAt(std::size_t index, bool audit, std::uint64_t revision) {
  return lineOf(std::to_string(index), audit, revision);
}

// The earlier replay of the lines after the header, as planjournal::continueReplay did it.
void continueReplay(std::string_view journal, planjournal::Replay& result) {
  // A copy of the revision the replay starts from. The callback raises result.plan.revision
  // itself, once for each line it accepts.
  std::uint64_t revision = result.plan.revision;
  result.validLength =
      platform::linejournal::replayLines(journal, result.validLength, revision, [&](const nlohmann::json& line) {
        // Every check that can return false comes before the first change to result, so a refused
        // line leaves the plan and the line count as the line before left them. The callback does
        // not look at the line's own revision member.
        auto audit = line.find("audit");
        auto remove = line.find("remove");
        if (audit == line.end() || !audit->is_boolean() || remove == line.end() || !remove->is_array()) return false;
        std::vector<std::size_t> indices;
        for (const nlohmann::json& value : *remove) {
          std::uint64_t index = 0;
          try {
            index = platform::json::decodeValue<std::uint64_t>(value);
          } catch (const platform::json::DecodingError&) {
            return false;
          }
          // Indices must lie within the current targets and rise strictly. With three targets
          // [0,2] passes, while [3], [2,0] and [1,1] are refused. An empty array passes as well:
          // it removes nothing but still counts as a line and raises the revision.
          if (index >= result.plan.directTargets.size() || (!indices.empty() && index <= indices.back())) return false;
          indices.push_back(static_cast<std::size_t>(index));
        }
        // One pass is enough because the indices rise. With targets A, B, C and indices 0 and 2,
        // next moves on at i = 0, B is kept, and next moves on again at i = 2. Positions refer to
        // the plan as the preceding lines left it, not to the plan in the primary file.
        std::vector<IconRestoreAllDirectTarget> targets;
        std::size_t next = 0;
        for (std::size_t i = 0; i < result.plan.directTargets.size(); ++i) {
          if (next < indices.size() && indices[next] == i) {
            ++next;
            continue;
          }
          targets.push_back(std::move(result.plan.directTargets[i]));
        }
        // The old list now holds moved-from targets, so it has to be replaced here, with no way
        // out of the callback in between.
        result.plan.directTargets = std::move(targets);
        result.plan.requiresHelperInventoryAudit = audit->get<bool>();
        result.plan.revision += 1;
        result.lines += 1;
        return true;
      });
}

}  // namespace earlierLine

// What a replay of the journal (its header bound to the plan, then `lines`) makes of the plan.
std::string replayed(const IconRestoreAllPlan& plan, const std::string& lines, bool earlier) {
  const std::string primary = encodePlan(plan);
  const std::string journal = platform::linejournal::headerLine(plan.revision, primary) + lines;
  planjournal::Replay result;
  if (earlier) {
    // The current replay sees the header line only, which settles bound and validLength; the
    // earlier reader then goes on from that offset, and so is given the whole journal. The header
    // check is thus shared, and only the handling of the lines is compared.
    result = planjournal::replay(journal.substr(0, journal.find('\n') + 1), primary, plan);
    earlierLine::continueReplay(journal, result);
  } else {
    result = planjournal::replay(journal, primary, plan);
  }
  // The valid length and line count are part of the text, so two readers that stop at different
  // places differ even when their plans are equal.
  return std::to_string(result.bound) + " " + std::to_string(result.lines) + " " +
         std::to_string(result.validLength) + " " + earlierEncodePlan(result.plan);
}

TEST(PlanFieldList, RemovalLinesHaveTheSameBytesAndReplayAsTheEarlierReaderReplayedThem) {
  quillet::testing::FieldValues values(0x6c696e65ULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 40; ++round) {
    IconRestoreAllPlan from = generatedPlan(values);
    // Halving leaves room for the revision + 1 below: the largest value becomes
    // 9223372036854775807, and one more still fits. The small revisions cover short numbers.
    from.revision = values.chance() ? values.below(1000) : values.integer<std::uint64_t>() / 2;
    while (from.directTargets.size() < 3) from.directTargets.push_back(appTarget(values.text(), "/a", Source{}));
    // The positions drawn below count in this normalised list, which is also the one replayed()
    // encodes as the primary.
    from.directTargets = IconRestoreAllPlan::normalizedDirectTargets(from.directTargets);
    // A save that takes some targets out, and the line of one target taken out.
    IconRestoreAllPlan to = from;
    to.revision = from.revision + 1;
    to.requiresHelperInventoryAudit = values.chance();
    std::string indices;
    std::vector<std::uint64_t> removed;
    to.directTargets.clear();
    // The text and the vector are filled together, in rising order: taking out the first and third
    // target gives "0,2" and {0, 2}. When chance keeps every target both stay empty, and the line
    // has an empty remove array.
    for (std::size_t i = 0; i < from.directTargets.size(); ++i) {
      if (values.chance()) {
        to.directTargets.push_back(from.directTargets[i]);
      } else {
        indices += (indices.empty() ? "" : ",") + std::to_string(i);
        removed.push_back(i);
      }
    }
    const std::string line = planjournal::removalLineOf(removed, to.requiresHelperInventoryAudit, to.revision);
    EXPECT_EQ(line, earlierLine::lineOf(indices, to.requiresHelperInventoryAudit, to.revision));
    const std::size_t index = values.below(from.directTargets.size());
    const bool audit = values.chance();
    EXPECT_EQ(planjournal::removalLineAt(index, audit, from.revision + 1),
              earlierLine::removalLineAt(index, audit, from.revision + 1));
    written += 2;
    // The line itself, and every line near it (each member changed, two wrong, each number in every literal, each
    // key twice), sealed so that the journal takes it to the reader.
    const std::string text = line.substr(17, line.size() - 18);
    // The text is the line without its first 17 characters and its last one, which leaves the bare
    // JSON body that can be parsed, changed and sealed again. Those two numbers depend on the
    // framing sealedLine writes and must change with it.
    std::vector<std::string> near{text};
    for (std::string& changed : quillet::testing::nearDocumentTexts(reader::parse(text), {"remove", "revision"}))
      near.push_back(std::move(changed));
    if (round < 4) {
      for (const std::string& variant : quillet::testing::withVariants({text})) near.push_back(variant);
    }
    for (const std::string& body : near) {
      const std::string sealed = platform::linejournal::sealedLine(body);
      EXPECT_EQ(replayed(from, sealed, false), replayed(from, sealed, true)) << body;
      ++compared;
    }
  }
  // Two lines in each of the 40 rounds. The bound on compared fails the test if the generators
  // yield too few near lines, which would otherwise pass unnoticed.
  EXPECT_EQ(written, 80u);
  EXPECT_GT(compared, 2000u);
  std::cout << "plan removal lines: " << written << " written, " << compared << " lines replayed\n";
}

TEST(PlanFieldList, ThePlanTestsPlansReadAsTheEarlierReaderReadThem) {
  const std::string target =
      R"({"identity":{"fileSystem":{"birthTimeNanoseconds":0,"birthTimeSeconds":1,"deviceID":2,"fileType":3,"inode":4}},"pathHint":"/a","source":"finderBackup"})";
  // Among them are a document with its keys in another order and no audit member, one with a null
  // audit member, one with the same target twice, and short ones that hold only enough for the
  // probe. The last three are not JSON objects with members to read.
  const std::vector<std::string> fixtures = {
      earlierEncodePlan(samplePlan()),
      R"({ "schemaVersion": 1, "revision": 7, "operationID": "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9", "createdAt": 1000, "directTargets": [] })",
      R"({"createdAt":12.25,"directTargets":[)" + target +
          R"(],"operationID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","revision":3,"schemaVersion":1,"requiresHelperInventoryAudit":null})",
      R"({"createdAt":12.25,"directTargets":[)" + target + "," + target +
          R"(],"operationID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","revision":3,"schemaVersion":2})",
      R"({"createdAt":1,"directTargets":[{"identity":{"application":{"bundleIdentifier":"x"}},"pathHint":"/a","source":"elsewhere"}],"operationID":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","revision":3,"schemaVersion":1})",
      R"({"schemaVersion":2,"directTargets":"anything"})",
      R"({"schemaVersion":0})",
      R"({"schemaVersion":"2"})",
      "not json", "[]", "null"};
  // The eleven fixtures alone would count 11, so the bound shows that the variants were really
  // made.
  const std::size_t compared = compareReading(quillet::testing::withVariants(fixtures));
  EXPECT_GT(compared, 1500u);
  std::cout << "plan fixtures: " << compared << " documents compared\n";
}

TEST(PlanFieldList, GeneratedPlansHaveTheSameBytesAndReadAsBefore) {
  quillet::testing::FieldValues values(0x706c616eULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 80; ++round) {
    const IconRestoreAllPlan plan = generatedPlan(values);
    const std::string bytes = encodePlan(plan);
    EXPECT_EQ(bytes, earlierEncodePlan(plan));
    ++written;
    const std::optional<IconRestoreAllPlan> read = decodePlan(bytes);
    // Ends the test on a refusal, since the next check dereferences read.
    ASSERT_TRUE(read);
    // The expected plan is filled by position, so a field added to or moved within
    // IconRestoreAllPlan has to be followed here. The outer parentheses keep the commas within the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(*read, (IconRestoreAllPlan{plan.schemaVersion, plan.revision, plan.operationID, plan.createdAt,
                                         IconRestoreAllPlan::normalizedDirectTargets(plan.directTargets),
                                         plan.requiresHelperInventoryAudit}))
        << "reads back as itself, its targets normalised";
    // Only the first 8 of the 80 plans are spread into variants, so the bound below asks for more
    // than 250 documents a plan on average.
    if (round < 8) compared += compareReading(quillet::testing::withVariants({bytes}));
  }
  EXPECT_EQ(written, 80u);
  EXPECT_GT(compared, 2000u);
  std::cout << "plan generated: " << written << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::restoreall::planfields
