#pragma once
// A small memo of digests, keyed by the bytes they were computed from.
//
// A digest here is a pure function of its input bytes, given when the memo is made: a picture's SHA-256, or a
// pixel digest that decodes and redraws a whole image. Callers often ask for the digest of the same bytes several
// times (a picture applied to many items and read back on every check). The memo keeps a copy of the bytes of each
// remembered entry up to a size and answers a request whose bytes equal a copy, compared byte for byte (much
// cheaper than hashing them, let alone decoding); so every answer is the one the computation would give. Larger
// inputs are either keyed by their SHA-256 and length, or, where the computation is no dearer than that hash,
// computed every time and never remembered. Only successful computations are remembered; a failing input is
// computed (and fails) again every time. The oldest entry is dropped first once the capacity, or the budget of
// copied bytes, is reached.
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

namespace quillet::platform {

class DigestMemo final {
 public:
  using Compute = std::function<std::string(ByteView input)>;

  // What becomes of an input larger than the largest copy.
  enum class LargeInputs {
    keyedBySha256,  // remembered under its SHA-256 and length
    notRemembered,  // computed on every request, and nothing else is done with it
  };

  static constexpr std::size_t kMaximumCopiedBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kCopiedBytesBudget = 16 * 1024 * 1024;

  // capacity: the most entries kept; maximumCopiedBytes: the largest input kept as a copy; copiedBytesBudget: the
  // copies' total, beyond which the oldest entries go.
  DigestMemo(Compute compute, std::size_t capacity, std::size_t maximumCopiedBytes = kMaximumCopiedBytes,
             std::size_t copiedBytesBudget = kCopiedBytesBudget, LargeInputs largeInputs = LargeInputs::keyedBySha256);

  // The digest of input: the one remembered for these bytes, else compute(input), remembered when it returns.
  std::string digest(ByteView input);

  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    std::optional<Bytes> copy;  // the bytes themselves, when small enough
    Sha256Digest key{};         // else their SHA-256
    std::size_t length = 0;
    std::string digest;
  };
  static bool matches(const Entry& entry, ByteView input, const std::optional<Sha256Digest>& key);
  const Compute compute_;
  const std::size_t capacity_;
  const std::size_t maximumCopiedBytes_;
  const std::size_t copiedBytesBudget_;
  const LargeInputs largeInputs_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t copiedBytes_ = 0;
};

}  // namespace quillet::platform
