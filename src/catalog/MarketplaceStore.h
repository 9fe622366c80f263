#pragma once
// MarketplaceStore: the application's view of the remote theme catalog (the theme list with its automatic
// retry schedule, and the icons and assignments of each collection asked for), and the installer of catalog
// icons into the icon library (one icon at a time, or all assets of a theme verified by SHA-256 and committed
// in one transaction). A main-thread observable object: every operation runs on the main thread and
// objectWillChange() is emitted before each write of a published field.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "catalog/CatalogWire.h"
#include "catalog/NetworkService.h"
#include "library/LibraryRecords.h"
#include "platform/Dispatch.h"

namespace quillet::library {
class IconStorage;
}

namespace quillet::catalog {

enum class CollectionCatalogState { loading, loaded, empty, failed };

// A work item submitted to run later on the main thread; cancel() before it runs keeps it from running.
class ScheduledWork final {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

// The main queue's delayed submission, injectable so that tests can move time by hand.
class CatalogClock {
 public:
  virtual ~CatalogClock() = default;
  // Runs work on the main thread after delaySeconds unless the returned item is cancelled first.
  virtual std::shared_ptr<ScheduledWork> asyncAfter(double delaySeconds, std::function<void()> work) = 0;
};

// The real clock: a timer queue that hands due work to the main executor.
class MainQueueClock final : public CatalogClock {
 public:
  explicit MainQueueClock(platform::MainExecutor* mainExecutor = nullptr);
  std::shared_ptr<ScheduledWork> asyncAfter(double delaySeconds, std::function<void()> work) override;

 private:
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<platform::DispatchQueue> timers_;
};

// One catalog icon made ready in the library for theme application.
struct PreparedThemeAsset {
  library::Icon icon;
  std::int64_t byteCount = 0;
  std::string sha256;
  std::optional<bool> createdByCurrentTransaction;
};

enum class ThemeAssetPreparationError { invalidDigest, sizeLimitExceeded };

class MarketplaceStore final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kThemeAssetBudget = 268'435'456;
  static constexpr std::int64_t kSingleAssetBudget = 16'777'216;
  static constexpr std::size_t kMaximumConcurrentChildren = 6;

  using AssignmentsCompletion = std::function<void(std::optional<ThemeAssignmentsData>)>;
  using InstallCompletion = std::function<void(std::optional<library::Icon>)>;

  // Keeps the finite, non-negative retry delays in order. With autoLoad the theme list starts loading before
  // the constructor returns. clock and mainExecutor default to the real main queue.
  MarketplaceStore(std::shared_ptr<CatalogService> networkService, std::vector<double> retryDelays, bool autoLoad,
                   std::shared_ptr<CatalogClock> clock = nullptr, platform::MainExecutor* mainExecutor = nullptr,
                   QObject* parent = nullptr);
  ~MarketplaceStore() override;

  // The application's store over NetworkService::shared(), retrying after 1, 3, 10, 30 and 60 s; it loads at
  // creation unless the process runs under unit tests.
  static MarketplaceStore& shared();

  // ---- published ----
  const std::vector<RemoteTheme>& collections() const { return collections_; }
  const std::map<std::int64_t, ThemeAssignmentsData>& assignmentsByCollection() const { return assignmentsByCollection_; }
  const std::map<std::int64_t, std::vector<RemoteIcon>>& iconsByCollection() const { return iconsByCollection_; }
  const std::set<std::int64_t>& loadingAssignmentCollectionIDs() const { return loadingAssignmentCollectionIDs_; }
  const std::set<std::int64_t>& loadingCollectionIDs() const { return loadingCollectionIDs_; }
  const std::set<std::int64_t>& failedAssignmentCollectionIDs() const { return failedAssignmentCollectionIDs_; }
  const std::set<std::int64_t>& failedCollectionIDs() const { return failedCollectionIDs_; }
  CollectionCatalogState catalogState() const { return catalogState_; }
  bool catalogRefreshFailed() const { return catalogRefreshFailed_; }
  bool isRefreshingCatalog() const { return isRefreshingCatalog_; }

  // ---- plain state ----
  CatalogService& networkService() const { return *networkService_; }
  const std::vector<double>& catalogRetryDelays() const { return catalogRetryDelays_; }
  std::size_t nextCatalogRetryIndex() const { return nextCatalogRetryIndex_; }
  bool hasScheduledCatalogRetry() const { return catalogRetryWorkItem_ != nullptr; }

  // ---- catalog ----
  void retryCatalogNow();
  void loadIcons(std::int64_t collectionID, bool force);
  // A cached value reaches the completion before this returns; otherwise it arrives on the main queue.
  void loadAssignments(std::int64_t collectionID, bool forceRefresh, AssignmentsCompletion completion);

  // ---- single icon install ----
  // The completion runs once on the main thread: before this returns when no download is needed.
  void downloadAndInstall(const RemoteIcon& icon, library::IconStorage& storage, bool initiallyFavorite,
                          const library::MarketplaceIconInstallPolicy& installPolicy, InstallCompletion completion);
  // downloadAndInstall without favouring; a started download runs to its end.
  QCoro::Task<std::optional<library::Icon>> install(RemoteIcon icon, library::IconStorage& storage,
                                                    library::MarketplaceIconInstallPolicy installPolicy);
  QCoro::Task<std::optional<PreparedThemeAsset>> prepareThemeAsset(RemoteIcon icon, library::IconStorage& storage,
                                                                   library::MarketplaceIconInstallPolicy installPolicy,
                                                                   std::stop_token stop = {});

  // ---- theme assets ----
  // One asset per icon, in input order, or nothing (also after a stop request, silently).
  QCoro::Task<std::optional<std::vector<PreparedThemeAsset>>> prepareThemeAssets(
      std::vector<RemoteIcon> icons, library::IconStorage& storage,
      library::MarketplaceIconInstallPolicy installPolicy, std::int64_t maximumTotalBytes, std::stop_token stop = {});

  // True for 64 characters of 0-9 and a-f.
  static bool isWellFormedDigest(const std::string& text);

 signals:
  void objectWillChange();

 private:
  using Completions = std::vector<AssignmentsCompletion>;

  void fetchCollections(bool showLoading);
  void scheduleCatalogRetry();
  void runCatalogRetry();
  void requestAssignments(std::int64_t collectionID, bool force);
  void applyCatalogResult(ServiceResult<std::vector<RemoteTheme>> result);
  void applyIconsResult(std::int64_t collectionID, ServiceResult<std::vector<RemoteIcon>> result);
  void applyAssignmentsResult(std::int64_t collectionID, ServiceResult<ThemeAssignmentsData> result);
  void startThemeListLoad();
  // Runs handler(result) in a later main-queue block while this store exists.
  template <class T>
  std::function<void(ServiceResult<T>)> deliverLater(std::function<void(MarketplaceStore&, ServiceResult<T>)> handler);

  // Published-field writes: announce, then change.
  template <class Field, class Value>
  void publish(Field& field, Value&& value) {
    emit objectWillChange();
    field = std::forward<Value>(value);
  }
  template <class Set>
  void publishInsert(Set& set, std::int64_t id) {
    emit objectWillChange();
    set.insert(id);
  }
  template <class Container>
  void publishErase(Container& container, std::int64_t id) {
    emit objectWillChange();
    container.erase(id);
  }

  std::vector<RemoteTheme> collections_;
  std::map<std::int64_t, ThemeAssignmentsData> assignmentsByCollection_;
  std::map<std::int64_t, std::vector<RemoteIcon>> iconsByCollection_;
  std::set<std::int64_t> loadingAssignmentCollectionIDs_;
  std::set<std::int64_t> loadingCollectionIDs_;
  std::set<std::int64_t> failedAssignmentCollectionIDs_;
  std::set<std::int64_t> failedCollectionIDs_;
  CollectionCatalogState catalogState_ = CollectionCatalogState::loading;
  bool catalogRefreshFailed_ = false;
  bool isRefreshingCatalog_ = false;

  std::shared_ptr<CatalogService> networkService_;
  std::vector<double> catalogRetryDelays_;
  std::size_t nextCatalogRetryIndex_ = 0;
  std::shared_ptr<ScheduledWork> catalogRetryWorkItem_;
  std::map<std::int64_t, Completions> assignmentCompletionsByCollection_;
  std::map<std::int64_t, Completions> forcedAssignmentCompletionsByCollection_;
  std::set<std::int64_t> forceRefreshingAssignmentCollectionIDs_;
  std::set<std::int64_t> queuedForcedAssignmentCollectionIDs_;

  std::shared_ptr<CatalogClock> clock_;
  platform::MainExecutor* mainExecutor_;
  // Expires with the store; results and retries that arrive later find no store.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillet::catalog
