// Restoring the plan's direct targets one at a time through the Finder custom-icon path, taking a restored
// target out of the plan, and forgetting its path in the legacy changed-path lists.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "restoreall/IconRestoreAllController.h"
#include "platform/CompletionOnMainActor.h"

namespace quillet::restoreall {

namespace {

// The last path component of the file URL made from the path hint (a trailing "/" is not a component).
std::string itemName(const std::string& pathHint) {
  std::string path = pathHint;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

platform::Error restoreAllError(std::int64_t code, std::string description) {
  platform::Error error;
  error.domain = kRestoreAllErrorDomain;
  error.code = code;
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, description}});
  error.description = std::move(description);
  return error;
}

platform::Error errorOf(const std::exception& failure) {
  if (const auto* carried = dynamic_cast<const platform::ErrorException*>(&failure)) return carried->error();
  platform::Error error;
  error.domain = kRestoreAllErrorDomain;
  error.code = 0;
  error.description = failure.what();
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, error.description}});
  return error;
}

}  // namespace

platform::Error IconRestoreAllController::changedIdentityError(const std::string& pathHint) {
  return restoreAllError(kChangedIdentityErrorCode,
                         itemName(pathHint) + " changed identity, so its saved icon was preserved for review.");
}

platform::Error IconRestoreAllController::legacyModifiedPathError(const std::string& pathHint) {
  return restoreAllError(kLegacyModifiedPathErrorCode,
                         itemName(pathHint) +
                             " came from an older Quillet version without a verified original-icon backup. Its "
                             "current icon was preserved for manual review.");
}

QCoro::Task<DirectTargetRestoreResult> IconRestoreAllController::restoreDirectTarget(
    const IconRestoreAllDirectTarget& target, const finder::SystemIconRefreshDisposition& refreshDisposition) {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  if (target.source == IconRestoreAllDirectTarget::Source::legacyModifiedPath) {
    co_return DirectTargetRestoreResult(legacyModifiedPathError(target.pathHint));
  }
  // Classification happens outside the coroutine's own exception handling (nothing is co_returned from a
  // handler).
  const DirectTargetRestoreResult classified = classifyDirectTarget(target);
  if (std::holds_alternative<platform::Error>(classified)) co_return classified;
  const std::string path = std::get<std::string>(classified);

  std::optional<std::string> bundleIdentifier;
  if (const rules::RuleTargetIdentity::Application* application = target.identity.application()) {
    bundleIdentifier = application->bundleIdentifier;
  }
  std::function<void(std::function<void(HelperResult)>)> start =
      [restoreIcon = d_.restoreIcon, path, bundleIdentifier, refreshDisposition](std::function<void(HelperResult)> deliver) {
        restoreIcon(path, bundleIdentifier, refreshDisposition, std::move(deliver));
      };
  platform::CompletionOnMainActor<HelperResult> restored(*mainExecutor_, std::move(start));
  const HelperResult result = co_await restored;
  if (result) co_return DirectTargetRestoreResult(*result);
  co_return DirectTargetRestoreResult(path);
}

DirectTargetRestoreResult IconRestoreAllController::classifyDirectTarget(const IconRestoreAllDirectTarget& target) const {
  rules::RuleTarget classified;
  try {
    classified = d_.classify(target.pathHint);
  } catch (const std::exception& failure) {
    return errorOf(failure);
  }
  if (!(classified.identity == target.identity)) return changedIdentityError(target.pathHint);
  return classified.url;
}

void IconRestoreAllController::removeDirectTarget(const IconRestoreAllDirectTarget& target, IconRestoreAllPlan& plan) {
  const rules::RuleTargetIdentity identity = target.identity;  // the target may be an entry of the plan
  const auto matches = [&identity](const IconRestoreAllDirectTarget& entry) { return entry.identity == identity; };
  // At most one target per identity: the plan loses that one, in place.
  const auto found = std::find_if(plan.directTargets.begin(), plan.directTargets.end(), matches);
  if (found == plan.directTargets.end()) return;
  d_.planStore->removeDirectTarget(plan, static_cast<std::size_t>(found - plan.directTargets.begin()));
}

}  // namespace quillet::restoreall
