#pragma once
// NetworkService: the client of the remote theme catalog. It lists the catalog's themes, the icons and the
// assignments of one theme, and downloads icon images, each through one URL session whose delegate bounds the
// body (2 MiB of catalog JSON, 16 MiB of image). Every completion runs exactly once, later, on the main thread
// (also for failures found before any request and for answers from the in-memory image cache); response
// checks and JSON decoding run on the session's delegate queue, never on the main thread.
//
// CatalogService is the interface the catalog store uses, so that a test can stand in for the network.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalog/BoundedResponseLoader.h"
#include "catalog/CatalogWire.h"
#include "catalog/NetworkError.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/url/URLSession.h"

namespace quillet::catalog {

// Whether an image download may be answered from the client's in-memory cache.
enum class IconDownloadCachePolicy { useCache, reloadIgnoringCache };

template <class T>
using ServiceCompletion = std::function<void(ServiceResult<T>)>;

class CatalogService {
 public:
  virtual ~CatalogService() = default;
  virtual void fetchThemes(ServiceCompletion<std::vector<RemoteTheme>> completion) = 0;
  virtual void fetchIcons(std::int64_t themeID, ServiceCompletion<std::vector<RemoteIcon>> completion) = 0;
  virtual void fetchAssignments(std::int64_t themeID, bool forceRefresh,
                                ServiceCompletion<ThemeAssignmentsData> completion) = 0;
  // The session task it started, or nothing when it answered without a request.
  virtual std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string& reference,
                                                                 IconDownloadCachePolicy cachePolicy,
                                                                 ServiceCompletion<platform::Bytes> completion) = 0;

  // The awaitable form: the image bytes; throws ServiceFailure with the download's error, or
  // CancellationError when stop is (or becomes) requested — the running transfer is then cancelled, and
  // bytes that arrive after the request are dropped. Resumes on the main thread.
  QCoro::Task<platform::Bytes> downloadIcon(std::string reference, IconDownloadCachePolicy cachePolicy,
                                            std::stop_token stop);
};

// The in-memory image cache: at most countLimit entries and totalCostLimit bytes, least recently used
// evicted first. Thread safe.
class ImageDataCache final {
 public:
  ImageDataCache(std::size_t countLimit, std::int64_t totalCostLimit);
  std::optional<platform::Bytes> object(const std::string& key);
  void setObject(const std::string& key, platform::Bytes value, std::int64_t cost);
  std::size_t count() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const platform::Bytes> value;
    std::int64_t cost = 0;
  };
  void evictLocked();

  const std::size_t countLimit_;
  const std::int64_t totalCostLimit_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator> index_;
  std::int64_t totalCost_ = 0;
};

class NetworkService final : public CatalogService {
 public:
  static constexpr std::int64_t kCatalogResponseLimit = 2'097'152;
  static constexpr std::int64_t kImageDownloadLimit = 16'777'216;
  static constexpr std::int64_t kMaximumImagePixelSize = 4096;
  static constexpr std::chrono::milliseconds kRequestTimeout{15'000};
  static constexpr std::chrono::milliseconds kResourceTimeout{30'000};
  static constexpr const char* kDefaultBaseURL = "https://catalog.orvex.app/api/v1";

  struct Options {
    // The session configuration; its two timeouts are set to 15 s and 30 s unless a test shortens them.
    platform::URLSessionConfiguration configuration = defaultConfiguration();
    // Where results are delivered; the process-wide main executor when absent.
    platform::MainExecutor* mainExecutor = nullptr;
    // A text value of the application's Info.plist; the main bundle's when absent.
    std::function<std::optional<std::string>(const std::string& key)> bundleValue;
    // The application name of the "User-Agent"; the main bundle's display name when absent.
    std::optional<std::string> applicationName;
  };
  static platform::URLSessionConfiguration defaultConfiguration();

  explicit NetworkService(std::string baseURL);
  NetworkService(std::string baseURL, Options options);
  ~NetworkService() override;

  // The one instance of the application, made on first use with configuredBaseURL().
  static NetworkService& shared();
  // The Info.plist "APIBaseURL" when validatedBaseURL accepts it, else the built-in default; read once.
  static const std::string& configuredBaseURL();
  static std::optional<std::string> validatedBaseURL(std::string_view text);
  // The application name with every character outside [A-Za-z0-9-._] replaced by "-", "-" trimmed from both
  // ends, "App" when nothing is left.
  static std::string productToken(std::string_view applicationName);
  static bool isValidIconImageData(platform::ByteView data);

  const std::string& baseURL() const { return baseURL_; }
  platform::URLRequest standardRequest(const std::string& url) const;
  std::string endpointURL(const std::vector<std::string>& components) const;
  std::optional<std::string> resolveDownloadURL(std::string_view reference) const;
  std::optional<std::string> canonicalDownloadURL(std::string_view reference) const;

  void fetchThemes(ServiceCompletion<std::vector<RemoteTheme>> completion) override;
  void fetchIcons(std::int64_t themeID, ServiceCompletion<std::vector<RemoteIcon>> completion) override;
  void fetchAssignments(std::int64_t themeID, bool forceRefresh,
                        ServiceCompletion<ThemeAssignmentsData> completion) override;
  using CatalogService::downloadIcon;
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string& reference,
                                                         IconDownloadCachePolicy cachePolicy,
                                                         ServiceCompletion<platform::Bytes> completion) override;

  ImageDataCache& cache() { return *cache_; }
  BoundedResponseLoader& responseLoader() { return *responseLoader_; }

 private:
  template <class Payload>
  void fetch(const std::vector<std::string>& components, bool forceRefresh, const char* operation,
             std::function<Payload(std::string_view body)> decode, ServiceCompletion<Payload> completion);

  const std::string baseURL_;
  Options options_;
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<BoundedResponseLoader> responseLoader_;
  std::unique_ptr<platform::URLSession> session_;
  std::shared_ptr<ImageDataCache> cache_;
};

}  // namespace quillet::catalog
