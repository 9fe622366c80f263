// crashpoint: runs a command under ptrace and counts, or kills at, its durable system calls.
//
//   crashpoint count <syscalls> <file> -- <command> [arguments...]
//       runs the command to its end and writes "<syscall> <count>" to the file for each listed call it made;
//   crashpoint kill <syscall> <n> -- <command> [arguments...]
//       kills the process making the n-th call of that kind with SIGKILL before the call runs.
//
// <syscalls> is a comma-separated list of names; a call this machine does not have is left out (counted 0), a name
// crashpoint does not know at all ends it with status 2 before the command runs. One count runs
// over every thread and process the command starts, in the order the calls reach the kernel, so the n-th call is
// the n-th of the whole run (not the n-th of whichever thread gets there first). A call on a descriptor counts only
// when the descriptor is a regular file or a directory: a write to a pipe, socket or terminal is not a durable
// step (a sanitized build, for one, writes to a fresh pipe whenever it checks that memory is readable).
// A write to a memfd is not counted either: such a file lives in memory only.
// Only the listed calls stop the traced processes (a seccomp filter); everything else runs at full speed. Stop
// signals act as they do without crashpoint: a process stopped by SIGSTOP or SIGTSTP stays stopped until SIGCONT.
// The exit status is the command's own (128 + signal when a signal ended it), except that in kill mode a run that
// ended before its n-th call of that kind ends crashpoint with status 125 (kNeverReached) and says so on stderr: the
// point was not tested.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kNeverReached = 125;

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "crashpoint knows the system-call registers of x86-64 and AArch64 only"
#endif

struct Call {
  const char* name;
  long number;
  bool onDescriptor;  // the first argument is a file descriptor
};

// The calls a sweep can name; those this machine does not have are named with number -1 and left out.
#define QUILLET_CALL(name, onDescriptor) {#name, SYS_##name, onDescriptor}
#define QUILLET_ABSENT(name, onDescriptor) {#name, -1, onDescriptor}
const std::vector<Call>& knownCalls() {
  static const std::vector<Call> calls = {
      QUILLET_CALL(write, true),        QUILLET_CALL(pwrite64, true),     QUILLET_CALL(writev, true),
      QUILLET_CALL(pwritev, true),      QUILLET_CALL(fsync, true),        QUILLET_CALL(fdatasync, true),
      QUILLET_CALL(fchown, true),       QUILLET_CALL(fchmod, true),       QUILLET_CALL(fsetxattr, true),
      QUILLET_CALL(fremovexattr, true), QUILLET_CALL(ftruncate, true),    QUILLET_CALL(fallocate, true),
      QUILLET_CALL(renameat, false),    QUILLET_CALL(renameat2, false),   QUILLET_CALL(unlinkat, false),
      QUILLET_CALL(mkdirat, false),     QUILLET_CALL(symlinkat, false),   QUILLET_CALL(linkat, false),
      QUILLET_CALL(fchownat, false),    QUILLET_CALL(fchmodat, false),    QUILLET_CALL(setxattr, false),
      QUILLET_CALL(lsetxattr, false),   QUILLET_CALL(removexattr, false), QUILLET_CALL(lremovexattr, false),
      QUILLET_CALL(truncate, false),
#ifdef SYS_rename
      QUILLET_CALL(rename, false),      QUILLET_CALL(unlink, false),      QUILLET_CALL(rmdir, false),
      QUILLET_CALL(mkdir, false),       QUILLET_CALL(symlink, false),     QUILLET_CALL(link, false),
      QUILLET_CALL(chown, false),       QUILLET_CALL(lchown, false),      QUILLET_CALL(chmod, false),
#else
      QUILLET_ABSENT(rename, false),    QUILLET_ABSENT(unlink, false),    QUILLET_ABSENT(rmdir, false),
      QUILLET_ABSENT(mkdir, false),     QUILLET_ABSENT(symlink, false),   QUILLET_ABSENT(link, false),
      QUILLET_ABSENT(chown, false),     QUILLET_ABSENT(lchown, false),    QUILLET_ABSENT(chmod, false),
#endif
  };
  return calls;
}
#undef QUILLET_CALL
#undef QUILLET_ABSENT

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: crashpoint count <syscalls> <file> -- <command> [arguments...]\n"
               "       crashpoint kill <syscall> <n> -- <command> [arguments...]\n");
  std::exit(2);
}

// The listed calls this machine has. A name crashpoint does not know at all ends the run: a sweep would
// otherwise lose its points without a word.
std::vector<Call> parseCalls(const std::string& list) {
  std::vector<Call> chosen;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const Call& call : knownCalls()) {
      if (name != call.name) continue;
      known = true;
      if (call.number >= 0) chosen.push_back(call);
    }
    if (!known) {
      std::fprintf(stderr, "crashpoint: unknown system call \"%s\"\n", name.c_str());
      std::exit(2);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return chosen;
}

// The child's side: wait until the tracer has attached (it closes the pipe's other end), allow only the listed
// calls to stop it, then run the command.
[[noreturn]] void runTraced(const std::vector<Call>& calls, char** command, int attached) {
  char byte = 0;
  ssize_t got = 0;
  while ((got = ::read(attached, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1) _exit(126);
  ::close(attached);
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Matching: skip to the RET_TRACE after the remaining comparisons and the RET_ALLOW.
    const auto remaining = static_cast<unsigned char>(calls.size() - i - 1);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i].number),
                               static_cast<unsigned char>(remaining + 1), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Root may install a filter without giving up privilege changes; anyone else must.
  if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) _exit(126);
  ::execvp(command[0], command);
  std::fprintf(stderr, "crashpoint: cannot run %s: %s\n", command[0], std::strerror(errno));
  _exit(127);
}

// Whether descriptor fd of thread tid is a regular file or a directory, and not a memfd (which the kernel names
// "/memfd:<name> (deleted)").
bool durableDescriptor(pid_t tid, unsigned long long fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%llu", static_cast<int>(tid), fd);
  struct stat status {};
  if (::stat(path, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return false;
  char target[16] = {};
  const ssize_t length = ::readlink(path, target, sizeof target - 1);
  return !(length >= 7 && std::strncmp(target, "/memfd:", 7) == 0);
}

bool stopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

struct Registers {
  long number;
  unsigned long long first;
};

bool readRegisters(pid_t tid, Registers& out) {
  user_regs_struct regs{};
#if defined(__x86_64__)
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return false;
  out.number = static_cast<long>(regs.orig_rax);
  out.first = regs.rdi;
#else
  iovec io{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(1 /* NT_PRSTATUS */), &io) != 0) return false;
  out.number = static_cast<long>(regs.regs[8]);
  out.first = regs.regs[0];
#endif
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Both forms have two words after the mode, then "--" and the command: count <syscalls> <file>, kill <syscall>
  // <n> (only the swept call then stops the command).
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) usage();
  const std::string mode = argv[1];
  const std::vector<Call> calls = parseCalls(argv[2]);
  const char* countsFile = nullptr;
  long killAt = 0;  // 0: count only
  if (mode == "kill") {
    char* end = nullptr;
    killAt = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || killAt < 1 || std::strchr(argv[2], ',') != nullptr) usage();
  } else if (mode == "count") {
    countsFile = argv[3];
  } else {
    usage();
  }
  char** command = argv + 5;

  int attached[2];
  if (::pipe2(attached, O_CLOEXEC) != 0) {
    std::perror("crashpoint: pipe");
    return 2;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("crashpoint: fork");
    return 2;
  }
  if (child == 0) {
    ::close(attached[1]);
    runTraced(calls, command, attached[0]);
  }
  ::close(attached[0]);
  // Seized (not PTRACE_TRACEME): a group stop is then told apart from other stops and left in place with
  // PTRACE_LISTEN. The tracees die with the tracer, so that a killed sweep leaves nothing running.
  const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
    std::perror("crashpoint: ptrace");
    ::kill(child, SIGKILL);
    return 2;
  }
  const char go = 1;
  if (::write(attached[1], &go, 1) != 1) {
    std::perror("crashpoint: the command did not start");
    ::kill(child, SIGKILL);
    return 2;
  }
  ::close(attached[1]);

  std::map<long, std::size_t> counts;
  bool killed = false;
  int exitStatus = 0;
  int status = 0;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every traced process has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_SECCOMP) {
      Registers regs{};
      if (readRegisters(tid, regs)) {
        for (const Call& call : calls) {
          if (call.number != regs.number) continue;
          if (call.onDescriptor && !durableDescriptor(tid, regs.first)) break;
          const std::size_t count = ++counts[call.number];
          if (!killed && killAt > 0 && count == static_cast<std::size_t>(killAt)) {
            // A fatal signal pending at this stop makes the kernel skip the call.
            ::kill(tid, SIGKILL);
            killed = true;
          }
          break;
        }
      }
    } else if (event == PTRACE_EVENT_STOP) {
      if (stopSignal(signal)) {
        // A group stop: the thread stays stopped until SIGCONT, as it would untraced.
        ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
        continue;
      }
      // The first stop of a newly traced thread or process, or the end of a group stop.
    } else if (event != 0) {
      // fork, vfork, clone, exec: nothing to do
    } else {
      deliver = signal;  // a signal on its way: delivered as it would be untraced
    }
    ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (countsFile != nullptr) {
    std::FILE* out = std::fopen(countsFile, "w");
    if (out == nullptr) {
      std::perror("crashpoint: counts file");
      return 2;
    }
    for (const Call& call : calls) std::fprintf(out, "%s %zu\n", call.name, counts[call.number]);
    if (std::fclose(out) != 0) return 2;
  }
  if (killAt > 0 && !killed) {
    std::fprintf(stderr, "crashpoint: %s #%ld never came (the run made %zu)\n", calls.empty() ? argv[2] : calls[0].name,
                 killAt, calls.empty() ? std::size_t{0} : counts[calls[0].number]);
    return kNeverReached;
  }
  return exitStatus;
}
