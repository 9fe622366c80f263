#pragma once
// The peer process behind an XPC message, pinned and examined through /proc.
//
// A PeerProcess holds a pidfd and the /proc/<pid> directory opened after it; once the pidfd shows the process
// still running after the directory was opened, every read through the directory names this process and never
// a later holder of its pid (the kernel ties the directory to the process). Nothing here throws: a /proc file
// that cannot be read (the process went away, or the kernel does not let this process look) is reported as
// absent, and the caller refuses the peer.
//
// Linux does not attest running code: a user fully controls the processes running as that user. The
// examination below refuses the ways code reaches a signed program without its signature changing: the dynamic
// loader's environment variables, executable file mappings outside protected locations, and a tracer that is
// not root.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform::xpc {

struct ProcessStatus {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  pid_t tracerPid = 0;
};

// Parses /proc/<pid>/status text; std::nullopt when a needed line is missing or malformed.
std::optional<ProcessStatus> parseProcessStatus(std::string_view text);

// Fields of /proc/<pid>/stat after the command: the start time (field 22, clock ticks after boot) and the
// address of the argument strings (field 48; 0 when hidden).
struct ProcessStat {
  std::uint64_t startTime = 0;
  std::uint64_t argumentsAddress = 0;
};
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// The first variable of a NUL-separated environment block that makes the dynamic loader load or audit other
// code (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH), or std::nullopt.
std::optional<std::string> loaderInjectionVariable(std::string_view environment);

struct ExecutableMapping {
  std::string path;  // as /proc/<pid>/maps names it
  std::uint32_t deviceMajor = 0;
  std::uint32_t deviceMinor = 0;
  std::uint64_t inode = 0;
  bool deleted = false;  // the mapped file no longer has this name (or never had one: memfd)
};
// The executable mappings of /proc/<pid>/maps that map a file (anonymous and kernel mappings such as [vdso]
// are left out); std::nullopt when a line is malformed.
std::optional<std::vector<ExecutableMapping>> parseExecutableMappings(std::string_view maps);

class PeerProcess final {
 public:
  // Pins the process; nullptr (with the reason) when it is gone.
  static std::shared_ptr<PeerProcess> open(pid_t pid, std::string* reason);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool running() const;
  // A /proc file of the process, at most `cap` bytes; std::nullopt when it cannot be read, is larger, or the
  // process is gone. `error` receives the errno of a failed open.
  std::optional<std::string> readFile(const char* name, std::size_t cap, int* error = nullptr) const;
  // The target of /proc/<pid>/exe and the identity (device, inode) of the running image; std::nullopt when
  // hidden or gone; `error` receives the errno.
  struct Image {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::optional<Image> image(int* error = nullptr) const;

  // Arms the cheap per-message probe: a read of the process's memory (at its argument strings) through a
  // descriptor held from now on. The probe fails once the process has exited or replaced its image (exec),
  // because the held descriptor keeps the old address space. False when the memory cannot be opened. Arming
  // reads nothing of the process's memory.
  bool armImageProbe();
  bool imageProbeArmed() const { return memory_ >= 0; }
  // True when armed and the image the probe was armed on is still the running one.
  bool sameImage() const;

 private:
  PeerProcess(pid_t pid, int pidfd, int directory);
  pid_t pid_;
  int pidfd_;
  int directory_;
  int memory_ = -1;
  std::uint64_t probeAddress_ = 0;
};

}  // namespace quillet::platform::xpc
