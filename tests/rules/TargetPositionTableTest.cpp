#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/TargetPositionTable.h"

namespace quillet::rules {
namespace {

RuleTargetIdentity file(std::uint64_t inode, std::int64_t birthNanoseconds = 0, std::uint64_t device = 1) {
  return RuleTargetIdentity::fileSystem(device, inode, 1'700'000'000, birthNanoseconds, 0100000);
}

// The positions a table hands back for a list entered one identity after the other: a repeated identity gets
// the position of its first entry, each new one its own, whether or not room was reserved.
TEST(TargetPositionTableTest, RepeatedIdentitiesFindTheirFirstPositionThroughEveryGrowth) {
  struct Case {
    const char* name;
    std::size_t reserved;
    std::size_t distinct;
  };
  const std::vector<Case> cases = {{"no room reserved: grows from empty", 0, 5000},
                                   {"room for all", 5000, 5000},
                                   {"room for a few: grows past it", 10, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identities that differ in one field only, applications among them, and every identity listed twice.
    std::vector<RuleTargetIdentity> list;
    for (std::size_t i = 0; i < c.distinct; ++i) {
      switch (i % 4) {
        case 0: list.push_back(file(i / 4)); break;
        case 1: list.push_back(file(i / 4, 1)); break;
        case 2: list.push_back(file(i / 4, 0, 2)); break;
        default: list.push_back(RuleTargetIdentity::application("com.example.app" + std::to_string(i))); break;
      }
    }
    const std::size_t distinct = list.size();
    for (std::size_t i = 0; i < distinct; ++i) list.push_back(list[(i * 7) % distinct]);

    TargetPositionTable table;
    table.reserve(c.reserved);
    std::vector<std::uint32_t> positions;  // the list without repeats, as positions into `list`
    const auto identityAt = [&](std::uint32_t at) -> const RuleTargetIdentity& { return list[positions[at]]; };
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto found = table.findOrInsert(list[i], static_cast<std::uint32_t>(positions.size()), identityAt);
      if (i < distinct) {
        ASSERT_FALSE(found) << "identity " << i << " was taken for one entered before";
        positions.push_back(static_cast<std::uint32_t>(i));
      } else {
        ASSERT_TRUE(found) << "repeat " << i << " was entered again";
        EXPECT_EQ(*found, (i - distinct) * 7 % distinct);
      }
    }
    EXPECT_EQ(table.size(), distinct);
    for (std::size_t i = 0; i < distinct; ++i) EXPECT_EQ(table.find(list[i], identityAt), i);
    EXPECT_FALSE(table.contains(file(c.distinct + 1), identityAt));
    EXPECT_FALSE(table.contains(file(0, 2), identityAt));
    EXPECT_FALSE(table.contains(RuleTargetIdentity::application("com.example.absent"), identityAt));
  }
}

// Growing moves the entries without reading the list again: the identities are read only to confirm a match,
// far fewer times than there are entries.
TEST(TargetPositionTableTest, GrowingReadsNoIdentity) {
  constexpr std::size_t kCount = 20000;
  std::vector<RuleTargetIdentity> list;
  for (std::size_t i = 0; i < kCount; ++i) list.push_back(file(i, static_cast<std::int64_t>(i % 3)));
  std::size_t reads = 0;
  const auto identityAt = [&](std::uint32_t at) -> const RuleTargetIdentity& {
    ++reads;
    return list[at];
  };
  TargetPositionTable table;
  for (std::size_t i = 0; i < kCount; ++i)
    ASSERT_FALSE(table.findOrInsert(list[i], static_cast<std::uint32_t>(i), identityAt)) << "identity " << i;
  EXPECT_LT(reads, kCount / 100);
  for (std::size_t i = 0; i < kCount; i += 97) EXPECT_EQ(table.find(list[i], identityAt), i);
}

TEST(TargetPositionTableTest, AnEmptyTableFindsNothing) {
  TargetPositionTable table;
  const auto none = [](std::uint32_t) -> const RuleTargetIdentity& {
    ADD_FAILURE() << "an empty table read the list";
    static const RuleTargetIdentity nothing;
    return nothing;
  };
  EXPECT_FALSE(table.contains(file(1), none));
  table.reserve(100);
  EXPECT_FALSE(table.contains(file(1), none));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace quillet::rules
