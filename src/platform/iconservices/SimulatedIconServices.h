#pragma once
// The simulated IconServices, IconFoundation and LaunchServices: what the private frameworks of the real
// system offer the IconServices bridge, registered as classes of the object runtime when their framework
// images are opened. Like the real service there is one per system root, and every process of the root sees it:
//   - the IconServices store "/Library/Caches/com.apple.iconservices.store" (mapped by Paths) holds one
//     "<UUID>.isdata" store unit per cache entry, in the shared store-unit layout, owned by the
//     "_iconservices" account and the "admin" group (when the system identity names them), mode 0644;
//   - what LaunchServices and IconServices know (registered applications, declared types, icon identities, the
//     unit UUID of every slot, the database identity and sequence) is the persistent state of
//     SimulatedIconServicesState.h beside the store;
//   - the per-user index "store.index" lies in "com.apple.iconservices" of each user's cache directory; it is
//     made when missing and replaced only when the index is reset or rebuilt;
//   - applications are real bundle folders (Contents/Info.plist) below /Applications and /System/Applications,
//     registered from their Info.plist when the state is made, when the administrator registers them, and at
//     the first look-up that finds them (lookUpInstalledApplications); a removed bundle is forgotten there.
//     Each process keeps its walk of those folders and follows their changes (InstalledApplicationScan.h),
//     so a look-up after nothing changed reads no bundle and no state;
//   - the system's own type icons lie in CoreTypes.bundle/Contents/Resources (coreTypeIconFile): a built-in
//     declared type's resource provider names its file there when it exists;
//   - every process makes its own per-user folders (private/var/folders/<uid>/C and T) when they are missing,
//     below the shared, sticky private/var/folders, and uses them only when they are its own (owner, mode, no
//     link).
// Everything the bridge must survive can be scripted, through the shared state (generations and identities that
// change between calls, placeholder images, shared or moved units, descriptors) or through hooks of this process
// (messages, lookups, bytes): entries that are missing or change, units deleted mid-request, index rewrites,
// missing or mismatched methods and raised exceptions.
//
// Who writes: reading never writes (identities and unit UUIDs not recorded are derived from the state's seed).
// Changing the state needs write access to its directory: root in a laid-out system root (the state is
// root:root 0644, its directory 0755); a process that may not write gets StateUnavailable. Store units are
// materialised by whoever may write the store (root, which gives them to "_iconservices"); the administrator's
// tool lays them out for every registered application.
//
// Thread rule: the world is guarded by one lock; hooks run without it held and may change the world.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServicesState.h"

namespace quillet::platform::iconservices {

inline constexpr const char* kIconFoundationImagePath =
    "/System/Library/PrivateFrameworks/IconFoundation.framework/IconFoundation";
inline constexpr const char* kIconServicesImagePath =
    "/System/Library/PrivateFrameworks/IconServices.framework/IconServices";
inline constexpr const char* kUniformTypeIdentifiersImagePath =
    "/System/Library/Frameworks/UniformTypeIdentifiers.framework/UniformTypeIdentifiers";
inline constexpr const char* kClearCacheNotificationName = "com.apple.iconservicesd.clearCache.immediately";
inline constexpr const char* kCoreTypesBundleMacPath = "/System/Library/CoreServices/CoreTypes.bundle";
inline constexpr const char* kPrimaryResourceKey = "kISPrimaryResourceKey";

// Darwin notifications of this process (notify_post): observers run synchronously on the posting thread.
void postDarwinNotification(const std::string& name);
// Returns a token for removeDarwinNotificationObserver.
std::uint64_t addDarwinNotificationObserver(const std::string& name, std::function<void()> observer);
void removeDarwinNotificationObserver(std::uint64_t token);

// The answer of a scripted store-unit lookup: found with a UUID text (an empty text: a UUID slot left nil),
// or not found.
struct LookupAnswer {
  bool found = false;
  std::string uuid;
};

class SimulatedIconServices final : public std::enable_shared_from_this<SimulatedIconServices> {
 public:
  // Opens the IconServices of the system root below paths.systemRoot() for this process and registers its
  // frameworks in the runtime (not opened). Lays out only what is missing: the store, CoreTypes, the state (made
  // from the installed bundles, the well-known types declared) and this user's "store.index". Opening the same
  // root on the same runtime again answers the instance already open. Throws StateUnavailable, naming the
  // administrator's set-up, when the state is missing or damaged and this process may not make it.
  static std::shared_ptr<SimulatedIconServices> open(std::shared_ptr<objc::Runtime> runtime, Paths paths,
                                                     std::shared_ptr<const SystemIdentity> identity = nullptr);
  // The IconServices of the environment's system root on the shared runtime, with the configured system
  // identity, opened once and kept for the life of the process: what every program of the root does at start.
  // It lays out nothing in the system root but this user's missing "store.index" (in a cache directory that
  // exists); a root without a readable state (not set up, or damaged) throws StateUnavailable naming the set-up.
  static std::shared_ptr<SimulatedIconServices> openShared();
  ~SimulatedIconServices();

  objc::Runtime& runtime() { return *runtime_; }
  const Paths& paths() const { return paths_; }
  // Opens the three framework images (as the bridge does) so that their classes can be changed by a test.
  void openFrameworks();
  // Removes a framework image: the bridge cannot load it.
  void removeFramework(const std::string& imagePath);

  // ---- the administrator's side ----
  std::filesystem::path stateDirectory() const;
  // Registers every application bundle below /Applications and /System/Applications from its Info.plist
  // (CFBundleIdentifier; CFBundleDocumentTypes' LSItemContentTypes become claims) and drops registrations whose
  // bundle is gone. Returns the registered identifiers.
  std::vector<std::string> registerInstalledApplications();
  // Registers one installed bundle from its Info.plist; returns its identifier.
  std::string registerInstalledApplication(const std::filesystem::path& bundle);
  // Declares the built-in types a state made by an older set-up lacks.
  void declareBuiltInTypes();
  // Writes the missing store units of every slot of every registered application.
  void prepareApplicationUnits();
  // Writes the missing store units of every slot of every known type (the system's own type icons).
  void prepareTypeUnits();

  // ---- the look-up ----
  // What LaunchServices does before it answers about applications (an icon made for a bundle identifier or a
  // bundle, the enumeration of application records): a bundle installed, replaced or removed below
  // /Applications or /System/Applications since the state was written is registered or dropped (see the
  // registration rules of the .cpp) and the generation grows. A process that may write the state records it and
  // writes the missing units of the new registrations (and of the types they claim); any other process sees the
  // same registrations (identities and unit UUIDs derive from the seed) until one does. Returns the identifiers
  // this process recorded anew.
  std::vector<std::string> lookUpInstalledApplications();
  // The look-up of a process that writes the store on the platform's behalf (the privileged daemon, before it
  // checks that the units of a request are cached): on the IconServices of paths' system root, opened on a
  // runtime of its own and kept for the next look-up while the root stays set up; nothing when it is not.
  static std::vector<std::string> lookUpInstalledApplications(const Paths& paths,
                                                              std::shared_ptr<const SystemIdentity> identity);
  // The state as published now.
  ServiceState snapshot();
  // Reloads the state when another process changed it (every message and every accessor does this).
  void refresh();

  // ---- LaunchServices ----
  std::filesystem::path addApplication(const ApplicationSpec& spec);
  // Registers an existing bundle where it lies, its Info.plist kept as it is (as LaunchServices registers an
  // installed application); spec.name is not used for the location.
  std::filesystem::path addExistingApplication(const ApplicationSpec& spec, const std::filesystem::path& bundle);
  void unregisterApplication(const std::string& bundleIdentifier);
  void addDeclaredType(const std::string& identifier, bool conformsToItem = true);
  void removeDeclaredType(const std::string& identifier);
  void setTypeIconSource(const std::string& identifier, TypeIconSource source);
  // A new LaunchServices generation (the sequence number grows).
  void bumpDatabaseSequence();
  std::string databaseIdentity() const;  // "<UUID>:<sequence>"
  // Records beyond the registered ones (empty records without claims) and declared types beyond the
  // registered ones ("com.example.generated.<n>"), for the limits.
  void setExtraApplicationRecords(std::size_t count);
  void setExtraDeclaredTypes(std::size_t count);
  void setExtraDeclaredTypeIdentifier(std::string identifier);

  // ---- IconServices ----
  void setDescriptors(std::vector<DescriptorSpec> descriptors);
  // Icon keys: "bundle:<identifier>", "url:<real path>", "type:<identifier>".
  std::string iconIdentity(const std::string& iconKey);
  void setIconIdentity(const std::string& iconKey, std::string identity);
  // Placeholder icons answer images whose UUID is the icon identity; the cache keeps the real entries.
  void setPlaceholder(const std::string& iconKey, bool placeholder);
  // The icon uses the store units of another icon (for example a type icon sharing an application's units).
  void shareUnits(const std::string& iconKey, const std::string& withIconKey);
  // The unit UUID of an icon's slot ("<pixel width>x<pixel height>@<scale>"), assigned on first use.
  std::string unitUUID(const std::string& iconKey, const std::string& slotName);
  void setUnitUUID(const std::string& iconKey, const std::string& slotName, std::string uuid);
  std::filesystem::path storeDirectory() const;
  std::filesystem::path unitPath(const std::string& uuid) const;
  std::filesystem::path indexPath() const;
  // Rewrites this user's "store.index" (a new file renamed over the old one): a new index epoch.
  void rewriteIndex();
  void setStoreURLText(std::optional<std::string> text);  // nullopt: the store answers no URL
  // Live units are written with this header kind (9: the flat version-9 layout; other values: a tabulated
  // unit of that version).
  void setLiveUnitKind(std::uint32_t kind);

  // ---- hooks ----
  // Runs at the start of every message to a simulated class (class name, selector); may change the world or
  // raise objc::RaisedException.
  void setMessageHook(std::function<void(std::string_view className, std::string_view selector)> hook);
  // Scripted answers of findStoreUnitForIcon:descriptor:UUID:validationToken: (icon key, slot name, call
  // number from 1); nullopt keeps the simulated answer.
  void setLookupHook(std::function<std::optional<LookupAnswer>(const std::string& iconKey, const std::string& slot,
                                                               std::uint64_t call)> hook);
  // Replaces the bytes of IFImage bitmapData ("bitmapData") or ISStoreUnit data ("storeUnitData").
  void setBytesHook(std::function<std::optional<Bytes>(std::string_view stage, const Bytes& bytes)> hook);

  // ---- observation ----
  std::uint64_t messageCount(std::string_view selector) const;
  std::uint64_t indexInvalidations() const { return indexInvalidations_.load(); }
  std::uint64_t clearCacheRequests() const { return clearCacheRequests_.load(); }
  std::set<std::string> preparedIconKeys() const;

 private:
  struct Impl;
  SimulatedIconServices(std::shared_ptr<objc::Runtime> runtime, Paths paths,
                        std::shared_ptr<const SystemIdentity> identity);
  void registerClasses(objc::Runtime& runtime);
  static std::shared_ptr<SimulatedIconServices> openWith(std::shared_ptr<objc::Runtime> runtime, Paths paths,
                                                         std::shared_ptr<const SystemIdentity> identity, bool layOut);
  void layOut(bool missingPieces);
  // Whether the state is still published and readable (a changed one is read).
  bool stillSetUp();
  void materializeUnit(const std::string& uuid, const DescriptorSpec& spec);

  std::shared_ptr<objc::Runtime> runtime_;
  Paths paths_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> indexInvalidations_{0};
  std::atomic<std::uint64_t> clearCacheRequests_{0};
  std::uint64_t notificationToken_ = 0;
};

}  // namespace quillet::platform::iconservices
