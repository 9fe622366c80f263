#include "platform/ApplicationLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string_view>
#include <vector>

#include "platform/BundleInfo.h"
#include "platform/ChildProcess.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/RunningApplications.h"

extern char** environ;

namespace quillet::platform {

namespace {

// How long the launcher itself may take before it is left to run on its own.
constexpr std::chrono::seconds kLauncherWait{30};

std::optional<std::string> executableName(const std::filesystem::path& bundle) {
  const std::optional<plist::Value> info = readBundleInfo(bundle);
  auto name = info ? info->string("CFBundleExecutable") : std::nullopt;
  if (name && !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..") return name;
  return std::nullopt;
}

// Waits for the launcher process, at most kLauncherWait; its status is not looked at.
void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kLauncherWait;
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid || (result < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// This process's environment with the variable that names the handed-down record.
std::vector<std::string> environmentWithRecord() {
  std::vector<std::string> entries;
  const std::string prefix = std::string(kRunningApplicationDescriptorVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) continue;
    entries.emplace_back(*entry);
  }
  entries.push_back(prefix + std::to_string(kRunningApplicationDescriptor));
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void throwSpawnError(const std::string& path, int code) { throwPosixFileError(path, code); }

}  // namespace

std::filesystem::path bundleExecutable(const std::filesystem::path& bundle) {
  if (auto name = executableName(bundle)) return bundle / "Contents" / "MacOS" / *name;
  return bundle / "Contents" / "MacOS" / bundle.filename().replace_extension().string();
}

bool openApplicationInBackground(const std::filesystem::path& bundle) {
  const std::optional<plist::Value> info = readBundleInfo(bundle);
  std::optional<std::string> identifier = info ? info->string("CFBundleIdentifier") : std::nullopt;
  if (!identifier || identifier->empty()) identifier = std::string(MainBundle::kFallbackIdentifier);
  // Held by this process until the child has it; the application keeps it for its whole run.
  const UniqueFd record = claimRunningApplication(runningApplicationRecord(Paths::fromEnvironment(), *identifier));
  if (!record) return false;
  std::vector<std::string> environment = environmentWithRecord();
  std::vector<char*> envp = pointersTo(environment);
  const int held = record.get();

  const char* tool = std::getenv("QUILLET_OPEN_TOOL");
  if (tool != nullptr && tool[0] == '/') {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, held, kRunningApplicationDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kRunningApplicationDescriptor + 1);
    std::string program = tool;
    std::string background = "-g";
    std::string target = bundle.string();
    char* argv[] = {program.data(), background.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int code = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) throwSpawnError(program, code);
    reap(pid);
    return true;
  }

  // Everything the children use is prepared before fork.
  std::string executable = bundleExecutable(bundle).string();
  char* argv[] = {executable.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) throwSpawnError(executable, errno);
  if (pid == 0) {
    // The launcher: a new session, then the application as its child, which init adopts when we leave.
    ::setsid();
    const pid_t application = ::fork();
    if (application == 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      // The record as descriptor 3 (dup2 clears close-on-exec; a descriptor that already is 3 has it cleared).
      if (held == kRunningApplicationDescriptor) {
        ::fcntl(held, F_SETFD, 0);
      } else {
        ::dup2(held, kRunningApplicationDescriptor);
      }
      closeDescriptorsAboveStandardErrorExcept(kRunningApplicationDescriptor);
      ::execve(executable.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::_exit(application < 0 ? 1 : 0);
  }
  reap(pid);
  return true;
}

}  // namespace quillet::platform
