// MarketplaceStore: preparing all assets of a catalog theme. Stored copies are re-hashed, the rest are
// downloaded (at most six at a time per stage, in list order), every image is checked against its catalog
// digest and the byte budget, and the new images are committed to the library in one transaction. Either every
// asset is ready or none is reported.
#include <algorithm>
#include <map>

#include <QPointer>

#include "catalog/CatalogLog.h"
#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"

namespace quillet::catalog {

namespace {

using library::DownloadedThemeAssetImport;
using library::ManagedThemeAssetValidationCandidate;

struct CachedThemeAssetValidationRequest {
  std::size_t index = 0;
  ManagedThemeAssetValidationCandidate candidate;
  std::string expectedSHA256;
};

struct CachedThemeAssetValidationResult {
  CachedThemeAssetValidationRequest request;
  std::optional<std::int64_t> byteCount;
};

struct ThemeAssetDownloadEntry {
  std::size_t index = 0;
  RemoteIcon icon;
  std::string expectedSHA256;
};

struct PreparedThemeDownload {
  std::size_t index = 0;
  DownloadedThemeAssetImport request;
};

// Why the download stage ended early: the cancellation error (never logged), or a failure's description.
struct StageFailure {
  bool cancelled = false;
  std::string description;
};

// The platform's sentence for an error case that carries no message of its own.
std::string describe(ThemeAssetPreparationError error) {
  const int code = error == ThemeAssetPreparationError::invalidDigest ? 0 : 1;
  return "The operation couldn’t be completed. (Quillet.ThemeAssetPreparationError error " + std::to_string(code) + ".)";
}

platform::DispatchQueue& childQueue() { return platform::DispatchQueue::global(platform::QualityOfService::userInitiated); }

// Re-validation of stored copies: a sliding window of at most six children, each reading and hashing one file
// off the main thread. Children never fail; a cancelled child answers without a byte count. Main thread only.
class RevalidationStage final : public std::enable_shared_from_this<RevalidationStage> {
 public:
  RevalidationStage(std::vector<CachedThemeAssetValidationRequest> requests, std::stop_token caller,
                    platform::MainExecutor* main)
      : requests_(std::move(requests)), caller_(std::move(caller)), main_(main) {}

  Handoff<std::vector<CachedThemeAssetValidationResult>> run() {
    const std::size_t first = std::min(MarketplaceStore::kMaximumConcurrentChildren, requests_.size());
    for (std::size_t i = 0; i < first; ++i) startNext();
    if (inFlight_ == 0) done_.resolve(std::move(results_));
    return done_;
  }
  void cancelChildren() { children_.request_stop(); }

 private:
  void startNext() {
    CachedThemeAssetValidationRequest request = requests_[next_++];
    ++inFlight_;
    childQueue().async([self = shared_from_this(), request = std::move(request), stop = children_.get_token()] {
      std::optional<std::int64_t> byteCount;
      if (!stop.stop_requested()) byteCount = library::readValidatedManagedImage(request.candidate, request.expectedSHA256, stop);
      self->main_->post([self, result = CachedThemeAssetValidationResult{request, byteCount}] { self->finished(result); });
    });
  }
  void finished(CachedThemeAssetValidationResult result) {
    --inFlight_;
    if (!ended_ && caller_.stop_requested()) {
      ended_ = true;
      children_.request_stop();
    }
    if (!ended_) {
      results_.push_back(std::move(result));
      if (next_ < requests_.size()) startNext();
    }
    if (inFlight_ == 0) done_.resolve(std::move(results_));
  }

  std::vector<CachedThemeAssetValidationRequest> requests_;
  std::stop_token caller_;
  platform::MainExecutor* main_;
  std::stop_source children_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  bool ended_ = false;
  std::vector<CachedThemeAssetValidationResult> results_;
  Handoff<std::vector<CachedThemeAssetValidationResult>> done_;
};

struct DownloadStageOutcome {
  std::vector<PreparedThemeDownload> downloads;  // in completion order
  std::optional<StageFailure> failure;
  std::int64_t total = 0;
};

// Downloads: a sliding window of at most six children; each accepted image is counted against the budget
// before the next child starts. The first failure cancels the others and ends the stage once they are done.
class DownloadStage final : public std::enable_shared_from_this<DownloadStage> {
 public:
  DownloadStage(std::vector<ThemeAssetDownloadEntry> entries, std::shared_ptr<CatalogService> network,
                library::ThemeAssetProvenance provenance, std::int64_t budget, std::int64_t total,
                platform::MainExecutor* main)
      : entries_(std::move(entries)),
        network_(std::move(network)),
        provenance_(std::move(provenance)),
        budget_(budget),
        main_(main) {
    outcome_.total = total;
  }

  Handoff<DownloadStageOutcome> run() {
    const std::size_t first = std::min(MarketplaceStore::kMaximumConcurrentChildren, entries_.size());
    for (std::size_t i = 0; i < first; ++i) startNext();
    if (inFlight_ == 0) done_.resolve(std::move(outcome_));
    return done_;
  }
  void cancelChildren() { children_.request_stop(); }

 private:
  struct ChildResult {
    std::optional<PreparedThemeDownload> download;
    std::optional<StageFailure> failure;
  };

  void startNext() {
    ++inFlight_;
    [[maybe_unused]] auto child = runChild(shared_from_this(), entries_[next_++], children_.get_token());
  }

  // Runs off the main thread except for its hand-offs; reports back on the main thread.
  static QCoro::Task<void> runChild(std::shared_ptr<DownloadStage> self, ThemeAssetDownloadEntry entry,
                                    std::stop_token stop) {
    ChildResult result;
    try {
      platform::Bytes bytes =
          co_await self->network_->downloadIcon(entry.icon.downloadUrl, IconDownloadCachePolicy::reloadIgnoringCache, stop);
      if (stop.stop_requested()) throw CancellationError();
      Handoff<std::string> digest;
      auto shared = std::make_shared<platform::Bytes>(std::move(bytes));
      childQueue().async([shared, digest, main = self->main_] {
        std::string hex = platform::sha256Hex(*shared);
        main->post([digest, hex = std::move(hex)] { digest.resolve(hex); });
      });
      const std::string actual = co_await digest;
      if (actual != entry.expectedSHA256) {
        result.failure = StageFailure{false, describe(ThemeAssetPreparationError::invalidDigest)};
      } else {
        DownloadedThemeAssetImport request;
        request.name = entry.icon.name;
        request.data = std::move(*shared);
        request.originalDownloadURL = entry.icon.downloadUrl;
        request.expectedSHA256 = entry.expectedSHA256;
        request.provenance = self->provenance_;
        request.initiallyFavorite = false;
        result.download = PreparedThemeDownload{entry.index, std::move(request)};
      }
    } catch (const CancellationError&) {
      result.failure = StageFailure{true, {}};
    } catch (const ServiceFailure& failure) {
      result.failure = StageFailure{false, failure.error().localizedDescription()};
    } catch (const std::exception& failure) {
      result.failure = StageFailure{false, failure.what()};
    }
    self->finished(std::move(result));
  }

  void finished(ChildResult result) {
    --inFlight_;
    if (!ended_) {
      if (result.failure) {
        fail(std::move(*result.failure));
      } else {
        const auto count = static_cast<std::int64_t>(result.download->request.data.size());
        if (budget_ - outcome_.total < count) {
          fail(StageFailure{false, describe(ThemeAssetPreparationError::sizeLimitExceeded)});
        } else {
          outcome_.total += count;
          outcome_.downloads.push_back(std::move(*result.download));
          if (next_ < entries_.size()) startNext();
        }
      }
    }
    if (inFlight_ == 0) done_.resolve(std::move(outcome_));
  }
  void fail(StageFailure failure) {
    ended_ = true;
    outcome_.failure = std::move(failure);
    outcome_.downloads.clear();
    children_.request_stop();
  }

  std::vector<ThemeAssetDownloadEntry> entries_;
  std::shared_ptr<CatalogService> network_;
  library::ThemeAssetProvenance provenance_;
  std::int64_t budget_;
  platform::MainExecutor* main_;
  std::stop_source children_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  bool ended_ = false;
  DownloadStageOutcome outcome_;
  Handoff<DownloadStageOutcome> done_;
};

}  // namespace

QCoro::Task<std::optional<std::vector<PreparedThemeAsset>>> MarketplaceStore::prepareThemeAssets(
    std::vector<RemoteIcon> icons, library::IconStorage& storage, library::MarketplaceIconInstallPolicy installPolicy,
    std::int64_t maximumTotalBytes, std::stop_token stop) {
  const library::ThemeAssetProvenance* policyProvenance = installPolicy.provenance();
  if (!policyProvenance || maximumTotalBytes < 1) co_return std::nullopt;
  if (icons.empty()) co_return std::vector<PreparedThemeAsset>{};
  const library::ThemeAssetProvenance provenance = *policyProvenance;
  QPointer<library::IconStorage> guardedStorage(&storage);

  // 1. Every digest is required before anything is read or downloaded.
  std::vector<CachedThemeAssetValidationRequest> validations;
  std::vector<ThemeAssetDownloadEntry> downloads;
  for (std::size_t index = 0; index < icons.size(); ++index) {
    const RemoteIcon& icon = icons[index];
    if (!icon.assetSHA256 || !isWellFormedDigest(*icon.assetSHA256)) co_return std::nullopt;
    if (auto candidate = storage.managedThemeAssetCandidates(icon.downloadUrl, provenance)) {
      validations.push_back({index, std::move(*candidate), *icon.assetSHA256});
    } else {
      downloads.push_back({index, icon, *icon.assetSHA256});
    }
  }

  // 2. Stored copies are re-read and re-hashed off the main thread.
  auto revalidation = std::make_shared<RevalidationStage>(std::move(validations), stop, mainExecutor_);
  std::vector<CachedThemeAssetValidationResult> validated;
  {
    std::stop_callback cancelRevalidation(stop, [revalidation] { revalidation->cancelChildren(); });
    validated = co_await revalidation->run();
  }
  if (stop.stop_requested() || !guardedStorage) co_return std::nullopt;

  std::int64_t total = 0;
  std::map<std::size_t, PreparedThemeAsset> prepared;
  for (const auto& result : validated) {
    const CachedThemeAssetValidationRequest& request = result.request;
    if (result.byteCount && guardedStorage->validateManagedThemeAssets(request.candidate)) {
      if (maximumTotalBytes - total < *result.byteCount) co_return std::nullopt;
      total += *result.byteCount;
      prepared[request.index] = PreparedThemeAsset{request.candidate.icon, *result.byteCount, request.expectedSHA256, false};
    } else {
      downloads.push_back({request.index, icons[request.index], request.expectedSHA256});
    }
  }

  // 3. The rest is downloaded, verified and counted against the budget.
  auto downloading = std::make_shared<DownloadStage>(std::move(downloads), networkService_, provenance,
                                                     maximumTotalBytes, total, mainExecutor_);
  DownloadStageOutcome outcome;
  {
    std::stop_callback cancelDownloads(stop, [downloading] { downloading->cancelChildren(); });
    outcome = co_await downloading->run();
  }
  if (outcome.failure) {
    if (!outcome.failure->cancelled) {
      networkLog().error("Failed to prepare theme assets: {}", {platform::pub(outcome.failure->description)});
    }
    co_return std::nullopt;
  }

  // 4. One commit for every new image, in input order.
  std::stable_sort(outcome.downloads.begin(), outcome.downloads.end(),
                   [](const PreparedThemeDownload& a, const PreparedThemeDownload& b) { return a.index < b.index; });
  std::vector<DownloadedThemeAssetImport> requests;
  std::vector<std::int64_t> byteCounts;
  std::vector<std::string> digests;
  for (auto& download : outcome.downloads) {
    byteCounts.push_back(static_cast<std::int64_t>(download.request.data.size()));
    digests.push_back(download.request.expectedSHA256);
    requests.push_back(std::move(download.request));
  }
  if (!guardedStorage) co_return std::nullopt;
  Handoff<std::optional<std::vector<library::DownloadedThemeAssetCommitResult>>> committed;
  guardedStorage->commitDownloadedThemeAssets(
      std::move(requests), stop,
      [committed](std::optional<std::vector<library::DownloadedThemeAssetCommitResult>> results) {
        committed.resolve(std::move(results));
      });
  const std::optional<std::vector<library::DownloadedThemeAssetCommitResult>> results = co_await committed;
  if (!results || results->size() != outcome.downloads.size()) co_return std::nullopt;
  for (std::size_t i = 0; i < results->size(); ++i) {
    prepared[outcome.downloads[i].index] =
        PreparedThemeAsset{(*results)[i].icon, byteCounts[i], digests[i], (*results)[i].createdByTransaction};
  }
  if (prepared.size() != icons.size()) co_return std::nullopt;
  std::vector<PreparedThemeAsset> assets;
  assets.reserve(prepared.size());
  for (auto& [index, asset] : prepared) assets.push_back(std::move(asset));
  co_return assets;
}

}  // namespace quillet::catalog
