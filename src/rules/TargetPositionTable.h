#pragma once
// A table from target identities to positions in a list the caller keeps (a list of targets, say): open
// addressing over one flat array, no node per entry and no copy of an identity. Each slot holds a position
// plus one (0: an empty slot) beside the upper half of its identity's mixed hash, which is compared before the
// identities are, so that a probe rarely reads the list. An identity's first slot is read from the top bits of
// its hash, which that half holds: growing moves the entries by their halves alone and reads no identity (save
// in a table of more than 2^32 slots). Kept at most half full. The list's identities must not change while the
// table refers to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

class TargetPositionTable {
 public:
  // RuleTargetIdentityHash, mixed so that its low bits (the slot) and its high bits (the tag) both vary.
  static std::uint64_t hashOf(const RuleTargetIdentity& identity) {
    std::uint64_t h = RuleTargetIdentityHash()(identity);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  // Room for count entries without growing; a hint that only an empty table takes.
  void reserve(std::size_t count) {
    if (count_ != 0) return;
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    if (size > slots_.size()) {
      slots_.assign(size, Slot{});
      shift_ = shiftFor(size);
    }
  }
  std::size_t size() const { return count_; }

  // Asks for the first slot of a hash (hashOf) to be read into the cache ahead of its lookup: a loop over many
  // identities hides the table's memory latency by prefetching a few identities ahead. Only a hint.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash >> shift_], 1);
  }

  // The position entered for identity, if any; identityAt(position) is the identity listed at a position.
  template <class IdentityAt>
  std::optional<std::uint32_t> find(const RuleTargetIdentity& identity, IdentityAt&& identityAt) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = hashOf(identity);
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash >> shift_;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.positionPlusOne == 0) return std::nullopt;
      if (slot.tag == tag && identityAt(slot.positionPlusOne - 1) == identity) return slot.positionPlusOne - 1;
    }
  }
  template <class IdentityAt>
  bool contains(const RuleTargetIdentity& identity, IdentityAt&& identityAt) const {
    return find(identity, identityAt).has_value();
  }

  // The position entered for identity; when there is none, position is entered for it and nothing is
  // returned. Growing reads identityAt for the positions entered before (not for the new one).
  template <class IdentityAt>
  std::optional<std::uint32_t> findOrInsert(const RuleTargetIdentity& identity, std::uint32_t position,
                                            IdentityAt&& identityAt) {
    return findOrInsert(identity, hashOf(identity), position, identityAt);
  }
  // The same with identity's hashOf, made by the caller (who may have prefetched its slot).
  template <class IdentityAt>
  std::optional<std::uint32_t> findOrInsert(const RuleTargetIdentity& identity, std::uint64_t hash,
                                            std::uint32_t position, IdentityAt&& identityAt) {
    if ((count_ + 1) * 2 > slots_.size()) {
      rehash(std::max<std::size_t>(16, slots_.size() * 2), identityAt);
    }
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash >> shift_;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.positionPlusOne == 0) {
        slot = Slot{position + 1, tag};
        ++count_;
        return std::nullopt;
      }
      if (slot.tag == tag && identityAt(slot.positionPlusOne - 1) == identity) return slot.positionPlusOne - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t positionPlusOne = 0;
    std::uint32_t tag = 0;
  };

  // The shift that leaves the top bits of a hash that number the slots of a table of size slots (a power of 2).
  static unsigned shiftFor(std::size_t size) {
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < size) ++bits;
    return 64 - bits;
  }

  // Into size slots: each entry's first slot read from its tag (the hashes made again from the identities only
  // when the slots outnumber what a tag can tell apart).
  template <class IdentityAt>
  void rehash(std::size_t size, IdentityAt& identityAt) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    shift_ = shiftFor(size);
    const std::size_t mask = size - 1;
    const bool fromTags = shift_ >= 32;
    for (const Slot& entry : old) {
      if (entry.positionPlusOne == 0) continue;
      std::size_t i = fromTags ? (std::uint64_t{entry.tag} << 32) >> shift_
                               : hashOf(identityAt(entry.positionPlusOne - 1)) >> shift_;
      while (slots_[i].positionPlusOne != 0) i = (i + 1) & mask;
      slots_[i] = entry;
    }
  }

  std::vector<Slot> slots_;
  unsigned shift_ = 64;  // hash >> shift_: an identity's first slot
  std::size_t count_ = 0;
};

}  // namespace quillet::rules
