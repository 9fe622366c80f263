// Content-type cache entries through the real helper client against a scripted daemon: the transaction identity
// a content type is installed and restored under (identifier, generic cache key, no application), the
// registration policy each caller gets, the refusal of automatic requests during an approval cycle, and the
// approval hand-off with its single replay. Completions are checked to arrive once, on the main thread.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/Dispatch.h"
#include "systemicons/apply/ContentTypeCacheEntries.h"
#include "systemicons/HelperClientFixture.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::systemicons::testing {
namespace {

const std::string kType = "orvex.Quillet.ContentType.5f0d7a2c";
const std::string kUUID = "00000001-0000-4000-8000-000000000001";

// Works out the expected cache key apart from the code under test: python3 hashes the prefix plus
// the identifier with SHA-256, and end="" keeps a newline off the 64 hex digits. The identifier
// sits between single quotes in a shell command, so it must contain none. If python3 cannot be
// run, the result is empty and the key comparisons fail.
std::string pythonKey(const std::string& identifier) {
  const std::string command = "python3 -c 'import hashlib,sys; print(hashlib.sha256((\"generic-icon-cache-v1:\" + "
                              "sys.argv[1]).encode()).hexdigest(), end=\"\")' '" + identifier + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  std::size_t got;
  while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  if (pipe) ::pclose(pipe);
  return output;
}

xpc::Value errorValue(const std::string& domain, std::int64_t code, const std::string& description) {
  xpc::ErrorValue error{domain, code, {}};
  error.userInfo.emplace_back(xpc::Value("NSLocalizedDescription"), xpc::Value(description));
  return xpc::Value(error);
}

// Joins a manager and a real approval coordinator to a scripted daemon and a main thread that the
// test turns by hand. Work posted to main waits for runUntil, so a test can look at the state
// between a request and its completion.
class ContentTypeCacheEntriesTest : public HelperClientFixture {
 protected:
  void SetUp() override {
    HelperClientFixture::SetUp();
    daemon.start();
    manager = makeManager();
    main = std::make_shared<platform::ManualMainExecutor>();

    SystemIconApprovalCoordinator::Environment coordinatorEnvironment;
    // Answers ready whatever service->currentStatus says, so a test that wants the replay to
    // succeed must set that status itself.
    coordinatorEnvironment.stateProvider = [this](const std::string&, std::function<void(PrivilegedHelperApprovalState)> reply) {
      main->post([reply] { reply(PrivilegedHelperApprovalState::ready); });
    };
    // The coordinator's timeouts never fire here: the user always comes back in time.
    coordinatorEnvironment.scheduler = [this](double, std::function<void()> block) { timers.push_back(std::move(block)); };
    coordinatorEnvironment.runOnMain = [this](std::function<void()> block) { main->post(std::move(block)); };
    coordinatorEnvironment.cycleStateChanged = [this](bool active) { approvalActive = active; };
    coordinator = SystemIconApprovalCoordinator::make(std::move(coordinatorEnvironment));

    auto env = ContentTypeCacheEnvironment::over(manager);
    // Each look at the flag is counted, so a test can prove that a request skipped the check, not
    // merely that it got through.
    env->isApprovalActive = [this] {
      ++approvalReads;
      return approvalActive.load();
    };
    env->runOnMain = [this](std::function<void()> work) { main->post(std::move(work)); };
    // Notes the key, then passes the arguments on to the service's own approval handling; the
    // fixture supplies just the surroundings that handling needs, such as the fingerprint and the
    // settings window.
    env->handleApprovalRequired = [this](SystemIconService::ApprovalResult result, bool allowed, bool interactive,
                                         const std::string& key, SystemIconService::ApprovalOperation operation,
                                         ContentTypeCacheEnvironment::Completion completion) {
      {
        std::lock_guard lock(keysMutex);
        approvalKeys.push_back(key);
      }
      SystemIconService::ApprovalEntryEnvironment entry;
      entry.coordinator = coordinator.get();
      entry.verifiedHelperFingerprint = [](auto reply) { reply(std::optional<std::string>("T")); };
      // Opening the settings also makes the coordinator wait for the application to resign, which
      // the notes sent later by the approval test depend on.
      entry.openHelperApprovalSettings = [this] {
        ++settingsOpened;
        coordinator->beginWaitingForResign();
      };
      entry.runOnMain = [this](std::function<void()> work) { main->post(std::move(work)); };
      SystemIconService::handleHelperApprovalRequired(entry, std::move(result), allowed, interactive, key,
                                                      std::move(operation), std::move(completion));
    };
    environment = env;
    // A reply with a single null value means the install went through without an error. A test can
    // register the same selector again to replace it.
    daemon.on(sel::installIconCacheEntries,
              [](xpc::Array, xpc::ReplyHandle reply) { reply.send({xpc::Value()}); });
  }

  // The counter must be set back to 0 before another request: a leftover 1 would end
  // waitForCompletion's first wait before the new answer came. An empty outcome means success.
  ContentTypeCompletion completion() {
    return [this](std::optional<platform::Error> result) {
      ++completions;
      onMainThread = main->isMainThread();
      outcome = std::move(result);
    };
  }

  // Drains the main thread until the completion ran (bounded), then a little more for a second one.
  void waitForCompletion() {
    ASSERT_TRUE(main->runUntil([this] { return completions > 0; }, std::chrono::seconds(30))) << "no completion";
    // The condition never holds, so this pumps for the whole 100 ms; a second completion in that
    // time raises the count to 2 and fails the next check.
    main->runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(onMainThread);
  }

  std::map<std::string, platform::Bytes> entries() { return {{kUUID, platform::Bytes(64, 0x5a)}}; }

  std::shared_ptr<PrivilegedHelperManager> manager;
  std::shared_ptr<platform::ManualMainExecutor> main;
  std::shared_ptr<SystemIconApprovalCoordinator> coordinator;
  std::vector<std::function<void()>> timers;
  std::shared_ptr<const ContentTypeCacheEnvironment> environment;
  std::atomic<bool> approvalActive{false};
  std::atomic<int> approvalReads{0};
  std::mutex keysMutex;
  std::vector<std::string> approvalKeys;
  int settingsOpened = 0;
  int completions = 0;
  bool onMainThread = false;
  std::optional<platform::Error> outcome;
};

TEST_F(ContentTypeCacheEntriesTest, AnInstallIsTheContentTypesOwnTransactionWithoutAnApplication) {
  SystemIconService::installContentTypeIcon(environment, entries(), kType, false, completion());
  waitForCompletion();
  // The message after << is evaluated only when the check fails, so the empty outcome of a success
  // is not dereferenced.
  EXPECT_FALSE(outcome) << outcome->description;
  ASSERT_EQ(daemon.count(sel::installIconCacheEntries), 1u);
  const auto arguments = daemon.argumentsOf(sel::installIconCacheEntries).at(0);
  // Argument 1 is the identifier, 2 the cache key and 3 the application, empty here. Comparing the
  // key with both pythonKey and genericIconCacheKey ties the message and the key function to the
  // same formula.
  EXPECT_EQ(*arguments[1].as<std::string>(), kType);
  EXPECT_EQ(*arguments[2].as<std::string>(), pythonKey(kType));
  EXPECT_EQ(*arguments[2].as<std::string>(), SystemIconService::genericIconCacheKey(kType));
  EXPECT_EQ(*arguments[3].as<std::string>(), "");
  EXPECT_EQ(approvalReads.load(), 1);
}

TEST_F(ContentTypeCacheEntriesTest, ARestoreNamesOnlyTheCacheEntriesNeverAnApplication) {
  SystemIconService::restoreContentTypeIcon(environment, kType, false, completion());
  waitForCompletion();
  EXPECT_FALSE(outcome) << outcome->description;
  ASSERT_EQ(daemon.count(sel::restoreIconCacheEntries), 1u);
  // A restore carries no entries, so identifier and key stand at 0 and 1, one place earlier than
  // in an install.
  const auto arguments = daemon.argumentsOf(sel::restoreIconCacheEntries).at(0);
  EXPECT_EQ(*arguments[0].as<std::string>(), kType);
  EXPECT_EQ(*arguments[1].as<std::string>(), pythonKey(kType));
  EXPECT_EQ(daemon.count(sel::inventoryIconCacheTransactions), 0u);
  EXPECT_EQ(daemon.count(sel::restoreIconCacheEntriesAndFinderLayer), 0u);
  EXPECT_EQ(daemon.count(sel::beginApplicationFinderLayerMutation), 0u);
}

TEST_F(ContentTypeCacheEntriesTest, OnlyARequestTheUserAskedForMayRegisterTheDaemonAndSkipsTheApprovalFlag) {
  struct Row {
    bool allows;
    bool isInstall;
  };
  // For {true, true} the row expects one more registration, no error and no look at the flag; for
  // {false, true} no registration, an error and one look. Differences are compared because both
  // counters keep running from row to row.
  for (const Row row : {Row{false, true}, Row{true, true}, Row{false, false}, Row{true, false}}) {
    SCOPED_TRACE(std::string(row.isInstall ? "install" : "restore") + (row.allows ? " allowed" : " automatic"));
    // Set back for each row, so that a registration made by the row before cannot help the next
    // one.
    service->currentStatus = daemon_status::notRegistered;
    const int registrationsBefore = service->registrations;
    const int readsBefore = approvalReads.load();
    completions = 0;
    if (row.isInstall) {
      SystemIconService::installContentTypeIcon(environment, entries(), kType, row.allows, completion());
    } else {
      SystemIconService::restoreContentTypeIcon(environment, kType, row.allows, completion());
    }
    waitForCompletion();
    EXPECT_EQ(service->registrations - registrationsBefore, row.allows ? 1 : 0);
    EXPECT_EQ(outcome.has_value(), !row.allows) << (outcome ? outcome->description : "");
    EXPECT_EQ(approvalReads.load() - readsBefore, row.allows ? 0 : 1);
  }
}

TEST_F(ContentTypeCacheEntriesTest, AutomaticRequestsAreRefusedDuringAnApprovalCycleAndSendNothing) {
  // Only the flag is set; no cycle is started in the coordinator, so the refusal has to come from
  // reading the flag.
  approvalActive = true;
  SystemIconService::installContentTypeIcon(environment, entries(), kType, false, completion());
  waitForCompletion();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->description, kApprovalInProgressMessage);
  EXPECT_EQ(outcome->domain, "orvex.Quillet.SystemIcons");
  EXPECT_EQ(outcome->code, 1);
  completions = 0;
  SystemIconService::restoreContentTypeIcon(environment, kType, false, completion());
  waitForCompletion();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->description, kApprovalInProgressMessage);
  EXPECT_TRUE(daemon.received().empty());
  // A request the user asked for goes ahead during the cycle.
  completions = 0;
  SystemIconService::installContentTypeIcon(environment, entries(), kType, true, completion());
  waitForCompletion();
  EXPECT_FALSE(outcome);
  EXPECT_EQ(daemon.count(sel::installIconCacheEntries), 1u);
}

TEST_F(ContentTypeCacheEntriesTest, AnApprovalRequiredFailureIsHandedOffUnderItsKeyAndReplayedOnce) {
  for (const bool isInstall : {true, false}) {
    SCOPED_TRACE(isInstall ? "install" : "restore");
    service->currentStatus = daemon_status::requiresApproval;
    completions = 0;
    settingsOpened = 0;
    approvalKeys.clear();
    // Counted before the first attempt, so the later difference of 1 covers the failed attempt and
    // the replay together: just one of them reached the daemon.
    const std::size_t sentBefore = daemon.count(isInstall ? sel::installIconCacheEntries : sel::restoreIconCacheEntries);
    if (isInstall) {
      SystemIconService::installContentTypeIcon(environment, entries(), kType, true, completion());
    } else {
      SystemIconService::restoreContentTypeIcon(environment, kType, true, completion());
    }
    ASSERT_TRUE(main->runUntil([this] { return settingsOpened > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(completions, 0) << "the caller waits for the approval";
    // The user approves in the settings and comes back.
    service->currentStatus = daemon_status::enabled;
    // Resign has to be noted before activate, and the status must already be enabled, because the
    // replay goes through the manager again.
    coordinator->noteApplicationDidResignActive();
    coordinator->noteApplicationDidBecomeActive();
    waitForCompletion();
    EXPECT_FALSE(outcome) << outcome->description;
    EXPECT_EQ(daemon.count(isInstall ? sel::installIconCacheEntries : sel::restoreIconCacheEntries) - sentBefore, 1u);
    // A single key means the replay did not end in a second hand-off.
    EXPECT_EQ(approvalKeys, std::vector<std::string>{"cache:" + kType});
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(coordinator->phase(), SystemIconApprovalCoordinator::Phase::idle);
  }
}

TEST_F(ContentTypeCacheEntriesTest, WithoutTheUsersRequestAnApprovalRequiredFailureReachesTheCallerAsItIs) {
  service->currentStatus = daemon_status::requiresApproval;
  SystemIconService::installContentTypeIcon(environment, entries(), kType, false, completion());
  waitForCompletion();
  ASSERT_TRUE(outcome);
  // The refusal during an approval cycle also has code 1, so the domain is what tells this helper
  // failure apart from it.
  EXPECT_EQ(outcome->domain, "orvex.Quillet.PrivilegedHelper");
  EXPECT_EQ(outcome->code, 1);
  EXPECT_EQ(settingsOpened, 0);
}

TEST_F(ContentTypeCacheEntriesTest, ADaemonRefusalIsPassedOnUnchanged) {
  daemon.on(sel::installIconCacheEntries, [](xpc::Array, xpc::ReplyHandle reply) {
    reply.send({errorValue("orvex.Quillet.IconCacheStore", 19, "entries missing")});
  });
  // This request may involve the user, yet the daemon's error is no approval failure, so the
  // settings stay closed and domain and code arrive as sent.
  SystemIconService::installContentTypeIcon(environment, entries(), kType, true, completion());
  waitForCompletion();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->domain, "orvex.Quillet.IconCacheStore");
  EXPECT_EQ(outcome->code, 19);
  EXPECT_EQ(settingsOpened, 0);
}

}  // namespace
}  // namespace quillet::systemicons::testing
