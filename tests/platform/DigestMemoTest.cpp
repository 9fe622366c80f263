/*
 * Checks when DigestMemo answers from memory and when it runs its computation again. The memo is
 * built around a function that counts its calls, so a count that stays still after a request shows
 * a remembered answer, and size() shows what is kept. The limits are set small enough for a few
 * inputs to reach them: the number of entries, the length up to which an input is copied, and the
 * total of copied bytes. The order of the requests matters throughout, because a request also
 * makes its entry the most recent.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DigestMemo.h"

namespace quillet::platform {
namespace {

// A computation that counts its calls and answers a text naming the bytes' length and first and last values.
struct CountingCompute {
  int calls = 0;
  // The function returned holds a pointer to this object, so the object must outlive the memo and
  // stay where it is.
  DigestMemo::Compute function() {
    return [this](ByteView input) {
      ++calls;
      // The input must not be empty, as front and back need a byte. Inputs that differ only in the
      // middle get the same text, so the call count has to tell those apart.
      return std::to_string(input.size()) + ":" + std::to_string(input.front()) + ":" +
             std::to_string(input.back());
    };
  }
};

TEST(DigestMemoTest, RepeatedBytesAreComputedOnceAndDifferentBytesNeverShareADigest) {
  CountingCompute compute;
  DigestMemo memo(compute.function(), 8);
  const Bytes a{1, 2, 3, 4};
  Bytes b = a;
  b.back() = 5;  // same length, one byte changed
  // Begins with all of a's bytes, so a match on a prefix would show up as a wrong answer.
  const Bytes longer{1, 2, 3, 4, 4};

  EXPECT_EQ(memo.digest(a), "4:1:4");
  EXPECT_EQ(memo.digest(a), "4:1:4");
  EXPECT_EQ(compute.calls, 1);
  EXPECT_EQ(memo.digest(b), "4:1:5") << "changed bytes must not get the remembered digest";
  EXPECT_EQ(memo.digest(longer), "5:1:4");
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.digest(a), "4:1:4");
  EXPECT_EQ(memo.digest(b), "4:1:5");
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.size(), 3u);
}

TEST(DigestMemoTest, FailuresAreNotRememberedAndTheOldestEntryIsDroppedFirst) {
  int calls = 0;
  DigestMemo failing(
      [&](ByteView) -> std::string {
        ++calls;
        throw std::runtime_error("undecodable");
      },
      2);
  const Bytes bad{9};
  EXPECT_THROW(failing.digest(bad), std::runtime_error);
  EXPECT_THROW(failing.digest(bad), std::runtime_error);
  EXPECT_EQ(calls, 2);
  // A call that threw leaves no entry behind, not even an empty one.
  EXPECT_EQ(failing.size(), 0u);

  CountingCompute compute;
  DigestMemo memo(compute.function(), 2);
  const Bytes x{1}, y{2}, z{3};
  memo.digest(x);
  memo.digest(y);
  memo.digest(x);  // x is now the most recent; y the oldest
  memo.digest(z);  // drops y
  EXPECT_EQ(compute.calls, 3);
  EXPECT_EQ(memo.size(), 2u);
  // x is asked before y: the return of y makes a third entry and drops the oldest, which would be
  // x if it had not just been used.
  memo.digest(x);
  EXPECT_EQ(compute.calls, 3);
  memo.digest(y);
  EXPECT_EQ(compute.calls, 4);
}

TEST(DigestMemoTest, CopiedAndHashedKeysTellApartBytesThatDifferInOnePlace) {
  // Inputs up to 64 bytes are kept as copies, larger ones by their hash (or, with the other choice, not kept);
  // within a budget of 128 copied bytes.
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t changedAt;
  };
  const std::vector<Case> cases{{"copied, first byte", 48, 0},  {"copied, middle byte", 48, 24},
                                {"copied, last byte", 48, 47},  {"hashed, middle byte", 200, 100},
                                {"copied, at the limit", 64, 32}, {"hashed, just past it", 65, 1}};
  for (const auto largeInputs : {DigestMemo::LargeInputs::keyedBySha256, DigestMemo::LargeInputs::notRemembered}) {
    const bool remembersLarge = largeInputs == DigestMemo::LargeInputs::keyedBySha256;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (remembersLarge ? "" : ", large inputs not remembered"));
      CountingCompute compute;
      DigestMemo memo(compute.function(), 8, 64, 128, largeInputs);
      // With notRemembered the copy limit decides: 64 bytes are still kept, 65 are not.
      const bool remembered = remembersLarge || c.length <= 64;
      Bytes a(c.length, 7);
      a.front() = 1;
      a.back() = 9;
      Bytes b = a;
      // Flipping one bit always changes the byte: a middle 7 becomes 71, the first 1 becomes 65,
      // the last 9 becomes 73.
      b[c.changedAt] ^= 0x40;
      const std::string digestA = memo.digest(a);
      EXPECT_EQ(memo.digest(a), digestA);
      EXPECT_EQ(compute.calls, remembered ? 1 : 2) << "equal bytes are answered from the memo when remembered";
      memo.digest(b);
      EXPECT_EQ(compute.calls, remembered ? 2 : 3) << "bytes that differ in one place are computed as themselves";
      // The copy lies at another address, so a match has to come from the contents.
      EXPECT_EQ(memo.digest(Bytes(a)), digestA) << "an equal copy elsewhere gets the same digest";
      // Without remembering, the four requests so far (a, a, b, a) make four calls; with it, a and
      // b make one each.
      EXPECT_EQ(compute.calls, remembered ? 2 : 4);
      // At the limit the two copies take 64 + 64 = 128 bytes, which fills the budget exactly and
      // must drop neither.
      EXPECT_EQ(memo.size(), remembered ? 2u : 0u);
    }
  }
}

TEST(DigestMemoTest, CopiesBeyondTheBudgetDropTheOldestEntries) {
  CountingCompute compute;
  DigestMemo memo(compute.function(), 8, 64, 128);
  // x and y take 120 of the 128 bytes; dropping x for z brings the total back from 180 to 120.
  const Bytes x(60, 1), y(60, 2), z(60, 3), large(500, 4);
  memo.digest(x);
  memo.digest(y);
  memo.digest(large);  // hashed: takes nothing from the budget
  EXPECT_EQ(memo.size(), 3u);
  memo.digest(z);  // 180 copied bytes: x, the oldest, goes
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(compute.calls, 4);
  memo.digest(y);
  memo.digest(z);
  memo.digest(large);
  EXPECT_EQ(compute.calls, 4) << "the entries within the budget stay";
  // Asked last, because storing x again goes over the budget once more and drops another copy.
  memo.digest(x);
  EXPECT_EQ(compute.calls, 5) << "the dropped entry is computed again";
}

TEST(DigestMemoTest, InputsAboveTheLimitAreComputedOnceARequestAndLeaveTheMemoAsItWas) {
  // The side store's form: SHA-256 is the computation, so a large input is hashed for its answer and nothing else.
  int calls = 0;
  DigestMemo memo(
      [&](ByteView input) {
        ++calls;
        return sha256Hex(input);
      },
      2, 64, 128, DigestMemo::LargeInputs::notRemembered);
  // x and y fill both entries, so storing the 65-byte input would have to push one of them out.
  const Bytes x(60, 1), y(60, 2), large(65, 3);
  memo.digest(x);
  memo.digest(y);
  EXPECT_EQ(calls, 2);
  for (int round = 1; round <= 3; ++round) {
    // The expected value is computed outside the memo and does not add to the count, which goes 3,
    // 4, 5 over the rounds.
    EXPECT_EQ(memo.digest(large), sha256Hex(ByteView(large)));
    EXPECT_EQ(calls, 2 + round) << "a large input is computed on every request, once";
  }
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.digest(x), sha256Hex(ByteView(x)));
  EXPECT_EQ(memo.digest(y), sha256Hex(ByteView(y)));
  EXPECT_EQ(calls, 5) << "the large input pushed no remembered entry out";
}

}  // namespace
}  // namespace quillet::platform
