#include "finder/PixelDigestMemo.h"

#include <algorithm>

namespace quillet::finder {

PixelDigestMemo::PixelDigestMemo(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string PixelDigestMemo::digest(platform::ByteView png, const Compute& compute) {
  const platform::Sha256Digest key = platform::sha256(png);
  const auto matches = [&](const Entry& entry) { return entry.length == png.size() && entry.key == key; };
  {
    std::lock_guard guard(mutex_);
    const auto hit = std::find_if(entries_.begin(), entries_.end(), matches);
    if (hit != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, hit);
      return entries_.front().digest;
    }
  }
  std::string computed = compute(png);  // may throw: nothing is remembered then
  std::lock_guard guard(mutex_);
  if (std::none_of(entries_.begin(), entries_.end(), matches)) {
    entries_.push_front(Entry{key, png.size(), computed});
    while (entries_.size() > capacity_) entries_.pop_back();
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
}

}  // namespace quillet::finder
