#include <gtest/gtest.h>

#include <vector>

#include "FinderTestSupport.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/PixelDigestMemo.h"

namespace quillet::finder {
namespace {

// A computation that counts its calls and answers a text naming the bytes' first and last values.
struct CountingCompute {
  int calls = 0;
  PixelDigestMemo::Compute function() {
    return [this](platform::ByteView png) {
      ++calls;
      return std::to_string(png.size()) + ":" + std::to_string(png.front()) + ":" + std::to_string(png.back());
    };
  }
};

TEST(PixelDigestMemoTest, RepeatedBytesAreComputedOnceAndDifferentBytesNeverShareADigest) {
  PixelDigestMemo memo(8);
  CountingCompute compute;
  const platform::Bytes a{1, 2, 3, 4};
  platform::Bytes b = a;
  b.back() = 5;  // same length, one byte changed
  const platform::Bytes longer{1, 2, 3, 4, 4};

  EXPECT_EQ(memo.digest(a, compute.function()), "4:1:4");
  EXPECT_EQ(memo.digest(a, compute.function()), "4:1:4");
  EXPECT_EQ(compute.calls, 1);
  EXPECT_EQ(memo.digest(b, compute.function()), "4:1:5") << "changed bytes must not get the remembered digest";
  EXPECT_EQ(memo.digest(longer, compute.function()), "5:1:4");
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.digest(a, compute.function()), "4:1:4");
  EXPECT_EQ(memo.digest(b, compute.function()), "4:1:5");
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.size(), 3u);
}

TEST(PixelDigestMemoTest, FailuresAreNotRememberedAndTheOldestEntryIsDroppedFirst) {
  PixelDigestMemo memo(2);
  int calls = 0;
  const platform::Bytes bad{9};
  const auto failing = [&](platform::ByteView) -> std::string {
    ++calls;
    throw std::runtime_error("undecodable");
  };
  EXPECT_THROW(memo.digest(bad, failing), std::runtime_error);
  EXPECT_THROW(memo.digest(bad, failing), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(memo.size(), 0u);

  CountingCompute compute;
  const platform::Bytes x{1}, y{2}, z{3};
  memo.digest(x, compute.function());
  memo.digest(y, compute.function());
  memo.digest(x, compute.function());  // x is now the most recent; y the oldest
  memo.digest(z, compute.function());  // drops y
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.size(), 2u);
  memo.digest(x, compute.function());
  EXPECT_EQ(compute.calls, 3);
  memo.digest(y, compute.function());
  EXPECT_EQ(compute.calls, 4);
}

TEST(PixelDigestMemoTest, CopiedAndHashedKeysTellApartBytesThatDifferInOnePlace) {
  // Inputs up to 64 bytes are kept as copies, larger ones by their hash; within a budget of 128 copied bytes.
  PixelDigestMemo memo(8, 64, 128);
  CountingCompute compute;
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t changedAt;
  };
  const std::vector<Case> cases{{"copied, first byte", 48, 0},  {"copied, middle byte", 48, 24},
                                {"copied, last byte", 48, 47},  {"hashed, middle byte", 200, 100},
                                {"copied, at the limit", 64, 32}, {"hashed, just past it", 65, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memo.clear();
    compute.calls = 0;
    platform::Bytes a(c.length, 7);
    a.front() = 1;
    a.back() = 9;
    platform::Bytes b = a;
    b[c.changedAt] ^= 0x40;
    const std::string digestA = memo.digest(a, compute.function());
    EXPECT_EQ(memo.digest(a, compute.function()), digestA);
    EXPECT_EQ(compute.calls, 1) << "equal bytes are answered from the memo";
    memo.digest(b, compute.function());
    EXPECT_EQ(compute.calls, 2) << "bytes that differ in one place are computed as themselves";
    EXPECT_EQ(memo.digest(platform::Bytes(a), compute.function()), digestA) << "an equal copy elsewhere is a hit";
    EXPECT_EQ(compute.calls, 2);
  }
}

TEST(PixelDigestMemoTest, CopiesBeyondTheBudgetDropTheOldestEntries) {
  PixelDigestMemo memo(8, 64, 128);
  CountingCompute compute;
  const platform::Bytes x(60, 1), y(60, 2), z(60, 3), large(500, 4);
  memo.digest(x, compute.function());
  memo.digest(y, compute.function());
  memo.digest(large, compute.function());  // hashed: takes nothing from the budget
  EXPECT_EQ(memo.size(), 3u);
  memo.digest(z, compute.function());  // 180 copied bytes: x, the oldest, goes
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(compute.calls, 4);
  memo.digest(y, compute.function());
  memo.digest(z, compute.function());
  memo.digest(large, compute.function());
  EXPECT_EQ(compute.calls, 4) << "the entries within the budget stay";
  memo.digest(x, compute.function());
  EXPECT_EQ(compute.calls, 5) << "the dropped entry is computed again";
}

TEST(PixelDigestMemoTest, StoreDigestsStayExactWhenImagesAlternate) {
  // Two PNGs of one size whose pixels differ in a single pixel, digested alternately and after other images.
  QImage first = testing::patternImage(32, 32, 5);
  QImage second = first;
  second.setPixel(31, 31, qRgba(1, 2, 3, 255));
  const platform::Bytes pngFirst = testing::pngBytes(first);
  const platform::Bytes pngSecond = testing::pngBytes(second);
  const std::string digestFirst = FinderIconBackupStore::pixelDigest(pngFirst);
  const std::string digestSecond = FinderIconBackupStore::pixelDigest(pngSecond);
  EXPECT_NE(digestFirst, digestSecond);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(pngFirst), digestFirst);
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(pngSecond), digestSecond);
    // Other encodings of the same pixels give the same digest; they are other keys of the memo.
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(testing::pngBytes(second, 100 - round)), digestSecond);
  }
  // The checks still run on remembered bytes: a truncated copy is refused, not answered from the memo.
  platform::Bytes truncated(pngFirst.begin(), pngFirst.begin() + 8);
  EXPECT_THROW(FinderIconBackupStore::pixelDigest(truncated), FinderIconStoreError);
}

}  // namespace
}  // namespace quillet::finder
