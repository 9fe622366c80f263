/*
 * Runs HTTP transfers on one thread per session and reports them to a delegate. The engine learns
 * of a task when resume() or cancel() puts it into a mutex-guarded inbox and wakes the loop. Each
 * round of the loop takes the inbox, enforces deadlines, lets libcurl call onHeader, onBody and
 * onProgress, and passes ended transfers to transferEnded(), which starts the next redirect hop or
 * calls finish(). Other threads signal a task through its two atomic flags; the rest of its
 * changing state belongs to the loop's thread, so delegate calls are made without holding the
 * mutex.
 */
#include "platform/url/URLSession.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/url/URLComponents.h"

namespace quillet::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLowercased(a) == asciiLowercased(b);
}

// The first match in list order wins; a repeated field's later values can be read only by walking
// the list.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Line ends are stripped at the back only, which is where a header line from libcurl carries them:
// " text/html\r\n" becomes "text/html". The result is a view into the argument and must not
// outlive it.
std::string_view trimmedWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// There is no default label, so a compiler can warn when a new code has no sentence here; a value
// outside the enumeration gets the last sentence.
std::string_view descriptionFor(URLErrorCode code) {
  switch (code) {
    case URLErrorCode::cancelled: return "cancelled";
    case URLErrorCode::badURL: return "bad URL";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::unsupportedURL: return "unsupported URL";
    case URLErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost: return "The network connection was lost.";
    case URLErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
    case URLErrorCode::badServerResponse: return "bad server response";
    case URLErrorCode::appTransportSecurityRequiresSecureConnection:
      return "The resource could not be loaded because the App Transport Security policy requires the use of a "
             "secure connection.";
    case URLErrorCode::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorCode::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case URLErrorCode::unknown: break;
  }
  return "An unknown error occurred.";
}

// When a callback stops a transfer on purpose, libcurl reports a write error or an abort, and both
// would land in the default case. transferEnded() therefore looks at the task's own reasons for
// stopping before it comes here.
URLErrorCode codeForCurlResult(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
    case CURLE_PEER_FAILED_VERIFICATION: return URLErrorCode::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return URLErrorCode::secureConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLErrorCode::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return URLErrorCode::badServerResponse;
    default: return URLErrorCode::unknown;
  }
}

}  // namespace

namespace urlsession_detail {

// The certificates of a PEM text, owned.
struct TrustAnchors {
  std::vector<X509*> certificates;
  // Reads certificates one after another until the reader returns null, which happens at the end
  // of the text and also at a block it cannot parse; those read before that point are kept. An
  // empty text gives an empty list, and startTransfer() then installs no TLS hook.
  explicit TrustAnchors(const std::string& pem) {
    if (pem.empty()) return;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
    // Reaching the end of the text leaves a "no start line" entry in OpenSSL's per-thread error
    // queue, which a later TLS call on this thread could mistake for its own failure.
    ERR_clear_error();
    BIO_free(bio);
  }
  ~TrustAnchors() {
    for (X509* certificate : certificates) X509_free(certificate);
  }
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;
};

// Adds the extra anchors to the store of a new TLS context; the system's store stays in place.
CURLcode addTrustAnchors(CURL*, void* context, void* anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  for (X509* certificate : static_cast<const TrustAnchors*>(anchors)->certificates) {
    // The store takes its own reference, so TrustAnchors still owns its certificates and can serve
    // further connections.
    X509_STORE_add_cert(store, certificate);  // a certificate already there is refused harmlessly
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace urlsession_detail

using urlsession_detail::TrustAnchors;
using urlsession_detail::addTrustAnchors;

namespace {

void initialiseTransferLibraryOnce() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next session tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

}  // namespace

// The sentence is stored twice, as the description and under the localized description key. An
// empty URL adds no failing-URL entry, so a reader must expect the key to be absent.
Error urlError(URLErrorCode code, const std::string& failingURL) {
  Error error;
  error.domain = kURLErrorDomain;
  error.code = static_cast<std::int64_t>(code);
  error.description = std::string(descriptionFor(code));
  error.userInfo[kLocalizedDescriptionKey] = error.description;
  if (!failingURL.empty()) error.userInfo[kURLErrorFailingURLStringKey] = failingURL;
  return error;
}

// The domain is compared too, because another domain may use the same number.
bool isURLError(const Error& error, URLErrorCode code) {
  return error.domain == kURLErrorDomain && error.code == static_cast<std::int64_t>(code);
}

std::optional<std::string> URLRequest::value(std::string_view name) const { return headerValue(headers, name); }
std::optional<std::string> HTTPURLResponse::value(std::string_view name) const {
  return headerValue(headerFields, name);
}

// ---- tasks -----------------------------------------------------------------------------------------------------

namespace urlsession_detail {
class SessionTask;
}  // namespace urlsession_detail
using urlsession_detail::SessionTask;

// Needs to be owned by a shared_ptr before start(), since the thread's function holds a reference
// to the engine for as long as run() lasts. Tasks refer back weakly, so a task kept by a client
// does not keep the engine alive.
class URLSession::Engine final : public std::enable_shared_from_this<Engine> {
 public:
  Engine(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate);
  ~Engine();
  void start();
  void stop();
  void kick(std::shared_ptr<SessionTask> task);
  std::uint64_t nextIdentifier() { return ++lastIdentifier_; }
  const URLSessionConfiguration& configuration() const { return configuration_; }

  // Transfer callbacks (delegate queue).
  static size_t onHeader(char* buffer, size_t size, size_t count, void* context);
  static size_t onBody(char* buffer, size_t size, size_t count, void* context);
  static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

 private:
  void run();
  void startTransfer(const std::shared_ptr<SessionTask>& task);
  void transferEnded(CURL* easy, CURLcode result);
  void finish(const std::shared_ptr<SessionTask>& task, std::optional<Error> error);
  void detachTransfer(SessionTask& task);
  Clock::duration idleTimeout(const SessionTask& task) const;
  std::optional<Clock::time_point> checkDeadlines();

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<URLSessionDataDelegate> delegate_;
  // Built from configuration_ and therefore declared after it. libcurl is given this member's
  // address, so it has to outlive every transfer.
  const TrustAnchors trustAnchors_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Atomic because tasks may be created on any thread; the first identifier handed out is 1.
  std::atomic<std::uint64_t> lastIdentifier_{0};

  std::mutex mutex_;
  // A task can be in here twice, once for resume() and once for cancel(). The completed flag makes
  // the second entry harmless.
  std::vector<std::shared_ptr<SessionTask>> inbox_;
  bool stopping_ = false;

  // Delegate queue only.
  std::set<std::shared_ptr<SessionTask>> live_;
  // The tasks whose easy handle has been added to multi_. libcurl's callbacks get a bare task
  // pointer, so the engine's shared references have to last as long as the handle does.
  std::map<CURL*, std::shared_ptr<SessionTask>> transfers_;
};

namespace urlsession_detail {

class SessionTask final : public URLSessionTask, public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(std::weak_ptr<URLSession::Engine> engine, std::uint64_t identifier, URLRequest request)
      : engine_(std::move(engine)), identifier_(identifier), original_(request) {
    current = std::move(request);
  }
  ~SessionTask() override = default;

  std::uint64_t taskIdentifier() const override { return identifier_; }
  const URLRequest& originalRequest() const override { return original_; }
  void resume() override {
    // The exchange lets one caller through, so a task is put into the inbox at most once for
    // resuming; cancel() works the same way with its own flag.
    if (resumed.exchange(true)) return;
    if (auto engine = engine_.lock()) engine->kick(shared_from_this());
  }
  void cancel() override {
    if (cancelRequested.exchange(true)) return;
    if (auto engine = engine_.lock()) engine->kick(shared_from_this());
  }

  // These two flags may be set from any thread. libcurl's callbacks also read cancelRequested
  // directly, so a cancellation can stop a transfer before the loop gets to the inbox.
  std::atomic<bool> resumed{false};
  std::atomic<bool> cancelRequested{false};

  // Delegate queue only.
  URLSessionDataDelegate* delegate = nullptr;
  URLSession::Engine* owner = nullptr;
  // The request of the present hop. After a redirect it differs from original_, and it is the one
  // that supplies the URL for responses and errors.
  URLRequest current;
  CURL* easy = nullptr;
  curl_slist* requestHeaders = nullptr;
  HTTPHeaderFields receivedHeaders;
  bool started = false;
  bool completed = false;
  bool responseDelivered = false;
  // Redirects followed so far; raised in transferEnded() when the next hop starts, not when the
  // redirect response arrives.
  int redirects = 0;
  int maximumRedirects = 16;
  // Set by onHeader() just before it aborts the transfer, and taken by transferEnded() once the
  // old handle is gone. A callback cannot start the next hop itself, because libcurl is still
  // using the handle.
  std::optional<URLRequest> redirectTo;
  // An error decided inside a callback. It outranks the result libcurl reports for the abort that
  // follows.
  std::optional<Error> forcedError;
  Clock::time_point startedAt{};
  Clock::time_point lastActivity{};
  char errorText[CURL_ERROR_SIZE] = {};

 private:
  std::weak_ptr<URLSession::Engine> engine_;
  std::uint64_t identifier_;
  URLRequest original_;
};

}  // namespace urlsession_detail

namespace {

// Other 3xx statuses, such as 300 and 304, go to the delegate as ordinary final responses.
bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Must run while the task still has its easy handle, because the declared length is asked of
// libcurl. That answer is -1 for an undeclared length, which leaves the field's default, whereas a
// declared 0 is kept.
HTTPURLResponse responseOf(SessionTask& task, long status) {
  HTTPURLResponse response;
  response.url = task.current.url;
  response.statusCode = static_cast<int>(status);
  response.headerFields = task.receivedHeaders;
  curl_off_t length = -1;
  if (curl_easy_getinfo(task.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    response.expectedContentLength = length;
  }
  if (auto type = response.value("Content-Type")) {
    // "text/html; charset=utf-8" gives "text/html". Without a semicolon find() returns npos and
    // the whole value is used; a value with nothing before the semicolon leaves mimeType absent.
    const std::string_view mime = trimmedWhitespace(std::string_view(*type).substr(0, type->find(';')));
    if (!mime.empty()) response.mimeType = std::string(mime);
  }
  return response;
}

}  // namespace

URLSession::Engine::Engine(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate)
    : configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      trustAnchors_(configuration_.additionalTrustAnchorsPEM) {
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("curl_multi_init failed");
}

URLSession::Engine::~Engine() {
  // The easy handles have to be out of multi_ by now; run() sees to that by finishing its
  // remaining tasks before it returns.
  if (multi_) curl_multi_cleanup(multi_);
}

void URLSession::Engine::start() {
  // Not done in the constructor, because shared_from_this() needs an existing shared owner.
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void URLSession::Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Cuts the loop's wait short, which could otherwise last up to 1000 ms.
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner let go from a delegate call; run() ends on its own
    } else {
      thread_.join();
    }
  }
}

void URLSession::Engine::kick(std::shared_ptr<SessionTask> task) {
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(task));
  }
  // curl_multi_wakeup may be called from any thread. If the loop is not waiting yet, its next poll
  // returns at once, so a task pushed just before the wait is not left lying.
  curl_multi_wakeup(multi_);
}

Clock::duration URLSession::Engine::idleTimeout(const SessionTask& task) const {
  // The shorter limit wins: a request allowing 60 s in a session allowing 10 s times out after 10
  // s without activity.
  return std::min(task.current.timeoutInterval, configuration_.timeoutIntervalForRequest);
}

void URLSession::Engine::run() {
  for (;;) {
    std::vector<std::shared_ptr<SessionTask>> kicked;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Swapping empties the inbox under the lock and leaves the work for afterwards. Finishing a
      // task calls the delegate, which may cancel another task and so take this same mutex in
      // kick().
      kicked.swap(inbox_);
    }
    for (const auto& task : kicked) {
      // A cancel() that arrives after the end, or a second entry in the same batch, stops here, so
      // didComplete is not repeated.
      if (task->completed) continue;
      live_.insert(task);
      // Tested before resumed, so a task resumed and cancelled within one round never opens a
      // connection. A task that was cancelled without being resumed completes here as well.
      if (task->cancelRequested) {
        finish(task, urlError(URLErrorCode::cancelled, task->current.url));
      } else if (task->resumed && !task->started) {
        task->started = true;
        task->startedAt = Clock::now();
        startTransfer(task);
      }
    }
    const std::optional<Clock::time_point> nextDeadline = checkDeadlines();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      // Both fields are read before the call is entered, because removing the handle from multi_
      // invalidates the message.
      if (message->msg == CURLMSG_DONE) transferEnded(message->easy_handle, message->data.result);
    }
    int waitMs = 1000;
    if (nextDeadline) {
      // The cast drops fractions, so one is added: with 2.7 ms left the wait is 3 ms, not 2, and
      // the loop does not wake just before the deadline. The clamp turns 5000 into 1000 and a
      // deadline already past into 0.
      const auto untilDeadline =
          std::chrono::duration_cast<std::chrono::milliseconds>(*nextDeadline - Clock::now()).count() + 1;
      waitMs = static_cast<int>(std::clamp<long long>(untilDeadline, 0, waitMs));
    }
    curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
  }
  // The session ends: every unfinished task ends as cancelled.
  std::vector<std::shared_ptr<SessionTask>> remaining(live_.begin(), live_.end());
  {
    std::lock_guard lock(mutex_);
    for (auto& task : inbox_) {
      if (task->resumed || task->cancelRequested) remaining.push_back(task);
    }
    inbox_.clear();
  }
  // Runs after the lock is released, since didComplete may call cancel() on another task and enter
  // kick(). A task listed twice is completed once.
  for (const auto& task : remaining) finish(task, urlError(URLErrorCode::cancelled, task->current.url));
}

// Ends the transfers that are overdue and returns the earliest deadline among the others, or
// nothing when there are none, which lets run() size its wait.
std::optional<Clock::time_point> URLSession::Engine::checkDeadlines() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::shared_ptr<SessionTask>> expired;
  for (const auto& [easy, task] : transfers_) {
    const Clock::time_point idle = task->lastActivity + idleTimeout(*task);
    const Clock::time_point whole = task->startedAt + configuration_.timeoutIntervalForResource;
    // With a start at 0 s, last activity at 50 s, an idle limit of 60 s and a whole limit of 100
    // s, the two candidates are 110 s and 100 s, so the task ends at 100 s. startedAt is not reset
    // by redirects, while lastActivity is renewed for each hop.
    const Clock::time_point deadline = std::min(idle, whole);
    if (deadline <= now) {
      expired.push_back(task);
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  // Done after the walk, because finish() removes entries from transfers_ and would invalidate the
  // iterator.
  for (const auto& task : expired) finish(task, urlError(URLErrorCode::timedOut, task->current.url));
  return next;
}

// Starts one hop, the first or one after a redirect, and resets the state that belongs to a single
// response. The task must not hold an easy handle from an earlier hop, as the pointer is
// overwritten here.
void URLSession::Engine::startTransfer(const std::shared_ptr<SessionTask>& task) {
  task->delegate = delegate_.get();
  task->owner = this;
  task->maximumRedirects = configuration_.maximumRedirects;
  // The idle clock starts before connecting, so name lookup and the TLS handshake count against
  // the idle limit.
  task->lastActivity = Clock::now();
  task->receivedHeaders.clear();
  task->responseDelivered = false;
  CURL* easy = curl_easy_init();
  if (!easy) return finish(task, urlError(URLErrorCode::unknown, task->current.url));
  task->easy = easy;
  const URLRequest& request = task->current;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which becomes unsupportedURL; this
  // holds for redirect targets too, as they come through here.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which are process-wide and unsuitable for a transfer on a
  // secondary thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Without this a proxy's answer to CONNECT would reach onHeader() and be taken for the server's
  // response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trustAnchors_.certificates.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addTrustAnchors);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trustAnchors_);
  }
  if (request.httpMethod != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" with nothing after it as a request to leave that header out. The form
    // "Name;" sends the field with an empty value, so an empty X-Empty goes out as "X-Empty:".
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    task->requestHeaders = curl_slist_append(task->requestHeaders, line.c_str());
  }
  // libcurl keeps the pointer and does not copy the list, so it is freed in detachTransfer(),
  // after the handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task->requestHeaders);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, task.get());
  // The progress callback is called only when this is off; it is what lets a silent transfer
  // notice a cancellation.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task->errorText);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, task.get());
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    return finish(task, urlError(URLErrorCode::unknown, request.url));
  }
  transfers_[easy] = task;
}

// Takes the handle out of multi_ before destroying it, as libcurl requires, and frees the header
// list last because the handle refers to it. The pointers are cleared, so a second call, such as
// finish() after transferEnded(), does nothing.
void URLSession::Engine::detachTransfer(SessionTask& task) {
  if (task.easy) {
    curl_multi_remove_handle(multi_, task.easy);
    transfers_.erase(task.easy);
    curl_easy_cleanup(task.easy);
    task.easy = nullptr;
  }
  if (task.requestHeaders) {
    curl_slist_free_all(task.requestHeaders);
    task.requestHeaders = nullptr;
  }
}

void URLSession::Engine::transferEnded(CURL* easy, CURLcode result) {
  auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  // A copy of the pointer, not a reference: detachTransfer() erases the map entry it came from.
  const std::shared_ptr<SessionTask> task = found->second;
  detachTransfer(*task);
  // A followed redirect also arrives with an error result, because onHeader() aborted the
  // transfer, so it is recognised before the result is looked at. A cancellation that came in
  // meanwhile wins over the next hop.
  if (task->redirectTo && !task->cancelRequested && !task->forcedError) {
    task->current = std::move(*task->redirectTo);
    task->redirectTo.reset();
    ++task->redirects;
    return startTransfer(task);
  }
  if (task->forcedError) return finish(task, task->forcedError);
  if (task->cancelRequested) return finish(task, urlError(URLErrorCode::cancelled, task->current.url));
  if (result != CURLE_OK) {
    Error error = urlError(codeForCurlResult(result), task->current.url);
    if (task->errorText[0] != '\0') error.userInfo["NSDebugDescription"] = std::string(task->errorText);
    return finish(task, std::move(error));
  }
  finish(task, std::nullopt);
}

void URLSession::Engine::finish(const std::shared_ptr<SessionTask>& task, std::optional<Error> error) {
  if (task->completed) return;
  // Set before the delegate is called, so that whatever didComplete does with the task cannot
  // complete it again. The handle is taken down first too, and no further data can follow the
  // completion.
  task->completed = true;
  detachTransfer(*task);
  delegate_->didComplete(*task, error);
  live_.erase(task);
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. Returning anything but the full length aborts the transfer, and the reason has to be
// left in the task for transferEnded().
size_t URLSession::Engine::onHeader(char* buffer, size_t size, size_t count, void* context) {
  auto& task = *static_cast<SessionTask*>(context);
  const size_t length = size * count;
  const std::string_view line(buffer, length);
  task.lastActivity = Clock::now();
  if (task.cancelRequested) return 0;
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so fields of an earlier informational response do not
    // mix with the final ones.
    task.receivedHeaders.clear();
    return length;
  }
  const std::string_view content = trimmedWhitespace(line);
  if (!content.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !task.receivedHeaders.empty()) {
      task.receivedHeaders.back().second += " " + std::string(content);  // a folded continuation line
    } else if (const std::size_t colon = content.find(':'); colon != std::string_view::npos) {
      task.receivedHeaders.emplace_back(std::string(trimmedWhitespace(content.substr(0, colon))),
                                        std::string(trimmedWhitespace(content.substr(colon + 1))));
    }
    return length;
  }
  // The end of one response head.
  long status = 0;
  curl_easy_getinfo(task.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an informational response; the final head follows
  HTTPURLResponse response = responseOf(task, status);
  if (isRedirectStatus(status)) {
    const auto location = response.value("Location");
    const auto base = URLComponents::parse(task.current.url);
    const auto reference = location ? URLComponents::parse(*location) : std::nullopt;
    const auto target = base && reference ? resolveReference(*base, *reference) : std::nullopt;
    // A redirect whose Location is missing or cannot be resolved against the current URL falls
    // through and is delivered as the final response.
    if (target) {
      // With a maximum of 16, sixteen redirects are followed and the seventeenth meets 16 >= 16
      // and fails. A maximum of 0 fails at the first one.
      if (task.redirects >= task.maximumRedirects) {
        task.forcedError = urlError(URLErrorCode::httpTooManyRedirects, task.current.url);
        return 0;
      }
      URLRequest proposed = task.current;
      proposed.url = target->string();
      std::optional<URLRequest> answer = task.delegate->willPerformRedirection(task, response, std::move(proposed));
      // The delegate may have called cancel() during the call above; its answer is then ignored.
      if (task.cancelRequested || task.forcedError) return 0;
      if (answer) {
        task.redirectTo = std::move(answer);
        return 0;  // ends this transfer; the next one starts when it has been taken down
      }
    }
  }
  // Opens the way for onBody(), which refuses bytes until the final head has been handed over.
  task.responseDelivered = true;
  if (task.delegate->didReceiveResponse(task, response) == ResponseDisposition::cancel) {
    // Only the flag is set, with no entry in the inbox: returning 0 below ends the transfer, and
    // transferEnded() completes the task as cancelled.
    task.cancelRequested = true;
  }
  return task.cancelRequested ? 0 : length;
}

size_t URLSession::Engine::onBody(char* buffer, size_t size, size_t count, void* context) {
  auto& task = *static_cast<SessionTask*>(context);
  const size_t length = size * count;
  task.lastActivity = Clock::now();
  if (task.cancelRequested || !task.responseDelivered) return 0;
  // The view points into libcurl's buffer and is valid during this call only; a delegate that
  // needs the bytes later has to copy them.
  task.delegate->didReceiveData(task, ByteView(reinterpret_cast<const std::uint8_t*>(buffer), length));
  return task.cancelRequested ? 0 : length;
}

int URLSession::Engine::onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<SessionTask*>(context)->cancelRequested ? 1 : 0;
}

// ---- the session -----------------------------------------------------------------------------------------------

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate) {
  // Must come before the engine, whose constructor already calls into libcurl.
  initialiseTransferLibraryOnce();
  engine_ = std::make_shared<Engine>(std::move(configuration), std::move(delegate));
  engine_->start();
}

// Blocks until the remaining tasks have had their didComplete, except when the session is
// destroyed from a delegate call, where the thread cannot wait for itself.
URLSession::~URLSession() { engine_->stop(); }

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request) {
  // The engine is not told about the task here, so one that is neither resumed nor cancelled gets
  // no delegate calls.
  return std::make_shared<SessionTask>(engine_, engine_->nextIdentifier(), std::move(request));
}

const URLSessionConfiguration& URLSession::configuration() const { return engine_->configuration(); }

}  // namespace quillet::platform
