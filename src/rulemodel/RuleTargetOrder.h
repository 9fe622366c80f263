#pragma once
// The order of target lists (RuleTarget::isOrderedBefore) as positions, for lists kept in other containers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// Of count targets, each reached through at, the positions in list order; each path is collated once. When
// identityDecided is given, it is set to whether the identities had to decide between two targets (their paths
// collate equal and are canonically equivalent), left false otherwise.
std::vector<std::uint32_t> ruleTargetListOrder(std::size_t count,
                                               const std::function<const RuleTarget&(std::uint32_t)>& at,
                                               bool* identityDecided = nullptr);

// The list order of two targets from their collation keys (platform/UnicodeSortKey.h) and their paths, as
// ruleTargetListOrder orders them: <0, 0 (the same identity and path), >0. *identityDecided is set when the
// identities decide.
int compareInListOrder(const RuleTarget& a, std::string_view aKey, const RuleTarget& b, std::string_view bKey,
                       bool* identityDecided = nullptr);

// The collation keys of one list's paths as ruleTargetListOrder keeps them: paths of one list share long
// beginnings, and so do their keys, so a key is kept as the length it shares with a reference key (the list's
// first) and the bytes after that, in blocks that are never moved.
class RuleTargetSortKeys {
 public:
  struct Key {
    const char* rest;      // the key's bytes after the shared part
    std::uint32_t shared;  // bytes in common with the reference
    std::uint32_t length;  // of rest
    std::uint32_t index;   // the target's position
  };
  explicit RuleTargetSortKeys(std::size_t blockSize) : blockSize_(blockSize), blockUsed_(blockSize) {}
  // Keeps key, the collation key of the target at index, against reference.
  void keep(std::string_view reference, std::string_view key, std::uint32_t index);
  // The keys kept, in the order kept; their bytes live as long as this object.
  std::vector<Key>& keys() { return keys_; }

 private:
  std::size_t blockSize_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_ = nullptr;  // the block being filled
  std::size_t blockUsed_;
  std::vector<Key> keys_;
};

// The positions of the targets the keys stand for (each reached through at), in list order: sorts keys by their
// bytes against reference, then by the paths, then by the identities (*identityDecided as ruleTargetListOrder).
std::vector<std::uint32_t> ruleTargetListOrderFromKeys(std::vector<RuleTargetSortKeys::Key>& keys,
                                                       std::string_view reference,
                                                       const std::function<const RuleTarget&(std::uint32_t)>& at,
                                                       bool* identityDecided = nullptr);

}  // namespace quillet::rules
