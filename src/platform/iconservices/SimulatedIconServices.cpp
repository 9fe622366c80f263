// The simulated frameworks' service: Darwin notifications, opening and laying out the state in the system root,
// and the IconServices state (descriptors, icon identities, store units, the index).
#include "platform/iconservices/SimulatedIconServices.h"
#include "platform/iconservices/SimulatedIconServicesImpl.h"


#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/BoundedFile.h"
#include "platform/BundleInfo.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/KeepAside.h"
#include "platform/PropertyList.h"
#include "platform/UniqueFd.h"

namespace quillet::platform::iconservices {
namespace fs = std::filesystem;
using objc::Id;
using objc::Value;
namespace su = storeunit;

// ---- Darwin notifications ----
namespace {

struct NotificationCenter {
  std::mutex mutex;
  std::uint64_t nextToken = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void()>>> observers;
};

// Never destroyed: an IconServices kept in a static (the process's shared one) removes its observer at exit.
NotificationCenter& notificationCenter() {
  static NotificationCenter* const center = new NotificationCenter;
  return *center;
}

}  // namespace

void postDarwinNotification(const std::string& name) {
  std::vector<std::function<void()>> matching;
  {
    auto& center = notificationCenter();
    std::lock_guard lock(center.mutex);
    for (const auto& [token, entry] : center.observers)
      if (entry.first == name) matching.push_back(entry.second);
  }
  for (auto& observer : matching) observer();
}

std::uint64_t addDarwinNotificationObserver(const std::string& name, std::function<void()> observer) {
  auto& center = notificationCenter();
  std::lock_guard lock(center.mutex);
  const std::uint64_t token = center.nextToken++;
  center.observers[token] = {name, std::move(observer)};
  return token;
}

void removeDarwinNotificationObserver(std::uint64_t token) {
  auto& center = notificationCenter();
  std::lock_guard lock(center.mutex);
  center.observers.erase(token);
}

namespace {

// The open instances of this process, by runtime and system root.
struct OpenRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<SimulatedIconServices>> open;
};
OpenRegistry& openRegistry() {
  static OpenRegistry* const registry = new OpenRegistry;  // never destroyed, like the notification center
  return *registry;
}

// Creates a missing directory (and its parents) with the mode; an existing one stays as it is.
void ensureDirectory(const fs::path& directory, mode_t mode) {
  std::error_code error;
  if (fs::is_directory(directory, error)) return;
  fs::create_directories(directory, error);
  if (error && !fs::is_directory(directory))
    throw StateUnavailable("cannot create " + directory.string() + ": " + error.message());
  ::chmod(directory.c_str(), mode);
}

// This process's per-user folders below the shared private/var/folders (root's; sticky when others may write
// it, as the set-up leaves it): <uid>, <uid>/C and <uid>/T, made 0700 when missing. Each is used only when it is
// a directory of this user's own that nobody else may write, reached without a link: a folder someone else made
// under this user's id is left alone (and this user then has none). Nothing when the root has no such folder.
enum class OwnFolders { absent, own, foreign };
OwnFolders ensureOwnFolders(const Paths& paths) {
  const uid_t uid = ::geteuid();
  const fs::path folders = paths.perUserCacheDirectory(uid).parent_path().parent_path();
  UniqueFd parent(::open(folders.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!parent) return errno == ENOENT ? OwnFolders::absent : OwnFolders::foreign;
  struct stat status {};
  if (::fstat(parent.get(), &status) != 0 || (status.st_uid != 0 && status.st_uid != uid)) return OwnFolders::foreign;
  if ((status.st_mode & 0022) != 0 && (status.st_mode & S_ISVTX) == 0) return OwnFolders::foreign;
  auto own = [uid](int at, const std::string& name) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat own {};
    if (!fd || ::fstat(fd.get(), &own) != 0 || own.st_uid != uid || (own.st_mode & 0022) != 0) return UniqueFd();
    return fd;
  };
  UniqueFd mine = own(parent.get(), std::to_string(uid));
  if (!mine) return OwnFolders::foreign;
  const bool cache = static_cast<bool>(own(mine.get(), "C"));
  const bool temporary = static_cast<bool>(own(mine.get(), "T"));
  return cache && temporary ? OwnFolders::own : OwnFolders::foreign;
}

}  // namespace

SimulatedIconServices::SimulatedIconServices(std::shared_ptr<objc::Runtime> runtime, Paths paths,
                                             std::shared_ptr<const SystemIdentity> identity)
    : runtime_(std::move(runtime)), paths_(std::move(paths)), impl_(std::make_unique<Impl>(StateFile::forRoot(paths_))) {
  impl_->identity = std::move(identity);
  impl_->paths = paths_;
}

SimulatedIconServices::~SimulatedIconServices() {
  if (notificationToken_) removeDarwinNotificationObserver(notificationToken_);
}

std::shared_ptr<SimulatedIconServices> SimulatedIconServices::open(std::shared_ptr<objc::Runtime> runtime, Paths paths,
                                                                   std::shared_ptr<const SystemIdentity> identity) {
  return openWith(std::move(runtime), std::move(paths), std::move(identity), true);
}

std::shared_ptr<SimulatedIconServices> SimulatedIconServices::openWith(std::shared_ptr<objc::Runtime> runtime,
                                                                       Paths paths,
                                                                       std::shared_ptr<const SystemIdentity> identity,
                                                                       bool layOutMissing) {
  auto& registry = openRegistry();
  std::lock_guard registryLock(registry.mutex);
  std::erase_if(registry.open, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : registry.open) {
    if (auto existing = weak.lock();
        existing && existing->runtime_ == runtime && existing->paths_.systemRoot() == paths.systemRoot()) {
      return existing;
    }
  }
  std::shared_ptr<SimulatedIconServices> world(
      new SimulatedIconServices(std::move(runtime), std::move(paths), std::move(identity)));
  try {
    world->layOut(layOutMissing);
  } catch (const StateUnavailable& error) {
    throw StateUnavailable("IconServices is not set up under " + world->paths_.systemRoot().string() + " (" +
                           error.what() + "); run `quillet-iconservices setup` as root");
  }

  std::weak_ptr<SimulatedIconServices> weak = world;
  auto initialiser = [weak](objc::Runtime& runtime) {
    if (auto self = weak.lock()) self->registerClasses(runtime);
  };
  // One initialiser registers every class; the other two images only need to exist.
  world->runtime_->registerImage(kIconFoundationImagePath, initialiser);
  world->runtime_->registerImage(kIconServicesImagePath, [](objc::Runtime&) {});
  world->runtime_->registerImage(kUniformTypeIdentifiersImagePath, [](objc::Runtime&) {});
  world->notificationToken_ = addDarwinNotificationObserver(kClearCacheNotificationName, [weak] {
    if (auto self = weak.lock()) {
      self->clearCacheRequests_.fetch_add(1);
      self->rewriteIndex();
    }
  });
  registry.open.push_back(world);
  return world;
}

std::shared_ptr<SimulatedIconServices> SimulatedIconServices::openShared() {
  static std::mutex mutex;
  static std::shared_ptr<SimulatedIconServices> shared;
  std::lock_guard lock(mutex);
  if (!shared) {
    const fs::path root = Paths::systemRootFromEnvironment();
    Paths paths(root, fs::path());
    try {
      paths = Paths::fromEnvironment();
    } catch (const LocationUnavailable&) {
    }
    shared = openWith(objc::Runtime::shared(), paths, ConfiguredSystemIdentity::fromSettings(root), false);
  }
  return shared;
}

void SimulatedIconServices::layOut(bool missingPieces) {
  Impl& impl = *impl_;
  std::error_code error;
  if (!fs::is_directory(paths_.systemRoot(), error))
    throw StateUnavailable("the system root " + paths_.systemRoot().string() + " does not exist");
  impl.coreTypes = paths_.resolve(kCoreTypesBundleMacPath);
  impl.cacheDirectory = paths_.perUserCacheDirectory(::geteuid()) / "com.apple.iconservices";
  if (missingPieces) {
    const fs::path store = storeDirectory();
    if (!fs::is_directory(store, error)) {
      ensureDirectory(store, 0755);
      if (impl.identity && ::geteuid() == 0) {
        auto uid = impl.identity->iconServicesUserID();
        auto gid = impl.identity->adminGroupID();
        if (uid && gid) ::chown(store.c_str(), *uid, *gid);
      }
    }
    if (!fs::is_directory(impl.coreTypes / "Contents" / "Resources", error)) {
      ensureDirectory(impl.coreTypes / "Contents" / "Resources", 0755);
      ::chmod(impl.coreTypes.c_str(), 0755);
    }
    ensureDirectory(paths_.applications(), 0755);
  }

  {
    std::lock_guard lock(impl.mutex);
    StateFile::Reading reading = impl.stateFile.read();
    if (reading.status == StateFile::Status::loaded) {
      impl.adopt(std::move(*reading.state), reading.stamp);
    } else if (!missingPieces) {
      throw StateUnavailable(reading.status == StateFile::Status::missing
                                 ? "its state " + impl.stateFile.statePath().string() + " is missing"
                                 : "its state " + impl.stateFile.statePath().string() + " is damaged: " +
                                       reading.problem);
    } else {
      // Made (or rebuilt) under the lock; another process may have made it meanwhile, then it is kept.
      auto [made, stamp] = impl.stateFile.update([](ServiceState&) { return false; }, [&impl] { return impl.rebuiltState(); });
      impl.adopt(std::move(made), stamp);
    }
  }

  // This user's index: made when missing, kept otherwise. A user without a cache directory of their own has no
  // index; IconServices then has nothing to reset.
  // Folders someone else made under this user's id are not written into.
  if (ensureOwnFolders(paths_) == OwnFolders::foreign) return;
  if (missingPieces) fs::create_directories(impl.cacheDirectory, error);
  if (fs::is_directory(impl.cacheDirectory.parent_path(), error)) fs::create_directory(impl.cacheDirectory, error);
  struct stat status {};
  if (fs::is_directory(impl.cacheDirectory, error) && ::lstat(indexPath().c_str(), &status) != 0 && errno == ENOENT)
    rewriteIndex();
}

void SimulatedIconServices::refresh() {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshLocked();
}

ServiceState SimulatedIconServices::snapshot() {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshLocked();
  return impl_->state();
}

fs::path SimulatedIconServices::stateDirectory() const { return impl_->stateFile.directory(); }

void SimulatedIconServices::declareBuiltInTypes() {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([](ServiceState& s) {
    const ServiceState fresh = ServiceState::fresh();
    for (const auto& [identifier, type] : fresh.types) {
      auto found = s.types.find(identifier);
      if (found == s.types.end()) {
        s.types[identifier] = type;
      } else if (!found->second.declared) {
        found->second.declared = true;
        found->second.conformsToItem = type.conformsToItem;
      }
    }
  });
}

void SimulatedIconServices::prepareApplicationUnits() {
  for (const auto& [uuid, spec] : impl_->unitsOfGroups("bundle:", impl_->applications)) {
    std::error_code error;
    if (!fs::exists(unitPath(uuid), error)) materializeUnit(uuid, spec);
  }
}

void SimulatedIconServices::prepareTypeUnits() {
  for (const auto& [uuid, spec] : impl_->unitsOfGroups("type:", impl_->types)) {
    std::error_code error;
    if (!fs::exists(unitPath(uuid), error)) materializeUnit(uuid, spec);
  }
}

void SimulatedIconServices::openFrameworks() {
  for (const char* path : {kIconFoundationImagePath, kIconServicesImagePath, kUniformTypeIdentifiersImagePath})
    runtime_->openImage(path, 5);
}

void SimulatedIconServices::removeFramework(const std::string& imagePath) { runtime_->unregisterImage(imagePath); }

// ---- IconServices state ----

void SimulatedIconServices::setDescriptors(std::vector<DescriptorSpec> descriptors) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.descriptors = descriptors; });
}

std::string SimulatedIconServices::iconIdentity(const std::string& iconKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshLocked();
  return impl_->identityOf(iconKey);
}

void SimulatedIconServices::setIconIdentity(const std::string& iconKey, std::string identity) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.icons[iconKey].identity = identity; });
}

void SimulatedIconServices::setPlaceholder(const std::string& iconKey, bool placeholder) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.icons[iconKey].placeholder = placeholder; });
}

void SimulatedIconServices::shareUnits(const std::string& iconKey, const std::string& withIconKey) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) {
    const std::string group = Impl::groupIn(s, withIconKey);
    s.icons[iconKey].unitGroup = group;
  });
}

std::string SimulatedIconServices::unitUUID(const std::string& iconKey, const std::string& slotName) {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshLocked();
  return impl_->unit(impl_->groupOf(iconKey), slotName);
}

void SimulatedIconServices::setUnitUUID(const std::string& iconKey, const std::string& slotName, std::string uuid) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.units[Impl::groupIn(s, iconKey)][slotName] = uuid; });
}

fs::path SimulatedIconServices::storeDirectory() const { return paths_.resolve(kIconServicesStoreMacPath); }
fs::path SimulatedIconServices::unitPath(const std::string& uuid) const { return storeDirectory() / (uuid + ".isdata"); }
fs::path SimulatedIconServices::indexPath() const {
  return paths_.perUserCacheDirectory(::geteuid()) / "com.apple.iconservices" / "store.index";
}

void SimulatedIconServices::rewriteIndex() {
  const fs::path index = indexPath();
  UniqueFd directory(::open(index.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) throw std::runtime_error("cannot write the simulated IconServices index");
  const std::string temporary = ".store.index." + makeUUIDString();
  const std::string content = "index " + makeUUIDString() + "\n";
  UniqueFd fd(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot write the simulated IconServices index");
  const bool written = ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd.get()) == 0;
  fd.reset();
  // The rename would remove a FIFO, a socket, a device or a link at the name, and cannot replace a directory: such
  // an entry is moved aside (logged, named) first.
  bool cleared = true;
  try {
    (void)moveUnusableEntryAside(directory.get(), "store.index", false);
  } catch (const ErrorException&) {
    cleared = false;
  }
  if (!written || !cleared ||
      ::renameat(directory.get(), temporary.c_str(), directory.get(), "store.index") != 0) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throw std::runtime_error("cannot write the simulated IconServices index");
  }
  ::fsync(directory.get());
}

void SimulatedIconServices::setStoreURLText(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.storeURLText = text; });
}

void SimulatedIconServices::setLiveUnitKind(std::uint32_t kind) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.liveUnitKind = kind; });
}

void SimulatedIconServices::setMessageHook(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->messageHook = std::move(hook);
}

void SimulatedIconServices::setLookupHook(
    std::function<std::optional<LookupAnswer>(const std::string&, const std::string&, std::uint64_t)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->lookupHook = std::move(hook);
}

void SimulatedIconServices::setBytesHook(std::function<std::optional<Bytes>(std::string_view, const Bytes&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->bytesHook = std::move(hook);
}

std::uint64_t SimulatedIconServices::messageCount(std::string_view selector) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->messageCounts.find(selector);
  return it == impl_->messageCounts.end() ? 0 : it->second;
}

std::set<std::string> SimulatedIconServices::preparedIconKeys() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->prepared;
}

namespace {

// The temporary a unit is written into before it is renamed into place.
constexpr std::string_view kUnitTemporaryPrefix = ".sim-";
constexpr std::string_view kUnitTemporarySuffix = ".tmp";

bool isUnitTemporaryName(std::string_view name) {
  return name.size() > kUnitTemporaryPrefix.size() + kUnitTemporarySuffix.size() &&
         name.starts_with(kUnitTemporaryPrefix) && name.ends_with(kUnitTemporarySuffix);
}

// Every writer of a unit holds a shared lock on the store folder from before its temporary exists until the
// temporary has its final name. A writer that then gets the lock alone (never waiting for it) knows that every
// temporary left in the folder belongs to a writer that died, and removes those (regular files only: nothing
// else at such a name was made here). What it cannot remove now stays for the next write.
void removeStrandedUnitTemporaries(int directoryFd) {
  if (::flock(directoryFd, LOCK_EX | LOCK_NB) != 0) return;
  std::vector<std::string> stranded;
  if (DIR* listing = ::fdopendir(::dup(directoryFd))) {
    while (const dirent* entry = ::readdir(listing)) {
      if (isUnitTemporaryName(entry->d_name)) stranded.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  bool removed = false;
  for (const std::string& name : stranded) {
    struct stat status {};
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    removed = ::unlinkat(directoryFd, name.c_str(), 0) == 0 || removed;
  }
  if (removed) ::fsync(directoryFd);
  ::flock(directoryFd, LOCK_UN);
}

}  // namespace

// Writes a live unit of the slot's geometry (a sparse file: header, then zeroed pixels).
void SimulatedIconServices::materializeUnit(const std::string& uuid, const DescriptorSpec& spec) {
  Impl* impl = impl_.get();
  std::uint32_t liveUnitKind;
  {
    std::lock_guard lock(impl->mutex);
    liveUnitKind = impl->liveUnitKind;
  }
  const long long width = std::llround(spec.width * spec.scale);
  const long long height = std::llround(spec.height * spec.scale);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height * 4;
  Bytes header;
  su::UnitImage image;
  image.logicalWidth = static_cast<float>(spec.width);
  image.logicalHeight = static_cast<float>(spec.height);
  image.scale = static_cast<std::uint32_t>(spec.scale);
  if (liveUnitKind == su::kVersion9) {
    header = su::makeTahoeFlatUnit(image, su::kTahoeLenientFlatWord44);
    su::writeWord(header, 4, static_cast<std::uint32_t>(pixels));
  } else {
    header = su::makeTabulatedUnit(1, liveUnitKind, image);
    su::writeWord(header, su::fixedHeaderLayouts()[1].declaredPixelBytesOffset, static_cast<std::uint32_t>(pixels));
  }
  // A complete unit or none: a temporary file, synchronised, renamed into place, the store synchronised.
  UniqueFd directory(::open(storeDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return;
  // A process that may not write the store writes nothing (and so takes no lock).
  if (::faccessat(directory.get(), ".", W_OK, AT_EACCESS) != 0) return;
  // Held until the temporary is renamed (or removed): no other writer takes this temporary for a stranded one.
  // An exclusive holder only lists and removes stranded temporaries, never waiting.
  int locked;
  do {
    locked = ::flock(directory.get(), LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return;
  const std::string temporary = std::string(kUnitTemporaryPrefix) + makeUUIDString() + std::string(kUnitTemporarySuffix);
  UniqueFd fd(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  bool ok = ::write(fd.get(), header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
            ::ftruncate(fd.get(), static_cast<off_t>(header.size() + pixels)) == 0;
  if (impl->identity) {
    auto uid = impl->identity->iconServicesUserID();
    auto gid = impl->identity->adminGroupID();
    if (uid && gid && ::fchown(fd.get(), *uid, *gid) != 0) ok = false;
  }
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) ok = false;
  fd.reset();
  const std::string name = uuid + ".isdata";
  if (!ok || ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return;
  }
  ::fsync(directory.get());
  // This write succeeded: temporaries that writers killed before their rename left behind go now.
  removeStrandedUnitTemporaries(directory.get());
}

}  // namespace quillet::platform::iconservices
