// crashpoint: runs a command under ptrace and counts, or kills at, its durable system calls.
//
//   crashpoint count <syscalls> <file> -- <command> [arguments...]
//       runs the command to its end and writes "<syscall> <count>" to the file for each listed call it made;
//   crashpoint kill <syscall> <n> -- <command> [arguments...]
//       kills the process making the n-th call of that kind with SIGKILL before the call runs;
//   crashpoint cut <syscall> <n> <folder> [<folder>...] -- <command> [arguments...]
//       a power cut at the n-th call of that kind: every process of the run is killed at once, and then the folder
//       is put back to what a machine that lost its power there would find: every file at the length of its last
//       fsync or fdatasync, every folder with the entries of its last fsync (an entry created, renamed in or
//       removed since is undone), every file and folder with the extended attributes of its last fsync (an
//       attribute set, changed or removed since is undone; fdatasync does not keep them, and an item never
//       synced has none), and every file and folder with the owner and mode of its last fsync (a chmod or chown
//       since is undone; fdatasync does not keep them either). What the folder held when the command started
//       counts as synced. With "end" for
//       <n> the cut comes when the command has ended (the last of its processes): whatever the folder then holds
//       that was not made durable is named on stderr, and the exit status is 124 (kNotDurable) when the command
//       itself succeeded. An empty file named *.lock is left out: it holds nothing to lose.
//       Several folders are several disks that lose power at once: each is put back on its own, after its own
//       syncs only (a folder's sync keeps nothing of another folder, a syncfs only the folders of its descriptor's
//       file system, a sync all of them). None may be another or lie inside another (status 2); with more than
//       one, what a cut at the end names is named by its folder's path. They stand for separate file systems, so
//       an item renamed from one into another (possible only where two share one) cannot be brought back: the
//       cut then fails (status 2).
//   crashpoint both <syscall> <n> <folder> <copy> [<folder> <copy>...] -- <command> [arguments...]
//       the kill and the power cut at the n-th call of that kind from one run: every process of the run is stopped
//       there, the folder (and what the model keeps aside) is copied, then only the process making the call is
//       killed and the others go on, as in kill mode, so the folder ends as the kill leaves it; the copy, made at
//       <copy> (which must not exist), is then put back as the power cut at that call leaves it (as cut mode does
//       it in place). The exit status is that of kill mode; no copy is made when the point never came or the
//       copy could not be put back (a message on stderr). The copy's files and folders are new inodes. With
//       several folders, each is copied to the copy named after it, and each copy is put back on its own.
//   crashpoint restore <copy> <folder>
//       makes the folder the same as the copy, in place, and removes the copy: an item of the folder that the copy
//       has at the same path and of the same kind stays the same inode and is given the copy's bytes, extended
//       attributes, owner, mode and times; the copy's other items are moved in, the folder's others removed.
//
// Why the power cut lives here and not in a replaceable file-call interface of the product (the LevelDB model of
// one Env that every file call goes through): crashpoint already sees every system call of every process of the
// run — the application, the daemon, the tools, shell steps — whichever code makes it, while an interface sees
// only the calls routed through it (dozens of direct sync calls in src/ and tools/ are not, and a sync forgotten
// beside the interface is exactly the fault to catch). So the model is kept from the kernel's side: at each
// fsync/fdatasync (and sync/syncfs) the synced state of that file or folder is recorded, by inode; before each
// call that removes a name (unlink, rename over an entry) the file it names is hard-linked aside, so that an
// undone removal can bring it back; at the cut the folder is put back to the recorded folder entries in place:
// every entry the cut keeps stays untouched (a folder keeps its inode, owner, mode and extended attributes, so
// that what the programs know an item by survives the cut as it would on the machine), an entry the cut undoes is
// taken out, one it brings back is linked in again by inode, and every file is cut to its synced length. Like
// LevelDB's fault-injection test it models lost appends and lost folder entries, not the old contents of a file
// overwritten in place. Extended attributes ("user." names: the only ones the programs
// write) are metadata of the inode, made durable by that inode's fsync (a file system that journals them with the
// inode may keep more, none keeps less): each fsync records the item's attributes, and the cut puts every kept or
// restored file and folder back to its record (none for an item never fsynced).
// Owners and modes are inode metadata in the same way: a chown or chmod (any form: by descriptor, by path, *at) is
// kept only by a later fsync of that item itself (or a sync/syncfs), never by the sync of its folder. fdatasync is
// counted as not keeping them: it must persist what reading the data back needs (the length), and a file system
// may leave a mode or owner change to its next journal commit; the model takes the side that loses more, so that
// a writer relying on fdatasync for a mode fails its sweep. An item changed before any fsync of its own goes back
// to the owner and mode it had just before its first change (what it was made with, or what it held when the
// command started); an item never changed keeps what it has.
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
// Why "both": a sweep that kills and cuts at every point otherwise runs the whole set-up and action twice per point
// (once to the kill, once to the cut); the cut's state at the call is the same either way, so one run gives both.
// The copy of the cut is the one that gets new inodes (the kill's folder is the one the programs still run in);
// crashprobe.sh runs its check on the kill's folder, then restores the cut's copy into it: an item the action and
// the check left where it was (the application bundle, a registration, a signed program) keeps its inode, which
// the programs record and check (code signatures, peer checks, journals, digest memos).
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
#include <sys/uio.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kNeverReached = 125;
constexpr int kNotDurable = 124;

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "crashpoint knows the system-call registers of x86-64 and AArch64 only"
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture (Linux 6.6); C libraries before 2.39 lack it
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
      QUILLET_CALL(truncate, false),    QUILLET_CALL(sync, false),        QUILLET_CALL(syncfs, true),
      QUILLET_CALL(fchmodat2, false),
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
               "       crashpoint kill <syscall> <n> -- <command> [arguments...]\n"
               "       crashpoint cut <syscall> <n> <folder> [<folder>...] -- <command> [arguments...]\n"
               "       crashpoint both <syscall> <n> <folder> <copy> [<folder> <copy>...] -- <command> [arguments...]\n"
               "       crashpoint restore <copy> <folder>\n");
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
  unsigned long long arguments[5];  // the second to the sixth
};

bool readRegisters(pid_t tid, Registers& out) {
  user_regs_struct regs{};
#if defined(__x86_64__)
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return false;
  out.number = static_cast<long>(regs.orig_rax);
  out.first = regs.rdi;
  const unsigned long long rest[5] = {regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
#else
  iovec io{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(1 /* NT_PRSTATUS */), &io) != 0) return false;
  out.number = static_cast<long>(regs.regs[8]);
  out.first = regs.regs[0];
  const unsigned long long rest[5] = {regs.regs[1], regs.regs[2], regs.regs[3], regs.regs[4], regs.regs[5]};
#endif
  for (int i = 0; i < 5; ++i) out.arguments[i] = rest[i];
  return true;
}

// ---- The power cut's model of what is durable ----

// A text of the traced thread's memory (a path argument), up to its NUL; empty when it cannot be read.
std::string tracedText(pid_t tid, unsigned long long address) {
  std::string text;
  char chunk[256];
  while (text.size() < 8192) {
    iovec local{chunk, sizeof chunk};
    iovec remote{reinterpret_cast<void*>(address + text.size()), sizeof chunk};
    const ssize_t got = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got <= 0) return {};
    const void* end = std::memchr(chunk, '\0', static_cast<std::size_t>(got));
    if (end != nullptr) return text.append(chunk, static_cast<const char*>(end) - chunk);
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return {};
}

std::string linkText(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The absolute path a (directory descriptor, path) pair of the traced thread names.
std::string tracedPath(pid_t tid, long long directoryFd, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string base = directoryFd == AT_FDCWD ? linkText("/proc/" + std::to_string(tid) + "/cwd")
                                                   : linkText("/proc/" + std::to_string(tid) + "/fd/" +
                                                              std::to_string(directoryFd));
  return base.empty() ? std::string() : base + "/" + path;
}

struct Entry {
  ino_t inode = 0;
  bool folder = false;
};

using Attributes = std::map<std::string, std::string>;  // extended attributes by name

struct Ownership {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the permission bits (07777)
  bool operator==(const Ownership&) const = default;
};

Ownership ownershipOf(const struct stat& status) {
  return Ownership{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777)};
}

class PowerCut final {
 public:
  // The model of the folder tree at folder, one disk of the machine; ready() tells whether it could be set up (a
  // message on stderr when not).
  explicit PowerCut(const std::string& folder) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
      std::fprintf(stderr, "crashpoint: no folder %s\n", folder.c_str());
      return;
    }
    root_ = resolved;
    struct stat status {};
    if (::lstat(root_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      std::fprintf(stderr, "crashpoint: %s is no folder\n", root_.c_str());
      return;
    }
    device_ = status.st_dev;
    rootInode_ = status.st_ino;
    const std::string stash = root_ + ".crashpoint-stash-" + std::to_string(::getpid());
    if (::mkdir(stash.c_str(), 0700) == 0) stash_ = stash;
    struct stat stashStatus {};
    if (stash_.empty() || ::lstat(stash_.c_str(), &stashStatus) != 0 || stashStatus.st_dev != device_) {
      std::fprintf(stderr, "crashpoint: cannot keep removed files beside %s on its file system\n", root_.c_str());
      return;
    }
    // What the folder holds now counts as synced.
    recordTree(root_);
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& root() const { return root_; }

  ~PowerCut() {
    if (!stash_.empty()) removeTree(stash_);
  }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // The calls the model must see besides the swept one.
  static const std::vector<const char*>& watchedCalls() {
    static const std::vector<const char*> calls = {
        "fsync",  "fdatasync", "sync",    "syncfs",   "unlink",    "unlinkat", "rename", "renameat", "renameat2",
        "fchown", "fchmod",    "fchownat", "fchmodat", "fchmodat2", "chown",    "lchown", "chmod"};
    return calls;
  }

  // A watched call about to run in thread tid.
  void before(pid_t tid, const Registers& call) {
    const long n = call.number;
    const std::string descriptor = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(call.first);
    // The item an owner or mode change by path names (AT_EMPTY_PATH with an empty path: the descriptor itself).
    const auto changedAt = [&](unsigned long long pathArgument, bool emptyPathAllowed) {
      const std::string path = tracedText(tid, pathArgument);
      if (path.empty() && emptyPathAllowed) {
        return static_cast<int>(call.first) == AT_FDCWD ? linkText("/proc/" + std::to_string(tid) + "/cwd")
                                                         : linkText(descriptor);
      }
      return tracedPath(tid, static_cast<int>(call.first), path);
    };
    if (n == SYS_fchown || n == SYS_fchmod) {
      ownershipChanging(linkText(descriptor));
    } else if (n == SYS_fchmodat) {
      ownershipChanging(changedAt(call.arguments[0], false));
    } else if (n == SYS_fchmodat2) {
      ownershipChanging(changedAt(call.arguments[0], (call.arguments[2] & AT_EMPTY_PATH) != 0),
                        (call.arguments[2] & AT_SYMLINK_NOFOLLOW) == 0);
    } else if (n == SYS_fchownat) {
      ownershipChanging(changedAt(call.arguments[0], (call.arguments[3] & AT_EMPTY_PATH) != 0),
                        (call.arguments[3] & AT_SYMLINK_NOFOLLOW) == 0);
#ifdef SYS_chown
    } else if (n == SYS_chown || n == SYS_chmod || n == SYS_lchown) {
      ownershipChanging(tracedPath(tid, AT_FDCWD, tracedText(tid, call.first)), n != SYS_lchown);
#endif
    } else if (n == SYS_fsync || n == SYS_fdatasync) {
      synced(descriptor, n == SYS_fsync);
    } else if (n == SYS_sync) {
      recordTree(root_);
    } else if (n == SYS_syncfs) {
      // Only the file system of the descriptor: another folder tree of the cut is another disk.
      struct stat status {};
      if (::stat(descriptor.c_str(), &status) == 0 && status.st_dev == device_) recordTree(root_);
    } else if (n == SYS_unlinkat) {
      if ((call.arguments[1] & AT_REMOVEDIR) == 0) {
        keepAside(tracedPath(tid, static_cast<int>(call.first), tracedText(tid, call.arguments[0])));
      }
    } else if (n == SYS_renameat) {
      keepAside(tracedPath(tid, static_cast<int>(call.arguments[1]), tracedText(tid, call.arguments[2])));
    } else if (n == SYS_renameat2) {
      if ((call.arguments[3] & (RENAME_NOREPLACE | RENAME_EXCHANGE)) == 0) {
        keepAside(tracedPath(tid, static_cast<int>(call.arguments[1]), tracedText(tid, call.arguments[2])));
      }
#ifdef SYS_unlink
    } else if (n == SYS_unlink) {
      keepAside(tracedPath(tid, AT_FDCWD, tracedText(tid, call.first)));
    } else if (n == SYS_rename) {
      keepAside(tracedPath(tid, AT_FDCWD, tracedText(tid, call.arguments[0])));
#endif
    }
  }

  // What the folder holds, entry by entry ("<path> folder", "<path> file <length>", "<path> other"), for telling
  // what a cut at the end loses.
  // Which item (inode) stands at each path of the folder: a cut at the end that puts an earlier item back under a
  // name (a rename it undoes) is a loss even when both look alike.
  std::map<std::string, ino_t> identify() const {
    std::map<std::string, ino_t> items;
    std::vector<std::pair<std::string, std::string>> folders = {{root_, ""}};
    for (std::size_t next = 0; next < folders.size(); ++next) {
      const auto [folder, relative] = folders[next];
      for (const auto& [name, entry] : entriesOf(folder)) {
        const std::string shown = relative.empty() ? name : relative + "/" + name;
        items[shown] = entry.inode;
        if (entry.folder) folders.emplace_back(folder + "/" + name, shown);
      }
    }
    return items;
  }

  std::map<std::string, std::string> describe() const {
    std::map<std::string, std::string> described;
    struct stat status {};
    described["."] = "folder" + attributeText(root_) + (::lstat(root_.c_str(), &status) == 0 ? ownershipText(status) : "");
    describeInto(root_, "", described);
    return described;
  }

  // After every process of the run has ended: the folder as the power cut left it. Put back in place: every
  // entry that the cut keeps stays where it is (a folder keeps its inode, owner, mode and extended attributes, a
  // file is not even touched unless it lost bytes), what the cut undoes is taken out into the stash, and what it
  // brings back is put in from there.
  bool rollBack() {
    bool sound = detachUndone();
    std::vector<ino_t> placing;
    sound = attachSynced(rootInode_, root_, placing) && sound;
    sound = putAttributes(rootInode_, root_) && sound;
    sound = putOwnership(rootInode_, root_) && sound;
    removeTree(stash_);
    return sound;
  }

  // For "both", while every process of the run is stopped at the cut: the folder and the files kept aside are
  // copied into the new folder container (beside the folder, on its file system) by one cp, so that a file under
  // two names stays one file, and each copied inode is noted as standing for the one it copies.
  bool copyAside(const std::string& container) {
    struct stat status {};
    if (::mkdir(container.c_str(), 0700) != 0 || ::lstat(container.c_str(), &status) != 0 ||
        status.st_dev != device_) {
      return false;
    }
    container_ = container;
    const pid_t copier = ::fork();
    if (copier < 0) return false;
    if (copier == 0) {
      ::execlp("cp", "cp", "-a", "--", root_.c_str(), stash_.c_str(), container.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int copied = 0;
    while (::waitpid(copier, &copied, 0) < 0) {
      if (errno != EINTR) return false;
    }
    if (!WIFEXITED(copied) || WEXITSTATUS(copied) != 0) return false;
    copyRoot_ = container + "/" + baseName(root_);
    copyStash_ = container + "/" + baseName(stash_);
    return noteCopy(root_, copyRoot_) && noteCopy(stash_, copyStash_);
  }

  // For "both", when the run has ended: the copy put back as the power cut left the folder (rollBack() on the
  // copy, every inode of it read as the one it stands for), moved to copy, and the container removed.
  bool rollBackCopy(const std::string& copy) {
    const std::string root = root_, stash = stash_;
    root_ = copyRoot_;
    stash_ = copyStash_;
    translating_ = true;
    located_.clear();
    placed_.clear();
    bool sound = rollBack();
    root_ = root;
    stash_ = stash;
    translating_ = false;
    sound = sound && ::rename(copyRoot_.c_str(), copy.c_str()) == 0;
    removeTree(container_);
    return sound;
  }

 private:
  static std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The inode of the folder's that an inode seen stands for: itself, or in a copy being put back the one it
  // copies (0, which stands for nothing, for an item made in the copy).
  ino_t known(ino_t inode) const {
    if (!translating_) return inode;
    const auto found = copied_.find(inode);
    return found == copied_.end() ? 0 : found->second;
  }

  bool noteCopy(const std::string& original, const std::string& copy) {
    struct stat was {}, is {};
    if (::lstat(original.c_str(), &was) != 0 || ::lstat(copy.c_str(), &is) != 0) return false;
    copied_[is.st_ino] = was.st_ino;
    if (!S_ISDIR(was.st_mode)) return true;
    bool sound = true;
    for (const auto& [name, entry] : entriesOf(original)) sound = noteCopy(original + "/" + name, copy + "/" + name) && sound;
    return sound;
  }

  // Records the synced state of the file or folder the path (a /proc descriptor link or a folder) leads to; with
  // its metadata (an fsync, not an fdatasync) its extended attributes, owner and mode too.
  void synced(const std::string& path, bool withMetadata = true) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_dev != device_) return;
    if (withMetadata && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
      syncedAttributes_[status.st_ino] = attributesOf(path, true);
      syncedOwnership_[status.st_ino] = ownershipOf(status);
    }
    if (S_ISREG(status.st_mode)) {
      syncedLength_[status.st_ino] = status.st_size;
    } else if (S_ISDIR(status.st_mode)) {
      syncedEntries_[status.st_ino] = entriesOf(path);
      folderModes_[status.st_ino] = status;
    }
  }

  // The "user." extended attributes of the item at path (through a last symbolic link when follow is set, as a
  // /proc descriptor link must be), by name.
  static Attributes attributesOf(const std::string& path, bool follow) {
    Attributes attributes;
    std::vector<char> names;
    for (;;) {
      const ssize_t size = follow ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
      if (size <= 0) return attributes;
      names.assign(static_cast<std::size_t>(size), '\0');
      const ssize_t got = follow ? ::listxattr(path.c_str(), names.data(), names.size())
                                 : ::llistxattr(path.c_str(), names.data(), names.size());
      if (got >= 0) {
        names.resize(static_cast<std::size_t>(got));
        break;
      }
      if (errno != ERANGE) return attributes;
    }
    for (std::size_t at = 0; at < names.size();) {
      const std::string name(names.data() + at);
      at += name.size() + 1;
      if (name.compare(0, 5, "user.") != 0) continue;
      for (;;) {
        const ssize_t size = follow ? ::getxattr(path.c_str(), name.c_str(), nullptr, 0)
                                    : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) break;  // gone meanwhile
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = follow ? ::getxattr(path.c_str(), name.c_str(), value.data(), value.size())
                                   : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got >= 0) {
          value.resize(static_cast<std::size_t>(got));
          attributes[name] = value;
          break;
        }
        if (errno != ERANGE) break;
      }
    }
    return attributes;
  }

  // The file or folder at path given the extended attributes of that inode's last fsync (none when it was never
  // synced): an attribute set or changed since is put back, one added since is removed.
  bool putAttributes(ino_t inode, const std::string& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) return true;
    const auto record = syncedAttributes_.find(inode);
    const Attributes none;
    const Attributes& wanted = record == syncedAttributes_.end() ? none : record->second;
    bool sound = true;
    for (const auto& [name, value] : attributesOf(path, false)) {
      if (!wanted.contains(name) && ::lremovexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) sound = false;
    }
    const Attributes now = attributesOf(path, false);
    for (const auto& [name, value] : wanted) {
      const auto found = now.find(name);
      if (found != now.end() && found->second == value) continue;
      if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) sound = false;
    }
    return sound;
  }

  // Before a chown or chmod of the item at path (through a last symbolic link when follow is set) inside the
  // folder: an item without a record of its own keeps, as the one a cut goes back to, what it has now (what it
  // was made with during the run; what the folder held at the start is on record already). Only items inside
  // the folder are recorded: an inode number elsewhere may be freed and given to a file of the folder later.
  void ownershipChanging(const std::string& path, bool follow = true) {
    if (path.empty() || path.compare(0, root_.size(), root_) != 0 ||
        (path.size() > root_.size() && path[root_.size()] != '/')) {
      return;
    }
    struct stat status {};
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0 || status.st_dev != device_ ||
        (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) {
      return;
    }
    syncedOwnership_.emplace(status.st_ino, ownershipOf(status));
  }

  // The file or folder at path given the owner and mode of that inode's record (none: left as it is). The owner
  // first: a chown clears the set-user and set-group bits that the mode then puts back.
  bool putOwnership(ino_t inode, const std::string& path) const {
    const auto record = syncedOwnership_.find(inode);
    if (record == syncedOwnership_.end()) return true;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) return true;
    if (ownershipOf(status) == record->second) return true;
    const Ownership& wanted = record->second;
    return ((status.st_uid == wanted.owner && status.st_gid == wanted.group) ||
            ::lchown(path.c_str(), wanted.owner, wanted.group) == 0) &&
           ::chmod(path.c_str(), wanted.mode) == 0;
  }

  // "; mode <octal>, owner <uid>:<gid>" for what describe() says of an item.
  static std::string ownershipText(const struct stat& status) {
    char text[64];
    std::snprintf(text, sizeof text, "; mode %04o, owner %u:%u", static_cast<unsigned>(status.st_mode & 07777),
                  static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid));
    return text;
  }

  // "; attributes <name> (<n> bytes, <hash>), ..." for what describe() says of an item, empty without any.
  static std::string attributeText(const std::string& path) {
    std::string text;
    for (const auto& [name, value] : attributesOf(path, false)) {
      std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a: tells changed values apart
      for (const char c : value) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
      text += (text.empty() ? "; attributes " : ", ") + name + " (" + std::to_string(value.size()) + " bytes, " +
              digits + ")";
    }
    return text;
  }

  std::map<std::string, Entry> entriesOf(const std::string& folder) const {
    std::map<std::string, Entry> entries;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return entries;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return entries;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status {};
      if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (status.st_dev != device_) continue;  // another file system mounted here: not modelled
      entries[name] = Entry{known(status.st_ino), S_ISDIR(status.st_mode)};
    }
    ::closedir(listing);
    return entries;
  }

  void recordTree(const std::string& folder) {
    synced(folder);
    for (const auto& [name, entry] : entriesOf(folder)) {
      const std::string path = folder + "/" + name;
      if (entry.folder) {
        recordTree(path);
      } else {
        synced(path);
      }
    }
  }

  void indexTree(const std::string& folder, std::map<ino_t, std::string>& found) {
    for (const auto& [name, entry] : entriesOf(folder)) {
      const std::string path = folder + "/" + name;
      if (entry.folder) {
        // A folder made during the run and never synced keeps its owner and mode.
        struct stat status {};
        if (!folderModes_.contains(entry.inode) && ::lstat(path.c_str(), &status) == 0) {
          folderModes_[entry.inode] = status;
        }
        indexTree(path, found);
      } else {
        found.emplace(entry.inode, path);
      }
    }
  }

  void describeInto(const std::string& folder, const std::string& relative,
                    std::map<std::string, std::string>& described) const {
    for (const auto& [name, entry] : entriesOf(folder)) {
      const std::string path = folder + "/" + name;
      const std::string shown = relative.empty() ? name : relative + "/" + name;
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) continue;
      if (entry.folder) {
        described[shown] = "folder" + attributeText(path) + ownershipText(status);
        describeInto(path, shown, described);
      } else if (S_ISREG(status.st_mode)) {
        const std::string attributes = attributeText(path);
        if (status.st_size == 0 && attributes.empty() && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".lock") == 0) {
          continue;
        }
        described[shown] = "file of " + std::to_string(status.st_size) + " bytes" + attributes + ownershipText(status);
      } else {
        described[shown] = "other";
      }
    }
  }

  // Before a name inside the folder is removed or replaced: its file is linked aside (once per inode), unless it
  // has another name that keeps it (one in the stash already, or one in the folder, which is kept aside in turn
  // when it goes). The run must not see a link of the model's: a file that gets its one name back (kept under a
  // second name while the first is rewritten, then renamed back) would otherwise have two links for the rest of
  // the run, and a reader that refuses a file with more than one link (as the daemon's metadata reads do)
  // would refuse it.
  void keepAside(const std::string& path) {
    if (path.empty() || path.compare(0, root_.size() + 1, root_ + "/") != 0) return;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || status.st_dev != device_ || S_ISDIR(status.st_mode) ||
        status.st_nlink > 1) {
      return;
    }
    const std::string kept = stash_ + "/" + std::to_string(status.st_ino);
    ::link(path.c_str(), kept.c_str());  // EEXIST: kept already
  }

  // Every entry of the folder tree that is not where the folder's last sync put it goes to the stash: a file as
  // a link named by its inode (kept aside like a removed one), a folder whole as "d<inode>" (its own entries then
  // sorted in the same way). Every folder seen keeps its owner and mode on record, for a copy that needs them.
  bool detachUndone() {
    bool sound = true;
    std::vector<std::string> folders = {root_};
    for (std::size_t next = 0; next < folders.size(); ++next) {
      const std::string folder = folders[next];
      struct stat status {};
      if (::lstat(folder.c_str(), &status) != 0) {
        sound = false;
        continue;
      }
      if (!folderModes_.contains(known(status.st_ino))) folderModes_[known(status.st_ino)] = status;
      const auto synced = syncedEntries_.find(known(status.st_ino));
      for (const auto& [name, entry] : entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        bool stays = false;
        if (synced != syncedEntries_.end()) {
          const auto was = synced->second.find(name);
          stays = was != synced->second.end() && was->second.inode == entry.inode && was->second.folder == entry.folder;
        }
        if (entry.folder) {
          if (stays) {
            folders.push_back(path);
            continue;
          }
          const std::string detached = stash_ + "/d" + std::to_string(entry.inode);
          if (::rename(path.c_str(), detached.c_str()) != 0) {
            sound = false;
            continue;
          }
          folders.push_back(detached);
        } else if (!stays) {
          const std::string kept = stash_ + "/" + std::to_string(entry.inode);
          if ((::link(path.c_str(), kept.c_str()) != 0 && errno != EEXIST) || ::unlink(path.c_str()) != 0) sound = false;
        }
      }
    }
    return sound;
  }

  // Where a file of that inode can be linked from: the stash, or its place in the tree (a file under two names).
  std::string sourceOf(ino_t inode) {
    const std::string kept = stash_ + "/" + std::to_string(inode);
    struct stat status {};
    if (::lstat(kept.c_str(), &status) == 0) return kept;
    auto found = located_.find(inode);
    if (found == located_.end() || ::lstat(found->second.c_str(), &status) != 0 || known(status.st_ino) != inode) {
      located_.clear();
      indexTree(root_, located_);
      indexTree(stash_, located_);
      found = located_.find(inode);
    }
    return found == located_.end() ? std::string() : found->second;
  }

  // The folder at path (there already) given the entries of that inode's last sync. A folder entry is its own
  // folder where it stayed or was detached, or, when that folder is placed elsewhere already (a move whose two
  // folders were synced at different times) or is gone, a new folder holding links to the same files.
  bool attachSynced(ino_t folder, const std::string& path, std::vector<ino_t>& placing) {
    if (std::find(placing.begin(), placing.end(), folder) != placing.end()) return false;  // a folder in itself
    placing.push_back(folder);
    placed_.insert(folder);
    bool sound = true;
    const auto entries = syncedEntries_.find(folder);
    if (entries != syncedEntries_.end()) {
      for (const auto& [name, entry] : entries->second) {
        const std::string target = path + "/" + name;
        struct stat status {};
        const bool present = ::lstat(target.c_str(), &status) == 0;
        if (entry.folder) {
          if (present && S_ISDIR(status.st_mode) && known(status.st_ino) == entry.inode) {
            sound = attachSynced(entry.inode, target, placing) && sound;
            sound = putAttributes(entry.inode, target) && sound;
            sound = putOwnership(entry.inode, target) && sound;
            continue;
          }
          const std::string detached = stash_ + "/d" + std::to_string(entry.inode);
          struct stat kept {};
          const bool own = !placed_.contains(entry.inode) && ::lstat(detached.c_str(), &kept) == 0 && S_ISDIR(kept.st_mode);
          if (own ? ::rename(detached.c_str(), target.c_str()) != 0 : ::mkdir(target.c_str(), 0700) != 0) {
            sound = false;
            continue;
          }
          sound = attachSynced(entry.inode, target, placing) && sound;
          if (!own) sound = putMode(entry.inode, target) && sound;
          sound = putAttributes(entry.inode, target) && sound;
          sound = putOwnership(entry.inode, target) && sound;
          continue;
        }
        if (!present) {
          const std::string source = sourceOf(entry.inode);
          if (source.empty() || ::link(source.c_str(), target.c_str()) != 0) {
            std::fprintf(stderr, "crashpoint: %s cannot be brought back\n", target.c_str());
            sound = false;
            continue;
          }
        }
        if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const auto length = syncedLength_.find(entry.inode);
        const off_t keep = length == syncedLength_.end() ? 0 : length->second;
        if (status.st_size > keep && ::truncate(target.c_str(), keep) != 0) sound = false;
        sound = putAttributes(entry.inode, target) && sound;
        sound = putOwnership(entry.inode, target) && sound;
      }
    }
    placing.pop_back();
    return sound;
  }

  // The owner and mode of that folder inode's record, given to a folder made in its place.
  bool putMode(ino_t folder, const std::string& path) const {
    const auto mode = folderModes_.find(folder);
    if (mode == folderModes_.end()) return true;
    return ::lchown(path.c_str(), mode->second.st_uid, mode->second.st_gid) == 0 &&
           ::chmod(path.c_str(), mode->second.st_mode & 07777) == 0;
  }

 public:
  static void removeTree(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
      ::chmod(path.c_str(), 0700);
      if (DIR* listing = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
          const std::string name = entry->d_name;
          if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
        for (const auto& name : names) removeTree(path + "/" + name);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

 private:
  std::string root_, stash_;
  dev_t device_ = 0;
  ino_t rootInode_ = 0;
  bool ready_ = false;
  std::map<ino_t, off_t> syncedLength_;
  std::map<ino_t, Attributes> syncedAttributes_;  // by inode, as of its last fsync
  std::map<ino_t, Ownership> syncedOwnership_;    // by inode, as of its last fsync or before its first change
  std::map<ino_t, std::map<std::string, Entry>> syncedEntries_;
  std::map<ino_t, struct stat> folderModes_;
  std::set<ino_t> placed_;               // folders put in place by the roll-back
  std::map<ino_t, std::string> located_;  // where files of the tree were last found
  // For "both": the copy's container, its folder and stash, and the folder's inode each copied inode stands for.
  std::string container_, copyRoot_, copyStash_;
  std::map<ino_t, ino_t> copied_;
  bool translating_ = false;
};

// For both: every thread of the run but the one at the cut's call (which is held at that stop) is stopped, and
// its stop kept for the main loop, which lets it go on afterwards. A thread that does not stop within seconds
// (one ending) is not waited for.
void holdOthers(pid_t at, const std::set<pid_t>& traced, std::deque<std::pair<pid_t, int>>& deferred) {
  std::set<pid_t> waiting;
  for (const pid_t other : traced) {
    if (other != at && ::ptrace(PTRACE_INTERRUPT, other, nullptr, nullptr) == 0) waiting.insert(other);
  }
  int idle = 0;
  while (!waiting.empty() && idle < 5000) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, __WALL | WNOHANG);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
      ++idle;
      continue;
    }
    deferred.emplace_back(got, status);
    waiting.erase(got);
  }
}

// Whether no folder of a power cut is another or lies inside another: each stands for a disk of its own. A folder
// that cannot be resolved is left to the model's own set-up, which names it.
bool disjointFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> resolved;
  for (const std::string& folder : folders) {
    char path[PATH_MAX];
    if (::realpath(folder.c_str(), path) != nullptr) resolved.emplace_back(path);
  }
  const auto within = [](const std::string& outer, const std::string& inner) {
    return inner == outer || (inner.compare(0, outer.size(), outer) == 0 &&
                              (outer == "/" || (inner.size() > outer.size() && inner[outer.size()] == '/')));
  };
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    for (std::size_t j = i + 1; j < resolved.size(); ++j) {
      if (!within(resolved[i], resolved[j]) && !within(resolved[j], resolved[i])) continue;
      std::fprintf(stderr, "crashpoint: the folders %s and %s of a power cut overlap (each must be a disk of its own)\n",
                   resolved[i].c_str(), resolved[j].c_str());
      return false;
    }
  }
  return true;
}

// ---- restore: a folder made the same as a copy, in place ----

std::map<std::string, struct stat> itemsOf(const std::string& folder) {
  std::map<std::string, struct stat> items;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return items;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat status {};
    if (name != "." && name != ".." && ::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      items[name] = status;
    }
  }
  ::closedir(listing);
  return items;
}

// The buffers restore reads and compares files with (made once: a sweep restores thousands of files per point).
std::vector<char>& restoreBuffer(int which) {
  static std::vector<char> buffers[2] = {std::vector<char>(1 << 20), std::vector<char>(1 << 20)};
  return buffers[which];
}

// Whether the two files (of equal size) hold the same bytes.
bool sameBytes(const std::string& one, const std::string& other) {
  const int a = ::open(one.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int b = ::open(other.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = a >= 0 && b >= 0;
  std::vector<char>& left = restoreBuffer(0);
  std::vector<char>& right = restoreBuffer(1);
  while (same) {
    const ssize_t got = ::read(a, left.data(), left.size());
    if (got < 0 || ::read(b, right.data(), static_cast<std::size_t>(got > 0 ? got : 1)) != got) {
      same = false;
    } else if (got == 0) {
      break;
    } else {
      same = std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) == 0;
    }
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same;
}

// The file at target given the bytes of the file at source (its inode kept).
bool rewrite(const std::string& source, const std::string& target) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int to = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  bool sound = from >= 0 && to >= 0;
  std::vector<char>& buffer = restoreBuffer(0);
  while (sound) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got <= 0) {
      sound = got == 0;
      break;
    }
    sound = ::write(to, buffer.data(), static_cast<std::size_t>(got)) == got;
  }
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return sound;
}

// The "user." extended attribute names of the item at path.
std::vector<std::string> userAttributeNames(const std::string& path) {
  std::vector<std::string> found;
  std::vector<char>& list = restoreBuffer(0);
  const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
  for (ssize_t at = 0; at < got;) {
    const std::string name(list.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.compare(0, 5, "user.") == 0) found.push_back(name);
  }
  return found;
}

// The item at target given the extended attributes ("user." names), owner, mode and times of the one at source.
bool putMetadata(const std::string& source, const std::string& target, const struct stat& wanted) {
  bool sound = true;
  if (!S_ISLNK(wanted.st_mode)) {
    const auto want = userAttributeNames(source);
    for (const auto& name : userAttributeNames(target)) {
      if (std::find(want.begin(), want.end(), name) == want.end() && ::lremovexattr(target.c_str(), name.c_str()) != 0) {
        sound = false;
      }
    }
    std::vector<char>& value = restoreBuffer(0);
    std::vector<char>& now = restoreBuffer(1);
    for (const auto& name : want) {
      const ssize_t size = ::lgetxattr(source.c_str(), name.c_str(), value.data(), value.size());
      const ssize_t has = ::lgetxattr(target.c_str(), name.c_str(), now.data(), now.size());
      if (size >= 0 && has == size && std::memcmp(value.data(), now.data(), static_cast<std::size_t>(size)) == 0) continue;
      if (size < 0 || ::lsetxattr(target.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0) {
        sound = false;
      }
    }
  }
  struct stat is {};
  if (::lstat(target.c_str(), &is) != 0) return false;
  if ((is.st_uid != wanted.st_uid || is.st_gid != wanted.st_gid) &&
      ::lchown(target.c_str(), wanted.st_uid, wanted.st_gid) != 0) {
    sound = false;
  }
  if (!S_ISLNK(wanted.st_mode) && (is.st_mode & 07777) != (wanted.st_mode & 07777) &&
      ::chmod(target.c_str(), wanted.st_mode & 07777) != 0) {
    sound = false;
  }
  const timespec times[2] = {wanted.st_atim, wanted.st_mtim};
  if ((is.st_mtim.tv_sec != wanted.st_mtim.tv_sec || is.st_mtim.tv_nsec != wanted.st_mtim.tv_nsec) &&
      ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    sound = false;
  }
  return sound;
}

// The folder made the same as the copy (both folders), in place.
bool restoreInto(const std::string& copy, const std::string& folder) {
  bool sound = true;
  const auto wanted = itemsOf(copy);
  for (const auto& [name, status] : itemsOf(folder)) {
    const auto found = wanted.find(name);
    if (found == wanted.end() || (found->second.st_mode & S_IFMT) != (status.st_mode & S_IFMT)) {
      PowerCut::removeTree(folder + "/" + name);
    }
  }
  const auto present = itemsOf(folder);
  for (const auto& [name, status] : wanted) {
    const std::string source = copy + "/" + name, target = folder + "/" + name;
    const auto found = present.find(name);
    if (found == present.end()) {
      sound = ::rename(source.c_str(), target.c_str()) == 0 && sound;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      sound = restoreInto(source, target) && sound;
    } else if (S_ISREG(status.st_mode)) {
      if (status.st_size != found->second.st_size || !sameBytes(source, target)) {
        sound = rewrite(source, target) && sound;
      }
    } else {
      // A link, a FIFO, a socket, a device: the copy's own.
      sound = ::unlink(target.c_str()) == 0 && ::rename(source.c_str(), target.c_str()) == 0 && sound;
      continue;
    }
    sound = putMetadata(source, target, status) && sound;
  }
  return sound;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "restore") == 0) {
    struct stat copy {}, folder {};
    if (::lstat(argv[2], &copy) != 0 || !S_ISDIR(copy.st_mode) || ::lstat(argv[3], &folder) != 0 ||
        !S_ISDIR(folder.st_mode)) {
      std::fprintf(stderr, "crashpoint: restore needs two folders\n");
      return 2;
    }
    const bool sound = restoreInto(argv[2], argv[3]) && putMetadata(argv[2], argv[3], copy);
    PowerCut::removeTree(argv[2]);
    if (!sound) std::fprintf(stderr, "crashpoint: %s could not be made the same as %s\n", argv[3], argv[2]);
    return sound ? 0 : 2;
  }

  // The forms have two words after the mode (count <syscalls> <file>, kill <syscall> <n>), three or more (cut
  // <syscall> <n> <folder>...) or four or more (both <syscall> <n> <folder> <copy>...), then "--" and the command.
  // In kill mode only the swept call stops the command; in cut and both modes the calls the power cut's model
  // watches stop it too.
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool both = mode == "both";
  int dash = 2;
  while (dash < argc && std::strcmp(argv[dash], "--") != 0) ++dash;
  const int words = dash - 2;
  const bool shaped = mode == "cut" ? words >= 3 : both ? words >= 4 && words % 2 == 0 : words == 2;
  if (dash + 1 >= argc || !shaped) usage();
  std::vector<Call> calls = parseCalls(argv[2]);
  const char* countsFile = nullptr;
  long killAt = 0;  // 0: count only
  bool cutAtEnd = false;
  // The folder trees of a power cut, each a disk of its own; for both, the copy of each (and its container).
  std::vector<std::unique_ptr<PowerCut>> powerCuts;
  std::vector<std::string> copies, containers;
  if (mode == "kill" || mode == "cut" || both) {
    char* end = nullptr;
    killAt = std::strtol(argv[3], &end, 10);
    cutAtEnd = mode == "cut" && std::strcmp(argv[3], "end") == 0;
    if (cutAtEnd) killAt = 0;
    if ((!cutAtEnd && (end == argv[3] || *end != '\0' || killAt < 1)) || std::strchr(argv[2], ',') != nullptr) {
      usage();
    }
    std::vector<std::string> folders;
    for (int at = 4; at < dash; at += both ? 2 : 1) {
      folders.emplace_back(argv[at]);
      if (!both) continue;
      const std::string copy = argv[at + 1];
      struct stat status {};
      if (copy.empty() || ::lstat(copy.c_str(), &status) == 0) {
        std::fprintf(stderr, "crashpoint: %s is there already\n", copy.c_str());
        return 2;
      }
      copies.push_back(copy);
      containers.push_back(copy + ".crashpoint-copy-" + std::to_string(::getpid()));
    }
    if (mode == "cut" || both) {
      if (!disjointFolders(folders)) return 2;
      for (const std::string& folder : folders) {
        powerCuts.push_back(std::make_unique<PowerCut>(folder));
        if (!powerCuts.back()->ready()) return 2;
      }
    }
  } else if (mode == "count") {
    countsFile = argv[3];
  } else {
    usage();
  }
  const long swept = calls.empty() ? -1 : calls.front().number;
  const bool cutting = !powerCuts.empty();
  if (cutting) {
    for (const char* name : PowerCut::watchedCalls()) {
      for (const Call& call : parseCalls(name)) {
        if (call.number != swept) calls.push_back(call);
      }
    }
  }
  char** command = argv + dash + 1;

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
  std::set<pid_t> traced;  // every thread seen stopped and not yet ended
  std::deque<std::pair<pid_t, int>> deferred;  // stops seen while the run was held for the copy, handled next
  bool killed = false;
  bool copied = false;
  int exitStatus = 0;
  int status = 0;
  for (;;) {
    pid_t tid = 0;
    if (!deferred.empty()) {
      tid = deferred.front().first;
      status = deferred.front().second;
      deferred.pop_front();
    } else {
      tid = ::waitpid(-1, &status, __WALL);
    }
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every traced process has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      traced.erase(tid);
      if (tid == child) exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    traced.insert(tid);
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (event == PTRACE_EVENT_SECCOMP) {
      Registers regs{};
      if (readRegisters(tid, regs)) {
        for (const Call& call : calls) {
          if (call.number != regs.number) continue;
          // In cut mode the watched calls are only seen by the model; the swept kind alone is counted.
          const bool counted = !cutting || call.number == swept;
          if (counted && call.onDescriptor && !durableDescriptor(tid, regs.first)) break;
          const std::size_t count = counted ? ++counts[call.number] : 0;
          if (!killed && killAt > 0 && counted && count == static_cast<std::size_t>(killAt)) {
            // A fatal signal pending at this stop makes the kernel skip the call. A power cut stops every process
            // of the run at once; for both, every other thread is held while the folder is copied, and then goes on.
            if (both) {
              holdOthers(tid, traced, deferred);
              copied = true;
              for (std::size_t i = 0; i < powerCuts.size(); ++i) {
                copied = powerCuts[i]->copyAside(containers[i]) && copied;
              }
            }
            ::kill(tid, SIGKILL);
            if (cutting && !both) {
              for (const pid_t other : traced) ::kill(other, SIGKILL);
            }
            killed = true;
          } else if (cutting && !killed) {
            for (const auto& powerCut : powerCuts) powerCut->before(tid, regs);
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
    // After a power cut nothing of the run goes on: a process it had just started (seen first now) ends too.
    if (cutting && !both && killed) ::kill(tid, SIGKILL);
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
  // For both, with every process of the run ended: each copy as the power cut left its folder.
  if (both && killed) {
    bool sound = copied;
    for (std::size_t i = 0; i < powerCuts.size() && sound; ++i) sound = powerCuts[i]->rollBackCopy(copies[i]);
    if (!sound) {
      std::fprintf(stderr, "crashpoint: the copy could not be put back as the power cut left the folder\n");
      for (std::size_t i = 0; i < powerCuts.size(); ++i) {
        PowerCut::removeTree(containers[i]);
        PowerCut::removeTree(copies[i]);
      }
    }
    return exitStatus;
  }
  // After the cut, with every process of the run ended: each folder as the machine would find it. With several
  // folders each path is named from its folder's own.
  if (cutting && !both && (killed || cutAtEnd)) {
    const auto named = [&](const PowerCut& powerCut, const std::string& path) {
      if (powerCuts.size() == 1) return path;
      return path == "." ? powerCut.root() : powerCut.root() + "/" + path;
    };
    std::map<std::string, std::string> before, after;
    std::map<std::string, ino_t> itemsBefore, itemsAfter;
    const auto look = [&](std::map<std::string, std::string>& described, std::map<std::string, ino_t>& items) {
      for (const auto& powerCut : powerCuts) {
        for (const auto& [path, what] : powerCut->describe()) described[named(*powerCut, path)] = what;
        for (const auto& [path, inode] : powerCut->identify()) items[named(*powerCut, path)] = inode;
      }
    };
    if (cutAtEnd) look(before, itemsBefore);
    bool sound = true;
    for (const auto& powerCut : powerCuts) sound = powerCut->rollBack() && sound;
    if (!sound) {
      std::fprintf(stderr, "crashpoint: the folder could not be put back as the power cut left it\n");
      return 2;
    }
    if (cutAtEnd) {
      look(after, itemsAfter);
      bool lost = false;
      for (const auto& [path, what] : before) {
        const auto found = after.find(path);
        const auto item = itemsBefore.find(path), itemAfter = itemsAfter.find(path);
        const bool same = item == itemsBefore.end() || itemAfter == itemsAfter.end() || item->second == itemAfter->second;
        if (found != after.end() && found->second == what && same) continue;
        std::fprintf(stderr, "crashpoint: not durable when the command ended: %s (%s, after the cut %s%s)\n",
                     path.c_str(), what.c_str(), found != after.end() && found->second == what && !same ? "an earlier item: " : "",
                     found == after.end() ? "gone" : found->second.c_str());
        lost = true;
      }
      for (const auto& [path, what] : after) {
        if (before.contains(path)) continue;
        std::fprintf(stderr, "crashpoint: not durable when the command ended: %s (gone, after the cut %s)\n",
                     path.c_str(), what.c_str());
        lost = true;
      }
      return lost && exitStatus == 0 ? kNotDurable : exitStatus;
    }
  }
  if (killAt > 0 && !killed) {
    std::fprintf(stderr, "crashpoint: %s #%ld never came (the run made %zu)\n", calls.empty() ? argv[2] : calls[0].name,
                 killAt, calls.empty() ? std::size_t{0} : counts[calls[0].number]);
    return kNeverReached;
  }
  return exitStatus;
}
