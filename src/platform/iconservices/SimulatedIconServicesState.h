#pragma once
// The persistent state of the simulated IconServices: one file per system root that every process of the root
// reads, so the application, the daemon's clients, the self-test's render children and the administrator's tool
// see one IconServices.
//
// Location (below the system root):
//   /Library/Caches/com.apple.iconservices.state/
//     state.json                              the state (JSON, at most kMaximumStateBytes)
//     state.lock                              writers hold flock(LOCK_EX) on it for a whole read-modify-write (the
//                                             stores' shared lock: platform/StoreLock.h)
//     state.lock.unsafe-<UTC time>[-<n>]      what stood at the lock's name and was no regular single-link file of
//                                             the writer (a link, a directory, a FIFO, a second link), moved aside
//                                             before the lock was made anew
//     .state.json.<random>.tmp                a write in progress; a writer that holds the lock removes any it finds
//                                             (their writers died)
//     state.json.damaged-<UTC time>[-<n>]     what stood at the state's name and could not be read, kept aside
//                                             before it was rebuilt (the stores' shared keep-aside: a second name
//                                             of the same object, kept once; a directory is moved to this name)
// The store directory "com.apple.iconservices.store" beside it holds store units only.
//
// Readers take no lock: a writer publishes a complete file with rename, so a reader sees the old or the new
// state. Writers lock, reload, change, write a temporary file, fsync it, rename it over state.json and fsync the
// directory. Every name is opened with O_NOFOLLOW and O_NONBLOCK; only regular files of at most the limit are
// read.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/StoreLock.h"

namespace quillet::platform::iconservices {

inline constexpr const char* kIconServicesStoreMacPath = "/Library/Caches/com.apple.iconservices.store";
inline constexpr const char* kIconServicesStateMacPath = "/Library/Caches/com.apple.iconservices.state";
inline constexpr const char* kStateFileName = "state.json";
inline constexpr const char* kStateLockName = "state.lock";
inline constexpr const char* kStateFormat = "quillet.simulated-iconservices.v1";
inline constexpr std::size_t kMaximumStateBytes = 16u * 1024u * 1024u;

struct DescriptorSpec {
  double width = 0;
  double height = 0;
  double scale = 1;
  bool isNull = false;           // the null object instead of a descriptor
  bool withoutGeometry = false;  // an object whose class lacks size and scale
};

// The types every system declares (the built-in kinds of files and folders).
const std::vector<std::string>& wellKnownTypeIdentifiers();
// The system's own icon of a built-in declared type: the file name of its icon in CoreTypes.bundle/Contents/
// Resources ("" for a type that is not built in).
inline constexpr const char* kCoreTypesResourcesMacPath = "/System/Library/CoreServices/CoreTypes.bundle/Contents/Resources";
std::string coreTypeIconFile(const std::string& typeIdentifier);

// The icns image descriptors: 16, 32, 128, 256 and 512 points at scales 1 and 2.
std::vector<DescriptorSpec> icnsDescriptors();
// The slot a descriptor names: "<pixel width>x<pixel height>@<scale>".
std::string slotNameOf(const DescriptorSpec& descriptor);

enum class ProviderInterface { newer, older, newerWithoutBadge };
enum class RecordKind { application, claim, declaredType, none };

// Where a type's icon comes from, as its resource provider reports it.
struct TypeIconSource {
  RecordKind record = RecordKind::declaredType;
  std::string applicationBundleIdentifier;  // application record: the providing application
  std::filesystem::path iconResourceBundle;  // claim and declared-type records (real path); empty: CoreTypes
  std::optional<std::filesystem::path> primaryResourceURL;
  ProviderInterface interface = ProviderInterface::newer;
  int extraResources = 0;        // resources beside the primary one
  std::string extraResourceKey;  // one more resource under this key, when not empty
  bool nullPrimaryResource = false;
  bool withoutPrimaryResource = false;
  bool badge = false;
  bool customRecipe = false;
  bool decorated = false;
};

struct ClaimSpec {
  std::vector<std::string> typeIdentifiers;
  std::optional<std::filesystem::path> iconResourceBundle;  // default: the application bundle
};

struct ApplicationSpec {
  std::string bundleIdentifier;
  std::string name;  // the bundle is <Applications>/<name>.app
  std::vector<ClaimSpec> claims;
  bool showsGenericIcon = false;  // its bundle icon is the generic application icon
};

// Everything IconServices and LaunchServices know, as persisted. Icon identities and unit UUIDs are derived from
// the seed (stable for the life of the state) unless a value is recorded for them.
struct ServiceState {
  struct TypeState {
    bool declared = true;
    bool conformsToItem = true;
    TypeIconSource source;
  };
  struct ApplicationState {
    ApplicationSpec spec;
    std::filesystem::path path;
    // Registered from its Info.plist as found below an Applications folder (by the set-up or a look-up), so a
    // later look-up follows changes of that Info.plist; a registration made by name keeps its own claims.
    bool fromBundle = false;
  };
  struct IconState {
    std::string identity;   // empty: derived
    bool placeholder = false;
    std::string unitGroup;  // empty: the default group
  };

  std::array<std::uint8_t, 16> seed{};
  std::array<std::uint8_t, 16> databaseUUID{};
  std::uint64_t sequence = 1;
  std::map<std::string, ApplicationState> applications;
  std::map<std::string, TypeState> types;
  std::size_t extraRecords = 0;
  std::size_t extraDeclared = 0;
  std::string extraDeclaredIdentifier;
  std::vector<DescriptorSpec> descriptors = icnsDescriptors();
  std::map<std::string, IconState> icons;
  std::map<std::string, std::map<std::string, std::string>> units;  // unit group -> slot -> UUID
  std::optional<std::string> storeURLText;
  std::uint32_t liveUnitKind = 9;

  // A fresh state: new seed and database, the well-known types declared, nothing registered.
  static ServiceState fresh();
  // The derived identity of an icon key and the derived UUID of a unit group's slot (upper-case UUID texts).
  std::string derivedIdentity(const std::string& iconKey) const;
  std::string derivedUnitUUID(const std::string& group, const std::string& slot) const;
};

std::string encodeState(const ServiceState& state);
// Throws std::runtime_error for anything that is not a complete state of this format.
ServiceState decodeState(const std::string& text);

// The identity of a published state file: it changes with every write (each write is a new inode).
struct StateStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const StateStamp&) const = default;
};

// The state cannot be written by this process (or its directory cannot be used); the text is one line.
class StateUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another writer holds the state's lock, and this one was not to wait or waited its bound out. Retryable.
class StateBusy : public StateUnavailable {
 public:
  using StateUnavailable::StateUnavailable;
};

class StateFile final {
 public:
  // lockWaitBound: how long a writer waits for another holder of the state's lock.
  explicit StateFile(std::filesystem::path directory, std::chrono::milliseconds lockWaitBound = kStoreLockWaitBound)
      : directory_(std::move(directory)), lockWaitBound_(lockWaitBound) {}
  static StateFile forRoot(const Paths& paths) { return StateFile(paths.resolve(kIconServicesStateMacPath)); }

  enum class Status { loaded, missing, damaged };
  struct Reading {
    Status status = Status::missing;
    std::optional<ServiceState> state;
    std::optional<StateStamp> stamp;
    std::string problem;  // damaged: why
  };

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path statePath() const { return directory_ / kStateFileName; }
  std::filesystem::path lockPath() const { return directory_ / kStateLockName; }

  // The published state, without a lock. Throws StateUnavailable when the file exists but cannot be read for
  // lack of rights.
  Reading read() const;
  // The stamp of the published file, none when it is missing.
  std::optional<StateStamp> currentStamp() const;

  // Under the exclusive lock: removes temporaries of dead writers, reloads, keeps a damaged file aside (a
  // directory at the name is moved aside) and rebuilds a missing or damaged state with `rebuild`, applies
  // `change` (which returns false to leave the file as it is when nothing changed and the state exists), and
  // publishes the result. Returns the state and its stamp. Throws StateUnavailable when this process may not write.
  // The lock is the stores' shared one (a lock name that is no regular single-link file of this user is moved
  // aside and the lock made anew); another writer's hold is waited for within the lock wait bound, then
  // StateBusy names the lock. With waitForLock false, it is not waited for: StateBusy is thrown at once (a
  // look-up then answers from memory and leaves the recording to a later one).
  std::pair<ServiceState, StateStamp> update(const std::function<bool(ServiceState&)>& change,
                                             const std::function<ServiceState()>& rebuild, bool waitForLock = true);

 private:
  std::filesystem::path directory_;
  std::chrono::milliseconds lockWaitBound_;
};

}  // namespace quillet::platform::iconservices
