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

ReusableBuffers::ReusableBuffers(std::size_t limit, std::chrono::milliseconds idle) : limit_(limit), idle_(idle) {}

ReusableBuffers::~ReusableBuffers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (releaser_.joinable()) releaser_.join();
}

ReusableBuffers& ReusableBuffers::received() {
  // Room for the largest request of one application; a few seconds cover requests that follow one another.
  static auto* const pool = new ReusableBuffers(128u * 1024u * 1024u, std::chrono::seconds(10));
  return *pool;
}

Bytes ReusableBuffers::takeForOverwrite(std::size_t size) {
  if (size >= kMinimumCapacity) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto k = kept_.begin(); k != kept_.end(); ++k) {
      const std::size_t capacity = k->bytes.capacity();
      if (capacity >= size && capacity / 2 <= size && (best == kept_.end() || capacity < best->bytes.capacity())) {
        best = k;
      }
    }
    if (best != kept_.end()) {
      Bytes bytes = std::move(best->bytes);
      keptBytes_ -= bytes.capacity();
      kept_.erase(best);
      if (bytes.size() > size) bytes.resize(size);  // shorter: nothing is written
      return bytes;
    }
  }
  Bytes bytes;
  reserveForFilling(bytes, size);
  return bytes;
}

void ReusableBuffers::give(Bytes&& bytes) noexcept {
  Bytes buffer = std::move(bytes);
  bytes = Bytes();
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinimumCapacity || capacity > limit_) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Callers give back from destructors: nothing here may throw. A buffer that cannot be kept (no room for its
  // entry, no thread to free it later) is simply freed.
  try {
    if (!releaser_.joinable()) releaser_ = std::thread([this] { releaseIdle(); });
    kept_.reserve(kept_.size() + 1);
  } catch (...) {
    return;
  }
  // The longest kept go first; freed in place (no list of them is made, which could fail).
  while (!kept_.empty() && keptBytes_ + capacity > limit_) {
    keptBytes_ -= kept_.front().bytes.capacity();
    kept_.erase(kept_.begin());
  }
  kept_.push_back({std::move(buffer), Clock::now()});  // room reserved above: cannot fail
  keptBytes_ += capacity;
  wake_.notify_all();
}

void ReusableBuffers::releaseIdle() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (kept_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // The first kept buffer was given first: it is the next to fall idle.
    const auto due = kept_.front().givenAt + idle_;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    const auto now = Clock::now();
    while (!kept_.empty() && kept_.front().givenAt + idle_ <= now) {
      keptBytes_ -= kept_.front().bytes.capacity();
      kept_.erase(kept_.begin());
    }
  }
}

std::size_t ReusableBuffers::keptBytes() const {
  std::lock_guard lock(mutex_);
  return keptBytes_;
}

std::size_t ReusableBuffers::keptCount() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace quillet::platform
