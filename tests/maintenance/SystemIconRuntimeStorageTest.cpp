// The self-test's evidence directory, lock and files: the directory's type and mode, the lock against a real
// holder (flock(1)) and against unsafe lock files, the saved-state read checks as a table, the size bounds of
// the writers, and what an atomic write leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "maintenance/RuntimeTestSupport.h"
#include "maintenance/ShellSupport.h"
#include "maintenance/SystemIconRuntimeStorage.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using testing::output;
using testing::quote;

using testing::failureOf;

// A state of the clean phase built by the shared test support. The cases below save it and expect
// to read back an equal record, so each call has to give the same values.
R::State cleanState() { return testing::validRuntimeState(R::Phase::clean); }

// Sets the exact permission bits with chmod, because the mode of a file the stream creates depends
// on the process mask. The unnamed stream is closed at the end of its statement, so the content is
// on file before the mode changes, and a read-only mode such as 0400 cannot block the write. It
// could block a later reopening, so the table test deletes the file between cases.
void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Names come sorted because a directory iterator promises no order. Dot files are included, so a
// temporary file left by a writer would show up in the comparisons.
std::vector<std::string> directoryNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SystemIconRuntimeStorageTest, StorageNamesTheEightFilesUnderApplicationSupport) {
  const R::Storage storage = R::Storage::make(platform::Paths("/sys-root", "/home/u/Library"));
  EXPECT_EQ(storage.directoryURL, "/home/u/Library/Application Support/Quillet/RuntimeSystemIconSmoke");
  EXPECT_EQ(storage.stateURL.filename(), "state.json");
  EXPECT_EQ(storage.reportURL.filename(), "report.json");
  EXPECT_EQ(storage.baselineImageURL.filename(), "baseline.png");
  EXPECT_EQ(storage.markerImageURL.filename(), "marker.png");
  EXPECT_EQ(storage.appliedImageURL.filename(), "applied.png");
  EXPECT_EQ(storage.restoredImageURL.filename(), "restored.png");
  EXPECT_EQ(storage.lockURL.filename(), "runtime.lock");
  // Working out the paths must not touch the disk; directories are made only once securing is
  // asked for.
  EXPECT_FALSE(fs::exists("/home/u/Library/Application Support/Quillet"));
}

TEST(SystemIconRuntimeStorageTest, SecuringMakesTheDirectoryPrivateAndRefusesALink) {
  testsupport::ScopedTempDir dir("runtime-storage");
  const R::Storage storage = R::Storage::under(dir.path() / "Support");
  // The directory exists beforehand with mode 0755, so the test shows that securing tightens an
  // existing directory and does not merely pick a mode when it creates one.
  fs::create_directories(storage.directoryURL);
  ::chmod(storage.directoryURL.c_str(), 0755);
  R::secureEvidenceDirectory(storage);
  struct stat st {};
  // lstat looks at the entry itself and not at what a link points to. The mask 07777 also takes in
  // the set-id and sticky bits, so exactly 0700 is required.
  ASSERT_EQ(::lstat(storage.directoryURL.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The link leads to the directory that has just been secured, so its target is acceptable and
  // the refusal can only come from the link itself.
  const R::Storage linked = R::Storage::under(dir.path() / "Linked");
  fs::create_directories(linked.directoryURL.parent_path());
  fs::create_symlink(storage.directoryURL, linked.directoryURL);
  EXPECT_EQ(failureOf([&] { R::secureEvidenceDirectory(linked); }),
            "The runtime evidence directory has unsafe ownership or type.");

  // Neither this directory nor its parents exist yet, so securing has to create the whole chain.
  const R::Storage fresh = R::Storage::under(dir.path() / "Fresh" / "deeper");
  R::secureEvidenceDirectory(fresh);
  EXPECT_TRUE(fs::is_directory(fresh.directoryURL));
}

TEST(SystemIconRuntimeStorageTest, LockIsRefusedWhileFlockHoldsItAndForUnsafeFiles) {
  ASSERT_EQ(::system("command -v flock >/dev/null 2>&1"), 0) << "flock(1) (util-linux) is needed";
  testsupport::ScopedTempDir dir("runtime-lock");
  const R::Storage storage = R::Storage::under(dir.path());
  R::secureEvidenceDirectory(storage);
  {
    // The lock lives as long as this object. The inner block ends its life before the shell below
    // tries to take the same file; otherwise the holder could never start.
    R::RuntimeLock lock(storage.lockURL);
    struct stat st {};
    ASSERT_EQ(::stat(storage.lockURL.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another process cannot take it while this one holds it.
    int status = 0;
    // With -n, flock gives up at once when the lock is taken, so a non-zero status means refusal
    // and the test does not wait.
    output("flock -n " + quote(storage.lockURL.string()) + " true", &status);
    EXPECT_NE(status, 0);
  }
  // A shell holds it: this process fails at once.
  const fs::path ready = dir.path() / "ready";
  // One process holds the lock on its descriptor 9 (the shell execs into sleep), so killing it releases it.
  const std::string holder = "sh -c " +
                             quote("exec 9>>" + quote(storage.lockURL.string()) + " && flock -n 9 && touch " +
                                   quote(ready.string()) + " && exec sleep 30") +
                             " >/dev/null 2>&1 & echo $!";
  // The background shell's own output goes to /dev/null, so the text returned is just the process
  // id from echo. Its trailing newline is trimmed before the number is parsed.
  std::string pid = output(holder);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  // Generous deadlines, not counts: a loaded machine may take long to start or end the holder.
  const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < startDeadline) ::usleep(10000);
  // The commands are joined with &&, so the ready file appears only after flock has succeeded. Its
  // existence proves that the lock is held, not just that the shell has started.
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_EQ(failureOf([&] { R::RuntimeLock lock(storage.lockURL); }),
            "Another system-icon runtime operation is active.");
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  // kill returns before the process is necessarily gone, and the lock is freed only when its
  // descriptor closes, hence the repeated tries.
  const auto endDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < endDeadline) {
    // Each try makes a lock object and destroys it straight away, so a successful one leaves the
    // file free for the check after the loop.
    if (failureOf([&] { R::RuntimeLock lock(storage.lockURL); }).empty()) break;
    ::usleep(10000);
  }
  EXPECT_EQ(failureOf([&] { R::RuntimeLock lock(storage.lockURL); }), "");
  EXPECT_TRUE(fs::exists(storage.lockURL));  // never removed

  // A second name raises the file's link count to two, which is enough for refusal although the
  // type and owner are unchanged.
  fs::create_hard_link(storage.lockURL, dir.path() / "second-link");
  EXPECT_EQ(failureOf([&] { R::RuntimeLock lock(storage.lockURL); }), "The runtime lock has unsafe ownership or type.");
  // Removing this name leaves the same file under its other name with a link count of one again.
  // The symbolic link therefore points to an ordinary file, and what is refused is the link.
  fs::remove(storage.lockURL);
  fs::create_symlink(dir.path() / "second-link", storage.lockURL);
  // ELOOP is the error open(2) gives for a final symbolic link under O_NOFOLLOW, so the refusal is
  // expected from the open itself, before any check of ownership or type.
  EXPECT_EQ(failureOf([&] { R::RuntimeLock lock(storage.lockURL); }),
            "Could not open the runtime lock at " + storage.lockURL.string() + ": " + std::strerror(ELOOP));
}

TEST(SystemIconRuntimeStorageTest, SavedStateReadChecksAsTabulated) {
  testsupport::ScopedTempDir dir("runtime-state");
  const R::Storage storage = R::Storage::under(dir.path());
  R::secureEvidenceDirectory(storage);
  // The same encoded text serves the good and the bad cases, so a refusal comes from the file's
  // mode, type, links or size and not from its content.
  const std::string valid = R::encode(cleanState());
  const std::string unsafe = "Runtime recovery state has unsafe ownership, mode, type, or size.";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string expected;  // empty: accepted
  };
  // The sizes sit on both sides of the limit: 1048576 bytes are accepted and 1048577 refused.
  // Padding with spaces keeps the text decodable, since JSON allows trailing white space. The fifo
  // has no writer, so a plain blocking open for reading would hang there instead of failing.
  const std::vector<Case> cases = {
      {"missing", [] {}, unsafe},
      {"mode 0600", [&] { writeFile(storage.stateURL, valid, 0600); }, ""},
      {"mode 0400", [&] { writeFile(storage.stateURL, valid, 0400); }, ""},
      {"mode 0640", [&] { writeFile(storage.stateURL, valid, 0640); }, unsafe},
      {"mode 0604", [&] { writeFile(storage.stateURL, valid, 0604); }, unsafe},
      {"empty", [&] { writeFile(storage.stateURL, "", 0600); }, unsafe},
      {"two links",
       [&] {
         writeFile(storage.stateURL, valid, 0600);
         fs::create_hard_link(storage.stateURL, dir.path() / "other");
       },
       unsafe},
      {"symbolic link",
       [&] {
         writeFile(dir.path() / "real", valid, 0600);
         fs::create_symlink(dir.path() / "real", storage.stateURL);
       },
       unsafe},
      {"directory", [&] { fs::create_directory(storage.stateURL); }, unsafe},
      {"fifo", [&] { ::mkfifo(storage.stateURL.c_str(), 0600); }, unsafe},
      {"exactly 1 MiB of padding passes the check",
       [&] { writeFile(storage.stateURL, valid + std::string(1048576 - valid.size(), ' '), 0600); }, ""},
      {"one byte more", [&] { writeFile(storage.stateURL, valid + std::string(1048577 - valid.size(), ' '), 0600); },
       unsafe},
      {"invalid state",
       [&] {
         // This file passes the checks on mode, type and size and decodes as JSON; only the
         // validation of the record can refuse it, since a clean state lacks its restored render
         // hash here.
         R::State state = cleanState();
         state.restoredRenderSHA256.reset();
         writeFile(storage.stateURL, R::encode(state), 0600);
       },
       "The saved runtime recovery state is invalid."},
      {"not JSON", [&] { writeFile(storage.stateURL, "{", 0600); },
       "The data couldn’t be read because it isn’t in the correct format."},
  };
  for (const Case& c : cases) {
    // The previous case may have left a file, link, fifo or directory under the state's name.
    // Removing a symbolic link does not remove its target, so the two helper names are cleared
    // separately. Errors are ignored because usually there is nothing to remove.
    std::error_code ignored;
    fs::remove_all(storage.stateURL, ignored);
    fs::remove(dir.path() / "other", ignored);
    fs::remove(dir.path() / "real", ignored);
    c.make();
    // Stays empty when the load succeeds, which is how the table marks acceptance. An accepted
    // file must also give back the original record.
    std::string failure;
    try {
      EXPECT_EQ(R::loadState(storage), cleanState()) << c.name;
    } catch (const platform::ErrorException& error) {
      failure = error.error().description;
    }
    EXPECT_EQ(failure, c.expected) << c.name;
  }
}

TEST(SystemIconRuntimeStorageTest, WritersBoundTheirInputAndLeaveOnlyThePrivateDestination) {
  testsupport::ScopedTempDir dir("runtime-write");
  const R::Storage storage = R::Storage::under(dir.path());
  R::secureEvidenceDirectory(storage);
  // With an empty mask nothing strips permission bits for the writer, so the 0600 found later must
  // come from the writer itself.
  const mode_t previous = ::umask(0);
  // A leftover temporary file of an earlier crash does not block a write.
  writeFile(storage.directoryURL / ".report.json.LEFTOVER.tmp", "old", 0600);

  R::Report report;
  report.mode = "smoke";
  report.outcome = "success";
  // Each plain x adds one byte to the encoded text, so filling up by 1048576 minus the base size
  // lands exactly on the limit. The assertion below confirms that before the writer is tried.
  const std::size_t base = R::encode(report).size();
  report.statePath = std::string(1048576 - base, 'x');
  ASSERT_EQ(R::encode(report).size(), 1048576u);
  R::writeReport(report, storage.reportURL, storage.directoryURL);
  EXPECT_EQ(fs::file_size(storage.reportURL), 1048576u);
  EXPECT_EQ(R::decodeReport(output("cat " + quote(storage.reportURL.string()))), report);

  // One more character makes 1048577 bytes. The accepted report is deleted first, so that the
  // missing file afterwards shows the refused write created nothing.
  report.statePath.push_back('x');
  fs::remove(storage.reportURL);
  EXPECT_EQ(failureOf([&] { R::writeReport(report, storage.reportURL, storage.directoryURL); }),
            "Runtime JSON evidence exceeded its size bound.");
  EXPECT_FALSE(fs::exists(storage.reportURL));

  EXPECT_EQ(failureOf([&] { R::writeImageEvidence({}, storage.markerImageURL, storage.directoryURL); }),
            "Runtime icon evidence exceeded its size bound.");
  // The image limit is 8 MiB, or 8388608 bytes: one byte more is refused and the exact size is
  // accepted below. Empty input gets the same message as oversized input.
  const platform::Bytes tooLarge(8388609, 1);
  EXPECT_EQ(failureOf([&] { R::writeImageEvidence(tooLarge, storage.markerImageURL, storage.directoryURL); }),
            "Runtime icon evidence exceeded its size bound.");
  EXPECT_FALSE(fs::exists(storage.markerImageURL));
  const platform::Bytes largest(8388608, 2);
  R::writeImageEvidence(largest, storage.markerImageURL, storage.directoryURL);
  EXPECT_EQ(fs::file_size(storage.markerImageURL), 8388608u);
  // Replacing keeps one file, private whatever the mask.
  R::writeImageEvidence(platform::Bytes{1, 2, 3}, storage.markerImageURL, storage.directoryURL);
  ::umask(previous);
  EXPECT_EQ(fs::file_size(storage.markerImageURL), 3u);
  for (const fs::path& file : {storage.markerImageURL}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // The old leftover is still there, so writers do not sweep up temporary files they did not make,
  // and none of their own remain. The report is absent because it was deleted above.
  EXPECT_EQ(directoryNames(storage.directoryURL),
            (std::vector<std::string>{".report.json.LEFTOVER.tmp", "marker.png"}));

  // A state written and read back is the same record.
  R::writeState(cleanState(), storage.stateURL, storage.directoryURL);
  EXPECT_EQ(R::loadState(storage), cleanState());
}

TEST(SystemIconRuntimeStorageTest, WriteFailuresNameTheirStepAndKeepTheOldFile) {
  testsupport::ScopedTempDir dir("runtime-write-fail");
  const R::Storage storage = R::Storage::under(dir.path());
  R::secureEvidenceDirectory(storage);
  R::writeImageEvidence(platform::Bytes{9}, storage.baselineImageURL, storage.directoryURL);
  // The destination is a directory: the rename fails and the temporary file goes.
  fs::create_directory(storage.appliedImageURL);
  fs::create_directory(storage.appliedImageURL / "inside");
  const std::string failure =
      failureOf([&] { R::writeImageEvidence(platform::Bytes{1}, storage.appliedImageURL, storage.directoryURL); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's reason after the colon is left open.
  EXPECT_EQ(failure.rfind("Could not commit runtime evidence at " + storage.appliedImageURL.string() + ": ", 0), 0u)
      << failure;
  // The directory in the way and the earlier baseline are both still listed, and no temporary name
  // is.
  EXPECT_EQ(directoryNames(storage.directoryURL), (std::vector<std::string>{"applied.png", "baseline.png"}));
  // A directory that does not exist: the temporary file cannot be made.
  const fs::path missing = dir.path() / "missing";
  const std::string create = failureOf([&] { R::writeImageEvidence(platform::Bytes{1}, missing / "x.png", missing); });
  // The message names the hidden temporary file, formed from a dot and the destination's name, and
  // not the destination. The rest of that name is not checked.
  EXPECT_EQ(create.rfind("Could not create runtime evidence at " + missing.string() + "/.x.png.", 0), 0u) << create;
}

TEST(SystemIconRuntimeStorageTest, WriteAllRetriesInterruptedWrites) {
  // A pipe whose reader drains slowly: a signal arrives while write(2) blocks, and the handler is installed
  // without SA_RESTART, so the call returns EINTR. Everything must still arrive.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction action {};
  // The handler does nothing, but it has to exist: by default SIGALRM ends the process, and an
  // ignored signal would not interrupt the write.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // 1 MiB is far more than the 64 KiB a Linux pipe holds by default, so the writer is bound to
  // block until the reader drains it.
  const platform::Bytes data(1 << 20, 0x5a);
  // The signal goes to the writing thread only: the reader starts with SIGALRM blocked. It closes its end when
  // it stops, so the writer can never block on a pipe nobody drains (SIGPIPE is ignored meanwhile).
  struct sigaction ignorePipe {};
  ignorePipe.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &previousPipe), 0);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // A new thread inherits the signal mask of its creator. Blocking before the reader starts and
  // unblocking here afterwards leaves no moment in which the reader could receive the alarm.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);
  std::thread reader([&] {
    std::size_t total = 0;
    char buffer[65536];
    ::usleep(200000);
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the write end has been closed and all data read; an error ends the loop too,
      // and the total then falls short.
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      ::usleep(2000);
    }
    ::close(fds[0]);
    EXPECT_EQ(total, data.size());
  });
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
  struct itimerval timer {};
  // The alarm fires every millisecond. The reader sleeps 200 ms first, so the timer can expire
  // about 200 times while the pipe is full and the writer waits.
  timer.it_interval.tv_usec = 1000;
  timer.it_value.tv_usec = 1000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  // An interrupted write may return a short count if some bytes went through, or EINTR if none
  // did. The writer has to carry on from the right place in both cases for the reader's total to
  // match.
  const bool written = R::writeAll(fds[1], data);
  // A zeroed timer disarms the alarm. This must come before the old SIGALRM action is restored,
  // since a late alarm could then end the process.
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  ::close(fds[1]);
  // The write end is closed before the join, because the reader stops only at end of file and the
  // join would otherwise wait for ever.
  reader.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace quillet::maintenance
