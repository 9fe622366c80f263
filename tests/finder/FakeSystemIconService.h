#pragma once
// A system-icon service double for the Finder icon roads: its own serial queue, answers each test sets, and a
// record of every question and call. Unless a test says otherwise nothing is saved, nothing is protected, and
// apply and restore succeed.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "finder/SystemIconService.h"
#include "platform/Dispatch.h"

namespace quillet::finder::testing {

class FakeSystemIconService final : public SystemIconServiceInterface {
 public:
  // How an apply or restore completes its holder; the default completes it with success.
  using Answer = std::function<void(SystemIconBoolCompletion&)>;

  struct Call {
    std::string bundleIdentifier;
    std::string applicationPath;
    bool allowsPrivilegedHelperRegistration = false;
    bool flag = false;
    SystemIconRefreshDisposition::Kind refresh = SystemIconRefreshDisposition::Kind::immediate;
    bool hasBatch = false;
    std::string operationDescription;
  };

  platform::DispatchQueue& systemIconsQueue() override { return queue; }

  bool isSavedOverrideActive(const std::string& bundleIdentifier) override {
    std::lock_guard guard(mutex_);
    overrideQuestions_.push_back(bundleIdentifier);
    if (overrideRegistryUnreadable) throw std::runtime_error("The saved system icon overrides could not be read.");
    return savedOverrides.count(bundleIdentifier) != 0;
  }

  bool isProtectedApplicationBundle(const std::string& path) override {
    std::lock_guard guard(mutex_);
    protectionQuestions_.push_back(path);
    return protectedPaths.count(path) != 0;
  }

  void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string&,
                            const std::optional<platform::Bytes>&, const std::optional<std::string>&,
                            const std::string& applicationPath, const SystemIconRefreshDisposition& refresh,
                            bool flag) override {
    Answer answer;
    {
      std::lock_guard guard(mutex_);
      applies_.push_back({bundleIdentifier, applicationPath, allowsPrivilegedHelperRegistration, flag, refresh.kind,
                          refresh.batch != nullptr, completion->operationDescription()});
      answer = applyAnswer;
    }
    answerWith(answer, *completion);
  }

  void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration, std::shared_ptr<SystemIconBoolCompletion> completion,
                              const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                              std::shared_ptr<SystemIconRefreshBatch> batch) override {
    Answer answer;
    {
      std::lock_guard guard(mutex_);
      restores_.push_back({bundleIdentifier, applicationPath, allowsPrivilegedHelperRegistration, flag,
                           batch ? SystemIconRefreshDisposition::Kind::batched
                                 : SystemIconRefreshDisposition::Kind::immediate,
                           batch != nullptr, completion->operationDescription()});
      answer = restoreAnswer;
    }
    answerWith(answer, *completion);
  }

  // Copies, safe to take while the queue still runs.
  std::vector<Call> applies() const {
    std::lock_guard guard(mutex_);
    return applies_;
  }
  std::vector<Call> restores() const {
    std::lock_guard guard(mutex_);
    return restores_;
  }
  std::vector<std::string> overrideQuestions() const {
    std::lock_guard guard(mutex_);
    return overrideQuestions_;
  }
  std::vector<std::string> protectionQuestions() const {
    std::lock_guard guard(mutex_);
    return protectionQuestions_;
  }

  // Set before the manager runs.
  std::set<std::string> savedOverrides;
  std::set<std::string> protectedPaths;
  bool overrideRegistryUnreadable = false;
  Answer applyAnswer;
  Answer restoreAnswer;

 private:
  static void answerWith(const Answer& answer, SystemIconBoolCompletion& completion) {
    if (answer) {
      answer(completion);
    } else {
      completion.complete(true);
    }
  }

  mutable std::mutex mutex_;
  std::vector<Call> applies_, restores_;
  std::vector<std::string> overrideQuestions_, protectionQuestions_;

 public:
  // Last, so that it stops before the records it writes go.
  platform::DispatchQueue queue{"test.system-icons"};
};

}  // namespace quillet::finder::testing
