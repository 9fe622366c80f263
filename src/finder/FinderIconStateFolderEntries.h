#pragma once
// The names in the backup store's folder, kept in memory between operations so that a state write does not list
// the whole folder to learn how many entries it holds or whether a cut write left temporaries of its record.
//
// The folder is listed once under a kernel watch (inotify) of the very directory the caller has open; from then
// on every creation, removal and rename in it, whoever makes it (this store, another store instance, another
// process), arrives as an event and is applied to the names in order, so the names are those a listing would
// give at the moment of the question. A watch lost (the folder removed or moved away, its file system unmounted,
// the event queue overflowed) or a directory of another identity than the one watched makes the next question
// list the folder again. When no watch can be made, every answer is none and the caller lists the folder itself.
//
// Thread-safe; each answer is current for as long as the caller holds the store's lock against other writers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quillet::finder {

class FinderIconStateFolderEntries final {
 public:
  FinderIconStateFolderEntries() = default;
  ~FinderIconStateFolderEntries();
  FinderIconStateFolderEntries(const FinderIconStateFolderEntries&) = delete;
  FinderIconStateFolderEntries& operator=(const FinderIconStateFolderEntries&) = delete;

  // The entries of the open folder whose names do not begin with "." (none: ask the folder itself).
  std::optional<std::int64_t> visibleCount(int directoryFd);
  // Whether an entry of the open folder has a name that begins with prefix (none: ask the folder itself).
  std::optional<bool> hasEntryBeginningWith(const std::string& prefix, int directoryFd);

 private:
  // Brings the names up to date with the folder open at directoryFd; false when no watch can be used.
  bool refresh(int directoryFd);
  bool rebuild(int directoryFd);
  // Applies the pending events; false when the watch is lost or events were dropped.
  bool drainEvents();
  void insert(const std::string& name);
  void erase(const std::string& name);
  void reset();

  std::mutex mutex_;
  int inotify_ = -1;
  bool watching_ = false;
  std::uint64_t device_ = 0, inode_ = 0;
  std::set<std::string> names_;
  std::int64_t visible_ = 0;
};

}  // namespace quillet::finder
