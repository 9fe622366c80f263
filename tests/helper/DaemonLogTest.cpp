// The daemon's bounded log: the file its standard error is moves aside at the cap and a new one takes its place
// (also for the lines others write to the descriptor afterwards), a file it cannot move aside is not written past
// the cap, and refusals reach the log at a limited rate per user with the count of those left out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/daemon/DaemonLog.h"
#include "platform/UniqueFd.h"
#include "platform/XpcPeerCheck.h"
#include "support/TempDir.h"

namespace quillet::helper::daemon {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::LogRecord;
using platform::xpc::RefusalLogLimiter;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

LogRecord record(const std::string& message, LogLevel level = LogLevel::error) {
  return LogRecord{"orvex.Quillet.IconHelper", "listener", level, message};
}

// A log file open for appending, as the service manager gives the daemon its standard error.
platform::UniqueFd openLog(const fs::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

TEST(DaemonLogTest, TheLogMovesAsideAtItsCapAndTheDescriptorWritesToTheNewFile) {
  const testsupport::ScopedTempDir dir("quillet-daemon-log");
  const fs::path log = dir.path() / "orvex.Quillet.IconHelper.log";
  auto fd = openLog(log);
  ASSERT_TRUE(fd);
  constexpr std::uint64_t kCap = 2048;
  const auto sink = RotatingLogSink::forDescriptor(fd.get(), kCap, false);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 500; ++i) {
    sink->write(record("refused client " + std::to_string(i) + " " + std::string(40, 'x')));
    sink->write(record("a debug line that is not kept", LogLevel::debug));
    ASSERT_LE(fs::file_size(log), kCap) << i;
    if (fs::exists(dir.path() / "orvex.Quillet.IconHelper.log.1")) {
      ASSERT_LE(fs::file_size(dir.path() / "orvex.Quillet.IconHelper.log.1"), kCap) << i;
    }
  }
  const std::string current = readFile(log);
  const std::string aside = readFile(dir.path() / "orvex.Quillet.IconHelper.log.1");
  EXPECT_NE(current.find("refused client 499 "), std::string::npos) << current;
  EXPECT_FALSE(aside.empty());
  EXPECT_EQ(current.find("debug line"), std::string::npos);
  // Whole lines only, and the newest are kept.
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(current.rfind("orvex.Quillet.IconHelper:listener error: refused client", 0), 0u) << current;
  EXPECT_EQ(aside.find("refused client 0 "), std::string::npos) << "the oldest lines are gone";
  // Other writers of the descriptor (a start failure, the sanitizer) write to the current file.
  ASSERT_EQ(::write(fd.get(), "direct\n", 7), 7);
  EXPECT_NE(readFile(log).find("direct\n"), std::string::npos);
  struct stat named {};
  struct stat open {};
  ASSERT_EQ(::stat(log.c_str(), &named), 0);
  ASSERT_EQ(::fstat(fd.get(), &open), 0);
  EXPECT_EQ(named.st_ino, open.st_ino);
  EXPECT_EQ(named.st_mode & 07777, 0600u);
}

TEST(DaemonLogTest, AFileItCannotMoveAsideIsNotWrittenPastTheCap) {
  const testsupport::ScopedTempDir dir("quillet-daemon-log");
  const fs::path log = dir.path() / "daemon.log";
  auto fd = openLog(log);
  ASSERT_TRUE(fd);
  constexpr std::uint64_t kCap = 1024;
  const auto sink = RotatingLogSink::forDescriptor(fd.get(), kCap, false);
  ASSERT_TRUE(sink);
  // Someone else's file now carries the name: it is neither moved nor written.
  fs::rename(log, dir.path() / "moved.log");
  std::ofstream(log) << "someone else's\n";
  for (int i = 0; i < 200; ++i) sink->write(record("line " + std::to_string(i)));
  EXPECT_LE(fs::file_size(dir.path() / "moved.log"), kCap);
  EXPECT_GT(fs::file_size(dir.path() / "moved.log"), kCap / 2);
  EXPECT_EQ(readFile(log), "someone else's\n");
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.log.1"));
  // A line longer than the cap is dropped rather than written.
  const fs::path other = dir.path() / "other.log";
  auto otherFd = openLog(other);
  const auto otherSink = RotatingLogSink::forDescriptor(otherFd.get(), 64, false);
  ASSERT_TRUE(otherSink);
  otherSink->write(record(std::string(100, 'y')));
  EXPECT_EQ(fs::file_size(other), 0u);
}

TEST(DaemonLogTest, OnlyARegularFileThatItsPathStillNamesIsRotated) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const platform::UniqueFd reader(pipe[0]), writer(pipe[1]);
  EXPECT_FALSE(RotatingLogSink::forDescriptor(writer.get()));
  const testsupport::ScopedTempDir dir("quillet-daemon-log");
  auto fd = openLog(dir.path() / "gone.log");
  fs::remove(dir.path() / "gone.log");
  EXPECT_FALSE(RotatingLogSink::forDescriptor(fd.get()));
}

TEST(RefusalLogLimiterTest, EachUserIsLoggedAtALimitedRateWithTheCountOfThoseLeftOut) {
  using namespace std::chrono_literals;
  RefusalLogLimiter limiter(3, 60s, 2);
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Step {
    uid_t uid;
    std::chrono::seconds at;
    bool logged;
    std::uint64_t omitted;
  };
  const std::vector<Step> steps{
      {1001, 0s, true, 0},   {1001, 1s, true, 0},   {1001, 2s, true, 0},
      {1001, 3s, false, 0},  {1001, 4s, false, 0},  {1001, 59s, false, 0},
      {1002, 5s, true, 0},   // another user has an allowance of its own
      {1001, 60s, true, 3},  // the next window: the count of those left out
      {1001, 61s, true, 0},  {1001, 62s, true, 0},  {1001, 63s, false, 0},
      {1003, 64s, true, 0},  // beyond the users tracked apart (1001 still has something to report): shared
      {1004, 64s, true, 0},  {1005, 64s, true, 0},  {1003, 64s, false, 0},
      {1006, 65s, true, 0},  // 1002's window has passed with nothing to report: its place is free
      {1001, 200s, true, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto decision = limiter.admit(steps[i].uid, t0 + steps[i].at);
    EXPECT_EQ(decision.log, steps[i].logged) << "step " << i;
    EXPECT_EQ(decision.omitted, steps[i].omitted) << "step " << i;
  }
  // A flood of two thousand refusals within a window adds five lines.
  RefusalLogLimiter flood;
  int logged = 0;
  for (int i = 0; i < 2000; ++i) logged += flood.admit(64998, t0 + std::chrono::milliseconds(i)).log;
  EXPECT_EQ(logged, 5);
}

}  // namespace
}  // namespace quillet::helper::daemon
