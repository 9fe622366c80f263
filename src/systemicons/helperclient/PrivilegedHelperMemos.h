#pragma once
// The small lock-guarded objects of the helper client: the memos that let consecutive daemon requests reuse a
// code-signature validation, the derived daemon values and the enabled status while the bundle files they
// depend on keep their identities, and the one-shot boxes and gate through which a daemon reply reaches its
// completion exactly once. Times are seconds on the monotonic clock; every memo treats a time earlier than
// its own stored time as stale.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::systemicons {

// Seconds on CLOCK_MONOTONIC.
double monotonicSeconds();

struct PrivilegedServiceFileIdentity {
  std::string path;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modificationSeconds = 0;
  std::int64_t modificationNanoseconds = 0;
  bool operator==(const PrivilegedServiceFileIdentity&) const = default;
};

// stat(2) of the path, following symbolic links; std::nullopt when it fails.
std::optional<PrivilegedServiceFileIdentity> fileIdentity(const std::filesystem::path& path);

// Identities of every path in order; std::nullopt when any cannot be read.
std::optional<std::vector<PrivilegedServiceFileIdentity>> fileIdentities(
    const std::vector<std::filesystem::path>& paths);

// The last pair (application executable, daemon executable) that validated; no time limit.
class PrivilegedServiceSigningCache final {
 public:
  using Key = std::vector<PrivilegedServiceFileIdentity>;
  bool matches(const std::optional<Key>& key) const;
  void store(const std::optional<Key>& key);

 private:
  mutable std::mutex lock_;
  std::optional<Key> cachedKey_;
};

// The last code-signature validation of a request, fresh for 15 seconds.
class PrivilegedRequestSigningMemo final {
 public:
  using Key = std::vector<PrivilegedServiceFileIdentity>;
  static constexpr double kLifetime = 15.0;
  bool isFresh(const std::optional<Key>& key, double now) const;
  void store(const std::optional<Key>& key, double now);

 private:
  mutable std::mutex lock_;
  std::optional<Key> key_;
  double validatedAt_ = 0;
};

// When the daemon was last seen enabled; -1 is unknown. Fresh for 5 seconds.
class EnabledStatusMemo final {
 public:
  static constexpr double kLifetime = 5.0;
  bool isFresh(double now) const;
  void record(bool enabled, double now);
  double enabledAt() const;

 private:
  mutable std::mutex lock_;
  double enabledAt_ = -1.0;
};

// Values derived from the packaged daemon ("requirement", "health", "fingerprints"), kept for 15 seconds while
// the daemon executable and its launch-daemon property list keep their identities. computeLock_ is always
// taken before lock_, and lock_ is never held while computing.
class PrivilegedHelperDerivedMemo final {
 public:
  using Key = std::vector<PrivilegedServiceFileIdentity>;
  static constexpr double kLifetime = 15.0;
  using Clock = std::function<double()>;

  explicit PrivilegedHelperDerivedMemo(Clock clock = monotonicSeconds) : clock_(std::move(clock)) {}

  // A stored value of the name when the key matches and the window is fresh; otherwise the window restarts
  // at this miss with the given key and no values.
  std::optional<std::any> lookup(const std::string& name, const std::optional<Key>& key);

  // The memoised value, or compute()'s. Without a key the value is computed and nothing is kept. compute may
  // throw (passed on, nothing stored) or yield an empty std::any (returned, not kept).
  std::any value(const std::string& name, const std::optional<Key>& key, const std::function<std::any()>& compute);

 private:
  Clock clock_;
  std::mutex computeLock_;
  std::mutex lock_;
  std::optional<Key> key_;
  double storedAt_ = 0;
  std::vector<std::pair<std::string, std::any>> values_;
};

// A lock-guarded optional value written by a daemon reply and read by the request's completion.
template <class T>
class PrivilegedHelperBox final {
 public:
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<T> value_;
};

// Admits exactly one of the calls made through it.
class PrivilegedHelperSingleReplyGate final {
 public:
  bool consume() {
    std::lock_guard guard(lock_);
    if (consumed_) return false;
    consumed_ = true;
    return true;
  }

 private:
  std::mutex lock_;
  bool consumed_ = false;
};

}  // namespace quillet::systemicons
