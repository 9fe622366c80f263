#pragma once
// Another process holding a file's lock (exclusive, or shared when asked): flock(1) takes the lock, says so on its
// standard output, and keeps it until its standard input closes (release(), or the end of the holder's scope).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quillet::testsupport {

class FlockHolder final {
 public:
  FlockHolder() = default;
  ~FlockHolder() { static_cast<void>(release()); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  enum class Mode { exclusive, shared };

  // Starts flock(1) on the file and waits (bounded) until it holds the lock.
  ::testing::AssertionResult take(const std::string& lockPath, Mode mode = Mode::exclusive) {
    int toPeer[2];
    int fromPeer[2];
    if (::pipe2(toPeer, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
    if (::pipe2(fromPeer, O_CLOEXEC) != 0) {
      ::close(toPeer[0]);
      ::close(toPeer[1]);
      return ::testing::AssertionFailure() << "pipe failed";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toPeer[0], 0);
      ::dup2(fromPeer[1], 1);
      ::execlp("flock", "flock", mode == Mode::shared ? "-s" : "-x", lockPath.c_str(), "-c",
               "echo locked; cat >/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    toPeer_ = toPeer[1];
    fromPeer_ = fromPeer[0];
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    struct pollfd ready {fromPeer_, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return ::testing::AssertionFailure() << "flock(1) did not take the lock";
    char said[16] = {};
    if (::read(fromPeer_, said, sizeof said - 1) <= 0 || std::string(said) != "locked\n")
      return ::testing::AssertionFailure() << "flock(1) did not take the lock: \"" << said << "\"";
    return ::testing::AssertionSuccess();
  }

  // Ends the peer, and its lock with it; a failure when the peer did not end with exit status 0.
  ::testing::AssertionResult release() {
    if (toPeer_ >= 0) ::close(toPeer_);
    toPeer_ = -1;
    int status = 0;
    const bool waited = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    const bool hadPeer = pid_ > 0;
    pid_ = -1;
    if (fromPeer_ >= 0) ::close(fromPeer_);
    fromPeer_ = -1;
    if (hadPeer && !(waited && WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return ::testing::AssertionFailure() << "flock(1) did not end cleanly (wait status " << status << ")";
    return ::testing::AssertionSuccess();
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
};

}  // namespace quillet::testsupport
