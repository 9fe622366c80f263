// The record of a running application: one holder at a time, handed down to the application a launcher starts,
// and an entry at its name that is no regular file of this user refused by name, never followed or waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/RunningApplications.h"
#include "support/TempDir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// The exit status of a child that runs body (0 when it returns true).
int inChild(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunningApplications, TheRecordLivesInTheUserLibraryPerBundleIdentifier) {
  const Paths paths("/system", "/home/u/Library");
  EXPECT_EQ(runningApplicationRecord(paths, "orvex.Quillet"),
            fs::path("/home/u/Library/Application Support/orvex.Quillet.running-applications/orvex.Quillet.lock"));
  EXPECT_EQ(runningApplicationRecord(paths, "a/../b c").filename(), "a%2F..%2Fb%20c.lock");
  EXPECT_EQ(runningApplicationRecord(paths, "..").filename(), "%...lock");
  EXPECT_EQ(runningApplicationRecord(paths, "").filename(), "%.lock");
}

TEST(RunningApplications, OneHolderAtATimeAndTheRecordLapsesWithItsHolder) {
  const testsupport::ScopedTempDir dir("qrun");
  const fs::path record = dir.path() / "Library" / "records" / "x.lock";
  UniqueFd first = claimRunningApplication(record);
  ASSERT_TRUE(first);
  struct stat status {};
  ASSERT_EQ(::stat(record.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Another process finds it held, and so does a second claim of this one (another open of the file).
  EXPECT_EQ(inChild([&] { return !claimRunningApplication(record); }), 0);
  EXPECT_FALSE(claimRunningApplication(record));
  first.reset();
  EXPECT_EQ(inChild([&] { return static_cast<bool>(claimRunningApplication(record)); }), 0);
}

TEST(RunningApplications, TheApplicationKeepsTheRecordItsLauncherHandedDown) {
  const testsupport::ScopedTempDir dir("qrun");
  const fs::path record = dir.path() / "records" / "x.lock";
  // The child plays the launcher and then the application: the claim arrives as descriptor 3, named by the
  // variable, and the launcher's own descriptor is gone.
  const int status = inChild([&] {
    UniqueFd claim = claimRunningApplication(record);
    if (!claim || ::dup2(claim.get(), kRunningApplicationDescriptor) < 0) return false;
    claim.reset();
    ::setenv(kRunningApplicationDescriptorVariable, "3", 1);
    if (!checkInRunningApplication(record)) return false;
    if (std::getenv(kRunningApplicationDescriptorVariable) != nullptr) return false;  // not passed further down
    if ((::fcntl(kRunningApplicationDescriptor, F_GETFD) & FD_CLOEXEC) == 0) return false;
    return inChild([&] { return !claimRunningApplication(record); }) == 0;
  });
  EXPECT_EQ(status, 0);
  // With its holder gone the record is free; an application started by hand checks in by itself, and a second
  // one started by hand runs without it.
  EXPECT_EQ(inChild([&] {
              ::unsetenv(kRunningApplicationDescriptorVariable);
              return checkInRunningApplication(record) && inChild([&] { return !checkInRunningApplication(record); }) == 0;
            }),
            0);
}

struct EntryCase {
  const char* name;
  std::function<void(const fs::path&)> make;
};

class RunningApplicationEntries : public ::testing::TestWithParam<EntryCase> {};

// Whatever stands at the record's name that is no regular file is refused with the file named; nothing is
// followed, opened for long or waited on, and the entry stays.
TEST_P(RunningApplicationEntries, AnEntryThatIsNoRegularFileIsRefusedByName) {
  const testsupport::ScopedTempDir dir("qrun");
  const fs::path record = dir.path() / "records" / "x.lock";
  fs::create_directories(record.parent_path());
  GetParam().make(record);
  try {
    (void)claimRunningApplication(record);
    ADD_FAILURE() << "the entry was taken as the record";
  } catch (const ErrorException& error) {
    EXPECT_NE(error.error().description.find(record.string()), std::string::npos) << error.error().description;
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(record)));
  EXPECT_FALSE(checkInRunningApplication(record));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunningApplicationEntries,
    ::testing::Values(
        EntryCase{"Directory", [](const fs::path& at) { fs::create_directory(at); }},
        EntryCase{"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        EntryCase{"LinkToAFile",
                  [](const fs::path& at) {
                    std::ofstream(at.string() + ".target") << "";
                    fs::create_symlink(at.string() + ".target", at);
                  }},
        EntryCase{"Socket",
                  [](const fs::path& at) {
                    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
                    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                    ::close(socket);
                  }}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::platform
