/*
 * Builds catalog URLs and requests, sends them through one URL session and turns each bounded
 * response into a decoded payload, image bytes or an error. The three JSON calls share one path
 * that takes a decoder from its caller. Icon downloads resolve their reference first, may be
 * answered from a mutex-guarded cache, and otherwise check status, media type and image header
 * before storing the bytes. Both paths post their results to the main executor, and both register
 * a task with the response loader before resuming it. The awaitable download wraps the callback
 * one and adds cancellation through a stop token.
 */
#include "catalog/NetworkService.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "catalog/CatalogLog.h"
#include "catalog/Handoff.h"
#include "platform/MainBundle.h"
#include "platform/PropertyList.h"
#include "platform/Unicode.h"
#include "platform/qt/ImageReader.h"
#include "platform/url/URLComponents.h"

namespace quillet::catalog {

namespace {

using platform::URLComponents;

// The main bundle's Info.plist, read once: the regular file <bundle>/Contents/Info.plist, not followed through
// a symbolic link, at most 1 MiB.
const platform::plist::Value& mainBundleInfoDictionary() {
  // A static local is initialized once even when several threads arrive together, so later lookups
  // read the same value. The failures handled below give an empty dictionary instead of an error,
  // so callers see a missing key and use their fallbacks.
  static const platform::plist::Value dictionary = []() -> platform::plist::Value {
    const auto bundle = platform::MainBundle::info().bundlePath;
    if (!bundle) return platform::plist::Dictionary{};
    const std::filesystem::path path = *bundle / "Contents" / "Info.plist";
    // Without O_NONBLOCK, opening a FIFO at this path could wait for a writer before fstat gets
    // the chance to refuse it. O_CLOEXEC keeps the descriptor out of programs the process
    // executes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return platform::plist::Dictionary{};
    // Closes the descriptor on every way out, including the early returns and an exception from
    // the parser.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    const auto limit = platform::MainBundle::kMaximumInfoPlistBytes;
    // fstat looks at the open descriptor, not the path, so the file checked is the file read. The
    // negative test must come before the cast to unsigned, and the limit is applied before the
    // buffer is allocated.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > limit) {
      return platform::plist::Dictionary{};
    }
    platform::Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    // read may return fewer bytes than asked, so the loop continues from filled. An interrupted
    // call is retried; end of file or another error stops it, and the resize below then drops the
    // unfilled tail. A file that shrinks from 500 to 300 bytes leaves 300 to parse.
    while (filled < bytes.size()) {
      const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    try {
      platform::plist::Value root = platform::plist::parse(bytes, limit);
      // A property list may have another type at its root, such as an array; that counts as having
      // no values.
      if (root.as<platform::plist::Dictionary>()) return root;
    } catch (const platform::plist::ParseError&) {
    }
    return platform::plist::Dictionary{};
  }();
  return dictionary;
}

std::optional<std::string> mainBundleString(const std::string& key) { return mainBundleInfoDictionary().string(key); }

std::string operatingSystemVersion() {
  // The text comes from uname's release field and is computed once, since it goes into the
  // User-Agent of each request.
  static const std::string version = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return std::string("Version unknown");
    return "Version " + std::string(name.release);
  }();
  return version;
}

// Hands a result to the main executor instead of calling the completion on the current thread. The
// result is moved into the closure and out again when it runs, which is why the lambda is mutable.
template <class T>
void deliver(platform::MainExecutor* main, const ServiceCompletion<T>& completion, ServiceResult<T> result) {
  main->post([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
}

// Expects decimal digits only; an empty string gives 0. The bound is tested after each digit, so
// value never passes 655359 and cannot overflow: "443" goes 4, 44, 443, while "65536" reaches
// 65536 on its last digit and is refused.
std::optional<std::int64_t> portNumber(const std::string& digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

// ---- the image cache -------------------------------------------------------------------------------------------

ImageDataCache::ImageDataCache(std::size_t countLimit, std::int64_t totalCostLimit)
    : countLimit_(countLimit), totalCostLimit_(totalCostLimit) {}

// A hit also makes the entry the most recently used one, so even this lookup changes the list and
// needs the lock.
std::optional<platform::Bytes> ImageDataCache::object(const std::string& key) {
  std::shared_ptr<const platform::Bytes> value;
  {
    std::lock_guard guard(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    value = it->second->value;
  }
  // The bytes are copied after the lock is released, so a large image does not hold up other
  // threads. The shared pointer keeps them alive if the entry is evicted meanwhile.
  return *value;
}

// Replaces an entry of the same key as well as adding a new one. The old cost is taken off first,
// or it would be counted twice: with a total of 1000, replacing a cost of 100 by 300 goes to 900
// and then 1200.
void ImageDataCache::setObject(const std::string& key, platform::Bytes value, std::int64_t cost) {
  auto shared = std::make_shared<const platform::Bytes>(std::move(value));
  std::lock_guard guard(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    totalCost_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.push_front(Entry{key, std::move(shared), cost});
  index_[key] = entries_.begin();
  totalCost_ += cost;
  evictLocked();
}

// The caller must hold mutex_, which is not recursive. Entries leave from the back, the least
// recently used end, until both limits hold; a total exactly at a limit stays. An entry that alone
// costs more than totalCostLimit_ empties the whole cache, itself included.
void ImageDataCache::evictLocked() {
  while (!entries_.empty() && (entries_.size() > countLimit_ || totalCost_ > totalCostLimit_)) {
    totalCost_ -= entries_.back().cost;
    // The index entry goes first because its key is read from the list node that pop_back
    // destroys.
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

std::size_t ImageDataCache::count() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

// ---- the awaitable download ------------------------------------------------------------------------------------

namespace {

// Closes the race between the start of a download and a concurrent cancellation: whichever comes second
// cancels the session task, always outside the lock.
struct NetworkTaskCancellationBox {
  std::mutex lock;
  std::shared_ptr<platform::URLSessionTask> task;
  bool isCancelled = false;
};

}  // namespace

// Starts the callback form, suspends on a handoff that its completion resolves, and turns an error
// result into an exception. The box is shared with the stop callback, which may run on another
// thread while the download is being started.
QCoro::Task<platform::Bytes> CatalogService::downloadIcon(std::string reference, IconDownloadCachePolicy cachePolicy,
                                                          std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  auto box = std::make_shared<NetworkTaskCancellationBox>();
  // Runs on the thread that requests the stop, or right here if the request came after the check
  // above. In that second case the box holds no task yet, and only the flag is left behind.
  std::stop_callback onStop(stop, [box] {
    std::shared_ptr<platform::URLSessionTask> task;
    {
      std::lock_guard guard(box->lock);
      box->isCancelled = true;
      task = box->task;
    }
    if (task) task->cancel();
  });
  Handoff<ServiceResult<platform::Bytes>> handoff;
  // The task is null when the answer needed no request, for example on a cache hit. The result
  // still arrives through the handoff, so only the cancel calls have to test for null.
  std::shared_ptr<platform::URLSessionTask> task =
      downloadIcon(reference, cachePolicy, [handoff](ServiceResult<platform::Bytes> result) {
        handoff.resolve(std::move(result));
      });
  bool cancelled = false;
  {
    // Storing the task and reading the flag under one lock leaves no gap. A stop before this point
    // found no task, so the flag makes this side cancel; a stop after it finds the task and
    // cancels there.
    std::lock_guard guard(box->lock);
    box->task = task;
    cancelled = box->isCancelled;
  }
  if (cancelled && task) task->cancel();
  ServiceResult<platform::Bytes> result = co_await handoff;
  if (auto* error = std::get_if<ServiceError>(&result)) {
    // A cancelled transfer also ends with an error, so the stop token is asked first; otherwise
    // the caller would get ServiceFailure for its own cancellation.
    if (stop.stop_requested()) throw CancellationError();
    throw ServiceFailure(*error);
  }
  if (stop.stop_requested()) throw CancellationError();
  co_return std::move(std::get<platform::Bytes>(result));
}

// ---- the service -----------------------------------------------------------------------------------------------

platform::URLSessionConfiguration NetworkService::defaultConfiguration() {
  platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::defaultConfiguration();
  configuration.timeoutIntervalForRequest = kRequestTimeout;
  configuration.timeoutIntervalForResource = kResourceTimeout;
  return configuration;
}

// The initializers depend on the members' declaration order: mainExecutor_ and session_ read
// options_ after it has been moved into place, and session_ needs responseLoader_. The cache takes
// 256 entries and 64 MiB, which is room for four images of the largest size a download may have.
NetworkService::NetworkService(std::string baseURL, Options options)
    : baseURL_(std::move(baseURL)),
      options_(std::move(options)),
      mainExecutor_(options_.mainExecutor ? options_.mainExecutor : &platform::MainExecutor::shared()),
      responseLoader_(std::make_shared<BoundedResponseLoader>()),
      session_(std::make_unique<platform::URLSession>(options_.configuration, responseLoader_)),
      cache_(std::make_shared<ImageDataCache>(256, 67'108'864)) {
  // Filled in here so that standardRequest can call bundleValue without testing it for empty.
  if (!options_.bundleValue) options_.bundleValue = mainBundleString;
}

NetworkService::NetworkService(std::string baseURL) : NetworkService(std::move(baseURL), Options{}) {}

NetworkService::~NetworkService() = default;

NetworkService& NetworkService::shared() {
  // Never destroyed: its session serves the process until it ends.
  static NetworkService* const service = new NetworkService(configuredBaseURL());
  return *service;
}

// A missing value and a refused one both lead to the default, so a bad setting does not stop the
// client from starting.
const std::string& NetworkService::configuredBaseURL() {
  static const std::string url = [] {
    if (auto text = mainBundleString("APIBaseURL")) {
      if (auto valid = validatedBaseURL(*text)) return *valid;
    }
    return std::string(kDefaultBaseURL);
  }();
  return url;
}

std::optional<std::string> NetworkService::validatedBaseURL(std::string_view text) {
  const std::string trimmed = platform::unicode::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  std::optional<URLComponents> components = URLComponents::parse(trimmed);
  if (!components) return std::nullopt;
  if (!components->host || components->host->empty()) return std::nullopt;
  // endpointURL extends only the path, so a query, fragment or user name in the base would be
  // carried into every endpoint URL.
  if (components->user || components->password || components->query || components->fragment) return std::nullopt;
  if (!components->scheme) return std::nullopt;
  const std::string scheme = platform::asciiLowercased(*components->scheme);
  if (scheme != "https") return std::nullopt;
  components->scheme = scheme;
  while (components->path.size() >= 2 && components->path.back() == '/') components->path.pop_back();
  return components->string();
}

// Works on user-perceived characters, not bytes, so an "e" followed by a combining accent gives
// one "-" and not several. "My App!" becomes "My-App-" and, after trimming, "My-App". "App" is
// also the answer when ICU cannot create its iterator.
std::string NetworkService::productToken(std::string_view applicationName) {
  static constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  const icu::UnicodeString name = icu::UnicodeString::fromUTF8(
      icu::StringPiece(applicationName.data(), static_cast<int32_t>(applicationName.size())));
  std::string token;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return "App";
  characters->setText(name);
  for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // Offsets count UTF-16 units. Only a character made of one ASCII unit may be narrowed to char;
    // anything else becomes "-" without looking at the allowed set.
    const bool single = end - start == 1 && name.charAt(start) < 0x80;
    const char c = single ? static_cast<char>(name.charAt(start)) : '\0';
    token += single && kAllowed.find(c) != std::string_view::npos ? c : '-';
  }
  const std::size_t first = token.find_first_not_of('-');
  if (first == std::string::npos) return "App";
  // first was found, so the search from the end also finds a character and the length is at least
  // 1.
  token = token.substr(first, token.find_last_not_of('-') - first + 1);
  return token;
}

// Judges the image by what its header reports: at least one image, and both dimensions present and
// between 1 and 4096. A picture of 4096 by 1 passes, one of 4097 by 1 does not.
bool NetworkService::isValidIconImageData(platform::ByteView data) {
  const std::optional<platform::ImageHeader> header = platform::readImageHeader(data);
  if (!header || header->imageCount < 1) return false;
  if (!header->pixelWidth || !header->pixelHeight) return false;
  const auto inRange = [](std::int64_t value) { return value >= 1 && value <= kMaximumImagePixelSize; };
  return inRange(*header->pixelWidth) && inRange(*header->pixelHeight);
}

// Builds the request that both JSON calls and image downloads start from; callers change the cache
// policy afterwards when they want a reload. With the name "My App", version 2.1 and build 7, the
// User-Agent starts "My-App/2.1 (7; macOS ".
platform::URLRequest NetworkService::standardRequest(const std::string& url) const {
  platform::URLRequest request;
  request.url = url;
  request.cachePolicy = platform::URLRequestCachePolicy::useProtocolCachePolicy;
  request.timeoutInterval = kRequestTimeout;
  const std::string version = options_.bundleValue("CFBundleShortVersionString").value_or("1.0.0");
  const std::string build = options_.bundleValue("CFBundleVersion").value_or("1");
  const std::string name = options_.applicationName ? *options_.applicationName : platform::MainBundle::displayName();
  request.addValue("X-App-Version", version);
  request.addValue("X-App-Build", build);
  request.addValue("X-Platform", "macOS");
  request.addValue("User-Agent",
                   productToken(name) + "/" + version + " (" + build + "; macOS " + operatingSystemVersion() + ")");
  return request;
}

// Appends the components one at a time, so {"themes", "5", "icons"} on a base path of /api/v1
// gives /api/v1/themes/5/icons. A base that does not parse is returned unchanged.
std::string NetworkService::endpointURL(const std::vector<std::string>& components) const {
  std::optional<URLComponents> url = URLComponents::parse(baseURL_);
  if (!url) return baseURL_;
  for (const auto& component : components) url->path = platform::appendingPathComponent(url->path, component);
  return url->string();
}

// Returns an http or https reference exactly as written and refuses other schemes. Anything
// without a scheme is resolved below the base URL.
std::optional<std::string> NetworkService::resolveDownloadURL(std::string_view reference) const {
  if (const auto absolute = URLComponents::parse(reference); absolute && absolute->scheme) {
    const std::string scheme = platform::asciiLowercased(*absolute->scheme);
    if (scheme == "http" || scheme == "https") return std::string(reference);
    return std::nullopt;
  }
  std::string_view relative = reference;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  std::string baseText = baseURL_;
  // Reference resolution replaces whatever follows the last slash of the base path, so without
  // this slash "v1" would be dropped from /api/v1.
  if (!baseText.ends_with('/')) baseText += '/';
  const auto base = URLComponents::parse(baseText);
  if (!base) return std::nullopt;
  const auto parsed = URLComponents::parse(relative);
  if (!parsed) return std::nullopt;
  const auto resolved = platform::resolveReference(*base, *parsed);
  if (!resolved) return std::nullopt;
  return resolved->string();
}

std::optional<std::string> NetworkService::canonicalDownloadURL(std::string_view reference) const {
  const std::optional<std::string> resolved = resolveDownloadURL(reference);
  if (!resolved) return std::nullopt;
  std::optional<URLComponents> components = URLComponents::parse(*resolved);
  if (!components) return std::nullopt;
  components->path = platform::removeDotSegments(components->path);
  if (!components->scheme) return std::nullopt;
  const std::string scheme = platform::asciiLowercased(*components->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!components->host) return std::nullopt;
  const std::string host = platform::asciiLowercased(*components->host);
  if (host.empty()) return std::nullopt;
  if (components->user || components->password || components->fragment) return std::nullopt;
  // The lowercase copy serves only this search, so "%2E" and "%2e" both match while the returned
  // path keeps its case. Dot-segment removal works on literal dots and slashes, so a path with an
  // encoded dot, slash or backslash is refused, not normalized.
  const std::string path = platform::asciiLowercased(components->path);
  for (const char* encoded : {"%2e", "%2f", "%5c"}) {
    if (path.find(encoded) != std::string::npos) return std::nullopt;
  }
  components->scheme = scheme;
  components->host = host;
  if (components->port) {
    const std::optional<std::int64_t> port = portNumber(*components->port);
    if (!port) return std::nullopt;
    // A port that is the scheme's default adds nothing and is dropped; https with port 80 keeps
    // it.
    if ((scheme == "https" && *port == 443) || (scheme == "http" && *port == 80)) components->port.reset();
  }
  return components->string();
}

// Shared by the three JSON calls. The handler captures the executor, URL and name by value and
// never the service itself, so it does not depend on the service's lifetime. Each handled outcome
// posts one result.
template <class Payload>
void NetworkService::fetch(const std::vector<std::string>& components, bool forceRefresh, const char* operation,
                           std::function<Payload(std::string_view body)> decode,
                           ServiceCompletion<Payload> completion) {
  const std::string url = endpointURL(components);
  platform::URLRequest request = standardRequest(url);
  if (forceRefresh) request.cachePolicy = platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
  std::shared_ptr<platform::URLSessionTask> task = session_->dataTask(std::move(request));
  platform::MainExecutor* main = mainExecutor_;
  const std::string name = operation;
  // Registration comes before resume, so the loader knows the limit and the handler before the
  // transfer can produce a response.
  responseLoader_->registerTask(
      *task, kCatalogResponseLimit,
      [main, url, name, decode = std::move(decode), completion = std::move(completion)](
          ServiceResult<BoundedResponse> result) {
        if (auto* error = std::get_if<ServiceError>(&result)) {
          networkLog().error(name + " network error: {}", {platform::pub(error->localizedDescription())});
          return deliver<Payload>(main, completion, *error);
        }
        auto& response = std::get<BoundedResponse>(result);
        // Only 200 is accepted. Other statuses, 404 and 204 included, become serverError here,
        // whereas downloadIcon reports 404 as notFound.
        if (response.response.statusCode != 200) {
          return deliver<Payload>(main, completion, NetworkError::serverError(response.response.statusCode, url));
        }
        try {
          const std::string_view body(reinterpret_cast<const char*>(response.data.data()), response.data.size());
          // decode runs before deliver is entered, so when it throws nothing has been posted yet
          // and the catch below can post the one error. body only views the response data, which
          // stays alive for the whole handler.
          deliver<Payload>(main, completion, decode(body));
        } catch (const CatalogDecodingError&) {
          networkLog().error(name + " decode error: {}", {platform::pub(CatalogDecodingError::kLocalizedDescription)});
          deliver<Payload>(main, completion, NetworkError::of(NetworkError::Kind::decodingError));
        } catch (const NetworkError& error) {
          deliver<Payload>(main, completion, error);
        }
      });
  task->resume();
}

namespace {

// Throws instead of returning a value because it is called inside a decoder; the NetworkError
// handler in fetch catches it and delivers invalidResponse.
template <class Envelope>
void requireSuccess(const Envelope& envelope) {
  if (envelope.status != "success") throw NetworkError::of(NetworkError::Kind::invalidResponse);
}

}  // namespace

void NetworkService::fetchThemes(ServiceCompletion<std::vector<RemoteTheme>> completion) {
  fetch<std::vector<RemoteTheme>>(
      {"themes"}, false, "fetchThemes",
      [](std::string_view body) {
        ThemesResponse envelope = decodeThemesResponse(body);
        requireSuccess(envelope);
        // The envelope is a local that ends here, so its list is moved out, not copied.
        return std::move(envelope.data.themes);
      },
      std::move(completion));
}

void NetworkService::fetchIcons(std::int64_t themeID, ServiceCompletion<std::vector<RemoteIcon>> completion) {
  fetch<std::vector<RemoteIcon>>(
      {"themes", std::to_string(themeID), "icons"}, false, "fetchIcons",
      [](std::string_view body) {
        IconsResponse envelope = decodeIconsResponse(body);
        requireSuccess(envelope);
        return std::move(envelope.data.icons);
      },
      std::move(completion));
}

// forceRefresh makes the request skip the URL layer's local cache; the other two listings pass
// false and keep the protocol's policy.
void NetworkService::fetchAssignments(std::int64_t themeID, bool forceRefresh,
                                      ServiceCompletion<ThemeAssignmentsData> completion) {
  fetch<ThemeAssignmentsData>(
      {"themes", std::to_string(themeID), "assignments"}, forceRefresh, "fetchAssignments",
      [](std::string_view body) {
        ThemeAssignmentsResponse envelope = decodeThemeAssignmentsResponse(body);
        requireSuccess(envelope);
        return std::move(envelope.data);
      },
      std::move(completion));
}

// The resolved URL is both the request's address and the cache key, so "a.png" and "/a.png" share
// one entry. A reference that cannot be resolved and a cache hit are both answered through
// deliver, with no task to return.
std::shared_ptr<platform::URLSessionTask> NetworkService::downloadIcon(const std::string& reference,
                                                                       IconDownloadCachePolicy cachePolicy,
                                                                       ServiceCompletion<platform::Bytes> completion) {
  platform::MainExecutor* main = mainExecutor_;
  const std::optional<std::string> resolved = resolveDownloadURL(reference);
  if (!resolved) {
    deliver<platform::Bytes>(main, completion, NetworkError::of(NetworkError::Kind::invalidURL));
    return nullptr;
  }
  const std::string key = *resolved;
  if (cachePolicy == IconDownloadCachePolicy::useCache) {
    if (auto bytes = cache_->object(key)) {
      deliver<platform::Bytes>(main, completion, std::move(*bytes));
      return nullptr;
    }
  }
  platform::URLRequest request = standardRequest(key);
  // Having skipped the in-memory lookup, a reload must skip the URL layer's cache as well. A valid
  // answer is still stored below and replaces the older entry.
  if (cachePolicy == IconDownloadCachePolicy::reloadIgnoringCache) {
    request.cachePolicy = platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
  }
  std::shared_ptr<platform::URLSessionTask> task = session_->dataTask(std::move(request));
  // The handler holds its own reference to the cache, so it can store the image even if the
  // service is gone by then.
  responseLoader_->registerTask(
      *task, kImageDownloadLimit,
      [main, cache = cache_, key, completion = std::move(completion)](ServiceResult<BoundedResponse> result) {
        if (auto* error = std::get_if<ServiceError>(&result)) {
          networkLog().error("downloadIcon network error: {}", {platform::pub(error->localizedDescription())});
          return deliver<platform::Bytes>(main, completion, *error);
        }
        auto& response = std::get<BoundedResponse>(result);
        const int status = response.response.statusCode;
        if (status == 200) {
          const auto& mime = response.response.mimeType;
          // Media types ignore case, so "Image/PNG" passes. A missing type is refused like a wrong
          // one, and the error carries the type as it was received.
          if (!mime || !platform::asciiLowercased(*mime).starts_with("image/")) {
            return deliver<platform::Bytes>(main, completion, NetworkError::invalidContentType(mime));
          }
          if (!isValidIconImageData(response.data)) {
            return deliver<platform::Bytes>(main, completion, NetworkError::of(NetworkError::Kind::invalidImageData));
          }
          // Reached only after the type and header checks, so a refused body never enters the
          // cache. The bytes are copied here because the next line moves them to the caller; their
          // size is the cost counted against the cache's limit.
          cache->setObject(key, response.data, static_cast<std::int64_t>(response.data.size()));
          return deliver<platform::Bytes>(main, completion, std::move(response.data));
        }
        if (status == 404) return deliver<platform::Bytes>(main, completion, NetworkError::notFound(key));
        networkLog().error("downloadIcon HTTP {}", {platform::pub(static_cast<long>(status))});
        deliver<platform::Bytes>(main, completion, NetworkError::serverError(status, key));
      });
  task->resume();
  // The caller may use the task to cancel the transfer, as the awaitable form does.
  return task;
}

}  // namespace quillet::catalog
