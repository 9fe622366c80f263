#pragma once
// In-process fault injection for the engine's durable file operations, in the manner of a fault-injection
// environment: the test executable interposes openat (creating), renameat, renameat2, unlinkat, mkdirat and
// fsync. While tracking, every such call is a numbered point; the point chosen by the test can fail (EIO, the
// process goes on) or "crash" (this and every later durable call fails, as if the process had died there).
// After a crash, dropUnsyncedState() undoes what a power loss may undo: file data not fsynced is truncated,
// and every directory change (create, mkdir, rename, exchange, unlink) whose directories were not all fsynced
// afterwards is reverted, newest first. Outside tracking the calls pass straight to the kernel.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillet::helper::test::faults {

enum class PointKind { publish, rename, unlink, fsync, mkdir };
enum class Action { none, fail, crash };

const char* pointKindName(PointKind kind);

struct Point {
  PointKind kind;
  std::string name;  // the file name the call names (empty for fsync)
};

// Starts tracking with a stash directory on the same filesystem (where unlinked and replaced files are kept
// for the undo). Point numbers start at 1.
void beginTracking(const std::string& stashDirectory);
// Chooses the point at which the action happens (0: none).
void arm(std::int64_t point, Action action);
// Runs before every tracked call (after it is counted, before it is performed or refused).
void setObserver(std::function<void(std::int64_t number, const Point& point)> observer);
// True once a crash point has been reached.
bool crashed();
// Points seen so far.
std::int64_t pointCount();
const std::vector<Point>& points();
// Reverts what a crash would lose (see above). Only meaningful after a crash.
void dropUnsyncedState();
// Stops tracking and forgets all state (closes the descriptors it kept).
void endTracking();

}  // namespace quillet::helper::test::faults
