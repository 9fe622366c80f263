#pragma once
// A small memo of pixel digests, keyed by the PNG bytes they were computed from.
//
// A pixel digest is a pure function of the PNG bytes, but computing it decodes and redraws a whole image, while
// the transactions ask for the digest of the same bytes several times (the icon they installed, read back
// again on every check, and the saved original). The memo keeps a copy of the bytes of each remembered entry up
// to a size and answers a request whose bytes equal a copy, compared byte for byte (much cheaper than hashing
// them, let alone decoding); larger bytes are keyed by their SHA-256 and length instead. Only successful
// computations are remembered; a failing input is computed (and fails) again every time. The oldest entry is
// dropped first once the capacity, or the budget of copied bytes, is reached.
//
// Thread-safe; the computation itself runs outside the memo's lock.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Crypto.h"

namespace quillet::finder {

class PixelDigestMemo final {
 public:
  using Compute = std::function<std::string(platform::ByteView png)>;

  static constexpr std::size_t kMaximumCopiedBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kCopiedBytesBudget = 16 * 1024 * 1024;

  // maximumCopiedBytes: the largest input kept as a copy (larger ones are keyed by their SHA-256);
  // copiedBytesBudget: the copies' total, beyond which the oldest entries go.
  explicit PixelDigestMemo(std::size_t capacity, std::size_t maximumCopiedBytes = kMaximumCopiedBytes,
                           std::size_t copiedBytesBudget = kCopiedBytesBudget);

  // The digest of png: the one remembered for these bytes, else compute(png), remembered when it returns.
  std::string digest(platform::ByteView png, const Compute& compute);

  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    std::optional<platform::Bytes> copy;  // the bytes themselves, when small enough
    platform::Sha256Digest key{};         // else their SHA-256
    std::size_t length = 0;
    std::string digest;
  };
  bool matches(const Entry& entry, platform::ByteView png, const std::optional<platform::Sha256Digest>& key) const;
  const std::size_t capacity_;
  const std::size_t maximumCopiedBytes_;
  const std::size_t copiedBytesBudget_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t copiedBytes_ = 0;
};

}  // namespace quillet::finder
