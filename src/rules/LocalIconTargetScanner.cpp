#include "rules/LocalIconTargetScanner.h"

#include "platform/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "platform/Error.h"
#include "platform/FileURL.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/UnicodeSortKey.h"
#include "platform/UniqueFd.h"
#include "rulemodel/RuleTargetOrder.h"
#include "rules/TargetPositionTable.h"

namespace quillet::rules {

namespace {

using Kind = RuleTargetClassificationError::Kind;

struct FailureInfo {
  std::string message;
  std::optional<std::string> path;
  std::optional<Kind> kind;
};

FailureInfo describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuleTargetClassificationError& error) {
    return {error.what(), std::nullopt, error.kind()};
  } catch (const platform::ErrorException& error) {
    FailureInfo info{error.error().description, std::nullopt, std::nullopt};
    const auto& userInfo = error.error().userInfo;
    if (userInfo.is_object()) {
      auto it = userInfo.find(platform::kFilePathErrorKey);
      if (it != userInfo.end() && it->is_string()) info.path = it->get<std::string>();
    }
    return info;
  } catch (const std::exception& error) {
    return {error.what(), std::nullopt, std::nullopt};
  } catch (...) {
    return {"Unknown error.", std::nullopt, std::nullopt};
  }
}

std::string lowercasedExtension(std::string_view name) { return platform::lowercasedPathExtension(name); }

// An issue's path is written into documents as text: bytes of a name that are no UTF-8 become U+FFFD there.
std::string displayablePath(const std::string& path) {
  return platform::unicode::isValidUTF8(path) ? path : platform::unicode::nfc(path);
}

class IssueList {
 public:
  IssueList(std::vector<RuleScanIssue>& issues, int maximum) : issues_(issues), maximum_(maximum) {}
  void add(RuleScanIssue issue) {
    if (static_cast<int>(issues_.size()) < maximum_) issues_.push_back(std::move(issue));
  }

 private:
  std::vector<RuleScanIssue>& issues_;
  int maximum_;
};

// The collation keys of a list's paths, made on threads of their own while the walk still runs, so that a scan
// without the order of a last list to start from does not key its whole list once the walk is over. The paths
// are handed over in the order of their positions in the list, in chunks (each chunk's paths back to back),
// and keyed chunk by chunk; the keys are kept as ruleTargetListOrder keeps them: the length each shares with
// the first path's key (the reference, made as the first chunk is handed over) and the bytes after it, in
// blocks that are never moved. The paths are kept too, so that the memo of the list's order can be made from
// them while the list itself is put in that order. Failing to key a path only ends the keying: the list is then
// ordered as if there had been none.
class ListKeying {
 public:
  using Key = RuleTargetSortKeys::Key;  // index: the path's position in the list
  static constexpr std::size_t kThreads = 2;

  ListKeying() = default;
  ListKeying(const ListKeying&) = delete;
  ListKeying& operator=(const ListKeying&) = delete;
  ~ListKeying() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
  }

  bool started() const { return !threads_.empty(); }
  // The paths at positions first, first + 1, ...: ends[i] is where the i-th ends in paths. Each chunk starts
  // where the one before ended, the first at 0. False when the keying has ended (failed, or could not start).
  bool add(std::uint32_t first, std::string paths, std::vector<std::uint32_t> ends) {
    std::lock_guard lock(mutex_);
    if (failed_ || first != handedOver_ || ends.empty()) {
      failed_ = true;
      changed_.notify_all();
      return false;
    }
    try {
      if (threads_.empty()) {
        platform::unicode::appendLocalizedStandardSortKey(std::string_view(paths).substr(0, ends[0]), reference_);
        // The threads read the reference from now on; it never changes.
        for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
      }
      results_.emplace_back(kBlock);
      paths_.push_back(Paths{first, std::move(paths), std::move(ends)});
      chunks_.push_back(Chunk{&paths_.back(), results_.size() - 1});
    } catch (...) {
      failed_ = true;
      changed_.notify_all();
      return false;
    }
    handedOver_ = first + static_cast<std::uint32_t>(paths_.back().ends.size());
    changed_.notify_all();
    return true;
  }
  // Waits for the keys of every path handed over: true when there is one for each of the count positions.
  bool finish(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || (chunks_.empty() && busy_ == 0); });
    if (failed_ || handedOver_ != count) return false;
    keys_.reserve(count);
    for (RuleTargetSortKeys& keyed : results_) {
      keys_.insert(keys_.end(), keyed.keys().begin(), keyed.keys().end());
      keyed.keys() = {};
    }
    firsts_.reserve(paths_.size());
    for (const Paths& paths : paths_) firsts_.push_back(paths.first);
    return keys_.size() == count;
  }
  // The paths handed over, by position.
  struct HandedOver;
  // After finish: the paths handed over, which the keying holds no more.
  HandedOver takePaths();
  // After finish: the keys, in the order of positions, and the reference they share their beginnings with.
  std::vector<Key>& keys() { return keys_; }
  const std::string& reference() const { return reference_; }

 private:
  struct Paths {
    std::uint32_t first;  // the position of the first
    std::string paths;
    std::vector<std::uint32_t> ends;
  };
  struct Chunk {
    const Paths* paths;  // in paths_
    std::size_t result;  // in results_
  };

  void run() {
    std::string scratch;
    for (;;) {
      Chunk chunk;
      RuleTargetSortKeys* keyed = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || failed_ || !chunks_.empty(); });
        if (stopping_ || failed_) return;
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        keyed = &results_[chunk.result];  // a deque: never moved by a later chunk's
        ++busy_;
      }
      bool failed = false;
      try {
        const Paths& paths = *chunk.paths;
        keyed->keys().reserve(paths.ends.size());
        std::uint32_t begin = 0;
        for (std::size_t i = 0; i < paths.ends.size(); ++i) {
          scratch.clear();
          platform::unicode::appendLocalizedStandardSortKey(
              std::string_view(paths.paths).substr(begin, paths.ends[i] - begin), scratch);
          begin = paths.ends[i];
          keyed->keep(reference_, scratch, paths.first + static_cast<std::uint32_t>(i));
        }
      } catch (...) {
        failed = true;
      }
      std::lock_guard lock(mutex_);
      --busy_;
      if (failed) failed_ = true;
      changed_.notify_all();
    }
  }
  static constexpr std::size_t kBlock = 64 * 1024;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  std::deque<RuleTargetSortKeys> results_;  // one per chunk handed over, in the order handed over
  std::deque<Paths> paths_;                 // likewise: the paths, kept until the keying ends
  std::vector<std::uint32_t> firsts_;       // made by finish: each chunk's first position
  std::uint32_t handedOver_ = 0;  // positions handed over
  std::size_t busy_ = 0;          // threads keying a chunk they took
  bool failed_ = false;
  bool stopping_ = false;
  std::string reference_;
  std::vector<Key> keys_;  // made by finish
  std::vector<std::thread> threads_;
};

struct ListKeying::HandedOver {
  std::deque<Paths> paths;
  std::vector<std::uint32_t> firsts;  // each chunk's first position
  // The path handed over at position.
  std::string_view path(std::uint32_t position) const {
    const std::size_t chunk =
        static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), position) - firsts.begin()) - 1;
    const Paths& chunkPaths = paths[chunk];
    const std::size_t i = position - chunkPaths.first;
    const std::uint32_t begin = i == 0 ? 0 : chunkPaths.ends[i - 1];
    return std::string_view(chunkPaths.paths).substr(begin, chunkPaths.ends[i] - begin);
  }
};

ListKeying::HandedOver ListKeying::takePaths() {
  std::lock_guard lock(mutex_);
  HandedOver handedOver{std::move(paths_), std::move(firsts_)};
  paths_.clear();
  firsts_.clear();
  return handedOver;
}

// The list a scan collects its targets in: one vector when about as many targets as will be found are known
// beforehand (room for them reserved), or else blocks of kBlock targets that are never moved, so that a list
// that grows from nothing neither moves its targets nor writes fresh memory whenever it outgrows its room; its
// targets are moved once, into the list handed back, when the scan is over.
class TargetList {
 public:
  static constexpr std::size_t kBlock = 4096;

  // Room for count targets in one vector (the list is then kept in one vector); only while it is empty.
  void reserve(std::size_t count) {
    if (size_ != 0) return;
    blocks_.clear();
    flat_ = true;
    vector_.reserve(count);
  }
  bool flat() const { return flat_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  RuleTarget& operator[](std::size_t i) { return flat_ ? vector_[i] : blocks_[i / kBlock][i % kBlock]; }
  const RuleTarget& operator[](std::size_t i) const { return flat_ ? vector_[i] : blocks_[i / kBlock][i % kBlock]; }
  void push_back(RuleTarget&& target) {
    if (flat_) {
      vector_.push_back(std::move(target));
    } else {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        std::vector<RuleTarget> block;
        block.reserve(kBlock);
        blocks_.push_back(std::move(block));
      }
      blocks_.back().push_back(std::move(target));
    }
    ++size_;
  }
  void pop_back() {
    if (flat_) {
      vector_.pop_back();
    } else {
      blocks_.back().pop_back();
      if (blocks_.back().empty()) blocks_.pop_back();
    }
    --size_;
  }
  // Only for a list kept in one vector.
  void resize(std::size_t count) {
    vector_.resize(count);
    size_ = count;
  }
  void truncate(std::size_t count) {
    if (flat_) {
      vector_.erase(vector_.begin() + static_cast<std::ptrdiff_t>(count), vector_.end());
    } else {
      while (size_ > count) pop_back();
    }
    size_ = count;
  }
  void clear() {
    vector_.clear();
    blocks_.clear();
    size_ = 0;
  }

  TargetList() = default;
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;
  ~TargetList() {
    if (preparing_.joinable()) preparing_.join();
  }

  // Makes, on a thread of its own, the list that take moves a list kept in blocks into (as many targets as it
  // holds, each empty), so that its memory is written while the caller orders the list; take then moves the
  // targets in on several threads. Only a head start: take does without it. The list is not to change until
  // take.
  void prepareTake() {
    if (flat_ || size_ < kMinimumToShare || preparing_.joinable()) return;
    try {
      preparing_ = std::thread([this, count = size_] {
        try {
          prepared_.resize(count);
        } catch (...) {
          prepared_ = {};
        }
      });
    } catch (...) {
      // No thread: take writes its list itself.
    }
  }

  // The targets, the one at order[k] at position k; the list is left empty. A list kept in one vector and
  // already in order is handed back as it stands; any other is moved into a list of its own, written from
  // front to back (by prepareTake's list, the parts of it on several threads).
  std::vector<RuleTarget> take(const std::vector<std::uint32_t>& order) {
    std::vector<RuleTarget> taken;
    if (preparing_.joinable()) {
      preparing_.join();
      if (prepared_.size() == order.size() && order.size() == size_) {
        taken = std::move(prepared_);
        prepared_ = {};
        moveInParts(order, taken);
        clear();
        return taken;
      }
      prepared_ = {};
    }
    if (flat_) {
      std::uint32_t inPlace = 0;
      while (inPlace < order.size() && order[inPlace] == inPlace) ++inPlace;
      if (inPlace == order.size()) {
        taken = std::move(vector_);
        clear();
        // Room reserved far beyond the count found is given back.
        if (taken.size() < taken.capacity() / 2) taken.shrink_to_fit();
        return taken;
      }
    }
    taken.reserve(order.size());
    for (const std::uint32_t k : order) taken.push_back(std::move((*this)[k]));
    clear();
    return taken;
  }

 private:
  static constexpr std::size_t kMinimumToShare = 2 * kBlock;  // fewer targets are moved on one thread
  static constexpr std::size_t kMovers = 4;                  // threads moving a shared list, this one among them

  // taken[k] = the target at order[k], for every k: the positions in kMovers parts, each moved on a thread
  // of its own (the first on this one; a part without a thread here too). Once every target is moved, the
  // threads free the emptied blocks among them (block i on the thread of part i modulo the parts); the list is left
  // without blocks for clear to free.
  void moveInParts(const std::vector<std::uint32_t>& order, std::vector<RuleTarget>& taken) {
    const std::size_t part = (order.size() + kMovers - 1) / kMovers;
    const std::size_t parts = (order.size() + part - 1) / part;
    std::latch moved(static_cast<std::ptrdiff_t>(parts));  // parts whose targets are all moved
    const auto movePart = [&](std::size_t p) {
      const std::size_t end = std::min(order.size(), (p + 1) * part);
      for (std::size_t k = p * part; k < end; ++k) taken[k] = std::move((*this)[order[k]]);
      moved.count_down();
    };
    const auto freeShare = [&](std::size_t p) {
      for (std::size_t i = p; i < blocks_.size(); i += parts) std::vector<RuleTarget>().swap(blocks_[i]);
    };
    std::vector<std::thread> movers;
    movers.reserve(parts - 1);
    std::size_t started = parts;  // parts from here on have no thread: this one takes them
    for (std::size_t p = 1; p < parts; ++p) {
      try {
        movers.emplace_back([&, p] {
          movePart(p);
          moved.wait();
          freeShare(p);
        });
      } catch (...) {
        started = p;
        break;
      }
    }
    movePart(0);
    for (std::size_t p = started; p < parts; ++p) movePart(p);
    moved.wait();
    freeShare(0);
    for (std::size_t p = started; p < parts; ++p) freeShare(p);
    for (std::thread& mover : movers) mover.join();
  }

  bool flat_ = false;
  std::size_t size_ = 0;
  std::vector<RuleTarget> vector_;
  std::vector<std::vector<RuleTarget>> blocks_;
  std::thread preparing_;  // making prepared_ (prepareTake)
  std::vector<RuleTarget> prepared_;
};

// The targets found so far, one per identity: a later find of an identity adds its scopes to the first (a seed
// replaces an earlier seed). The index is a flat table of positions into the list (TargetPositionTable). When the
// count to expect is known, the list is the one handed back: room for it is reserved up front (reserved room
// that is never used is never written); otherwise the targets are kept in blocks (TargetList) and moved once,
// into the list handed back in list order. Targets stand in the order found, or, when
// the last list's order is known, each at its path's place in that list (new paths after them): a scan of an
// unchanged tree then ends with its list in order, and nothing is moved.
static_assert(std::is_nothrow_move_constructible_v<RuleTarget> && std::is_nothrow_move_assignable_v<RuleTarget>);
class TargetCollection {
 public:
  // expected: about how many targets the scan will find, or 0 when that is not known.
  explicit TargetCollection(std::size_t expected) {
    if (expected > 0) list_.reserve(expected);
    if (expected > 0) index_.reserve(std::max<std::size_t>(expected, 512));
  }
  // From now on each target found at a path that the last list held is put at that path's place in the list
  // (place(path), below places; -1 for a path it did not hold), and the others after them: a walk of an
  // unchanged tree then leaves the list in its order. Called before the first merge.
  // The places are opened (the list made that long) by the first target put, not here: a scan calls this
  // before its walk starts, and the first target is put while the walk runs.
  void placeBy(std::function<std::int64_t(std::string_view)> place, std::size_t places) {
    if (!list_.empty() || places == 0 || places > UINT32_MAX - 1) return;
    list_.reserve(places + places / 64 + 64);
    place_ = std::move(place);
    placeCount_ = places;
  }
  void merge(RuleTarget target, bool replaces = false) {
    const auto identityAt = [this](std::uint32_t position) -> const RuleTargetIdentity& {
      return list_[position].identity;
    };
    // Listed first, so that the index never holds a position the list lacks (a failure takes it back).
    const std::uint32_t position = put(std::move(target));
    std::optional<std::uint32_t> found;
    try {
      found = index_.findOrInsert(list_[position].identity, position, identityAt);
    } catch (...) {
      takeBack(position);
      throw;
    }
    if (!found) return;
    RuleTarget again = takeBack(position);
    RuleTarget& first = list_[*found];
    if (replaces) {
      if (*found < published_ && first.url != again.url) publishedChanged_ = true;
      if (place_ && first.url != again.url) placedExactly_ = false;
      first = std::move(again);
    } else {
      first.scopeIDs.insert(again.scopeIDs.begin(), again.scopeIDs.end());
    }
  }
  // Hands the paths of the targets put since the last call over to keying, once the list holds kMinimum
  // targets or more; only while the targets stand in the order found (no places). The path at a position
  // handed over never changes afterwards unless publishedChanged() tells so.
  void handOverPaths(ListKeying& keying) {
    constexpr std::size_t kMinimum = 4096;
    if (place_ || keyingEnded_ || list_.size() <= published_) return;
    if (!keying.started() && list_.size() < kMinimum) return;
    if (list_.size() > UINT32_MAX - 1) {
      keyingEnded_ = true;
      return;
    }
    try {
      std::size_t total = 0;
      for (std::size_t i = published_; i < list_.size(); ++i) total += list_[i].url.size();
      std::string paths;
      paths.reserve(total);
      std::vector<std::uint32_t> ends;
      ends.reserve(list_.size() - published_);
      for (std::size_t i = published_; i < list_.size(); ++i) {
        paths += list_[i].url;
        if (paths.size() > UINT32_MAX) throw std::length_error("paths");
        ends.push_back(static_cast<std::uint32_t>(paths.size()));
      }
      if (!keying.add(static_cast<std::uint32_t>(published_), std::move(paths), std::move(ends))) {
        keyingEnded_ = true;
        return;
      }
      published_ = list_.size();
    } catch (...) {
      keyingEnded_ = true;
    }
  }
  // Whether every target's path was handed over (handOverPaths), each still at the position it was handed
  // over at.
  bool pathsHandedOver() const { return !place_ && !keyingEnded_ && !publishedChanged_ && published_ == list_.size(); }

  // The targets in list order (RuleTarget::isOrderedBefore), orderOf(list, same) giving the positions in that
  // order; same tells that the list holds the last list's paths, each at its own place, and nothing else (each
  // place was filled by a target found at the path the place was looked up by, which compared the paths).
  template <class OrderOf>
  std::vector<std::uint32_t> listOrder(OrderOf&& orderOf) {
    index_ = {};
    const bool same = place_ && placedExactly_ && list_.size() == placeCount_ && filledCount_ == placeCount_;
    if (place_ && !same) {
      // The places of paths that are gone are closed up; the list keeps its order.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (!filled_[i]) continue;
        if (kept != i) list_[kept] = std::move(list_[i]);
        ++kept;
      }
      list_.truncate(kept);
    }
    filled_ = {};
    place_ = nullptr;
    list_.prepareTake();  // while the list is ordered
    const TargetList& list = list_;
    const ScannedTargetList targets{list.size(), [&list](std::uint32_t i) -> const RuleTarget& { return list[i]; }};
    return orderOf(targets, same);
  }
  // After listOrder: the targets, the one at order[k] (of the order it gave) at position k.
  std::vector<RuleTarget> takeSorted(const std::vector<std::uint32_t>& order) { return list_.take(order); }

 private:
  // Puts target at its path's place, or else at the end; returns its position.
  std::uint32_t put(RuleTarget&& target) {
    if (place_) {
      if (!placesOpen_) {
        try {
          list_.resize(placeCount_);
          filled_.assign(placeCount_, false);
          placesOpen_ = true;
        } catch (...) {
          // No room for the places: the targets stand in the order found, and the list is ordered in full.
          list_.clear();
          filled_ = {};
          place_ = nullptr;
          placeCount_ = 0;
        }
      }
    }
    if (place_) {
      const std::int64_t at = place_(target.url);
      if (at >= 0 && static_cast<std::size_t>(at) < filled_.size() && !filled_[static_cast<std::size_t>(at)]) {
        list_[static_cast<std::size_t>(at)] = std::move(target);
        filled_[static_cast<std::size_t>(at)] = true;
        ++filledCount_;
        return static_cast<std::uint32_t>(at);
      }
    }
    list_.push_back(std::move(target));
    if (place_) filled_.push_back(true);
    return static_cast<std::uint32_t>(list_.size() - 1);
  }
  // The target put at position, which is left as it was before.
  RuleTarget takeBack(std::uint32_t position) {
    if (position < published_) publishedChanged_ = true;
    RuleTarget target = std::move(list_[position]);
    if (position + 1 == list_.size() && (!place_ || position >= places())) {
      list_.pop_back();
      if (place_) filled_.pop_back();
    } else {
      list_[position] = RuleTarget();
      filled_[position] = false;
      if (position < places()) --filledCount_;
    }
    return target;
  }
  std::size_t places() const { return placeCount_; }

  TargetList list_;
  TargetPositionTable index_;
  // With places: whether each position holds a target found (places are held open until found).
  std::vector<bool> filled_;
  std::function<std::int64_t(std::string_view)> place_;
  std::size_t placeCount_ = 0;
  bool placesOpen_ = false;      // the list holds a target (placed or empty) for every place
  std::size_t filledCount_ = 0;  // places filled
  bool placedExactly_ = true;     // no place holds a target of another path than its own
  std::size_t published_ = 0;      // positions whose paths were handed over to keying
  bool publishedChanged_ = false;  // the path at such a position changed, or the position was taken back
  bool keyingEnded_ = false;       // handing over failed: the list is keyed once found
};

std::vector<RuleTarget> sortedTargets(std::vector<RuleTarget> targets) {
  RuleTarget::sortList(targets);
  return targets;
}

// The directory walk below a root whose path holds no link: pre-order, names sorted, hidden items skipped on
// request, descendants skipped on request; unreadable folders reported to the error handler. Paths are the
// root's path joined with the names read, never resolved again: every folder is opened beneath the root's
// own descriptor without following any link (a folder swapped for a link meanwhile is not entered), and
// every item's status is read relative to its open folder, not following a final link.
//
// An item's path is its folder's joined with its name: the walk joins it for the folders it enters only, and
// whoever takes the item joins the others (off the walking thread). The folders' paths are kept in a list the
// caller owns, which outlives the items.
class DirectoryWalker {
 public:
  // The paths of the folders listed (those of the root "/" as the empty text), in the order listed; never
  // shortened while a walk runs, so that an item's folder stays where it is.
  using FolderList = std::deque<std::string>;
  struct Item {
    const std::string* folder = nullptr;  // in the walker's FolderList
    std::string name;
    std::string path;  // joined by the walk for a folder; empty otherwise
    ItemStatus status;
    int error = 0;  // errno of reading the status
    // The item's path, which is taken from it.
    std::string takePath() {
      if (!path.empty()) return std::move(path);
      std::string joined;
      joined.reserve(folder->size() + 1 + name.size());
      joined.append(*folder).append(1, '/').append(name);
      return joined;
    }
  };
  DirectoryWalker(std::string root, bool skipHidden, std::function<void(const std::string&, int)> onError,
                  FolderList& folders)
      : root_(std::move(root)), skipHidden_(skipHidden), onError_(std::move(onError)), folders_(folders) {
    rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd_) {
      onError_(root_, errno);
      return;
    }
    pushChildren(root_, rootFd_.get());
  }

  bool next(Item& item) {
    if (stack_.empty()) return false;
    item = std::move(stack_.back());
    stack_.pop_back();
    if (item.status.isDirectory()) {  // only a folder is entered
      item.path = item.takePath();
      last_ = item.path;
    }
    lastStatus_ = item.status;
    lastExpanded_ = false;
    return true;
  }

  // Enters the last returned item when it is a directory (called unless its descendants are skipped).
  void descend() {
    if (lastExpanded_) return;
    lastExpanded_ = true;
    const std::string relative = last_.substr(root_ == "/" ? 1 : root_.size() + 1);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    platform::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, rootFd_.get(), relative.c_str(), &how, sizeof how)));
    if (!fd && errno == ENOSYS) fd.reset(::open(last_.c_str(), static_cast<int>(how.flags)));  // before Linux 5.6
    if (!fd) {
      if (errno == ELOOP || errno == EXDEV) return;  // a link now stands on the way: not entered
      onError_(last_, errno);
      return;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != lastStatus_.device || opened.st_ino != lastStatus_.inode)
      return;  // another folder than the one classified
    pushChildren(last_, fd.get());
  }

 private:
  void pushChildren(const std::string& folder, int fd) {
    const int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      onError_(folder, errno);
      return;
    }
    // The names are read into one buffer, each ending with its NUL, and ordered by where they start there;
    // both are kept from folder to folder.
    names_.clear();
    nameStarts_.clear();
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (skipHidden_ && name[0] == '.') continue;
      const std::size_t length = std::strlen(name);
      nameStarts_.push_back({names_.size(), length, leadingBytes(name, length)});
      names_.append(name, length + 1);
    }
    ::closedir(dir);
    const auto nameAt = [this](const NameStart& start) { return std::string_view(names_.data() + start.start, start.length); };
    // Byte order, descending: the leading bytes decide unless they are the same.
    std::sort(nameStarts_.begin(), nameStarts_.end(), [&nameAt](const NameStart& a, const NameStart& b) {
      return a.leading != b.leading ? a.leading > b.leading : nameAt(a) > nameAt(b);
    });
    if (nameStarts_.empty()) return;
    folders_.push_back(folder == "/" ? std::string() : folder);
    const std::string* prefix = &folders_.back();
    const std::size_t first = stack_.size();
    for (const NameStart& start : nameStarts_) {
      Item& item = stack_.emplace_back();
      item.folder = prefix;
      item.name = nameAt(start);
    }
    statuses_.read(fd, stack_.data() + first, nameStarts_.size());
  }

  // Reads the statuses of a folder's items (each item's own, relative to the open folder): a large folder's on
  // this thread and on helpers of its own at once, each taking the next run of kRun items until none is left,
  // so that the walk does not wait for the statuses one by one; a small folder's on this thread alone. The
  // helpers are started by the first large folder and end with the walk; without them every status is read
  // here.
  class StatusReaders {
   public:
    static constexpr std::size_t kHelpers = 1;
    static constexpr std::size_t kRun = 32;

    StatusReaders() = default;
    StatusReaders(const StatusReaders&) = delete;
    StatusReaders& operator=(const StatusReaders&) = delete;
    ~StatusReaders() {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        posted_.notify_all();
      }
      for (std::thread& helper : helpers_) helper.join();
    }

    void read(int fd, Item* items, std::size_t count) {
      if (count < 4 * kRun || !started()) {
        for (std::size_t i = 0; i < count; ++i) items[i].error = statItemAt(fd, items[i].name.c_str(), items[i].status);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        items_ = items;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        busy_ = helpers_.size();
        ++round_;
        posted_.notify_all();
      }
      readRuns(fd, items, count);
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return busy_ == 0; });
    }

   private:
    bool started() {
      if (!helpers_.empty() || failedToStart_) return !helpers_.empty();
      try {
        for (std::size_t i = 0; i < kHelpers; ++i) helpers_.emplace_back([this] { run(); });
      } catch (...) {
        failedToStart_ = true;  // no more are tried: those that started help
      }
      return !helpers_.empty();
    }
    void readRuns(int fd, Item* items, std::size_t count) {
      for (;;) {
        const std::size_t begin = next_.fetch_add(kRun, std::memory_order_relaxed);
        if (begin >= count) return;
        const std::size_t end = std::min(count, begin + kRun);
        for (std::size_t i = begin; i < end; ++i) items[i].error = statItemAt(fd, items[i].name.c_str(), items[i].status);
      }
    }
    void run() {
      std::uint64_t seen = 0;
      std::unique_lock lock(mutex_);
      for (;;) {
        posted_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
        const int fd = fd_;
        Item* items = items_;
        const std::size_t count = count_;
        lock.unlock();
        readRuns(fd, items, count);
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
      }
    }

    std::mutex mutex_;
    std::condition_variable posted_;  // a folder to read, or the end
    std::condition_variable done_;    // every helper is through the folder posted
    std::vector<std::thread> helpers_;
    bool failedToStart_ = false;
    bool stopping_ = false;
    std::uint64_t round_ = 0;  // folders posted
    std::size_t busy_ = 0;     // helpers not yet through the folder posted
    int fd_ = -1;
    Item* items_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};  // the first item of the next run to read
  };

  std::string root_;
  platform::UniqueFd rootFd_;
  bool skipHidden_;
  std::function<void(const std::string&, int)> onError_;
  FolderList& folders_;
  std::vector<Item> stack_;
  std::string last_;
  ItemStatus lastStatus_;
  bool lastExpanded_ = true;
  std::string names_;
  struct NameStart {
    std::size_t start;      // in names_
    std::size_t length;     // without its NUL
    std::uint64_t leading;  // leadingBytes of the name
  };
  // The first eight bytes of a name as a big-endian number, zeros past its end: two names whose numbers differ
  // are in the numbers' order by bytes (a name holds no NUL).
  static std::uint64_t leadingBytes(const char* name, std::size_t length) {
    std::uint64_t value = 0;
    const std::size_t count = std::min<std::size_t>(length, 8);
    for (std::size_t i = 0; i < 8; ++i)
      value = (value << 8) | (i < count ? static_cast<unsigned char>(name[i]) : 0u);
    return value;
  }
  std::vector<NameStart> nameStarts_;
  StatusReaders statuses_;
};

// An item of a walk handed over to be classified: the walk's item, whether it is to be classified, and what
// entering it (a folder) threw.
struct WalkedItem {
  DirectoryWalker::Item item;
  bool classified = false;
  std::exception_ptr failure;
};

// The batches of walked items, in walk order, from the walking thread to the classifying one; at most
// kQueued batches wait at a time. The walk ends with finish (and what it threw, if it failed); the classifier
// cancels when it leaves early, which ends the walk at its next hand-over.
class WalkHandOver {
 public:
  static constexpr std::size_t kBatch = 2048;
  static constexpr std::size_t kQueued = 8;

  // False when the classifier left: the walk stops.
  bool put(std::vector<WalkedItem> batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cancelled_ || queue_.size() < kQueued; });
    if (cancelled_) return false;
    queue_.push_back(std::move(batch));
    changed_.notify_all();
    return true;
  }
  void finish(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = failure;
    changed_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // The next batch; nothing once the walk finished and every batch was taken (rethrowing what the walk threw).
  std::optional<std::vector<WalkedItem>> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return std::nullopt;
    }
    std::vector<WalkedItem> batch = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<WalkedItem>> queue_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;
};

}  // namespace

// ---- The order of the last list ----
//
// A scan of an unchanged tree finds the paths it found last time, and their order does not change: it depends on
// each path's collation key and on the path (RuleTarget's list order), and on the identities only where two paths
// collate equal and are canonically equivalent; an order that needed the identities is not kept. So the paths of
// the last list are kept, in list order, with a table from path to position. A scan puts each target it finds
// at its path's place as it goes, so that a list with the last list's paths is seen to be in order by one
// sequential comparison. Otherwise the targets of a new list whose paths the memo holds are taken in the memo's
// order, and only the others are collated, sorted and placed among them by binary search (collating the few
// paths those searches meet). When more than a few are new, or the collation's locale changed, the list is
// ordered in full.

struct LocalIconTargetScanner::ListOrderMemo::State {
  std::string collation;             // the locale of the collation the order was made with
  std::string paths;                 // the list's paths in list order, back to back
  std::vector<std::size_t> ends;     // where each path ends in `paths`
  std::vector<std::uint32_t> slots;  // open addressing over the paths: position + 1, 0 for an empty slot

  std::size_t count() const { return ends.size(); }
  std::string_view path(std::size_t position) const {
    const std::size_t begin = position == 0 ? 0 : ends[position - 1];
    return std::string_view(paths).substr(begin, ends[position] - begin);
  }
  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  // The position of a path in the list, or -1.
  std::int64_t find(std::string_view text) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == 0) return -1;
      if (path(slot - 1) == text) return slot - 1;
    }
  }
  // The count paths of a list in list order, the k-th pathAt(k).
  void assign(std::size_t count, const std::function<std::string_view(std::uint32_t)>& pathAt) {
    std::size_t total = 0;
    for (std::uint32_t k = 0; k < count; ++k) total += pathAt(k).size();
    paths.clear();
    paths.reserve(total);
    ends.clear();
    ends.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      paths += pathAt(k);
      ends.push_back(paths.size());
    }
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    slots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t position = 0; position < count; ++position) {
      std::size_t i = hash(path(position)) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(position + 1);
    }
  }
};

LocalIconTargetScanner::ListOrderMemo::ListOrderMemo() = default;
LocalIconTargetScanner::ListOrderMemo::ListOrderMemo(const ListOrderMemo&) {}
LocalIconTargetScanner::ListOrderMemo& LocalIconTargetScanner::ListOrderMemo::operator=(const ListOrderMemo& other) {
  if (this != &other) {
    std::lock_guard guard(mutex_);
    if (keeping_.joinable()) keeping_.join();
    made_.reset();
    state_.reset();
  }
  return *this;
}
LocalIconTargetScanner::ListOrderMemo::~ListOrderMemo() {
  if (keeping_.joinable()) keeping_.join();
}

std::unique_lock<std::mutex> LocalIconTargetScanner::ListOrderMemo::take() const {
  std::unique_lock<std::mutex> taken(mutex_, std::try_to_lock);
  if (taken.owns_lock() && keeping_.joinable()) {
    // The order the last scan kept is being made: it is waited for, then held.
    keeping_.join();
    state_ = std::move(made_);
  }
  return taken;
}

std::int64_t LocalIconTargetScanner::ListOrderMemo::place(std::string_view path,
                                                          const std::unique_lock<std::mutex>& taken) const {
  return taken.owns_lock() && taken.mutex() == &mutex_ && state_ ? state_->find(path) : -1;
}

std::size_t LocalIconTargetScanner::ListOrderMemo::count(const std::unique_lock<std::mutex>& taken) const {
  return taken.owns_lock() && taken.mutex() == &mutex_ && state_ ? state_->count() : 0;
}

bool LocalIconTargetScanner::ListOrderMemo::keeps(const std::unique_lock<std::mutex>& taken) const {
  return taken.owns_lock() && taken.mutex() == &mutex_ && pending_;
}

std::unique_ptr<LocalIconTargetScanner::ListOrderMemo::State> LocalIconTargetScanner::ListOrderMemo::made(
    std::size_t count, const std::function<std::string_view(std::uint32_t)>& pathAt, std::string collation) {
  try {
    auto state = std::make_unique<State>();
    state->assign(count, pathAt);
    state->collation = std::move(collation);
    return state;
  } catch (...) {
    return nullptr;  // no memo: the next scan orders its list in full
  }
}

void LocalIconTargetScanner::ListOrderMemo::keep(std::size_t count,
                                                 const std::function<std::string_view(std::uint32_t)>& pathAt,
                                                 const std::unique_lock<std::mutex>& taken) const {
  if (!keeps(taken)) return;
  std::string collation = std::move(*pending_);
  pending_.reset();
  state_ = made(count, pathAt, std::move(collation));
}

void LocalIconTargetScanner::ListOrderMemo::keepInBackground(std::size_t count,
                                                             std::function<std::string_view(std::uint32_t)> pathAt,
                                                             const std::unique_lock<std::mutex>& taken) const {
  if (!keeps(taken)) return;
  std::string collation = std::move(*pending_);
  pending_.reset();
  state_.reset();
  try {
    keeping_ = std::thread([this, count, collation = std::move(collation), pathAt = std::move(pathAt)]() mutable {
      made_ = made(count, pathAt, std::move(collation));
    });
  } catch (...) {
    // No thread: nothing kept, and the next scan orders its list in full.
  }
}

std::vector<std::uint32_t> LocalIconTargetScanner::ListOrderMemo::order(const ScannedTargetList& list,
                                                                         std::unique_lock<std::mutex>& taken,
                                                                         bool same,
                                                                         const std::function<std::vector<std::uint32_t>(bool*)>& inFull) const {
  const auto at = [&list](std::uint32_t i) -> const RuleTarget& { return list[i]; };
  const auto fullOrder = [&](bool* identityDecided) {
    return inFull ? inFull(identityDecided) : ruleTargetListOrder(list.size(), at, identityDecided);
  };
  if (!taken.owns_lock() || taken.mutex() != &mutex_) return fullOrder(nullptr);
  pending_.reset();
  try {
    std::string collation = platform::unicode::localizedStandardCollationLocale();
    // The order made, to be kept (by keep, once the list stands in it) unless its identities decided. Until then
    // the memo holds none.
    const auto remember = [&](const std::vector<std::uint32_t>&, bool identityDecided) {
      state_.reset();
      pending_.reset();
      if (identityDecided || list.size() > UINT32_MAX - 1) return;
      pending_ = std::move(collation);
    };
    const auto inFull = [&] {
      bool identityDecided = false;
      std::vector<std::uint32_t> order = fullOrder(&identityDecided);
      remember(order, identityDecided);
      return order;
    };
    if (!state_ || state_->collation != collation || list.empty()) return inFull();
    const State& memo = *state_;

    // The list of the last scan, path for path and in its order (the list a scan of an unchanged tree makes
    // when it puts each target at its path's place): its order stands, read in one sequential comparison.
    if (list.size() == memo.count()) {
      std::size_t equal = same ? list.size() : 0;
      while (equal < list.size() && list[equal].url == memo.path(equal)) ++equal;
      if (equal == list.size()) {
        std::vector<std::uint32_t> order(list.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        return order;
      }
    }

    // The targets whose paths the memo holds, in its order; the others apart. A path listed twice is ordered
    // in full.
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> byPosition(memo.count(), kNone);
    std::vector<std::uint32_t> fresh;
    // Placing a new target takes about log2(n) collations: past n / (log2(n) + 2) new ones, ordering in full
    // collates fewer.
    std::size_t log2 = 0;
    while ((std::size_t{1} << log2) < list.size()) ++log2;
    const std::size_t freshLimit = list.size() / (log2 + 2);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      const std::int64_t position = memo.find(list[i].url);
      if (position < 0) {
        if (fresh.size() >= freshLimit) return inFull();
        fresh.push_back(i);
      } else if (byPosition[static_cast<std::size_t>(position)] != kNone) {
        return inFull();
      } else {
        byPosition[static_cast<std::size_t>(position)] = i;
      }
    }
    std::vector<std::uint32_t> known;
    known.reserve(list.size() - fresh.size());
    for (std::uint32_t i : byPosition)
      if (i != kNone) known.push_back(i);
    if (fresh.empty()) {
      if (known.size() != memo.count()) remember(known, false);  // paths went away: the memo keeps the rest
      return known;
    }

    // The new targets collated and sorted, then each placed after the last known target ordered before it.
    bool identityDecided = false;
    std::vector<std::string> freshKeys(fresh.size());
    for (std::size_t k = 0; k < fresh.size(); ++k)
      platform::unicode::appendLocalizedStandardSortKey(list[fresh[k]].url, freshKeys[k]);
    std::vector<std::uint32_t> freshOrder(fresh.size());
    for (std::uint32_t k = 0; k < freshOrder.size(); ++k) freshOrder[k] = k;
    std::sort(freshOrder.begin(), freshOrder.end(), [&](std::uint32_t a, std::uint32_t b) {
      return compareInListOrder(list[fresh[a]], freshKeys[a], list[fresh[b]], freshKeys[b], &identityDecided) < 0;
    });
    std::unordered_map<std::size_t, std::string> knownKeys;  // by place in `known`, as the searches meet them
    const auto knownKey = [&](std::size_t place) -> const std::string& {
      auto [it, inserted] = knownKeys.try_emplace(place);
      if (inserted) platform::unicode::appendLocalizedStandardSortKey(list[known[place]].url, it->second);
      return it->second;
    };
    std::vector<std::uint32_t> merged;
    merged.reserve(list.size());
    std::size_t placed = 0;  // known targets placed so far
    std::optional<std::uint32_t> previousFresh;  // the new target placed last
    for (std::uint32_t k : freshOrder) {
      const RuleTarget& target = list[fresh[k]];
      std::size_t first = placed, count = known.size() - placed;
      while (count > 0) {
        const std::size_t step = count / 2;
        if (compareInListOrder(target, freshKeys[k], list[known[first + step]], knownKey(first + step),
                               &identityDecided) > 0) {
          first += step + 1;
          count -= step + 1;
        } else {
          count = step;
        }
      }
      // Its neighbours in the list are compared too (the one before it: the last known target ordered before
      // it, or else the new one placed last), so that an order the identities decide is always seen.
      if (first > placed) {
        compareInListOrder(target, freshKeys[k], list[known[first - 1]], knownKey(first - 1), &identityDecided);
      } else if (previousFresh) {
        compareInListOrder(target, freshKeys[k], list[fresh[*previousFresh]], freshKeys[*previousFresh],
                           &identityDecided);
      }
      if (first < known.size())
        compareInListOrder(target, freshKeys[k], list[known[first]], knownKey(first), &identityDecided);
      merged.insert(merged.end(), known.begin() + static_cast<std::ptrdiff_t>(placed),
                    known.begin() + static_cast<std::ptrdiff_t>(first));
      merged.push_back(fresh[k]);
      previousFresh = k;
      placed = first;
    }
    merged.insert(merged.end(), known.begin() + static_cast<std::ptrdiff_t>(placed), known.end());
    remember(merged, identityDecided);
    return merged;
  } catch (...) {
    state_.reset();
    pending_.reset();
    throw;
  }
}

LocalIconTargetScanner LocalIconTargetScanner::standard(const platform::Paths& paths) {
  LocalIconTargetScanner scanner;
  scanner.classifier = IconTargetClassifier::standard(paths);
  scanner.homeDirectory = scanner.classifier.homeDirectory;
  scanner.discoveryFolders = {standardizedPath(paths.applications().string()),
                              standardizedPath(scanner.homeDirectory + "/Applications"),
                              standardizedPath(paths.systemApplications().string()),
                              standardizedPath(paths.systemApplications().string() + "/Utilities"),
                              standardizedPath(paths.resolve("/System/Library/CoreServices").string())};
  return scanner;
}

bool LocalIconTargetScanner::isWithinRoot(const std::string& path, const std::string& rootPath) {
  std::vector<std::string> a = pathComponents(standardizedPath(path));
  std::vector<std::string> b = pathComponents(standardizedPath(rootPath));
  if (a.size() < b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin());
}

RuleScanResult LocalIconTargetScanner::scanTargets(const std::vector<RuleRoot>& roots,
                                                   const RuleScanRequirements& requirements) const {
  RuleScanResult applications;
  if (requirements.applicationBundleIdentifiers) {
    if (requirements.applicationBundleIdentifiers->empty() && !requirements.includesFiles &&
        !requirements.includesFolders)
      return {};
    applications = resolveInstalledApplications(*requirements.applicationBundleIdentifiers);
  } else {
    applications.targets = discoverInstalledApplications();
  }
  if (requirements.includesFiles || requirements.includesFolders)
    return scanRoots(roots, requirements.includesFiles, requirements.includesFolders, applications.targets,
                     std::move(applications.issues));
  applications.targets = sortedTargets(std::move(applications.targets));
  return applications;
}

RuleScanResult LocalIconTargetScanner::resolveInstalledApplications(const std::set<std::string>& bundleIdentifiers) const {
  std::vector<std::string> list(bundleIdentifiers.begin(), bundleIdentifiers.end());
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return compareText(a, b) < 0; });
  using Slot = std::variant<std::monostate, std::optional<RuleTarget>, std::exception_ptr>;
  std::vector<Slot> slots(list.size());
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  IconTargetClassifier copy = classifier;
  auto worker = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= list.size()) return;
      Slot result;
      try {
        result = copy.installedApplicationTarget(list[i], true);
      } catch (...) {
        result = std::current_exception();
      }
      std::lock_guard guard(lock);
      slots[i] = std::move(result);
    }
  };
  std::size_t workers = std::min<std::size_t>(list.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(worker);
  if (!list.empty()) worker();
  for (std::thread& thread : threads) thread.join();

  RuleScanResult result;
  IssueList issues(result.issues, maximumIssues);
  std::lock_guard guard(lock);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto* failure = std::get_if<std::exception_ptr>(&slots[i])) {
      FailureInfo info = describe(*failure);
      issues.add(RuleScanIssue{UUID::random(), std::nullopt, info.path, list[i], info.message});
    } else if (auto* target = std::get_if<std::optional<RuleTarget>>(&slots[i]); target && *target) {
      result.targets.push_back(std::move(**target));
    }
  }
  return result;
}

std::vector<RuleTarget> LocalIconTargetScanner::discoverInstalledApplications() const {
  std::vector<RuleTarget> held;
  std::set<std::string> identifiers;
  for (const std::string& folder : discoveryFolders) {
    const auto names = platform::visibleEntryNames(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (lowercasedExtension(name) != "app") continue;
      std::string path = standardizedPath(folder + "/" + name);
      if (lowercasedExtension(path) != "app" ||
          !searchRootPlacement(path, std::nullopt, classifier.installedApplicationSearchRoots, classifier.safariPaths))
        continue;
      try {
        auto target = classifier.classifyApplication(path, {});
        if (!target) continue;
        std::string identifier = target->kind.application()->bundleIdentifier.str();
        if (identifiers.insert(identifier).second) held.push_back(std::move(*target));
      } catch (...) {
        // An unreadable copy is passed over in the discovery.
      }
    }
  }
  return held;
}

RuleScanResult LocalIconTargetScanner::scanRoots(const std::vector<RuleRoot>& roots, bool includesFiles,
                                                 bool includesFolders, const std::vector<RuleTarget>& seedTargets,
                                                 std::vector<RuleScanIssue> seedIssues) const {
  // About as many targets as the last scan of roots found are expected. The last list's order is taken for the
  // whole scan, so that each target is put at its path's place as it is found.
  std::unique_lock<std::mutex> memo = listOrder_.take();
  const std::size_t expected = targetCountHint_.expected();
  TargetCollection found(expected == 0 ? 0 : seedTargets.size() + expected);
  found.placeBy([this, &memo](std::string_view path) { return listOrder_.place(path, memo); }, listOrder_.count(memo));
  for (const RuleTarget& seed : seedTargets) found.merge(seed, true);
  // Without places, the list is ordered in full once found: its paths are keyed meanwhile (ListKeying).
  ListKeying keying;
  std::vector<RuleScanIssue> issueStore = std::move(seedIssues);
  IssueList issues(issueStore, maximumIssues);

  for (const RuleRoot& root : roots) {
    try {
      // The root's folder.
      std::string f;
      if (root.bookmarkData) {
        std::pair<std::string, bool> resolved;
        if (bookmarkResolver) {
          resolved = bookmarkResolver(*root.bookmarkData);
        } else {
          resolved = {platform::stringFromBytes(*root.bookmarkData), false};
        }
        if (resolved.second) throw std::runtime_error(kStaleBookmarkDescription);
        f = standardizedPath(resolved.first);
      } else {
        f = standardizedPath(root.path.str());
      }
      if (f.empty() || f[0] != '/' || f == "/") throw RuleTargetClassificationError(Kind::invalidURL);
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0) platform::throwPosixFileError(f, errno);
      if (S_ISLNK(st.st_mode)) throw RuleTargetClassificationError(Kind::symbolicLink);
      bool rootIsDirectory = S_ISDIR(st.st_mode);
      if (rootIsDirectory && (lowercasedExtension(f) == "app" ||
                              (classifier.isPackage ? classifier.isPackage(f) : defaultIsPackage(f))))
        throw RuleTargetClassificationError(Kind::package);
      if (!rootIsDirectory) throw RuleTargetClassificationError(Kind::unsupportedItem);
      std::string f2 = resolvingSymlinks(f);
      if (f2 != f) throw RuleTargetClassificationError(Kind::symbolicLink);

      UUIDSet scope{root.id};
      if (includesFolders) {
        try {
          found.merge(classifier.classify(f, scope, false));
        } catch (...) {
          // The root folder itself is dropped silently when it cannot be classified.
        }
      }

      // No walk can start: a folder that went away is missing; any other failure (an unreadable folder) is
      // reported as the system describes it.
      DIR* probe = ::opendir(f.c_str());
      if (!probe) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) throw RuleTargetClassificationError(Kind::missingItem);
        platform::throwPosixFileError(f, code);
      }
      ::closedir(probe);

      std::vector<RuleScanIssue> handlerStore;
      IssueList handlerIssues(handlerStore, maximumIssues);
      const bool immediate = root.traversal && *root.traversal == RuleTraversal::immediate;
      // The walk (listing every folder, reading every status, choosing what to enter) runs on a thread of its
      // own and hands over, in walk order, the items to classify; this thread classifies and collects them
      // meanwhile. Whether a folder is entered depends on its status and name only, never on its
      // classification, so the walk does not wait for it.
      WalkHandOver handOver;
      DirectoryWalker::FolderList folders;  // the walked items' folders, kept until they are classified
      std::thread walking([&] {
        std::vector<WalkedItem> batch;
        try {
          DirectoryWalker walker(f, !root.includesHiddenItems, [&](const std::string& path, int code) {
            handlerIssues.add(RuleScanIssue{UUID::random(), root.id, displayablePath(path), std::nullopt,
                                            platform::posixFileError(path, code).description});
          }, folders);
          batch.reserve(WalkHandOver::kBatch);
          DirectoryWalker::Item item;
          while (walker.next(item)) {
            WalkedItem walked;
            if (item.error == 0) {
              const std::string& u = item.path;
              const bool isDirectory = item.status.isDirectory();
              if (item.status.isSymbolicLink()) continue;  // links are passed over; a link is never entered
              const bool package = isDirectory &&
                                   (lowercasedExtension(u) == "app" ||
                                    (classifier.isPackage ? classifier.isPackage(u) : defaultIsPackage(u)));
              if (package) continue;  // not entered
              const bool enters = isDirectory && !immediate;
              // u is the root's own path (free of links) joined with names read below it: within the root as
              // it stands, and its own resolved form.
              const bool classified = !(isDirectory && !includesFolders) &&
                                      !(item.status.isRegularFile() && !includesFiles);
              if (enters) {
                try {
                  walker.descend();
                } catch (...) {
                  walked.failure = std::current_exception();
                }
              }
              walked.classified = classified;
              if (!classified && !walked.failure) continue;
            }
            walked.item = std::move(item);
            batch.push_back(std::move(walked));
            if (batch.size() == WalkHandOver::kBatch) {
              if (!handOver.put(std::move(batch))) return;
              batch = {};
              batch.reserve(WalkHandOver::kBatch);
            }
          }
          if (!batch.empty()) handOver.put(std::move(batch));
          handOver.finish(nullptr);
        } catch (...) {
          // The items walked before the failure are classified first, as they would have been.
          const std::exception_ptr failure = std::current_exception();
          try {
            if (!batch.empty()) handOver.put(std::move(batch));
          } catch (...) {
          }
          handOver.finish(failure);
        }
      });
      struct Joiner {
        WalkHandOver& handOver;
        std::thread& thread;
        void join() {
          handOver.cancel();
          if (thread.joinable()) thread.join();
        }
        ~Joiner() { join(); }
      } joiner{handOver, walking};

          while (std::optional<std::vector<WalkedItem>> batch = handOver.take()) {
        for (WalkedItem& walked : *batch) {
          DirectoryWalker::Item& item = walked.item;
          std::string u = item.takePath();
          std::exception_ptr failure;
          if (item.error != 0) {
            failure = std::make_exception_ptr(platform::ErrorException(platform::posixFileError(u, item.error)));
          } else {
            if (walked.classified) {
              try {
                // The path becomes the target's, unless the issue of a folder not entered still needs it.
                found.merge(walked.failure ? classifier.classifyItem(u, item.status, scope)
                                           : classifier.classifyItem(std::move(u), item.status, scope));
              } catch (...) {
                failure = std::current_exception();
              }
            }
            if (!failure) failure = walked.failure;  // entering the folder failed
            if (!failure) continue;
          }
          FailureInfo info = describe(failure);
          if (info.kind && (*info.kind == Kind::package || *info.kind == Kind::symbolicLink)) continue;
          issues.add(RuleScanIssue{UUID::random(), root.id, displayablePath(u), std::nullopt, info.message});
        }
        found.handOverPaths(keying);
      }
      joiner.join();  // the walk is over: its issues are complete
      for (RuleScanIssue& issue : handlerStore) issues.add(std::move(issue));
    } catch (...) {
      FailureInfo info = describe(std::current_exception());
      issues.add(RuleScanIssue{UUID::random(), root.id, root.path.str(), std::nullopt, info.message});
    }
  }

  found.handOverPaths(keying);
  const bool keyed = found.pathsHandedOver() && keying.started();
  bool orderedFromKeys = false;
  std::vector<std::uint32_t> order = found.listOrder([&](const ScannedTargetList& list, bool same) {
                          std::function<std::vector<std::uint32_t>(bool*)> inFull;
                          if (keyed && keying.finish(list.size()))
                            inFull = [&](bool* identityDecided) {
                              orderedFromKeys = true;
                              return ruleTargetListOrderFromKeys(
                                  keying.keys(), keying.reference(),
                                  [&](std::uint32_t i) -> const RuleTarget& { return list[i]; }, identityDecided);
                            };
                          return listOrder_.order(list, memo, same, inFull);
                        });
  // The memo keeps the order made. When it was made from the keys, the memo is made from the keyed paths on a
  // thread of its own once the targets are put in order (the next scan waits for it); otherwise from the list
  // put in order.
  RuleScanResult result;
  result.targets = found.takeSorted(order);
  bool kept = false;
  if (orderedFromKeys && listOrder_.keeps(memo)) {
    try {
      auto paths = std::make_shared<ListKeying::HandedOver>(keying.takePaths());
      auto positions = std::make_shared<std::vector<std::uint32_t>>(std::move(order));
      listOrder_.keepInBackground(
          positions->size(),
          [paths, positions](std::uint32_t k) { return paths->path((*positions)[k]); }, memo);
      kept = true;
    } catch (...) {
      // Nothing kept: the next scan orders its list in full.
    }
  }
  if (!kept)
    listOrder_.keep(result.targets.size(), [&](std::uint32_t k) -> std::string_view { return result.targets[k].url; },
                    memo);
  result.issues = std::move(issueStore);
  targetCountHint_.remember(result.targets.size() - std::min(result.targets.size(), seedTargets.size()));
  return result;
}

}  // namespace quillet::rules
