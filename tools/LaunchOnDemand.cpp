// quillet-launch-on-demand: starts the registered launch daemon of a Mach service as root for a member of the
// admin group, the part of the service manager that an ordinary user cannot do alone. The administrator
// installs it into the system root it serves, set-user-ID root and executable only by root and the admin group:
//
//   install -o root -g <admin group> -m 4750 quillet-launch-on-demand <system root>/usr/libexec/
//
//   quillet-launch-on-demand <Mach service name>
//
// Nothing of the caller reaches the daemon: the environment is dropped at once, so the system root is the one the
// program is installed in and every setting comes from that system root's files; descriptors, signal
// dispositions, resource limits and the scheduling priority are reset, and the daemon is started with root's
// user, groups and a clean environment. Only an enabled registration of the system root is started, from a
// protected location, and only when the program's code signature is valid for the system root's anchor.
// Exit status 0 when the daemon listens; 1 with "error <code> <description>" on standard error; 64 for a wrong
// call.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace fs = std::filesystem;
namespace sm = quillet::platform::servicemanagement;
namespace codesign = quillet::platform::codesign;

namespace {

constexpr const char* kInstalledName = "usr/libexec/quillet-launch-on-demand";

int refuse(std::int64_t code, const std::string& description) {
  std::cerr << "error " << code << " " << description << "\n";
  return 1;
}

void closeInheritedDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::close(fd);
}

void resetSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The limits the system gives its own services (those of process 1), not the ones the caller lowered.
void resetResourceLimits() {
  for (int resource : {RLIMIT_AS, RLIMIT_CORE, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_LOCKS, RLIMIT_MEMLOCK,
                       RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_RSS, RLIMIT_RTPRIO,
                       RLIMIT_RTTIME, RLIMIT_SIGPENDING, RLIMIT_STACK}) {
    struct rlimit limit {};
    if (::prlimit(1, static_cast<__rlimit_resource>(resource), nullptr, &limit) == 0) {
      ::setrlimit(static_cast<__rlimit_resource>(resource), &limit);
    }
  }
  ::setpriority(PRIO_PROCESS, 0, 0);
}

bool callerIsInGroup(gid_t group) {
  if (::getgid() == group || ::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

}  // namespace

int main(int argc, char** argv) {
  closeInheritedDescriptors();
  ::clearenv();
  ::umask(022);
  resetSignals();
  if (argc != 2) {
    std::cerr << "usage: quillet-launch-on-demand <Mach service name>\n";
    return 64;
  }
  const std::string service = argv[1];
  if (service.empty() || service.size() > 255 || service.find('/') != std::string::npos || service == "." ||
      service == "..") {
    return refuse(sm::kJobNotFound, "The Mach service name is not valid.");
  }
  if (::geteuid() != 0) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed set-user-ID root.");
  }

  // The system root is the one this program is installed in.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string selfText = self.string();
  const std::string suffix = std::string("/") + kInstalledName;
  if (ec || !selfText.ends_with(suffix) || selfText.size() == suffix.size()) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed in a system root.");
  }
  std::string reason;
  if (!codesign::isProtectedPath(self, 0, &reason)) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed safely: " + reason + ".");
  }
  const fs::path systemRoot = selfText.substr(0, selfText.size() - suffix.size());
  const fs::path identityFile = systemRoot / "etc" / "quillet-system-identity";
  if (fs::exists(fs::symlink_status(identityFile, ec)) && !codesign::isProtectedPath(identityFile, 0, &reason)) {
    return refuse(sm::kOperationNotPermitted, "The system identity settings are not protected: " + reason + ".");
  }
  const auto adminGroup = quillet::platform::ConfiguredSystemIdentity::fromSettings(systemRoot)->adminGroupID();
  if (::getuid() != 0 && !(adminGroup && callerIsInGroup(*adminGroup))) {
    return refuse(sm::kOperationNotPermitted,
                  "Only root and members of the admin group can start the Quillet Helper.");
  }

  // From here on nothing runs with the caller's identity.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher could not become root.");
  }
  resetResourceLimits();
  // Root through and through now: like any root process it may be inspected by root only.
  ::prctl(PR_SET_DUMPABLE, 1);

  const quillet::platform::Paths paths(systemRoot, "/nonexistent");
  const codesign::CodeSigning signing(codesign::Settings::fromEnvironment(paths));
  sm::LaunchOptions options;
  options.callerUid = 0;
  options.checkProgram = [&](const fs::path& program) {
    codesign::StaticCode code;
    codesign::OSStatus status = signing.createStaticCode(program, code);
    if (status == codesign::kStatusSuccess) status = signing.checkValidity(code, nullptr);
    if (status != codesign::kStatusSuccess) {
      quillet::platform::Error error;
      error.domain = sm::kErrorDomain;
      error.code = sm::kServiceUnavailable;
      error.description = "The daemon " + program.string() + " is not started: its code signature is not valid (" +
                          std::to_string(status) + ").";
      throw quillet::platform::ErrorException(std::move(error));
    }
  };
  try {
    sm::ensureMachServiceRunning(paths, service, options);
  } catch (const quillet::platform::ErrorException& e) {
    return refuse(e.error().code, e.error().description);
  }
  return 0;
}
