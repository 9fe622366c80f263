#pragma once
// A small memo of pixel digests, keyed by the SHA-256 and the length of the PNG bytes they were computed from.
//
// A pixel digest is a pure function of the PNG bytes, but computing it decodes and redraws a whole image, while
// the transactions ask for the digest of the same bytes several times (the icon they installed, read back
// again on every check, and the saved original). Hashing the bytes is much cheaper than decoding them, so the
// memo answers a repeated request from the bytes' SHA-256. Only successful computations are remembered; a
// failing input is computed (and fails) again every time. The oldest entry is dropped first once the capacity
// is reached.
//
// Thread-safe; the computation itself runs outside the memo's lock.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "platform/Bytes.h"
#include "platform/Crypto.h"

namespace quillet::finder {

class PixelDigestMemo final {
 public:
  using Compute = std::function<std::string(platform::ByteView png)>;

  explicit PixelDigestMemo(std::size_t capacity);

  // The digest of png: the one remembered for these bytes, else compute(png), remembered when it returns.
  std::string digest(platform::ByteView png, const Compute& compute);

  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    platform::Sha256Digest key;
    std::size_t length = 0;
    std::string digest;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace quillet::finder
