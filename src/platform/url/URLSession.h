#pragma once
// The URL loading stand-in: a session of data tasks driven by a delegate, over libcurl's multi interface.
//
// A session owns one thread, its delegate queue: every transfer runs there and every delegate call is made
// there, one at a time, in order for each task. A task is created suspended, starts with resume() and ends
// with exactly one didComplete call (also after cancel(), a timeout, a refused redirect or the session's end).
// Redirects are not followed by the transfer library: each one is offered to the delegate, which answers
// with the request to follow or with nothing, in which case the redirect response itself becomes the final
// response. TLS peers are always verified against the system's trust store; a configuration may add trust
// anchors (the test servers' own authority), never remove the check. No HTTP cache is kept: every request
// reaches the server, whatever its cache policy says.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::platform {

// ---- errors ----------------------------------------------------------------------------------------------------

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

enum class URLErrorCode : std::int64_t {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  httpTooManyRedirects = -1007,
  badServerResponse = -1011,
  appTransportSecurityRequiresSecureConnection = -1022,
  secureConnectionFailed = -1200,
  serverCertificateUntrusted = -1202,
};

// The error of the URL loading layer: domain NSURLErrorDomain, the code, the failing URL in the user info and
// the platform's sentence for the code.
Error urlError(URLErrorCode code, const std::string& failingURL = {});
bool isURLError(const Error& error, URLErrorCode code);

// ---- requests and responses ------------------------------------------------------------------------------------

enum class URLRequestCachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
  std::string url;  // absolute URL text
  std::string httpMethod = "GET";
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
  std::chrono::milliseconds timeoutInterval{60'000};
  HTTPHeaderFields headers;  // sent in this order

  // Appends a header field.
  void addValue(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  // The first value of the field (names compared without regard to ASCII case).
  std::optional<std::string> value(std::string_view name) const;
};

struct HTTPURLResponse {
  std::string url;
  int statusCode = 0;
  HTTPHeaderFields headerFields;  // as received, values without surrounding white space
  // The length the response declares for its body; -1 when it declares none.
  std::int64_t expectedContentLength = -1;
  // The Content-Type without parameters, as the server wrote it; absent without one.
  std::optional<std::string> mimeType;

  std::optional<std::string> value(std::string_view name) const;
};

// ---- configuration ---------------------------------------------------------------------------------------------

struct URLSessionConfiguration {
  // Longest wait for the next bytes of a transfer (connection set-up included).
  std::chrono::milliseconds timeoutIntervalForRequest{60'000};
  // Longest time a task may take from its start to its end, redirects included.
  std::chrono::milliseconds timeoutIntervalForResource{7LL * 24 * 3600 * 1000};
  // Further trust anchors (PEM certificates) accepted beside the system's store.
  std::string additionalTrustAnchorsPEM;
  // Redirects followed within one task before it fails with httpTooManyRedirects.
  int maximumRedirects = 16;

  static URLSessionConfiguration defaultConfiguration() { return {}; }
};

// ---- tasks and the delegate --------------------------------------------------------------------------------------

class URLSessionTask {
 public:
  virtual ~URLSessionTask() = default;
  virtual std::uint64_t taskIdentifier() const = 0;
  // Starts a suspended task; later calls do nothing.
  virtual void resume() = 0;
  // Ends the task with the error "cancelled" unless it has ended already. Any thread, also from a delegate call.
  virtual void cancel() = 0;
  virtual const URLRequest& originalRequest() const = 0;
};

enum class ResponseDisposition { allow, cancel };

// Called on the session's delegate queue.
class URLSessionDataDelegate {
 public:
  virtual ~URLSessionDataDelegate() = default;
  // The final response's head. cancel ends the task with "cancelled" before any body byte is delivered.
  virtual ResponseDisposition didReceiveResponse(URLSessionTask& task, const HTTPURLResponse& response) = 0;
  virtual void didReceiveData(URLSessionTask& task, ByteView chunk) = 0;
  // Exactly once per task that was resumed or cancelled; error is absent after a complete transfer.
  virtual void didComplete(URLSessionTask& task, const std::optional<Error>& error) = 0;
  // A redirect response and the request the session proposes; the answer is followed, or, when absent, the
  // redirect response is delivered as the final one.
  virtual std::optional<URLRequest> willPerformRedirection(URLSessionTask& task, const HTTPURLResponse& response,
                                                           URLRequest proposed) = 0;
};

class URLSession final {
 public:
  // Starts the delegate queue. Throws std::runtime_error when the transfer library cannot be set up.
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate);
  // Cancels every unfinished task (each gets its didComplete), then stops the delegate queue.
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A suspended data task for the request. Any thread.
  std::shared_ptr<URLSessionTask> dataTask(URLRequest request);
  const URLSessionConfiguration& configuration() const;

  class Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace quillet::platform
