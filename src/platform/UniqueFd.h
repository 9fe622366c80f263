#pragma once
// An owned file descriptor, closed when its owner goes away. Moving hands the descriptor on; `close()` closes now
// and returns the result, so a deferred write error is not lost.
#include <unistd.h>

#include <cstdint>

namespace quillet::platform {

class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

// A descriptor kept open from one use to the next by its one user, with the object (device, inode) it was opened
// as, so that the user can check that a name still stands for it before using it again.
struct KeptDescriptor {
  UniqueFd fd;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

}  // namespace quillet::platform
