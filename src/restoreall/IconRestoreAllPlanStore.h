#pragma once
// The durable store of the Restore All recovery plan: a private directory (0700) holding the primary
// "restore-all-v1.json", its backup "restore-all-v1.backup.json" (written first) and the lock file
// "restore-all-v1.lock" (0600, never removed). Every operation reads the files afresh under an exclusive flock
// of the lock file, so any number of stores on one directory, in any threads or processes, exclude each other;
// sequences of operations are guarded by the plan's revision instead. The flock is waited for at most
// lockWaitBound (then library::LockWaitExpired, naming the lock, which a later try may pass); a lock file that
// is not a regular single-link file of the user is moved aside and made anew.
//
// Holds no mutable state; callable from any thread. Nothing is logged here: callers show or log the errors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/DurableFiles.h"
#include "platform/Error.h"
#include "restoreall/IconRestoreAllPlan.h"

namespace quillet::restoreall {

inline constexpr const char* kPlanStoreErrorDomain = "orvex.Quillet.RestoreAll.PlanStore";

class IconRestoreAllPlanStore final {
 public:
  // The store's own failures, carried as error objects of kPlanStoreErrorDomain with the case as code; what()
  // and errorDescription() give the user-facing text. Failures of the durable file primitives
  // (library::PersistenceError, the POSIX file errors as platform::ErrorException) pass through unchanged.
  class StoreError final : public platform::ErrorException {
   public:
    enum class Kind { unsupportedSchema = 1, staleRevision, invalidPlan, planTooLarge, revisionExhausted };
    // "The saved Restore All recovery plan uses unsupported schema <n>."
    static StoreError unsupportedSchema(std::int64_t schemaVersion);
    // "Restore All changed in another window (current <current>, expected <expected>)."
    static StoreError staleRevision(std::uint64_t current, std::uint64_t expected);
    // "The saved Restore All recovery plan is damaged."
    static StoreError invalidPlan();
    // "The saved Restore All recovery plan exceeds its safety limit."
    static StoreError planTooLarge();
    // "The saved Restore All revision is exhausted."
    static StoreError revisionExhausted();

    Kind kind() const { return kind_; }
    std::int64_t schemaVersion() const { return schemaVersion_; }
    std::uint64_t currentRevision() const { return current_; }
    std::uint64_t expectedRevision() const { return expected_; }
    std::string errorDescription() const { return error().description; }

   private:
    StoreError(Kind kind, std::string description);
    Kind kind_;
    std::int64_t schemaVersion_ = 0;
    std::uint64_t current_ = 0;
    std::uint64_t expected_ = 0;
  };

  explicit IconRestoreAllPlanStore(std::filesystem::path directoryURL,
                                   std::chrono::milliseconds lockWaitBound = library::kStoreLockWaitBound);

  const std::filesystem::path directoryURL;
  // How long an operation waits for another holder of the lock.
  const std::chrono::milliseconds lockWaitBound;
  static constexpr const char* primaryFilename = "restore-all-v1.json";
  static constexpr const char* backupFilename = "restore-all-v1.backup.json";
  static constexpr const char* lockFilename = "restore-all-v1.lock";
  static constexpr std::int64_t maximumPlanBytes = kMaximumPlanBytes;
  static constexpr std::size_t maximumTargetCount = kMaximumTargetCount;
  static constexpr std::size_t maximumPathBytes = kMaximumPathBytes;

  // The newest valid plan (highest revision, the primary on a tie), or none when no plan file exists. A plan
  // chosen from the backup is first copied, byte for byte, over the primary. Throws StoreError (invalidPlan
  // when a plan file exists but none is valid, planTooLarge, unsupportedSchema) and the file errors.
  std::optional<IconRestoreAllPlan> loadPlan() const;

  // Starts a new operation: new operation ID, created now, helper audit required, the targets normalised,
  // revision one above the current plan's (1 without one). Replaces any current plan. Returns the plan as
  // decoded back from what was written.
  IconRestoreAllPlan createPlan(std::vector<IconRestoreAllDirectTarget> directTargets) const;

  // Overwrites the current plan when its revision (0 without one) is expectedRevision; the written plan has
  // revision expectedRevision + 1, schema 1 and normalised targets and keeps the given operation ID, creation
  // time and audit flag. Throws staleRevision otherwise. Returns the plan as decoded back from what was written.
  // The plan is taken as the caller's own: a caller that no longer needs its plan moves it in, one that keeps it
  // (or passes a plan another thread may replace) copies it at the call.
  IconRestoreAllPlan savePlan(IconRestoreAllPlan plan, std::uint64_t expectedRevision) const;

  // Takes the target at `position` out of `plan` and saves it: what savePlan of the plan without that target,
  // expecting plan.revision, does, with `plan` becoming the plan as written, changed in place. `plan` is the plan
  // as this store last returned it (its targets as they came; a plan that differs from the stored one in its
  // operation, creation time, target count or that target is saved whole through savePlan). While the removal
  // journal has room, neither the plan nor the stored one is copied, compared or encoded whole. Throws what
  // savePlan throws (std::out_of_range for a position past the targets); `plan` is then unchanged.
  void removeDirectTarget(IconRestoreAllPlan& plan, std::size_t position) const;

  // Removes both plan files, the one holding the current plan last, so a clear cut short leaves that plan or
  // nothing (the lock file stays). With a value, first checks that the current revision (0 without a plan)
  // equals it. An unreadable plan makes it fail as loadPlan would.
  void clearPlan(std::optional<std::uint64_t> expectedRevision = std::nullopt) const;
};

}  // namespace quillet::restoreall
