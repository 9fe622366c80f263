#pragma once
// Large byte buffers that are filled once, right after they are made (a received message's payload).
//
// Fresh anonymous memory is faulted in one 4 KiB page at a time unless the kernel is advised otherwise; where
// page faults are expensive (virtual machines) the faults of a buffer of many MiB cost far more than filling
// it. Buffers from kHugePageAdviceThreshold up are therefore reserved first and their whole 2 MiB pages advised
// as huge pages (transparent huge pages in "madvise" mode honour only advised ranges) before any byte is
// touched.
#include <cstddef>
#include <cstdint>

#include "platform/Bytes.h"

namespace quillet::platform {

inline constexpr std::size_t kHugePageSize = 2u * 1024u * 1024u;
inline constexpr std::size_t kHugePageAdviceThreshold = kHugePageSize;

// The whole huge pages inside [address, address + size): begin == end when none fits.
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const AddressRange&) const = default;
};
AddressRange wholeHugePages(std::uintptr_t address, std::size_t size);

// Reserves room for `size` bytes in an empty buffer (address space only: its size stays 0), advising huge pages
// for it when it is at least kHugePageAdviceThreshold long. The caller checks `size` against its limits first.
void reserveForFilling(Bytes& bytes, std::size_t size);

}  // namespace quillet::platform
