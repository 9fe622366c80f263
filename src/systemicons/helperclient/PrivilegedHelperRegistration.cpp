// Fingerprints of the packaged daemon and its registration with the service manager.
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "contract/CodeSigningIdentity.h"
#include "contract/HelperFingerprint.h"
#include "platform/MainBundle.h"
#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;

namespace {

// Throws when the file cannot be opened, so a caller never takes a missing file for an empty one.
// The stream need not set errno, so ENOENT stands in when it is zero and the error always carries
// a code.
std::string readWholeFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw platform::ErrorException(platform::posixFileError(path.string(), errno ? errno : ENOENT));
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string errorDescription(const std::exception& failure) { return failure.what(); }

}  // namespace

// Throws if the plist cannot be read or the helper's identity does not validate;
// packagedHelperFingerprints turns that into a retry or an empty result. Both digests cover the
// resolved bundle path, so the same helper in another folder gets different fingerprints.
HelperFingerprints PrivilegedHelperManager::computeHelperFingerprints() const {
  const std::string plist = readWholeFile(environment_.launchDaemonPlist());
  const auto identity = contract::validateHelperIdentity(*environment_.codeSigning, environment_.helperExecutable());
  const std::string bundlePath = resolvedStandardizedPath(environment_.bundleURL);
  HelperFingerprints fingerprints;
  // These values are kept in the defaults and later compared as text. Changing the prefix, the
  // fields or their order makes every stored fingerprint unrecognised, and ensureRegistered then
  // replaces a working registration.
  fingerprints.current = "v4:" + fingerprintDigest({"v4", bundlePath, plist, identity.signedVersion,
                                                    identity.designatedRequirement,
                                                    std::to_string(contract::helperProtocolVersion),
                                                    identity.codeDirectoryDigest});
  // Leaves out the protocol version and the code directory digest. A helper that differs only in
  // those has a new current fingerprint but the same legacy one. It is only compared with stored
  // values here, not stored itself.
  fingerprints.legacy =
      "v2:" + fingerprintDigest({"v2", bundlePath, plist, identity.signedVersion, identity.designatedRequirement});
  fingerprints.helperBundleVersion = identity.signedVersion;
  return fingerprints;
}

// Tries twice with a 0.15 second pause, but only once on the main thread, which therefore never
// sleeps here. Failures are logged and end as an empty result, not as an exception.
std::optional<HelperFingerprints> PrivilegedHelperManager::packagedHelperFingerprints() const {
  for (long attempt = 1;; ++attempt) {
    try {
      return computeHelperFingerprints();
    } catch (const std::exception& failure) {
      environment_.iconsLog.error("Fingerprinting the packaged helper failed (attempt {}): {}",
                                  {platform::pub(attempt), platform::pub(errorDescription(failure))});
      if (attempt == 2 || environment_.mainThread->isMainThread()) return std::nullopt;
      environment_.clock->sleep(0.15);
    }
  }
}

// Goes through the memo so that the files and the signature need not be read on each call. A
// failed computation is an empty std::any, for which the pointer form of any_cast gives null
// instead of throwing.
std::optional<HelperFingerprints> PrivilegedHelperManager::fingerprints() {
  std::any value = helperDerivedMemo_.value("fingerprints", derivedMemoKey(), [this]() -> std::any {
    auto computed = packagedHelperFingerprints();
    if (!computed) return {};
    return *computed;
  });
  if (const auto* found = std::any_cast<HelperFingerprints>(&value)) return *found;
  return std::nullopt;
}

std::optional<std::string> PrivilegedHelperManager::currentBootSession() const {
  return environment_.hostSystem->bootSession();
}

std::optional<std::string> PrivilegedHelperManager::defaultsText(const char* key) const {
  return environment_.defaults->string(key);
}

// Drops all five keys in one call, the legacy one included, so no part of an earlier registration
// can be matched against a later one.
void PrivilegedHelperManager::clearRegistrationState() {
  environment_.defaults->setValues({}, {registeredFingerprintKey, pendingFingerprintKey, awaitingApprovalFingerprintKey,
                                        activationBootSessionKey, legacyPendingBootSessionKey});
}

// Moves the stored state to pending and removes the registered fingerprint, so one fingerprint is
// not both pending and registered. While approval is awaited there is no activation session;
// otherwise the awaiting key goes and the current boot session is stored.
void PrivilegedHelperManager::recordPendingRegistration(const std::string& fingerprint, bool awaitingApproval) {
  platform::plist::Dictionary changes;
  std::vector<std::string> removals = {registeredFingerprintKey, legacyPendingBootSessionKey};
  changes.emplace(pendingFingerprintKey, platform::plist::Value(fingerprint));
  if (awaitingApproval) {
    changes.emplace(awaitingApprovalFingerprintKey, platform::plist::Value(fingerprint));
    removals.push_back(activationBootSessionKey);
  } else {
    removals.push_back(awaitingApprovalFingerprintKey);
    if (auto boot = currentBootSession()) {
      changes.emplace(activationBootSessionKey, platform::plist::Value(*boot));
    } else {
      // With no boot session to store, an old one must not remain, or it would be taken for the
      // session in which this fingerprint was activated. promotePendingActivation can fill the gap
      // later.
      removals.push_back(activationBootSessionKey);
    }
  }
  environment_.defaults->setValues(std::move(changes), removals);
}

// Ends the pending state: the fingerprint becomes the registered one and the other keys go in the
// same call. From then on shouldRecommendSystemRestart and verifiedHelperFingerprint find no
// pending value and answer false and empty.
void PrivilegedHelperManager::markVerified(const std::string& fingerprint) {
  platform::plist::Dictionary changes;
  changes.emplace(registeredFingerprintKey, platform::plist::Value(fingerprint));
  environment_.defaults->setValues(std::move(changes), {pendingFingerprintKey, awaitingApprovalFingerprintKey,
                                                        activationBootSessionKey, legacyPendingBootSessionKey});
}

// Notes the boot session in which a pending fingerprint was first seen as enabled. It does not
// read the service status itself, so callers must have established that the service is enabled.
void PrivilegedHelperManager::promotePendingActivation(const std::string& current,
                                                       const std::optional<std::string>& pending,
                                                       const std::optional<std::string>& registered) {
  const auto awaiting = defaultsText(awaitingApprovalFingerprintKey);
  const auto session = defaultsText(activationBootSessionKey);
  const auto boot = currentBootSession();
  // An unset optional equals no string, so a missing pending fingerprint also returns here.
  if (pending != current || registered == current || !boot) return;
  // A session already stored without an awaiting fingerprint is kept. With session A stored and
  // the Mac now in boot B, overwriting A would make shouldRecommendSystemRestart ask for a restart
  // that has already happened.
  if (!(awaiting == current || !session)) return;
  // New pair: no awaiting fingerprint, the current boot session as the activation session.
  if (!awaiting && session == boot) return;
  // For example, with awaiting equal to the current fingerprint, no session and boot B, the
  // awaiting key is removed and B is stored as the activation session.
  platform::plist::Dictionary changes;
  std::vector<std::string> removals;
  if (awaiting) removals.push_back(awaitingApprovalFingerprintKey);
  if (session != boot) changes.emplace(activationBootSessionKey, platform::plist::Value(*boot));
  environment_.defaults->setValues(std::move(changes), removals);
}

// Returns normally only when the service is enabled or a registration has just succeeded; every
// other outcome throws. The fingerprints come first because each branch needs the current one to
// record, compare or register.
void PrivilegedHelperManager::ensureRegistered() {
  validateInstallation();
  const auto prints = fingerprints();
  if (!prints) {
    throwPrivilegedHelperFailure(
        PrivilegedHelperFailure::enableFailed(platform::MainBundle::displayName() + " could not fingerprint the packaged helper."));
  }
  const std::string& c = prints->current;
  const auto r = defaultsText(registeredFingerprintKey);
  const auto p = defaultsText(pendingFingerprintKey);
  // Unset values match nothing. The legacy fingerprint counts only for a helper whose signed
  // version is "2"; with any other version a stored legacy value leads to a new registration.
  const bool recognised = r == c || p == c ||
                          (prints->helperBundleVersion == "2" && (r == prints->legacy || p == prints->legacy));
  const auto service = daemonService();
  // Without a service object this is false, so the caller is treated as one who may register.
  const bool callerMayNotRegister = service && !service->callerMayRegister();
  switch (serviceStatus()) {
    case daemon_status::notRegistered:
    case daemon_status::notFound:
      // Clearing comes first because registerWithRetries can throw before it records anything, and
      // stale keys would then outlive the registration they describe.
      clearRegistrationState();
      registerWithRetries(c);
      return;
    case daemon_status::enabled:
      if (recognised) {
        // When only the legacy fingerprint matched, this changes nothing, because the stored
        // pending value differs from c.
        promotePendingActivation(c, p, r);
      } else if (callerMayNotRegister) {
        // The administrator's registration: this user's settings learn it as registered now; the health check
        // of the first request confirms that the daemon it starts is the packaged one.
        recordPendingRegistration(c, false);
      } else {
        reregister(c);
      }
      return;
    case daemon_status::requiresApproval:
      // recognised was worked out before this write, so recording c does not suppress the
      // reregistration below. The record lets approvalState answer waiting for this fingerprint.
      recordPendingRegistration(c, true);
      if (!recognised && !callerMayNotRegister) reregister(c);
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::approvalRequired());
    default:
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::enableFailed("Unknown service status"));
  }
}

// Checks without registering anything. Any status but enabled is reported as approval required,
// including a helper that was not registered at all. A fresh memo saves the status query, and a
// failed fingerprint is tolerated here, unlike in ensureRegistered.
void PrivilegedHelperManager::checkEnabled() {
  validateInstallation();
  if (!enabledStatusMemo_.isFresh(environment_.clock->monotonicNow())) {
    const bool enabled = serviceStatus() == daemon_status::enabled;
    enabledStatusMemo_.record(enabled, environment_.clock->monotonicNow());
    if (!enabled) throwPrivilegedHelperFailure(PrivilegedHelperFailure::approvalRequired());
  }
  if (const auto prints = fingerprints()) {
    promotePendingActivation(prints->current, defaultsText(pendingFingerprintKey),
                             defaultsText(registeredFingerprintKey));
  }
}

// Makes up to five attempts, sleeping at most 7.5 seconds in all between them. Only errors from
// registering are handled here; those thrown by awaitRegisteredStatus pass straight to the caller.
void PrivilegedHelperManager::registerWithRetries(const std::string& fingerprint) {
  static constexpr double kDelays[] = {0, 0.5, 1, 2, 4};
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (kDelays[attempt] > 0) environment_.clock->sleep(kDelays[attempt]);
    try {
      registerOnMainThread();
    } catch (const platform::ErrorException& failure) {
      const platform::Error& e = failure.error();
      // Registering can fail although the service manager now lists the helper and waits for the
      // user, so the status is consulted along with the error.
      const int status = serviceStatus();
      if (status == daemon_status::requiresApproval || e.code == daemon_error::launchDeniedByUser) {
        recordPendingRegistration(fingerprint, true);
        throwPrivilegedHelperFailure(PrivilegedHelperFailure::approvalRequired());
      }
      // An existing, enabled registration is the wanted result, so it is recorded like a
      // successful one.
      if (e.code == daemon_error::alreadyRegistered && serviceStatus() == daemon_status::enabled) {
        awaitRegisteredStatus(fingerprint);
        return;
      }
      // Only this error is worth repeating, and only while the service is still unregistered. A
      // failure on the fourth attempt leads to the 4 second wait; on the fifth it is thrown.
      if (e.domain == kServiceManagementErrorDomain && e.code == daemon_error::operationFailed && attempt < 4) {
        const int fresh = serviceStatus();
        if (fresh == daemon_status::notRegistered || serviceStatus() == daemon_status::notFound) continue;
      }
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::enableFailed(e.description));
    }
    awaitRegisteredStatus(fingerprint);
    return;
  }
}

// The error is carried out in a local variable and thrown on the calling thread. The lambda
// captures that variable by reference, so the call must not return before the lambda has run.
void PrivilegedHelperManager::registerOnMainThread() {
  std::optional<platform::Error> error;
  environment_.mainThread->runOnMainThread([&] {
    const auto service = daemonService();
    if (!service) {
      error = platform::Error{kServiceManagementErrorDomain, 3, {}, "The helper service is unavailable."};
      return;
    }
    error = service->registerService();
  });
  if (error) throw platform::ErrorException(*error);
}

// Polls every 0.1 seconds, since a successful registration may not show in the status at once. The
// status is read at least once even with a zero timeout. Enabled is recorded as pending, because
// only markVerified makes a fingerprint the registered one.
void PrivilegedHelperManager::awaitRegisteredStatus(const std::string& fingerprint) {
  const double deadline = environment_.clock->wallNow() + environment_.registrationTimeout;
  for (;;) {
    const int status = serviceStatus();
    if (status == daemon_status::enabled) {
      recordPendingRegistration(fingerprint, false);
      return;
    }
    if (status == daemon_status::requiresApproval) {
      recordPendingRegistration(fingerprint, true);
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::approvalRequired());
    }
    environment_.clock->sleep(0.1);
    if (environment_.clock->wallNow() > deadline) {
      throwPrivilegedHelperFailure(
          PrivilegedHelperFailure::enableFailed("macOS registered the helper but did not publish its status."));
    }
  }
}

// Replaces the existing registration: unregister, wait until the removal shows, then register. The
// state is cleared first, so if a later step throws, no old fingerprint is recognised and the next
// ensureRegistered tries again.
void PrivilegedHelperManager::reregister(const std::string& fingerprint) {
  clearRegistrationState();
  struct Box {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<platform::Error> error;
  };
  // Shared with the callback, which may arrive after the wait below has timed out and this method
  // has been left.
  auto box = std::make_shared<Box>();
  const auto service = daemonService();
  if (service) {
    service->unregister([box](std::optional<platform::Error> error) {
      std::lock_guard lock(box->mutex);
      // Only the first completion counts; a later one must not replace its error.
      if (box->done) return;
      box->done = true;
      box->error = std::move(error);
      box->changed.notify_all();
    });
  }
  {
    std::unique_lock lock(box->mutex);
    const auto limit = std::chrono::duration<double>(environment_.unregistrationTimeout);
    // The predicate covers a callback that ran before the wait began as well as spurious wakeups.
    if (!box->changed.wait_for(lock, limit, [&] { return box->done; })) {
      lock.unlock();
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::enableFailed(
          "Timed out while updating " + platform::MainBundle::displayName() + " Helper."));
    }
    // A job that was not found leaves nothing to remove, so it counts as success.
    if (box->error && box->error->code != daemon_error::jobNotFound) {
      const std::string description = box->error->description;
      lock.unlock();
      throwPrivilegedHelperFailure(PrivilegedHelperFailure::enableFailed(description));
    }
  }
  waitForUnregistration();
  registerWithRetries(fingerprint);
}

// Asks for two removed reads in a row, 0.25 seconds apart, so one passing value is not enough.
// Reads of notFound, enabled, notRegistered, notFound give counts of 1, 0, 1, 2 and return at the
// fourth.
void PrivilegedHelperManager::waitForUnregistration() {
  environment_.clock->sleep(environment_.unregistrationSettleDelay);
  const double deadline = environment_.clock->wallNow() + environment_.unregistrationTimeout;
  int removedReads = 0;
  for (;;) {
    const int status = serviceStatus();
    const bool removed = status == daemon_status::notRegistered || status == daemon_status::notFound;
    removedReads = removed ? removedReads + 1 : 0;
    if (removedReads >= 2) return;
    environment_.clock->sleep(0.25);
    if (environment_.clock->wallNow() > deadline) {
      throwPrivilegedHelperFailure(
          PrivilegedHelperFailure::enableFailed("macOS did not finish removing the previous helper registration."));
    }
  }
}

std::optional<std::string> PrivilegedHelperManager::currentFingerprint() {
  const auto prints = fingerprints();
  if (!prints) return std::nullopt;
  return prints->current;
}

// True only on macOS 13, when the packaged helper is enabled but still pending and was activated
// in the current boot session. After a restart the stored session no longer matches, so the advice
// ends by itself. Missing values give false.
bool PrivilegedHelperManager::shouldRecommendSystemRestart() {
  if (environment_.operatingSystemMajorVersion != 13) return false;
  if (serviceStatus() != daemon_status::enabled) return false;
  const auto prints = fingerprints();
  if (!prints) return false;
  const auto pending = defaultsText(pendingFingerprintKey);
  if (pending != prints->current) return false;
  if (defaultsText(registeredFingerprintKey) == prints->current) return false;
  const auto activation = defaultsText(activationBootSessionKey);
  if (!activation) return false;
  const auto boot = currentBootSession();
  return boot && *boot == *activation;
}

// Hands over the pending fingerprint if it equals that of the packaged helper; a fingerprint
// already passed to markVerified is no longer pending and gives an empty result. The queued work
// holds the manager weakly, and completion is still called if the manager has gone.
void PrivilegedHelperManager::verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) {
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  approvalQueue_.async([weak, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    if (!self->isApplicationAtInstallLocation()) return completion(std::nullopt);
    const auto pending = self->defaultsText(pendingFingerprintKey);
    if (!pending) return completion(std::nullopt);
    const auto prints = self->fingerprints();
    if (!prints || *pending != prints->current) return completion(std::nullopt);
    completion(pending);
  });
}

// The token is a fingerprint, so one obtained before the helper changed no longer matches and
// gives none. Completion runs on the approval queue, once on each path.
void PrivilegedHelperManager::approvalState(std::string token,
                                            std::function<void(PrivilegedHelperApprovalState)> completion) {
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  approvalQueue_.async([weak, token = std::move(token), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self || !self->isApplicationAtInstallLocation()) return completion(PrivilegedHelperApprovalState::none);
    const int status = self->serviceStatus();
    const auto prints = self->fingerprints();
    const auto pending = self->defaultsText(pendingFingerprintKey);
    const auto registered = self->defaultsText(registeredFingerprintKey);
    // isHelperEnabled is asked only if the service manager already reports enabled. If it then
    // says no, the result is none, not waiting.
    const bool enabled = status == daemon_status::enabled && self->isHelperEnabled();
    if (!prints || token != prints->current) return completion(PrivilegedHelperApprovalState::none);
    if (pending == token || registered == token) {
      if (status == daemon_status::enabled && enabled) return completion(PrivilegedHelperApprovalState::ready);
      if (status == daemon_status::requiresApproval) return completion(PrivilegedHelperApprovalState::waiting);
    }
    completion(PrivilegedHelperApprovalState::none);
  });
}

}  // namespace quillet::systemicons
