/*
 * Answers digest requests from a list kept in order of use, falling back to the compute function.
 * A request searches under the lock, computes with the lock released, then locks again to insert
 * and trim. Two threads that miss on the same bytes may therefore both compute, so the list is
 * searched once more before inserting.
 */
#include "platform/DigestMemo.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillet::platform {

// Capping the copy limit at the budget, and the capacity at no less than 1, means trimming never
// drops the entry just added: a 20 MiB limit with a 16 MiB budget becomes 16 MiB.
DigestMemo::DigestMemo(Compute compute, std::size_t capacity, std::size_t maximumCopiedBytes,
                       std::size_t copiedBytesBudget, LargeInputs largeInputs)
    : compute_(std::move(compute)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      maximumCopiedBytes_(std::min(maximumCopiedBytes, copiedBytesBudget)),
      copiedBytesBudget_(copiedBytesBudget),
      largeInputs_(largeInputs) {}

bool DigestMemo::matches(const Entry& entry, ByteView input, const std::optional<Sha256Digest>& key) {
  if (entry.length != input.size()) return false;
  // An empty input may have a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (entry.copy) return !key && (input.empty() || std::memcmp(entry.copy->data(), input.data(), input.size()) == 0);
  return key && entry.key == *key;
}

std::string DigestMemo::digest(ByteView input) {
  // Inputs small enough to be copied are looked up by themselves, larger ones by their hash: the size alone
  // decides which, so an input is always compared with entries made the same way.
  std::optional<Sha256Digest> key;
  if (input.size() > maximumCopiedBytes_) {
    if (largeInputs_ == LargeInputs::notRemembered) return compute_(input);
    key = sha256(input);
  }
  const auto same = [&](const Entry& entry) { return matches(entry, input, key); };
  {
    std::lock_guard guard(mutex_);
    const auto hit = std::find_if(entries_.begin(), entries_.end(), same);
    if (hit != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, hit);
      return entries_.front().digest;
    }
  }
  std::string computed = compute_(input);  // may throw: nothing is remembered then
  std::lock_guard guard(mutex_);
  if (std::none_of(entries_.begin(), entries_.end(), same)) {
    Entry entry;
    entry.length = input.size();
    entry.digest = computed;
    if (key) {
      entry.key = *key;
    } else {
      entry.copy = Bytes(input.begin(), input.end());
      copiedBytes_ += input.size();
    }
    entries_.push_front(std::move(entry));
    // With the default sizes four 4 MiB copies fit; a fifth makes 20 MiB, so the least recently
    // used entries go.
    while (entries_.size() > capacity_ || copiedBytes_ > copiedBytesBudget_) {
      if (entries_.back().copy) copiedBytes_ -= entries_.back().length;
      entries_.pop_back();
    }
  }
  return computed;
}

std::size_t DigestMemo::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

void DigestMemo::clear() {
  std::lock_guard guard(mutex_);
  entries_.clear();
  copiedBytes_ = 0;
}

}  // namespace quillet::platform
