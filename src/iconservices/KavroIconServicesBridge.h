#pragma once
// The IconServices bridge: the one component that touches the private IconServices and IconFoundation
// frameworks. Every private class is looked up by name in the object runtime and every method is checked
// against the argument count and type encodings the bridge expects before it is sent. The bridge turns the
// user's image into the replacement store units of one application or content type, and before it hands
// application units out proves against the live IconServices and LaunchServices state that none of the cache
// entries it replaces is shared with the icon of a registered file or folder type.
//
// Class-level operations only, process-wide state. Every operation may be called from any thread; the
// rendering operations block the calling thread while IconServices converges and the ownership proof runs.
// Errors are values of the domain "orvex.Quillet.IconServices"; callers tell them apart by code and by the
// user-info keys "KavroIconServicesRetryableMaterialization" and "KavroIconServicesIdentityDrift".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QImage>
#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::iconservices {

inline constexpr const char* kIconServicesErrorDomain = "orvex.Quillet.IconServices";
inline constexpr const char* kRetryableMaterializationKey = "KavroIconServicesRetryableMaterialization";
inline constexpr const char* kIdentityDriftKey = "KavroIconServicesIdentityDrift";
inline constexpr const char* kOwnershipProofBudgetEnvironmentVariable = "QUILLET_OWNERSHIP_PROOF_BUDGET_SECONDS";

// Upper-case cache entry UUID text -> store-unit bytes.
using StoreUnitRequest = std::map<std::string, platform::Bytes>;

// The image the user chose: a bitmap and its size in points (by default its pixel size). It reports itself
// valid when the bitmap is not empty.
struct BridgeImage {
  QImage bitmap;
  double width = 0;
  double height = 0;

  BridgeImage() = default;
  explicit BridgeImage(QImage image)
      : bitmap(std::move(image)), width(bitmap.isNull() ? 0 : bitmap.width()), height(bitmap.isNull() ? 0 : bitmap.height()) {}
  BridgeImage(QImage image, double pointWidth, double pointHeight)
      : bitmap(std::move(image)), width(pointWidth), height(pointHeight) {}
  bool isValid() const { return !bitmap.isNull(); }
};

// A URL as the platform passes it: a file URL with a path, or some other URL.
struct BridgeURL {
  std::string path;
  bool isFileURL = true;
  static BridgeURL file(std::string path) { return BridgeURL{std::move(path), true}; }
};

// Receives progress of long ownership scans: stage text, completed count, total count.
using OwnershipProofProgressHandler = std::function<void(const std::string&, std::uint64_t, std::uint64_t)>;

class KavroIconServicesBridge final {
 public:
  KavroIconServicesBridge() = delete;

  // ---- frameworks, availability, health ----
  static bool loadPrivateFrameworks();
  static bool isAvailable();
  static std::optional<std::string> iconServicesStoreDirectoryPath();
  static bool servesPlaceholderImages();
  static void prewarmApplicationIconFamiliesForBundleIdentifier(const std::string& bundleIdentifier,
                                                                const std::optional<BridgeURL>& applicationURL);
  static std::optional<std::set<std::string>> servedStoreUnitUUIDsForBundleIdentifier(
      const std::string& bundleIdentifier, const std::optional<BridgeURL>& applicationURL);
  // The units IconServices serves for a content type's icon (the one every item of that type shows), or none.
  static std::optional<std::set<std::string>> servedStoreUnitUUIDsForContentTypeIdentifier(
      const std::string& contentTypeIdentifier);
  static bool reloadIconServicesIndex();
  static void noteIconServicesIndexReset();
  static bool iconServicesIndexWasReset();
  static void requestIconServicesCacheClear();

  // ---- replacement store units ----
  static std::optional<StoreUnitRequest> kavro_replacementStoreUnitsForImage(
      const BridgeImage* image, const std::vector<std::string>& applicationBundleIdentifiers,
      const std::optional<BridgeURL>& applicationURL, platform::Error* error);
  static std::optional<StoreUnitRequest> replacementStoreUnitsForImage(const BridgeImage* image,
                                                                       const std::optional<BridgeURL>& targetApplicationURL,
                                                                       const std::optional<std::string>& bundleIdentifier,
                                                                       platform::Error* error);
  static std::optional<StoreUnitRequest> replacementStoreUnitsForImage(
      const BridgeImage* image, const std::vector<std::string>& targetApplicationBundleIdentifiers,
      platform::Error* error);
  // storeUnitSlots: an array of dictionaries with exactly "uuid", "logicalWidth", "logicalHeight", "scale".
  static std::optional<StoreUnitRequest> replacementStoreUnitsForLegacyRestoreAuthorizationForImage(
      const BridgeImage* image, const std::string& targetApplicationBundleIdentifier,
      const nlohmann::json& storeUnitSlots, platform::Error* error);
  static std::optional<StoreUnitRequest> replacementStoreUnitsForImageContentTypeIdentifier(
      const BridgeImage* image, const std::string& contentTypeIdentifier, platform::Error* error);

  // ---- ownership proof ----
  // uuids: an array of canonical upper-case UUID texts (1 to 64). The ones owned by protected types, sorted.
  static std::optional<std::vector<std::string>> protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(
      const nlohmann::json& uuids, platform::Error* error);
  static bool prewarmOwnershipProof();
  static void setOwnershipProofProgressHandler(OwnershipProofProgressHandler handler);
  static double ownershipProofTimeBudget();
  static void setOwnershipProofTimeBudget(double seconds);
  static void cancelOwnershipProof();
  static bool isOwnershipProofInProgress();
  // A file URL sets the folder of "ProtectedTypeSnapshot.plist"; anything else switches persistence off.
  static void setProtectedTypeSnapshotPersistenceDirectoryURL(const std::optional<BridgeURL>& url);

  // Forgets all process-wide state (frameworks, index-reset latch, lease and snapshot caches, proof control);
  // for tests that run several cases in one process.
  static void resetProcessStateForTesting();
};

// Reads "QUILLET_OWNERSHIP_PROOF_BUDGET_SECONDS" (a decimal number of seconds) and applies it as the ownership
// proof's time budget; an absent or malformed value leaves the budget alone.
void configureOwnershipProofBudgetFromEnvironment();

}  // namespace quillet::iconservices
