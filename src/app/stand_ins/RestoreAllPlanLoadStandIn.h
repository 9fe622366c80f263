#pragma once
// Stands in for the Restore All plan store's load as the start-up replay uses it: it only tells whether a plan
// is saved. The plan directory is opened as a private directory, the lock file's name is checked and its
// exclusive lock is held while the primary and then the backup file are looked for.
#include "app/stand_ins/RestoreAllStandIn.h"

namespace quillet::app::stand_ins {

enum class RestoreAllPlanPresence { absent, present };

// Throws the durable file errors when the directory or the lock file cannot be opened or locked or the lock
// file's name is unsafe, and a read error when a present plan is over its limit or is not a JSON object.
RestoreAllPlanPresence loadRestoreAllPlanPresence(const IconRestoreAllPlanStore& store);

}  // namespace quillet::app::stand_ins
