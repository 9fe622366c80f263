/*
 * Answers digest requests from a list kept in order of use. A request searches under the lock,
 * computes on a miss without it, then locks again to insert and evict. copiedBytes_ tracks the
 * copies held in the list, so insertion, eviction and clearing change both together.
 */
#include "finder/PixelDigestMemo.h"

#include <algorithm>
#include <cstring>

namespace quillet::finder {

// Capping a copy at the whole budget, with a capacity of at least 1, means eviction stops before
// it reaches the newest entry.
PixelDigestMemo::PixelDigestMemo(std::size_t capacity, std::size_t maximumCopiedBytes, std::size_t copiedBytesBudget)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      maximumCopiedBytes_(std::min(maximumCopiedBytes, copiedBytesBudget)),
      copiedBytesBudget_(copiedBytesBudget) {}

bool PixelDigestMemo::matches(const Entry& entry, platform::ByteView png,
                              const std::optional<platform::Sha256Digest>& key) const {
  // Equal lengths also keep memcmp within both buffers.
  if (entry.length != png.size()) return false;
  if (entry.copy) return !key && (png.empty() || std::memcmp(entry.copy->data(), png.data(), png.size()) == 0);
  return key && entry.key == *key;
}

std::string PixelDigestMemo::digest(platform::ByteView png, const Compute& compute) {
  // Bytes small enough to be copied are looked up by themselves, larger ones by their hash: the size alone
  // decides which, so an input is always compared with entries made the same way.
  std::optional<platform::Sha256Digest> key;
  if (png.size() > maximumCopiedBytes_) key = platform::sha256(png);
  const auto same = [&](const Entry& entry) { return matches(entry, png, key); };
  {
    std::lock_guard guard(mutex_);
    const auto hit = std::find_if(entries_.begin(), entries_.end(), same);
    if (hit != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, hit);
      return entries_.front().digest;
    }
  }
  std::string computed = compute(png);  // may throw: nothing is remembered then
  std::lock_guard guard(mutex_);
  // Another thread may have stored the same bytes during the computation, so a second search
  // prevents a duplicate.
  if (std::none_of(entries_.begin(), entries_.end(), same)) {
    Entry entry;
    entry.length = png.size();
    entry.digest = computed;
    if (key) {
      entry.key = *key;
    } else {
      entry.copy = platform::Bytes(png.begin(), png.end());
      copiedBytes_ += png.size();
    }
    entries_.push_front(std::move(entry));
    // With the default limits, a fifth 4 MiB copy makes 20 MiB, and dropping one such copy returns
    // to 16. Hashed entries at the back go too, though they free no copied bytes.
    while (entries_.size() > capacity_ || copiedBytes_ > copiedBytesBudget_) {
      if (entries_.back().copy) copiedBytes_ -= entries_.back().length;
      entries_.pop_back();
    }
  }
  return computed;
}

std::size_t PixelDigestMemo::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

void PixelDigestMemo::clear() {
  std::lock_guard guard(mutex_);
  entries_.clear();
  copiedBytes_ = 0;
}

}  // namespace quillet::finder
