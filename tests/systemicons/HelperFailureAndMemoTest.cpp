// The helper failure cases with their messages and error objects, and the memos and one-shot boxes.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "contract/ContractSettings.h"
#include "platform/MainBundle.h"
#include "support/TempDir.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

namespace quillet::systemicons {
namespace {

using F = PrivilegedHelperFailure;

// Compares whole messages, so a changed word fails the test. The code and domain come from the
// error object, which is built without the install path. The expected texts name Quillet, so this
// relies on no other display name being in force.
TEST(PrivilegedHelperFailures, MessagesAndCodesTable) {
  // Appears in the expected text of just one case, notInApplicationsFolder, which tells the user
  // where to reopen the application.
  const std::filesystem::path install = "/Applications/Quillet.app";
  const struct {
    F failure;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {F::approvalRequired(), 1,
       "Quillet Helper must be approved in System Settings before it can update system icon caches."},
      {F::helperMissing(), 2, "Quillet Helper is missing from the application bundle. Reinstall Quillet and try again."},
      {F::enableFailed("Unknown service status"), 3, "Quillet Helper could not be enabled: Unknown service status"},
      {F::requestFailed("x."), 4, "Quillet Helper did not complete the request: x."},
      {F::teamSigningRequired(), 5,
       "System icon changes require Quillet and Quillet Helper to use Apple-issued code-signing identities from team "
       "7QHM4RKX2V. Xcode's Sign to Run Locally uses an ad-hoc signature that macOS will not launch as a privileged "
       "helper. For local testing, create or select an Apple Development certificate for that team, then rebuild and "
       "reinstall Quillet."},
      {F::invalidCodeSignature("bad."), 6, "Quillet Helper has an invalid code signature: bad."},
      {F::cannotUpdateApplication(kOutsideSupportedApplicationsFolder), 7,
       "Quillet Helper cannot update this application: The Finder icon target is outside a supported Applications "
       "folder."},
      {F::notInApplicationsFolder(), 8,
       "Quillet must be installed in the Applications folder before it can change application icons. Quit this copy, "
       "move Quillet.app to Applications, then reopen it from /Applications/Quillet.app."},
      {F::systemRestartRequired("hidden"), 9,
       "macOS Ventura needs one normal restart to finish enabling Quillet Helper. Restart your Mac, reopen Quillet, "
       "and try again. This icon change did not start."},
  };
  // The trace prints the expected message, which identifies the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(privilegedHelperFailureMessage(c.failure, install), c.message);
    EXPECT_EQ(privilegedHelperNSError(c.failure).code, c.code);
    EXPECT_EQ(privilegedHelperNSError(c.failure).domain, "orvex.Quillet.PrivilegedHelper");
  }
}

// A known label is shown as its product name and an unknown one as it stands, joined by a comma
// and a space. The userInfo keeps the raw labels, so code that reads the error can still identify
// the daemons.
TEST(PrivilegedHelperFailures, ConflictingDaemonsAreNamedByProductWhileTheUserInfoKeepsTheLabels) {
  const std::string known(contract::kConflictingIconDaemonLabel);
  const std::string product(contract::kConflictingIconDaemonProductName);
  const auto none = privilegedHelperNSError(F::conflictingIconDaemons({}));
  // With no labels the sentence needs another subject, "Another icon tool". The userInfo entry is
  // still present, as an empty array.
  EXPECT_TRUE(none.description.starts_with(
      "Another icon tool installs a background helper that rewrites the macOS icon cache every few seconds and undoes "
      "every icon "));
  EXPECT_EQ(none.userInfo["conflictingIconDaemonLabels"], nlohmann::json::array());
  // One known and one unknown label in a single list check both namings and the joining. The
  // joined names must appear twice in the sentence, as the subject and after "or remove".
  const auto two = privilegedHelperNSError(F::conflictingIconDaemons({known, "com.unknown.Daemon"}));
  EXPECT_EQ(two.description, product + ", com.unknown.Daemon installs a background helper that rewrites the macOS "
                                       "icon cache every few seconds and undoes every icon Quillet applies. Turn that "
                                       "helper off when Quillet offers to, or remove " +
                                 product + ", com.unknown.Daemon, then try again. This icon change did not start.");
  EXPECT_EQ(two.userInfo["conflictingIconDaemonLabels"], nlohmann::json::array({known, "com.unknown.Daemon"}));
  EXPECT_EQ(two.code, 10);
}

// The underlying detail goes into NSDebugDescription and stays out of the message shown to the
// user; the table above expects a restart text without its "hidden" argument. Checking the size as
// well as the keys makes an unexpected extra entry fail.
TEST(PrivilegedHelperFailures, OnlyTheRestartCaseCarriesADebugDescription) {
  const auto restart = privilegedHelperNSError(F::systemRestartRequired("The XPC connection was invalidated."));
  EXPECT_EQ(restart.userInfo.size(), 2u);
  EXPECT_EQ(restart.userInfo["NSDebugDescription"], "The XPC connection was invalidated.");
  EXPECT_EQ(restart.userInfo["NSLocalizedDescription"], restart.description);
  const auto approval = privilegedHelperNSError(F::approvalRequired());
  EXPECT_EQ(approval.userInfo.size(), 1u);
  EXPECT_TRUE(approval.userInfo.contains("NSLocalizedDescription"));
}

// Leading spaces and the trailing space and newline are removed, and the result replaces the
// product name in both places of the message. A bundle without a display name gives "Quillet".
TEST(PrivilegedHelperFailures, TheDisplayNameIsTrimmedOrFallsBackToQuillet) {
  platform::MainBundleInfo info;
  info.displayName = "  Icon Studio \n";
  platform::MainBundle::setInfoForTesting(info);
  EXPECT_EQ(privilegedHelperFailureMessage(F::helperMissing(), "/A/Quillet.app"),
            "Icon Studio Helper is missing from the application bundle. Reinstall Icon Studio and try again.");
  platform::MainBundle::setInfoForTesting(platform::MainBundleInfo{});
  EXPECT_TRUE(privilegedHelperFailureMessage(F::helperMissing(), "/A/Quillet.app").starts_with("Quillet Helper"));
  // The override is static and outlives this test, so it is removed here; otherwise tests that
  // expect the default name could depend on the order of running.
  platform::MainBundle::setInfoForTesting(std::nullopt);
}

// Who the daemon serves, judged on the process's own credentials as the daemon judges its peer: root and the
// admin group's members (by primary or supplementary group) pass; anyone else, and everyone but root when the
// system names no admin group, gets the daemon's not-authorised sentence.
TEST(PrivilegedHelperFailures, UsersOutsideTheAdminGroupGetTheDaemonsRefusalBeforeAnyRequest) {
  // The group is passed in as an argument, so this table does not depend on the groups of the
  // machine running it.
  constexpr gid_t admin = 80;
  const std::string refused =
      "Quillet Helper did not complete the request: This user is not authorised to use Quillet Helper. Ask an "
      "administrator to add this user to the admin group, then log out, log back in and try again.";
  // Root passes by user id alone, even with no admin group. The last row carries group 80 as both
  // primary and supplementary group and is still refused, because without a named admin group
  // there is nothing to match.
  const struct {
    const char* name;
    HelperUserCredentials user;
    std::optional<gid_t> adminGroup;
    bool served;
  } cases[] = {
      {"root", {0, 0, {}}, admin, true},
      {"root without an admin group", {0, 0, {}}, std::nullopt, true},
      {"admin as primary group", {601, admin, {}}, admin, true},
      {"admin as supplementary group", {601, 601, {20, admin}}, admin, true},
      {"outside the group", {601, 601, {20, 12}}, admin, false},
      {"no admin group on the system", {601, admin, {admin}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = helperUserAuthorisationRefusal(c.user, c.adminGroup);
    // The assertion comes before the refusal is dereferenced and ends the test on a mismatch.
    // Served rows have no error to inspect, so the loop moves on.
    ASSERT_EQ(refusal.has_value(), !c.served);
    if (!refusal) continue;
    const platform::Error error = privilegedHelperNSError(*refusal);
    EXPECT_EQ(error.domain, kPrivilegedHelperErrorDomain);
    // Code 4 is the request-failed case of the table above, so a refusal reaches the user in the
    // same form as a request the daemon turned down.
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(error.description, refused);
  }
}

// The same judgement on a real process's own credentials, against the admin group the system root's identity
// file names: a child process takes the ids of an ordinary account with and without that group.
TEST(PrivilegedHelperFailures, ThisProcessIsJudgedByItsOwnGroupsAgainstTheSystemRootsAdminGroup) {
  // Setting supplementary groups and switching to another user id both need root, so the test is
  // skipped elsewhere instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another account's ids needs root";
  testsupport::ScopedTempDir root("quillet-authorisation");
  std::filesystem::create_directories(root.path() / "etc");
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // any child reads it.
  std::ofstream(root.path() / "etc/quillet-system-identity") << "admin-gid=4242\n";
  // The ordinary account reads the identity file as every account does.
  for (const std::filesystem::path& level : {root.path(), root.path() / "etc"}) ::chmod(level.c_str(), 0755);
  ::chmod((root.path() / "etc/quillet-system-identity").c_str(), 0644);
  // 0: refused with the daemon's sentence, 1: served, anything else: the check could not be made.
  const auto judgedAs = [&](std::vector<gid_t> groups) {
    // Ids are changed in a child because a process that gives up root this way cannot take it
    // back, and the remaining tests run in the parent. The environment changes made in the child
    // do not reach the parent either.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUILLET_PLATFORM_ROOT", root.path().c_str(), 1);
      ::unsetenv("QUILLET_ADMIN_GID");
      ::unsetenv("QUILLET_ADMIN_GROUP");
      // The user id is changed last: once root is gone, setgroups and setgid would be refused.
      // Neither 65534 nor its primary group is the admin group 4242, so only the supplementary
      // groups passed in can lead to acceptance.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      try {
        // Returning normally means served and ends in exit code 1. A refusal is thrown, and gives
        // 0 only with code 4 and the expected sentence; another platform error gives 4. _exit
        // skips the exit handlers and buffered output the child inherited from the test runner.
        checkHelperUserAuthorisation();
      } catch (const platform::ErrorException& error) {
        ::_exit(error.error().code == 4 &&
                        error.error().description.find("This user is not authorised to use Quillet Helper.") !=
                            std::string::npos
                    ? 0
                    : 4);
      }
      ::_exit(1);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR is retried.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code; -1 matches none of the expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(judgedAs({}), 0);
  // Belonging to some groups is not enough. The next call swaps 12 for 4242, the id in the
  // identity file, and is served.
  EXPECT_EQ(judgedAs({20, 12}), 0);
  EXPECT_EQ(judgedAs({20, 4242}), 1);
}

// ---- Memos ----

TEST(DerivedMemo, KeepsValuesForFifteenSecondsWhileTheKeyHolds) {
  // The memo reads this variable through its clock function, so the test moves time by assigning
  // to it, without sleeping.
  double now = 100.0;
  PrivilegedHelperDerivedMemo memo([&] { return now; });
  const PrivilegedHelperDerivedMemo::Key key = {{"/helper", 1, 10, 5, 0}, {"/plist", 2, 20, 5, 0}};
  int computed = 0;
  // The number in the text tells which computation produced a value: seeing "value 1" again proves
  // a hit, and a higher number proves a new computation.
  auto compute = [&]() -> std::any { return std::string("value ") + std::to_string(++computed); };
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", key, compute)), "value 1");
  // The age is 14.9 seconds, so the stored value is returned. This read does not extend the
  // window: at 115.0 the age is still counted from 100.0.
  now = 114.9;
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", key, compute)), "value 1");
  now = 115.0;  // exactly fifteen seconds after the window started: a miss
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", key, compute)), "value 2");
  // The value was stored at 115.0, so its age here is minus five. A plain "less than fifteen"
  // check would accept it, hence the separate rule for a clock that goes back.
  now = 110.0;  // a clock earlier than the stored time is stale
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", key, compute)), "value 3");
  // A replaced daemon executable (new inode) drops the old values at once.
  auto replaced = key;
  // One changed field in one file's identity is enough, because the whole key has to match.
  replaced[0].inode = 9;
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", replaced, compute)), "value 4");
  EXPECT_FALSE(memo.lookup("requirement", replaced));
  // Without a key every value is computed afresh.
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", std::nullopt, compute)), "value 5");
  // A second call without a key computes again, which shows that the first result was not kept.
  EXPECT_EQ(std::any_cast<std::string>(memo.value("health", std::nullopt, compute)), "value 6");
  // An empty result is returned and not kept; an error passes through and nothing is kept.
  EXPECT_FALSE(memo.value("fingerprints", replaced, [] { return std::any(); }).has_value());
  // The exception reaches the caller unchanged, and the lookup below confirms that no entry
  // remains, so a later call can try again.
  EXPECT_THROW(memo.value("requirement", replaced, []() -> std::any { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(memo.lookup("fingerprints", replaced));
  EXPECT_FALSE(memo.lookup("requirement", replaced));
}

// Threads that miss while a value is being computed must end up with that value instead of
// starting their own computation. The clock stands still, so expiry cannot cause a second one.
TEST(DerivedMemo, ConcurrentMissesComputeOnce) {
  PrivilegedHelperDerivedMemo memo([] { return 1.0; });
  const PrivilegedHelperDerivedMemo::Key key = {{"/helper", 1, 10, 5, 0}};
  // Atomic because, if the memo did let several threads compute, they would increment it at the
  // same time.
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      memo.value("health", key, [&]() -> std::any {
        ++computed;
        // Keeps the first computation running long enough for other threads to ask for the same
        // value meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("h");
      });
    });
  }
  // The threads use the memo, the key and the counter by reference, so they must finish before the
  // count is read and the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(computed.load(), 1);
}

// Three memos with different rules: the cache compares keys and has no time limit, the request
// memo needs the same key and an age below fifteen, and the enabled memo has an age limit of five
// and no key.
TEST(SigningMemos, FreshnessRules) {
  PrivilegedServiceSigningCache cache;
  EXPECT_TRUE(cache.matches(std::nullopt));  // nothing stored and no key
  const PrivilegedServiceSigningCache::Key key = {{"/app", 1, 1, 1, 1}, {"/helper", 2, 2, 2, 2}};
  EXPECT_FALSE(cache.matches(key));
  cache.store(key);
  EXPECT_TRUE(cache.matches(key));
  auto touched = key;
  // Only the second file differs, and only in its modification time, so the comparison must cover
  // every file and not just the first.
  touched[1].modificationNanoseconds = 3;
  EXPECT_FALSE(cache.matches(touched));

  PrivilegedRequestSigningMemo memo;
  EXPECT_FALSE(memo.isFresh(key, 5.0));
  memo.store(key, 10.0);
  // Stored at 10.0, the entry has an age of 14.9 here and exactly 15 on the next line, which is
  // already stale. Time 9.0 lies before the store and is stale too.
  EXPECT_TRUE(memo.isFresh(key, 24.9));
  EXPECT_FALSE(memo.isFresh(key, 25.0));
  EXPECT_FALSE(memo.isFresh(key, 9.0));
  // The age is only one, so it is the changed key that rejects the entry.
  EXPECT_FALSE(memo.isFresh(touched, 11.0));

  EnabledStatusMemo enabled;
  // Nothing has been recorded yet, so even time zero must not look recent.
  EXPECT_FALSE(enabled.isFresh(0.0));
  enabled.record(true, 50.0);
  EXPECT_TRUE(enabled.isFresh(54.9));
  EXPECT_FALSE(enabled.isFresh(55.0));
  EXPECT_FALSE(enabled.isFresh(49.0));
  // Recording "not enabled" erases the earlier success instead of storing a time: enabledAt()
  // falls back to -1.0, and the memo is not fresh even at the moment of recording.
  enabled.record(false, 56.0);
  EXPECT_EQ(enabled.enabledAt(), -1.0);
  EXPECT_FALSE(enabled.isFresh(56.0));
}

TEST(SigningMemos, FileIdentitiesFollowLinksAndAreAbsentWhenAFileIsMissing) {
  testsupport::ScopedTempDir dir;
  const auto file = dir.path() / "helper";
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.path() / "link");
  // Taken through the link, the size is the one byte written to the target and the inode is the
  // target's. Replacing the file behind a link therefore changes the identity.
  const auto identity = fileIdentity(dir.path() / "link");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, 1);
  EXPECT_EQ(identity->inode, fileIdentity(file)->inode);
  // One missing file makes the whole list absent, so a partial key can never be compared with a
  // complete one.
  EXPECT_FALSE(fileIdentities({file, dir.path() / "missing"}));
}

// The first consume() wins and the next is turned away, so a caller that checks it before replying
// replies once. The box reads as empty until a value is set.
TEST(OneShotBoxes, TheGateAdmitsOneReply) {
  PrivilegedHelperSingleReplyGate gate;
  EXPECT_TRUE(gate.consume());
  EXPECT_FALSE(gate.consume());
  PrivilegedHelperBox<int> box;
  EXPECT_FALSE(box.get());
  box.set(3);
  EXPECT_EQ(box.get(), 3);
}

}  // namespace
}  // namespace quillet::systemicons
