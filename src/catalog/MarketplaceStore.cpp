// MarketplaceStore: the catalog side (theme list, retry schedule, icons and assignments per collection).
#include "catalog/MarketplaceStore.h"

#include <cmath>
#include <cstdlib>

#include "catalog/CatalogLog.h"
#include "contract/HelperFingerprint.h"

namespace quillet::catalog {

namespace {

// True when the process runs under the unit-test host (the presence of either key is enough).
bool processRunsUnitTests() {
  return std::getenv("XCTestBundlePath") != nullptr || std::getenv("XCTestConfigurationFilePath") != nullptr;
}

}  // namespace

// ---- clock -----------------------------------------------------------------------------------------------------

MainQueueClock::MainQueueClock(platform::MainExecutor* mainExecutor)
    : mainExecutor_(mainExecutor ? mainExecutor : &platform::MainExecutor::shared()),
      timers_(std::make_shared<platform::DispatchQueue>("orvex.Quillet.catalog-retry")) {}

// Rounds to whole milliseconds: 1.5 s becomes 1500 ms and 0.0004 s becomes 0. Cancelling does not
// stop the timer. The flag is read on the main thread just before the work would run, so a cancel
// made there still counts after the timer has fired and the block is queued. The closures share
// the item, so the caller may drop its pointer.
std::shared_ptr<ScheduledWork> MainQueueClock::asyncAfter(double delaySeconds, std::function<void()> work) {
  auto item = std::make_shared<ScheduledWork>();
  const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(delaySeconds * 1000.0)));
  timers_->asyncAfter(delay, [main = mainExecutor_, item, work = std::move(work)] {
    main->post([item, work] {
      if (!item->isCancelled()) work();
    });
  });
  return item;
}

// ---- construction ----------------------------------------------------------------------------------------------

MarketplaceStore::MarketplaceStore(std::shared_ptr<CatalogService> networkService, std::vector<double> retryDelays,
                                   bool autoLoad, std::shared_ptr<CatalogClock> clock,
                                   platform::MainExecutor* mainExecutor, QObject* parent)
    : QObject(parent),
      networkService_(std::move(networkService)),
      mainExecutor_(mainExecutor ? mainExecutor : &platform::MainExecutor::shared()) {
  // Unusable delays are dropped, not clamped: {1, -1, 3} becomes {1, 3}. With none left, a failed
  // load is not retried automatically.
  for (double delay : retryDelays) {
    if (std::isfinite(delay) && delay >= 0) catalogRetryDelays_.push_back(delay);
  }
  clock_ = clock ? std::move(clock) : std::make_shared<MainQueueClock>(mainExecutor_);
  // Comes last because a load uses the service and the executor, and after a failure the delays
  // and the clock. The signals it emits go out before anyone can connect to them.
  if (autoLoad) retryCatalogNow();
}

MarketplaceStore::~MarketplaceStore() = default;

MarketplaceStore& MarketplaceStore::shared() {
  // Created on the first call and not deleted, so no destructor runs at exit. The empty deleter
  // keeps the shared_ptr from destroying a service that this store does not own.
  static MarketplaceStore* const store = new MarketplaceStore(
      std::shared_ptr<CatalogService>(&NetworkService::shared(), [](CatalogService*) {}), {1, 3, 10, 30, 60},
      !processRunsUnitTests());
  return *store;
}

bool MarketplaceStore::isWellFormedDigest(const std::string& text) { return contract::isLowercaseHexDigest(text); }

// The returned callback touches no store member, so it may outlive the store. The raw pointer is
// used only after the alive check, in the same main-thread block; with the store destroyed on that
// thread too, it cannot vanish between check and call.
template <class T>
std::function<void(ServiceResult<T>)> MarketplaceStore::deliverLater(
    std::function<void(MarketplaceStore&, ServiceResult<T>)> handler) {
  std::weak_ptr<int> alive = alive_;
  platform::MainExecutor* main = mainExecutor_;
  return [alive, main, store = this, handler = std::move(handler)](ServiceResult<T> result) {
    main->post([alive, store, handler, result = std::move(result)]() mutable {
      if (alive.expired()) return;
      handler(*store, std::move(result));
    });
  };
}

// ---- theme list ------------------------------------------------------------------------------------------------

void MarketplaceStore::retryCatalogNow() {
  // A manual retry starts the schedule over, so the next failure waits for the first delay again.
  // If a load is already in flight, the reset stands but no second request is sent.
  if (catalogRetryWorkItem_) catalogRetryWorkItem_->cancel();
  catalogRetryWorkItem_.reset();
  nextCatalogRetryIndex_ = 0;
  fetchCollections(true);
}

void MarketplaceStore::fetchCollections(bool showLoading) {
  if (isRefreshingCatalog_) return;
  publish(isRefreshingCatalog_, true);
  // With themes already on hand the state is left alone, and only isRefreshingCatalog_ tells of
  // the refresh.
  if (showLoading && collections_.empty()) publish(catalogState_, CollectionCatalogState::loading);
  startThemeListLoad();
}

void MarketplaceStore::startThemeListLoad() {
  networkService_->fetchThemes(deliverLater<std::vector<RemoteTheme>>(
      [](MarketplaceStore& store, ServiceResult<std::vector<RemoteTheme>> result) {
        store.applyCatalogResult(std::move(result));
      }));
}

void MarketplaceStore::applyCatalogResult(ServiceResult<std::vector<RemoteTheme>> result) {
  publish(isRefreshingCatalog_, false);
  if (auto* error = std::get_if<ServiceError>(&result)) {
    themesLog().error("Failed to fetch collections: {}", {platform::pub(error->localizedDescription())});
    // A failed refresh keeps the themes of an earlier load, so the state is failed only when there
    // are none; catalogRefreshFailed_ is set in both cases.
    publish(catalogState_, collections_.empty() ? CollectionCatalogState::failed : CollectionCatalogState::loaded);
    publish(catalogRefreshFailed_, true);
    scheduleCatalogRetry();
    return;
  }
  // Success ends the schedule, so a later failure begins again with the first delay.
  if (catalogRetryWorkItem_) catalogRetryWorkItem_->cancel();
  catalogRetryWorkItem_.reset();
  nextCatalogRetryIndex_ = 0;
  auto& themes = std::get<std::vector<RemoteTheme>>(result);
  // Read before the move below, after which the content of themes is unspecified.
  const bool empty = themes.empty();
  publish(collections_, std::move(themes));
  publish(catalogState_, empty ? CollectionCatalogState::empty : CollectionCatalogState::loaded);
  publish(catalogRefreshFailed_, false);
}

// Uses up one delay per failure. With 1, 3, 10, 30 and 60, the first five failures in a row each
// schedule a retry; the sixth finds index 5 of 5 and schedules nothing, and loading rests until
// retryCatalogNow() resets the index.
void MarketplaceStore::scheduleCatalogRetry() {
  if (catalogRetryWorkItem_) return;
  if (nextCatalogRetryIndex_ >= catalogRetryDelays_.size()) return;
  const double delay = catalogRetryDelays_[nextCatalogRetryIndex_++];
  std::weak_ptr<int> alive = alive_;
  catalogRetryWorkItem_ = clock_->asyncAfter(delay, [alive, store = this] {
    if (alive.expired()) return;
    store->runCatalogRetry();
  });
}

void MarketplaceStore::runCatalogRetry() {
  // Dropped first because the item has now run: while it is set, scheduleCatalogRetry() returns at
  // once, and a failure of this retry would schedule no other.
  catalogRetryWorkItem_.reset();
  if (isRefreshingCatalog_) return;  // the load in flight schedules the next retry if it fails
  publish(isRefreshingCatalog_, true);
  startThemeListLoad();
}

// ---- icons -----------------------------------------------------------------------------------------------------

void MarketplaceStore::loadIcons(std::int64_t collectionID, bool force) {
  // A collection that loaded with no icons has an entry too and is not asked for again without
  // force. Even force starts no second request while one is in flight.
  if (!force && iconsByCollection_.count(collectionID)) return;
  if (loadingCollectionIDs_.count(collectionID)) return;
  publishInsert(loadingCollectionIDs_, collectionID);
  publishErase(failedCollectionIDs_, collectionID);
  networkService_->fetchIcons(
      collectionID, deliverLater<std::vector<RemoteIcon>>(
                        [collectionID](MarketplaceStore& store, ServiceResult<std::vector<RemoteIcon>> result) {
                          store.applyIconsResult(collectionID, std::move(result));
                        }));
}

void MarketplaceStore::applyIconsResult(std::int64_t collectionID, ServiceResult<std::vector<RemoteIcon>> result) {
  publishErase(loadingCollectionIDs_, collectionID);
  if (auto* error = std::get_if<ServiceError>(&result)) {
    themesLog().error("Failed to fetch collection {}: {}",
                      {platform::pub(collectionID), platform::pub(error->localizedDescription())});
    // A failed refresh leaves the earlier icons in place and is only logged; the collection counts
    // as failed only when it has none.
    if (iconsByCollection_.count(collectionID)) return;
    publishInsert(failedCollectionIDs_, collectionID);
    return;
  }
  // Announced by hand, because publish() assigns a whole field and only one entry of the map
  // changes here.
  emit objectWillChange();
  iconsByCollection_[collectionID] = std::move(std::get<std::vector<RemoteIcon>>(result));
  publishErase(failedCollectionIDs_, collectionID);
}

// ---- assignments -----------------------------------------------------------------------------------------------

void MarketplaceStore::loadAssignments(std::int64_t collectionID, bool forceRefresh, AssignmentsCompletion completion) {
  if (!forceRefresh) {
    if (auto it = assignmentsByCollection_.find(collectionID); it != assignmentsByCollection_.end()) {
      if (completion) completion(it->second);
      return;
    }
  }
  // No load is running, so this caller starts one and waits for its answer.
  if (!loadingAssignmentCollectionIDs_.count(collectionID)) {
    Completions& waiting = assignmentCompletionsByCollection_[collectionID];
    if (completion) waiting.push_back(std::move(completion));
    requestAssignments(collectionID, forceRefresh);
    return;
  }
  // A forced load is already queued behind the running one. Forced and plain callers alike join it
  // and get the newer answer.
  if (queuedForcedAssignmentCollectionIDs_.count(collectionID)) {
    if (completion) forcedAssignmentCompletionsByCollection_[collectionID].push_back(std::move(completion));
  } else if (forceRefresh && !forceRefreshingAssignmentCollectionIDs_.count(collectionID)) {
    // The running load was not forced, so its answer will not do for a forced caller. A second
    // load is queued, which applyAssignmentsResult() starts once the running one ends; callers
    // already waiting still get the first answer.
    publishErase(assignmentsByCollection_, collectionID);
    queuedForcedAssignmentCollectionIDs_.insert(collectionID);
    Completions& forced = forcedAssignmentCompletionsByCollection_[collectionID];
    if (completion) forced.push_back(std::move(completion));
  } else if (completion) {
    // The running load is good enough: a plain caller joins it whatever its kind, a forced caller
    // because it is itself forced.
    assignmentCompletionsByCollection_[collectionID].push_back(std::move(completion));
  }
}

void MarketplaceStore::requestAssignments(std::int64_t collectionID, bool force) {
  // The cached value goes before the answer comes, so loadAssignments() cannot serve it meanwhile.
  // If the forced load then fails, nothing is cached and the collection is marked as failed.
  if (force) {
    publishErase(assignmentsByCollection_, collectionID);
    forceRefreshingAssignmentCollectionIDs_.insert(collectionID);
  }
  publishInsert(loadingAssignmentCollectionIDs_, collectionID);
  publishErase(failedAssignmentCollectionIDs_, collectionID);
  networkService_->fetchAssignments(
      collectionID, force,
      deliverLater<ThemeAssignmentsData>([collectionID](MarketplaceStore& store, ServiceResult<ThemeAssignmentsData> result) {
        store.applyAssignmentsResult(collectionID, std::move(result));
      }));
}

void MarketplaceStore::applyAssignmentsResult(std::int64_t collectionID, ServiceResult<ThemeAssignmentsData> result) {
  publishErase(loadingAssignmentCollectionIDs_, collectionID);
  forceRefreshingAssignmentCollectionIDs_.erase(collectionID);
  std::optional<ThemeAssignmentsData> value;
  if (auto* error = std::get_if<ServiceError>(&result)) {
    themesLog().error("Failed to fetch assignments for collection {}: {}",
                      {platform::pub(collectionID), platform::pub(error->localizedDescription())});
  } else {
    value = std::move(std::get<ThemeAssignmentsData>(result));
  }
  // Moved out of the map before any of them runs, since a completion may call loadAssignments()
  // and change the map.
  Completions completions;
  if (auto it = assignmentCompletionsByCollection_.find(collectionID); it != assignmentCompletionsByCollection_.end()) {
    completions = std::move(it->second);
    assignmentCompletionsByCollection_.erase(it);
  }
  const bool forcedWaits = queuedForcedAssignmentCollectionIDs_.erase(collectionID) > 0;
  if (!forcedWaits) {
    if (value) {
      emit objectWillChange();
      assignmentsByCollection_[collectionID] = *value;
      publishErase(failedAssignmentCollectionIDs_, collectionID);
    } else if (!assignmentsByCollection_.count(collectionID)) {
      publishInsert(failedAssignmentCollectionIDs_, collectionID);
    }
  } else {
    // The answer is already outdated and is not cached. If A asked plainly and B then forced, A
    // receives this answer below, while B moves to the waiting list of the forced load started
    // here and is answered in the next round.
    publishErase(assignmentsByCollection_, collectionID);
    Completions forced;
    if (auto it = forcedAssignmentCompletionsByCollection_.find(collectionID);
        it != forcedAssignmentCompletionsByCollection_.end()) {
      forced = std::move(it->second);
      forcedAssignmentCompletionsByCollection_.erase(it);
    }
    if (!forced.empty()) assignmentCompletionsByCollection_[collectionID] = std::move(forced);
    requestAssignments(collectionID, true);
  }
  // Runs last, so a completion that calls back into the store finds its state settled and any
  // follow-up load registered. After a failure each gets nullopt. Empty completions were not
  // stored, so none needs a check.
  for (const auto& completion : completions) completion(value);
}

}  // namespace quillet::catalog
