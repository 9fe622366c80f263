#include "helper/iconcache/DigestMemo.h"

#include <algorithm>
#include <functional>
#include <ctime>
#include <mutex>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/Crypto.h"

namespace quillet::helper {
namespace {

// Memoised bytes are kept once per distinct content: a digest key and a remembered file read of the same bytes
// (a live entry read and then hashed) share one buffer.
using SharedBytes = std::shared_ptr<const platform::Bytes>;

// A key holds its bytes (owner set) or borrows them from a DigestMemoLoan (lent set).
struct DigestMemoKey {
  SharedBytes owner;
  const platform::Bytes* lent = nullptr;
  platform::ByteView data;
  static DigestMemoKey owned(SharedBytes bytes) {
    platform::ByteView view(*bytes);
    return {std::move(bytes), nullptr, view};
  }
  static DigestMemoKey borrowed(const platform::Bytes* bytes) { return {nullptr, bytes, platform::ByteView(*bytes)}; }
};

// Transparent, so that a lookup hashes and compares the caller's bytes in place instead of copying them into a
// key first (units are up to 16 MiB).
struct DigestMemoKeyHasher {
  using is_transparent = void;
  std::size_t operator()(const DigestMemoKey& key) const { return digestMemoKeyHash(key.data); }
  std::size_t operator()(const SharedBytes& data) const { return digestMemoKeyHash(*data); }
  std::size_t operator()(platform::ByteView data) const { return digestMemoKeyHash(data); }
};

struct DigestMemoKeyEqual {
  using is_transparent = void;
  // The same buffer (a lent one looked up with its own bytes) is equal without reading it.
  static bool same(platform::ByteView a, platform::ByteView b) {
    return a.size() == b.size() && (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
  }
  bool operator()(const DigestMemoKey& a, const DigestMemoKey& b) const { return same(a.data, b.data); }
  bool operator()(platform::ByteView a, const DigestMemoKey& b) const { return same(a, b.data); }
  bool operator()(const DigestMemoKey& a, platform::ByteView b) const { return same(a.data, b); }
  bool operator()(const SharedBytes& a, const SharedBytes& b) const { return same(*a, *b); }
  bool operator()(platform::ByteView a, const SharedBytes& b) const { return same(a, *b); }
  bool operator()(const SharedBytes& a, platform::ByteView b) const { return same(*a, b); }
};

struct FileReadIdentityHasher {
  std::size_t operator()(const FileReadIdentity& id) const {
    std::size_t seed = 0;
    auto mix = [&seed](std::uint64_t value) {
      seed ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(id.device);
    mix(id.inode);
    mix(static_cast<std::uint64_t>(id.size));
    mix(static_cast<std::uint64_t>(id.modification));
    mix(static_cast<std::uint64_t>(id.modificationNanoseconds));
    mix(static_cast<std::uint64_t>(id.change));
    mix(static_cast<std::uint64_t>(id.changeNanoseconds));
    mix(id.owner);
    mix(id.mode);
    return seed;
  }
};

struct MemoState {
  std::mutex lock;
  std::int64_t scopeDepth = 0;
  std::int64_t suspensionDepth = 0;
  std::unordered_map<DigestMemoKey, std::string, DigestMemoKeyHasher, DigestMemoKeyEqual> digests;
  std::unordered_map<FileReadIdentity, SharedBytes, FileReadIdentityHasher> fileReads;
  // Digests of files whose bytes were read once and not kept.
  std::unordered_map<FileReadIdentity, std::string, FileReadIdentityHasher> fileDigests;
  // Every buffer the memos hold, by content.
  std::unordered_set<SharedBytes, DigestMemoKeyHasher, DigestMemoKeyEqual> contents;

  bool active() const { return scopeDepth >= 1 && suspensionDepth == 0; }

  // The memo's buffer of these bytes; copied in only when no memoised or lent buffer holds the same bytes (a
  // lent one is used without ownership). Lock held.
  SharedBytes share(platform::ByteView bytes) {
    // Empty sets are not asked (a key hash reads the bytes).
    if (auto found = contents.empty() ? contents.end() : contents.find(bytes); found != contents.end()) return *found;
    if (auto key = digests.empty() ? digests.end() : digests.find(bytes); key != digests.end() && key->first.lent)
      return SharedBytes(SharedBytes(), key->first.lent);
    auto made = std::make_shared<const platform::Bytes>(bytes.begin(), bytes.end());
    contents.insert(made);
    return made;
  }
};

// A file whose modification or status change lies within the last second (or in the future) may still be
// rewritten inside the same timestamp tick with the same size, so its bytes are neither memoised nor served from
// the memo.
bool identityIsSettled(const FileReadIdentity& identity) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto settled = [&now](std::int64_t seconds, std::int64_t nanoseconds) {
    const std::int64_t ageSeconds = static_cast<std::int64_t>(now.tv_sec) - seconds;
    const std::int64_t ageNanoseconds = static_cast<std::int64_t>(now.tv_nsec) - nanoseconds;
    return ageSeconds > 1 || (ageSeconds == 1 && ageNanoseconds >= 0);
  };
  return settled(identity.modification, identity.modificationNanoseconds) &&
         settled(identity.change, identity.changeNanoseconds);
}

MemoState& state() {
  static MemoState memo;
  return memo;
}

}  // namespace

FileReadIdentity FileReadIdentity::fromStat(const struct stat& status) {
  FileReadIdentity id;
  id.device = static_cast<std::uint64_t>(status.st_dev);
  id.inode = static_cast<std::uint64_t>(status.st_ino);
  id.size = static_cast<std::int64_t>(status.st_size);
  id.modification = status.st_mtim.tv_sec;
  id.modificationNanoseconds = status.st_mtim.tv_nsec;
  id.change = status.st_ctim.tv_sec;
  id.changeNanoseconds = status.st_ctim.tv_nsec;
  id.owner = status.st_uid;
  id.mode = status.st_mode;
  return id;
}

std::size_t digestMemoKeyHash(platform::ByteView data) {
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t seed = std::hash<std::size_t>{}(data.size());
  const std::size_t n = data.size();
  if (n == 0) return seed;
  const std::size_t step = std::max<std::size_t>(n, 512) / 512;
  // The samples go to four lanes in turn, so that each multiplication waits only for its own lane's last one (a
  // single chain of 512 dependent multiplications was most of a small unit's memo lookup); the lanes are folded
  // into the seed after.
  std::uint64_t lanes[4] = {seed, seed ^ 1, seed ^ 2, seed ^ 3};
  std::size_t offset = 0;
  for (; offset + 3 * step < n; offset += 4 * step) {
    lanes[0] = lanes[0] * kPrime ^ data[offset];
    lanes[1] = lanes[1] * kPrime ^ data[offset + step];
    lanes[2] = lanes[2] * kPrime ^ data[offset + 2 * step];
    lanes[3] = lanes[3] * kPrime ^ data[offset + 3 * step];
  }
  for (; offset < n; offset += step) lanes[0] = lanes[0] * kPrime ^ data[offset];
  seed = lanes[0];
  for (int lane = 1; lane < 4; ++lane) seed = (seed ^ (seed >> 29)) * kPrime ^ lanes[lane];
  return static_cast<std::size_t>(seed * kPrime ^ data[n - 1]);
}

void beginDigestMemoScope() {
  std::lock_guard guard(state().lock);
  ++state().scopeDepth;
}

void endDigestMemoScope() {
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  if (memo.scopeDepth <= 0) return;
  if (memo.scopeDepth-- == 1) {
    memo.digests.clear();
    memo.fileReads.clear();
    memo.fileDigests.clear();
    memo.contents.clear();
  }
}

void beginDigestMemoSuspension() {
  std::lock_guard guard(state().lock);
  ++state().suspensionDepth;
}

void endDigestMemoSuspension() {
  std::lock_guard guard(state().lock);
  if (state().suspensionDepth > 0) --state().suspensionDepth;
}

std::string memoizedSHA256Hex(platform::ByteView data) {
  MemoState& memo = state();
  bool remembered = false;
  {
    std::lock_guard guard(memo.lock);
    if (memo.active()) {
      auto found = memo.digests.find(data);
      if (found != memo.digests.end()) return found->second;
      remembered = true;
    }
  }
  std::string text = platform::sha256HexString(platform::sha256(data));
  if (remembered) {
    std::lock_guard guard(memo.lock);
    if (memo.active()) memo.digests.insert_or_assign(DigestMemoKey::owned(memo.share(data)), text);
  }
  return text;
}

std::string sha256HexKeepingNoBytes(platform::ByteView data) {
  MemoState& memo = state();
  {
    std::lock_guard guard(memo.lock);
    // An empty memo is not asked (its key hash reads the bytes).
    if (memo.active() && !memo.digests.empty()) {
      if (auto found = memo.digests.find(data); found != memo.digests.end()) return found->second;
    }
  }
  return platform::sha256HexString(platform::sha256(data));
}

std::string fileSHA256HexKeepingNoBytes(platform::ByteView data, const FileReadIdentity& identity) {
  MemoState& memo = state();
  const bool settled = identityIsSettled(identity);
  {
    std::lock_guard guard(memo.lock);
    if (memo.active()) {
      if (settled) {
        if (auto found = memo.fileDigests.find(identity); found != memo.fileDigests.end()) return found->second;
      }
      if (auto found = memo.digests.find(data); found != memo.digests.end()) return found->second;
    }
  }
  std::string text = platform::sha256HexString(platform::sha256(data));
  std::lock_guard guard(memo.lock);
  if (!memo.active()) return text;
  if (settled) memo.fileDigests.insert_or_assign(identity, text);
  // Equal bytes the memo holds already (a live entry read before its original was backed up) take the digest,
  // which costs no memory.
  if (auto held = memo.contents.find(data); held != memo.contents.end())
    memo.digests.insert_or_assign(DigestMemoKey::owned(*held), text);
  return text;
}

DigestMemoLoan::DigestMemoLoan(const std::vector<std::pair<const platform::Bytes*, std::string>>& lent) {
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  if (!memo.active()) return;
  for (const auto& [bytes, digest] : lent) {
    if (memo.digests.emplace(DigestMemoKey::borrowed(bytes), digest).second) lent_.push_back(bytes);
  }
}

DigestMemoLoan::~DigestMemoLoan() {
  if (lent_.empty()) return;
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  auto ours = [this](const platform::Bytes* bytes) {
    return bytes && std::find(lent_.begin(), lent_.end(), bytes) != lent_.end();
  };
  for (auto it = memo.digests.begin(); it != memo.digests.end();) it = ours(it->first.lent) ? memo.digests.erase(it) : std::next(it);
  for (auto it = memo.fileReads.begin(); it != memo.fileReads.end();) {
    it = ours(it->second.get()) ? memo.fileReads.erase(it) : std::next(it);
  }
}

std::shared_ptr<const platform::Bytes> memoisedBytes(platform::ByteView data) {
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  if (!memo.active()) return nullptr;
  auto found = memo.contents.find(data);
  return found != memo.contents.end() ? *found : nullptr;
}

std::optional<platform::Bytes> lookupBoundedReadMemo(const FileReadIdentity& identity) {
  if (!identityIsSettled(identity)) return std::nullopt;
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  if (!memo.active()) return std::nullopt;
  auto found = memo.fileReads.find(identity);
  if (found == memo.fileReads.end()) return std::nullopt;
  return *found->second;
}

void storeBoundedReadMemo(const platform::Bytes& bytes, const FileReadIdentity& identity) {
  if (!identityIsSettled(identity)) return;
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  if (memo.active()) memo.fileReads.insert_or_assign(identity, memo.share(bytes));
}

DigestMemoStatistics digestMemoStatistics() {
  MemoState& memo = state();
  std::lock_guard guard(memo.lock);
  return {memo.scopeDepth, memo.suspensionDepth, memo.digests.size(), memo.fileReads.size(), memo.fileDigests.size()};
}

}  // namespace quillet::helper
