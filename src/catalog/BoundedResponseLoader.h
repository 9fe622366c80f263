#pragma once
// BoundedResponseLoader: the URL session's delegate for catalog requests. It keeps, per task, the body bytes
// up to the task's limit: a response that declares a longer body is refused before any body byte, and the
// chunk that would pass the limit cancels the task. Redirects are followed only to https URLs; any other
// redirect ends the task with a transport error. Every registered task's completion runs exactly once.
// Delegate calls arrive on the session's delegate queue; the per-task table is guarded by one lock and
// completions, dispositions and cancellations happen outside it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "catalog/NetworkError.h"
#include "platform/Bytes.h"
#include "platform/url/URLSession.h"

namespace quillet::catalog {

struct BoundedResponse {
  platform::HTTPURLResponse response;
  platform::Bytes data;
};

using LoaderCompletion = std::function<void(ServiceResult<BoundedResponse>)>;

class BoundedResponseLoader final : public platform::URLSessionDataDelegate {
 public:
  // Registration always precedes the task's resumption.
  void registerTask(const platform::URLSessionTask& task, std::int64_t limit, LoaderCompletion completion);
  // Records a final failure for the task; a later one replaces it.
  void recordFailure(std::uint64_t taskIdentifier, ServiceError error);
  // Tasks registered and not yet completed.
  std::size_t pendingTaskCount() const;

  platform::ResponseDisposition didReceiveResponse(platform::URLSessionTask& task,
                                                   const platform::HTTPURLResponse& response) override;
  void didReceiveData(platform::URLSessionTask& task, platform::ByteView chunk) override;
  void didComplete(platform::URLSessionTask& task, const std::optional<platform::Error>& error) override;
  std::optional<platform::URLRequest> willPerformRedirection(platform::URLSessionTask& task,
                                                             const platform::HTTPURLResponse& response,
                                                             platform::URLRequest proposed) override;

  // A "Content-Length" value: trimmed of white space and line breaks, an optional "+" or "-", decimal digits
  // without overflow; nothing otherwise.
  static std::optional<std::int64_t> parseContentLength(std::string_view text);
  // The larger of the response's expected length (when 0 or more) and its parsed "Content-Length" header
  // (when 0 or more); nothing without either.
  static std::optional<std::int64_t> declaredLength(const platform::HTTPURLResponse& response);

 private:
  struct State {
    std::int64_t limit = 0;
    LoaderCompletion completion;
    std::optional<platform::HTTPURLResponse> response;
    platform::Bytes data;
    std::optional<ServiceError> failure;
  };

  mutable std::mutex lock_;
  std::map<std::uint64_t, std::unique_ptr<State>> states_;
};

}  // namespace quillet::catalog
