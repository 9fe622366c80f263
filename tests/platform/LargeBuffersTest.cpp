/*
 * Checks the arithmetic that finds whole huge pages in an address range, the reserving of large
 * buffers advised for such pages, and a pool that hands used buffers out again. The range function
 * is first tested on made-up addresses, then applied to a really reserved buffer whose mapping is
 * looked up in /proc/self/smaps. The pool tests give buffers in and take them back, recognising
 * each by its data address, which moving does not change. They cover which sizes a kept buffer
 * serves, the limit on kept capacity, the idle release and use from several threads.
 */
#include "platform/LargeBuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

// Has the width of an address, so the inverted mask ~(kPage - 1) keeps all the upper address bits;
// a narrower unsigned type would clear them.
constexpr std::uintptr_t kPage = kHugePageSize;

// The start is rounded up and the end down to a page boundary. From 8 pages + 16 bytes, 3 pages
// long, the range ends at 11 pages + 16, which leaves pages 9 up to 11. When no whole page fits,
// the result equals a default AddressRange.
TEST(LargeBuffers, WholeHugePagesLieInsideTheRange) {
  struct Case {
    const char* name;
    std::uintptr_t address;
    std::size_t size;
    AddressRange expected;
  };
  // The start of the last huge page. Adding kPage - 1 still gives a representable end, while
  // adding 2 * kPage wraps round to a small address, which must yield nothing rather than a bogus
  // range.
  const std::uintptr_t top = UINTPTR_MAX & ~(kPage - 1);
  const Case cases[] = {
      {"aligned, exactly one page", 8 * kPage, kPage, {8 * kPage, 9 * kPage}},
      {"aligned, a page and a bit", 8 * kPage, kPage + 1, {8 * kPage, 9 * kPage}},
      {"one byte short of a page", 8 * kPage, kPage - 1, {}},
      {"one page long but unaligned", 8 * kPage + 16, kPage, {}},
      {"unaligned, both ends trimmed", 8 * kPage + 16, 3 * kPage, {9 * kPage, 11 * kPage}},
      {"unaligned, ending on a boundary", 8 * kPage + 4096, 3 * kPage - 4096, {9 * kPage, 11 * kPage}},
      {"empty", 8 * kPage, 0, {}},
      {"the last page of the address space", top, kPage - 1, {}},
      {"past the end of the address space", top, 2 * kPage, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeHugePages(c.address, c.size), c.expected) << c.name;
  }
}

// The VmFlags of the mapping that holds `address` in /proc/self/smaps.
std::string mappingFlags(std::uintptr_t address) {
  // Each mapping in smaps has a "begin-end ..." line followed by "Name: value" lines. The loop
  // remembers whether the latest range holds the address and returns the first VmFlags line met
  // while it does; an empty result means that none was found.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    // In a range line the first space comes before any colon, as in "7f00-7f10 rw-p 00000000 00:00
    // 0"; in a field line the colon comes first.
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets a search for " hg " match even when that flag is the last one.
      return line + " ";
    }
  }
  return {};
}

TEST(LargeBuffers, LargeBuffersAreReservedEmptyAndAdvisedAsHugePages) {
  // Covers nothing at all, both sides of the advice threshold, and a size that is no multiple of a
  // huge page.
  for (const std::size_t size : {std::size_t{0}, kHugePageAdviceThreshold - 1, kHugePageAdviceThreshold,
                                 5 * kHugePageSize + 12345}) {
    Bytes bytes;
    reserveForFilling(bytes, size);
    EXPECT_TRUE(bytes.empty()) << size;
    EXPECT_GE(bytes.capacity(), size);
  }

  // Without this kernel feature the advice cannot show in the flags. The size checks above do not
  // depend on it and have already run.
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  Bytes bytes;
  // Wherever the allocation starts, less than one page is lost at its front, so at least four
  // whole huge pages remain and the range cannot be empty.
  reserveForFilling(bytes, 5 * kHugePageSize + 12345);
  const auto range = wholeHugePages(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.capacity());
  ASSERT_LT(range.begin, range.end);
  EXPECT_NE(mappingFlags(range.begin).find(" hg "), std::string::npos) << mappingFlags(range.begin);
  // The end is exclusive and may already belong to the next mapping, so the last byte inside is
  // looked up.
  EXPECT_NE(mappingFlags(range.end - 1).find(" hg "), std::string::npos) << mappingFlags(range.end - 1);
  // The buffer fills as usual.
  bytes.resize(bytes.capacity(), 7);
  // Resizing up to the capacity does not reallocate, so the range computed earlier still lies in
  // this buffer.
  EXPECT_EQ(bytes[range.begin - reinterpret_cast<std::uintptr_t>(bytes.data())], 7);
}

constexpr std::size_t kMiB = 1024 * 1024;

// The pool tests count on the capacity being exactly this size, for instance when two kept buffers
// must add up to 2 * 8 MiB.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

TEST(ReusableBuffers, AGivenBackBufferServesSizesFromHalfItsCapacityUpToAll) {
  struct Case {
    const char* name;
    std::size_t size;
    bool reused;
  };
  const Case cases[] = {
      {"the same size", 8 * kMiB, true},
      {"half the capacity", 4 * kMiB, true},
      {"just below half", 4 * kMiB - 1, false},
      {"one byte more than the capacity", 8 * kMiB + 1, false},
      {"below the minimum kept", ReusableBuffers::kMinimumCapacity - 1, false},
  };
  for (const auto& c : cases) {
    // A new pool for each row, with an idle period far longer than the test, so only the requested
    // size decides.
    ReusableBuffers pool(64 * kMiB, std::chrono::minutes(10));
    Bytes given = filled(8 * kMiB, 7);
    const auto* address = given.data();
    pool.give(std::move(given));
    EXPECT_TRUE(given.empty()) << c.name;
    Bytes taken = pool.takeForOverwrite(c.size);
    // A buffer that was not reused is still alive in the pool, so a new allocation cannot happen
    // to have its address.
    EXPECT_EQ(taken.data() == address, c.reused) << c.name;
    EXPECT_GE(taken.capacity(), c.size) << c.name;
    EXPECT_LE(taken.size(), c.size) << c.name;
    if (c.reused) {
      // Its old bytes, cut to the size asked for: nothing was zeroed or written.
      EXPECT_EQ(taken, filled(c.size, 7)) << c.name;
      EXPECT_EQ(pool.keptCount(), 0u) << c.name;
    } else {
      EXPECT_TRUE(taken.empty()) << c.name;
      EXPECT_EQ(pool.keptCount(), 1u) << c.name;
    }
  }
}

TEST(ReusableBuffers, TheSmallestFittingBufferIsTakenAndEachOnlyOnce) {
  ReusableBuffers pool(64 * kMiB, std::chrono::minutes(10));
  // Both buffers can serve 6 MiB, as 12 MiB is exactly twice that. The large one is given first,
  // so handing them out in order of arrival would fail.
  Bytes large = filled(12 * kMiB, 1), small = filled(6 * kMiB, 2);
  const auto* largeAt = large.data();
  const auto* smallAt = small.data();
  pool.give(std::move(large));
  pool.give(std::move(small));
  EXPECT_EQ(pool.takeForOverwrite(6 * kMiB).data(), smallAt);
  EXPECT_EQ(pool.takeForOverwrite(6 * kMiB).data(), largeAt);
  EXPECT_TRUE(pool.takeForOverwrite(6 * kMiB).empty());
  EXPECT_EQ(pool.keptCount(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(ReusableBuffers, KeptCapacityStaysWithinTheLimitTheOldestGoingFirst) {
  ReusableBuffers pool(20 * kMiB, std::chrono::minutes(10));
  pool.give(filled(30 * kMiB, 1));  // larger than the limit: never kept
  EXPECT_EQ(pool.keptCount(), 0u);
  pool.give(filled(ReusableBuffers::kMinimumCapacity - 1, 1));  // too small to be worth keeping
  EXPECT_EQ(pool.keptCount(), 0u);
  std::vector<const std::uint8_t*> addresses;
  // Two buffers make 16 MiB; a third would make 24, above the limit of 20, so the oldest goes.
  // After four rounds the buffers of k = 2 and k = 3 remain.
  for (std::uint8_t k = 0; k < 4; ++k) {
    Bytes buffer = filled(8 * kMiB, k);
    addresses.push_back(buffer.data());
    pool.give(std::move(buffer));
    EXPECT_LE(pool.keptBytes(), 20 * kMiB);
  }
  // Two of 8 MiB fit: the last two given.
  EXPECT_EQ(pool.keptCount(), 2u);
  EXPECT_EQ(pool.keptBytes(), 2 * 8 * kMiB);
  const Bytes first = pool.takeForOverwrite(8 * kMiB);
  const Bytes second = pool.takeForOverwrite(8 * kMiB);
  // Both have the same capacity, so either may come first.
  EXPECT_TRUE((first.data() == addresses[2] && second.data() == addresses[3]) ||
              (first.data() == addresses[3] && second.data() == addresses[2]));
}

TEST(ReusableBuffers, BuffersNobodyTakesAreFreedAfterTheIdlePeriod) {
  ReusableBuffers pool(64 * kMiB, std::chrono::milliseconds(50));
  pool.give(filled(4 * kMiB, 1));
  pool.give(filled(8 * kMiB, 2));
  // Not 2, since on a slow machine the first buffer's 50 ms may already be over.
  EXPECT_GE(pool.keptCount(), 1u);
  // The deadline only bounds a failing run; the loop ends as soon as the pool is empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.keptCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.keptCount(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
  // The pool keeps working after its idle release.
  pool.give(filled(4 * kMiB, 3));
  EXPECT_EQ(pool.takeForOverwrite(4 * kMiB), filled(4 * kMiB, 3));
}

TEST(ReusableBuffers, GivingAndTakingFromManyThreadsKeepsTheBookkeeping) {
  // The one-millisecond period makes idle releases likely to fall among the gives and takes.
  ReusableBuffers pool(32 * kMiB, std::chrono::milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int round = 0; round < 50; ++round) {
        // Sizes run from 2 to 5 MiB: t = 3 in round 2 gives 5 % 4 = 1, hence 3 MiB.
        const std::size_t size = (2 + static_cast<std::size_t>((t + round) % 4)) * kMiB;
        Bytes bytes = pool.takeForOverwrite(size);
        // A taken buffer may be empty or shorter than asked, so it is brought to full size before
        // every byte is written.
        bytes.resize(size, static_cast<std::uint8_t>(t));
        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(round));
        pool.give(std::move(bytes));
      }
    });
  }
  // The threads hold the pool by reference, so they must end before it is checked and destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool.keptBytes(), 32 * kMiB);
}

}  // namespace
}  // namespace quillet::platform
