// The record of a running application: one holder at a time, handed down to the application a launcher starts,
// and an entry at its name that is no regular single-link file of this user moved aside (unless someone holds it),
// never followed or waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>
#include <string>

#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/RunningApplications.h"
#include "support/PlantedEntries.h"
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
  // The kind the log names.
  const char* kind;
  std::function<void(const fs::path& at, const fs::path& outside)> make;
};

class RunningApplicationEntries : public ::testing::TestWithParam<EntryCase> {};

std::vector<std::string> setAside(const fs::path& record) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(record.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(record.filename().string() + ".unsafe-")) found.push_back(name);
  }
  return found;
}

// Whatever stands at the record's name and is no regular single-link file of this user is moved aside once, as
// itself, unfollowed and named in the log with its kind; the record is made anew and claimed (so a launcher can
// start the application), and it serves as ever afterwards.
TEST_P(RunningApplicationEntries, AnEntryThatIsNoRecordIsMovedAsideOnceAndTheRecordClaimed) {
  const testsupport::ScopedTempDir dir("qrun");
  const fs::path record = dir.path() / "records" / "x.lock";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(record.parent_path());
  std::ofstream(outside) << "someone else's bytes";
  GetParam().make(record, outside);
  struct stat planted {};
  ASSERT_EQ(::lstat(record.c_str(), &planted), 0);
  const auto sink = std::make_shared<CapturingLogSink>();
  const auto previous = Logger::setSink(sink);
  UniqueFd claim;
  EXPECT_NO_THROW(claim = claimRunningApplication(record));
  Logger::setSink(previous);
  ASSERT_TRUE(claim) << "the record is claimed";
  struct stat made {};
  ASSERT_EQ(::lstat(record.c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_nlink, 1u);
  EXPECT_EQ(made.st_uid, ::geteuid());
  const std::vector<std::string> kept = setAside(record);
  ASSERT_EQ(kept.size(), 1u) << "moved aside once";
  struct stat second {};
  ASSERT_EQ(::lstat((record.parent_path() / kept.front()).c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, planted.st_ino) << "the planted entry itself";
  EXPECT_EQ(second.st_mode, planted.st_mode);
  EXPECT_EQ(second.st_uid, planted.st_uid);
  if (S_ISDIR(planted.st_mode)) {
    std::ifstream inside(record.parent_path() / kept.front() / "inside");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(inside), {}), "kept");
  }
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's bytes") << "nothing outside written";
  const std::string sentence = "The lock file " + record.string() + " is " + GetParam().kind +
                               ", not a regular single-link file of this user; it was moved aside as " + kept.front();
  EXPECT_TRUE(sink->contains(sentence)) << sentence;
  // Held: another claim finds the application running; let go, the record is claimed again, nothing more moved.
  EXPECT_EQ(inChild([&] { return !claimRunningApplication(record); }), 0);
  claim.reset();
  EXPECT_EQ(inChild([&] { return checkInRunningApplication(record); }), 0);
  EXPECT_EQ(setAside(record).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunningApplicationEntries,
    ::testing::Values(
        EntryCase{"Directory", "a directory",
                  [](const fs::path& at, const fs::path&) {
                    fs::create_directory(at);
                    std::ofstream(at / "inside") << "kept";
                  }},
        EntryCase{"Fifo", "a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        EntryCase{"Socket", "a socket", [](const fs::path& at, const fs::path&) { testsupport::plantSocket(at); }},
        EntryCase{"LinkToAFile", "a symbolic link",
                  [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
        EntryCase{"SecondLinkOfAnotherFile", "a file with 2 links",
                  [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// As root: a device, and another user's file in this user's folder (nobody of this user holds it: moved aside).
TEST(RunningApplications, ADeviceOrAnotherUsersFileNobodyHoldsIsMovedAsideAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device and giving a file away need root";
  const struct {
    const char* kind;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a device", [](const fs::path& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0); }},
      {"a file of another user (uid 65534)",
       [](const fs::path& at) {
         std::ofstream(at) << "";
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const testsupport::ScopedTempDir dir("qrun");
    const fs::path record = dir.path() / "records" / "x.lock";
    fs::create_directories(record.parent_path());
    c.make(record);
    struct stat planted {};
    ASSERT_EQ(::lstat(record.c_str(), &planted), 0);
    const auto sink = std::make_shared<CapturingLogSink>();
    const auto previous = Logger::setSink(sink);
    UniqueFd claim;
    EXPECT_NO_THROW(claim = claimRunningApplication(record));
    Logger::setSink(previous);
    EXPECT_TRUE(claim);
    const std::vector<std::string> kept = setAside(record);
    ASSERT_EQ(kept.size(), 1u);
    struct stat second {};
    ASSERT_EQ(::lstat((record.parent_path() / kept.front()).c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, planted.st_ino);
    EXPECT_EQ(second.st_uid, planted.st_uid);
    EXPECT_TRUE(sink->contains("The lock file " + record.string() + " is " + c.kind +
                               ", not a regular single-link file of this user; it was moved aside as " + kept.front()));
  }
}

// An entry someone holds is never moved, whatever its links or owner: its holder is the running application, and a
// second one is never let in.
TEST(RunningApplications, AHeldEntryIsNeverMovedWhateverItsLinksOrOwner) {
  const struct {
    const char* name;
    bool otherOwner;
  } cases[] = {{"a held record with a second link", false}, {"a held record of another user", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;
    const testsupport::ScopedTempDir dir("qrun");
    const fs::path record = dir.path() / "records" / "x.lock";
    UniqueFd holder = claimRunningApplication(record);
    ASSERT_TRUE(holder);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    } else {
      fs::create_hard_link(record, dir.path() / "second");
    }
    struct stat held {};
    ASSERT_EQ(::lstat(record.c_str(), &held), 0);
    EXPECT_EQ(inChild([&] { return !claimRunningApplication(record); }), 0) << "found running";
    EXPECT_EQ(inChild([&] { return !checkInRunningApplication(record); }), 0);
    struct stat now {};
    ASSERT_EQ(::lstat(record.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, held.st_ino) << "never moved";
    EXPECT_TRUE(setAside(record).empty());
  }
}

}  // namespace
}  // namespace quillet::platform
