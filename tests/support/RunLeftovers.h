#pragma once
// What a test process may leave on the machine when it is killed before its guards end (a timeout, a sanitizer's
// abort, SIGKILL): the accounts, groups and temporary folders it made. Each is noted, before it is made, in the
// process's record "/tmp/quillet-test-leftovers-<uid>/<pid>-<start time>" (one "<kind> <value>" a line: user,
// group, folder); the guards remove what they made as before. A process that ends normally removes its record when
// nothing it lists is left; the next run's start (tests/tools/leftovers.py, called by the test command) removes
// what the records of ended processes list, and the records. The folder is the user's own (0700) and is checked
// before use, so that no one else can name what the cleaner removes. Noting is best effort: a process that cannot
// keep a record still runs its tests.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/RunningPrograms.h"

namespace quillet::testsupport::leftovers {

// The folder of the records of this user's test processes.
inline std::string recordFolder() { return "/tmp/quillet-test-leftovers-" + std::to_string(::geteuid()); }

// The start time of a process (in clock ticks since boot, as /proc/<pid>/stat has it), empty when no process has
// that id: with the process id it names one process and no later one that reuses the id.
inline std::string processStartTime(const std::string& pid = "self") {
  // Field 3 (the state) comes first; the start time is field 22.
  const std::vector<std::string> fields = statFields(pid);
  return fields.size() > 19 ? fields[19] : "";
}

inline std::string recordPath() {
  return recordFolder() + "/" + std::to_string(::getpid()) + "-" + processStartTime();
}

// Whether the record folder is there (made when missing), is a folder of this user and no one else can write it.
inline bool usableFolder() {
  const std::string folder = recordFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Notes that this process is about to make (or has a program make) something that must not outlive the run.
inline void note(std::string_view kind, const std::string& value) {
  if (value.find('\n') != std::string::npos || !usableFolder()) return;
  const std::string line = std::string(kind) + " " + value + "\n";
  const auto open = [] {
    return ::open(recordPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  };
  int fd = open();
  // Another process may have removed the folder with its own last record in between.
  if (fd < 0 && errno == ENOENT && usableFolder()) fd = open();
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Whether a noted item is still on the machine.
inline bool stillThere(const std::string& kind, const std::string& value) {
  struct stat status {};
  if (kind == "user") return ::getpwnam(value.c_str()) != nullptr;
  if (kind == "group") return ::getgrnam(value.c_str()) != nullptr;
  return ::lstat(value.c_str(), &status) == 0;
}

// Whether nothing a record lists is still on the machine.
inline bool nothingLeft(const std::string& path) {
  std::ifstream record(path);
  if (!record) return false;
  std::string kind, value;
  while (record >> kind && std::getline(record >> std::ws, value)) {
    if (stillThere(kind, value)) return false;
  }
  return true;
}

// At the process's normal end: its record goes when nothing it lists is left (else the next run's start removes
// what is); the folder goes with the user's last record. Only its own: a process that ends under a kill sweep
// (tests/tools/crashprobe.sh) must make the same calls in every run. The records of processes that ended without
// this (a death test's child ends with _exit) are removed by the test command's end and the next run's start.
inline void forgetIfNothingLeft() {
  const std::string own = recordPath();
  if (!nothingLeft(own)) return;
  ::unlink(own.c_str());
  ::rmdir(recordFolder().c_str());
}

}  // namespace quillet::testsupport::leftovers
