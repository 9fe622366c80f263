/*
 * Tests metadata queries against an index held in memory and one built by scanning folders.
 * MetadataQuery::create parses a query string into clauses or refuses it, execute matches the
 * clauses against an index, and the results are then read by position and attribute name. The
 * bundle test instead builds a temporary folder tree and checks which bundles the scan reports.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/PropertyList.h"
#include "platform/Spotlight.h"

namespace quillet::platform::spotlight {
namespace {

namespace fs = std::filesystem;

Item app(const std::string& path, const std::string& identifier) {
  return Item{{{kPath, path}, {kContentType, kApplicationBundleType}, {kBundleIdentifier, identifier}}};
}

TEST(MetadataQueryTest, ParsesConjunctionsOfQuotedEqualities) {
  // The raw string leaves the escapes for the parser, which must turn x\"y\\z into the five
  // characters x"y\z.
  auto query = MetadataQuery::create(R"(kMDItemContentType == "a" && kMDItemCFBundleIdentifier == "x\"y\\z")");
  ASSERT_TRUE(query);
  ASSERT_EQ(query->clauses().size(), 2u);
  EXPECT_EQ(query->clauses()[1].attribute, kBundleIdentifier);
  EXPECT_EQ(query->clauses()[1].value, "x\"y\\z");
  // In order: empty text, no comparison, an unquoted value, an unclosed quote, an unsupported ||,
  // a dangling && and a single equals sign.
  for (const char* bad : {"", "kMDItemPath", "a == b", "a == \"b", "a == \"b\" ||  c == \"d\"", "a == \"b\" &&", "a = \"b\""})
    EXPECT_FALSE(MetadataQuery::create(bad)) << bad;
}

TEST(MetadataQueryTest, AnswersEveryClauseAndHonoursTheLimit) {
  // B.app fails the identifier clause and /doc, which has no content type, fails the other, so two
  // items remain, in index order.
  StaticIndex index({app("/A.app", "com.a"), app("/B.app", "com.b"), app("/A2.app", "com.a"),
                     Item{{{kPath, "/doc"}, {kBundleIdentifier, "com.a"}}}});
  auto query = MetadataQuery::create(R"(kMDItemContentType == "com.apple.application-bundle" && kMDItemCFBundleIdentifier == "com.a")");
  ASSERT_TRUE(query);
  ASSERT_TRUE(query->execute(index));
  ASSERT_EQ(query->resultCount(), 2u);
  EXPECT_EQ(query->resultAttribute(0, kPath), "/A.app");
  EXPECT_EQ(query->resultAttribute(1, kPath), "/A2.app");
  EXPECT_FALSE(query->resultAttribute(2, kPath));
  EXPECT_FALSE(query->resultAttribute(0, "kMDItemDisplayName"));
  // The limit takes effect on the next execute, whose single result replaces the earlier two.
  query->setMaxCount(1);
  ASSERT_TRUE(query->execute(index));
  EXPECT_EQ(query->resultCount(), 1u);
}

TEST(ApplicationBundleIndexTest, IndexesBundlesBelowFoldersWithoutEnteringThem) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/quillet-spotlight-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  fs::path root(pattern);
  auto bundle = [&](const fs::path& path, const std::string& identifier) {
    fs::create_directories(path / "Contents");
    plist::Dictionary info{{"CFBundleIdentifier", plist::Value(identifier)}};
    Bytes bytes = plist::serialize(plist::Value(info), plist::Format::binary);
    std::ofstream(path / "Contents/Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  bundle(root / "Apps/One.app", "com.one");
  bundle(root / "Apps/Utilities/Two.app", "com.two");
  // Inner.app lies inside One.app, so it would be found only if the scan entered a bundle.
  bundle(root / "Apps/One.app/Contents/Helpers/Inner.app", "com.inner");
  bundle(root / "Apps/.hidden/Hidden.app", "com.hidden");
  fs::create_directories(root / "Apps/NoPlist.app");
  fs::create_symlink(root / "Apps/One.app", root / "Apps/Link.app");
  ApplicationBundleIndex index({(root / "Apps").string()});
  std::map<std::string, std::string> found;
  for (const Item& item : index.items()) {
    auto id = item.attributes.find(kBundleIdentifier);
    found[item.attributes.at(kPath)] = id == item.attributes.end() ? "" : id->second;
  }
  EXPECT_EQ(found, (std::map<std::string, std::string>{{(root / "Apps/NoPlist.app").string(), ""},
                                                       {(root / "Apps/One.app").string(), "com.one"},
                                                       {(root / "Apps/Utilities/Two.app").string(), "com.two"}}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillet::platform::spotlight
