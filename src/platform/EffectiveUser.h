#pragma once
// The process's effective user id, asked of the system once per process instead of at every check of a file's
// owner. Nothing in the product changes its effective user after it starts (the helper daemon runs as root
// throughout); a forked child, which may change its user before it does anything else, asks again.
#include <sys/types.h>

namespace quillet::platform {

uid_t effectiveUserId();

}  // namespace quillet::platform
