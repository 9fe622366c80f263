/*
 * Drives a Restore All run from the main executor and publishes its state through signals: whether
 * a run is under way, its status, and whether a recovery plan or indexed store work is waiting.
 * beginRestoreAll() takes a lease from the mutation coordinator and posts the run, which performs
 * the restore exclusively and then gives the lease back. The plan's presence is read at
 * construction, either at once or on a background queue. Anything that cannot be read counts as
 * work left to do, so a failure keeps Restore All available. Slow work leaves the main executor
 * and publishes its result there.
 */
#include "restoreall/IconRestoreAllController.h"

#include <exception>
#include <set>
#include <utility>

#include "mutations/IconActionController.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/MainBundle.h"
#include "platform/CompletionOnMainActor.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "rules/AppearanceStore.h"
#include "categories/CategoryIconController.h"
#include "library/StoreLockGate.h"

namespace quillet::restoreall {

// ---- construction --------------------------------------------------------------------------------------------

std::shared_ptr<IconRestoreAllController> IconRestoreAllController::make(Dependencies dependencies) {
  // Built in two steps because construct() may call weak_from_this(), which yields an empty
  // pointer until a shared_ptr owns the object.
  std::shared_ptr<IconRestoreAllController> controller(new IconRestoreAllController(std::move(dependencies)));
  controller->construct();
  return controller;
}

// Collaborators that were not supplied fall back to the shared or default ones. The default clock
// is built on mainExecutor_, so that member has to be initialised before clock_.
IconRestoreAllController::IconRestoreAllController(Dependencies dependencies)
    : d_(std::move(dependencies)),
      coordinator_(d_.coordinator ? d_.coordinator : &mutations::IconMutationCoordinator::shared()),
      mainExecutor_(d_.mainExecutor ? d_.mainExecutor : &platform::MainExecutor::shared()),
      clock_(d_.clock ? d_.clock : std::make_shared<rules::DispatchMainActorClock>(mainExecutor_)),
      iconsLog_(d_.logSubsystem.empty() ? platform::MainBundle::identifierOrFallback() : d_.logSubsystem, "icons") {}

void IconRestoreAllController::construct() {
  if (d_.loadsPlanInBackground) return loadPlanInBackground();
  std::optional<std::string> failure;
  bool present = false;
  try {
    present = d_.planStore->loadPlan().has_value();
  } catch (const std::exception& error) {
    // The exception stops here and becomes a message, so a damaged plan does not prevent the
    // controller from being created.
    failure = error.what();
  }
  publishLoadedPlan(present, failure);
}

void IconRestoreAllController::loadPlanInBackground() {
  // Armed until the answer is known, as for a plan that cannot be read.
  isLoadingPlan_ = true;
  // Set directly, without signals: make() has not returned yet, so there is no listener to miss
  // the change.
  hasPendingPlan_ = true;
  loadQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.restore-all-plan-load");
  std::weak_ptr<IconRestoreAllController> weak = weak_from_this();
  // The job captures the store and the executor themselves and the controller only weakly, so a
  // slow read does not keep the controller alive. The one thing it uses inside the controller is
  // the address of cancelLoad_.
  loadQueue_->async([weak, store = d_.planStore, executor = mainExecutor_, cancelled = &cancelLoad_] {
    bool present = false;
    std::optional<std::string> failure;
    try {
      library::StoreLockCancelScope cancellable(cancelled);
      present = store->loadPlan().has_value();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // The answer goes back to the main executor, because the published fields and their signals
    // are handled there and not on the load queue.
    executor->post([weak, present, failure = std::move(failure)] {
      const std::shared_ptr<IconRestoreAllController> self = weak.lock();
      // A run that started meanwhile read the plan itself and published what it found.
      if (!self || !self->isLoadingPlan_) return;
      self->publishLoadedPlan(present, failure);
    });
  });
}

void IconRestoreAllController::publishLoadedPlan(bool present, const std::optional<std::string>& failure) {
  if (failure) {
    iconsLog_.error("Restore All recovery plan is unreadable; keeping Restore All armed: {}",
                    {platform::pub(*failure)});
  }
  // A failed read has present false but still arms Restore All; only a read that succeeded and
  // found no plan disarms it.
  setPendingPlan(present || failure.has_value());
}

IconRestoreAllController::~IconRestoreAllController() {
  if (successDismissal_) successDismissal_->cancel();
  // A read still waiting for another process's holder of the lock gives up now rather than after the bound.
  cancelLoad_ = true;
  // The load job holds a bare pointer to cancelLoad_, so the queue is let go here, while that
  // member still exists and after the flag has been set.
  loadQueue_.reset();
}

// ---- published state -----------------------------------------------------------------------------------------

void IconRestoreAllController::setRestoring(bool value) {
  // As in the other setters, an unchanged value sends no signal, so listeners hear about real
  // changes only.
  if (isRestoring_ == value) return;
  isRestoring_ = value;
  Q_EMIT isRestoringChanged();
}

void IconRestoreAllController::setStatus(std::optional<Status> value) {
  if (status_ == value) return;
  status_ = std::move(value);
  Q_EMIT statusChanged();
}

void IconRestoreAllController::setPendingPlan(bool value) {
  // Whoever publishes the plan's state has read it: a start's read still under way is no longer news.
  const bool endsLoading = std::exchange(isLoadingPlan_, false);
  if (hasPendingPlan_ != value) {
    hasPendingPlan_ = value;
    Q_EMIT hasPendingPlanChanged();
  }
  // Both fields have their new values before either signal goes out, so a listener to one never
  // reads a stale value of the other.
  if (endsLoading) Q_EMIT planLoadingChanged();
}

void IconRestoreAllController::setIndexedStoreWork(bool value) {
  if (hasIndexedStoreWork_ == value) return;
  hasIndexedStoreWork_ = value;
  Q_EMIT hasIndexedStoreWorkChanged();
}

// ---- starting a run ------------------------------------------------------------------------------------------

void IconRestoreAllController::beginRestoreAll(const std::shared_ptr<rules::AppearanceStore>& appearanceStore,
                                               const std::shared_ptr<categories::CategoryIconController>& categoryController,
                                               const mutations::IconActionController& iconActions,
                                               const mutations::ThemeApplicationController& themeActions) {
  // Wraps the concrete controllers in ports and reduces the two action controllers to one busy
  // flag, sampled at the moment of the call.
  beginRestoreAll(appearancePort(appearanceStore), categoriesPort(categoryController),
                  iconActions.isBusy() || themeActions.phase().has_value());
}

void IconRestoreAllController::beginRestoreAll(std::shared_ptr<RestoreAllAppearance> appearance,
                                               std::shared_ptr<RestoreAllCategories> categories, bool otherBusy) {
  // A second request during a run is ignored without a word, so the status of the current run is
  // not overwritten by the busy message.
  if (isRestoring_) return;
  std::optional<Lease> lease;
  // The lease is requested only when the other controllers are idle, so a refusal leaves no lease
  // to give back. The coordinator can still decline, which ends in the same message.
  if (!otherBusy && !categories->isBusy()) lease = coordinator_->beginRestoreAllLease();
  if (!lease) {
    setStatus(Status::failure(kBusyRefusalMessage));
    return;
  }
  // A timer left from an earlier success would otherwise clear the status of this new run.
  if (successDismissal_) successDismissal_->cancel();
  // Set before the work is posted, so that another call made before the task starts is already
  // turned away.
  setRestoring(true);
  setStatus(Status::preparing());
  mainExecutor_->post([self = shared_from_this(), lease = *lease, appearance = std::move(appearance),
                       categories = std::move(categories)]() mutable {
    // The task runs detached; it holds the controller, the lease and both ports until it ends.
    [[maybe_unused]] QCoro::Task<void> task =
        self->runRestoreAllUnderLease(lease, std::move(appearance), std::move(categories));
  });
}

QCoro::Task<void> IconRestoreAllController::runRestoreAllUnderLease(Lease lease,
                                                                   std::shared_ptr<RestoreAllAppearance> appearance,
                                                                   std::shared_ptr<RestoreAllCategories> categories) {
  // The coroutine's frame keeps the controller alive across the suspension, whatever the caller
  // does with its own reference.
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  const std::weak_ptr<IconRestoreAllController> weak = self;
  // The operation handed to the coordinator holds the controller weakly and therefore does not own
  // it; the reference in the outer frame keeps lock() succeeding while the run is awaited.
  mutations::IconMutationCoordinator::Operation body = [weak, appearance, categories]() -> QCoro::Task<void> {
    if (const std::shared_ptr<IconRestoreAllController> controller = weak.lock()) {
      co_await controller->performRestoreAll(appearance, categories);
    }
  };
  // The call is made outside the await expression: arguments passed by value inside one are not safe with the
  // compiler this project builds with.
  QCoro::Task<bool> exclusive = coordinator_->performExclusively(lease, std::move(body));
  const bool ran = co_await exclusive;
  if (!ran) setStatus(Status::failure(kCancelledBeforeStartMessage));
  // The lease is returned before isRestoring changes, so a listener that starts another run on
  // that signal does not find this one's lease still held.
  coordinator_->endLease(lease);
  setRestoring(false);
}

// ---- what can be restored ------------------------------------------------------------------------------------

bool IconRestoreAllController::hasRestorableWork(const rules::AppearanceStore& appearanceStore,
                                                 const categories::CategoryIconController& categoryController) const {
  // The published flags are checked first because they cost nothing; the legacy lists, which are
  // read from the defaults and filtered, come last.
  if (hasPendingPlan_ || hasIndexedStoreWork_) return true;
  if (appearanceStore.hasRestorableState()) return true;
  if (!categoryController.overrides().empty()) return true;
  return !legacyModifiedPaths().empty();
}

bool IconRestoreAllController::hasRestorableWork(const RestoreAllAppearance& appearance,
                                                 const RestoreAllCategories& categories) const {
  // The same order of checks as in the overload above, asked through the ports. The two must stay
  // in step, or the answer would depend on which one a caller uses.
  if (hasPendingPlan_ || hasIndexedStoreWork_) return true;
  if (appearance.hasAppearanceChanged()) return true;
  if (categories.overrideCount() > 0) return true;
  return !legacyModifiedPaths().empty();
}

namespace {

std::vector<std::string> stringList(const platform::UserDefaults& defaults, const char* key) {
  std::vector<std::string> list;
  const std::optional<platform::plist::Array> array = defaults.array(key);
  if (!array) return list;
  for (const platform::plist::Value& value : *array) {
    const std::string* text = std::get_if<std::string>(&value.storage);
    if (!text) return {};  // not an array of strings: reads as empty
    list.push_back(*text);
  }
  return list;
}

}  // namespace

// Merges the two legacy lists, folders first, and keeps the first occurrence of each path. Folders
// "/A", "x", "/" with apps "/A", "/B" give "/A", "/B": relative paths and the root itself are
// never offered for restoring.
std::vector<std::string> IconRestoreAllController::legacyModifiedPaths() const {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const char* key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    for (std::string& path : stringList(*d_.defaults, key)) {
      if (path.empty() || path.front() != '/' || path == "/") continue;
      // insert() copies the string, so moving from it afterwards is fine; a path already seen is
      // skipped.
      if (seen.insert(path).second) paths.push_back(std::move(path));
    }
  }
  return paths;
}

void IconRestoreAllController::forgetLegacyModifiedPath(const std::string& path) {
  const std::string target = path;  // the argument may name an entry of the lists being rewritten
  for (const char* key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    std::vector<std::string> list = stringList(*d_.defaults, key);
    // Removes all entries equal to the path, so a duplicate within one list does not bring it
    // back.
    std::erase(list, target);
    // The attempt is made per key: a failed write to one list does not keep the path in the other.
    try {
      if (list.empty()) {
        // An emptied list is removed rather than stored as an empty array; reading treats both
        // alike.
        d_.defaults->remove(key);
      } else {
        platform::plist::Array array;
        for (std::string& entry : list) array.push_back(platform::plist::Value{std::move(entry)});
        d_.defaults->set(key, platform::plist::Value{std::move(array)});
      }
    } catch (const std::exception& failure) {
      // The entry stays listed; the audit reports it again and the next run forgets it.
      iconsLog_.error("Could not update the legacy changed-path list {}: {}",
                      {platform::pub(std::string(key)), platform::pub(std::string(failure.what()))});
    }
  }
}

// ---- the store probe -----------------------------------------------------------------------------------------

QCoro::Task<void> IconRestoreAllController::refreshIndexedStoreWork() {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  // Counts refreshes under way. It is lowered only after the result has been published, so a
  // reader that sees zero also sees the latest answer.
  ++indexedStoreRefreshes_;
  std::function<bool()> probe = d_.probeIndexedStoreWork;
  bool hasWork = true;
  rules::awaiting::OffMainActor<bool> probed(*mainExecutor_, std::move(probe));
  try {
    // The probe runs off the main executor and the coroutine continues on it, which is why the
    // setter can be called directly below.
    hasWork = co_await probed;
  } catch (...) {
    hasWork = true;  // every failure counts as work
  }
  setIndexedStoreWork(hasWork);
  --indexedStoreRefreshes_;
}

void IconRestoreAllController::scheduleIndexedStoreRefresh() {
  // Counted here already, so the refresh shows as pending before the posted call runs. The count
  // goes from 0 to 1 here, to 2 when the coroutine starts, to 1 when the posted call lets go, and
  // to 0 when the coroutine ends.
  ++indexedStoreRefreshes_;
  mainExecutor_->post([self = shared_from_this()] {
    // The task runs detached and holds the controller; the count covers it until it has published.
    [[maybe_unused]] QCoro::Task<void> task = self->refreshIndexedStoreWork();
    --self->indexedStoreRefreshes_;
  });
}

// ---- the status ----------------------------------------------------------------------------------------------

void IconRestoreAllController::dismissStatus() {
  // The status of a run in progress cannot be dismissed; it belongs to the run until that ends.
  if (isRestoring_) return;
  if (successDismissal_) successDismissal_->cancel();
  setStatus(std::nullopt);
}

void IconRestoreAllController::scheduleSuccessDismissal() {
  if (successDismissal_) successDismissal_->cancel();
  const std::weak_ptr<IconRestoreAllController> weak = weak_from_this();
  // The timer refers to the controller weakly, so a pending dismissal does not prolong its life.
  // It clears whatever status is shown when it fires, so code that sets a new one for a run has to
  // cancel it first.
  successDismissal_ = clock_->schedule(kSuccessDismissalDelay, [weak] {
    if (const std::shared_ptr<IconRestoreAllController> self = weak.lock()) self->setStatus(std::nullopt);
  });
}

// ---- the helper's inventory ----------------------------------------------------------------------------------

QCoro::Task<HelperInventoryResult> IconRestoreAllController::helperInventory(RegistrationPolicy policy) {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  // Turns the callback-style inventory call into something that can be awaited, with the answer
  // delivered on the main executor. The function is captured by copy, and self keeps the
  // controller alive until the answer comes.
  platform::CompletionOnMainActor<HelperInventoryResult> answered(
      *mainExecutor_, [inventory = d_.inventoryTransactions, policy](std::function<void(HelperInventoryResult)> deliver) {
        inventory(policy, std::move(deliver));
      });
  HelperInventoryResult result = co_await answered;
  co_return result;
}

}  // namespace quillet::restoreall
