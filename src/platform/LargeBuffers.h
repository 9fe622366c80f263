#pragma once
// Large byte buffers that are filled once, right after they are made (a received message's payload).
//
// Fresh anonymous memory is faulted in one 4 KiB page at a time unless the kernel is advised otherwise; where
// page faults are expensive (virtual machines) the faults of a buffer of many MiB cost far more than filling
// it. Buffers from kHugePageAdviceThreshold up are therefore reserved first and their whole 2 MiB pages advised
// as huge pages (transparent huge pages in "madvise" mode honour only advised ranges) before any byte is
// touched. Better still is memory that was touched before: ReusableBuffers keeps large buffers that their users
// are done with for the next payloads of about their size.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::platform {

inline constexpr std::size_t kHugePageSize = 2u * 1024u * 1024u;
inline constexpr std::size_t kHugePageAdviceThreshold = kHugePageSize;

// The whole huge pages inside [address, address + size): begin == end when none fits.
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const AddressRange&) const = default;
};
AddressRange wholeHugePages(std::uintptr_t address, std::size_t size);

// Reserves room for `size` bytes in an empty buffer (address space only: its size stays 0), advising huge pages
// for it when it is at least kHugePageAdviceThreshold long. The caller checks `size` against its limits first.
void reserveForFilling(Bytes& bytes, std::size_t size);

// Large buffers kept for reuse. Filling fresh memory costs the first touch of every page (the kernel zeroes it
// and, in a virtual machine, the host often faults it in too: far more than the bytes' copy); a buffer given back
// after use is already touched, so a later payload of about its size is received into it without faults.
// Bounded: only buffers of at least kMinimumCapacity are kept, at most `limit` bytes of capacity together (the
// longest kept go first); a buffer nobody took within `idle` is freed by a thread of the pool; a kept buffer is
// never used for a size below half its capacity. Thread-safe.
class ReusableBuffers final {
 public:
  static constexpr std::size_t kMinimumCapacity = kHugePageAdviceThreshold;

  ReusableBuffers(std::size_t limit, std::chrono::milliseconds idle);
  ~ReusableBuffers();
  ReusableBuffers(const ReusableBuffers&) = delete;
  ReusableBuffers& operator=(const ReusableBuffers&) = delete;

  // The process's pool for received payloads (never destroyed: the threads that receive may outlive statics).
  static ReusableBuffers& received();

  // A buffer with room for `size` bytes (capacity >= size) that holds at most `size` bytes, all of which the
  // caller overwrites before anyone reads them: the smallest kept buffer that fits (capacity at most twice
  // `size`), with the bytes of its last use cut to `size` (overwriting them touches no fresh page and zeroes
  // nothing first), else an empty fresh one from reserveForFilling. The caller checks `size` against its limits
  // first.
  Bytes takeForOverwrite(std::size_t size);
  // Keeps the buffer, bytes and all, when it is large enough and fits the limit; frees it otherwise. `bytes` is
  // left empty either way. Never throws (callers give back from destructors).
  void give(Bytes&& bytes) noexcept;

  std::size_t keptBytes() const;
  std::size_t keptCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    Bytes bytes;
    Clock::time_point givenAt;
  };
  void releaseIdle();

  const std::size_t limit_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Kept> kept_;  // in the order they were given
  std::size_t keptBytes_ = 0;
  bool stopping_ = false;
  std::thread releaser_;
};

}  // namespace quillet::platform
