/*
 * Decides whether an earlier validation, status check or derived value can stand in for new work.
 * File identities read with stat form the keys, and a changed inode, size or modification time
 * makes a key unequal. The signing cache compares keys alone, the request memo and the derived
 * memo also compare ages, and the enabled status has only an age. Each object guards its state
 * with its own mutex.
 */
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

#include <sys/stat.h>
#include <time.h>

namespace quillet::systemicons {

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<PrivilegedServiceFileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return PrivilegedServiceFileIdentity{path.string(), static_cast<std::uint64_t>(info.st_ino),
                                       static_cast<std::int64_t>(info.st_size),
                                       static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                       static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<std::vector<PrivilegedServiceFileIdentity>> fileIdentities(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<PrivilegedServiceFileIdentity> identities;
  for (const auto& path : paths) {
    auto identity = fileIdentity(path);
    if (!identity) return std::nullopt;
    identities.push_back(std::move(*identity));
  }
  return identities;
}

bool PrivilegedServiceSigningCache::matches(const std::optional<Key>& key) const {
  std::lock_guard guard(lock_);
  return cachedKey_ == key;
}

void PrivilegedServiceSigningCache::store(const std::optional<Key>& key) {
  std::lock_guard guard(lock_);
  cachedKey_ = key;
}

bool PrivilegedRequestSigningMemo::isFresh(const std::optional<Key>& key, double now) const {
  std::lock_guard guard(lock_);
  return key_ == key && validatedAt_ <= now && now - validatedAt_ < kLifetime;
}

void PrivilegedRequestSigningMemo::store(const std::optional<Key>& key, double now) {
  std::lock_guard guard(lock_);
  key_ = key;
  validatedAt_ = now;
}

bool EnabledStatusMemo::isFresh(double now) const {
  std::lock_guard guard(lock_);
  // A record made at 100.0 holds until just before 105.0. The sign test keeps the unknown mark -1
  // from passing as fresh while the clock still reads under 4 seconds.
  return enabledAt_ >= 0 && enabledAt_ <= now && now - enabledAt_ < kLifetime;
}

void EnabledStatusMemo::record(bool enabled, double now) {
  std::lock_guard guard(lock_);
  enabledAt_ = enabled ? now : -1.0;
}

double EnabledStatusMemo::enabledAt() const {
  std::lock_guard guard(lock_);
  return enabledAt_;
}

std::optional<std::any> PrivilegedHelperDerivedMemo::lookup(const std::string& name, const std::optional<Key>& key) {
  const double now = clock_();
  std::lock_guard guard(lock_);
  if (key_ == key && storedAt_ <= now && now - storedAt_ < kLifetime) {
    for (const auto& [stored, value] : values_) {
      if (stored == name) return value;
    }
    // A miss on the name alone leaves the window running, so a value added at second 10 still
    // expires at 15 with the others.
    return std::nullopt;
  }
  key_ = key;
  storedAt_ = now;
  values_.clear();
  return std::nullopt;
}

std::any PrivilegedHelperDerivedMemo::value(const std::string& name, const std::optional<Key>& key,
                                            const std::function<std::any()>& compute) {
  if (!key) return compute();
  if (auto hit = lookup(name, key)) return *hit;
  std::lock_guard computing(computeLock_);
  // A caller that waited for computeLock_ may find the value already stored by the one before it.
  if (auto hit = lookup(name, key)) return *hit;
  std::any computed = compute();
  if (computed.has_value()) {
    std::lock_guard guard(lock_);
    // Another lookup may have switched the memo to a new key during compute. The value then
    // belongs to the old files and is returned without being kept.
    if (key_ == key) values_.emplace_back(name, computed);
  }
  return computed;
}

}  // namespace quillet::systemicons
