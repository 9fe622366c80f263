#pragma once
// The applier of a store built without one: every apply and restore fails with notConfigured.
#include <stdexcept>

#include "platform/Dispatch.h"
#include "rules/IconRuleApplying.h"

namespace quillet::rules {

class DisabledIconRuleApplier final : public IconRuleApplying {
 public:
  // Its one case, notConfigured. It provides no failure reason of its own (the reconciliation calls it general).
  class DisabledError : public std::runtime_error {
   public:
    enum class Kind { notConfigured };
    explicit DisabledError(Kind kind = Kind::notConfigured);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  // The continuations run on this executor's thread (default: the shared main executor).
  explicit DisabledIconRuleApplier(platform::MainExecutor* mainExecutor = nullptr) : mainExecutor_(mainExecutor) {}

  void beginReconciliationBatch(bool) override {}
  std::optional<std::string> iconServicesIndexEpoch() const override { return std::nullopt; }
  QCoro::Task<void> apply(RuleIconReference icon, RuleTarget target) override;
  QCoro::Task<void> restore(RuleTarget target) override;
  QCoro::Task<void> endReconciliationBatch() override;
  void applyAhead(std::vector<UpcomingIconApplication>) override {}

 private:
  platform::MainExecutor& mainExecutor() const {
    return mainExecutor_ ? *mainExecutor_ : platform::MainExecutor::shared();
  }
  platform::MainExecutor* mainExecutor_;
};

}  // namespace quillet::rules
