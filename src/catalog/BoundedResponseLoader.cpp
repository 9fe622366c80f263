#include "catalog/BoundedResponseLoader.h"

#include <algorithm>
#include <limits>

#include "platform/Unicode.h"
#include "platform/url/URLComponents.h"

namespace quillet::catalog {

void BoundedResponseLoader::registerTask(const platform::URLSessionTask& task, std::int64_t limit,
                                         LoaderCompletion completion) {
  auto state = std::make_unique<State>();
  state->limit = limit;
  state->completion = std::move(completion);
  std::lock_guard guard(lock_);
  states_[task.taskIdentifier()] = std::move(state);
}

void BoundedResponseLoader::recordFailure(std::uint64_t taskIdentifier, ServiceError error) {
  std::lock_guard guard(lock_);
  if (auto it = states_.find(taskIdentifier); it != states_.end()) it->second->failure = std::move(error);
}

std::size_t BoundedResponseLoader::pendingTaskCount() const {
  std::lock_guard guard(lock_);
  return states_.size();
}

std::optional<std::int64_t> BoundedResponseLoader::parseContentLength(std::string_view text) {
  const std::string trimmed = platform::unicode::trimmed(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> BoundedResponseLoader::declaredLength(const platform::HTTPURLResponse& response) {
  std::optional<std::int64_t> declared;
  if (response.expectedContentLength >= 0) declared = response.expectedContentLength;
  if (auto header = response.value("Content-Length")) {
    if (auto parsed = parseContentLength(*header); parsed && *parsed >= 0) {
      declared = std::max(declared.value_or(0), *parsed);
    }
  }
  return declared;
}

platform::ResponseDisposition BoundedResponseLoader::didReceiveResponse(platform::URLSessionTask& task,
                                                                        const platform::HTTPURLResponse& response) {
  std::lock_guard guard(lock_);
  auto it = states_.find(task.taskIdentifier());
  if (it == states_.end()) return platform::ResponseDisposition::cancel;
  State& state = *it->second;
  state.response = response;
  const std::optional<std::int64_t> declared = declaredLength(response);
  if (declared && *declared > state.limit) {
    state.failure = NetworkError::responseTooLarge(state.limit);
    return platform::ResponseDisposition::cancel;
  }
  return platform::ResponseDisposition::allow;
}

void BoundedResponseLoader::didReceiveData(platform::URLSessionTask& task, platform::ByteView chunk) {
  {
    std::lock_guard guard(lock_);
    auto it = states_.find(task.taskIdentifier());
    if (it == states_.end() || it->second->failure) return;
    State& state = *it->second;
    const std::int64_t room = state.limit - static_cast<std::int64_t>(state.data.size());
    if (room >= static_cast<std::int64_t>(chunk.size())) {
      state.data.insert(state.data.end(), chunk.begin(), chunk.end());
      return;
    }
    state.failure = NetworkError::responseTooLarge(state.limit);
  }
  task.cancel();
}

void BoundedResponseLoader::didComplete(platform::URLSessionTask& task, const std::optional<platform::Error>& error) {
  std::unique_ptr<State> state;
  {
    std::lock_guard guard(lock_);
    auto it = states_.find(task.taskIdentifier());
    if (it == states_.end()) return;
    state = std::move(it->second);
    states_.erase(it);
  }
  if (state->failure) return state->completion(std::move(*state->failure));
  if (error) return state->completion(ServiceError(*error));
  if (state->response) {
    return state->completion(BoundedResponse{std::move(*state->response), std::move(state->data)});
  }
  state->completion(ServiceError(NetworkError::of(NetworkError::Kind::invalidResponse)));
}

std::optional<platform::URLRequest> BoundedResponseLoader::willPerformRedirection(platform::URLSessionTask& task,
                                                                                  const platform::HTTPURLResponse&,
                                                                                  platform::URLRequest proposed) {
  const auto target = platform::URLComponents::parse(proposed.url);
  if (target && target->scheme && platform::asciiLowercased(*target->scheme) == "https") return proposed;
  // The digests that protect theme assets travel in these answers: never let a redirect take them off TLS.
  recordFailure(task.taskIdentifier(),
                platform::urlError(platform::URLErrorCode::appTransportSecurityRequiresSecureConnection, proposed.url));
  task.cancel();
  return std::nullopt;
}

}  // namespace quillet::catalog
