/*
 * Checks how a chain of asynchronous steps before the icon mask ends: exactly one outcome comes
 * out, whatever the replies do. A reply gate lets the first reply of a step through and drops
 * later ones; the completion does the same for the final outcome. When a step fails, a rollback
 * may run first, and the outcome tells whether the undoing is confirmed. The fakes reply
 * synchronously, so most tests can check the result right after the call, and threads are used
 * only where two replies race. The retry of a confirmation and the recording of a confirmed
 * rollback are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "systemicons/apply/PreMaskReplyGate.h"

namespace quillet::systemicons::testing {
namespace {

using Completion = SystemIconFinderPreMaskCompletion<std::string>;
using Outcome = Completion::Outcome;

platform::Error error(const std::string& description, std::int64_t code = 5) {
  platform::Error e;
  e.domain = "test";
  e.code = code;
  e.description = description;
  return e;
}

// Collects the outcomes and counts the rollbacks of one chain. The completion and the rollback
// step both capture this, so a Chain must not be copied or moved and has to outlive every reply.
struct Chain {
  std::vector<Outcome> outcomes;
  int rollbacks = 0;
  std::optional<platform::Error> rollbackFailure;
  std::shared_ptr<Completion> completion =
      std::make_shared<Completion>([this](Outcome outcome) { outcomes.push_back(std::move(outcome)); });
  PreMaskRollbackStep rollback() {
    return [this](std::function<void(std::optional<platform::Error>)> reply) {
      ++rollbacks;
      // The order matters: the configured result comes first and a success second. If the second
      // reply got through, a failed rollback could end up reported as confirmed.
      reply(rollbackFailure);
      reply(std::nullopt);  // a duplicated reply is dropped by the gate
    };
  }
};

// Duplicates the replies at two levels. The helper replies 7 and 8 share one gate, so only 7
// starts the next step, and that step then sends a late error after its value, which must not
// become a second outcome.
TEST(FinderPreMaskChain, ASuccessfulChainIsReadyOnceEvenWithDuplicatedReplies) {
  Chain chain;
  auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
  int nextStarts = 0;
  auto next = [&](int ticket, std::function<void(PreMaskReply<std::string>)> reply) {
    ++nextStarts;
    reply(std::string("installed ") + std::to_string(ticket));
    reply(error("late"));
  };
  Completion::handleHelperReply<int>(7, gate, next, chain.completion, chain.rollback(), nullptr);
  Completion::handleHelperReply<int>(8, gate, next, chain.completion, chain.rollback(), nullptr);
  EXPECT_EQ(nextStarts, 1);
  ASSERT_EQ(chain.outcomes.size(), 1u);
  ASSERT_TRUE(chain.outcomes[0].readyValue());
  EXPECT_EQ(chain.outcomes[0].readyValue()->value, "installed 7");
  EXPECT_EQ(chain.rollbacks, 0);
}

// A failure is reported once, together with whether the layer is known to be undone. Only the
// rollback's own failure makes that false.
TEST(FinderPreMaskChain, FailuresEndWithTheRightRollbackState) {
  struct Case {
    const char* name;
    bool maskFails;
    bool needsRollback;
    bool rollbackFails;
    int expectedRollbacks;
    bool expectedConfirmed;
  };
  // With nothing to undo, the state counts as confirmed without any rollback. needsRollback
  // matters only when the mask itself fails: in the last two cases it is false, yet the rollback
  // runs, because the mask had already succeeded.
  const Case cases[] = {
      {"mask fails, nothing to undo", true, false, false, 0, true},
      {"mask fails, rollback confirmed", true, true, false, 1, true},
      {"next step fails, rollback confirmed", false, false, false, 1, true},
      {"next step fails, rollback fails", false, false, true, 1, false},
  };
  for (const auto& c : cases) {
    Chain chain;
    if (c.rollbackFails) chain.rollbackFailure = error("rollback refused");
    auto next = [&](int, std::function<void(PreMaskReply<std::string>)> reply) { reply(error("install failed")); };
    const PreMaskReply<int> maskReply = c.maskFails ? PreMaskReply<int>(error("mask failed")) : PreMaskReply<int>(1);
    Completion::handleHelperReply<int>(maskReply, std::make_shared<SystemIconFinderPreMaskReplyGate>(), next,
                                       chain.completion, chain.rollback(),
                                       [&](const platform::Error&) { return c.needsRollback; });
    EXPECT_EQ(chain.rollbacks, c.expectedRollbacks) << c.name;
    ASSERT_EQ(chain.outcomes.size(), 1u) << c.name;
    const auto* failed = chain.outcomes[0].failure();
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->rollbackConfirmed, c.expectedConfirmed) << c.name;
    // A failed rollback yields a new error that joins both descriptions, so the original cause is
    // not lost. Otherwise the error of the failed step comes through as it was.
    if (c.rollbackFails) {
      EXPECT_EQ(failed->error.domain, "orvex.Quillet.SystemIconFinderPreMask");
      EXPECT_EQ(failed->error.code, 1);
      EXPECT_EQ(failed->error.description,
                "The icon preparation failed and the Finder layer rollback could not be confirmed: install failed; "
                "rollback refused");
    } else {
      EXPECT_EQ(failed->error.description, c.maskFails ? "mask failed" : "install failed") << c.name;
    }
  }
}

TEST(FinderPreMaskChain, CompletingTwiceRunsTheBodyOnceWithTheFirstOutcome) {
  std::atomic<int> runs{0};
  std::string seen;
  auto completion = std::make_shared<Completion>([&](Outcome outcome) {
    ++runs;
    seen = outcome.readyValue() ? outcome.readyValue()->value : "failed";
  });
  std::vector<std::thread> threads;
  // Completing before the threads start makes "first" the certain winner and leaves the eight
  // later calls to be dropped. The body therefore runs on this thread, and seen needs no lock.
  completion->complete(Outcome::ready("first"));
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { completion->complete(Outcome::failed(error("x"), true)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen, "first");
}

// Four threads compete for a gate and exactly one may get true. A gate is used up by its first
// reply, so each of the 50 rounds needs a new one.
TEST(FinderPreMaskChain, RacingRepliesOnOneGatePassExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { passed += gate->consume() ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(passed.load(), 1);
  }
}

// The test makes the first attempt itself and hands the operation over for a possible second one.
// Two attempts are the limit: a second retryable failure is final.
TEST(FinderPreMaskConfirmation, ARetryableFailureIsTriedOnceMore) {
  struct Case {
    std::vector<bool> failures;  // per attempt: fails retryably
    int expectedAttempts;
    bool expectedSuccess;
  };
  // Each list is indexed by attempt without a bounds check, so it needs an entry for every attempt
  // that can happen. With {true, false} the first attempt replies with code 99, the operation runs
  // again, and the second attempt replies with 2, which ends in success.
  const Case cases[] = {{{false}, 1, true}, {{true, false}, 2, true}, {{true, true}, 2, false}};
  for (const auto& c : cases) {
    int attempts = 0;
    std::optional<bool> success;
    std::function<void(std::function<void(PreMaskReply<int>)>)> operation =
        [&](std::function<void(PreMaskReply<int>)> reply) {
          const bool fails = c.failures[static_cast<std::size_t>(attempts)];
          ++attempts;
          reply(fails ? PreMaskReply<int>(error("busy", 99)) : PreMaskReply<int>(attempts));
        };
    auto retryable = [](const platform::Error& e) { return e.code == 99; };
    operation([&](PreMaskReply<int> reply) {
      handleConfirmationReply<int>(
          std::move(reply), std::make_shared<SystemIconFinderPreMaskReplyGate>(), true, retryable, operation,
          [&](platform::Error) { success = false; }, [&](int) { success = true; });
    });
    EXPECT_EQ(attempts, c.expectedAttempts);
    EXPECT_EQ(success, c.expectedSuccess);
  }
  // A failure the test does not accept is not retried.
  int attempts = 0;
  std::optional<std::string> failure;
  std::function<void(std::function<void(PreMaskReply<int>)>)> operation = [&](auto reply) {
    ++attempts;
    reply(error("denied", 3));
  };
  operation([&](PreMaskReply<int> reply) {
    handleConfirmationReply<int>(
        std::move(reply), std::make_shared<SystemIconFinderPreMaskReplyGate>(), true,
        [](const platform::Error& e) { return e.code == 99; }, operation,
        [&](platform::Error e) { failure = e.description; }, [](int) {});
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(failure, std::optional<std::string>("denied"));
}

// The rollback is recorded between two checks of the staged icon, and each way to fail has its own
// error.
TEST(ConfirmedRollbackRecording, ChecksBeforeAndAfterTheRecord) {
  struct Case {
    const char* name;
    bool before;
    bool after;
    bool recordThrows;
    std::optional<std::int64_t> expectedCode;
    const char* expectedDomain;
  };
  // Code 2 stands for a change seen before the record, code 1 for one seen after it. An exception
  // from the recorder comes through with its own domain and code.
  const Case cases[] = {
      {"both checks hold", true, true, false, std::nullopt, ""},
      {"changed before recording", false, true, false, 2, "orvex.Quillet.SystemIconPendingRecovery"},
      {"changed before finalizing", true, false, false, 1, "orvex.Quillet.SystemIconPendingRecovery"},
      {"record throws", true, true, true, 42, "recorder"},
  };
  for (const auto& c : cases) {
    int records = 0;
    // Starts as an error because success is reported as an empty optional; otherwise a completion
    // that was never called would look like success.
    std::optional<platform::Error> result = error("not called");
    recordConfirmedRollback([&] { return c.before; },
                            [&] {
                              ++records;
                              if (c.recordThrows) throw platform::ErrorException(platform::Error{"recorder", 42, {}, "x"});
                            },
                            [&] { return c.after; }, [&](std::optional<platform::Error> e) { result = e; });
    // A failed first check prevents the record, but a failed second one comes too late to: the
    // record has been made by then.
    EXPECT_EQ(records, c.before ? 1 : 0) << c.name;
    if (!c.expectedCode) {
      EXPECT_FALSE(result) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->domain, c.expectedDomain) << c.name;
    EXPECT_EQ(result->code, *c.expectedCode) << c.name;
  }
  std::optional<platform::Error> result;
  recordConfirmedRollback([] { return false; }, nullptr, [] { return true; }, [&](auto e) { result = e; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->description, "The staged icon changed before its confirmed Finder rollback could be recorded.");
  // The recorder is empty here and the first check holds, so reaching the "finalized" message
  // shows that an empty recorder is skipped rather than called.
  recordConfirmedRollback([] { return true; }, nullptr, [] { return false; }, [&](auto e) { result = e; });
  EXPECT_EQ(result->description, "The staged icon changed before its confirmed Finder rollback could be finalized.");
}

}  // namespace
}  // namespace quillet::systemicons::testing
