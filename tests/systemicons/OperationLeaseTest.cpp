/*
 * Checks the file lock that lets one operation at a time work on an application, and the helpers
 * around such an operation. The lease tests compete with flock(1) for the same file and put links,
 * FIFOs and directories in its place to see the refusal. The registry tests go one level up, where
 * a lease is kept together with the index epoch read at its start, and where a failure becomes a
 * log line and false instead of an exception. The last tests cover completions that run once, the
 * choice of the error to report, and finding an installed bundle by its identifier.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Logger.h"
#include "support/TempDir.h"
#include "systemicons/support/OperationLease.h"
#include "support/ShellCommand.h"
#include "support/FlockHolder.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

namespace fs = std::filesystem;

TEST(OperationLease, IsRefusedWhileFlockHoldsTheFileInAnotherProcessAndGrantedAfterwards) {
  testsupport::ScopedTempDir root("quillet-lease");
  const fs::path directory = root.path() / "SystemIcons";
  const fs::path file = directory / SystemIconOperationLease::lockFilename("com.example.Mail");
  {
    // The lease lives only to the end of this block, and its destruction frees the lock. Otherwise
    // the holder below could not take the file.
    auto first = SystemIconOperationLease::acquire("com.example.Mail", directory);  // creates the file
    ASSERT_TRUE(first);
  }
  {
    testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(file.string()));
    EXPECT_FALSE(SystemIconOperationLease::acquire("com.example.Mail", directory)) << "held by flock(1)";
    // The lock file is named after the identifier, so a lock on one application leaves the others
    // alone.
    EXPECT_TRUE(SystemIconOperationLease::acquire("com.example.Other", directory)) << "other applications are free";
  }
  // Once flock(1) has ended, the lease is granted; while the lease is held flock -n is refused.
  std::unique_ptr<SystemIconOperationLease> lease;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // generous, not a count
  // The process that held the lock may need a moment to end after its holder is gone, so the lease
  // is retried every 25 ms. The deadline only stops a broken run from looping for ever.
  while (!lease && std::chrono::steady_clock::now() < deadline) {
    lease = SystemIconOperationLease::acquire("com.example.Mail", directory);
    if (!lease) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(lease);
  // With -n flock gives up at once instead of waiting, so a nonzero status here means the file is
  // locked. After the release the same command must return 0.
  EXPECT_NE(runShell("flock -n " + shellQuote(file.string()) + " true").status, 0);
  lease->release();
  EXPECT_FALSE(lease->isHeld());
  lease->release();  // a second release does nothing
  EXPECT_EQ(runShell("flock -n " + shellQuote(file.string()) + " true").status, 0);
  EXPECT_TRUE(fs::exists(file)) << "the lock file is never removed";
}

TEST(OperationLease, ASecondLeaseInTheSameProcessWaitsForTheFirst) {
  testsupport::ScopedTempDir root("quillet-lease");
  auto first = SystemIconOperationLease::acquire("app", root.path());
  ASSERT_TRUE(first);
  // The lock has to belong to the open file, not to the process. Locks owned by the process, such
  // as classic fcntl record locks, would be granted a second time here.
  EXPECT_FALSE(SystemIconOperationLease::acquire("app", root.path()));
  first.reset();  // destroying a held lease releases it
  EXPECT_TRUE(SystemIconOperationLease::acquire("app", root.path()));
}

TEST(OperationLease, TheFileNameIsTheDigestOfTheIdentifierAndAnOldFileIsReusedAt0600) {
  testsupport::ScopedTempDir root("quillet-lease");
  const std::string identifier = "com.example.caf\xc3\xa9";
  const ShellResult python = runShell(
      "python3 -c 'import hashlib;print(\".operation-\"+hashlib.sha256(\"com.example.caf\\u00e9\".encode()).hexdigest()+\".lock\")'");
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(SystemIconOperationLease::lockFilename(identifier) + "\n", python.output);
  EXPECT_NE(SystemIconOperationLease::lockFilename("a"), SystemIconOperationLease::lockFilename("A"));

  const fs::path file = root.path() / SystemIconOperationLease::lockFilename(identifier);
  std::ofstream(file) << "";
  // Set explicitly because the umask may have narrowed the mode at creation. The lease must bring
  // it back to 0600.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  // Remembers the inode for the comparison after the acquire; 0 stands for "no regular file" and
  // would make that comparison fail. Replacing the file instead of reusing it would let two
  // processes hold locks on different files of the same name.
  const ino_t inode = fs::status(file).type() == fs::file_type::regular ? [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_ino;
  }() : 0;
  auto lease = SystemIconOperationLease::acquire(identifier, root.path());
  ASSERT_TRUE(lease);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_ino, inode);
  ASSERT_EQ(::stat(root.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(OperationLease, ALinkOrAFifoInPlaceOfTheLockFileIsRefusedWithItsPath) {
  testsupport::ScopedTempDir root("quillet-lease");
  const fs::path file = root.path() / SystemIconOperationLease::lockFilename("app");
  std::ofstream(root.path() / "target") << "";
  // The target exists and is a regular file, so an open that followed the link would succeed and
  // lock the wrong file.
  fs::create_symlink(root.path() / "target", file);
  try {
    SystemIconOperationLease::acquire("app", root.path());
    FAIL() << "a link was followed";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().domain, platform::kPosixErrorDomain);
    EXPECT_EQ(error.error().code, ELOOP);
    EXPECT_EQ(error.error().userInfo.value(platform::kFilePathErrorKey, ""), file.string());
  }
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening one end of a FIFO normally waits for a peer, and there is none here. Code that waited
  // would hang the test instead of failing it.
  EXPECT_THROW(SystemIconOperationLease::acquire("app", root.path()), platform::ErrorException) << "never blocks";
}

// A refused lock file is named, and the description says what is wrong with it, not only the errno text.
TEST(OperationLease, ARefusedLockFileIsNamedWithWhatIsWrongWithIt) {
  testsupport::ScopedTempDir root("quillet-lease-kinds");
  const fs::path file = root.path() / SystemIconOperationLease::lockFilename("app");
  std::ofstream(root.path() / "target") << "";
  // One kind of wrong entry: plant creates it under the lock file's name, code is the errno
  // expected for it, and what is the text expected after the system's own message.
  struct Case {
    const char* name;
    std::function<void()> plant;
    int code;
    std::string what;
  };
  const std::vector<Case> cases{
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, EINVAL,
       "the operation lock file is a FIFO, not a regular file"},
      {"link", [&] { fs::create_symlink(root.path() / "target", file); }, ELOOP,
       "the operation lock file is a symbolic link"},
      {"directory", [&] { fs::create_directory(file); }, EISDIR, "the operation lock file is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, since creating the next entry fails while the name is
    // taken. For the link this removes the link and keeps its target.
    fs::remove_all(file);
    c.plant();
    try {
      SystemIconOperationLease::acquire("app", root.path());
      ADD_FAILURE() << "a lease was granted";
    } catch (const platform::ErrorException& error) {
      EXPECT_EQ(error.error().domain, platform::kPosixErrorDomain);
      EXPECT_EQ(error.error().code, c.code);
      EXPECT_EQ(error.error().userInfo.value(platform::kFilePathErrorKey, ""), file.string());
      // The description is the errno text, a colon and the explanation, for EINVAL on Linux
      // "Invalid argument: the operation lock file is a FIFO, not a regular file".
      EXPECT_EQ(error.error().description, std::string(std::strerror(c.code)) + ": " + c.what);
    }
  }
  // The registry's log line names the file and the problem.
  fs::remove_all(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The sink is shared by the whole process. The former one is put back before the expectations,
  // so later tests do not log into this capture.
  auto previous = platform::Logger::setSink(sink);
  BundleOperationRegistry registry;
  // Unlike acquire(), the registry does not throw: it logs the path with the description of the
  // error and returns false.
  const bool acquired = registry.acquireOperationLease("app", root.path(), nullptr, platform::Logger("orvex.Quillet", "icons"));
  platform::Logger::setSink(previous);
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(sink->contains("Failed to acquire the system-icon operation lock: " + file.string() + ": " +
                             std::strerror(EINVAL) + ": the operation lock file is a FIFO, not a regular file"));
}

TEST(BundleOperationRegistry, HoldsOneOperationPerApplicationWithItsEpoch) {
  testsupport::ScopedTempDir root("quillet-registry");
  BundleOperationRegistry registry;
  const platform::Logger log("orvex.Quillet", "icons");
  std::optional<std::string> epoch = "42-7.5";
  // Captures the variable by reference, so clearing it further down changes what the registry is
  // told at the next acquire. The epoch already stored for "app" is not affected.
  auto readEpoch = [&] { return epoch; };
  ASSERT_TRUE(registry.acquireOperationLease("app", root.path(), readEpoch, log));
  EXPECT_EQ(registry.indexEpoch("app"), epoch);
  EXPECT_FALSE(registry.acquireOperationLease("app", root.path(), readEpoch, log)) << "already in flight";
  epoch.reset();
  ASSERT_TRUE(registry.acquireOperationLease("other", root.path(), readEpoch, log));
  // A missing epoch does not refuse the operation; it is held all the same, just without one.
  EXPECT_FALSE(registry.indexEpoch("other")) << "no epoch when it cannot be read";
  registry.endBundleOperation("app");
  EXPECT_FALSE(registry.isActive("app"));
  EXPECT_FALSE(registry.indexEpoch("app"));
  // A lease taken directly, past the registry, would be refused while the registry still held its
  // own. The temporary lease is dropped at the end of the statement.
  EXPECT_TRUE(SystemIconOperationLease::acquire("app", root.path())) << "ending released the lease";
  registry.endBundleOperation("app");    // twice: nothing
  registry.endBundleOperation("never");  // never started: nothing
  EXPECT_TRUE(registry.isActive("other"));
}

TEST(BundleOperationRegistry, AFailureToAcquireIsLoggedAndRefused) {
  testsupport::ScopedTempDir root("quillet-registry");
  std::ofstream(root.path() / "file") << "";
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  BundleOperationRegistry registry;
  // A regular file is passed where the lock directory belongs, so no lock file can be created in
  // it. The application must not stay listed as active after the failure.
  const bool acquired = registry.acquireOperationLease("app", root.path() / "file", [] { return std::nullopt; },
                                                       platform::Logger("orvex.Quillet", "icons"));
  platform::Logger::setSink(previous);
  EXPECT_FALSE(acquired);
  EXPECT_FALSE(registry.isActive("app"));
  EXPECT_TRUE(sink->contains("Failed to acquire the system-icon operation lock: "));
}

TEST(OneShotCompletions, EachRunsItsBodyOnceFromAnyThread) {
  // Atomic because the body may run on whichever of the six threads calls finish() first. The
  // others must find it already used, which leaves the counter at 1.
  std::atomic<int> refreshRuns{0};
  SystemIconRefreshCompletion refresh([&] { ++refreshRuns; });
  std::vector<std::optional<platform::Error>> results;
  SystemIconBoolCompletion completion([&](std::optional<platform::Error> e) { results.push_back(e); }, true,
                                      "Restore Mail");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { refresh.finish(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refreshRuns.load(), 1);
  // The first call decides: false delivers an error whose text is built from the name given above,
  // and the later true adds no second result.
  completion.complete(false);
  completion.complete(true);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->domain, "orvex.Quillet.SystemIcons");
  EXPECT_EQ(results[0]->code, 1);
  EXPECT_EQ(results[0]->description, "Restore Mail did not complete.");
  SystemIconRefreshCompletion empty(nullptr);
  empty.finish();  // no body: nothing
}

TEST(ApprovalResultRelay, ReportsTheLatestReplayErrorElseTheFirst) {
  const platform::Error approval{"orvex.Quillet.PrivilegedHelper", 1, {}, "approval"};
  ApprovalResultRelay untouched(approval);
  bool answered = false;
  // A replay without an error answers true and stores nothing, so the approval error remains the
  // one to report.
  untouched.record(std::nullopt, [&](bool success) { answered = success; });
  EXPECT_TRUE(answered);
  EXPECT_EQ(untouched.resolvedError(), approval);

  ApprovalResultRelay relay(approval);
  std::vector<bool> answers;
  relay.record(platform::Error{"d", 2, {}, "first replay"}, [&](bool success) { answers.push_back(success); });
  // Either failure answers false. The second replaces the first, so the result is neither the
  // approval error nor "first replay".
  relay.record(platform::Error{"d", 3, {}, "second replay"}, [&](bool success) { answers.push_back(success); });
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(relay.resolvedError().description, "second replay");
}

TEST(DefaultApplicationResolver, FindsTheInstalledBundleWithTheIdentifierAndNoneOtherwise) {
  testsupport::ScopedTempDir root("quillet-resolver");
  const fs::path contents = root.path() / "Applications" / "Mail.app" / "Contents";
  fs::create_directories(contents);
  // Writes the smallest property list that serves here, with the bundle identifier as its one key.
  std::ofstream(contents / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.example.Mail</string></dict></plist>\n";
  // The second folder does not exist; the search must pass over it, also when no bundle matches
  // and both folders are looked through.
  const std::vector<fs::path> folders{root.path() / "Applications", root.path() / "missing"};
  EXPECT_EQ(SystemIconService::defaultApplicationResolver("com.example.Mail", folders),
            "file://" + (root.path() / "Applications" / "Mail.app").string());
  EXPECT_FALSE(SystemIconService::defaultApplicationResolver("com.example.NotInstalled", folders));
}

}  // namespace
}  // namespace quillet::systemicons::testing
