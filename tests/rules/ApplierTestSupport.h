#pragma once
// Helpers of the applier tests: a scripted system-icon service behind the applier's three closures (each
// apply, restore and recovery answers from a script and can be held open), a recording refresh batch, and a
// fixture that builds the applier on a manual main executor with its own notification centre.
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "applier/AppearanceIconApplier.h"
#include "rules/AppearanceReconciliationScope.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "RulesTestSupport.h"

namespace quillet::rules::testing {

using Applier = AppearanceIconApplier;
using Result = Applier::Result;

inline platform::Error errorOf(const char* domain, std::int64_t code, nlohmann::json info = nlohmann::json::object()) {
  return platform::Error{domain, code, std::move(info), std::string(domain) + " " + std::to_string(code)};
}
inline platform::Error updatedApplicationError() {
  return systemicons::SystemIconService::updatedApplicationRequiresExplicitApplyError();
}
inline platform::Error driftError() {
  return errorOf(iconservices::kIconServicesErrorDomain, 3, {{iconservices::kIdentityDriftKey, true}});
}
inline platform::Error legacyCacheError() { return errorOf(kIconCacheStoreErrorDomain, 85); }
inline platform::Error privilegedHelperError(std::int64_t code = 4) { return errorOf(kPrivilegedHelperErrorDomain, code); }

// The scripted system-icon service. Unscripted calls succeed.
struct ScriptedSystemIcons {
  struct ApplyCall {
    std::string image;
    std::string application;
    bool allowsRegistration = false;
    std::string bundleIdentifier;
    bool batched = false;
  };
  struct RecoveryCall {
    std::string application;
    std::string bundleIdentifier;
    std::vector<std::string> candidates;
  };
  std::vector<ApplyCall> applies;
  std::vector<RecoveryCall> recoveries;
  std::vector<std::string> restores;
  std::vector<std::pair<std::string, std::string>> prewarms;
  std::deque<Result> applyOutcomes;
  std::deque<Result> recoveryOutcomes;
  std::deque<Result> restoreOutcomes;
  bool holdApplies = false;
  std::vector<std::pair<Applier::ResultCompletion, Result>> held;
  // Runs at every apply (for example to change the index epoch while an apply runs).
  std::function<void()> duringApply;

  static Result next(std::deque<Result>& outcomes) {
    if (outcomes.empty()) return std::nullopt;
    Result result = outcomes.front();
    outcomes.pop_front();
    return result;
  }
  void releaseAll() {
    auto taken = std::exchange(held, {});
    for (auto& [completion, result] : taken) completion(result);
  }
  std::vector<bool> flags() const {
    std::vector<bool> out;
    for (const ApplyCall& call : applies) out.push_back(call.allowsRegistration);
    return out;
  }
  std::vector<std::string> appliedBundles() const {
    std::vector<std::string> out;
    for (const ApplyCall& call : applies) out.push_back(call.bundleIdentifier);
    return out;
  }

  void configure(Applier::Configuration& configuration) {
    configuration.applicationIconApply = [this](const std::string& image, const std::string& application, bool allows,
                                                const std::string& bundle, finder::SystemIconRefreshDisposition refresh,
                                                Applier::ResultCompletion done) {
      applies.push_back({image, application, allows, bundle,
                         refresh.kind == finder::SystemIconRefreshDisposition::Kind::batched});
      if (refresh.batch) refresh.batch->add(systemicons::SystemIconRefreshTarget(bundle, application));
      if (duringApply) duringApply();
      Result result = next(applyOutcomes);
      if (holdApplies) {
        held.emplace_back(std::move(done), result);
        return;
      }
      done(result);
    };
    configuration.applicationIconRestore = [this](const std::string& application, const std::string&, bool,
                                                  finder::SystemIconRefreshDisposition, Applier::ResultCompletion done) {
      restores.push_back(application);
      done(next(restoreOutcomes));
    };
    configuration.applicationIconLegacyRecovery = [this](const std::string& application, const std::string& bundle,
                                                         const std::vector<std::string>& candidates,
                                                         Applier::ResultCompletion done) {
      recoveries.push_back({application, bundle, candidates});
      done(next(recoveryOutcomes));
    };
    configuration.schedulePrewarm = [this](const std::string& bundle, const std::string& application) {
      prewarms.emplace_back(bundle, application);
    };
  }
};

// What a started operation produced.
struct Finished {
  bool done = false;
  std::exception_ptr error;
};

inline QCoro::Task<void> finishInto(QCoro::Task<void> task, std::shared_ptr<Finished> out) {
  try {
    co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// "ok", "ApplyError:<description>", or "<domain>:<code>".
inline std::string describe(const std::exception_ptr& error) {
  if (!error) return "ok";
  try {
    std::rethrow_exception(error);
  } catch (const Applier::ApplyError& applyError) {
    return std::string("ApplyError:") + applyError.what();
  } catch (const platform::ErrorException& object) {
    return object.error().domain + ":" + std::to_string(object.error().code);
  } catch (const std::exception& other) {
    return std::string("other:") + other.what();
  }
}

class ApplierFixture : public ::testing::Test {
 public:
  void SetUp() override {
    notificationToken = center.addObserver(systemicons::kRefreshFolderIconsNotification, [this](const nlohmann::json& info) {
      std::vector<std::string> items;
      for (const auto& url : info.at(systemicons::kChangedItemsKey)) items.push_back(url.get<std::string>());
      notifications.push_back(items);
    });
    configuration.appearanceDirectory = dir.path() / "Appearance";
    configuration.indexEpoch = [this] { return epoch; };
    configuration.isPrivilegedHelperEnabled = [this] { return helperEnabled; };
    configuration.notificationCenter = &center;
    configuration.mainExecutor = &main;
    configuration.makeRefreshBatch = [this] {
      return finder::SystemIconRefreshBatch::make(
          [this](std::vector<systemicons::SystemIconRefreshTarget>,
                 std::shared_ptr<systemicons::SystemIconRefreshCompletion> completion) {
            events.push_back("refresh");
            completion->finish();
          });
    };
    system.configure(configuration);
  }
  void TearDown() override { center.removeObserver(notificationToken); }

  Applier& applier() {
    if (!made) made = Applier::make(configuration);
    return *made;
  }
  std::shared_ptr<Finished> start(QCoro::Task<void> task) {
    auto out = std::make_shared<Finished>();
    [[maybe_unused]] auto runner = finishInto(std::move(task), out);
    return out;
  }
  // Runs main-actor work until the operation ended.
  std::shared_ptr<Finished> finish(QCoro::Task<void> task) {
    auto out = start(std::move(task));
    EXPECT_TRUE(main.runUntil([&] { return out->done; }, std::chrono::seconds(20)));
    return out;
  }
  void pump() { main.runPending(); }
  // An application target whose icon is a managed asset that exists.
  RuleTarget application(const std::string& bundle) { return appTarget(bundle); }
  RuleIconReference asset(const std::string& name = "icon.png") {
    writeFile(configuration.appearanceDirectory / "Assets" / name, "png");
    return RuleIconReference::managedAsset(name, std::string(64, 'a'));
  }
  static std::string fileURL(const std::string& path) { return "file://" + path; }

  TemporaryDirectory dir;
  platform::ManualMainExecutor main;
  platform::NotificationCenter center;
  std::uint64_t notificationToken = 0;
  std::vector<std::vector<std::string>> notifications;
  std::vector<std::string> events;
  ScriptedSystemIcons system;
  std::optional<std::string> epoch = std::string("7-1.0");
  bool helperEnabled = true;
  Applier::Configuration configuration;
  std::shared_ptr<Applier> made;
};

}  // namespace quillet::rules::testing
