// Set once for every test program, before its first case. The kill-at-every-point sweeps
// (tests/tools/crashprobe.sh) are run by crashpoint of this build, whether the program runs under CTest or on its
// own. A crashpoint named by the caller is kept; one that is missing ends each sweep rather than leaving the work
// to strace, which counts differently.
#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/RunLeftovers.h"

namespace {

[[maybe_unused]] const bool kCrashPointNamed = [] {
  const std::string injector = std::string(QUILLET_BINARY_DIR) + "/tests/tools/crashpoint";
  return ::setenv("CRASHPOINT", injector.c_str(), 0) == 0;
}();

}  // namespace

namespace {

// Qt's xcb platform opens the session's message bus from a thread of its own. Without a bus address libdbus
// starts a bus by forking from that thread, and in a sanitized build the forked child can stop for good on the
// allocator's lock that another thread held at the fork. Test programs name a bus that is not there, so the
// connection fails at once and nothing is forked; an address the caller set is kept.
[[maybe_unused]] const bool kNoSessionBusStarted =
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-tests-have-no-session-bus", 0) == 0;

}  // namespace

namespace {

// A test that runs a copy of its program as another user (or in a folder that user cannot write) passes on the
// premature-exit file the test run named; GoogleTest writes that file before the first case without checking that
// it could open it, so such a child would crash. A child that cannot create the file runs without it (its parent's
// own file still catches the parent's early exit).
[[maybe_unused]] const bool kPrematureExitFileUsable = [] {
  const char* file = ::getenv("TEST_PREMATURE_EXIT_FILE");
  if (file == nullptr || *file == '\0') return true;
  if (::access(file, F_OK) == 0) {
    if (::access(file, W_OK) == 0) return true;
  } else {
    std::string folder(file);
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : folder.substr(0, slash));
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  }
  ::unsetenv("TEST_PREMATURE_EXIT_FILE");
  return false;
}();

}  // namespace

namespace {

// The window system the test command runs every test on (scripts/test exports the same default): set here once, so
// that no case changes the environment by choosing it on first use.
[[maybe_unused]] const bool kOffscreenByDefault = ::setenv("QT_QPA_PLATFORM", "offscreen", 0) == 0;

}  // namespace

extern char** environ;

namespace {

// Every case leaves the process's environment and the real home as it found them: a case that changes a variable
// without putting it back (a setenv whose restoring line an assertion skipped) or writes into the home of the
// user running the tests (a dialog's settings file, a program that follows HOME) fails, naming what changed. The
// environment is compared whole; the home where programs of this system and Qt write when they follow it: the
// home folder, .config, .local/share and .local/state, entry by entry (name, kind, size, change time).
class LeftAsFound final : public ::testing::EmptyTestEventListener {
 public:
  LeftAsFound() : home_(realHome()) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    environment_ = environment();
    homeState_ = homeState();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto now = environment();
    std::vector<std::string> changed;
    for (const auto& [name, value] : environment_) {
      const auto found = now.find(name);
      if (found == now.end()) {
        changed.push_back(name + " (removed)");
      } else if (found->second != value) {
        changed.push_back(name + " (changed)");
      }
    }
    for (const auto& [name, value] : now) {
      if (!environment_.contains(name)) changed.push_back(name + " (added)");
    }
    EXPECT_TRUE(changed.empty()) << "the case left the environment changed: " << join(changed);
    const auto home = homeState();
    std::vector<std::string> written;
    for (const auto& [entry, state] : home) {
      const auto before = homeState_.find(entry);
      if (before == homeState_.end() || before->second != state) written.push_back(entry);
    }
    for (const auto& [entry, state] : homeState_) {
      if (!home.contains(entry)) written.push_back(entry + " (removed)");
    }
    EXPECT_TRUE(written.empty()) << "the case wrote into the real home " << home_ << ": " << join(written);
    // Checked once per change: the next case starts from what is there now.
    environment_ = now;
    homeState_ = home;
  }

 private:
  static std::string realHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
  }

  static std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      variables[text.substr(0, equals)] = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
    return variables;
  }

  std::map<std::string, std::string> homeState() const {
    std::map<std::string, std::string> entries;
    if (home_.empty()) return entries;
    for (const char* folder : {"", "/.config", "/.local/share", "/.local/state"}) {
      const std::string path = home_ + folder;
      DIR* listing = ::opendir(path.c_str());
      if (listing == nullptr) continue;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A folder's own entries are compared where they are listed; of a folder here only its kind counts.
        const bool folderEntry = S_ISDIR(status.st_mode);
        entries[path + "/" + name] =
            folderEntry ? std::string("folder")
                        : std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
                              std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
      }
      ::closedir(listing);
    }
    return entries;
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  }

  std::string home_;
  std::map<std::string, std::string> environment_;
  std::map<std::string, std::string> homeState_;
};

[[maybe_unused]] const bool kLeftAsFoundChecked = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftAsFound);
  // A process that ends normally takes its record of what it made with it (support/RunLeftovers.h).
  return std::atexit([] { quillet::testsupport::leftovers::forgetIfNothingLeft(); }) == 0;
}();

}  // namespace
