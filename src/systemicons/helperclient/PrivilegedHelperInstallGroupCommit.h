#pragma once
// The group commit of icon-cache installs: requests wait in submission order and leave in batches that are a
// prefix of the queue, at most four requests, at most 125,829,120 entry bytes together (the first request is
// always taken, whatever its size), no bundle identifier twice. One batch is in flight at a time; the drain
// that takes an empty queue ends under the same lock that enqueue uses, so a request submitted at that moment
// either joins the drain or starts a new one.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/XpcValue.h"

namespace quillet::systemicons {

enum class PrivilegedHelperRegistrationPolicy;

class PrivilegedHelperInstallGroupCommit final {
 public:
  static constexpr std::uint64_t kMaximumBatchBytes = 125829120;

  struct Request {
    std::map<std::string, platform::Bytes> entries;
    std::string bundleIdentifier;
    std::string targetGenerationIdentifier;
    std::string applicationPath;
    PrivilegedHelperRegistrationPolicy registrationPolicy;
    // Called exactly once with this request's own outcome (none: installed).
    std::function<void(std::optional<platform::Error>)> completion;

    std::uint64_t entryByteCount() const;
  };

  // Appends the request; true when nothing was in flight (the caller must then start a drain).
  bool enqueue(Request request);
  // The next batch, or none (which ends the drain).
  std::optional<std::vector<Request>> takeBatch();

  std::int64_t maximumBatchCount() const { return maximumBatchCount_; }

 private:
  std::mutex lock_;
  std::vector<Request> queued_;
  bool inFlight_ = false;
  const std::int64_t maximumBatchCount_ = 4;
};

// One result per request: the pipeline's error for all, "incomplete" when the reply list is missing or of
// another length, else per element (an error, NSNull for success, anything else "invalid").
std::vector<std::optional<platform::Error>> decodeInstallBatchReply(const std::optional<platform::Error>& pipelineResult,
                                                                    const std::optional<platform::xpc::Array>& reply,
                                                                    std::size_t requestCount);

}  // namespace quillet::systemicons
