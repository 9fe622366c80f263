#pragma once
// Finds every target that the rules and the theme can reach: the applications they name (resolved in
// parallel, one worker per bundle identifier) or every installed user-facing application, and the files and
// folders under the rule roots (walked one root after the other). A scan never fails: problems become at most
// 100 issues. The calls block; callers run them off the main thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/IconTargetClassifier.h"
#include "rulemodel/RuleModel.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::rules {

struct RuleScanIssue {
  UUID id;
  std::optional<UUID> rootID;
  std::optional<std::string> path;
  std::optional<std::string> applicationBundleIdentifier;
  std::string message;
  bool operator==(const RuleScanIssue&) const = default;
};

struct RuleScanResult {
  std::vector<RuleTarget> targets;
  std::vector<RuleScanIssue> issues;
};

struct RuleScanRequirements {
  std::optional<std::set<std::string>> applicationBundleIdentifiers;  // absent: every installed application
  bool includesFiles = false;
  bool includesFolders = false;
  // A present, empty identifier set and both flags false.
  static RuleScanRequirements empty() { return {std::set<std::string>{}, false, false}; }
};

// A list of targets a scan collected, as its order is read: count targets, the i-th reached through at.
struct ScannedTargetList {
  std::size_t count;
  std::function<const RuleTarget&(std::uint32_t)> at;
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const RuleTarget& operator[](std::size_t i) const { return at(static_cast<std::uint32_t>(i)); }
};

class IconRuleTargetScanning {
 public:
  virtual ~IconRuleTargetScanning() = default;
  virtual RuleScanResult scanTargets(const std::vector<RuleRoot>& roots, const RuleScanRequirements& requirements) const = 0;
  virtual RuleScanResult resolveInstalledApplications(const std::set<std::string>& bundleIdentifiers) const = 0;
};

class LocalIconTargetScanner final : public IconRuleTargetScanning {
 public:
  // Resolves a root's bookmark to a path and whether the bookmark is stale; throws on failure.
  using BookmarkResolver = std::function<std::pair<std::string, bool>(const platform::Bytes& bookmark)>;

  IconTargetClassifier classifier;
  std::string homeDirectory;
  int maximumIssues = 100;
  // The folders listed, in this order, when every installed application is wanted.
  std::vector<std::string> discoveryFolders;
  // The stand-in bookmark format holds the folder's absolute path as UTF-8 and is never stale.
  BookmarkResolver bookmarkResolver;

  static LocalIconTargetScanner standard(const platform::Paths& paths);

  RuleScanResult scanTargets(const std::vector<RuleRoot>& roots, const RuleScanRequirements& requirements) const override;
  RuleScanResult resolveInstalledApplications(const std::set<std::string>& bundleIdentifiers) const override;

  std::vector<RuleTarget> discoverInstalledApplications() const;
  RuleScanResult scanRoots(const std::vector<RuleRoot>& roots, bool includesFiles, bool includesFolders,
                           const std::vector<RuleTarget>& seedTargets, std::vector<RuleScanIssue> seedIssues) const;

  static bool isWithinRoot(const std::string& path, const std::string& rootPath);

 private:
  friend struct LocalIconTargetScannerTestAccess;
  // The number of targets the last scan of roots found beside its seeds: the next scan reserves room for
  // about as many, so that its list is written once instead of moved whenever it outgrows its room. Only
  // a guess: any count is handled. Copies start from the value of the original.
  class TargetCountHint {
   public:
    TargetCountHint() = default;
    TargetCountHint(const TargetCountHint& other) : count_(other.count_.load(std::memory_order_relaxed)) {}
    TargetCountHint& operator=(const TargetCountHint& other) {
      count_.store(other.count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    std::size_t expected() const {
      const std::size_t count = count_.load(std::memory_order_relaxed);
      return count == 0 ? 0 : count + count / 64 + 64;
    }
    void remember(std::size_t count) const { count_.store(count, std::memory_order_relaxed); }

   private:
    mutable std::atomic<std::size_t> count_{0};
  };
  TargetCountHint targetCountHint_;

  // The order of the last list of targets found under roots, kept by path, so that the next scan collates only
  // the paths that list did not hold (LocalIconTargetScanner.cpp). Taken by one scan at a time, without waiting:
  // a scan that finds it taken orders its list in full. Copies start without one.
  class ListOrderMemo {
   public:
    struct State;
    ListOrderMemo();
    ListOrderMemo(const ListOrderMemo&);
    ListOrderMemo& operator=(const ListOrderMemo&);
    ~ListOrderMemo();
    // Taken by one scan at a time, without waiting for another scan: the lock does not own the mutex when another
    // scan holds it. Taking it waits for the order the last scan kept in the background (keepInBackground).
    std::unique_lock<std::mutex> take() const;
    // With the memo taken: the place of path in the last list, or -1; how many paths it held.
    std::int64_t place(std::string_view path, const std::unique_lock<std::mutex>& taken) const;
    std::size_t count(const std::unique_lock<std::mutex>& taken) const;
    // The positions of list in list order (RuleTarget::isOrderedBefore); keep then makes the memo hold that
    // order, unless it is the memo's own (it holds none in between).
    // With the memo taken by the caller, or not taken at all (another scan holds it): the list is then
    // ordered in full. same: the caller knows the list to hold the memo's paths path for path, in its order
    // (each target put at the place its path was found at, with the memo taken all along), which then need
    // not be compared again. inFull, when given, orders the list in full as ruleTargetListOrder would (from keys
    // made beforehand), setting its argument as ruleTargetListOrder sets identityDecided.
    std::vector<std::uint32_t> order(const ScannedTargetList& list, std::unique_lock<std::mutex>& taken,
                                     bool same = false,
                                     const std::function<std::vector<std::uint32_t>(bool*)>& inFull = {}) const;

    // With the memo taken: whether the last call of order made an order to keep, and keeping it, from the count
    // paths of the list in that order (the k-th pathAt(k)). Until then the memo holds no order (an order made
    // while another scan held the memo is not kept).
    bool keeps(const std::unique_lock<std::mutex>& taken) const;
    void keep(std::size_t count, const std::function<std::string_view(std::uint32_t)>& pathAt,
              const std::unique_lock<std::mutex>& taken) const;
    // keep, on a thread of its own that outlives the scan (pathAt, which owns what it reads, goes with it): the
    // memo holds the order once the next scan takes it.
    void keepInBackground(std::size_t count, std::function<std::string_view(std::uint32_t)> pathAt,
                          const std::unique_lock<std::mutex>& taken) const;

   private:
    // The memo of the order of count paths (pathAt(k): the k-th), with its collation; null when it cannot be made.
    static std::unique_ptr<State> made(std::size_t count, const std::function<std::string_view(std::uint32_t)>& pathAt,
                                       std::string collation);

    mutable std::mutex mutex_;
    mutable std::unique_ptr<State> state_;
    mutable std::optional<std::string> pending_;  // the collation of the order to keep
    // Making the order kept in the background, and what it made (read once the thread is joined).
    mutable std::thread keeping_;
    mutable std::unique_ptr<State> made_;
  };
  ListOrderMemo listOrder_;
};

}  // namespace quillet::rules
