/*
 * Checks how errors of the system icon code are built and how they are sorted into decisions about
 * retry, rollback and cache failure. Most tests make a platform::Error with the local error()
 * function, hand it to a function of SystemIconService and compare the answer. The answers rest on
 * domain, code and userInfo in varying combinations, so near misses, such as a domain one letter
 * short or a string where a boolean belongs, stand beside the hits. The tests share no changing
 * state and need no order among themselves.
 */
#include "systemicons/helperclient/SystemIconErrors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillet::systemicons {
namespace {

namespace S = SystemIconService;
using nlohmann::json;

// Leaves the description member at its default, so a message reaches the tested functions through
// NSLocalizedDescription in userInfo and not through that member.
platform::Error error(std::string domain, std::int64_t code, json userInfo = json::object()) {
  platform::Error e;
  e.domain = std::move(domain);
  e.code = code;
  e.userInfo = std::move(userInfo);
  return e;
}

// The domain under which the drift, materialization and retry checks may answer yes; the same
// codes or flags under other domains must be refused.
const char* kBridge = "orvex.Quillet.IconServices";

TEST(SystemIconErrorsTest, BuildersMakeThePlainAndTheUpdatedApplicationShapes) {
  // The message must land in two places, the description member and userInfo, because readers use
  // either one.
  platform::Error plain = S::makeError("Something failed.");
  EXPECT_EQ(plain.domain, "orvex.Quillet.SystemIcons");
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.userInfo, json({{"NSLocalizedDescription", "Something failed."}}));
  EXPECT_EQ(plain.description, "Something failed.");
  EXPECT_FALSE(S::isUpdatedApplicationRequiresExplicitApply(plain));

  // Code 1 is also the code of a plain error, so the userInfo flag is what tells the two apart.
  platform::Error updated = S::updatedApplicationRequiresExplicitApplyError();
  EXPECT_EQ(updated.code, 1);
  EXPECT_EQ(updated.description,
            "This app was updated since its icon was applied. Apply the icon or theme again to update it.");
  EXPECT_EQ(updated.userInfo["QuilletUpdatedApplicationRequiresExplicitApply"], json(true));
  EXPECT_TRUE(S::isUpdatedApplicationRequiresExplicitApply(updated));
}

// Every row goes through all three checks, so it also shows that a flag of one kind does not set
// off another.
TEST(SystemIconErrorsTest, FlagTestsNeedTheExactDomainAndABooleanTrue) {
  struct Case {
    platform::Error error;
    // Expected answers, in the order in which the loop asks for them.
    bool updated, drift, retryable;
  };
  // The first row has code 7 where the builder gives 1: the code plays no part in this check. The
  // string "true" and the number 1 do not count as true. The lower-case iconservices row carries
  // both bridge flags and still fails, since domains are compared by exact case. The last row has
  // an array as userInfo, which must give false and not an exception from the key lookup.
  const Case cases[] = {
      {error("orvex.Quillet.SystemIcons", 7, {{"QuilletUpdatedApplicationRequiresExplicitApply", true}}), true, false, false},
      {error("orvex.Quillet.SystemIcons", 1, {{"QuilletUpdatedApplicationRequiresExplicitApply", false}}), false, false, false},
      {error("orvex.Quillet.SystemIcons", 1, {{"QuilletUpdatedApplicationRequiresExplicitApply", "true"}}), false, false, false},
      {error("orvex.Quillet.SystemIcons", 1, {{"QuilletUpdatedApplicationRequiresExplicitApply", 1}}), false, false, false},
      {error("orvex.Quillet.SystemIcon", 1, {{"QuilletUpdatedApplicationRequiresExplicitApply", true}}), false, false, false},
      {error(kBridge, 3, {{"KavroIconServicesIdentityDrift", true}}), false, true, false},
      {error(kBridge, 6, {{"KavroIconServicesRetryableMaterialization", true}}), false, false, true},
      {error(kBridge, 6, {{"KavroIconServicesRetryableMaterialization", "true"}}), false, false, false},
      {error("orvex.Quillet.iconservices", 6, {{"KavroIconServicesIdentityDrift", true},
                                               {"KavroIconServicesRetryableMaterialization", true}}), false, false, false},
      {error(kBridge, 6, json::array()), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.domain + " " + c.error.userInfo.dump());
    EXPECT_EQ(S::isUpdatedApplicationRequiresExplicitApply(c.error), c.updated);
    EXPECT_EQ(S::isIconServicesIdentityDrift(c.error), c.drift);
    EXPECT_EQ(S::isRetryableMaterialization(c.error), c.retryable);
  }
}

TEST(SystemIconErrorsTest, OnlyABridgeErrorWithCodeSixIsRetriedAndOnlyWhenAllowed) {
  // The userInfo is empty here, so the retry follows from domain and code 6 alone and needs no
  // materialization flag.
  const platform::Error bridge6 = error(kBridge, 6);
  EXPECT_TRUE(S::shouldRetryAfterBridgeError(bridge6, true));
  EXPECT_FALSE(S::shouldRetryAfterBridgeError(bridge6, false));
  EXPECT_FALSE(S::shouldRetryAfterBridgeError(error(kBridge, 5), true));
  EXPECT_FALSE(S::shouldRetryAfterBridgeError(error("orvex.Quillet.SystemIcons", 6), true));
  EXPECT_FALSE(S::shouldRetryAfterBridgeError(error("orvex.Quillet.PrivilegedHelper", 6), true));

  // A restore has two permissions and either one is enough; with both false, or with code 6 from
  // another domain, there is no retry.
  EXPECT_TRUE(S::shouldRetryRestoreAfterBridgeError(bridge6, true, false));
  EXPECT_TRUE(S::shouldRetryRestoreAfterBridgeError(bridge6, false, true));
  EXPECT_FALSE(S::shouldRetryRestoreAfterBridgeError(bridge6, false, false));
  EXPECT_FALSE(S::shouldRetryRestoreAfterBridgeError(error("orvex.Quillet.IconCacheStore", 6), true, true));
}

TEST(SystemIconErrorsTest, CachePreparationFailuresAreClassifiedByDomainCodeAndKind) {
  using C = SystemIconCachePreparationFailureClass;
  const char* store = "orvex.Quillet.IconCacheStore";
  struct Case {
    platform::Error error;
    C expected;
    // Answered by a separate check: a baseline conflict leaves the failure class at none, so a
    // caller has to ask both questions.
    bool baselineConflict;
  };
  // Code 99 means busy whatever the kind says. Code 19 needs one of the two missing-entries kinds,
  // and the same kind under code 20 gives none. The baseline conflict looks at domain and kind but
  // not at the code, as the rows with 19 and 4 show. A kind that is a number is treated like no
  // kind.
  const Case cases[] = {
      {error(store, 99), C::globalCacheBusy, false},
      {error(store, 99, {{"QuilletIconCacheFailureKind", "requestedEntriesMissing"}}), C::globalCacheBusy, false},
      {error(store, 19, {{"QuilletIconCacheFailureKind", "requestedEntriesMissing"}}), C::entriesMissing, false},
      {error(store, 19, {{"QuilletIconCacheFailureKind", "interruptedInstallRecoveredEntriesMissing"}}), C::entriesMissing, false},
      {error(store, 19, {{"QuilletIconCacheFailureKind", "priorGenerationBaselineConflict"}}), C::none, true},
      {error(store, 4, {{"QuilletIconCacheFailureKind", "priorGenerationBaselineConflict"}}), C::none, true},
      {error(store, 19), C::none, false},
      {error(store, 19, {{"QuilletIconCacheFailureKind", 19}}), C::none, false},
      {error(store, 20, {{"QuilletIconCacheFailureKind", "requestedEntriesMissing"}}), C::none, false},
      {error("orvex.Quillet.IconCacheStoreX", 99), C::none, false},
      {error(kBridge, 19, {{"QuilletIconCacheFailureKind", "priorGenerationBaselineConflict"}}), C::none, false},
  };
  for (const Case& c : cases) {
    // The code belongs in the trace because some rows differ in nothing else.
    SCOPED_TRACE(c.error.domain + " " + std::to_string(c.error.code) + " " + c.error.userInfo.dump());
    EXPECT_EQ(S::cachePreparationFailureClass(c.error), c.expected);
    EXPECT_EQ(S::isPriorGenerationBaselineConflict(c.error), c.baselineConflict);
  }
}

std::vector<contract::QuilletHelperTransactionInventoryItem> inventory(std::initializer_list<const char*> identifiers) {
  std::vector<contract::QuilletHelperTransactionInventoryItem> items;
  for (const char* identifier : identifiers) {
    auto item = contract::QuilletHelperTransactionInventoryItem::make(
        identifier, contract::QuilletIconCacheTransactionState::manifested, std::string(64, 'a'), 1, std::nullopt,
        std::nullopt, std::nullopt);
    // A refused identifier is reported by name and left out, so the empty optional is not
    // dereferenced and the test goes on.
    EXPECT_TRUE(item.has_value()) << identifier;
    if (item) items.push_back(*item);
  }
  return items;
}

TEST(SystemIconErrorsTest, ApplicationReplacedNeedsCodeAndExactDescriptionAndUntrackedNeedsNoInventoryItem) {
  const char* domain = "orvex.Quillet.ApplicationFinderLayerStore";
  // Code and full sentence must both match: a shortened sentence, a missing one, or the right
  // sentence under code 111 is refused below.
  const platform::Error replaced =
      error(domain, 112, {{"NSLocalizedDescription", "The application was replaced while its Finder icon transaction was active."}});
  EXPECT_TRUE(S::isApplicationReplacedDuringFinderTransaction(replaced));
  EXPECT_FALSE(S::isApplicationReplacedDuringFinderTransaction(
      error(domain, 112, {{"NSLocalizedDescription", "The application was replaced."}})));
  EXPECT_FALSE(S::isApplicationReplacedDuringFinderTransaction(error(domain, 112)));
  EXPECT_FALSE(S::isApplicationReplacedDuringFinderTransaction(
      error(domain, 111, {{"NSLocalizedDescription", "The application was replaced while its Finder icon transaction was active."}})));

  const std::string operation = "com.example.Editor";
  // Untracked means a recognised replacement with no inventory item for this operation. The match
  // stands second in the two-item list, so looking at the first item alone would fail.
  EXPECT_TRUE(S::isFinderLayerReplacementUntracked(replaced, {}, operation));
  EXPECT_FALSE(S::isFinderLayerReplacementUntracked(
      replaced, inventory({"com.example.Other", "com.example.Editor"}), operation));
  EXPECT_TRUE(S::isFinderLayerReplacementUntracked(replaced, inventory({"com.example.Other"}), operation));
  // Without the sentence the error is no replacement, so even an empty inventory does not make it
  // untracked.
  EXPECT_FALSE(S::isFinderLayerReplacementUntracked(error(domain, 112), {}, operation));
}

TEST(SystemIconErrorsTest, PreMaskRollbackIsSkippedForApprovalOrAConfirmedRollback) {
  // Code 1 skips the rollback in the helper domain only; the same code from SystemIcons still
  // needs one.
  EXPECT_FALSE(S::finderPreMaskNeedsRollback(error("orvex.Quillet.PrivilegedHelper", 1)));
  EXPECT_TRUE(S::finderPreMaskNeedsRollback(error("orvex.Quillet.PrivilegedHelper", 4)));
  EXPECT_TRUE(S::finderPreMaskNeedsRollback(error("orvex.Quillet.SystemIcons", 1)));
  // A confirmed rollback counts under any domain and code, but the flag must be a boolean true.
  // Doubtful values lead to a rollback.
  EXPECT_FALSE(S::finderPreMaskNeedsRollback(error("anything", 42, {{"QuilletFinderLayerRollbackConfirmed", true}})));
  EXPECT_TRUE(S::finderPreMaskNeedsRollback(error("anything", 42, {{"QuilletFinderLayerRollbackConfirmed", false}})));
  EXPECT_TRUE(S::finderPreMaskNeedsRollback(error("anything", 42, {{"QuilletFinderLayerRollbackConfirmed", "true"}})));
  EXPECT_TRUE(finderLayerRollbackConfirmed(error("x", 0, {{"QuilletFinderLayerRollbackConfirmed", true}})));
  EXPECT_FALSE(finderLayerRollbackConfirmed(error("x", 0, {{"QuilletFinderLayerRollbackConfirmed", 1}})));
}

TEST(SystemIconErrorsTest, ExceptionsOfOtherTypesBecomeObjectsOfAnotherDomain) {
  platform::Error carried = error(kBridge, 6);
  // An exception that carries an error gives it back whole, with domain and code kept, so the
  // later checks still work on it.
  EXPECT_EQ(S::errorObject(platform::ErrorException(carried)), carried);
  platform::Error other = S::errorObject(std::runtime_error("boom"));
  EXPECT_EQ(other.description, "boom");
  // A foreign exception must stay out of the bridge domain, or it could be taken for a failure
  // worth a retry.
  EXPECT_NE(other.domain, kBridge);
  EXPECT_FALSE(S::shouldRetryAfterBridgeError(other, true));
  EXPECT_EQ(S::errorObject(std::make_exception_ptr(platform::ErrorException(carried))), carried);
  // A thrown int has no what() text, yet it must still become an error, and one that calls for the
  // rollback.
  EXPECT_TRUE(S::finderPreMaskNeedsRollback(S::errorObject(std::make_exception_ptr(42))));
}

}  // namespace
}  // namespace quillet::systemicons
