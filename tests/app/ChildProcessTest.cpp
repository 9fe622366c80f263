// The watch over a running child (RunningChild over tests/support/ProcessWatch.h): an end the test neither caused
// nor awaited fails the test, wherever it is seen, with the exit status or signal and the child's last lines of
// output; the test's own stop and an awaited end do not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace quillet::testing {
namespace {

using std::chrono::seconds;

// A shell child that writes a few lines and then ends as script says.
std::unique_ptr<RunningChild> child(const std::string& script) {
  return std::make_unique<RunningChild>(
      "/bin/sh", std::vector<std::string>{"-c", "echo early line; i=0; while [ $i -lt 60 ]; do echo line $i; i=$((i+1)); "
                                               "done; echo last words >&2; " + script},
      ChildEnvironment{});
}

// Blocks until the child has ended, leaving it to be reaped by its watch.
void untilEnded(RunningChild& running) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOWAIT), 0);
}

TEST(RunningChildWatch, AnEndTheTestDidNotCauseFailsItWithTheStatusOrSignalWhereverItIsSeen) {
  struct End {
    const char* script;
    const char* described;
  };
  const End ends[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -SEGV $$", "signal 11 (Segmentation fault)"},
      {"kill -ABRT $$", "signal 6 (Aborted)"},
      {"kill -KILL $$", "signal 9 (Killed)"},
  };
  struct Seen {
    const char* where;
    bool endsFirst;  // the child has ended before the look; otherwise it ends during it
    std::function<void(std::unique_ptr<RunningChild>&)> look;
  };
  const Seen places[] = {
      {"isRunning", true, [](std::unique_ptr<RunningChild>& c) { EXPECT_FALSE(c->isRunning()); }},
      {"waitUntil", false,
       [](std::unique_ptr<RunningChild>& c) { EXPECT_FALSE(c->waitUntil([] { return false; }, seconds(60))); }},
      {"waitForOutput", true,
       [](std::unique_ptr<RunningChild>& c) { EXPECT_FALSE(c->waitForOutput("never written", seconds(60))); }},
      {"staysRunning", false, [](std::unique_ptr<RunningChild>& c) { EXPECT_FALSE(c->staysRunning(seconds(60))); }},
      {"stop", true, [](std::unique_ptr<RunningChild>& c) { c->stop(); }},
      {"destruction", true, [](std::unique_ptr<RunningChild>& c) { c.reset(); }},
  };
  for (const End& end : ends) {
    for (const Seen& place : places) {
      SCOPED_TRACE(std::string(end.script) + ", seen in " + place.where);
      std::unique_ptr<RunningChild> running = child(end.script);
      if (place.endsFirst) untilEnded(*running);
      EXPECT_NONFATAL_FAILURE(place.look(running), std::string("ended unexpectedly, between "));
      running = child(end.script);
      if (place.endsFirst) untilEnded(*running);
      EXPECT_NONFATAL_FAILURE(place.look(running), end.described);
      // Reported once: the stop says nothing more.
      running.reset();
    }
  }
}

TEST(RunningChildWatch, TheFailureShowsTheLastLinesOfTheChildsOutput) {
  std::unique_ptr<RunningChild> running = child("exit 3");
  untilEnded(*running);
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    running->isRunning();
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("/bin/sh -c "), std::string::npos) << message;
  EXPECT_NE(message.find("(process " + std::to_string(running->pid()) + ")"), std::string::npos) << message;
  EXPECT_NE(message.find("exit status 3\n"), std::string::npos) << message;
  const std::string heading = "--- the last lines of its output ---\n";
  ASSERT_NE(message.find(heading), std::string::npos) << message;
  const std::string output = message.substr(message.find(heading) + heading.size());
  EXPECT_NE(output.find("line 30\n"), std::string::npos) << message;
  EXPECT_TRUE(output.ends_with("line 59\nlast words\n")) << message;
  // The last lines only: the first of many is left out.
  EXPECT_EQ(output.find("early line"), std::string::npos) << message;
}

TEST(RunningChildWatch, TheTestsOwnStopAndAnAwaitedEndAreNoFailure) {
  struct Case {
    const char* name;
    const char* script;
    std::function<void(RunningChild&)> end;
  };
  const Case cases[] = {
      {"stopped while it runs", "exec sleep 600", [](RunningChild& c) { c.stop(); }},
      {"destroyed while it runs", "exec sleep 600", [](RunningChild&) {}},
      {"awaited", "exit 5",
       [](RunningChild& c) {
         const std::optional<int> status = c.awaitEnd(seconds(60));
         ASSERT_TRUE(status.has_value());
         EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << *status;
         EXPECT_FALSE(c.isRunning());
         EXPECT_FALSE(c.staysRunning(seconds(60)));
       }},
      {"awaited, then stopped", "exit 0",
       [](RunningChild& c) {
         untilEnded(c);
         EXPECT_TRUE(c.awaitEnd(seconds(60)).has_value());
         c.stop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      std::unique_ptr<RunningChild> running = child(c.script);
      c.end(*running);
      running.reset();
    }
    for (int i = 0; i < failures.size(); ++i) ADD_FAILURE() << failures.GetTestPartResult(i).message();
  }
}

TEST(RunningChildWatch, ARunningChildStaysRunningUntilItsEndAndItsOutputIsReadable) {
  std::unique_ptr<RunningChild> running = child("exec sleep 600");
  EXPECT_TRUE(running->waitForOutput("last words", seconds(60))) << running->output();
  EXPECT_TRUE(running->isRunning());
  EXPECT_NE(running->output().find("early line\nline 0\n"), std::string::npos) << running->output();
}

TEST(ProcessWatchRegistry, OneWatchedChildThatEndedUnexpectedlyIsSeenByTheCheckOfEveryWatch) {
  std::unique_ptr<RunningChild> staying = child("exec sleep 600");
  std::unique_ptr<RunningChild> ending = child("exec sleep 600");
  EXPECT_FALSE(testsupport::ProcessWatch::anyEndedUnexpectedly());
  // Ended from outside, as a crash ends it.
  ASSERT_EQ(::kill(ending->pid(), SIGTERM), 0);
  untilEnded(*ending);
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(testsupport::ProcessWatch::anyEndedUnexpectedly()), "signal 15 (Terminated)");
  // Reported once: a later check still sees it, and says nothing more.
  EXPECT_TRUE(testsupport::ProcessWatch::anyEndedUnexpectedly());
  EXPECT_TRUE(staying->isRunning());
  ending.reset();
  EXPECT_FALSE(testsupport::ProcessWatch::anyEndedUnexpectedly()) << "a watch that is gone is no longer looked at";
}

}  // namespace
}  // namespace quillet::testing
