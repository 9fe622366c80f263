#include "platform/LargeBuffers.h"

#include <sys/mman.h>

namespace quillet::platform {

AddressRange wholeHugePages(std::uintptr_t address, std::size_t size) {
  const std::uintptr_t mask = kHugePageSize - 1;
  if (size < kHugePageSize || address > UINTPTR_MAX - size) return {};
  // address + mask cannot overflow: it is below address + size.
  const std::uintptr_t begin = (address + mask) & ~mask;
  const std::uintptr_t end = (address + size) & ~mask;
  return begin < end ? AddressRange{begin, end} : AddressRange{};
}

void reserveForFilling(Bytes& bytes, std::size_t size) {
  bytes.reserve(size);
#ifdef MADV_HUGEPAGE
  if (size < kHugePageAdviceThreshold) return;
  const auto range = wholeHugePages(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.capacity());
  // Advice only: where the kernel has no huge pages the buffer is faulted in as usual.
  if (range.begin < range.end) ::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_HUGEPAGE);
#endif
}

}  // namespace quillet::platform
