/*
 * Closes inherited descriptors in a child and waits for a child within a time bound. The wait loop
 * alternates a non-blocking reap with a sleep of at most the time left, and only a passed deadline
 * leads to the kill and a final blocking reap.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quillet::platform {

namespace {

// Closes [first, last]; async-signal-safe.
void closeRange(unsigned first, unsigned last) noexcept {
  // Keeping descriptor 3 asks for the empty range 3 to 2, which ends here.
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
  // Older kernels: every descriptor up to the limit.
  rlimit limit{};
  unsigned end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    end = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (unsigned fd = first; fd < end && fd <= last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void closeDescriptorsAboveStandardError() noexcept { closeRange(3, ~0u); }

void closeDescriptorsAboveStandardErrorExcept(int keep) noexcept {
  // A negative `keep` must not reach the unsigned arithmetic below, where it would wrap.
  if (keep < 3) return closeRange(3, ~0u);
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u);
}

BoundedWaitResult waitForProcessGroupLeader(pid_t pid, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  BoundedWaitResult result;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    // Reaping comes before the deadline check, so a child that has already ended counts as exited
    // even with a zero bound.
    const pid_t reaped = ::waitpid(pid, &result.status, WNOHANG);
    if (reaped == pid) {
      if (pidfd >= 0) ::close(pidfd);
      result.exited = true;
      return result;
    }
    // Leaves both `exited` and `timedOut` false, so nothing is killed below.
    if (reaped < 0 && errno != EINTR) break;  // not our child any more: nothing to wait for
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      // Without a pidfd (an old kernel, or a limit on descriptors) the child is polled.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // The leader is still unreaped here, so its pid cannot have been reused. The second kill reaches
  // it even if no such group exists yet.
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // namespace quillet::platform
