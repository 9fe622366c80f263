/*
 * Collects install requests in a queue, hands them out in batches and splits a batch's reply into
 * one outcome per request. The caller that gets true from enqueue has to go on calling takeBatch
 * until it returns none, because only that call clears inFlight_; until then, further enqueue
 * calls merely add to the queue. Both methods hold lock_ from start to end.
 */
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"

#include <set>

#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::systemicons {

std::uint64_t PrivilegedHelperInstallGroupCommit::Request::entryByteCount() const {
  std::uint64_t total = 0;
  for (const auto& [uuid, bytes] : entries) total += bytes.size();
  return total;
}

bool PrivilegedHelperInstallGroupCommit::enqueue(Request request) {
  std::lock_guard guard(lock_);
  queued_.push_back(std::move(request));
  if (inFlight_) return false;
  inFlight_ = true;
  return true;
}

std::optional<std::vector<PrivilegedHelperInstallGroupCommit::Request>> PrivilegedHelperInstallGroupCommit::takeBatch() {
  std::lock_guard guard(lock_);
  if (queued_.empty()) {
    inFlight_ = false;
    return std::nullopt;
  }
  std::size_t taken = 1;
  std::uint64_t total = queued_.front().entryByteCount();
  std::set<std::string> identifiers = {queued_.front().bundleIdentifier};
  while (taken < queued_.size() && static_cast<std::int64_t>(taken) < maximumBatchCount_) {
    const auto& next = queued_[taken];
    const std::uint64_t bytes = next.entryByteCount();
    // Ends the batch at the first request that does not fit instead of looking further, which
    // keeps the order. Queued identifiers A, B, A, C leave as A, B and then A, C; sizes of
    // 100,000,000 and 30,000,000 bytes sum to 130,000,000, over the limit, and go separately.
    if (total + bytes > kMaximumBatchBytes || identifiers.contains(next.bundleIdentifier)) break;
    total += bytes;
    identifiers.insert(next.bundleIdentifier);
    ++taken;
  }
  std::vector<Request> batch(std::make_move_iterator(queued_.begin()),
                             std::make_move_iterator(queued_.begin() + static_cast<std::ptrdiff_t>(taken)));
  // The moved-from requests still occupy the front of the queue and have to go before the lock is
  // released.
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
  return batch;
}

std::vector<std::optional<platform::Error>> decodeInstallBatchReply(const std::optional<platform::Error>& pipelineResult,
                                                                    const std::optional<platform::xpc::Array>& reply,
                                                                    std::size_t requestCount) {
  if (pipelineResult) return std::vector<std::optional<platform::Error>>(requestCount, pipelineResult);
  // Results are matched to requests by position, so a reply of another length cannot be assigned
  // and fails them all.
  if (!reply || reply->size() != requestCount) {
    return std::vector<std::optional<platform::Error>>(
        requestCount,
        privilegedHelperNSError(PrivilegedHelperFailure::requestFailed("The helper returned an incomplete batch reply.")));
  }
  std::vector<std::optional<platform::Error>> results;
  for (const auto& element : *reply) {
    if (const auto* error = element.asError()) {
      results.emplace_back(platform::xpc::toPlatformError(*error));
    } else if (element.as<platform::xpc::Null>()) {
      results.emplace_back(std::nullopt);
    } else {
      results.emplace_back(
          privilegedHelperNSError(PrivilegedHelperFailure::requestFailed("The helper returned an invalid batch reply.")));
    }
  }
  return results;
}

}  // namespace quillet::systemicons
