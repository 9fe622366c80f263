// The bounded launchctl runner as a real process: the tool's whole process group ends at the bound, the tool
// inherits none of the daemon's descriptors, a run still works when no pidfd can be had, and a link to nothing
// is no launch-daemon property list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include "helper/daemon/ConflictingDaemons.h"
#include "support/TempDir.h"

namespace quillet::helper::daemon {
namespace {

namespace fs = std::filesystem;

void writeTool(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

pid_t readPid(const fs::path& path) {
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

// True once the process is gone or a zombie (it can run no more), waiting for that event up to a generous bound.
bool endsSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ConflictingDaemonRunnerTest, TheBoundEndsTheToolTogetherWithTheChildrenItStarted) {
  testsupport::ScopedTempDir dir("quillet-launchctl-group");
  const auto tool = dir.path() / "launchctl";
  const auto childPid = dir.path() / "child";
  writeTool(tool, "sleep 600 &\necho $! > '" + childPid.string() + "'\nwait\n");
  // As in the single-process case: the run must have reached its hang before the bound, else it is retried
  // with twice the bound.
  pid_t child = 0;
  for (std::chrono::milliseconds bound(500); child <= 0 && bound <= std::chrono::minutes(2); bound *= 2) {
    fs::remove(childPid);
    EXPECT_EQ(makeProcessLaunchctlRunner(tool, bound)->run({"print", "system/x"}), -1);
    child = readPid(childPid);
  }
  ASSERT_GT(child, 0) << "the tool never started its child within the bound";
  const bool ended = endsSoon(child);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the tool's child survived the bound";
}

TEST(ConflictingDaemonRunnerTest, TheToolInheritsNoDescriptorOfTheDaemon) {
  testsupport::ScopedTempDir dir("quillet-launchctl-fds");
  const auto tool = dir.path() / "launchctl";
  const auto childPid = dir.path() / "child";
  // The tool leaves a child behind that would hold every descriptor it inherited.
  writeTool(tool, "sleep 600 >/dev/null 2>&1 &\necho $! > '" + childPid.string() + "'\nexit 0\n");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);  // deliberately inheritable
  EXPECT_EQ(makeProcessLaunchctlRunner(tool, std::chrono::minutes(2))->run({"print", "system/x"}), 0);
  ::close(pipeEnds[1]);
  pollfd p{pipeEnds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 60000);
  char byte = 0;
  const ssize_t n = ready == 1 ? ::read(pipeEnds[0], &byte, 1) : -1;
  ::close(pipeEnds[0]);
  const pid_t child = readPid(childPid);
  if (child > 0) ::kill(child, SIGKILL);
  EXPECT_EQ(ready, 1) << "the tool's child still holds the daemon's pipe";
  EXPECT_EQ(n, 0);
}

#if defined(__x86_64__)
constexpr unsigned kThisArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kThisArchitecture = AUDIT_ARCH_AARCH64;
#endif

// When no pidfd can be opened for the tool (every descriptor in use, or an old kernel), its run still answers the
// tool's status. A seccomp filter in a child refuses pidfd_open as a full descriptor table would; the descriptors
// themselves stay free, so the sanitizers' runtime (which needs some of its own) keeps working.
TEST(ConflictingDaemonRunnerTest, ARunWithoutAPidfdStillAnswersTheToolsStatus) {
  testsupport::ScopedTempDir dir("quillet-launchctl-nopidfd");
  const auto tool = dir.path() / "launchctl";
  writeTool(tool, "exit 3\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(90);
    }
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0 || errno != EMFILE) ::_exit(91);
    const int status = makeProcessLaunchctlRunner(tool, std::chrono::minutes(2))->run({"print", "system/x"});
    ::_exit(status == 3 ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no filter, 91: pidfd_open not refused, 92: wrong status";
}

TEST(ConflictingDaemonRunnerTest, ALinkToNothingIsNoLaunchDaemonPropertyList) {
  testsupport::ScopedTempDir dir("quillet-launchdaemons");
  const fs::path d = dir.path();
  std::ofstream(d / "regular.plist") << "<plist/>";
  fs::create_symlink(d / "regular.plist", d / "linked.plist");
  fs::create_symlink(d / "nowhere.plist", d / "dangling.plist");
  struct Case {
    const char* label;
    bool exists;
  };
  for (const auto& c : {Case{"regular", true}, Case{"linked", true}, Case{"dangling", false}, Case{"missing", false}}) {
    EXPECT_EQ(launchDaemonPropertyListExists(d, c.label), c.exists) << c.label;
  }
}

}  // namespace
}  // namespace quillet::helper::daemon
