// The Restore All plan is written and read from one field list (and its targets from one of their own). This test
// keeps the plan's earlier writer and reader, as they stood with every field listed in the writer and again in
// the reader, and shows the lists give the same stored bytes and, through the public reader and the schema probe,
// the same plan or the same refusal over the plans of the plan tests and a generated set: each one change away,
// two members wrong, every number literal in each number member, and each key written twice.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "PlanTestSupport.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "rules/RuleCoding.h"
#include "support/DocumentVariants.h"

namespace quillet::restoreall::planfields {
namespace {

using namespace testing;
using nlohmann::json;
namespace reader = platform::json;

// ---- the earlier writer and reader, as they were ----

std::string earlierEncodePlan(const IconRestoreAllPlan& plan) {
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

struct OldTarget {
  IconRestoreAllDirectTarget value;
};
void decode(const json& object, const reader::CodingPath& path, OldTarget& old) {
  IconRestoreAllDirectTarget& target = old.value;
  reader::expectObject(object, path);
  reader::required(object, "identity", path, target.identity);
  reader::required(object, "pathHint", path, target.pathHint);
  const std::string source = reader::required<std::string>(object, "source", path);
  const std::optional<Source> known = sourceFromText(source);
  if (!known) reader::dataCorrupted(path, "Cannot initialize Source from invalid String value " + source);
  target.source = *known;
}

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
    for (OldTarget& target : targets) plan.directTargets.push_back(std::move(target.value));
    reader::required(document, "operationID", root, plan.operationID);
    plan.requiresHelperInventoryAudit =
        reader::optional<bool>(document, "requiresHelperInventoryAudit", root).value_or(true);
    reader::required(document, "revision", root, plan.revision);
    reader::required(document, "schemaVersion", root, plan.schemaVersion);
    plan.directTargets = IconRestoreAllPlan::normalizedDirectTargets(std::move(plan.directTargets));
    return plan;
  });
}

std::string shown(const std::optional<IconRestoreAllPlan>& plan) {
  if (!plan) return "refused";
  try {
    return earlierEncodePlan(*plan);
  } catch (const std::exception& error) {
    return std::string("unwritable: ") + error.what();
  }
}

std::size_t compareReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(shown(decodePlan(text)), shown(earlierDecodePlan(text))) << text;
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
  static const std::vector<double> times = {0.0, -0.0, 1765900000123.5, 1e-300, -1.5, 3.0, 9007199254740993.0};
  IconRestoreAllPlan plan;
  plan.schemaVersion = values.chance() ? 1 : values.integer<std::int64_t>();
  plan.revision = values.integer<std::uint64_t>();
  plan.operationID = rules::UUID::random();
  plan.createdAt = rules::Date{times[values.below(times.size())]};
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

TEST(PlanFieldList, ThePlanTestsPlansReadAsTheEarlierReaderReadThem) {
  const std::string target =
      R"({"identity":{"fileSystem":{"birthTimeNanoseconds":0,"birthTimeSeconds":1,"deviceID":2,"fileType":3,"inode":4}},"pathHint":"/a","source":"finderBackup"})";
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
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (IconRestoreAllPlan{plan.schemaVersion, plan.revision, plan.operationID, plan.createdAt,
                                         IconRestoreAllPlan::normalizedDirectTargets(plan.directTargets),
                                         plan.requiresHelperInventoryAudit}))
        << "reads back as itself, its targets normalised";
    if (round < 8) compared += compareReading(quillet::testing::withVariants({bytes}));
  }
  EXPECT_EQ(written, 80u);
  EXPECT_GT(compared, 2000u);
  std::cout << "plan generated: " << written << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::restoreall::planfields
