#include "platform/LargeBuffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillet::platform {
namespace {

constexpr std::uintptr_t kPage = kHugePageSize;

TEST(LargeBuffers, WholeHugePagesLieInsideTheRange) {
  struct Case {
    const char* name;
    std::uintptr_t address;
    std::size_t size;
    AddressRange expected;
  };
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
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return {};
}

TEST(LargeBuffers, LargeBuffersAreReservedEmptyAndAdvisedAsHugePages) {
  for (const std::size_t size : {std::size_t{0}, kHugePageAdviceThreshold - 1, kHugePageAdviceThreshold,
                                 5 * kHugePageSize + 12345}) {
    Bytes bytes;
    reserveForFilling(bytes, size);
    EXPECT_TRUE(bytes.empty()) << size;
    EXPECT_GE(bytes.capacity(), size);
  }

  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  Bytes bytes;
  reserveForFilling(bytes, 5 * kHugePageSize + 12345);
  const auto range = wholeHugePages(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.capacity());
  ASSERT_LT(range.begin, range.end);
  EXPECT_NE(mappingFlags(range.begin).find(" hg "), std::string::npos) << mappingFlags(range.begin);
  EXPECT_NE(mappingFlags(range.end - 1).find(" hg "), std::string::npos) << mappingFlags(range.end - 1);
  // The buffer fills as usual.
  bytes.resize(bytes.capacity(), 7);
  EXPECT_EQ(bytes[range.begin - reinterpret_cast<std::uintptr_t>(bytes.data())], 7);
}

}  // namespace
}  // namespace quillet::platform
