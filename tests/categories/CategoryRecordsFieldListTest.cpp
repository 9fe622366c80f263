// The category, the override and the override store's document are written and read from one field list each.
// This test keeps their earlier writers and readers, as they stood with every field listed in the writer and
// again in the reader, and shows the lists give the same bytes (the file, the document values and the mirror in
// the user defaults) and, through the public readers, the same value or the same failure (its type and its
// sentence) over the documents of the category tests and a generated set: each one change away, two members
// wrong, every number literal in each number member, and each key written twice.
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "CategoryTestSupport.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/DocumentVariants.h"

namespace quillet::categories::recordfields {
namespace {

using namespace testing;
using nlohmann::json;
namespace reader = platform::json;
using Store = OverridePersistence;
using StoreError = Store::StoreError;

// ---- the earlier writers and readers, as they were ----

json earlierCategoryJSON(const IconCategory& c) {
  // The order of the pairs does not reach the output: nlohmann::json keeps object members sorted
  // by key, so dump() gives id, isCustom, symbol, title.
  return json{{"id", c.id}, {"isCustom", c.isCustom}, {"symbol", c.symbol}, {"title", c.title}};
}

// A wrapper type gives the earlier decode below an overload of its own, so
// decodeValue<OldCategory> runs it rather than the reading that belongs to IconCategory itself.
struct OldCategory {
  IconCategory value;
};
void decode(const json& object, const reader::CodingPath& path, OldCategory& old) {
  IconCategory& out = old.value;
  // The shape is checked before any member, so "[]" and "7" fail as non-objects and not as a
  // missing isCustom.
  reader::expectObject(object, path);
  // The reading order decides which failure is reported when two members are wrong: isCustom, id,
  // title, symbol. With both isCustom and title bad, the sentence is about isCustom. Reordering
  // these calls would change the expected sentences.
  reader::required(object, "isCustom", path, out.isCustom);
  reader::required(object, "id", path, out.id);
  reader::required(object, "title", path, out.title);
  reader::required(object, "symbol", path, out.symbol);
}

IconCategory earlierCategoryFromJSON(const json& object) {
  // reportedAs turns a decoding failure into std::invalid_argument. The type matters here as much
  // as the text, because outcome() puts both into the string it compares.
  return reader::reportedAs<std::invalid_argument>([&] { return reader::decodeValue<OldCategory>(object).value; });
}

json earlierOverrideJSON(const Override& o) {
  json object = json::object();
  object["appliedAt"] = o.appliedAt;
  object["contentType"] = o.contentType;
  // An unset optional leaves its key out altogether; it is not written as null. The same holds for
  // iconStringID.
  if (o.helperIdentifier) object["helperIdentifier"] = *o.helperIdentifier;
  if (o.iconStringID) object["iconStringID"] = *o.iconStringID;
  object["osBuild"] = o.osBuild;
  object["pngFilename"] = o.pngFilename;
  object["state"] = stateName(o.state);
  return object;
}

// Like OldCategory, this exists to select the earlier decode, and it is also the element type that
// OldOverrides reads its entries through.
struct OldOverride {
  Override value;
};
void decode(const json& object, const reader::CodingPath& path, OldOverride& old) {
  Override& out = old.value;
  reader::expectObject(object, path);
  // This order is the reader's own and differs from the writer's sorted one. A document that lacks
  // osBuild and also has an unknown state is reported for osBuild, since state is read last.
  reader::required(object, "contentType", path, out.contentType);
  reader::required(object, "pngFilename", path, out.pngFilename);
  reader::optional(object, "iconStringID", path, out.iconStringID);
  reader::optional(object, "helperIdentifier", path, out.helperIdentifier);
  reader::required(object, "appliedAt", path, out.appliedAt);
  reader::required(object, "osBuild", path, out.osBuild);
  // The state may be absent, in which case out.state keeps the value it was constructed with. A
  // name that is present must be known: "gone" ends in a failure at the path of the state member,
  // with "unknown state gone" as its text.
  if (const std::optional<std::string> state = reader::optional<std::string>(object, "state", path)) {
    const std::optional<Override::State> parsed = stateNamed(*state);
    if (!parsed) reader::dataCorrupted(reader::CodingPath(path, "state"), "unknown state " + *state);
    out.state = *parsed;
  }
}

Override earlierOverrideFromJSON(const json& object) {
  return reader::reportedAs<std::invalid_argument>([&] { return reader::decodeValue<OldOverride>(object).value; });
}

std::string earlierEncodeSnapshot(std::uint64_t revision, const OverrideMap& overrides) {
  // TextWriter puts members down in the order of the calls, unlike the json object above, so the
  // sorted key order has to be kept by hand: overrides, revision, schemaVersion, and appliedAt to
  // state inside each entry. Moving a key changes the bytes.
  reader::TextWriter writer;
  writer.beginObject();
  writer.key("overrides");
  writer.beginObject();
  for (const auto& [key, value] : overrides) {
    writer.key(key);
    writer.beginObject();
    writer.key("appliedAt");
    writer.real(value.appliedAt);
    writer.key("contentType");
    writer.string(value.contentType);
    // The optional members sit at their sorted places, between contentType and osBuild, and are
    // skipped with their key when unset.
    if (value.helperIdentifier) {
      writer.key("helperIdentifier");
      writer.string(*value.helperIdentifier);
    }
    if (value.iconStringID) {
      writer.key("iconStringID");
      writer.string(*value.iconStringID);
    }
    writer.key("osBuild");
    writer.string(value.osBuild);
    writer.key("pngFilename");
    writer.string(value.pngFilename);
    writer.key("state");
    writer.string(stateName(value.state));
    writer.endObject();
  }
  writer.endObject();
  writer.key("revision");
  writer.unsignedInteger(revision);
  writer.key("schemaVersion");
  // The schema version is fixed at 1 whatever was read, which is why showSnapshot prints the
  // snapshot's own number separately.
  writer.integer(1);
  writer.endObject();
  std::string text = writer.take();
  // The limit applies to the finished text and is inclusive: exactly kMaximumSnapshotBytes is
  // returned, one byte more throws.
  if (text.size() > static_cast<std::size_t>(kMaximumSnapshotBytes)) throw StoreError::snapshotTooLarge();
  return text;
}

struct OldOverrides {
  OverrideMap value;
};
void decode(const json& j, const reader::CodingPath& path, OldOverrides& old) {
  // Reading into a map of OldOverride sends every entry through the earlier decode. Reading
  // straight into an OverrideMap would use the current reader for the entries and compare it with
  // itself.
  std::map<std::string, OldOverride> read;
  reader::decode(j, path, read);
  old.value.clear();
  // Clearing first drops whatever the target held. The keys come from a map and are unique, so no
  // emplace is refused.
  for (auto& [key, value] : read) old.value.emplace(key, std::move(value.value));
}

OverrideSnapshot earlierDecodeSnapshot(const std::string& text) {
  json document;
  try {
    // Text that is no JSON fails as std::invalid_argument with the parser's own sentence, before
    // anything is known about the schema.
    document = reader::parse(text);
  } catch (const reader::DecodeError& error) {
    throw std::invalid_argument(error.what());
  }
  if (!document.is_object()) throw std::invalid_argument("not an object");
  std::optional<std::int64_t> probed;
  try {
    // The schema is probed ahead of the other members so that {"schemaVersion":2} is reported as
    // an unsupported schema and not as a document without a revision. A version that cannot be
    // read as an integer is ignored here; the required read below meets it again and reports it.
    probed = reader::optional<std::int64_t>(document, "schemaVersion");
  } catch (const reader::DecodingError&) {
  }
  // Numbers above 1 give a StoreError carrying the number. Zero and negative ones pass this line
  // and, if the rest reads well, fail at the end as std::invalid_argument, so the two cases differ
  // in type.
  if (probed && *probed > 1) throw StoreError::unsupportedSchema(*probed);
  OverrideSnapshot snapshot;
  reader::reportedAs<std::invalid_argument>([&] {
    // The order is schemaVersion, revision, overrides, and the first bad one is reported. A
    // failure part way leaves snapshot half filled, but the exception keeps it from being
    // returned.
    reader::required(document, "schemaVersion", "", snapshot.schemaVersion);
    reader::required(document, "revision", "", snapshot.revision);
    OldOverrides overrides;
    reader::required(document, "overrides", "", overrides);
    snapshot.overrides = std::move(overrides.value);
  });
  // This check comes after the full read, so a document with schema 0 and a bad revision is
  // reported for its revision.
  if (snapshot.schemaVersion != 1) throw std::invalid_argument("unsupported schema");
  return snapshot;
}

// ---- outcomes: the value (in the earlier writer's form) or the failure's type and sentence ----

template <class Read, class Show>
std::string outcome(Read&& read, Show&& show) {
  try {
    // show runs inside the try as well, so an exception from rendering the value, such as
    // snapshotTooLarge from the earlier encoder, becomes part of the outcome and does not end the
    // test.
    return "value " + show(read());
  } catch (const StoreError& error) {
    // The kind is included beside the sentence, so two failures that read alike but differ in kind
    // still compare as different.
    return "StoreError " + std::to_string(static_cast<int>(error.kind())) + " " + error.what();
  } catch (const std::exception& error) {
    // typeid on the reference gives the thrown object's dynamic type, so a std::invalid_argument
    // and another exception with the same text are told apart.
    return std::string(typeid(error).name()) + " " + error.what();
  }
}

std::string showSnapshot(const OverrideSnapshot& s) {
  return std::to_string(s.schemaVersion) + " " + earlierEncodeSnapshot(s.revision, s.overrides);
}

// Both readers of each kind on every text; returns how many texts were compared.
std::size_t compareCategoryReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const auto show = [](const IconCategory& c) { return earlierCategoryJSON(c).dump(); };
    // Both results are rendered by the earlier writer, leaving the reader as the one difference
    // between the sides. Parsing happens inside each outcome, so a variant that is no JSON is
    // compared as a failure too.
    EXPECT_EQ(outcome([&] { return IconCategory::fromJSON(reader::parse(text)); }, show),
              outcome([&] { return earlierCategoryFromJSON(reader::parse(text)); }, show))
        << text;
  }
  return texts.size();
}

std::size_t compareOverrideReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const auto show = [](const Override& o) { return earlierOverrideJSON(o).dump(); };
    EXPECT_EQ(outcome([&] { return Override::fromJSON(reader::parse(text)); }, show),
              outcome([&] { return earlierOverrideFromJSON(reader::parse(text)); }, show))
        << text;
  }
  return texts.size();
}

std::size_t compareSnapshotReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // The snapshot readers parse for themselves, so they are given the raw text or bytes, and
    // their handling of malformed text is compared as well.
    EXPECT_EQ(outcome([&] { return Store::decodeSnapshot(platform::bytesFromString(text)); }, showSnapshot),
              outcome([&] { return earlierDecodeSnapshot(text); }, showSnapshot))
        << text;
  }
  return texts.size();
}

Override generatedOverride(quillet::testing::FieldValues& values) {
  static const std::vector<std::string> types = {"public.png", "com.adobe.pdf", "com.example.my-type", "a.b"};
  // The times probe how doubles are written: negative zero, a whole number, a tiny value and the
  // largest finite one. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored
  // as 9007199254740992.
  static const std::vector<double> times = {0.0, -0.0, 800000000.5, 1e-300, 1.7976931348623157e308, -1.5, 3.0,
                                            9007199254740993.0};
  Override o;
  o.contentType = types[values.below(types.size())];
  o.pngFilename = values.chance() ? sanitizedFilenameStem(o.contentType) + ".png" : values.text();
  o.iconStringID = values.maybeText();
  o.helperIdentifier = values.chance() ? std::optional<std::string>(helperIdentifier(o.contentType))
                                       : values.maybeText();
  o.appliedAt = times[values.below(times.size())];
  o.osBuild = values.text();
  // The cast relies on the states being numbered 0 to 2.
  o.state = static_cast<Override::State>(values.below(3));
  return o;
}

TEST(CategoryRecordsFieldList, TheCategoryTestsDocumentsReadAsTheEarlierReadersReadThem) {
  library::setAppDisplayName("Quillet");
  const std::vector<std::string> categories = {
      R"({"id":"public.png","isCustom":false,"symbol":"photo.fill","title":"PNG Images"})",
      R"({"id":"com.example.x","isCustom":true,"symbol":"doc.fill","title":"com.example.x"})",
      R"({"id":"public.png","isCustom":1,"symbol":"photo.fill","title":"PNG Images"})",
      R"({"id":"public.png","symbol":"photo.fill","title":"PNG Images"})", "[]", "7"};
  const std::string full = earlierOverrideJSON(makeOverride("public.png")).dump();
  const std::vector<std::string> overrides = {
      full,
      R"({"appliedAt":1,"contentType":"public.png","osBuild":"B","pngFilename":"public.png.png"})",
      R"({"appliedAt":1.5,"contentType":"public.png","osBuild":"B","pngFilename":"p.png","state":"pendingRestore"})",
      R"({"appliedAt":1,"contentType":"public.png","osBuild":"B","pngFilename":"p.png","state":"gone"})",
      R"({"appliedAt":1,"contentType":"public.png","pngFilename":"p.png","state":null,"iconStringID":null})",
      R"({"appliedAt":"1","contentType":"public.png","osBuild":"B","pngFilename":"p.png"})"};
  OverrideMap two;
  two.emplace("public.png", makeOverride("public.png", Override::State::pendingApply));
  two.emplace("com.adobe.pdf", makeOverride("com.adobe.pdf", Override::State::pendingRestore));
  // The revisions include 18446744073709551616, which is 2^64 and one more than std::uint64_t
  // holds, besides a negative, a null and a fractional spelling of 7.
  const std::vector<std::string> snapshots = {
      earlierEncodeSnapshot(7, two),
      earlierEncodeSnapshot(0, {}),
      R"({"overrides":{},"revision":7,"schemaVersion":1})",
      R"({"overrides":{},"revision":7.0,"schemaVersion":1.0})",
      R"({"overrides":{},"revision":-1,"schemaVersion":1})",
      R"({"overrides":{},"revision":18446744073709551616,"schemaVersion":1})",
      R"({"overrides":{},"revision":null,"schemaVersion":1})",
      R"({"revision":7,"schemaVersion":1})",
      R"({"overrides":[],"revision":7,"schemaVersion":1})",
      R"({"overrides":{},"revision":7,"schemaVersion":0})",
      R"({"overrides":{},"revision":7,"schemaVersion":"1"})",
      R"({"schemaVersion":2})",
      R"({"schemaVersion":2.0,"revision":"x"})",
      R"({"overrides":{"public.png":{"contentType":"public.png"}},"revision":1,"schemaVersion":1})",
      "not json", "[]", "null"};
  std::size_t compared = compareCategoryReading(quillet::testing::withVariants(categories));
  compared += compareOverrideReading(quillet::testing::withVariants(overrides));
  compared += compareSnapshotReading(quillet::testing::withVariants(snapshots));
  // A floor on the count keeps the test from passing because the variants came out few or empty.
  EXPECT_GT(compared, 3000u);
  std::cout << "category fixtures: " << compared << " documents compared\n";
}

TEST(CategoryRecordsFieldList, GeneratedRecordsHaveTheSameBytesAndReadAsBefore) {
  library::setAppDisplayName("Quillet");
  quillet::testing::FieldValues values(0x63617465ULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 80; ++round) {
    // Braced initialisation evaluates left to right, so the values are drawn in a defined order.
    const IconCategory category{values.text(), values.text(), values.text(), values.chance()};
    EXPECT_EQ(category.toJSON().dump(), earlierCategoryJSON(category).dump());
    EXPECT_EQ(IconCategory::fromJSON(category.toJSON()), category) << "reads back as itself";
    OverrideMap overrides;
    for (std::size_t i = values.below(4); i > 0; --i) {
      Override o = generatedOverride(values);
      // Entries are keyed by content type and a repeated type overwrites the earlier one, so up to
      // three draws may leave fewer entries; zero draws cover the empty map.
      overrides[o.contentType] = o;
    }
    const std::uint64_t revision = values.integer<std::uint64_t>();
    for (const auto& [key, o] : overrides) {
      EXPECT_EQ(o.toJSON().dump(), earlierOverrideJSON(o).dump());
      EXPECT_EQ(Override::fromJSON(o.toJSON()), o) << "reads back as itself";
    }
    const auto same = [](const std::string& text) { return text; };
    EXPECT_EQ(outcome([&] { return platform::stringFromBytes(Store::encodeSnapshot(revision, overrides)); }, same),
              outcome([&] { return earlierEncodeSnapshot(revision, overrides); }, same));
    // Counts the category, each override and the snapshot: a round with two overrides adds 4.
    written += 1 + overrides.size() + 1;
    // The variants are read in the first ten rounds; the other seventy compare the writers and the
    // round trip.
    if (round < 10) {
      compared += compareCategoryReading(quillet::testing::withVariants({earlierCategoryJSON(category).dump()}));
      std::vector<std::string> texts;
      for (const auto& [key, o] : overrides) texts.push_back(earlierOverrideJSON(o).dump());
      compared += compareOverrideReading(quillet::testing::withVariants(texts));
      compared += compareSnapshotReading(quillet::testing::withVariants({earlierEncodeSnapshot(revision, overrides)}));
    }
  }
  EXPECT_GT(compared, 3000u);
  std::cout << "category generated: " << written << " records written, " << compared << " documents compared\n";
}

// The store's saves give the earlier writer's file and mirror bytes each time.
TEST(CategoryRecordsFieldList, SavesWriteTheEarlierFileAndMirrorBytes) {
  library::setAppDisplayName("Quillet");
  testsupport::ScopedTempDir root("quillet-category-fields");
  const fs::path directory = root.path() / "CategoryIcons";
  auto defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root.path() / "Preferences");
  Store store(directory, defaults, kOverridesDefaultsKey, OverridePersistence::defaultWriteManagedAsset,
              "orvex.Quillet");
  quillet::testing::FieldValues values(0x6d697272ULL);
  // A save must name the revision the store holds, so the loop starts from what load reports and
  // carries on with what each save returns.
  std::uint64_t revision = store.load().revision;
  int saves = 0;
  for (int round = 0; round < 30; ++round) {
    OverrideMap overrides;
    for (std::size_t i = values.below(4); i > 0; --i) {
      // The type depends on the round alone, so all draws of a round share one key and the last
      // wins: the map ends with one entry or none, and the entry changes between rounds.
      Override o = makeOverride(round % 2 ? "public.png" : "com.adobe.pdf",
                                static_cast<Override::State>(values.below(3)));
      if (values.chance()) o.iconStringID.reset();
      if (values.chance()) o.helperIdentifier.reset();
      const std::string build = values.text();
      // The store refuses a record with an empty osBuild, so an empty draw is replaced to keep the
      // save valid.
      o.osBuild = build.empty() ? "B" : build;
      overrides[o.contentType] = o;
    }
    revision = store.save(overrides, revision).revision;
    ++saves;
    // The expected file is built with the revision the save returned, not the one passed in.
    EXPECT_EQ(readText(directory / kPrimaryFilename), earlierEncodeSnapshot(revision, overrides));
    // The mirror holds the overrides without revision or schema. Starting from an object makes an
    // empty map encode as {} and not as null.
    json mirror = json::object();
    for (const auto& [key, value] : overrides) mirror[key] = earlierOverrideJSON(value);
    const std::optional<platform::Bytes> stored = defaults->data(kOverridesDefaultsKey);
    // This stops the test when no mirror was written, since the next line dereferences the value.
    ASSERT_TRUE(stored);
    EXPECT_EQ(platform::stringFromBytes(*stored), reader::encode(mirror));
    EXPECT_EQ(store.load().overrides, overrides);
  }
  EXPECT_EQ(saves, 30);
}

}  // namespace
}  // namespace quillet::categories::recordfields
