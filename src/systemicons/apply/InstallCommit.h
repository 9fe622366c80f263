#pragma once
// The end of an application icon apply: the daemon's install reply. A success is committed (the staged pending
// override becomes the saved record), recorded in the verified-install ledger when IconServices was not reset
// meanwhile, the bundle operation ends and the Dock and desktop are refreshed before the completion runs. A
// failure is retried once (busy daemon lock, missing entries), answered by restoring an older generation's
// daemon transaction and reinstalling, handed to the helper approval wait, abandoned, or reported as it is.
// Every function here runs on the system-icons queue.
#include <optional>
#include <string>

#include "platform/Error.h"
#include "systemicons/apply/FinderPreMaskInstall.h"

namespace quillet::systemicons::SystemIconService {

// The reply handler of every install request of an apply.
void handleApplicationInstallReply(InstallReplyContext context);

// Sets the ledger entry (the committed record's asset, the generation, the epoch) when the epoch read when the
// operation began equals the current one and the saved record is active; otherwise removes the entry.
void recordVerifiedInstall(const SystemIconApplyServices& services, const std::string& bundleIdentifier,
                           const std::string& targetGenerationIdentifier);

// Ends the bundle operation, then delivers the outcome after the refresh: through the request's refresh batch
// (at once) or the desktop refresh coordinator (after its refresh); at once for an empty bundle identifier.
void finishApplyWithRefresh(const SystemIconApplyStepRequest& request, std::optional<platform::Error> outcome);

// After the previous-generation restore (moves to the system-icons queue first).
void continueAfterPriorGenerationRestore(bool restored, InstallReplyContext context);

}  // namespace quillet::systemicons::SystemIconService
