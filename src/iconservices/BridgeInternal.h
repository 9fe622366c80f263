#pragma once
// The bridge's internal routines, shared by its source files and reachable by the tests. None of them builds
// an error except the error constructors; they answer none or false. Compiled with QT_NO_KEYWORDS (the model
// classes have a field named slots).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "iconservices/KavroIconServicesBridge.h"
#include "iconservices/LegacyRestoreSlot.h"
#include "platform/Paths.h"
#include "platform/iconservices/ObjectRuntime.h"

namespace quillet::iconservices::detail {

namespace objc = platform::objc;
using objc::Id;
using objc::Value;

inline constexpr const char* kExpectedStoreDirectory = "/Library/Caches/com.apple.iconservices.store";
inline constexpr std::size_t kMaximumRequestEntries = 64;
inline constexpr std::uint64_t kMaximumRequestBytes = 134217728;
inline constexpr std::size_t kMaximumUnitBytes = 8388608;
inline constexpr std::size_t kMinimumUnitBytesExclusive = 28;

// ---- runtime access and checked dispatch ----
std::shared_ptr<objc::Runtime> runtime();
std::shared_ptr<objc::Class> classNamed(std::string_view name);
bool typeEncodingsMatch(std::string_view actual, std::string_view expected);
bool methodMatchesSignature(const std::shared_ptr<objc::Class>& cls, std::string_view selector, bool classMethod,
                            std::string_view returnEncoding, std::size_t argumentCount,
                            const std::vector<std::string_view>& argumentEncodings);
// The object's class answers the instance method with these encodings.
bool answers(const Id& object, std::string_view selector, std::string_view returnEncoding,
             const std::vector<std::string_view>& argumentEncodings = {});
Value send(const Id& receiver, std::string_view selector, std::vector<Value> arguments = {});
Value sendClass(const std::shared_ptr<objc::Class>& cls, std::string_view selector, std::vector<Value> arguments = {});
// Sends only when the signature matches; nullopt otherwise (or for a nil receiver).
std::optional<Value> checkedSend(const Id& object, std::string_view selector, std::string_view returnEncoding,
                                 const std::vector<std::string_view>& argumentEncodings = {},
                                 std::vector<Value> arguments = {});
std::optional<Value> checkedClassSend(const std::shared_ptr<objc::Class>& cls, std::string_view selector,
                                      std::string_view returnEncoding,
                                      const std::vector<std::string_view>& argumentEncodings = {},
                                      std::vector<Value> arguments = {});
// A new instance: alloc, then the initialiser with one argument; nil when the class or initialiser is missing.
Id newInstance(const std::shared_ptr<objc::Class>& cls, std::string_view initialiser, Value argument);

// ---- kinds of results ----
bool isNull(const Id& object);
std::optional<std::string> uuidText(const Id& object);  // a UUID object with a non-empty string, upper case
std::optional<std::string> stringValue(const Id& object);
std::optional<std::vector<Id>> arrayElements(const Id& object);  // only arrays
struct URLValue {
  std::string path;
  bool isFileURL = false;
};
std::optional<URLValue> urlValue(const Id& object);
std::size_t utf16Length(std::string_view text);

// ---- shared validators ----
std::optional<std::string> iconIdentityString(const Id& icon);
bool hasImageFamilyInterface(const std::shared_ptr<objc::Class>& cls);
bool hasDescriptorGeometryInterface(const std::shared_ptr<objc::Class>& cls);
struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
std::optional<PixelSize> canonicalSlotPixelSize(double width, double height, double scale);
std::optional<std::string> descriptorSetSignature(const std::vector<Id>& descriptors);
bool isAcceptableBundleIdentifier(std::string_view value);
// The descriptor's size and scale when its class has the geometry interface.
struct DescriptorGeometry {
  double width = 0;
  double height = 0;
  double scale = 0;
};
std::optional<DescriptorGeometry> descriptorGeometry(const Id& descriptor);

// ---- errors ----
platform::Error bridgeError(std::int64_t code, const std::string& message);
platform::Error retryableMaterializationError(const std::string& message);
platform::Error identityDriftError(const std::string& message);
bool isRetryableMaterializationError(const platform::Error& error);
platform::Error rejectedError(const objc::RaisedException& exception, const char* prefix, const char* bare);
void store(platform::Error* destination, platform::Error error);
bool failIfIndexWasReset(platform::Error* error);
bool indexWasReset();
// The store-location gate; nullopt when the store is the expected one.
std::optional<platform::Error> storeLocationGateError();
// Foundation's path standardisation (removes ".", "..", repeated and trailing "/").
std::string standardizedPath(std::string_view path);

// ---- platform locations ----
platform::Paths paths();
std::filesystem::path storeDirectoryOnDisk();
// The macOS path of a real path below the system root ("/System/..."), else the path itself.
std::string macPathOf(const std::filesystem::path& real);

// ---- the descriptors ----
// Absent when the answer is not an array.
std::optional<std::vector<Id>> icnsImageDescriptors();
// The descriptors a unit is rendered for: 1 to 64 of them, else absent with the reason stored in `error`.
std::optional<std::vector<Id>> renderableIcnsImageDescriptors(platform::Error* error);

// ---- time ----
double absoluteTimeNow();  // seconds since 2001-01-01 00:00:00 UTC
void setClockForTesting(std::function<double()> clock);
void pauseBetweenPasses();
void setPauseForTesting(std::function<void()> pause);

// ---- ownership-proof control ----
class KavroOwnershipProofScope final {
 public:
  KavroOwnershipProofScope();
  ~KavroOwnershipProofScope();
  KavroOwnershipProofScope(const KavroOwnershipProofScope&) = delete;
  KavroOwnershipProofScope& operator=(const KavroOwnershipProofScope&) = delete;
};
int ownershipProofStopReason();
void reportOwnershipProofProgress(const std::string& stage, std::uint64_t completed, std::uint64_t total);
std::optional<platform::Error> ownershipProofStopError();
// The snapshot folder under the proof lock: configured flag and folder.
std::optional<std::filesystem::path> snapshotDirectory();
void setSnapshotDirectory(std::optional<std::filesystem::path> directory);
void resetOwnershipProofControl();

// ---- protected-type snapshot ----
class KavroProtectedTypeSnapshot final {
 public:
  std::string cacheKey;
  std::set<std::string> protectedFileTypeIdentifiers;
  std::set<std::string> protectedIconIdentities;
  std::set<std::string> protectedDirectProviderApplicationIdentities;
  std::set<std::string> protectedUnaddressableProviderOutputUUIDs;
  std::string liveIndexFingerprint;
  std::optional<std::set<std::string>> liveOwnedStoreUnitUUIDs;
  double builtAt = 0;

  std::mutex& monitor() const { return monitor_; }
  // The class-wide monitor of the snapshot cache.
  static std::mutex& classMonitor();

 private:
  mutable std::mutex monitor_;
};

std::optional<std::string> launchServicesDatabaseIdentity(const Id& provider);
std::optional<std::string> publicItemDatabaseIdentity();
std::optional<std::set<std::string>> declaredItemTypeIdentifiers(const std::shared_ptr<objc::Class>& typeClass);
std::optional<std::set<std::string>> claimedTypeIdentifiers(const std::shared_ptr<objc::Class>& recordClass);
std::optional<std::filesystem::path> protectedTypeSnapshotFileURL();
void persistProtectedTypeSnapshot(const KavroProtectedTypeSnapshot& snapshot);
std::shared_ptr<KavroProtectedTypeSnapshot> loadPersistedProtectedTypeSnapshot(const std::string& cacheKey,
                                                                               const std::set<std::string>& candidates);
// The property-list reader on its own (the fuzz target drives it): the file's bytes, checked as the loader
// checks them at time now.
std::shared_ptr<KavroProtectedTypeSnapshot> parseProtectedTypeSnapshot(platform::ByteView bytes,
                                                                       const std::string& cacheKey,
                                                                       const std::set<std::string>& candidates,
                                                                       double now);
platform::Bytes serializeProtectedTypeSnapshot(const KavroProtectedTypeSnapshot& snapshot);
std::optional<std::string> iconServicesIndexFingerprint(const Id& iconCache);
bool identitiesDrifted(const std::optional<std::string>& a, const std::optional<std::string>& a2,
                       const std::optional<std::string>& b, const std::optional<std::string>& b2);
Id defaultIconCache();  // checked class method

// ---- snapshot builder and cache ----
std::optional<std::string> snapshotCacheKey(const std::vector<Id>& descriptors, const std::string& databaseIdentity);
std::shared_ptr<KavroProtectedTypeSnapshot> currentProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                         const std::string& databaseIdentity);
std::shared_ptr<KavroProtectedTypeSnapshot> refreshedProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                           const std::string& databaseIdentity,
                                                                           bool allowRecent);
std::shared_ptr<KavroProtectedTypeSnapshot> buildProtectedTypeSnapshot(const std::vector<Id>& descriptors,
                                                                       const std::string& databaseIdentity,
                                                                       const std::string& cacheKey);
std::optional<std::filesystem::path> canonicalFileURL(const Id& object);
std::optional<std::filesystem::path> canonicalFilePath(const std::filesystem::path& path);
std::optional<std::filesystem::path> resolvedExistingFileURL(const Id& object);
std::optional<std::filesystem::path> resolvedExistingFilePath(const std::filesystem::path& path);
bool isProtectedSystemItem(const std::filesystem::path& path);
bool isSameOrInsidePath(const std::filesystem::path& a, const std::filesystem::path& b);
std::optional<std::set<std::string>> iconStoreUnitUUIDs(const Id& icon, const std::vector<Id>& descriptors);
std::optional<std::string> boundApplicationDatabaseIdentity(const Id& bundleIdentifierIcon,
                                                            const std::string& bundleIdentifier);
std::optional<std::string> bundleIdentifierOfBundle(const std::filesystem::path& bundle);
void resetSnapshotCache();

// ---- ownership proof ----
std::optional<std::set<std::string>> scanLiveOwnedStoreUnits(KavroProtectedTypeSnapshot* snapshot,
                                                             const std::vector<Id>& descriptors,
                                                             const std::string& expectedIdentity);
bool snapshotMatchesLiveIndex(KavroProtectedTypeSnapshot* snapshot);
struct StabilityResult {
  bool stable = false;
  bool drift = false;
};
StabilityResult finalStabilityCheck(KavroProtectedTypeSnapshot* snapshot, const Id& cache,
                                    const std::optional<std::string>& expectedIdentity,
                                    const std::optional<std::string>& expectedFingerprint);

// ---- slot rendering ----
class KavroApplicationImageSlot final {
 public:
  Id descriptor;
  Id image;
  std::string uuid;
  double logicalWidth = 0;
  double logicalHeight = 0;
  double scale = 0;
};
class KavroApplicationCacheLease final {
 public:
  Id icon;
  std::vector<KavroApplicationImageSlot> slots;
};

enum class InsertionMessages { application, contentType };
std::optional<platform::Error> insertStoreUnit(StoreUnitRequest& request, std::uint64_t& total, const std::string& uuid,
                                               platform::Bytes bytes, InsertionMessages messages);
// The insertion rule on sizes alone, for bytes of `incoming` bytes under a UUID for which `held` bytes are held
// (none: no entry yet) in a request of `entries` entries: the error, or none with *takes telling whether the
// bytes replace what is held (then `total` counts them in its place).
std::optional<platform::Error> admitStoreUnit(std::optional<std::uint64_t> held, std::size_t entries,
                                              std::uint64_t& total, std::uint64_t incoming, InsertionMessages messages,
                                              bool* takes);
struct ImageSlot {
  double logicalWidth = 0;
  double logicalHeight = 0;
  double scale = 0;
  Id image;
  std::string uuid;
};
std::optional<ImageSlot> imageSlotForDescriptor(const Id& icon, const Id& descriptor, platform::Error* error);
std::optional<platform::Bytes> renderStoreUnitData(const BridgeImage& image, const std::shared_ptr<objc::Class>& imageClass,
                                                   const std::shared_ptr<objc::Class>& storeUnitClass, double width,
                                                   double height, double scale, platform::Error* error);
bool isLiveStoreUnitPresent(std::string_view uuid);
// The live header's geometry: nullopt = keep the slot's geometry (not kind 9); an error for a kind-9 header
// that is invalid, or for a file that cannot be opened or read.
struct LiveGeometry {
  bool understood = false;  // kind 9
  double logicalWidth = 0;
  double logicalHeight = 0;
  double scale = 0;
};
std::optional<LiveGeometry> readLiveStoreUnitGeometry(const std::string& uuid, platform::Error* error);
// The header rule on its own: the first bytes read (up to 48) and the file size.
std::optional<LiveGeometry> parseLiveHeader(platform::ByteView header, std::uint64_t fileSize, platform::Error* error);
// The store units already drawn for one request, by geometry text: each distinct (width, height, scale) of the
// user's image is drawn once per request, whichever icon's slot asks for it first. The bytes stay where they were
// inserted (a request entry) and are copied only for another UUID of the same geometry, or kept here when their
// entry is about to be replaced by longer bytes.
class RenderMemo {
 public:
  // The bytes drawn for `geometry`, or null.
  const platform::Bytes* find(const std::string& geometry) const;
  // `geometry` was drawn into `bytes`, about to be inserted into `request` under `uuid`: the memo refers to the
  // request's entry when the insertion will take the bytes, and keeps a copy of them otherwise.
  void rememberInsertion(const std::string& geometry, const StoreUnitRequest& request, const std::string& uuid,
                         const platform::Bytes& bytes);
  // Bytes of `incomingSize` are about to be inserted into `request` under `uuid`: when they will replace the bytes
  // held there, every geometry that refers to those keeps its own copy of them.
  void detach(const StoreUnitRequest& request, const std::string& uuid, std::size_t incomingSize);
  // `geometry` was drawn into `bytes`, which no request takes: the memo keeps them.
  void keep(const std::string& geometry, platform::Bytes bytes);

 private:
  struct Entry {
    const StoreUnitRequest* request = nullptr;  // with `uuid`: where the bytes are, unless `own` holds them
    std::string uuid;
    std::optional<platform::Bytes> own;
  };
  std::map<std::string, Entry> entries_;
};

// `memo`: the renderings of earlier calls for the same request and image (the bundle-URL icons reuse those of the
// bundle-identifier icons); without one, the call keeps its own.
// `kept`: entries the caller keeps over this call's for the same UUIDs (the bundle-identifier icons' request, to
// which the bundle-URL icons' adds only new UUIDs). A slot under one of those UUIDs is counted as the request
// would hold it (its size in `total` and in the limits, the live file's presence checked) but its bytes are not
// put into `request`, which the caller would drop.
std::optional<platform::Error> buildApplicationCacheLeases(const std::vector<Id>& icons, std::size_t primaryCount,
                                                           const std::vector<Id>& descriptors, const Id& iconCache,
                                                           const BridgeImage& image,
                                                           const std::shared_ptr<objc::Class>& imageClass,
                                                           const std::shared_ptr<objc::Class>& storeUnitClass,
                                                           StoreUnitRequest& request, std::uint64_t& total,
                                                           std::vector<KavroApplicationCacheLease>& leases,
                                                           RenderMemo* memo = nullptr,
                                                           const StoreUnitRequest* kept = nullptr);

std::optional<platform::Error> storeUnitsForTypeIcons(const std::vector<Id>& icons, const std::vector<Id>& descriptors,
                                                      const BridgeImage& image,
                                                      const std::shared_ptr<objc::Class>& imageClass,
                                                      const std::shared_ptr<objc::Class>& storeUnitClass,
                                                      StoreUnitRequest& request, std::uint64_t& total);
// An image object that reports itself valid, with a finite size greater than zero.
bool isUsableImage(const BridgeImage* image);
// The image with its bitmap in the drawing format, converted once per request instead of once per slot.
BridgeImage preparedForRendering(const BridgeImage& image);

// ---- application targets ----
struct ResolvedTargets {
  std::vector<std::string> bundleIdentifiers;
  std::vector<std::filesystem::path> applicationURLs;
  std::vector<Id> bundleIdentifierIcons;
  std::vector<std::string> iconIdentities;
  std::vector<std::string> urlIconIdentities;
  std::string databaseIdentity;
};
struct Binding {
  std::string databaseIdentity;
  std::string iconIdentity;
};
std::optional<Binding> urlIconBindsToApplication(const Id& icon, const std::shared_ptr<objc::Class>& recordClass,
                                                 const std::filesystem::path& url,
                                                 const std::optional<std::string>& bundleIdentifier);
std::optional<Binding> identifierIconBindsToApplication(const Id& icon, const std::shared_ptr<objc::Class>& recordClass,
                                                        const std::filesystem::path& url,
                                                        const std::string& bundleIdentifier);
std::optional<ResolvedTargets> resolveApplicationTargets(const std::vector<std::string>& bundleIdentifiers, bool fresh,
                                                         platform::Error* error);
std::optional<ResolvedTargets> resolveExactApplicationTarget(const std::string& bundleIdentifier,
                                                             const BridgeURL& applicationURL, bool fresh,
                                                             platform::Error* error);
Id lookUpURLIconLease(const std::string& bundleIdentifier, const std::string& path, const std::string& generation);
void storeURLIconLease(const Id& icon, const std::string& bundleIdentifier, const std::string& path,
                       const std::string& generation);
void evictURLIconLease(const Id& icon, const std::string& path);
std::size_t urlIconLeaseCount();
void resetURLIconLeases();
std::int64_t countProtectedOverlaps(const std::set<std::string>& identities, const std::set<std::string>& protectedIdentities,
                                    const std::set<std::string>& protectedProviders, const std::set<std::string>& generated,
                                    const std::set<std::string>& protectedUUIDs);

// ---- frameworks ----
void resetFrameworks();
void resetIndexResetFlag();

}  // namespace quillet::iconservices::detail
