/*
 * Follows a log message from its template to the bytes that come out: placeholders are filled with
 * public or private arguments, a Logger passes the finished record to the sink installed through
 * Logger::setSink, and StderrLogSink turns records into lines. Fixture tests install a
 * CapturingLogSink and read its records back, while the stderr tests give the sink a temporary
 * file or a child's pipe. The installed sink and QUILLET_LOG_DEBUG belong to the whole process, so
 * tests that change them here put the earlier state back for those that follow.
 */
#include "platform/Logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quillet::platform {
namespace {

// Installs a capturing sink for one test and restores the previous sink afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  // One call both installs the capturing sink and saves the old one, because setSink returns the
  // sink it replaces.
  void SetUp() override { previous_ = Logger::setSink(sink_); }
  void TearDown() override { Logger::setSink(previous_); }

  // The fixture shares ownership, so the records stay readable after a test swaps another sink in.
  // GoogleTest builds a new fixture for each test, which starts every one with no records.
  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
  std::shared_ptr<LogSink> previous_;
};

// Only an exact {} is a placeholder. One without an argument stays as text, so "missing {} {}"
// with just 1 gives "missing 1 {}", and surplus arguments are dropped.
TEST(RenderLogMessage, SubstitutesArgumentsInOrderAndHidesPrivateOnes) {
  const struct {
    std::string format;
    std::vector<LogArg> args;
    std::string expected;
  } cases[] = {
      {"plain", {}, "plain"},
      {"{} and {}", {pub("a"), pub(std::string("b"))}, "a and b"},
      {"path {} code {}", {priv("/home/a/secret.png"), pub(13)}, "path <private> code 13"},
      {"{}{}", {priv("x"), priv("y")}, "<private><private>"},
      {"missing {} {}", {pub(1)}, "missing 1 {}"},
      {"extra {}", {pub(true), pub(false)}, "extra true"},
      {"", {pub("unused")}, ""},
      {"braces { } {x}", {pub("z")}, "braces { } {x}"},
      {"{} {}", {pub("{}"), pub("b")}, "{} b"},  // argument text is not rescanned
  };
  for (const auto& c : cases) {
    // initializer_list cannot be built from a vector; render through the same path by pairs.
    std::string rendered;
    // Table rows can hold at most two arguments. A longer row ends the test at FAIL until a case
    // for its size is added here.
    switch (c.args.size()) {
      case 0: rendered = renderLogMessage(c.format, {}); break;
      case 1: rendered = renderLogMessage(c.format, {c.args[0]}); break;
      case 2: rendered = renderLogMessage(c.format, {c.args[0], c.args[1]}); break;
      default: FAIL();
    }
    EXPECT_EQ(rendered, c.expected) << c.format;
  }
}

TEST_F(LoggerTest, RecordsCarrySubsystemCategoryLevelAndRenderedMessage) {
  const Logger logger("orvex.Quillet", "storage");
  logger.error("save failed: {}", {priv("/home/u/file")});
  logger.notice("saved revision {}", {pub(42)});
  logger.debug("detail");

  const auto records = sink_->records();
  // A fatal check, because the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].subsystem, "orvex.Quillet");
  EXPECT_EQ(records[0].category, "storage");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message, "save failed: <private>");
  EXPECT_EQ(records[1].level, LogLevel::defaultLevel);
  EXPECT_EQ(records[1].message, "saved revision 42");
  EXPECT_EQ(records[2].level, LogLevel::debug);
  EXPECT_FALSE(sink_->contains("/home/u/file"));
  // The captured text is "saved revision 42", so a match on "revision 4" shows that contains looks
  // for part of a message, not the whole. That gives the check for the private path its force.
  EXPECT_TRUE(sink_->contains("revision 4"));

  sink_->clear();
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_FALSE(sink_->contains("revision"));
}

TEST_F(LoggerTest, SetSinkReturnsThePreviousSinkAndNullRestoresStderr) {
  auto other = std::make_shared<CapturingLogSink>();
  EXPECT_EQ(Logger::setSink(other), sink_);
  EXPECT_EQ(Logger::sink(), other);
  EXPECT_EQ(Logger::setSink(nullptr), other);
  // Passing null never leaves the logger without a sink; a StderrLogSink takes over.
  EXPECT_NE(std::dynamic_pointer_cast<StderrLogSink>(Logger::sink()), nullptr);
  Logger::setSink(sink_);
}

TEST_F(LoggerTest, ConcurrentLoggingKeepsEveryRecord) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([t] {
      const Logger logger("s", "c" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) logger.notice("{} {}", {pub(t), pub(i)});
    });
  }
  // Swapping sinks while others log must be safe as well.
  for (int i = 0; i < 100; ++i) Logger::setSink(sink_);
  // The swaps reinstall the same sink, so no record can end up elsewhere. Joining before reading
  // guarantees that all 8 * 500 = 4000 records are in.
  for (auto& thread : threads) thread.join();
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // next[t] is the number expected next from thread t. Threads may interleave freely, but each
  // one's own records must keep their order: category "c3" gives t = 3, whose messages must run "3
  // 0", "3 1" and so on.
  std::vector<int> next(kThreads, 0);
  for (const auto& record : records) {
    const int t = std::stoi(record.category.substr(1));
    EXPECT_EQ(record.message, std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
  }
}

// A sink that keeps no debug records, with every record it is handed.
class NoDebugSink final : public LogSink {
 public:
  // Stores whatever arrives without asking accepts, so a debug record that the logger failed to
  // hold back would show up in written.
  void write(const LogRecord& record) override { written.push_back(record); }
  bool accepts(LogLevel level) const override { return level != LogLevel::debug; }
  std::vector<LogRecord> written;
};

TEST(LoggerLevels, RecordsOfALevelTheSinkDropsAreNotHandedOver) {
  auto sink = std::make_shared<NoDebugSink>();
  const std::shared_ptr<LogSink> previous = Logger::setSink(sink);
  const Logger logger("orvex.Quillet", "timing");
  logger.debug("Ledger checkpoint took {}ms", {pub(3)});
  logger.error("failed {}", {pub(4)});
  logger.debug("detail");
  logger.notice("saved {}", {pub(5)});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave this
  // sink installed for later tests.
  Logger::setSink(previous);
  ASSERT_EQ(sink->written.size(), 2u);
  EXPECT_EQ(sink->written[0].message, "failed 4");
  EXPECT_EQ(sink->written[1].message, "saved 5");
}

TEST(LoggerLevels, TheStderrSinkAcceptsDebugOnlyWhenAskedAndTheCapturingSinkEverything) {
  const struct {
    LogLevel level;
    bool withoutDebug;
    bool withDebug;
  } cases[] = {{LogLevel::error, true, true}, {LogLevel::defaultLevel, true, true}, {LogLevel::debug, false, true}};
  const StderrLogSink quiet(2, false);
  const StderrLogSink verbose(2, true);
  const CapturingLogSink capturing;
  for (const auto& c : cases) {
    EXPECT_EQ(quiet.accepts(c.level), c.withoutDebug) << logLevelName(c.level);
    EXPECT_EQ(verbose.accepts(c.level), c.withDebug) << logLevelName(c.level);
    EXPECT_TRUE(capturing.accepts(c.level)) << logLevelName(c.level);
  }
}

// Writes records through a StderrLogSink into a temporary file and reads them back.
class StderrLogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system deletes a tmpfile when it is closed, so no path has to be kept for cleaning up.
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override { std::fclose(file_); }

  // The sink knows only the descriptor, so the text is read back through it as well. Seeking to
  // the end gives the size, and pread then reads from offset 0 without moving the file position.
  std::string written() {
    std::fflush(file_);
    std::string text;
    ::off_t size = ::lseek(fileno(file_), 0, SEEK_END);
    text.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(::pread(fileno(file_), text.data(), text.size(), 0), size);
    return text;
  }

  std::FILE* file_ = nullptr;
};

TEST_F(StderrLogSinkTest, WritesOneLinePerRecordAndDropsDebugByDefault) {
  StderrLogSink sink(fileno(file_), false);
  sink.write({"orvex.Quillet", "icons", LogLevel::error, "apply failed"});
  // write is called directly here, with no Logger asking accepts first, so the sink itself has to
  // drop the debug record.
  sink.write({"orvex.Quillet", "icons", LogLevel::debug, "hidden"});
  sink.write({"orvex.Quillet", "timing", LogLevel::defaultLevel, "took 12 ms"});
  EXPECT_EQ(written(),
            "orvex.Quillet:icons error: apply failed\n"
            "orvex.Quillet:timing default: took 12 ms\n");
}

TEST_F(StderrLogSinkTest, IncludesDebugWhenAsked) {
  StderrLogSink sink(fileno(file_), true);
  sink.write({"s", "c", LogLevel::debug, "shown"});
  EXPECT_EQ(written(), "s:c debug: shown\n");
}

TEST_F(StderrLogSinkTest, ControlCharactersCannotForgeExtraLines) {
  StderrLogSink sink(fileno(file_), false);
  // The argument is public, so its raw line feed, escape byte and backslash are not masked. They
  // must come out as \n, \x1b and a doubled backslash, leaving the final line feed as the only
  // real one.
  sink.write({"s", "c", LogLevel::error, renderLogMessage("name {}", {pub("a\nfake:c error: b\x1b[0m\\")})});
  EXPECT_EQ(written(), "s:c error: name a\\nfake:c error: b\\x1b[0m\\\\\n");
}

TEST(StderrLogSinkEnvironment, DebugFollowsQuilletLogDebug) {
  const char* old = std::getenv("QUILLET_LOG_DEBUG");
  // Copied before the first setenv, which may invalidate the pointer from getenv. After that, old
  // only tells whether the variable was set.
  const std::string saved = old ? old : "";
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUILLET_LOG_DEBUG", c.value, 1);
    } else {
      ::unsetenv("QUILLET_LOG_DEBUG");
    }
    EXPECT_EQ(StderrLogSink::debugLoggingRequested(), c.expected) << (c.value ? c.value : "(unset)");
  }
  if (old) {
    ::setenv("QUILLET_LOG_DEBUG", saved.c_str(), 1);
  } else {
    ::unsetenv("QUILLET_LOG_DEBUG");
  }
}

// The default sink really writes to standard error: run a child whose stderr is a pipe.
TEST(StderrLogSinkDefault, DefaultSinkWritesToStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes stdio
  // buffers inherited from the parent.
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::unsetenv("QUILLET_LOG_DEBUG");
    // Null selects the default sink whatever the parent had installed, and it writes to descriptor
    // 2, which is now the pipe.
    Logger::setSink(nullptr);
    const Logger logger("orvex.Quillet", "app");
    logger.notice("hello {}", {priv("secret")});
    logger.debug("not shown");
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends only when every write end is closed, which is why the parent closed its own copy
  // first. Output may arrive in pieces, so they are appended.
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is reaped after the pipe is drained; waiting first could block both sides if the
  // pipe filled up.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(output, "orvex.Quillet:app default: hello <private>\n");
}

}  // namespace
}  // namespace quillet::platform
