// MarketplaceStore: installing one catalog icon into the library, reusing a stored copy that still matches the
// catalog's digest, or downloading, verifying and handing the bytes to the library.
#include <QPointer>

#include "catalog/CatalogLog.h"
#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"

namespace quillet::catalog {

// Looks for a stored copy, decides whether it can be returned as it is, and otherwise starts a
// download whose result is checked on the main thread before the library gets it. The completion
// receives nullopt for a malformed digest, a failed download, a mismatch or a storage that is
// gone.
void MarketplaceStore::downloadAndInstall(const RemoteIcon& icon, library::IconStorage& storage, bool initiallyFavorite,
                                          const library::MarketplaceIconInstallPolicy& installPolicy,
                                          InstallCompletion completion) {
  const library::ThemeAssetProvenance* provenance = installPolicy.provenance();
  const std::optional<library::Icon> stored = provenance
                                                  ? storage.existingThemeAssetData(icon.downloadUrl, *provenance)
                                                  : storage.validatedExistingDownload(icon.downloadUrl);
  // A reference into icon. The lambdas below capture it by value, so the pending download keeps
  // its own copy after the caller's icon is gone.
  const std::optional<std::string>& digest = icon.assetSHA256;
  // Stands before the reuse step, so a malformed digest ends the install even when a copy is
  // stored. Uppercase hex counts as malformed.
  if (digest && !isWellFormedDigest(*digest)) return completion(std::nullopt);

  IconDownloadCachePolicy cachePolicy =
      provenance ? IconDownloadCachePolicy::reloadIgnoringCache : IconDownloadCachePolicy::useCache;
  if (stored) {
    if (!digest) return completion(stored);
    // A copy whose bytes cannot be read is treated like one with another digest: it is downloaded
    // again.
    const std::optional<platform::Bytes> bytes = storage.readManagedImageData(*stored);
    if (bytes && platform::sha256Hex(*bytes) == *digest) return completion(stored);
    cachePolicy = IconDownloadCachePolicy::reloadIgnoringCache;  // a stale copy is never replaced from memory
  }

  // The pending download holds the storage (guarded: it may go away first) and the caller's completion, not
  // the store. Its session task is not kept: nothing cancels an install.
  QPointer<library::IconStorage> guardedStorage(&storage);
  platform::MainExecutor* main = mainExecutor_;
  networkService_->downloadIcon(
      icon.downloadUrl, cachePolicy,
      [main, digest, completion, guardedStorage, icon, initiallyFavorite,
       installPolicy](ServiceResult<platform::Bytes> result) {
        // The service's callback only reposts. A QPointer may be tested and then used only on the
        // thread where its object lives and dies, so both happen inside this one block.
        main->post([digest, completion, guardedStorage, icon, initiallyFavorite, installPolicy,
                    result = std::move(result)] {
          if (const auto* error = std::get_if<ServiceError>(&result)) {
            networkLog().error("Failed to install icon: {}", {platform::pub(error->localizedDescription())});
            return completion(std::nullopt);
          }
          const auto& bytes = std::get<platform::Bytes>(result);
          // Compared before the library sees the bytes, so a mismatch installs nothing.
          if (digest && platform::sha256Hex(bytes) != *digest) {
            networkLog().error("Rejected icon whose downloaded bytes did not match its SHA-256");
            return completion(std::nullopt);
          }
          if (!guardedStorage) return completion(std::nullopt);
          // The completion is handed on, not called here; from this point the library reports the
          // outcome.
          guardedStorage->installDownloadedIcon(icon.name, bytes, icon.downloadUrl, initiallyFavorite, installPolicy,
                                                completion);
        });
      });
}

// Works whether the completion runs early or late: a reused copy resolves the handoff before the
// co_await, which then does not suspend, while a download resolves it later and resumes the
// coroutine from inside the completion. The storage reference is used only before the wait.
QCoro::Task<std::optional<library::Icon>> MarketplaceStore::install(RemoteIcon icon, library::IconStorage& storage,
                                                                    library::MarketplaceIconInstallPolicy installPolicy) {
  Handoff<std::optional<library::Icon>> installed;
  downloadAndInstall(icon, storage, false, installPolicy,
                     [installed](std::optional<library::Icon> result) { installed.resolve(std::move(result)); });
  co_return co_await installed;
}

namespace {

// The reused or installed library copy, described by its current bytes.
std::optional<PreparedThemeAsset> describeInstalled(const std::optional<library::Icon>& installed,
                                                    const QPointer<library::IconStorage>& storage) {
  if (!installed || !storage) return std::nullopt;
  const std::optional<platform::Bytes> bytes = storage->readManagedImageData(*installed);
  if (!bytes) return std::nullopt;
  PreparedThemeAsset asset;
  asset.icon = *installed;
  asset.byteCount = static_cast<std::int64_t>(bytes->size());
  // Size and digest come from the bytes read back from the library, so they are filled in even
  // when the catalog names no digest.
  asset.sha256 = platform::sha256Hex(*bytes);
  return asset;
}

// An empty list counts as a failure, so front() has an element to take.
std::optional<PreparedThemeAsset> firstPrepared(std::optional<std::vector<PreparedThemeAsset>> prepared) {
  if (!prepared || prepared->empty()) return std::nullopt;
  return std::move(prepared->front());
}

}  // namespace

QCoro::Task<std::optional<PreparedThemeAsset>> MarketplaceStore::prepareThemeAsset(
    RemoteIcon icon, library::IconStorage& storage, library::MarketplaceIconInstallPolicy installPolicy,
    std::stop_token stop) {
  // Taken before the first wait: the storage may be destroyed while the coroutine is suspended,
  // which a plain reference could not show.
  QPointer<library::IconStorage> guardedStorage(&storage);
  if (!installPolicy.provenance()) {
    // No byte budget applies on this path.
    co_return describeInstalled(co_await install(icon, storage, installPolicy), guardedStorage);
  }
  // With a provenance, the icon is prepared as a batch of one, limited to 16 * 1024 * 1024 =
  // 16,777,216 bytes.
  std::vector<RemoteIcon> one{icon};
  co_return firstPrepared(co_await prepareThemeAssets(std::move(one), storage, installPolicy, kSingleAssetBudget, stop));
}

}  // namespace quillet::catalog
