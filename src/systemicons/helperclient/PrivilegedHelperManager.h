#pragma once
// The application's one client of the privileged daemon: whether the daemon may be used (install location,
// packaged daemon, code signatures), its fingerprints and registration with the service manager, and every
// request to it, one at a time in the whole process, over a fresh code-signed connection per attempt.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/CodeSigning.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "systemicons/helperclient/HelperDaemonService.h"
#include "systemicons/helperclient/HelperRoles.h"
#include "systemicons/helperclient/HelperXpcConnection.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"
#include "systemicons/helperclient/PrivilegedHelperRequestTiming.h"

namespace quillet::systemicons {

class PrivilegedHelperInstallGroupCommit;
enum class QuilletApplicationFinderLayerMutationKind;
struct ApplicationFinderLayerMutationEnvironment;

enum class SetupGuideHelperStatus { notRegistered, enabled, requiresApproval, notFound };
enum class PrivilegedHelperRegistrationPolicy { registerIfNeeded, requireEnabled };
enum class PrivilegedHelperApprovalState { none, waiting, ready };

struct HelperFingerprints {
  std::string current;  // "v4:" + 64 lower-case hexadecimal digits
  std::string legacy;   // "v2:" + 64 lower-case hexadecimal digits
  std::string helperBundleVersion;
  bool operator==(const HelperFingerprints&) const = default;
};

// Digest of a list of items: SHA-256 over each item's byte length (unsigned 64-bit big-endian) and bytes.
std::string fingerprintDigest(const std::vector<std::string>& items);

// Everything the manager reaches outside itself; the live form is built by live().
struct PrivilegedHelperEnvironment {
  std::filesystem::path bundleURL;              // the running application's bundle
  std::filesystem::path applicationExecutable;  // the bundle's executable as the bundle reports it
  std::filesystem::path installLocation;        // "/Applications/Quillet.app" as this machine maps it
  // The supported Applications folders as absolute component lists: the five macOS folders, then where this
  // machine keeps them (below the system root).
  std::vector<std::vector<std::string>> supportedApplicationFolders;
  std::shared_ptr<const platform::codesign::CodeSigning> codeSigning;
  std::shared_ptr<platform::UserDefaults> defaults;
  // The roles the manager reaches outside itself through (HelperRoles.h). Without a service manager there is no
  // daemon service (its status reads as not found); the other three default to the process's plain forms: the
  // monotonic clock for both clocks, the process's first thread as the main thread with the body run inline,
  // no boot session and no tool run.
  std::shared_ptr<HelperServiceManager> serviceManager;
  std::shared_ptr<HelperClock> clock;
  std::shared_ptr<MainThreadAccess> mainThread;
  std::shared_ptr<HelperHostSystem> hostSystem;
  int operatingSystemMajorVersion = 14;
  std::shared_ptr<const ApplicationFinderLayerMutationEnvironment> finderLayerEnvironment;

  double connectionTimeout = 30.0;
  double operationTimeout = 120.0;
  double reconnectDelay = 0.5;
  double registrationTimeout = 5.0;
  double unregistrationSettleDelay = 2.0;
  double unregistrationTimeout = 10.0;
  // The longest a request waits for the one before it; long enough for a whole request of the longest kind.
  double requestGateTimeout = 420.0;
  // The transport's own bound of one call, above every timeout of the request.
  double callTimeout = 180.0;

  platform::Logger iconsLog{"orvex.Quillet", "icons"};
  platform::Logger timingLog{"orvex.Quillet", "timing"};

  std::filesystem::path helperExecutable() const;
  std::filesystem::path launchDaemonPlist() const;
  std::filesystem::path codeResources() const;

  static PrivilegedHelperEnvironment live();
};

class PrivilegedHelperManager final : public std::enable_shared_from_this<PrivilegedHelperManager> {
 public:
  using Completion = std::function<void(std::optional<platform::Error>)>;
  using Reply = std::function<void(std::optional<platform::Error>)>;
  using Operation = std::function<void(HelperProxy proxy, Reply reply)>;

  // The process's one manager over the live environment, created on first use and never released.
  static PrivilegedHelperManager& shared();
  // A manager over another environment (tests).
  static std::shared_ptr<PrivilegedHelperManager> make(PrivilegedHelperEnvironment environment);
  ~PrivilegedHelperManager();
  PrivilegedHelperManager(const PrivilegedHelperManager&) = delete;
  PrivilegedHelperManager& operator=(const PrivilegedHelperManager&) = delete;

  const PrivilegedHelperEnvironment& environment() const { return environment_; }

  // ---- Installation check and code signatures ----
  static bool isApplicationAtInstallLocation(const std::filesystem::path& bundleURL,
                                             const std::filesystem::path& installURL);
  bool isApplicationAtInstallLocation() const;
  bool packagedHelperIsPresent() const;
  SetupGuideHelperStatus helperStatus();
  bool isHelperEnabled();
  // Throw platform::ErrorException with a PrivilegedHelperFailure error.
  void validateInstallation();
  void validateCodeSignatures();
  // The resolved application path inside a supported Applications folder, or "".
  std::string helperApplicationPath(const std::optional<std::filesystem::path>& applicationURL) const;

  // ---- Fingerprints and registration ----
  HelperFingerprints computeHelperFingerprints() const;  // throws
  std::optional<HelperFingerprints> packagedHelperFingerprints() const;
  std::optional<HelperFingerprints> fingerprints();  // through the derived memo
  std::optional<std::string> currentBootSession() const;
  void ensureRegistered();
  void checkEnabled();
  std::optional<std::string> currentFingerprint();
  void markVerified(const std::string& fingerprint);
  bool shouldRecommendSystemRestart();
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion);
  void approvalState(std::string token, std::function<void(PrivilegedHelperApprovalState)> completion);

  // ---- Requests ----
  // Runs on the preparation queue; returns at once. The completion runs once, on the request's state queue
  // (or the preparation queue when the request fails before it connects).
  void performRequest(std::shared_ptr<PrivilegedHelperRequestTiming> timing, PrivilegedHelperRegistrationPolicy policy,
                      Operation operation, Completion completion);

  // Preflight and conflicting icon daemons.
  void preflight(PrivilegedHelperRegistrationPolicy policy, Completion completion);
  void disableConflictingIconDaemons(
      PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<std::vector<std::string>>, std::optional<platform::Error>)> completion);
  void killIconServicesAgent(bool forced);

  // Batched install.
  PrivilegedHelperInstallGroupCommit& installGroupCommit() { return *installGroupCommit_; }
  void flushInstallGroupCommit();

  // Transaction operations.
  void inspectTransaction(
      const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>)>
          completion);
  void inventoryTransactions(
      PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<std::vector<contract::QuilletHelperTransactionInventoryItem>>,
                         std::optional<platform::Error>)>
          completion);
  void restoreIconCacheEntriesOnly(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                   PrivilegedHelperRegistrationPolicy policy, Completion completion);
  void restore(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
               const std::optional<std::filesystem::path>& applicationURL, PrivilegedHelperRegistrationPolicy policy,
               Completion completion);
  void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind kind,
                                             const std::filesystem::path& applicationURL,
                                             const std::string& bundleIdentifier,
                                             const std::string& targetGenerationIdentifier,
                                             PrivilegedHelperRegistrationPolicy policy, Completion completion);
  void restore(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
               const std::map<std::string, platform::Bytes>& expectedEntries,
               PrivilegedHelperRegistrationPolicy policy, Completion completion);
  void retireDisjointLegacyTransaction(const std::string& bundleIdentifier,
                                       const std::vector<std::string>& expectedLegacyEntryUUIDs,
                                       const std::map<std::string, platform::Bytes>& currentEntries,
                                       PrivilegedHelperRegistrationPolicy policy, Completion completion);
  void retireDisjointObsoleteManifestedTransactionAuthenticatingLiveStoredEntries(
      const std::string& bundleIdentifier, const std::vector<std::string>& expectedEntryUUIDs,
      const std::string& expectedTargetGenerationIdentifier,
      const std::map<std::string, platform::Bytes>& renderedEntries, PrivilegedHelperRegistrationPolicy policy,
      Completion completion);

  // Key names of the registration state in the user defaults.
  static constexpr const char* registeredFingerprintKey = "registeredHelperFingerprint";
  static constexpr const char* pendingFingerprintKey = "pendingHelperFingerprint";
  static constexpr const char* awaitingApprovalFingerprintKey = "awaitingHelperApprovalFingerprint";
  static constexpr const char* activationBootSessionKey = "helperActivationBootSession";
  static constexpr const char* legacyPendingBootSessionKey = "pendingHelperBootSession";

  // The registration-state writers (used by the checks above; exposed for the state tests).
  void clearRegistrationState();
  void recordPendingRegistration(const std::string& fingerprint, bool awaitingApproval);
  void promotePendingActivation(const std::string& current, const std::optional<std::string>& pending,
                                const std::optional<std::string>& registered);

  platform::DispatchQueue& preparationQueue() { return preparationQueue_; }

 private:
  explicit PrivilegedHelperManager(PrivilegedHelperEnvironment environment);

  std::optional<PrivilegedServiceSigningCache::Key> signingCacheKey() const;
  std::optional<PrivilegedRequestSigningMemo::Key> requestSigningMemoKey() const;
  std::optional<PrivilegedHelperDerivedMemo::Key> derivedMemoKey() const;
  void validateSignaturesOnce();
  std::shared_ptr<HelperDaemonService> daemonService() const;
  int serviceStatus() const;
  std::optional<std::string> defaultsText(const char* key) const;

  void registerWithRetries(const std::string& fingerprint);
  void registerOnMainThread();
  void awaitRegisteredStatus(const std::string& fingerprint);
  void reregister(const std::string& fingerprint);
  void waitForUnregistration();

  void continueRequest(bool gateAcquired, std::shared_ptr<PrivilegedHelperRequestTiming> timing,
                       PrivilegedHelperRegistrationPolicy policy, Operation operation, Completion completion);
  void endRequestEarly(const std::shared_ptr<PrivilegedHelperRequestTiming>& timing, const platform::Error& error,
                       bool releaseGate, const Completion& completion);
  void writeTimingLine(const PrivilegedHelperRequestTiming& timing, const std::optional<platform::Error>& error) const;

  void runFinderLayerMutation(HelperProxy proxy, QuilletApplicationFinderLayerMutationKind kind,
                              const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                              const std::string& applicationPath, const std::filesystem::path& applicationURL,
                              Reply reply);

  PrivilegedHelperEnvironment environment_;
  PrivilegedServiceSigningCache signingCache_;
  PrivilegedRequestSigningMemo privilegedRequestSigningMemo_;
  platform::DispatchQueue preparationQueue_{"orvex.Quillet.helper-registration"};
  // Waiting for the request gate happens here, in submission order, so that the preparation queue stays free
  // for the approval-state questions while a long request runs.
  platform::DispatchQueue gateQueue_{"orvex.Quillet.helper-request-gate"};
  // The approval questions (approvalState, verifiedHelperFingerprint) run here, never behind the registration
  // work of the preparation queue (its retries and settle waits take longer than the approval flow waits for an
  // answer). They only read: the service status, the memoised fingerprints and the user defaults.
  platform::DispatchQueue approvalQueue_{"orvex.Quillet.helper-approval"};
  std::counting_semaphore<1> requestGate_{1};
  std::unique_ptr<PrivilegedHelperInstallGroupCommit> installGroupCommit_;
  EnabledStatusMemo enabledStatusMemo_;
  PrivilegedHelperDerivedMemo helperDerivedMemo_;
};

}  // namespace quillet::systemicons
