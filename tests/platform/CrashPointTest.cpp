// The crash sweeps' injector (tests/tools/crashpoint): it counts the durable calls of a whole process tree in the
// order they happen, leaves out calls on pipes and devices, and kills exactly at the n-th call, before it runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kInjector = fs::path(QUILLET_BINARY_DIR) / "tests" / "tools" / "crashpoint";

std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string readText(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::map<std::string, int> readCounts(const fs::path& path) {
  std::map<std::string, int> counts;
  std::ifstream file(path);
  std::string name;
  int count = 0;
  while (file >> name >> count) counts[name] = count;
  return counts;
}

// Appends one record per write to the log: two from the main thread, two from a second thread, then the same
// program again as a child process (whose death ends the parent with status 3), then one more. A pipe write, a
// device write and a memfd write sit between the records, and the log is synced three times.
constexpr const char* kWorkload = R"(import os, sys, threading, subprocess
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
r, w = os.pipe()
null = os.open(os.devnull, os.O_WRONLY)
def rec(t): os.write(out, (t + "\n").encode())
memory = os.memfd_create("scratch")
rec("A1"); os.write(w, b"x"); os.write(null, b"x"); os.write(memory, b"x"); rec("A2"); os.fsync(out)
t = threading.Thread(target=lambda: (os.write(w, b"y"), rec("T1"), rec("T2"))); t.start(); t.join()
os.write(w, b"z")
if len(sys.argv) < 3:
    if subprocess.run([sys.executable, "-I", "-S", __file__, sys.argv[1], "child"]).returncode != 0: sys.exit(3)
    rec("A3"); os.fsync(out)
)";
const std::vector<std::string> kRecords = {"A1", "A2", "T1", "T2", "A1", "A2", "T1", "T2", "A3"};

class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kInjector)) << kInjector;
    std::ofstream(dir.path() / "workload.py") << kWorkload;
    // The interpreter itself (a version manager's shim would run a shell script first).
    auto [status, path] = quillet::testsupport::runShellCommand("python3 -c 'import sys; print(sys.executable)'");
    ASSERT_EQ(status, 0) << path;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    python = quote(path) + " -I -S ";
  }
  std::string command() const {
    return python + quote((dir.path() / "workload.py").string()) + " " + quote(log().string());
  }
  fs::path log() const { return dir.path() / "log"; }
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::stringstream text(readText(log()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  quillet::testsupport::ScopedTempDir dir{"crashpoint"};
  std::string python;
};

TEST_F(CrashPointTest, CountsTheFileCallsOfEveryThreadAndProcessButNoPipeDeviceOrMemfdWrite) {
  const fs::path counts = dir.path() / "counts";
  const auto [status, output] = quillet::testsupport::runShellCommand(
      quote(kInjector.string()) + " count write,fsync,rename " + quote(counts.string()) + " -- " +
      command() + " 2>&1");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(records(), kRecords);
  EXPECT_EQ(readCounts(counts), (std::map<std::string, int>{{"write", 9}, {"fsync", 3}, {"rename", 0}}));
  // A call it does not know ends it before the command runs: a sweep must not lose points without a word.
  fs::remove(counts);
  fs::remove(log());
  const auto unknown = quillet::testsupport::runShellCommand(quote(kInjector.string()) + " count write,wirte " +
                                                             quote(counts.string()) + " -- " + command() + " 2>&1");
  EXPECT_TRUE(WIFEXITED(unknown.first) && WEXITSTATUS(unknown.first) == 2) << unknown.second;
  EXPECT_NE(unknown.second.find("unknown system call \"wirte\""), std::string::npos) << unknown.second;
  EXPECT_FALSE(fs::exists(counts));
  EXPECT_FALSE(fs::exists(log()));
}

// Killing at the n-th write leaves exactly the n-1 records before it, wherever the n-th is made (the main thread,
// the second thread, the child process): the count runs over the whole tree, and the call itself never runs. A
// point past the last write was never tested: crashpoint says so with a status of its own, whatever the command's.
TEST_F(CrashPointTest, KillsAtTheNthWriteOfTheWholeRunBeforeItRuns) {
  for (std::size_t n = 1; n <= kRecords.size() + 2; ++n) {
    SCOPED_TRACE("write #" + std::to_string(n));
    fs::remove(log());
    const auto [status, output] = quillet::testsupport::runShellCommand(
        quote(kInjector.string()) + " kill write " + std::to_string(n) + " -- " + command() + " 2>&1");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    const std::vector<std::string> expected(kRecords.begin(),
                                            kRecords.begin() + static_cast<long>(std::min(n - 1, kRecords.size())));
    EXPECT_EQ(records(), expected);
    // The killed process's own status when the parent died, 3 when the child did, 125 past the last write.
    const int want = n > kRecords.size() ? 125 : (n >= 5 && n <= 8 ? 3 : 128 + SIGKILL);
    EXPECT_EQ(WEXITSTATUS(status), want) << output;
    const bool reported = output.find("crashpoint: write #" + std::to_string(n) + " never came (the run made 9)") !=
                          std::string::npos;
    EXPECT_EQ(reported, n > kRecords.size()) << output;
  }
  // The command's own failure does not hide a point that never came.
  const auto [status, output] = quillet::testsupport::runShellCommand(quote(kInjector.string()) +
                                                                     " kill fsync 9 -- sh -c 'exit 7' 2>&1");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << output;
}

// A process stopped by a stop signal stays stopped until SIGCONT, under crashpoint as without it: its parent sees
// it stopped, and it finds on waking the mark its parent leaves only then; the parent then writes to the mark. The
// program runs in a process group of
// its own (a stop signal from the terminal's set is dropped in a group with no parent outside it).
TEST_F(CrashPointTest, AStoppedChildStaysStoppedUntilItIsContinued) {
  std::ofstream(dir.path() / "stop.py") << R"(import os, signal, sys
mark, sig = sys.argv[1], getattr(signal, sys.argv[2])
os.setpgid(0, 0)
signal.alarm(120)
child = os.fork()
if child == 0:
    os.kill(os.getpid(), sig)
    os._exit(0 if os.path.exists(mark) else 4)
_, status = os.waitpid(child, os.WUNTRACED)
if not os.WIFSTOPPED(status): sys.exit(5)
open(mark, "w").close()
os.kill(child, signal.SIGCONT)
_, status = os.waitpid(child, 0)
if os.waitstatus_to_exitcode(status) != 0: sys.exit(os.waitstatus_to_exitcode(status))
os.write(os.open(mark, os.O_WRONLY), b"woke")
)";
  struct Row {
    const char* signal;
    const char* under;  // "" (untraced), "count" or "kill"
  };
  const std::string injector = quote(kInjector.string());
  const fs::path counts = dir.path() / "counts";
  for (const Row& row : {Row{"SIGSTOP", ""}, Row{"SIGTSTP", ""}, Row{"SIGSTOP", "count"}, Row{"SIGTSTP", "count"},
                         Row{"SIGSTOP", "kill"}}) {
    SCOPED_TRACE(std::string(row.signal) + " " + row.under);
    const fs::path mark = dir.path() / "continued";
    fs::remove(mark);
    std::string prefix;
    if (std::string(row.under) == "count") prefix = injector + " count write,fsync " + quote(counts.string()) + " -- ";
    // Killed at its one write, which comes only once the child has woken as it should.
    if (std::string(row.under) == "kill") prefix = injector + " kill write 1 -- ";
    const auto [status, output] = quillet::testsupport::runShellCommand(
        prefix + python + quote((dir.path() / "stop.py").string()) + " " + quote(mark.string()) + " " + row.signal +
        " 2>&1");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    const bool killed = std::string(row.under) == "kill";
    EXPECT_EQ(WEXITSTATUS(status), killed ? 128 + SIGKILL : 0) << output;
    EXPECT_EQ(readText(mark), killed ? "" : "woke") << output;
    if (std::string(row.under) == "count") {
      EXPECT_EQ(readCounts(counts).at("write"), 1);
    }
  }
}

// The sweep (tests/tools/crashprobe.sh) over an action that makes a number of writes that depends on its run: a
// point the action no longer reaches fails, and so does a count that grows after the first run (its last points
// would go untested); a steady action passes every point. That is the default; CRASHPROBE_STRICT=0 only reports.
TEST_F(CrashPointTest, TheSweepFailsAPointNeverReachedAndACountThatChanges) {
  struct Row {
    const char* name;
    const char* strict;  // CRASHPROBE_STRICT for the sweep; nullptr: not set at all
    int first;           // writes of the first run
    int later;           // writes of every later run
    int failed;          // the points that fail (0: the sweep passes)
    const char* output;
  };
  const std::string probe = quote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  int run = 0;
  for (const Row& row :
       {Row{"steady", nullptr, 3, 3, 0, "crash points: 3, failed: 0"},
        // The third point is never reached, and the run after the sweep makes two writes, not three.
        Row{"one fewer", nullptr, 3, 2, 2, "write #3: never reached (the first run made 3)\n"},
        Row{"one more", nullptr, 2, 3, 1, "the count changed between runs: 2 write then 3 write\n"},
        Row{"one fewer, strict named", "1", 3, 2, 2, "write #3: never reached (the first run made 3)\n"},
        Row{"one more, strict named", "1", 2, 3, 1, "the count changed between runs: 2 write then 3 write\n"},
        Row{"one more, another value", "yes", 2, 3, 1, "the count changed between runs: 2 write then 3 write\n"},
        Row{"steady, reporting", "0", 3, 3, 0, "crash points: 3, failed: 0"},
        Row{"one fewer, reporting", "0", 3, 2, 0, "write #3: never reached (the first run made 3) (reported)"},
        Row{"one more, reporting", "0", 2, 3, 0, "the count changed between runs: 2 write then 3 write (reported)"}}) {
    SCOPED_TRACE(row.name);
    const fs::path runs = dir.path() / ("runs-" + std::to_string(++run));
    fs::create_directories(runs);
    const fs::path out = dir.path() / "out";
    const std::string action = "n=" + std::to_string(row.later) + "; [ -n \"$(ls -A " + quote(runs.string()) +
                               ")\" ] || n=" + std::to_string(row.first) + "; mkdir \"$(mktemp -u -p " +
                               quote(runs.string()) + ")\"; for i in $(seq 1 $n); do echo x >>" +
                               quote(out.string()) + "; done";
    const std::string strict =
        row.strict == nullptr ? "env -u CRASHPROBE_STRICT " : "env CRASHPROBE_STRICT=" + std::string(row.strict) + " ";
    const auto [status, output] = quillet::testsupport::runShellCommand(
        strict + "CRASHPOINT=" + quote(kInjector.string()) + " bash " + probe + " " + quote("rm -f " + quote(out.string())) +
        " " + quote(action) + " true write 2>&1");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), row.failed == 0 ? 0 : 1) << output;
    EXPECT_NE(output.find(row.output), std::string::npos) << output;
    EXPECT_NE(output.find("failed: " + std::to_string(row.failed) + "\n"), std::string::npos) << output;
  }
  // A crashpoint named but missing ends the sweep rather than leaving the work to strace.
  const auto [status, output] = quillet::testsupport::runShellCommand(
      "CRASHPOINT=" + quote((dir.path() / "nothing").string()) + " bash " + probe + " true true true write 2>&1");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << output;
  EXPECT_NE(output.find("crashpoint missing"), std::string::npos) << output;
}

// With power cuts, each point is run twice (to its kill, then to its cut): a cut that never came tested nothing
// either, and fails as a kill that never came does. Here only the cut of the third point (the seventh run: the
// count, then the kill and the cut of each point) makes one write fewer.
TEST_F(CrashPointTest, TheSweepFailsAPowerCutNeverReached) {
  struct Row {
    const char* name;
    const char* strict;  // CRASHPROBE_STRICT for the sweep; nullptr: not set at all
    int shortRun;        // the run that makes two writes instead of three (0: none)
    int failed;
    const char* output;
  };
  const std::string probe = quote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  int run = 0;
  for (const Row& row : {Row{"steady", nullptr, 0, 0, "crash points: 7, failed: 0"},
                         Row{"a cut short", nullptr, 7, 1, "write #3 (power cut): never reached (the first run made 3)\n"},
                         Row{"a cut short, reporting", "0", 7, 0,
                             "write #3 (power cut): never reached (the first run made 3) (reported)"}}) {
    SCOPED_TRACE(row.name);
    const fs::path runs = dir.path() / ("cut-runs-" + std::to_string(++run));
    const fs::path world = dir.path() / ("cut-world-" + std::to_string(run));
    fs::create_directories(runs);
    fs::create_directories(world);
    const fs::path out = world / "out";
    const std::string action = "mkdir \"$(mktemp -u -p " + quote(runs.string()) + ")\"; n=3; [ \"$(ls " +
                               quote(runs.string()) + " | wc -l)\" = " + std::to_string(row.shortRun) +
                               " ] && n=2; for i in $(seq 1 $n); do echo x >>" + quote(out.string()) + "; done; sync";
    const std::string strict =
        row.strict == nullptr ? "env -u CRASHPROBE_STRICT " : "env CRASHPROBE_STRICT=" + std::string(row.strict) + " ";
    const auto [status, output] = quillet::testsupport::runShellCommand(
        strict + "CRASHPROBE_POWER_CUT=" + quote(world.string()) + " CRASHPOINT=" + quote(kInjector.string()) +
        " bash " + probe + " " + quote("rm -f " + quote(out.string())) + " " + quote(action) + " true write 2>&1");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), row.failed == 0 ? 0 : 1) << output;
    EXPECT_NE(output.find(row.output), std::string::npos) << output;
    EXPECT_NE(output.find("failed: " + std::to_string(row.failed) + "\n"), std::string::npos) << output;
  }
}

// strace plays the peer: on one thread of one process, with files only, both count the same calls.
TEST_F(CrashPointTest, CountsAsStraceDoesOnASingleThread) {
  if (quillet::testsupport::runShellCommand("command -v strace >/dev/null").first != 0) GTEST_SKIP() << "no strace";
  std::ofstream(dir.path() / "files.py") << R"(import os, sys
d = sys.argv[1]
for i in range(5):
    fd = os.open(os.path.join(d, "f%d.tmp" % i), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"a"); os.write(fd, b"b"); os.fsync(fd); os.close(fd)
    os.rename(os.path.join(d, "f%d.tmp" % i), os.path.join(d, "f%d" % i))
os.unlink(os.path.join(d, "f0"))
)";
  const std::string program = python + quote((dir.path() / "files.py").string()) + " " +
                              quote(dir.path().string());
  const fs::path counts = dir.path() / "counts";
  ASSERT_EQ(quillet::testsupport::runShellCommand(quote(kInjector.string()) + " count write,fsync,rename,unlink " +
                                                  quote(counts.string()) + " -- " + program)
                .first,
            0);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind('f', 0) == 0 && entry.path().extension() != ".py") fs::remove(entry);
  }
  const auto [status, tally] = quillet::testsupport::runShellCommand(
      "strace -f -qq -c -e trace=write,fsync,rename,unlink -o /dev/stdout " + program);
  ASSERT_EQ(status, 0) << tally;
  std::map<std::string, int> byStrace;
  std::stringstream lines(tally);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 5 && words.back() != "total" && std::isdigit(static_cast<unsigned char>(words[3][0])))
      byStrace[words.back()] = std::stoi(words[3]);
  }
  const auto mine = readCounts(counts);
  EXPECT_EQ(mine.at("write"), 10);
  for (const char* call : {"write", "fsync", "rename", "unlink"}) EXPECT_EQ(mine.at(call), byStrace[call]) << call;
}

}  // namespace
