/*
 * Moves each operation to the main executor before it ends, so the error of apply and restore is
 * raised there and not on the caller's thread. Ending a batch makes the same move but then
 * completes normally.
 */
#include "rules/DisabledIconRuleApplier.h"

#include "platform/MainActor.h"

namespace quillet::rules {

DisabledIconRuleApplier::DisabledError::DisabledError(Kind kind)
    : std::runtime_error("Icon Rules are not connected to the icon application service."), kind_(kind) {}

QCoro::Task<void> DisabledIconRuleApplier::apply(RuleIconReference, RuleTarget) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  throw DisabledError(DisabledError::Kind::notConfigured);
}

QCoro::Task<void> DisabledIconRuleApplier::restore(RuleTarget) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  throw DisabledError(DisabledError::Kind::notConfigured);
}

QCoro::Task<void> DisabledIconRuleApplier::endReconciliationBatch() {
  co_await platform::ResumeOnMainActor(mainExecutor());
}

}  // namespace quillet::rules
