// The process-wide control of ownership proofs: time budget, cancellation, progress and the recorded reason
// why the last proof stopped.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "iconservices/BridgeInternal.h"
#include "platform/MainBundle.h"

namespace quillet::iconservices::detail {
namespace {

// Keeps one process-wide record of the running ownership proof behind a mutex, with the
// cancellation flag in an atomic beside it. The outermost scope starts the clock from the budget
// and clears the earlier stop reason; nested scopes raise the depth and share that deadline.
// ownershipProofStopReason tests the flag and the deadline and records what it finds, and
// ownershipProofStopError later turns the recorded reason into a message. The reason outlives its
// scope until the next outermost scope or a reset clears it. Budget, progress handler and snapshot
// directory are settings that outlast a proof.
struct ProofControl {
  std::mutex lock;  // "orvex.Quillet.IconServicesBridge.proof"
  // Number of open scopes; nonzero means a proof is in progress.
  std::int64_t depth = 0;
  // Absolute time after which the proof must stop; 0 means no deadline is set.
  double deadline = 0;
  // 0 for none, 1 for time run out, 2 for cancelled.
  int stopReason = 0;
  double budget = 600;
  std::shared_ptr<OwnershipProofProgressHandler> progress;
  // Tells "no directory was chosen" apart from "not worked out yet", since snapshotDirectory is
  // empty in both cases.
  bool snapshotDirectoryConfigured = false;
  std::optional<std::filesystem::path> snapshotDirectory;
};

ProofControl& control() {
  static ProofControl record;
  return record;
}

std::atomic<std::int32_t> cancellationFlag{0};

}  // namespace

KavroOwnershipProofScope::KavroOwnershipProofScope() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  if (c.depth == 0) {
    c.deadline = absoluteTimeNow() + c.budget;
    c.stopReason = 0;
    cancellationFlag.exchange(0);
  }
  c.depth += 1;
}

KavroOwnershipProofScope::~KavroOwnershipProofScope() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  // A reset can zero the depth while a scope is still open; the late destructor then clears the
  // state without driving the depth below 0.
  const bool wasZero = c.depth == 0;
  if (c.depth > 0) c.depth -= 1;
  if (wasZero || c.depth == 0) {
    // stopReason is left alone here so that the cause can still be read after the proof has ended.
    c.deadline = 0;
    cancellationFlag.exchange(0);
  }
}

// Cancellation wins over the deadline. With a budget of 600 and a scope opened at 1000, the
// deadline is 1600: a call at 1600 still returns 0, one at 1601 returns 1. A result of 0 does not
// erase a reason recorded earlier.
int ownershipProofStopReason() {
  const bool cancelled = cancellationFlag.load() != 0;
  auto& c = control();
  std::lock_guard guard(c.lock);
  int reason = 0;
  if (cancelled) {
    reason = 2;
  } else if (c.deadline > 0 && absoluteTimeNow() > c.deadline) {
    reason = 1;
  }
  if (reason != 0) c.stopReason = reason;
  return reason;
}

void reportOwnershipProofProgress(const std::string& stage, std::uint64_t completed, std::uint64_t total) {
  std::shared_ptr<OwnershipProofProgressHandler> handler;
  {
    auto& c = control();
    std::lock_guard guard(c.lock);
    handler = c.progress;  // the reference keeps a replaced handler alive until this report returns
  }
  // The handler runs after the mutex is released, because it may call back into this control and
  // the mutex is not recursive.
  if (handler && *handler) (*handler)(stage, completed, total);
}

std::optional<platform::Error> ownershipProofStopError() {
  int reason;
  double budget;
  {
    auto& c = control();
    std::lock_guard guard(c.lock);
    reason = c.stopReason;
    budget = c.budget;
  }
  if (reason == 2) return bridgeError(8, "The icon ownership check was cancelled. No icon was changed.");
  if (reason == 1) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "Quillet could not finish verifying file and folder icon ownership within %.0f seconds. No icon was "
                  "changed. Try again; the completed part of the check is reused.",
                  budget);
    return bridgeError(7, text);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> snapshotDirectory() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  if (!c.snapshotDirectoryConfigured) {
    // Set before the default is worked out, so a missing identifier or support folder is not
    // looked up again on later calls.
    c.snapshotDirectoryConfigured = true;
    if (!classNamed("XCTestCase")) {
      auto identifier = platform::MainBundle::identifier();
      const std::filesystem::path support = paths().userApplicationSupport();
      if (identifier && !identifier->empty() && !support.empty()) c.snapshotDirectory = support / *identifier;
    }
  }
  return c.snapshotDirectory;
}

void setSnapshotDirectory(std::optional<std::filesystem::path> directory) {
  auto& c = control();
  std::lock_guard guard(c.lock);
  // Marks even an empty choice as made; otherwise the next read would put the default directory
  // back.
  c.snapshotDirectoryConfigured = true;
  c.snapshotDirectory = std::move(directory);
}

void resetOwnershipProofControl() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  c.depth = 0;
  c.deadline = 0;
  c.stopReason = 0;
  c.budget = 600;
  c.progress.reset();
  c.snapshotDirectoryConfigured = false;
  c.snapshotDirectory.reset();
  cancellationFlag.store(0);
}

}  // namespace quillet::iconservices::detail

namespace quillet::iconservices {
using namespace detail;

void KavroIconServicesBridge::setOwnershipProofProgressHandler(OwnershipProofProgressHandler handler) {
  auto replacement = handler ? std::make_shared<OwnershipProofProgressHandler>(std::move(handler)) : nullptr;
  // Declared outside the locked block so that the old handler, if this was its last reference, is
  // destroyed after the mutex is released.
  std::shared_ptr<OwnershipProofProgressHandler> previous;
  {
    auto& c = control();
    std::lock_guard guard(c.lock);
    previous = std::move(c.progress);
    c.progress = std::move(replacement);
  }
}

double KavroIconServicesBridge::ownershipProofTimeBudget() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  return c.budget;
}

// Values that are not finite or lie below 1 are ignored and the old budget stays. A running proof
// keeps its deadline, which was computed when its outermost scope opened.
void KavroIconServicesBridge::setOwnershipProofTimeBudget(double seconds) {
  if (!std::isfinite(seconds) || seconds < 1) return;
  auto& c = control();
  std::lock_guard guard(c.lock);
  c.budget = seconds;
}

void KavroIconServicesBridge::cancelOwnershipProof() {
  std::int64_t depth;
  {
    auto& c = control();
    std::lock_guard guard(c.lock);
    depth = c.depth;
  }
  if (depth != 0) cancellationFlag.exchange(1);
}

bool KavroIconServicesBridge::isOwnershipProofInProgress() {
  auto& c = control();
  std::lock_guard guard(c.lock);
  return c.depth != 0;
}

void KavroIconServicesBridge::setProtectedTypeSnapshotPersistenceDirectoryURL(const std::optional<BridgeURL>& url) {
  if (url && url->isFileURL && !url->path.empty()) {
    setSnapshotDirectory(std::filesystem::path(url->path));
  } else {
    // A missing, non-file or empty URL turns persistence off; it does not restore the default
    // directory.
    setSnapshotDirectory(std::nullopt);
  }
}

void configureOwnershipProofBudgetFromEnvironment() {
  const char* value = std::getenv(kOwnershipProofBudgetEnvironmentVariable);
  if (!value || !*value) return;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // The whole text must be a number: "90" is taken, "90s" is ignored. "inf" passes here but is
  // dropped by the setter.
  if (end == value || *end != '\0') return;
  KavroIconServicesBridge::setOwnershipProofTimeBudget(seconds);
}

}  // namespace quillet::iconservices
