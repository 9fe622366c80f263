// The installation check, code-signature validation with its memo and retry, the application path sent to the
// daemon, the daemon's fingerprints and its registration with a scripted service manager.
#include <unistd.h>

#include <fstream>

#include "systemicons/HelperClientFixture.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using Status = SetupGuideHelperStatus;

// Returns the error carried by a platform::ErrorException, or an empty optional when the body
// finishes normally. An exception of another type is not caught here and fails the test. Callers
// that go straight to ->code assume that the body throws; where that is in doubt they check with
// ASSERT_TRUE first.
std::optional<platform::Error> thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::ErrorException& failure) {
    return failure.error();
  }
  return std::nullopt;
}

class InstallationTest : public HelperClientFixture {};

TEST_F(InstallationTest, ACopyOutsideTheInstallLocationIsNotUsable) {
  // The local variable hides the fixture's method of the same name within its own initializer, so
  // the call needs this->.
  auto environment = this->environment();
  environment.installLocation = workspace.root() / "Installed" / "Quillet.app";
  auto manager = makeManager(environment);
  // The fixture's service manager reports an enabled daemon by default, yet a copy at the wrong
  // place reads as notFound: the location outranks whatever the service manager says.
  EXPECT_EQ(manager->helperStatus(), Status::notFound);
  EXPECT_FALSE(manager->isHelperEnabled());
  const auto error = thrown([&] { manager->validateInstallation(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 8);
}

TEST_F(InstallationTest, TheInstallLocationMustNotBeALinkToABundleElsewhere) {
  fs::create_directories(workspace.root() / "Links");
  fs::create_directory_symlink(bundle, workspace.root() / "Links" / "Quillet.app");
  EXPECT_TRUE(PrivilegedHelperManager::isApplicationAtInstallLocation(bundle, bundle));
  // Both arguments are the same path here, so comparing them is not enough: a symbolic link at the
  // install location is refused even when it leads to the real bundle. The last check below
  // refuses two equal relative paths as well.
  EXPECT_FALSE(PrivilegedHelperManager::isApplicationAtInstallLocation(workspace.root() / "Links" / "Quillet.app",
                                                                       workspace.root() / "Links" / "Quillet.app"));
  EXPECT_FALSE(PrivilegedHelperManager::isApplicationAtInstallLocation(bundle, workspace.root() / "Other.app"));
  EXPECT_FALSE(PrivilegedHelperManager::isApplicationAtInstallLocation("Applications/Quillet.app",
                                                                       "Applications/Quillet.app"));
}

TEST_F(InstallationTest, AMissingDaemonOrPropertyListIsHelperMissing) {
  auto manager = makeManager();
  EXPECT_TRUE(manager->packagedHelperIsPresent());
  EXPECT_EQ(manager->helperStatus(), Status::enabled);
  const auto plist = environment().launchDaemonPlist();
  // The list is only moved aside, so that it can be put back before the daemon is tested.
  // Otherwise the second code 2 could come from the missing list and would prove nothing about the
  // executable.
  fs::rename(plist, plist.string() + ".away");
  EXPECT_EQ(thrown([&] { manager->validateInstallation(); })->code, 2);
  EXPECT_EQ(manager->helperStatus(), Status::notFound);
  fs::rename(plist.string() + ".away", plist);
  const auto helper = environment().helperExecutable();
  ::chmod(helper.c_str(), 0644);
  // Mode 0644 leaves the daemon in place but takes away its execute permission. A file that is
  // present but cannot be run gives the same code 2 as a missing one.
  EXPECT_EQ(thrown([&] { manager->validateInstallation(); })->code, 2);
}

TEST_F(InstallationTest, StatusFollowsTheServiceManager) {
  auto manager = makeManager();
  const struct {
    int status;
    Status expected;
  } cases[] = {{daemon_status::enabled, Status::enabled},
               {daemon_status::requiresApproval, Status::requiresApproval},
               {daemon_status::notFound, Status::notFound},
               {daemon_status::notRegistered, Status::notRegistered},
               {7, Status::notRegistered}};
  // One manager serves all rows, so helperStatus() has to ask the service manager again on each
  // call; a remembered first answer would fail the second row. The last row passes a bare number
  // instead of a named status and expects the fallback, notRegistered.
  for (const auto& c : cases) {
    service->currentStatus = c.status;
    EXPECT_EQ(manager->helperStatus(), c.expected) << c.status;
  }
}

TEST_F(InstallationTest, AValidationIsRememberedForFifteenSecondsAndUntilAKeyFileChanges) {
  auto manager = makeManager();
  // This success fills the memo that the next call relies on. Without it the changed resource
  // would be noticed at once.
  EXPECT_FALSE(thrown([&] { manager->validateCodeSignatures(); }));
  // A change outside the three key files is not noticed while the memo is fresh...
  std::ofstream(bundle / "Contents" / "Resources" / "strings.txt", std::ios::app) << "changed";
  EXPECT_FALSE(thrown([&] { manager->validateCodeSignatures(); }));
  // ...and is once the memo has expired.
  clock->advance(15.0);
  // The clock has moved by exactly 15.0, so the memo counts only while its age is below fifteen
  // seconds; at the limit itself the bundle is checked again and the changed resource gives code
  // 6.
  const auto error = thrown([&] { manager->validateCodeSignatures(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 6);
  EXPECT_TRUE(logSink->contains("Validating Quillet's code signature failed, retrying once: "));
}

TEST_F(InstallationTest, ReplacingTheDaemonExecutableForcesANewValidation) {
  auto manager = makeManager();
  // Asking whether the helper is enabled includes the signature check, so this call leaves a fresh
  // memo. The clock is not moved afterwards, which means that only the changed key file can cause
  // the new validation below.
  EXPECT_TRUE(manager->isHelperEnabled());
  const auto helper = environment().helperExecutable();
  const auto replacement = helper.string() + ".new";
  // The copy keeps the permissions of the original, so the replacement can still be executed and
  // fails for its signature (code 6), not as a missing helper (code 2). It is finished under
  // another name and then renamed over the daemon, so the daemon's path never holds a half-written
  // file.
  fs::copy_file(helper, replacement);
  std::ofstream(replacement, std::ios::app) << "# other code\n";
  fs::rename(replacement, helper);
  EXPECT_FALSE(manager->isHelperEnabled());
  EXPECT_EQ(thrown([&] { manager->validateCodeSignatures(); })->code, 6);
}

TEST_F(InstallationTest, AnOrdinaryFailureIsRetriedOnceOffTheMainThreadOnly) {
  std::ofstream(bundle / "Contents" / "Resources" / "strings.txt", std::ios::app) << "changed";
  auto manager = makeManager();
  const auto error = thrown([&] { manager->validateCodeSignatures(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 6);
  // One sleep of 0.15 s means exactly one retry: the first attempt fails, the pause follows, the
  // second attempt fails and its error is thrown.
  EXPECT_EQ(clock->sleeps(), std::vector<double>{0.15});
  EXPECT_TRUE(logSink->contains("Validating Quillet's code signature failed, retrying once: "));

  // The log and the sleeps are shared with the first manager, so they are emptied before the
  // main-thread run; the entries of the first run would otherwise break the two negative checks
  // below. On the main thread the first failure is final, because a pause there would block it.
  logSink->clear();
  clock->clearSleeps();
  mainThread->onMainThread = true;
  auto onMain = makeManager();
  EXPECT_EQ(thrown([&] { onMain->validateCodeSignatures(); })->code, 6);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_FALSE(logSink->contains("retrying once"));
}

TEST_F(InstallationTest, ASignatureWithoutTheTeamIsTeamSigningRequiredAndNeverRetried) {
  // Signing again without the team gives code 5, which is kept apart from the ordinary code 6. The
  // empty list of sleeps shows that no retry was made, although this test does not run as the main
  // thread.
  workspace.sign(bundle, "orvex.Quillet", team, false);
  auto manager = makeManager();
  const auto error = thrown([&] { manager->validateCodeSignatures(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 5);
  EXPECT_TRUE(clock->sleeps().empty());

  // A signature that does carry a team, but another one, is a mismatch and falls under the
  // ordinary code 6. A second manager is used so that nothing held by the first one can influence
  // the result.
  const auto other = workspace.identity("OTHERTEAM1");
  workspace.sign(bundle, "orvex.Quillet", other);
  auto second = makeManager();
  const auto mismatch = thrown([&] { second->validateCodeSignatures(); });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->code, 6);
}

TEST_F(InstallationTest, ApplicationPathsInsideSupportedFolders) {
  auto environment = this->environment();
  const auto root = workspace.root();
  environment.supportedApplicationFolders = {{"Applications"}};
  std::vector<std::string> rootComponents;
  // Supported folders are stored as lists of path components without the root. Iterating over an
  // absolute path yields "/" first, so it is skipped: "/tmp/x/Applications" becomes {"tmp", "x",
  // "Applications"}.
  for (const auto& part : root / "Applications") {
    if (part != "/") rootComponents.push_back(part.string());
  }
  environment.supportedApplicationFolders.push_back(rootComponents);
  auto manager = makeManager(environment);
  const auto apps = root / "Applications";
  fs::create_directories(apps / "Utilities" / "Editor.app");
  fs::create_directories(root / "Links");
  fs::create_directory_symlink(apps / "Utilities" / "Editor.app", root / "Links" / "Editor.app");
  // An empty result means that no path is sent. Accepted are applications at any depth shown here
  // below a supported folder, with the extension in either case, and a link is replaced by its
  // target. Refused are a folder name in the wrong case, a hidden folder on the way, an
  // application inside another bundle, the supported folder itself and a missing input.
  const struct {
    std::optional<fs::path> input;
    std::string expected;
  } cases[] = {
      {fs::path("/Applications/Utilities/Editor.app"), "/Applications/Utilities/Editor.app"},
      {fs::path("/Applications/Editor.APP"), "/Applications/Editor.APP"},
      {apps / "Utilities" / "Editor.app", (apps / "Utilities" / "Editor.app").string()},
      {root / "Links" / "Editor.app", (apps / "Utilities" / "Editor.app").string()},
      {fs::path("/Users/someone/Applications/Editor.app"), ""},
      {fs::path("/applications/Editor.app"), ""},
      {fs::path("/Applications/.hidden/Editor.app"), ""},
      {fs::path("/Applications/Suite.app/Contents/Editor.app"), ""},
      {fs::path("/Applications"), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager->helperApplicationPath(c.input), c.expected) << (c.input ? c.input->string() : "none");
  }
}

// ---- Fingerprints ----

TEST_F(InstallationTest, FingerprintsHashTheBundleThePropertyListAndTheDaemonsSignature) {
  auto manager = makeManager();
  const auto prints = manager->computeHelperFingerprints();
  EXPECT_TRUE(prints.current.starts_with("v4:"));
  // 67 characters are the three of the prefix "v4:" and the 64 hexadecimal digits of a SHA-256
  // digest.
  EXPECT_EQ(prints.current.size(), 67u);
  EXPECT_TRUE(prints.legacy.starts_with("v2:"));
  EXPECT_EQ(prints.helperBundleVersion, "24");
  EXPECT_EQ(prints.current.substr(3).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The length-prefixed digest tells item boundaries apart.
  EXPECT_NE(fingerprintDigest({"ab", "c"}), fingerprintDigest({"a", "bc"}));
  // An empty list hashes like empty input, so the digest contains no item count or header that
  // would be there even without items.
  EXPECT_EQ(fingerprintDigest({}), contract::sha256HexDigest(platform::Bytes{}));
  // Another property list changes both fingerprints.
  std::ofstream(environment().launchDaemonPlist(), std::ios::app) << "\n";
  // A new manager has to read the files again, so the comparison cannot be answered from anything
  // the first one holds.
  auto again = makeManager();
  const auto changed = again->computeHelperFingerprints();
  EXPECT_NE(changed.current, prints.current);
  EXPECT_NE(changed.legacy, prints.legacy);
}

TEST_F(InstallationTest, AFailedFingerprintIsLoggedPerAttemptAndNotKept) {
  fs::remove(environment().launchDaemonPlist());
  auto manager = makeManager();
  // The failure comes back as an empty optional, not as an exception. Two attempts are made with
  // one pause of 0.15 s between them, and each attempt writes its own log line.
  EXPECT_FALSE(manager->fingerprints());
  EXPECT_TRUE(logSink->contains("Fingerprinting the packaged helper failed (attempt 1): "));
  EXPECT_TRUE(logSink->contains("Fingerprinting the packaged helper failed (attempt 2): "));
  EXPECT_EQ(clock->sleeps(), std::vector<double>{0.15});
}

// ---- Registration ----

class RegistrationTest : public HelperClientFixture {
 protected:
  // A key that is not set gives an empty optional, so EXPECT_FALSE(key(...)) in the tests below
  // checks that the setting is absent, not that its text is empty.
  std::optional<std::string> key(const char* name) { return defaults->string(name); }
  void setKey(const char* name, const std::string& value) { defaults->set(name, platform::plist::Value(value)); }
};

TEST_F(RegistrationTest, AFirstRegistrationLeavesThePendingFingerprintAndTheActivationSession) {
  service->currentStatus = daemon_status::notRegistered;
  // A leftover of the legacy key is planted so that the last check can show that a successful
  // registration removes it.
  setKey(PrivilegedHelperManager::legacyPendingBootSessionKey, "old");
  auto manager = makeManager();
  EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
  EXPECT_EQ(service->registrations, 1);
  // Success only makes the fingerprint pending. It moves to the registered key when markVerified()
  // is called after a health check.
  EXPECT_EQ(key(PrivilegedHelperManager::pendingFingerprintKey), fingerprint());
  EXPECT_EQ(key(PrivilegedHelperManager::activationBootSessionKey), "1700000000:0");
  EXPECT_FALSE(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey));
  EXPECT_FALSE(key(PrivilegedHelperManager::legacyPendingBootSessionKey));
}

TEST_F(RegistrationTest, ARegistrationThatNeedsApprovalRecordsItAndFails) {
  service->currentStatus = daemon_status::notRegistered;
  service->statusAfterRegistration = daemon_status::requiresApproval;
  auto manager = makeManager();
  const auto error = thrown([&] { manager->ensureRegistered(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  // The error does not undo the bookkeeping: the fingerprint is stored both as pending and as
  // awaiting approval, so a later approval can be matched to this daemon. The activation session
  // stays unset because the daemon has not become active yet.
  EXPECT_EQ(key(PrivilegedHelperManager::pendingFingerprintKey), fingerprint());
  EXPECT_EQ(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey), fingerprint());
  EXPECT_FALSE(key(PrivilegedHelperManager::activationBootSessionKey));
}

TEST_F(RegistrationTest, AnEnabledRecognisedDaemonIsOnlyAskedForItsStatus) {
  setKey(PrivilegedHelperManager::registeredFingerprintKey, fingerprint());
  auto manager = makeManager();
  EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
  EXPECT_EQ(service->registrations, 0);
  EXPECT_EQ(service->unregistrations, 0);
}

TEST_F(RegistrationTest, AnEnabledOlderDaemonIsUnregisteredThenRegisteredAgain) {
  setKey(PrivilegedHelperManager::registeredFingerprintKey, "v4:" + otherFingerprint('1'));
  auto manager = makeManager();
  EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
  EXPECT_EQ(service->unregistrations, 1);
  EXPECT_EQ(service->registrations, 1);
  // The settle delay, then reads 0.25 s apart until two consecutive ones show it removed.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2.0, 0.25}));
  // The old fingerprint must go when the daemon is replaced, and the new one is only pending: the
  // fresh registration has not been verified yet.
  EXPECT_FALSE(key(PrivilegedHelperManager::registeredFingerprintKey));
  EXPECT_EQ(key(PrivilegedHelperManager::pendingFingerprintKey), fingerprint());
}

// A member of the admin group uses the administrator's registration: whatever this user's settings hold, the
// manager neither unregisters nor registers; an enabled daemon becomes this user's pending registration (the
// first health check verifies it), one that needs approval waits for the administrator.
TEST_F(RegistrationTest, TheAdministratorsRegistrationIsUsedAsItIs) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> registered;  // "registeredHelperFingerprint" before the check
    bool fails;
  };
  const std::string older = "v4:" + otherFingerprint('1');
  const std::vector<Case> cases = {
      {"enabled, nothing recorded", daemon_status::enabled, std::nullopt, false},
      {"enabled, an older daemon recorded", daemon_status::enabled, older, false},
      {"enabled, this daemon recorded", daemon_status::enabled, fingerprint(), false},
      {"needs approval, nothing recorded", daemon_status::requiresApproval, std::nullopt, true},
      {"needs approval, an older daemon recorded", daemon_status::requiresApproval, older, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = makeManager();
    // All rows share the same settings, so each one starts by clearing what the row before left
    // behind; only then is the row's own fingerprint planted.
    manager->clearRegistrationState();
    if (c.registered) setKey(PrivilegedHelperManager::registeredFingerprintKey, *c.registered);
    service->mayRegister = false;
    service->currentStatus = c.status;
    service->registrations = 0;
    service->unregistrations = 0;
    const auto error = thrown([&] { manager->ensureRegistered(); });
    EXPECT_EQ(service->registrations, 0);
    EXPECT_EQ(service->unregistrations, 0);
    if (c.fails) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, 1);  // approvalRequired
      EXPECT_EQ(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey), fingerprint());
      continue;
    }
    // The streamed description is evaluated only when the check fails, that is, when an error
    // exists, so the empty optional is not dereferenced on success.
    EXPECT_FALSE(error) << error->description;
    // A daemon that is already recorded as registered needs no new verification, so its key stays
    // and nothing becomes pending. An empty optional never equals a string, so the rows with
    // nothing recorded go on to the checks below.
    if (c.registered == fingerprint()) {
      EXPECT_EQ(key(PrivilegedHelperManager::registeredFingerprintKey), fingerprint());
      continue;
    }
    EXPECT_EQ(key(PrivilegedHelperManager::pendingFingerprintKey), fingerprint());
    EXPECT_FALSE(key(PrivilegedHelperManager::registeredFingerprintKey));
    EXPECT_FALSE(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey));
    EXPECT_EQ(key(PrivilegedHelperManager::activationBootSessionKey), "1700000000:0");
    // Ready for the approval coordinator, and the first health check confirms it.
    CompletionProbe<PrivilegedHelperApprovalState> state;
    manager->approvalState(fingerprint(), state.callback());
    EXPECT_EQ(std::get<0>(state.wait()), PrivilegedHelperApprovalState::ready);
    manager->markVerified(fingerprint());
    // With the fingerprint now verified, a second call must still leave the service manager alone;
    // both counters have stood at zero since the start of this row.
    EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
    EXPECT_EQ(service->registrations + service->unregistrations, 0);
  }
}

TEST_F(RegistrationTest, TheLegacyFingerprintIsRecognisedOnlyForBundleVersionTwo) {
  auto manager = makeManager();
  // The legacy fingerprint matches the packaged daemon exactly, so only the bundle version can be
  // the reason why it is not accepted.
  setKey(PrivilegedHelperManager::registeredFingerprintKey, manager->computeHelperFingerprints().legacy);
  EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
  EXPECT_EQ(service->unregistrations, 1);  // version "24": not recognised
}

TEST_F(RegistrationTest, RegistrationErrorsTable) {
  auto error = [](const char* domain, std::int64_t code, const char* text) {
    return platform::Error{domain, code, {{"NSLocalizedDescription", text}}, text};
  };
  {
    service->currentStatus = daemon_status::notRegistered;
    // Error 11 from the service manager is treated like a status that needs approval: code 1 is
    // thrown and the fingerprint is stored as awaiting approval.
    service->registerErrors = {error("SMAppServiceErrorDomain", 11, "denied")};
    auto manager = makeManager();
    EXPECT_EQ(thrown([&] { manager->ensureRegistered(); })->code, 1);
    EXPECT_EQ(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey), fingerprint());
  }
  {
    service->currentStatus = daemon_status::notRegistered;
    // The scripted reads show the daemon as not registered twice and then as enabled. Error 12 on
    // registering is therefore no failure, since the status that follows proves the daemon is
    // there.
    service->statusSequence = {daemon_status::notRegistered, daemon_status::notRegistered, daemon_status::enabled};
    service->registerErrors = {error("SMAppServiceErrorDomain", 12, "already")};
    auto manager = makeManager();
    EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));
  }
  {
    clock->clearSleeps();
    service->currentStatus = daemon_status::notRegistered;
    // The blocks share one service manager, so the script of reads, the sleeps and the counter are
    // reset before the retries are counted.
    service->statusSequence.clear();
    const auto failure = error("SMAppServiceErrorDomain", 1, "Operation failed.");
    service->registerErrors = {failure, failure, failure, failure, failure};
    service->registrations = 0;
    auto manager = makeManager();
    const auto thrownError = thrown([&] { manager->ensureRegistered(); });
    ASSERT_TRUE(thrownError);
    EXPECT_EQ(thrownError->description, "Quillet Helper could not be enabled: Operation failed.");
    EXPECT_EQ(service->registrations, 5);
    // Five attempts have four pauses between them, each twice as long as the one before: 0.5, 1, 2
    // and 4 s. After the fifth failure there is no further pause, and the last error's text ends
    // up in the thrown description.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.5, 1, 2, 4}));
  }
}

TEST_F(RegistrationTest, UnregistrationOutcomes) {
  setKey(PrivilegedHelperManager::registeredFingerprintKey, "v4:" + otherFingerprint('1'));
  // Error 6 on unregistering means that there was nothing left to remove, which is the wanted
  // outcome, so the registration carries on.
  service->unregisterError = platform::Error{"SMAppServiceErrorDomain", 6, {}, "job not found"};
  auto manager = makeManager();
  EXPECT_FALSE(thrown([&] { manager->ensureRegistered(); }));

  // The first half has changed both the status and the settings. An enabled daemon with an older
  // fingerprint has to be set up again, or the second manager would have no reason to unregister.
  service->currentStatus = daemon_status::enabled;
  service->unregisterAnswers = false;
  manager->clearRegistrationState();
  setKey(PrivilegedHelperManager::registeredFingerprintKey, "v4:" + otherFingerprint('1'));
  auto environment = this->environment();
  // The service manager never answers the unregistration in this half, so the call can only end
  // through this limit; it is set to 0.2 s here.
  environment.unregistrationTimeout = 0.2;
  auto slow = makeManager(environment);
  const auto error = thrown([&] { slow->ensureRegistered(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Quillet Helper could not be enabled: Timed out while updating Quillet Helper.");
}

TEST_F(RegistrationTest, AStatusThatIsNeverPublishedFailsAfterTheRegistrationTimeLimit) {
  service->currentStatus = daemon_status::notRegistered;
  // Registering succeeds, but no new status follows and the reads go on showing notRegistered. The
  // wait must end in an error of its own and not be taken for a success.
  service->statusAfterRegistration = std::nullopt;
  auto manager = makeManager();
  const auto error = thrown([&] { manager->ensureRegistered(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description,
            "Quillet Helper could not be enabled: macOS registered the helper but did not publish its status.");
}

TEST_F(RegistrationTest, RequireEnabledAsksTheServiceManagerAtMostOncePerFiveSeconds) {
  auto manager = makeManager();
  EXPECT_FALSE(thrown([&] { manager->checkEnabled(); }));
  const int reads = service->statusReads;
  EXPECT_FALSE(thrown([&] { manager->checkEnabled(); }));
  EXPECT_EQ(service->statusReads, reads);
  // An age of exactly 5.0 s already forces a new read. Only then can the status changed on the
  // next line be seen; a moment earlier the remembered success would still have been returned.
  clock->advance(5.0);
  service->currentStatus = daemon_status::requiresApproval;
  EXPECT_EQ(thrown([&] { manager->checkEnabled(); })->code, 1);
}

TEST_F(RegistrationTest, ApprovalPromotesThePendingActivationAndTheFirstHealthCheckVerifies) {
  auto manager = makeManager();
  const auto current = fingerprint();
  // The second argument marks the registration as awaiting approval, which is the state that the
  // promotion below has to resolve.
  manager->recordPendingRegistration(current, true);
  EXPECT_EQ(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey), current);
  manager->promotePendingActivation(current, current, std::nullopt);
  EXPECT_FALSE(key(PrivilegedHelperManager::awaitingApprovalFingerprintKey));
  EXPECT_EQ(key(PrivilegedHelperManager::activationBootSessionKey), "1700000000:0");
  // macOS 13 in the same boot: restart recommended until the first health check.
  auto environment = this->environment();
  environment.operatingSystemMajorVersion = 13;
  auto ventura = makeManager(environment);
  // This manager was not the one that recorded the activation. It finds it in the shared settings,
  // so the recommendation also holds for a manager created later.
  EXPECT_TRUE(ventura->shouldRecommendSystemRestart());
  EXPECT_FALSE(manager->shouldRecommendSystemRestart());  // macOS 14
  // Verification moves the fingerprint from pending to registered and removes the activation
  // session. With that gone the restart is no longer recommended.
  ventura->markVerified(current);
  EXPECT_FALSE(ventura->shouldRecommendSystemRestart());
  EXPECT_EQ(key(PrivilegedHelperManager::registeredFingerprintKey), current);
  EXPECT_FALSE(key(PrivilegedHelperManager::pendingFingerprintKey));
  EXPECT_FALSE(key(PrivilegedHelperManager::activationBootSessionKey));
}

TEST_F(RegistrationTest, ApprovalStateAndVerifiedFingerprint) {
  auto manager = makeManager();
  const auto current = fingerprint();
  auto state = [&](const std::string& token) {
    CompletionProbe<PrivilegedHelperApprovalState> probe;
    manager->approvalState(token, probe.callback());
    return std::get<0>(probe.wait());
  };
  EXPECT_EQ(state(current), PrivilegedHelperApprovalState::none);  // nothing recorded
  setKey(PrivilegedHelperManager::pendingFingerprintKey, current);
  EXPECT_EQ(state(current), PrivilegedHelperApprovalState::ready);
  // The token must match the recorded fingerprint: another one gets none even while the daemon is
  // enabled and a registration is pending.
  EXPECT_EQ(state("v4:" + otherFingerprint('2')), PrivilegedHelperApprovalState::none);
  service->currentStatus = daemon_status::requiresApproval;
  EXPECT_EQ(state(current), PrivilegedHelperApprovalState::waiting);
  CompletionProbe<std::optional<std::string>> verified;
  manager->verifiedHelperFingerprint(verified.callback());
  // The current fingerprint is returned although only the pending key is set and the daemon still
  // waits for approval, so this answer does not depend on a finished registration.
  EXPECT_EQ(std::get<0>(verified.wait()), current);
}

}  // namespace
}  // namespace quillet::systemicons::testing
