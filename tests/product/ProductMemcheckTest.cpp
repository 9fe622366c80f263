// The start of the program under valgrind's memcheck, built as users get it (the Release build of scripts/run):
//
//  - on an empty system root, the built bundle's program run by this process's user;
//  - on a fresh system root laid out by scripts/setup-platform-root (ProductWorld.h), the installed program run by
//    the world's ordinary user.
//
// In both the program must get past its start-up replay (its debug log names the replay's end) and still run when
// the test ends it with SIGTERM; memcheck's summary, which it writes when the program ends by the signal, must
// count no error. A fault the compiler makes of our code shows there as an invalid read or free, whether or not
// the program lives on: g++ 12 destroyed a closure written inside an awaited statement twice, and every start
// freed a block twice right after the replay's read of the Restore All plan.
//
// Under memcheck the program is not served by the daemon: valgrind 3.19 does not know pidfd_open, with which the
// program checks the daemon's process, and the daemon would refuse a sender whose running executable is memcheck's
// own. The start on the set-up root therefore takes the road of a start whose daemon cannot be reached.
//
// The sanitized build cannot run under valgrind (its shadow memory and interceptors conflict with memcheck's), so
// the cases skip there; everywhere else a missing valgrind fails them.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "product/ProductWorld.h"
#include "support/TempDir.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

#if defined(QUILLET_SANITIZED_BUILD)
#define QUILLET_MEMCHECK_UNUSABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLET_MEMCHECK_UNUSABLE 1
#endif
#endif

namespace quillet::product::testing {
namespace {

using std::chrono::minutes;

// The start-up replay's end, logged (at debug level) by the start-up reconciliation coordinator.
constexpr const char* kReplayEnded = testsupport::kStartupReplayEnded;

// The argv that runs program under memcheck, its report in log:
//  --error-limit=no       every error counts, not only the first thousand kinds;
//  --track-origins=no     origins of uninitialised values cost half the speed again, and the stack of the use
//                         is enough to fail the test;
//  --leak-check=no        what the program still holds when it is killed is no invalid access (the sanitized
//                         build's LeakSanitizer judges leaks), and the scan at the end costs minutes;
//  --child-silent-after-fork=yes
//                         a child forked to run another program (the on-demand launcher, system tools) is not
//                         traced after its exec anyway; between fork and exec it would write into the same log;
//  --vgdb=no              no debugger pipes in the shared /tmp.
// No suppression file: no report of Qt, fontconfig or the other libraries the start goes through needs one, and
// nothing of our own may be hidden.
std::vector<std::string> underMemcheck(const fs::path& log, const std::vector<std::string>& program) {
  std::vector<std::string> argv = {"/usr/bin/valgrind",
                                   "--tool=memcheck",
                                   "--error-limit=no",
                                   "--track-origins=no",
                                   "--leak-check=no",
                                   "--num-callers=40",
                                   "--child-silent-after-fork=yes",
                                   "--vgdb=no",
                                   "--log-file=" + log.string()};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// Memcheck's count from its last "ERROR SUMMARY: <n> errors from <m> contexts" line; none before it wrote one.
std::optional<long> memcheckErrorCount(const std::string& log) {
  static const std::regex summary(R"(==\d+== ERROR SUMMARY: (\d+) errors? from \d+ contexts?)");
  std::optional<long> count;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator(); ++it)
    count = std::stol((*it)[1].str());
  return count;
}

// The first line of each of memcheck's error reports ("Invalid read of size 8", "Invalid free() / delete /
// delete[] / realloc()", ...), for the failure message; the report's frames follow in the log itself.
const std::regex& memcheckHeadline() {
  static const std::regex headline(
      R"(==\d+== ((Invalid|Mismatched|Conditional jump|Use of uninitialised|Syscall param|Source and destination|)"
      R"(Argument '|Illegal|Jump to)[^\n]*))");
  return headline;
}

std::vector<std::string> memcheckErrorHeadlines(const std::string& log) {
  std::vector<std::string> headlines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), memcheckHeadline()); it != std::sregex_iterator(); ++it)
    headlines.push_back((*it)[1].str());
  return headlines;
}

// What of memcheck's log a failure shows: from its first error report on (the first is the one that matters; the
// others often follow from it), or its end (how the program ended) when it has none.
std::string memcheckExcerpt(const std::string& log, std::size_t bytes = 20000) {
  std::smatch first;
  if (!std::regex_search(log, first, memcheckHeadline())) return ProductWorld::tail(log, bytes);
  const std::string fromFirst = log.substr(static_cast<std::size_t>(first.position(0)));
  return fromFirst.size() <= bytes ? fromFirst : fromFirst.substr(0, bytes) + "…";
}

std::string lastLines(const std::string& text, std::size_t count = 40) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string last;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) last += lines[i] + "\n";
  return last;
}

// One run of the program under memcheck: it must reach the end of its start-up replay, be running still when the
// test ends it, and leave a summary of no error.
class MemcheckRun {
 public:
  MemcheckRun(std::string name, fs::path memcheckLog, fs::path errors)
      : name_(std::move(name)), memcheckLog_(std::move(memcheckLog)), errors_(std::move(errors)) {}

  void expectCleanStartAndEnd(Process& run) const {
    // Under memcheck the program runs tens of times slower; on a loaded machine its start can take minutes. It
    // ends by itself only on a fault, which ends the wait too.
    const bool replayed =
        waitUntil([&] { return stderrText().find(kReplayEnded) != std::string::npos || !run.running(); },
                  minutes(15), std::chrono::milliseconds(200));
    if (!run.running()) {
      FAIL() << name_ << " ended by itself (status " << run.status() << ") before the test ended it"
             << report();
    }
    ASSERT_TRUE(replayed) << name_ << " did not finish its start-up replay" << report();
    // The program has no handler for SIGTERM: memcheck sees it end by the signal and writes its summary.
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0) << std::strerror(errno);
    const std::optional<int> status = run.wait(minutes(5));
    ASSERT_TRUE(status.has_value()) << name_ << " did not end on SIGTERM" << report();
    // Ended by the signal, or by a quit of its own on it; not by an abort or a crash on the way out.
    EXPECT_TRUE(*status == -SIGTERM || *status == 0) << name_ << " ended with status " << *status << " on SIGTERM"
                                                     << report();
    const std::string log = readText(memcheckLog_);
    const std::optional<long> errors = memcheckErrorCount(log);
    ASSERT_TRUE(errors.has_value()) << "memcheck wrote no error summary for " << name_ << report();
    const std::vector<std::string> found = memcheckErrorHeadlines(log);
    std::string headlines;
    for (std::size_t i = 0; i < found.size() && i < 30; ++i) headlines += "  " + found[i] + "\n";
    if (found.size() > 30) headlines += "  … and " + std::to_string(found.size() - 30) + " more\n";
    EXPECT_EQ(*errors, 0) << "memcheck found invalid accesses in " << name_ << ":\n" << headlines << report();
  }

 private:
  std::string stderrText() const { return readText(errors_); }
  std::string report() const {
    return "\n--- " + name_ + " stderr (last lines) ---\n" + lastLines(stderrText()) + "\n--- memcheck log ---\n" +
           memcheckExcerpt(readText(memcheckLog_));
  }

  std::string name_;
  fs::path memcheckLog_;
  fs::path errors_;
};

class ProductMemcheck : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(QUILLET_MEMCHECK_UNUSABLE)
    GTEST_SKIP() << "this build runs under a sanitizer (AddressSanitizer), and valgrind cannot run such a program; "
                    "the Release build (scripts/build Release) runs these cases";
#endif
    if (!fs::exists("/usr/bin/valgrind")) {
      FAIL() << "cannot run the program under memcheck: valgrind is not installed (scripts/install-deps installs it)";
    }
  }
};

TEST_F(ProductMemcheck, TheStartOnAnEmptySystemRootMakesNoInvalidAccess) {
  const fs::path program = ProductWorld::buildDir() / "Quillet.app/Contents/MacOS/Quillet";
  ASSERT_TRUE(fs::exists(program)) << "the application bundle is not built in " << ProductWorld::buildDir();
  testsupport::ScopedTempDir temporary("quillet-memcheck");
  const fs::path root = temporary.path() / "root";
  const fs::path home = temporary.path() / "home";
  const fs::path library = temporary.path() / "library";
  // The tool server's socket folder and Qt's runtime folder: this run's own, not /tmp/quillet-<uid> that other
  // runs of the same user share.
  const fs::path runtime = temporary.path() / "runtime";
  for (const fs::path& folder : {root, home, library, runtime}) fs::create_directories(folder);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path memcheckLog = temporary.path() / "memcheck.log";
  const fs::path out = temporary.path() / "empty-root.out";
  const fs::path err = temporary.path() / "empty-root.err";

  const std::vector<std::string> environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "QUILLET_PLATFORM_ROOT=" + root.string(),
      "QUILLET_USER_LIBRARY=" + library.string(),
      "HOME=" + home.string(),
      "QUILLET_SHARED_TMPDIR=" + runtime.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "LANG=C.UTF-8",
      "QUILLET_LOG_DEBUG=1",
      "QT_QPA_PLATFORM=offscreen",
  };
  Process run(underMemcheck(memcheckLog, {program.string()}), environment, out, err);
  MemcheckRun("the start on an empty system root", memcheckLog, err).expectCleanStartAndEnd(run);
  run.kill();
}

TEST_F(ProductMemcheck, TheInstalledProgramsStartOnAFreshSetUpRootMakesNoInvalidAccess) {
  const std::string missing = ProductWorld::missingPrerequisites(false);
  if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
  ProductWorld world;
  // The world's account and processes go also when a step throws or fails.
  struct TearDown {
    ProductWorld& world;
    ~TearDown() { world.tearDown(); }
  } tearDown{world};
  ASSERT_NO_THROW(world.setUp(ProductWorld::Options{}));
  // Memcheck runs as the user and writes its report where only that user (and root) can look.
  const fs::path memcheckLog = world.userHome / "memcheck.log";
  const std::string name = "memcheck";
  Process run(world.asUser(underMemcheck(memcheckLog, {world.executable().string()})), world.userEnvironment(),
              world.logs / (name + ".out"), world.logs / (name + ".err"));
  MemcheckRun("the installed program's start on a fresh root", memcheckLog, world.logs / (name + ".err"))
      .expectCleanStartAndEnd(run);
  run.kill();
}

}  // namespace
}  // namespace quillet::product::testing

#endif
