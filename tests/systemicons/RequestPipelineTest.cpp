// The request pipeline against a scripted daemon served over the XPC stand-in: the health handshake and the
// version decision, the restarts, the time limits, one request at a time, exactly one completion per request
// and the timing line.
#include "systemicons/HelperClientFixture.h"
#include "contract/CodeSigningIdentity.h"
#include "systemicons/helperclient/PrivilegedHelperConnectionRequest.h"

namespace quillet::systemicons::testing {
namespace {

// Sixty-four digits is the length these tests show to be accepted: with 63 or 65 the health text
// is refused. Health texts built from it are well formed but are meant not to match the packaged
// daemon.
const std::string kOtherHex(64, 'a');

// Cuts off the sentence the client puts before its own failures, so a test can compare the reason
// alone. A description without that prefix comes back whole, which makes a wrong kind of error
// visible in the failed comparison.
std::string detailOf(const platform::Error& error) {
  const std::string prefix = "Quillet Helper did not complete the request: ";
  return error.description.starts_with(prefix) ? error.description.substr(prefix.size()) : error.description;
}

// The daemon is already running when a test body begins. Tests change its handlers while it runs,
// and those that need an unreachable daemon or other listener options stop it first.
class RequestPipelineTest : public HelperClientFixture {
 protected:
  // The two arguments are placeholders: the scripted daemon's handlers in these tests do not look
  // at them. Each call builds a new operation, so one test can submit several.
  static PrivilegedHelperManager::Operation restoreOp() {
    return sendOne(sel::restoreIconCacheEntries, {xpc::Value("a.b"), xpc::Value("c")});
  }

  void SetUp() override {
    HelperClientFixture::SetUp();
    daemon.start();
  }
};

TEST_F(RequestPipelineTest, AMatchingHealthTextLeadsStraightToTheOperationAndMarksTheDaemonVerified) {
  auto manager = makeManager();
  // Set as pending beforehand so that the step under test is visible: after the matching health
  // reply the fingerprint stands under the registered key and the pending key is empty.
  defaults->set(PrivilegedHelperManager::pendingFingerprintKey, platform::plist::Value(fingerprint()));
  const auto result = run(*manager, sendOne(sel::restoreIconCacheEntries, {xpc::Value("a.b"), xpc::Value("c")}));
  EXPECT_FALSE(result) << result->description;
  // Comparing the whole list also proves that no restart was sent between the health check and the
  // operation.
  EXPECT_EQ(daemon.received(),
            (std::vector<std::string>{std::string(sel::healthCheck), std::string(sel::restoreIconCacheEntries)}));
  EXPECT_EQ(defaults->string(PrivilegedHelperManager::registeredFingerprintKey), fingerprint());
  EXPECT_FALSE(defaults->string(PrivilegedHelperManager::pendingFingerprintKey));
  // The connection carried the packaged daemon's requirement.
  const auto requirements = requirementsSeen();
  // One entry means that the health check and the operation shared a single connection.
  ASSERT_EQ(requirements.size(), 1u);
  EXPECT_EQ(requirements[0], contract::helperSigningRequirement());
}

// The first text has the current protocol version with a foreign fingerprint, the other two have
// older supported versions. Each takes the same path: health check, restart, second health check,
// rejection. That gives two health checks, one restart and no operation.
TEST_F(RequestPipelineTest, AnotherFingerprintOrAnOlderSupportedVersionIsRestartedOnceThenRejected) {
  for (const std::string& health : {"16:" + kOtherHex, "2:" + kOtherHex, "9:" + kOtherHex}) {
    SCOPED_TRACE(health);
    // A new daemon for each text starts its counts at zero, so the expectations below can be
    // absolute numbers. The fixture's daemon is stopped before this one starts, so that the
    // scripted answers are the ones the manager gets.
    FakeDaemon scripted(workspace.root() / "xpc" / "orvex.Quillet.IconHelper");
    daemon.stop();
    scripted.answerHealth(health);
    scripted.start();
    auto manager = makeManager();
    const auto result = run(*manager, sendOne(sel::restoreIconCacheEntries, {xpc::Value("a.b"), xpc::Value("c")}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 4);
    EXPECT_EQ(detailOf(*result), "The restarted helper still does not match the packaged helper.");
    EXPECT_EQ(scripted.count(sel::restartAfterPendingOperations), 1u);
    EXPECT_EQ(scripted.count(sel::healthCheck), 2u);
    // The operation must not reach a daemon that still differs from the package after its restart.
    EXPECT_EQ(scripted.count(sel::restoreIconCacheEntries), 0u);
    scripted.stop();
  }
}

TEST_F(RequestPipelineTest, ARestartedDaemonThatNowMatchesRunsTheOperation) {
  // Atomic because the handler is called by the daemon's side while the test waits in run.
  std::atomic<int> healthChecks{0};
  daemon.on(sel::healthCheck, [&](xpc::Array, xpc::ReplyHandle reply) {
    // The increment returns the old value, so the first check sees 0 and answers with version 15,
    // and later ones see 1 or more and answer with the packaged daemon's text.
    const bool first = healthChecks++ == 0;
    reply.send({xpc::Value(first ? "15:" + kOtherHex : expectedHealth), xpc::Value()});
  });
  auto manager = makeManager();
  const auto result = run(*manager, sendOne(sel::restoreIconCacheEntries, {xpc::Value("a.b"), xpc::Value("c")}));
  EXPECT_FALSE(result) << result->description;
  // The second health check has to come before the operation: a restart alone is not taken as
  // proof that the new daemon matches.
  EXPECT_EQ(daemon.received(),
            (std::vector<std::string>{std::string(sel::healthCheck), std::string(sel::restartAfterPendingOperations),
                                      std::string(sel::healthCheck), std::string(sel::restoreIconCacheEntries)}));
}

// Versions 17 and 1 lie just outside the supported range of 2 to 16 and are named in the message.
// With 63 digits the whole text counts as malformed, so the version is reported as unknown
// although the 16 in front could be read.
TEST_F(RequestPipelineTest, UnsupportedVersionsAndMalformedHealthTextsFailAtOnceWithoutARestart) {
  const struct {
    std::string health;
    std::string detail;
  } cases[] = {
      {"17:" + kOtherHex, "The running helper uses unsupported protocol version 17."},
      {"1:" + kOtherHex, "The running helper uses unsupported protocol version 1."},
      {"16:" + std::string(63, 'a'), "The running helper uses unsupported protocol version unknown."},
      {"garbage", "The running helper uses unsupported protocol version unknown."},
      {"", "The running helper uses unsupported protocol version unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    daemon.answerHealth(c.health);
    // All cases share the fixture's daemon, so the restart count is compared with its value before
    // the request.
    const auto before = daemon.count(sel::restartAfterPendingOperations);
    auto manager = makeManager();
    const auto result = run(*manager, restoreOp());
    ASSERT_TRUE(result);
    EXPECT_EQ(detailOf(*result), c.detail);
    EXPECT_EQ(daemon.count(sel::restartAfterPendingOperations), before);
  }
}

// Calls the decision function directly, without a manager or a connection. Its result depends on
// the health text, the expected text and whether a restart has already been tried.
TEST_F(RequestPipelineTest, UpgradeDecisionTable) {
  using Stage = PrivilegedHelperConnectionRequest::RestartStage;
  using Action = PrivilegedHelperUpgradeAction;
  const std::string expected = "16:" + std::string(64, 'b');
  // An exact match proceeds even at the stage after a restart, which is what lets a restarted
  // daemon run the operation.
  EXPECT_EQ(PrivilegedHelperConnectionRequest::upgradeAction(expected, expected, Stage::graceful), Action::proceed);
  // Covers the whole supported range. At 16 the version equals the expected one and the
  // fingerprint alone differs, yet the answer is the same: one graceful restart, then rejection,
  // so a daemon that stays different cannot cause a restart loop.
  for (int version = 2; version <= 16; ++version) {
    const std::string health = std::to_string(version) + ":" + kOtherHex;
    EXPECT_EQ(PrivilegedHelperConnectionRequest::upgradeAction(health, expected, Stage::none), Action::gracefulRestart)
        << version;
    EXPECT_EQ(PrivilegedHelperConnectionRequest::upgradeAction(health, expected, Stage::graceful), Action::reject)
        << version;
  }
  // The first two versions are the neighbours of the range, the third has a sign, and the last has
  // 65 digits after a supported version. None of them earns a restart, even at the first stage.
  for (const std::string& health : {"1:" + kOtherHex, "17:" + kOtherHex, "-2:" + kOtherHex, "16:" + kOtherHex + "0"}) {
    EXPECT_EQ(PrivilegedHelperConnectionRequest::upgradeAction(health, expected, Stage::none), Action::reject) << health;
  }
}

TEST_F(RequestPipelineTest, AMissingHealthReplyCausesOneRecoveryRestartOnADedicatedConnectionThenTheRequestRuns) {
  // Lets the handler drop the first reply alone. The check made after the recovery restart gets
  // the matching text, and the operation follows.
  std::atomic<int> healthChecks{0};
  daemon.on(sel::healthCheck, [&](xpc::Array, xpc::ReplyHandle reply) {
    // The first health reply is dropped: the transport answers with its refusal.
    if (healthChecks++ == 0) return;
    reply.send({xpc::Value(expectedHealth), xpc::Value()});
  });
  auto manager = makeManager();
  const auto result = run(*manager, restoreOp());
  EXPECT_FALSE(result) << result->description;
  EXPECT_EQ(daemon.count(sel::restartAfterPendingOperations), 1u);
  EXPECT_EQ(daemon.count(sel::restoreIconCacheEntries), 1u);
  // Health, restart connection, reconnect: three connections, all with the daemon's requirement.
  const auto requirements = requirementsSeen();
  ASSERT_EQ(requirements.size(), 3u);
  for (const auto& requirement : requirements) EXPECT_EQ(requirement, contract::helperSigningRequirement());
}

TEST_F(RequestPipelineTest, ADaemonThatCannotBeReachedFailsAfterOneSafeRetry) {
  daemon.stop();
  auto manager = makeManager();
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 4);
  // Only the beginning is compared, because the text after it describes the underlying connection
  // failure.
  EXPECT_TRUE(detailOf(*result).starts_with("macOS could not start or connect to the signed packaged helper after one "
                                            "safe retry. "))
      << result->description;
}

// A daemon that does not serve this user at all says so; the request ends at once with what the user can do,
// without a restart or a retry that could not help.
TEST_F(RequestPipelineTest, AUserTheDaemonDoesNotServeIsToldSoAtOnceWithoutARetry) {
  // The listener options are passed to start, so the running daemon has to be stopped and started
  // again.
  daemon.stop();
  xpc::ListenerOptions options;
  // A returned text refuses the peer. Here each user is refused, and the expected description
  // below shows that this text is not what the user reads: the client replaces it with its own
  // advice.
  options.userCheck = [](const xpc::PeerIdentity& peer) -> std::optional<std::string> {
    return "user " + std::to_string(peer.uid) + " is neither root nor in the admin group";
  };
  daemon.start(options);
  auto manager = makeManager();
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->domain, "orvex.Quillet.PrivilegedHelper");
  EXPECT_EQ(result->code, 4);
  EXPECT_EQ(result->description,
            "Quillet Helper did not complete the request: This user is not authorised to use Quillet Helper. Ask an "
            "administrator to add this user to the admin group, then log out, log back in and try again.");
  EXPECT_EQ(requirementsSeen().size(), 1u) << "one connection, no restart connection";
  // The peer was refused before any message was delivered, so not even a health check was
  // recorded.
  EXPECT_TRUE(daemon.received().empty());
}

// Three conditions are arranged together: major version 13, a pending fingerprint equal to the
// packaged one, and an activation session equal to the host's current one. The failure to connect
// then has code 9 instead of the ordinary 4.
TEST_F(RequestPipelineTest, ADaemonApprovedInThisBootOfVenturaThatCannotBeReachedAsksForARestart) {
  daemon.stop();
  auto environment = this->environment();
  environment.operatingSystemMajorVersion = 13;
  auto manager = makeManager(environment);
  const auto current = fingerprint();
  defaults->set(PrivilegedHelperManager::pendingFingerprintKey, platform::plist::Value(current));
  defaults->set(PrivilegedHelperManager::activationBootSessionKey, platform::plist::Value(*host->session));
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 9);
  EXPECT_EQ(result->userInfo.size(), 2u);
  EXPECT_TRUE(result->userInfo.contains("NSDebugDescription"));
  // Once a health check has answered, the same failure is an ordinary one.
  daemon.start();
  // The same manager is used on purpose. This success includes a matching health check, which
  // clears the pending fingerprint, so the next failure is reported with code 4 although the
  // system version and the session have not changed.
  EXPECT_FALSE(run(*manager, restoreOp()));
  daemon.stop();
  const auto later = run(*manager, restoreOp());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->code, 4);
}

TEST_F(RequestPipelineTest, AHealthReplyThatNeverComesEndsWithTheConnectTimeout) {
  std::mutex heldMutex;
  // Keeping the handles is what makes the reply never come. If the handler let one go, the
  // transport would answer with a refusal and the client would take the recovery restart instead
  // of running into its time limit.
  std::vector<xpc::ReplyHandle> held;
  daemon.on(sel::healthCheck, [&](xpc::Array, xpc::ReplyHandle reply) {
    std::lock_guard lock(heldMutex);
    held.push_back(std::move(reply));
  });
  auto environment = this->environment();
  // Short enough for a quick test, and the value reappears in the expected message.
  environment.connectionTimeout = 0.4;
  auto manager = makeManager(environment);
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  EXPECT_EQ(detailOf(*result), "The helper did not connect within 0.4 seconds.");
  // Unlike a refused health reply, a health check that times out leads to no restart.
  EXPECT_EQ(daemon.count(sel::restartAfterPendingOperations), 0u);
  std::lock_guard lock(heldMutex);
  for (auto& reply : held) reply.send({xpc::Value(expectedHealth), xpc::Value()});  // late: ignored
}

// The operation had already been handed to the daemon when the connection ended, so the client
// cannot tell whether the cache was changed. It reports that and sends no restart.
TEST_F(RequestPipelineTest, AConnectionLostAfterTheOperationStartedIsNeverRestartedAndReportsAnUnknownState) {
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle) {
    throw std::runtime_error("the daemon went away");  // ends the connection
  });
  auto manager = makeManager();
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  // The final sentence is the part under test. What stands before it describes the lost
  // connection.
  EXPECT_TRUE(detailOf(*result).ends_with(
      " The helper operation may already have changed the cache; its final state is unknown."))
      << result->description;
  EXPECT_EQ(daemon.count(sel::restartAfterPendingOperations), 0u);
}

// Domain, code and description must all survive: the client neither wraps the error in its own
// code 4 nor puts its usual sentence in front.
TEST_F(RequestPipelineTest, AnOperationErrorFromTheDaemonReachesTheCallerUnchanged) {
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle reply) {
    xpc::ErrorValue error{"orvex.Quillet.IconCacheStore", 99, {}};
    // The user info is a list of key and value pairs. The one under this key becomes the
    // description of the error the caller receives.
    error.userInfo.emplace_back(xpc::Value("NSLocalizedDescription"), xpc::Value("Another Quillet Helper is updating."));
    reply.send({xpc::Value(error)});
  });
  auto manager = makeManager();
  const auto result = run(*manager, restoreOp());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->domain, "orvex.Quillet.IconCacheStore");
  EXPECT_EQ(result->code, 99);
  EXPECT_EQ(result->description, "Another Quillet Helper is updating.");
}

// One manager serves all the cases in turn, so a case that kept the request gate would also fail
// the ones after it. Each case has its own probe, which stays alive to the end so that a stray
// second completion is still counted.
TEST_F(RequestPipelineTest, DuplicateLateMissingAndMalformedRepliesEachCompleteExactlyOnce) {
  auto environment = this->environment();
  environment.operationTimeout = 0.5;
  auto manager = makeManager(environment);

  // Duplicate: the daemon answers twice.
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle reply) {
    reply.send({xpc::Value()});
    // The second answer carries an error so that the two can be told apart: if it won, the request
    // below would fail instead of succeeding.
    reply.send({xpc::Value(xpc::ErrorValue{"x", 1, {}})});
  });
  ErrorProbe duplicate;
  EXPECT_FALSE(run(*manager, restoreOp(), PrivilegedHelperRegistrationPolicy::requireEnabled,
                   &duplicate));

  // Late: the reply arrives after the operation's time limit.
  std::promise<xpc::ReplyHandle> held;
  auto heldReply = held.get_future();
  // Moving the handle into the promise keeps it alive. Dropping it would give the refusal of the
  // missing case below instead of a timeout.
  daemon.on(sel::restoreIconCacheEntries, [&held](xpc::Array, xpc::ReplyHandle reply) { held.set_value(std::move(reply)); });
  ErrorProbe late;
  const auto timedOut = run(*manager, restoreOp(),
                            PrivilegedHelperRegistrationPolicy::requireEnabled, &late);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(detailOf(*timedOut),
            "The helper operation did not finish within 0.5 seconds. Its final state is unknown; wait before trying again.");
  // Makes sure that the handler has handed over the reply before it is sent late.
  ASSERT_EQ(heldReply.wait_for(10s), std::future_status::ready);
  heldReply.get().send({xpc::Value()});

  // Missing: the daemon drops the reply, the transport refuses once.
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle) {});
  ErrorProbe missing;
  const auto dropped = run(*manager, restoreOp(),
                           PrivilegedHelperRegistrationPolicy::requireEnabled, &missing);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(detailOf(*dropped).ends_with("its final state is unknown.")) << dropped->description;

  // Malformed: a reply that does not fit the interface (a text where an error belongs).
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle reply) { reply.send({xpc::Value("oops")}); });
  ErrorProbe malformed;
  const auto refused = run(*manager, restoreOp(),
                           PrivilegedHelperRegistrationPolicy::requireEnabled, &malformed);
  // The message is not compared. What matters here is that an unfitting reply ends as a failure
  // and not as a success.
  ASSERT_TRUE(refused);

  // A following request proves the gate was released every time; then no completion ran twice.
  daemon.on(sel::restoreIconCacheEntries, [](xpc::Array, xpc::ReplyHandle reply) { reply.send({xpc::Value()}); });
  EXPECT_FALSE(run(*manager, restoreOp()));
  // A completion that must not happen cannot be waited for, so the counts are read after a fixed
  // pause.
  std::this_thread::sleep_for(300ms);  // room for any stray second completion to show itself
  EXPECT_EQ(duplicate.calls(), 1);
  EXPECT_EQ(late.calls(), 1);
  EXPECT_EQ(missing.calls(), 1);
  EXPECT_EQ(malformed.calls(), 1);
}

TEST_F(RequestPipelineTest, RequestsRunOneAtATimeInSubmissionOrder) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex orderMutex;
  std::vector<std::string> order;
  daemon.on(sel::inspectIconCacheTransaction, [&](xpc::Array arguments, xpc::ReplyHandle reply) {
    // With two requests in the daemon at once, the second would see 2 here, and the highest value
    // below would no longer be 1.
    const int now = ++running;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(orderMutex);
      order.push_back(*arguments[0].as<std::string>());
    }
    // Holds each request open long enough for an overlapping one to show itself.
    std::this_thread::sleep_for(50ms);
    // Has to come before the reply. The reply frees the gate, and the next handler could otherwise
    // start while this request was still counted.
    --running;
    // This selector's reply has two places, and the error belongs in the second. The results do
    // not matter to this test, which waits for the completions and looks at order and timing.
    reply.send({xpc::Value(), xpc::Value(xpc::ErrorValue{"d", 1, {}})});
  });
  auto manager = makeManager();
  std::vector<std::unique_ptr<ErrorProbe>> probes;
  std::vector<std::shared_ptr<PrivilegedHelperRequestTiming>> timings;
  for (int i = 0; i < 4; ++i) {
    probes.push_back(std::make_unique<ErrorProbe>());
    timings.push_back(std::make_shared<PrivilegedHelperRequestTiming>("inspect"));
    // Returns before the request has finished, so all four are submitted while the first is still
    // in progress or waiting.
    manager->performRequest(timings.back(), PrivilegedHelperRegistrationPolicy::requireEnabled,
                            sendOne(sel::inspectIconCacheTransaction, {xpc::Value("id" + std::to_string(i))}),
                            probes.back()->callback());
  }
  for (auto& probe : probes) probe->wait();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"id0", "id1", "id2", "id3"}));
  // The second request's queued time covers the first one's whole run.
  const auto secondGate = timings[1]->phase(PrivilegedHelperRequestTiming::Phase::gateAcquired);
  const auto firstFinished = timings[0]->phase(PrivilegedHelperRequestTiming::Phase::finished);
  ASSERT_TRUE(secondGate && firstFinished);
  // Equal times are allowed, since the gate may pass on within one tick of the clock.
  EXPECT_GE(*secondGate, *firstFinished);
}

TEST_F(RequestPipelineTest, AFailedRegistrationCheckReleasesTheGateAndIsLogged) {
  // The request fails in the registration check, before any connection is made, so the daemon
  // receives nothing and the connect and operation times in the log stay dashes.
  service->currentStatus = daemon_status::requiresApproval;
  auto manager = makeManager();
  const auto first = run(*manager, restoreOp());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 1);
  EXPECT_TRUE(daemon.received().empty());
  EXPECT_TRUE(logSink->contains("Helper request test failed: queued="));
  EXPECT_TRUE(logSink->contains("connect=-ms operation=-ms error=Quillet Helper must be approved"));
  service->currentStatus = daemon_status::enabled;
  // The same manager succeeds once the status is enabled, which shows that the failed check gave
  // the gate back.
  EXPECT_FALSE(run(*manager, restoreOp()));
  EXPECT_TRUE(logSink->contains("Helper request test succeeded: queued="));
}

TEST_F(RequestPipelineTest, WaitingForTheGateIsBoundedAndLeavesApprovalQuestionsFree) {
  auto environment = this->environment();
  // This limit applies to waiting for the gate. The first request already holds it and is not
  // ended by it.
  environment.requestGateTimeout = 0.3;
  auto manager = makeManager(environment);
  std::promise<xpc::ReplyHandle> held;
  auto heldReply = held.get_future();
  daemon.on(sel::restoreIconCacheEntries, [&held](xpc::Array, xpc::ReplyHandle reply) { held.set_value(std::move(reply)); });
  ErrorProbe first;
  manager->performRequest(std::make_shared<PrivilegedHelperRequestTiming>("first"),
                          PrivilegedHelperRegistrationPolicy::requireEnabled, restoreOp(),
                          first.callback());
  // Once the daemon has the operation, the first request surely owns the gate, so the second one
  // submitted below has to wait.
  ASSERT_EQ(heldReply.wait_for(10s), std::future_status::ready);
  ErrorProbe second;
  manager->performRequest(std::make_shared<PrivilegedHelperRequestTiming>("second"),
                          PrivilegedHelperRegistrationPolicy::requireEnabled, sendOne(sel::inspectIconCacheTransaction, {xpc::Value("a.b")}),
                          second.callback());
  // An approval question is answered while the first request still holds the gate.
  CompletionProbe<PrivilegedHelperApprovalState> approval;
  manager->approvalState("v4:" + kOtherHex, approval.callback());
  EXPECT_EQ(std::get<0>(approval.wait()), PrivilegedHelperApprovalState::none);
  const auto refused = std::get<0>(second.wait());
  ASSERT_TRUE(refused);
  EXPECT_EQ(detailOf(*refused), "An earlier helper request did not finish in time.");
  // The refusal of the second request must leave the first one pending. Its reply, sent next, then
  // completes it without an error.
  EXPECT_EQ(first.calls(), 0);
  heldReply.get().send({xpc::Value()});
  EXPECT_FALSE(std::get<0>(first.wait()));
}

// Registration work (retries, settle waits) runs on the preparation queue; the approval questions are answered
// while it is busy.
TEST_F(RequestPipelineTest, ApprovalQuestionsAreAnsweredWhileRegistrationWorkHoldsThePreparationQueue) {
  auto manager = makeManager();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  // Occupies the queue until the test releases it. The promise may be captured by reference
  // because the test waits for it below before going on.
  manager->preparationQueue().async([released, &holding] {
    holding.set_value();
    released.wait();
  });
  // Without this wait the questions could be asked before the job had started, and the test would
  // pass without a busy queue.
  holding.get_future().wait();
  CompletionProbe<PrivilegedHelperApprovalState> approval;
  manager->approvalState("v4:" + kOtherHex, approval.callback());
  CompletionProbe<std::optional<std::string>> fingerprint;
  manager->verifiedHelperFingerprint(fingerprint.callback());
  // Bounded waits turn a blocked question into a failed expectation instead of a test that hangs.
  const bool answered = approval.waitFor(20s) && fingerprint.waitFor(20s);
  // Comes before the assertion, which returns from the test when it fails, so the queue's job is
  // released in either case.
  release.set_value();
  ASSERT_TRUE(answered) << "an approval question waited for the preparation queue";
  EXPECT_EQ(std::get<0>(approval.wait()), PrivilegedHelperApprovalState::none);
}

TEST(RequestTiming, NameIsCutAtTheParenthesisAndMissingPhasesShowAsDashes) {
  // The second argument is the start time in nanoseconds. With the gate acquired at 3000000, the
  // queued time is 3000000 - 1000000 = 2000000, shown as 2ms. Had the later mark of 9000000
  // counted, it would be 8ms.
  PrivilegedHelperRequestTiming timing("inspectTransaction(bundleIdentifier:registrationPolicy:completion:)", 1000000);
  EXPECT_EQ(timing.name(), "inspectTransaction");
  EXPECT_EQ(PrivilegedHelperRequestTiming("preflight").name(), "preflight");
  timing.mark(PrivilegedHelperRequestTiming::Phase::gateAcquired, 3000000);
  timing.mark(PrivilegedHelperRequestTiming::Phase::gateAcquired, 9000000);  // the first mark wins
  timing.mark(PrivilegedHelperRequestTiming::Phase::validated, 2000000);     // earlier than its start: "-"
  // The finish alone gives no duration: the connection was never marked, so the operation has no
  // start and shows a dash in spite of this value.
  timing.mark(PrivilegedHelperRequestTiming::Phase::finished, 10600000);
  EXPECT_EQ(timing.line(std::nullopt),
            "Helper request inspectTransaction succeeded: queued=2ms validate=-ms connect=-ms operation=-ms");
  platform::Error error{"d", 4, {}, "it failed"};
  // A failure changes the word after the name and adds the description at the end. The error's
  // domain and code do not appear.
  EXPECT_EQ(timing.line(error),
            "Helper request inspectTransaction failed: queued=2ms validate=-ms connect=-ms operation=-ms error=it failed");
  // The raw values end at 3, the finished phase, so 4 gives no phase rather than an invalid one.
  EXPECT_FALSE(PrivilegedHelperRequestTiming::phaseFromRawValue(4));
  EXPECT_EQ(PrivilegedHelperRequestTiming::phaseFromRawValue(3), PrivilegedHelperRequestTiming::Phase::finished);
}

}  // namespace
}  // namespace quillet::systemicons::testing
