// The captured item's records are written and read from one field list each. This test keeps their earlier
// writer and reader, as they stood with every field listed in the encoder and again in the decoder, and shows the
// list gives the same document bytes, the same values and the same failures (kind, path and wording) over fixtures
// like the clean-up's and a generated set, each document also one change away; and that every written record
// reads back as itself. A record inside a record is read by the reader of its own (the list's, which the earlier
// reader called too): each of them is compared on its own here, at the top level.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "legacy/CapturedItem.h"
#include "legacy/RecoveryStore.h"
#include "platform/Json.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::legacy::earlier {

using nlohmann::json;
using platform::json::CodingPath;

// ---- the earlier writer and reader, as they were ----

json earlierJSON(const CapturedIdentity& value) {
  return json{{"device", value.device},
              {"inode", value.inode},
              {"birthTimeSeconds", value.birthTimeSeconds},
              {"birthTimeNanoseconds", value.birthTimeNanoseconds},
              {"owner", value.owner},
              {"group", value.group},
              {"fileType", value.fileType},
              {"permissions", value.permissions},
              {"flags", value.flags},
              {"size", value.size}};
}

json earlierJSON(const CapturedXattr& value) {
  return json{{"name", value.name}, {"data", platform::json::base64Encode(platform::ByteView(value.data))}};
}

namespace {
json xattrsJSON(const std::vector<CapturedXattr>& xattrs) {
  json list = json::array();
  for (const CapturedXattr& attribute : xattrs) list.push_back(earlierJSON(attribute));
  return list;
}
}  // namespace

json earlierJSON(const CapturedIconFile& value) {
  return json{{"identity", earlierJSON(value.identity)},
              {"data", platform::json::base64Encode(platform::ByteView(value.data))},
              {"xattrs", xattrsJSON(value.xattrs)}};
}

json earlierJSON(const CapturedItem& value) {
  json object{{"path", value.path}, {"identity", earlierJSON(value.identity)}, {"xattrs", xattrsJSON(value.xattrs)}};
  if (value.iconFile) object["iconFile"] = earlierJSON(*value.iconFile);
  return object;
}

void earlierDecode(const json& value, const CodingPath& path, CapturedIdentity& out) {
  platform::json::expectObject(value, path);
  platform::json::required(value, "device", path, out.device);
  platform::json::required(value, "inode", path, out.inode);
  platform::json::required(value, "birthTimeSeconds", path, out.birthTimeSeconds);
  platform::json::required(value, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
  platform::json::required(value, "owner", path, out.owner);
  platform::json::required(value, "group", path, out.group);
  platform::json::required(value, "fileType", path, out.fileType);
  platform::json::required(value, "permissions", path, out.permissions);
  platform::json::required(value, "flags", path, out.flags);
  platform::json::required(value, "size", path, out.size);
}

void earlierDecode(const json& value, const CodingPath& path, CapturedXattr& out) {
  platform::json::expectObject(value, path);
  platform::json::required(value, "name", path, out.name);
  platform::json::required(value, "data", path, out.data);
}

void earlierDecode(const json& value, const CodingPath& path, CapturedIconFile& out) {
  platform::json::expectObject(value, path);
  platform::json::required(value, "identity", path, out.identity);
  platform::json::required(value, "data", path, out.data);
  platform::json::required(value, "xattrs", path, out.xattrs);
}

void earlierDecode(const json& value, const CodingPath& path, CapturedItem& out) {
  platform::json::expectObject(value, path);
  platform::json::required(value, "path", path, out.path);
  platform::json::required(value, "identity", path, out.identity);
  platform::json::required(value, "xattrs", path, out.xattrs);
  platform::json::optional(value, "iconFile", path, out.iconFile);
}

}  // namespace quillet::legacy::earlier

namespace quillet::legacy {
namespace {

using nlohmann::json;
using platform::Bytes;
using platform::json::DecodingError;

struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  CapturedIdentity identity() {
    return CapturedIdentity{integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(),
                            integer<std::int64_t>(),  integer<std::uint32_t>(), integer<std::uint32_t>(),
                            integer<std::uint32_t>(), integer<std::uint16_t>(), integer<std::uint32_t>(),
                            integer<std::int64_t>()};
  }
  CapturedXattr xattr() { return CapturedXattr{text(), bytes()}; }
  std::vector<CapturedXattr> xattrs() { return some<CapturedXattr>([&] { return xattr(); }); }
  CapturedIconFile iconFile() { return CapturedIconFile{identity(), bytes(), xattrs()}; }
  CapturedItem item() {
    CapturedItem v{text(), identity(), xattrs(), std::nullopt};
    if (chance()) v.iconFile = iconFile();
    return v;
  }
};

// The clean-up's own shapes: a flagged file and a folder with the carrier earlier versions left.
std::vector<CapturedItem> fixtures() {
  Bytes info(kFinderInfoSize, 0);
  info[8] = kCustomIconBit;
  CapturedItem file;
  file.path = "/Users/x/Documents/Report.pdf";
  file.identity = CapturedIdentity{1, 2, 3, 4, 501, 20, S_IFREG, 0644, 0, 12};
  file.xattrs = {{kFinderInfoName, info}, {kResourceForkName, Bytes{1, 2, 3}}, {"com.example.other", {}}};
  CapturedItem folder = file;
  folder.path = "/Users/x/Folder";
  folder.identity.fileType = S_IFDIR;
  folder.identity.device = ~std::uint64_t{0};
  CapturedIconFile carrier;
  carrier.identity.fileType = S_IFREG;
  info[8] = kInvisibleBit;
  carrier.xattrs = {{kFinderInfoName, info}, {kResourceForkName, Bytes{1, 2, 3}}};
  folder.iconFile = carrier;
  return {file, folder, CapturedItem{}};
}

// What a reader made of a document: the value's document as the earlier writer writes it, or the failure.
template <class T, class Read>
std::string outcome(const json& document, Read&& read) {
  try {
    T value{};
    read(document, value);
    return "value " + platform::json::encode(earlier::earlierJSON(value));
  } catch (const DecodingError& error) {
    return "failure " + std::to_string(static_cast<int>(error.kind())) + " at " + error.codingPath() + ": " +
           error.what();
  }
}

template <class T>
std::size_t compare(const T& value) {
  const json now = toJSON(value);
  EXPECT_EQ(platform::json::encode(earlier::earlierJSON(value)), platform::json::encode(now));
  EXPECT_EQ(platform::json::decodeValue<T>(platform::json::parse(platform::json::encode(now))), value);
  std::vector<json> documents = quillet::testing::oneChangeAway(now);
  for (json& changed : quillet::testing::changedInsideArrays(now)) documents.push_back(std::move(changed));
  for (const json& document : documents) {
    const std::string was =
        outcome<T>(document, [](const json& j, T& out) { earlier::earlierDecode(j, "", out); });
    const std::string is = outcome<T>(document, [](const json& j, T& out) { decode(j, "", out); });
    EXPECT_EQ(was, is) << document.dump();
    if (was != is) break;
  }
  return documents.size();
}

constexpr int kRounds = 20;

TEST(CapturedItemFieldListTest, TheFixturesCodeAsTheEarlierWriterAndReaderDid) {
  for (const CapturedItem& item : fixtures()) {
    compare(item);
    compare(item.identity);
    if (item.iconFile) compare(*item.iconFile);
    for (const CapturedXattr& attribute : item.xattrs) compare(attribute);
  }
}

TEST(CapturedItemFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  Values values(0x5eedULL);
  std::size_t documents = 0;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    documents += compare(values.identity());
    documents += compare(values.xattr());
    documents += compare(values.iconFile());
    documents += compare(values.item());
  }
  EXPECT_GT(documents, static_cast<std::size_t>(kRounds * 4 * 10));
}

// A postimage file's text, written straight from the field list, is the recovery encoder's text of the document,
// byte for byte: the clean-up's own shapes, then generated items (unusual texts, empty and binary values, with and
// without a carrier); a value that cannot be encoded fails both ways.
TEST(CapturedItemFieldListTest, ThePostimageTextIsTheRecoveryEncodersText) {
  const auto check = [](const CapturedItem& item) {
    std::string full;
    try {
      full = encodeRecoveryJSON(toJSON(item));
    } catch (const platform::json::EncodeError&) {
      EXPECT_THROW(encodePostimageText(item), platform::json::EncodeError);
      return;
    }
    EXPECT_EQ(encodePostimageText(item), full);
  };
  for (const CapturedItem& item : fixtures()) check(item);
  Values values(0x9057ULL);
  for (int round = 0; round < 5 * kRounds && !::testing::Test::HasFailure(); ++round) check(values.item());
  CapturedItem invalid = fixtures().front();
  invalid.path = "invalid \xff UTF-8";
  check(invalid);
}

}  // namespace
}  // namespace quillet::legacy
