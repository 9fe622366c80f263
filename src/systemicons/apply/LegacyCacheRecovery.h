#pragma once
// Clearing an icon-cache transaction that blocks one application: the daemon is asked what it holds for the
// application; a manifested transaction is restored at the generation the daemon names; a legacy transaction
// (written before the daemon kept the bytes it installed) is restored only with expected entries that reproduce
// the live cache exactly, so locally preserved icons (the saved icon, then earlier downloads) are rendered for
// exactly the daemon's slots, one after another, until the daemon accepts one.
//
// Every decision runs on the system-icons queue; rendering (between a durable preparation marker and its removal)
// runs on the bridge queue; daemon replies are moved onto the system-icons queue before anything is decided. The
// application's operation lease is held from the start of the recovery until its end, on every path.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

enum class PrivilegedHelperRegistrationPolicy;

// A candidate image larger than this is skipped.
inline constexpr std::uint64_t kMaximumLegacyCandidateBytes = 16777216;
inline constexpr std::int64_t kLegacyEntriesNotReproducedCode = 94;

// (The recovery's own wording; an apply says "The target application has no bundle identifier.".)
inline constexpr const char* kLegacyRecoveryNoBundleIdentifierMessage = "The application has no bundle identifier.";
inline constexpr const char* kNoRecoverableTransactionMessage = "The Helper has no recoverable blocking icon transaction.";
inline constexpr const char* kNoPreservedIconMessage = "No locally preserved icon can authorize this legacy cache recovery.";
inline constexpr const char* kNoCandidateMatchedMessage =
    "None of the previously downloaded icons matched the live legacy cache bytes.";

using LegacyRecoveryCompletion = std::function<void(std::optional<platform::Error>)>;  // none: recovered

// What the recovery reaches outside itself. live() is the running application's: the shared helper client, the
// shared override store, marker store and operation registry, the bridge and the service's queues.
struct LegacyRecoveryEnvironment {
  using Entries = std::map<std::string, platform::Bytes>;
  using Completion = std::function<void(std::optional<platform::Error>)>;
  using InspectionCompletion =
      std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>)>;

  // Throws platform::ErrorException when the daemon is not installed or does not validate.
  std::function<void()> validateInstallation;
  // The saved icon's file (a path); throws the store's errors.
  std::function<std::optional<std::string>(const std::string& bundleIdentifier)> savedOverrideImageURL;
  std::function<bool(const std::string& bundleIdentifier)> acquireOperationLease;
  std::function<void(const std::string& bundleIdentifier)> endBundleOperation;
  // Throws platform::ErrorException when the application is not the installed one.
  std::function<std::string(const std::string& applicationURL, const std::string& bundleIdentifier)>
      targetGenerationIdentifier;
  std::function<void(const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy, InspectionCompletion)>
      inspectTransaction;
  // The restore of the cache entries together with the application's Finder layer.
  std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     const std::string& applicationURL, PrivilegedHelperRegistrationPolicy, Completion)>
      restoreWithApplication;
  // The restore of a legacy transaction that the expected entries must reproduce.
  std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     const Entries& expectedEntries, PrivilegedHelperRegistrationPolicy, Completion)>
      restoreWithExpectedEntries;
  // The durable preparation marker around rendering; both throw.
  std::function<void(const std::string& bundleIdentifier, const std::string& operatingSystemVersion)> beginPreparation;
  std::function<void(const std::string& bundleIdentifier)> removeMarker;
  // Renders the image for exactly the slots; throws unless the slots are reproduced.
  std::function<Entries(platform::ByteView image, const std::string& bundleIdentifier,
                        const std::vector<contract::QuilletIconCacheStoreUnitSlot>& storeUnitSlots, bool normalizesSourceImage)>
      authorizeLegacyRestoreSlots;
  std::function<std::string()> operatingSystemVersion;
  platform::DispatchQueue* serviceQueue = nullptr;
  platform::DispatchQueue* bridgeQueue = nullptr;

  static std::shared_ptr<const LegacyRecoveryEnvironment> live();
};

namespace SystemIconService {

// Called on the system-icons queue. The completion runs exactly once on the system-icons queue (within the call
// for the refusals before the daemon is asked). applicationURL: a file URL text or an absolute path.
void recoverLegacyApplicationIcon(LegacyRecoveryCompletion completion, const std::string& bundleIdentifier,
                                  const std::vector<std::string>& downloadedIconURLs, const std::string& applicationURL);
void recoverLegacyApplicationIcon(std::shared_ptr<const LegacyRecoveryEnvironment> environment,
                                  LegacyRecoveryCompletion completion, const std::string& bundleIdentifier,
                                  const std::vector<std::string>& downloadedIconURLs, const std::string& applicationURL);

// The candidate walk from `index`, on the system-icons queue with the application's lease held; the lease is
// ended with the walk when releasesLease is true. Unreadable, non-file or oversized candidates and candidates that
// do not render the slots are skipped; a daemon rejection with code 94 moves on; the first accepted one succeeds.
void tryLegacyRecoveryCandidates(std::vector<SystemIconLegacyRecoveryCandidate> candidates, std::size_t index,
                                 contract::QuilletIconCacheTransactionInspection inspection, std::string applicationURL,
                                 std::string bundleIdentifier, std::string targetGenerationIdentifier,
                                 std::string operatingSystemVersion, bool releasesLease,
                                 LegacyRecoveryCompletion completion);
void tryLegacyRecoveryCandidates(std::shared_ptr<const LegacyRecoveryEnvironment> environment,
                                 std::vector<SystemIconLegacyRecoveryCandidate> candidates, std::size_t index,
                                 contract::QuilletIconCacheTransactionInspection inspection, std::string applicationURL,
                                 std::string bundleIdentifier, std::string targetGenerationIdentifier,
                                 std::string operatingSystemVersion, bool releasesLease,
                                 LegacyRecoveryCompletion completion);

// The bytes of a candidate's file, or none (not a file URL or path, not a regular file, a symbolic link, more
// than kMaximumLegacyCandidateBytes, or unreadable). Never throws.
std::optional<platform::Bytes> readLegacyCandidateImage(const std::string& imageURL);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
