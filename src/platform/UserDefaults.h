#pragma once
// User defaults stand-in: one property-list file per domain, "<domain>.plist" under the user Library's
// Preferences, holding a dictionary of typed values. Writes are atomic (temporary sibling, fsync, rename,
// directory fsync). Values are cached in memory; synchronize() re-reads changes made by other processes.
//
// Every change is a read-modify-write of the file under an exclusive flock on the Preferences directory (created
// with mode 0700 where missing): the file is re-read, the changed keys applied and the result written, so
// instances in this and other processes never drop each other's keys, and the cache is refreshed at the same
// time. setValues changes several keys with one such write. The re-read reads the file whole only when it is no
// longer the file this instance last read or wrote (same device, inode, size, modification and change times, and
// the same last 64 KiB), and parses it only when its bytes differ from those (the instance keeps a copy of them). The flock is waited for
// at most ten seconds; a holder past that fails the change with the timed-out file error naming the directory.
// The file is written in the binary format with mode 0600. A successful write also removes the temporary
// siblings (".<domain>.plist." and six letters or digits) that writes cut short by a kill left behind.
// One size limit, kMaximumDomainFileBytes, holds for reading and writing: a change whose file would exceed it is
// refused (nothing written), so no write can make a file that the next read refuses.
// A damaged or unreadable file (not a property list, root not a dictionary, over the limit, a symbolic link,
// not a regular file) reads as empty and is left untouched until the next change (set, or remove of a present
// key). That change first keeps the file aside under "<domain>.plist.unreadable-<UTC time>" through the stores'
// shared keep-aside (platform/KeepAside.h: a second name of the same file, made durable before anything replaces
// the first, never made twice for the same file), which logs where, and then writes a file holding just the
// change; when the file cannot be kept aside (a directory stands at the name) nothing is written and the change
// throws.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"
#include "platform/PropertyList.h"

namespace quillet::platform {

// The largest domain file read or written: room for the icon library's copy of its document (at most 16 MiB)
// and its icon list of earlier versions (a part of that document) together with every other key.
inline constexpr std::size_t kMaximumDomainFileBytes = 64 * 1024 * 1024;

class UserDefaults final {
 public:
  // domain: e.g. "orvex.Quillet"; preferencesDirectory: Paths::userPreferences(). Throws std::invalid_argument
  // for a domain that is not a plain file name (empty, ".", "..", or containing "/" or NUL).
  UserDefaults(std::string domain, std::filesystem::path preferencesDirectory);

  const std::string& domain() const { return domain_; }
  std::filesystem::path filePath() const;

  std::optional<plist::Value> object(const std::string& key) const;
  // The typed getters return std::nullopt when the key is absent or holds a value of another type.
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<Bytes> data(const std::string& key) const;
  std::optional<plist::Array> array(const std::string& key) const;
  std::optional<plist::Dictionary> dictionary(const std::string& key) const;
  plist::Dictionary dictionaryRepresentation() const;

  // Each change is written through to the file at once. Throws ErrorException when the write fails (the cache
  // then holds the file's contents as read before the change; EFBIG with the file's path for a file over the
  // limit), and std::invalid_argument (nothing written) for a value plist::serialize refuses.
  void set(const std::string& key, plist::Value value);
  void remove(const std::string& key);
  // Sets every key of `changes` and removes every key of `removals` in one locked read-modify-write: one file
  // write, or none when `changes` is empty and no removed key is present. All or nothing: on a failure no key
  // is changed, in the file or in the cache. Throws as set does, and std::invalid_argument (nothing written)
  // for a key named in both.
  // Returns the generation the change made (see generation()).
  std::uint64_t setValues(plist::Dictionary changes, const std::vector<std::string>& removals = {});
  // A number that changes whenever the cached values may have changed (a change of this instance, or a re-read
  // that found other bytes in the file): while it stays the same, every getter returns what it returned before.
  std::uint64_t generation() const;
  // Re-reads the file; true when it could be read (an absent file reads as empty). False for a damaged
  // or unreadable file, which then reads as empty.
  bool synchronize();

 private:
  enum class FileState { absent, readable, unreadable };
  // Replaces the cache with the file's contents; the cache is empty when the file is absent or unreadable.
  // Skips the parse when the file holds exactly fileBytes_.
  FileState loadLocked();
  // True when the file is still the one fileBytes_ was read from or written as (its version and last bytes).
  bool fileIsAsLastSeen() const;
  // Gives the unreadable file a second name beside it, durably. Throws ErrorException when it cannot.
  void keepUnreadableFileAside(int directoryFd);

  std::string domain_;
  std::filesystem::path directory_;
  mutable std::mutex mutex_;
  plist::Dictionary values_;
  // The bytes values_ was read from or written as; std::nullopt when the file is absent or damaged.
  std::optional<Bytes> fileBytes_;
  // The version of the file fileBytes_ came from or went to; std::nullopt when unknown.
  std::optional<FileVersion> fileVersion_;
  std::uint64_t generation_ = 0;
};

}  // namespace quillet::platform
