#pragma once
// What every child that the stand-ins start does between fork and exec, and how a bounded child is ended.
#include <sys/types.h>

#include <chrono>

namespace quillet::platform {

// Closes every descriptor above standard error, so that nothing the parent holds open (a caller's pipe, a
// lock, a socket) leaks into the child or keeps a reader waiting for the child's end. Async-signal-safe: for
// use between fork and exec only.
void closeDescriptorsAboveStandardError() noexcept;
// The same, keeping `keep` (a close-on-exec descriptor through which the child reports an exec failure).
void closeDescriptorsAboveStandardErrorExcept(int keep) noexcept;

// Waits for the child `pid`, which leads its own process group, at most `bound`. When the bound passes, the
// whole group is killed (so that children the child started end with it) and the child is reaped. Works
// without pidfds (it then polls). `exited` is true only when the child ended by itself within the bound and
// `status` is its wait status.
struct BoundedWaitResult {
  bool exited = false;
  bool timedOut = false;
  int status = 0;
};
BoundedWaitResult waitForProcessGroupLeader(pid_t pid, std::chrono::milliseconds bound);

}  // namespace quillet::platform
