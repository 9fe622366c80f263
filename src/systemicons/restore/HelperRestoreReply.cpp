/*
 * Answers the daemon's legacy refusal with one new restore request built from a fresh rendering of
 * the saved icon. Control passes from the service queue, which checks the marker and generation
 * and reads the icon, to the bridge queue, which renders between writing and removing the marker,
 * and back to the service queue, which checks the generation again before the request. One shared
 * context carries the request's values through these hops. A failure at any stage goes to the
 * continuation as an error and ends the attempt.
 */
#include "systemicons/restore/HelperRestoreReply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "library/DurableFiles.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// The saved icon's bytes: a regular file reached without following a link and without blocking on a special
// file; its size is checked against the bound before anything is allocated, and a file that grows while it is
// read is refused as too large too.
platform::Bytes readSavedIconSource(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throwPosixFileError(path, errno);
  library::DirectoryDescriptor file(fd);  // any descriptor: closed on every path
  struct stat status {};
  // The type and size are taken from the open descriptor, not from the path, so they describe the
  // very file that is read below even if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) platform::throwPosixFileError(path, errno);
  if (!S_ISREG(status.st_mode)) platform::throwPosixFileError(path, EINVAL);
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaximumSavedIconSourceBytes) {
    SystemIconService::throwError(kSavedIconSourceTooLargeMessage);
  }
  // One spare byte lets the loop notice growth past the bound. A file of exactly 16777216 bytes
  // gets a buffer of 16777217; if a byte is added before the read ends, `filled` reaches 16777217
  // and the check after the loop refuses it.
  platform::Bytes bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(path, errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaximumSavedIconSourceBytes) SystemIconService::throwError(kSavedIconSourceTooLargeMessage);
  // Cuts off the spare byte, and more if the file shrank after its size was taken.
  bytes.resize(filled);
  return bytes;
}

// Values of one attempt, kept alive by the closures that hold it. The stages follow one another,
// each queued by the one before, so `version` can be set on the service queue and read on the
// bridge queue without a lock.
struct AttemptContext {
  HelperRestoreReplyEnvironment environment;
  std::function<void(RestoreResult)> continuation;
  std::string bundleIdentifier;
  bool isExplicit = false;
  std::string requestApplicationURL;
  std::string expectedGeneration;
  PrivilegedHelperRegistrationPolicy policy;
  std::string version;
};

void finishAfterRendering(std::shared_ptr<AttemptContext> context, const std::string& applicationURL,
                          std::variant<StoreUnitEntries, platform::Error> rendered) {
  const auto& env = context->environment;
  if (auto* error = std::get_if<platform::Error>(&rendered)) {
    context->continuation(*error);
    return;
  }
  try {
    // The application may have been replaced while the bridge queue was rendering. Entries
    // rendered for the old generation must not be sent then, so the generation is read again just
    // before the request.
    if (env.generations->generationIdentifier(applicationURL, context->bundleIdentifier) !=
        context->expectedGeneration) {
      context->continuation(SystemIconService::targetApplicationChangedError(env.applicationDisplayName));
      return;
    }
  } catch (const std::exception& error) {
    context->continuation(SystemIconService::errorObject(error));
    return;
  }
  env.helper->restoreExpectedEntries(
      context->bundleIdentifier, context->expectedGeneration, std::get<StoreUnitEntries>(rendered), context->policy,
      [context](RestoreResult reply) {
        // This reply goes straight to the continuation and not through handleHelperRestoreReply,
        // so a second legacy refusal is reported and does not start another attempt.
        context->environment.serviceQueue->async([context, reply] { context->continuation(reply); });
      });
}

void renderOnBridgeQueue(std::shared_ptr<AttemptContext> context, std::string applicationURL, platform::Bytes image) {
  const auto& env = context->environment;
  std::variant<StoreUnitEntries, platform::Error> rendered;
  try {
    // The marker has to be stored before rendering starts: if the process dies in the renderer, it
    // stays behind and stops the next automatic attempt. When it cannot be stored, nothing is
    // rendered.
    env.markerStore->recordInterruptedAttempt(context->bundleIdentifier, context->version);
  } catch (const std::exception& error) {
    rendered = SystemIconService::errorObject(error);
    env.serviceQueue->async([context, applicationURL, rendered] { finishAfterRendering(context, applicationURL, rendered); });
    return;
  }
  try {
    rendered = env.renderer->renderApplicationStoreUnits(image, applicationURL, context->bundleIdentifier);
  } catch (const std::exception& error) {
    // No return here: the process survived the failed rendering, so the marker must still be
    // removed below.
    rendered = SystemIconService::errorObject(error);
  }
  try {
    env.markerStore->removeMarker(context->bundleIdentifier);
  } catch (const std::exception& error) {
    // A marker that cannot be removed turns even a good rendering into an error, and the daemon is
    // not asked.
    rendered = SystemIconService::errorObject(error);
  }
  env.serviceQueue->async([context, applicationURL, rendered = std::move(rendered)] {
    finishAfterRendering(context, applicationURL, rendered);
  });
}

void runAutomaticAttempt(std::shared_ptr<AttemptContext> context) {
  const auto& env = context->environment;
  const std::string& bundle = context->bundleIdentifier;
  context->version = env.systemVersion->operatingSystemVersion();
  const auto marked = env.markerStore->markedOperatingSystemVersion(bundle);
  // Decided before the saved icon is read or anything is rendered, so a skipped attempt leaves the
  // marker and the saved data as they were.
  if (!SystemIconService::reapplyMarkerBelongsToOtherSystemVersion(marked, context->version, context->isExplicit)) {
    context->continuation(SystemIconService::makeError(env.applicationDisplayName + kSkippedAutomaticLegacyRestoreSuffix));
    return;
  }
  // Captures by reference, so it may be called only within this function and must not be handed to
  // a queue.
  const auto unverified = [&](const platform::Error& cause) {
    context->continuation(
        SystemIconService::makeError(env.applicationDisplayName + kUnverifiedSavedIconSourceInfix + cause.description));
  };
  std::string applicationURL;
  platform::Bytes image;
  try {
    // The application path saved with the override takes precedence; the path from the request is
    // used only when none was saved. The generation check and the rendering then use the same
    // path.
    applicationURL =
        env.overrides->overrideStore().savedApplicationURL(bundle).value_or(context->requestApplicationURL);
    if (env.generations->generationIdentifier(applicationURL, bundle) != context->expectedGeneration) {
      unverified(SystemIconService::targetApplicationChangedError(env.applicationDisplayName));
      return;
    }
    const auto imageURL = env.overrides->overrideStore().savedOverrideImageURL(bundle);
    if (!imageURL) {
      unverified(SystemIconService::makeError(kSavedApplicationUnavailableMessage));
      return;
    }
    image = readSavedIconSource(imageURL->string());
  } catch (const std::exception& error) {
    unverified(SystemIconService::errorObject(error));
    return;
  }
  // The image can be megabytes in size, so it is moved into the closure and on into the rendering;
  // `mutable` is what allows the second move.
  env.bridgeQueue->async([context, applicationURL, image = std::move(image)]() mutable {
    renderOnBridgeQueue(context, std::move(applicationURL), std::move(image));
  });
}

}  // namespace

namespace SystemIconService {

bool isLegacyRestoreRefusal(const platform::Error& error) {
  return error.domain == kIconCacheStoreErrorDomain && error.code == kLegacyTransactionNeedsExactEntriesCode;
}

void handleHelperRestoreReply(const HelperRestoreReplyEnvironment& environment, RestoreResult reply,
                              std::function<void(RestoreResult)> continuation, const std::string& bundleIdentifier,
                              bool isExplicit, const std::string& applicationURL,
                              const std::string& expectedTargetGenerationIdentifier,
                              PrivilegedHelperRegistrationPolicy policy) {
  // The context copies the arguments because the queued closure runs after this call may have
  // returned, when the caller's references may no longer be valid.
  auto context = std::make_shared<AttemptContext>();
  context->environment = environment;
  context->continuation = std::move(continuation);
  context->bundleIdentifier = bundleIdentifier;
  context->isExplicit = isExplicit;
  context->requestApplicationURL = applicationURL;
  context->expectedGeneration = expectedTargetGenerationIdentifier;
  context->policy = policy;
  environment.serviceQueue->async([context, reply = std::move(reply)] {
    if (!reply || !isLegacyRestoreRefusal(*reply)) {
      context->continuation(reply);
      return;
    }
    runAutomaticAttempt(context);
  });
}


}  // namespace SystemIconService

}  // namespace quillet::systemicons
