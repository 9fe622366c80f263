#pragma once
// The service manager of a test's system root (quillet-servicemanager), run as the administrator runs it: a root
// process of its own, started with the world's settings (QUILLET_PLATFORM_ROOT and the other "NAME=value" texts
// given) and nothing else of the test's environment, its notes in "<system root>-servicemanager.log" beside the
// system root (so that a test that watches every file below the root sees only what the manager does). start()
// returns once it answers; the guard ends it (and the daemons it runs) and waits for its end, also when a check
// failed midway.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace quillet::testsupport {

class ScopedServiceManager final {
 public:
  ScopedServiceManager() = default;
  ScopedServiceManager(const ScopedServiceManager&) = delete;
  ScopedServiceManager& operator=(const ScopedServiceManager&) = delete;
  ~ScopedServiceManager() { stop(); }

  // Starts the manager for the system root; throws when it does not answer within a generous deadline.
  void start(const std::filesystem::path& systemRoot, std::vector<std::string> settings, std::filesystem::path program) {
    stop();
    root_ = systemRoot;
    log_ = systemRoot.parent_path() / (systemRoot.filename().string() + "-servicemanager.log");
    settings.push_back("QUILLET_PLATFORM_ROOT=" + systemRoot.string());
    settings.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<std::string> environment;
    for (const auto& setting : settings) {
      if (setting.starts_with("QUILLET_") || setting.starts_with("PATH=")) environment.push_back(setting);
    }
    const std::string programText = program.string();
    const std::string logText = log_.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      const int log = ::open(logText.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(log >= 0 ? log : null, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> envp;
      for (auto& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(programText.c_str()), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!platform::servicemanagement::serviceManagerRunning(paths())) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service manager ended at its start:\n" + log());
      }
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the service manager did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends it as the administrator does and waits for the process; a manager that does not end is killed.
  void stop() {
    if (pid_ <= 0) return;
    try {
      platform::servicemanagement::stopServiceManager(paths());
    } catch (const std::exception&) {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Kills it at once (as a crash would), leaving what it ran.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  platform::Paths paths() const { return platform::Paths(root_, root_ / "user"); }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace quillet::testsupport
