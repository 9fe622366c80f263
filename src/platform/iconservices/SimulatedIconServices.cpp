#include "platform/iconservices/SimulatedIconServices.h"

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
#include "platform/IconServicesStoreUnit.h"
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

// ---- simulated objects ----
namespace {

class Descriptor final : public objc::Object {
 public:
  Descriptor(std::shared_ptr<objc::Class> isa, DescriptorSpec spec) : Object(std::move(isa)), spec(spec) {}
  DescriptorSpec spec;
};

class Icon final : public objc::Object {
 public:
  Icon(std::shared_ptr<objc::Class> isa, std::string key) : Object(std::move(isa)), key(std::move(key)) {}
  std::string key;
};

class Image final : public objc::Object {
 public:
  Image(std::shared_ptr<objc::Class> isa, std::string uuid) : Object(std::move(isa)), uuid(std::move(uuid)) {}
  std::string uuid;
  std::optional<objc::CGImage> bitmap;
  double scale = 1;
};

class Resource final : public objc::Object {
 public:
  Resource(std::shared_ptr<objc::Class> isa, std::optional<fs::path> url) : Object(std::move(isa)), url(std::move(url)) {}
  std::optional<fs::path> url;
};

class Provider final : public objc::Object {
 public:
  Provider(std::shared_ptr<objc::Class> isa) : Object(std::move(isa)) {}
  Id record;
  std::array<std::uint8_t, 16> databaseUUID{};
  std::uint64_t sequence = 0;
  TypeIconSource source;
};

class ApplicationRecord final : public objc::Object {
 public:
  using Object::Object;
  std::string bundleIdentifier;
  fs::path path;
  std::vector<ClaimSpec> claims;
};

class ClaimRecord final : public objc::Object {
 public:
  using Object::Object;
  std::vector<std::string> typeIdentifiers;
  fs::path iconResourceBundle;
};

class DeclaredTypeRecord final : public objc::Object {
 public:
  using Object::Object;
  std::string identifier;
  fs::path iconResourceBundle;
};

class TypeObject final : public objc::Object {
 public:
  TypeObject(std::shared_ptr<objc::Class> isa, std::string identifier, bool declared, bool conformsToItem)
      : Object(std::move(isa)), identifier(std::move(identifier)), declared(declared), conformsToItem(conformsToItem) {}
  std::string identifier;
  bool declared;
  bool conformsToItem;
};

// Keeps the (immutable) data object it was made from, as the real unit retains its data.
class StoreUnit final : public objc::Object {
 public:
  StoreUnit(std::shared_ptr<objc::Class> isa, std::shared_ptr<objc::DataObject> data)
      : Object(std::move(isa)), data(std::move(data)) {}
  std::shared_ptr<objc::DataObject> data;
};

class Enumerator final : public objc::Object {
 public:
  Enumerator(std::shared_ptr<objc::Class> isa, std::vector<Id> elements)
      : Object(std::move(isa)), elements(std::move(elements)) {}
  std::vector<Id> elements;
  std::optional<std::vector<Id>> enumerate() const override { return elements; }
};

std::string slotName(double width, double height, double scale) {
  char text[96];
  std::snprintf(text, sizeof text, "%lldx%lld@%g", static_cast<long long>(std::llround(width * scale)),
                static_cast<long long>(std::llround(height * scale)), scale);
  return text;
}

[[noreturn]] void raise(const std::string& reason) { throw objc::RaisedException("NSInternalInconsistencyException", reason); }

}  // namespace

namespace {

// An application as its Info.plist describes it, nothing when it has no usable identifier.
std::optional<std::pair<ApplicationSpec, fs::path>> applicationFromInfo(const plist::Value& info,
                                                                     const fs::path& canonical) {
  const auto identifier = info.string("CFBundleIdentifier");
  if (!identifier || identifier->empty() || identifier->size() > 255) return std::nullopt;
  ApplicationSpec spec{*identifier, canonical.stem().string(), {}, false};
  std::size_t claimed = 0;
  if (const plist::Value* documents = info.get("CFBundleDocumentTypes")) {
    if (const auto* list = documents->as<plist::Array>()) {
      for (const plist::Value& document : *list) {
        const plist::Value* types = document.get("LSItemContentTypes");
        const auto* typeList = types ? types->as<plist::Array>() : nullptr;
        if (!typeList) continue;
        ClaimSpec claim;
        for (const plist::Value& type : *typeList) {
          // A bundle anyone may have written: at most 256 claimed types of at most 255 bytes each.
          if (const auto* text = type.as<std::string>(); text && !text->empty() && text->size() <= 255 &&
                                                           ++claimed <= 256)
            claim.typeIdentifiers.push_back(*text);
        }
        if (!claim.typeIdentifiers.empty()) spec.claims.push_back(std::move(claim));
      }
    }
  }
  return std::make_pair(std::move(spec), canonical);
}

}  // namespace

struct SimulatedIconServices::Impl : ServiceState {
  explicit Impl(StateFile file) : stateFile(std::move(file)) {}

  mutable std::mutex mutex;
  std::shared_ptr<const SystemIdentity> identity;
  StateFile stateFile;
  std::optional<StateStamp> stamp;
  std::set<std::string> prepared;
  std::map<std::string, std::uint64_t, std::less<>> messageCounts;
  std::uint64_t lookupCalls = 0;
  Id cache;
  fs::path coreTypes;
  fs::path cacheDirectory;
  Paths paths{fs::path("/"), fs::path("/")};

  std::function<void(std::string_view, std::string_view)> messageHook;
  std::function<std::optional<LookupAnswer>(const std::string&, const std::string&, std::uint64_t)> lookupHook;
  std::function<std::optional<Bytes>(std::string_view, const Bytes&)> bytesHook;

  ServiceState& state() { return *this; }

  // Under the lock: the published state, when it changed since it was last read. A state that cannot be read
  // now (removed, damaged, not readable) leaves the last one in place; the next writer rebuilds it.
  void refreshLocked() {
    const auto current = stateFile.currentStamp();
    if (current == stamp) return;
    try {
      StateFile::Reading reading = stateFile.read();
      if (reading.status != StateFile::Status::loaded) return;
      adopt(std::move(*reading.state), reading.stamp);
    } catch (const StateUnavailable&) {
    }
  }

  // Under the lock: the state as published (and its stamp) becomes this process's, with the installed
  // applications of the last look-up applied over it until a writer records them.
  void adopt(ServiceState published, std::optional<StateStamp> publishedStamp) {
    persisted = std::move(published);
    stamp = publishedStamp;
    state() = persisted;
    overlaid = lastScan && applyInstalled(state(), paths, *lastScan).has_value();
  }

  // Under the lock: a read-modify-write of the shared state under its file lock.
  void mutateLocked(const std::function<void(ServiceState&)>& change) {
    auto [updated, newStamp] = stateFile.update(
        [&](ServiceState& s) {
          // A change that changes nothing leaves the published file as it is.
          const std::string before = encodeState(s);
          change(s);
          return encodeState(s) != before;
        },
        [this] { return rebuiltState(); });
    adopt(std::move(updated), newStamp);
  }

  // A fresh state with the installed applications registered.
  ServiceState rebuiltState() const {
    ServiceState fresh = ServiceState::fresh();
    for (const auto& [spec, path] : installedApplications(paths)) registerApplication(fresh, spec, path, true);
    return fresh;
  }

  static void registerApplication(ServiceState& s, const ApplicationSpec& spec, const fs::path& canonical,
                                  bool fromBundle = false) {
    s.applications[spec.bundleIdentifier] = ServiceState::ApplicationState{spec, canonical, fromBundle};
    // A claimed type shows the claiming application's icon; a type nobody declared stays undeclared.
    for (const ClaimSpec& claim : spec.claims) {
      for (const std::string& type : claim.typeIdentifiers) {
        TypeIconSource source;
        source.record = RecordKind::claim;
        source.iconResourceBundle = claim.iconResourceBundle.value_or(canonical);
        auto found = s.types.find(type);
        if (found == s.types.end()) {
          s.types[type] = ServiceState::TypeState{false, true, source};
        } else {
          found->second.source = source;
        }
      }
    }
  }

  // Drops a registration; the types whose icon came from it show the system's own icon again (a type only it
  // claimed is forgotten).
  static void dropApplication(ServiceState& s, const std::string& identifier) {
    auto found = s.applications.find(identifier);
    if (found == s.applications.end()) return;
    const fs::path bundle = found->second.path;
    s.applications.erase(found);
    for (auto it = s.types.begin(); it != s.types.end();) {
      const TypeIconSource& source = it->second.source;
      const bool fromIt = (source.record == RecordKind::claim && !source.iconResourceBundle.empty() &&
                           isSameOrInside(source.iconResourceBundle, bundle)) ||
                          (source.record == RecordKind::application && source.applicationBundleIdentifier == identifier);
      if (!fromIt) {
        ++it;
      } else if (it->second.declared) {
        it->second.source = TypeIconSource{};
        ++it;
      } else {
        it = s.types.erase(it);
      }
    }
  }

  static bool isSameOrInside(const fs::path& path, const fs::path& folder) {
    const std::string p = path.lexically_normal().string(), f = folder.lexically_normal().string();
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
  }

  // The application bundle at `bundle` as its Info.plist describes it, nothing when it has no identifier.
  static std::optional<std::pair<ApplicationSpec, fs::path>> installedApplication(const fs::path& bundle) {
    const std::optional<plist::Value> info = readBundleInfo(bundle);
    if (!info) return std::nullopt;
    std::error_code error;
    const fs::path canonical = fs::canonical(bundle, error);
    if (error) return std::nullopt;
    return specFromInfo(*info, canonical);
  }

  static std::optional<std::pair<ApplicationSpec, fs::path>> specFromInfo(const plist::Value& info,
                                                                          const fs::path& canonical) {
    return applicationFromInfo(info, canonical);
  }

  // Every application bundle below the two Applications folders (bundles are not entered; at most four folder
  // levels and 4096 bundles; links are not followed; nothing in them is run).
  static std::vector<std::pair<ApplicationSpec, fs::path>> installedApplications(const Paths& paths) {
    std::vector<std::pair<ApplicationSpec, fs::path>> found;
    for (auto& entry : scanApplicationFolders(paths)) found.push_back(std::move(entry));
    return found;
  }

  // The look-up's scan: each bundle's Info.plist is parsed again only when it changed (its inode, size, change
  // or modification time), so a look-up costs a walk of the folders.
  static std::vector<std::pair<ApplicationSpec, fs::path>> scanApplicationFolders(const Paths& paths);

  // What the installed bundles mean for the registrations: bundles below the Applications folders that are not
  // registered where they lie (or whose Info.plist says something else now) are registered; registrations below
  // those folders whose bundle is gone (or names another identifier) are dropped. Registrations elsewhere stay
  // as they are. The LaunchServices generation grows when anything changed. Returns the identifiers registered
  // anew, nothing when nothing changed.
  static std::optional<std::vector<std::string>> applyInstalled(
      ServiceState& s, const Paths& paths, const std::vector<std::pair<ApplicationSpec, fs::path>>& installed) {
    std::vector<fs::path> folders;
    for (const fs::path& folder : {paths.applications(), paths.systemApplications()}) {
      std::error_code error;
      const fs::path canonical = fs::weakly_canonical(folder, error);
      folders.push_back(error ? folder : canonical);
    }
    // Two bundles of one identifier not registered yet: the last one found is registered.
    std::map<std::string, const std::pair<ApplicationSpec, fs::path>*> winner;
    for (const auto& entry : installed) winner[entry.first.bundleIdentifier] = &entry;
    std::map<fs::path, const std::pair<ApplicationSpec, fs::path>*> byPath;
    for (const auto& entry : installed) byPath[entry.second] = &entry;
    std::vector<std::string> gone;
    for (const auto& [identifier, app] : s.applications) {
      const fs::path& path = app.path;
      const bool below = std::any_of(folders.begin(), folders.end(),
                                     [&](const fs::path& folder) { return isSameOrInside(path, folder); });
      if (!below) continue;
      auto current = byPath.find(app.path);
      if (current == byPath.end() || current->second->first.bundleIdentifier != identifier) gone.push_back(identifier);
    }
    for (const std::string& identifier : gone) dropApplication(s, identifier);
    std::vector<std::string> added;
    for (const auto& [identifier, last] : winner) {
      // A registration whose bundle is still installed keeps it (a second copy does not take it over).
      auto existing = s.applications.find(identifier);
      auto kept = existing == s.applications.end() ? byPath.end() : byPath.find(existing->second.path);
      const auto* entry = kept != byPath.end() && kept->second->first.bundleIdentifier == identifier ? kept->second : last;
      const auto& [spec, path] = *entry;
      if (existing != s.applications.end() && existing->second.path == path) {
        // A registration made by name (with its own claims) stays; one made from the bundle follows it.
        const auto& recorded = existing->second;
        const bool same = !recorded.fromBundle || (recorded.spec.name == spec.name &&
                                                   claimsText(recorded.spec.claims) == claimsText(spec.claims));
        if (same) continue;
        dropApplication(s, spec.bundleIdentifier);
      }
      registerApplication(s, spec, path, true);
      added.push_back(spec.bundleIdentifier);
    }
    if (gone.empty() && added.empty()) return std::nullopt;
    ++s.sequence;
    return added;
  }

  static std::string claimsText(const std::vector<ClaimSpec>& claims) {
    std::string text;
    for (const ClaimSpec& claim : claims) {
      for (const std::string& type : claim.typeIdentifiers) text += type + "\n";
      text += claim.iconResourceBundle ? claim.iconResourceBundle->string() : std::string("-");
      text += "\n\n";
    }
    return text;
  }

  // The last scan of this process: applied again over a state another process published, so that every
  // message sees the installed applications until a writer records them.
  std::optional<std::vector<std::pair<ApplicationSpec, fs::path>>> lastScan;
  bool overlaid = false;  // the state differs from the published one by the last scan
  ServiceState persisted;  // the state as published

  // Under the lock: what an icon key shows (recorded values, else derived ones).
  std::string identityOf(const std::string& key) const {
    auto it = icons.find(key);
    if (it != icons.end() && !it->second.identity.empty()) return it->second.identity;
    return derivedIdentity(key);
  }
  bool placeholderOf(const std::string& key) const {
    auto it = icons.find(key);
    return it != icons.end() && it->second.placeholder;
  }
  std::string groupOf(const std::string& key) const { return groupIn(*this, key); }
  static std::string groupIn(const ServiceState& s, const std::string& key) {
    auto it = s.icons.find(key);
    if (it != s.icons.end() && !it->second.unitGroup.empty()) return it->second.unitGroup;
    if (key.starts_with("bundle:")) return "app:" + key.substr(7);
    if (key.starts_with("url:")) {
      const std::string path = key.substr(4);
      for (const auto& [identifier, app] : s.applications)
        if (app.path == path) return "app:" + identifier;
    }
    return key;
  }
  std::string unit(const std::string& group, const std::string& slot) const {
    auto g = units.find(group);
    if (g != units.end()) {
      auto u = g->second.find(slot);
      if (u != g->second.end() && !u->second.empty()) return u->second;
    }
    return derivedUnitUUID(group, slot);
  }
  // The unit of every descriptor with geometry in the group of each entry ("<kind><identifier>"), read under the
  // lock from the state as it is on disk now.
  template <typename Entries>
  std::vector<std::pair<std::string, DescriptorSpec>> unitsOfGroups(const std::string& kind, const Entries& entries) {
    std::vector<std::pair<std::string, DescriptorSpec>> found;
    std::lock_guard lock(mutex);
    refreshLocked();
    for (const auto& entry : entries) {
      const std::string group = groupOf(kind + entry.first);
      for (const DescriptorSpec& d : descriptors) {
        if (d.isNull || d.withoutGeometry) continue;
        found.emplace_back(unit(group, slotName(d.width, d.height, d.scale)), d);
      }
    }
    return found;
  }
  const ApplicationState* applicationAtPath(const fs::path& path) const {
    for (const auto& [identifier, app] : applications)
      if (app.path == path) return &app;
    return nullptr;
  }
};

namespace {

struct InfoStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const InfoStamp&) const = default;
};

struct ParsedInfo {
  InfoStamp stamp;
  std::optional<std::pair<ApplicationSpec, fs::path>> application;
};

// The parsed Info.plists of this process's look-ups, by bundle path (at most as many as a scan finds).
struct InfoCache {
  std::mutex mutex;
  std::map<fs::path, ParsedInfo> entries;
};
InfoCache& infoCache() {
  static InfoCache* const cache = new InfoCache;  // never destroyed, like the notification center
  return *cache;
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// The bundle folder `name` in `folder` (a real path) as an application: opened without following a link, its
// Contents/Info.plist read as a bounded regular file, parsed only when it changed since this process last read it.
std::optional<std::pair<ApplicationSpec, fs::path>> bundleAt(int folder, const fs::path& folderPath,
                                                            const std::string& name) {
  UniqueFd bundle(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!bundle) return std::nullopt;
  UniqueFd contents(::openat(bundle.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!contents) return std::nullopt;
  UniqueFd info(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!info) return std::nullopt;
  struct stat status {};
  if (::fstat(info.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const InfoStamp stamp{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim)};
  const fs::path path = folderPath / name;
  auto& cache = infoCache();
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find(path);
    if (found != cache.entries.end() && found->second.stamp == stamp) return found->second.application;
  }
  std::optional<std::pair<ApplicationSpec, fs::path>> application;
  if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) <= plist::kDefaultMaximumSize) {
    if (const std::optional<Bytes> bytes = readBoundedRegularFileAt(contents.get(), "Info.plist", plist::kDefaultMaximumSize)) {
      try {
        application = applicationFromInfo(plist::parse(*bytes), path);
      } catch (const std::exception&) {
      }
    }
  }
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= 8192) cache.entries.clear();
  cache.entries[path] = ParsedInfo{stamp, application};
  return application;
}

}  // namespace

std::vector<std::pair<ApplicationSpec, fs::path>> SimulatedIconServices::Impl::scanApplicationFolders(const Paths& paths) {
  std::vector<std::pair<ApplicationSpec, fs::path>> found;
  std::function<void(int, const fs::path&, int)> walk = [&](int folder, const fs::path& folderPath, int depth) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    {
      const int listing = ::dup(folder);
      if (listing < 0) return;
      DIR* stream = ::fdopendir(listing);
      if (!stream) {
        ::close(listing);
        return;
      }
      while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.starts_with(".")) continue;
        entries.emplace_back(name, entry->d_type);
        if (entries.size() > 65536) break;
      }
      ::closedir(stream);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      if (found.size() >= 4096) return;
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
      if (fs::path(name).extension() == ".app") {
        if (auto application = bundleAt(folder, folderPath, name)) found.push_back(std::move(*application));
      } else if (depth < 4) {
        UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (inner) walk(inner.get(), folderPath / name, depth + 1);
      }
    }
  };
  for (const fs::path& top : {paths.applications(), paths.systemApplications()}) {
    std::error_code error;
    const fs::path real = fs::canonical(top, error);
    if (error) continue;
    UniqueFd folder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (folder) walk(folder.get(), real, 1);
  }
  return found;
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

std::vector<std::string> SimulatedIconServices::registerInstalledApplications() {
  const auto installed = Impl::scanApplicationFolders(paths_);
  std::vector<std::string> identifiers;
  for (const auto& [spec, path] : installed) identifiers.push_back(spec.bundleIdentifier);
  std::lock_guard lock(impl_->mutex);
  impl_->lastScan = installed;
  auto [updated, stamp] = impl_->stateFile.update(
      [&](ServiceState& s) { return Impl::applyInstalled(s, paths_, installed).has_value(); },
      [this] { return impl_->rebuiltState(); });
  impl_->adopt(std::move(updated), stamp);
  return identifiers;
}

std::vector<std::string> SimulatedIconServices::lookUpInstalledApplications() {
  auto installed = Impl::scanApplicationFolders(paths_);
  std::vector<std::pair<std::string, DescriptorSpec>> toWrite;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->refreshLocked();
    impl_->lastScan = std::move(installed);
    ServiceState next = impl_->persisted;
    const auto changed = Impl::applyInstalled(next, paths_, *impl_->lastScan);
    impl_->adopt(impl_->persisted, impl_->stamp);
    // Only a process that may write the state records what it found; any other sees it in memory until one does.
    const fs::path directory = impl_->stateFile.directory();
    if (!changed || ::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) return {};
    // The new registrations' units (and those of the types they claim) are cached before the registration is
    // recorded: a look-up interrupted in between finds the application unrecorded and caches what is missing.
    for (const std::string& identifier : *changed) {
      auto app = next.applications.find(identifier);
      if (app == next.applications.end()) continue;
      std::vector<std::string> groups = {Impl::groupIn(next, "bundle:" + identifier)};
      for (const ClaimSpec& claim : app->second.spec.claims)
        for (const std::string& type : claim.typeIdentifiers) groups.push_back(Impl::groupIn(next, "type:" + type));
      for (const std::string& group : groups) {
        for (const DescriptorSpec& d : next.descriptors) {
          if (d.isNull || d.withoutGeometry) continue;
          const std::string slot = slotName(d.width, d.height, d.scale);
          std::string uuid;
          auto g = next.units.find(group);
          if (g != next.units.end()) {
            auto u = g->second.find(slot);
            if (u != g->second.end()) uuid = u->second;
          }
          if (uuid.empty()) uuid = next.derivedUnitUUID(group, slot);
          toWrite.emplace_back(uuid, d);
        }
      }
    }
  }
  for (const auto& [uuid, spec] : toWrite) {
    std::error_code error;
    if (!fs::exists(unitPath(uuid), error)) materializeUnit(uuid, spec);
  }
  // Recorded unless another writer holds the state's lock (a look-up never waits for one).
  std::vector<std::string> added;
  std::lock_guard lock(impl_->mutex);
  try {
    auto [updated, stamp] = impl_->stateFile.update(
        [&](ServiceState& s) {
          auto changed = Impl::applyInstalled(s, paths_, *impl_->lastScan);
          if (changed) added = *changed;
          return changed.has_value();
        },
        [this] { return impl_->rebuiltState(); }, false);
    impl_->adopt(std::move(updated), stamp);
  } catch (const StateUnavailable&) {
    return {};
  }
  return added;
}

std::vector<std::string> SimulatedIconServices::lookUpInstalledApplications(const Paths& paths,
                                                                           std::shared_ptr<const SystemIdentity> identity) {
  std::shared_ptr<SimulatedIconServices> service;
  try {
    // A runtime of its own: the look-up registers no framework image in the process's shared runtime.
    service = openWith(std::make_shared<objc::Runtime>(), paths, std::move(identity), false);
  } catch (const StateUnavailable&) {
    return {};
  }
  return service->lookUpInstalledApplications();
}

std::string SimulatedIconServices::registerInstalledApplication(const fs::path& bundle) {
  const auto application = Impl::installedApplication(bundle);
  if (!application) throw std::runtime_error(bundle.string() + " is no application bundle with an identifier");
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { Impl::registerApplication(s, application->first, application->second); });
  return application->first.bundleIdentifier;
}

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

// ---- LaunchServices state ----

fs::path SimulatedIconServices::addApplication(const ApplicationSpec& spec) {
  const fs::path bundle = paths_.applications() / (spec.name + ".app");
  fs::create_directories(bundle / "Contents" / "MacOS");
  plist::Dictionary info{{"CFBundleIdentifier", spec.bundleIdentifier}, {"CFBundleName", spec.name}};
  const Bytes bytes = plist::serialize(plist::Value(info), plist::Format::xml);
  {
    FILE* file = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write Info.plist");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return addExistingApplication(spec, bundle);
}

fs::path SimulatedIconServices::addExistingApplication(const ApplicationSpec& spec, const fs::path& bundle) {
  const fs::path canonical = fs::canonical(bundle);
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { Impl::registerApplication(s, spec, canonical); });
  return canonical;
}

void SimulatedIconServices::unregisterApplication(const std::string& bundleIdentifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.applications.erase(bundleIdentifier); });
}

void SimulatedIconServices::addDeclaredType(const std::string& identifier, bool conformsToItem) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) {
    auto& state = s.types[identifier];
    state.declared = true;
    state.conformsToItem = conformsToItem;
  });
}

void SimulatedIconServices::removeDeclaredType(const std::string& identifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.types.erase(identifier); });
}

void SimulatedIconServices::setTypeIconSource(const std::string& identifier, TypeIconSource source) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.types[identifier].source = source; });
}

void SimulatedIconServices::bumpDatabaseSequence() {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([](ServiceState& s) { ++s.sequence; });
}

std::string SimulatedIconServices::databaseIdentity() const {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshLocked();
  objc::UUIDObject uuid(nullptr, impl_->databaseUUID);
  return uuid.uuidString() + ":" + std::to_string(impl_->sequence);
}

void SimulatedIconServices::setExtraApplicationRecords(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.extraRecords = count; });
}
void SimulatedIconServices::setExtraDeclaredTypes(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.extraDeclared = count; });
}
void SimulatedIconServices::setExtraDeclaredTypeIdentifier(std::string identifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->mutateLocked([&](ServiceState& s) { s.extraDeclaredIdentifier = identifier; });
}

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
  if (!written || ::renameat(directory.get(), temporary.c_str(), directory.get(), "store.index") != 0) {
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

// ---- the classes ----

void SimulatedIconServices::registerClasses(objc::Runtime& rt) {
  std::weak_ptr<SimulatedIconServices> weak = weak_from_this();
  Impl* impl = impl_.get();
  objc::Runtime* runtime = &rt;

  // Every method first counts the message and runs the test's hook (with the receiver's class name), without
  // the world's lock.
  auto wrap = [weak, impl](std::string className, std::string selector, auto body) -> objc::Implementation {
    return [weak, impl, className, selector, body](const Id& self, std::vector<Value>& args) -> Value {
      auto world = weak.lock();
      if (!world) raise("IconServices is gone");
      std::function<void(std::string_view, std::string_view)> hook;
      {
        std::lock_guard lock(impl->mutex);
        impl->refreshLocked();
        ++impl->messageCounts[selector];
        hook = impl->messageHook;
      }
      if (hook) hook(self ? std::string_view(self->isa()->name()) : std::string_view(className), selector);
      return body(*world, self, args);
    };
  };
  auto instance = [&](const std::shared_ptr<objc::Class>& cls, const std::string& selector, const std::string& ret,
                      std::vector<std::string> arguments, auto body) {
    cls->addInstanceMethod(selector, ret, std::move(arguments), wrap(cls->name(), selector, body));
  };
  auto classMethod = [&](const std::shared_ptr<objc::Class>& cls, const std::string& selector, const std::string& ret,
                         std::vector<std::string> arguments, auto body) {
    cls->addClassMethod(selector, ret, std::move(arguments), wrap(cls->name(), selector, body));
  };

  auto descriptorClass = rt.registerClass("ISImageDescriptor");
  auto opaqueDescriptorClass = rt.registerClass("ISOpaqueImageDescriptor");
  auto iconClass = rt.registerClass("ISIcon");
  auto bundleIdentifierIconClass = rt.registerClass("ISBundleIdentifierIcon", "ISIcon");
  auto bundleIconClass = rt.registerClass("ISBundleIcon", "ISIcon");
  auto typeIconClass = rt.registerClass("ISTypeIcon", "ISIcon");
  auto cacheClass = rt.registerClass("ISIconCache");
  auto storeClass = rt.registerClass("ISStore");
  auto indexClass = rt.registerClass("ISStoreIndex");
  auto storeUnitClass = rt.registerClass("ISStoreUnit");
  auto imageClass = rt.registerClass("IFImage");
  auto resourceClass = rt.registerClass("ISResource");
  auto providerBase = rt.registerClass("ISResourceProvider");
  auto newerProvider = rt.registerClass("ISTypeResourceProvider", "ISResourceProvider");
  auto olderProvider = rt.registerClass("ISLegacyTypeResourceProvider", "ISResourceProvider");
  auto incompleteProvider = rt.registerClass("ISPartialTypeResourceProvider", "ISResourceProvider");
  auto recordBase = rt.registerClass("LSRecord");
  auto applicationRecordClass = rt.registerClass("LSApplicationRecord", "LSRecord");
  auto claimRecordClass = rt.registerClass("LSClaimRecord", "LSRecord");
  auto declaredTypeRecordClass = rt.registerClass("_UTDeclaredTypeRecord", "LSRecord");
  auto enumeratorClass = rt.registerClass("LSApplicationRecordEnumerator");
  enumeratorClass->addProtocol("NSFastEnumeration");
  auto typeClass = rt.registerClass("UTType");

  auto descriptorObject = [=](const DescriptorSpec& spec) -> Id {
    if (spec.isNull) return runtime->null();
    if (spec.withoutGeometry) return std::make_shared<Descriptor>(opaqueDescriptorClass, spec);
    return std::make_shared<Descriptor>(descriptorClass, spec);
  };
  auto slotOf = [](const Id& descriptor) -> std::optional<std::string> {
    auto d = objc::as<Descriptor>(descriptor);
    if (!d || d->spec.withoutGeometry) return std::nullopt;
    return slotName(d->spec.width, d->spec.height, d->spec.scale);
  };
  auto fileURLOrNil = [=](const fs::path& path) -> Id { return path.empty() ? nullptr : runtime->fileURL(path.string()); };

  auto materialize = [this](const std::string& uuid, const DescriptorSpec& spec) { materializeUnit(uuid, spec); };

  // The record behind a provider (under the lock).
  auto applicationRecord = [=](const Impl::ApplicationState& app) -> Id {
    auto record = std::make_shared<ApplicationRecord>(applicationRecordClass);
    record->bundleIdentifier = app.spec.bundleIdentifier;
    record->path = app.path;
    record->claims = app.spec.claims;
    return record;
  };
  auto genericApplicationRecord = [=]() -> Id {
    auto record = std::make_shared<DeclaredTypeRecord>(declaredTypeRecordClass);
    record->identifier = "com.apple.application-bundle";
    record->iconResourceBundle = impl->coreTypes;
    return record;
  };
  auto makeProvider = [=](const std::string& key) -> Id {
    std::lock_guard lock(impl->mutex);
    TypeIconSource source;
    Id record;
    if (key.starts_with("type:")) {
      const std::string type = key.substr(5);
      auto it = impl->types.find(type);
      if (it != impl->types.end()) source = it->second.source;
      switch (source.record) {
        case RecordKind::application: {
          auto app = impl->applications.find(source.applicationBundleIdentifier);
          if (app != impl->applications.end()) record = applicationRecord(app->second);
          break;
        }
        case RecordKind::claim: {
          auto claim = std::make_shared<ClaimRecord>(claimRecordClass);
          claim->typeIdentifiers = {type};
          claim->iconResourceBundle = source.iconResourceBundle.empty() ? impl->coreTypes : source.iconResourceBundle;
          record = claim;
          break;
        }
        case RecordKind::declaredType: {
          auto declared = std::make_shared<DeclaredTypeRecord>(declaredTypeRecordClass);
          declared->identifier = type;
          declared->iconResourceBundle = source.iconResourceBundle.empty() ? impl->coreTypes : source.iconResourceBundle;
          record = declared;
          // The system's own icon of a built-in type, where the set-up laid it out.
          if (source.iconResourceBundle.empty() && !source.primaryResourceURL && !source.nullPrimaryResource) {
            const std::string file = coreTypeIconFile(type);
            const fs::path icon = impl->coreTypes / "Contents" / "Resources" / file;
            struct stat status {};
            if (!file.empty() && ::lstat(icon.c_str(), &status) == 0 && S_ISREG(status.st_mode))
              source.primaryResourceURL = icon;
          }
          break;
        }
        case RecordKind::none: break;
      }
    } else if (key.starts_with("bundle:")) {
      auto app = impl->applications.find(key.substr(7));
      if (app != impl->applications.end())
        record = app->second.spec.showsGenericIcon ? genericApplicationRecord() : applicationRecord(app->second);
    } else if (key.starts_with("url:")) {
      const auto* app = impl->applicationAtPath(key.substr(4));
      record = app && !app->spec.showsGenericIcon ? applicationRecord(*app) : genericApplicationRecord();
    }
    std::shared_ptr<objc::Class> cls = newerProvider;
    if (source.interface == ProviderInterface::older) cls = olderProvider;
    if (source.interface == ProviderInterface::newerWithoutBadge) cls = incompleteProvider;
    auto provider = std::make_shared<Provider>(cls);
    provider->record = record;
    provider->databaseUUID = impl->databaseUUID;
    provider->sequence = impl->sequence;
    provider->source = source;
    return provider;
  };

  auto iconKeyOf = [](const Id& self) -> std::string {
    auto icon = objc::as<Icon>(self);
    if (!icon) raise("not an icon");
    return icon->key;
  };

  // ISImageDescriptor
  classMethod(descriptorClass, "icnsImageDescriptors", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::vector<DescriptorSpec> specs;
    {
      std::lock_guard lock(impl->mutex);
      specs = impl->descriptors;
    }
    std::vector<Id> objects;
    for (const auto& spec : specs) objects.push_back(descriptorObject(spec));
    return runtime->array(std::move(objects));
  });
  instance(descriptorClass, "size", "{CGSize=dd}", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto d = objc::as<Descriptor>(self);
    return objc::CGSize{d->spec.width, d->spec.height};
  });
  instance(descriptorClass, "scale", "d", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Descriptor>(self)->spec.scale;
  });

  // Icons
  auto initIcon = [=](const char* prefix, bool url) {
    return [=](SimulatedIconServices& world, const Id&, std::vector<Value>& args) -> Value {
      // An icon of an application is a look-up: bundles installed or removed since are seen first.
      if (url || std::string_view(prefix) == "bundle:") world.lookUpInstalledApplications();
      Id argument = objc::idValue(args[0]);
      std::string key;
      if (url) {
        auto u = objc::as<objc::URLObject>(argument);
        if (!u || !u->isFileURL || u->path.empty()) return Id();
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(u->path, error);
        key = std::string(prefix) + (error ? u->path : canonical.string());
      } else {
        auto s = objc::as<objc::StringObject>(argument);
        if (!s || s->value.empty()) return Id();
        key = std::string(prefix) + s->value;
      }
      std::shared_ptr<objc::Class> cls =
          std::string(prefix) == "bundle:" ? bundleIdentifierIconClass : url ? bundleIconClass : typeIconClass;
      return std::make_shared<Icon>(cls, key);
    };
  };
  instance(bundleIdentifierIconClass, "initWithBundleIdentifier:", "@", {"@"}, initIcon("bundle:", false));
  instance(bundleIconClass, "initWithBundleURL:", "@", {"@"}, initIcon("url:", true));
  instance(typeIconClass, "initWithType:", "@", {"@"}, initIcon("type:", false));

  instance(iconClass, "_identity", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    std::string identity;
    {
      std::lock_guard lock(impl->mutex);
      identity = impl->identityOf(iconKeyOf(self));
    }
    return runtime->uuid(identity);
  });
  instance(iconClass, "prepareImagesForImageDescriptors:", "v", {"@"},
           [=, this](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
             const std::string key = iconKeyOf(self);
             auto elements = objc::idValue(args[0]) ? objc::idValue(args[0])->enumerate() : std::nullopt;
             if (!elements) raise("descriptors must be an array");
             std::vector<std::pair<std::string, DescriptorSpec>> toWrite;
             {
               std::lock_guard lock(impl->mutex);
               impl->prepared.insert(key);
               const std::string group = impl->groupOf(key);
               for (const Id& element : *elements) {
                 auto d = objc::as<Descriptor>(element);
                 if (!d || d->spec.withoutGeometry) continue;
                 toWrite.emplace_back(impl->unit(group, slotName(d->spec.width, d->spec.height, d->spec.scale)), d->spec);
               }
             }
             for (const auto& [uuid, spec] : toWrite) {
               std::error_code error;
               if (!fs::exists(unitPath(uuid), error)) materialize(uuid, spec);
             }
             return std::monostate{};
           });
  instance(iconClass, "imageForDescriptor:", "@", {"@"},
           [=](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
             auto slot = slotOf(objc::idValue(args[0]));
             if (!slot) return Id();
             std::lock_guard lock(impl->mutex);
             const std::string key = iconKeyOf(self);
             const std::string uuid = impl->placeholderOf(key) ? impl->identityOf(key) : impl->unit(impl->groupOf(key), *slot);
             return std::make_shared<Image>(imageClass, uuid);
           });
  auto provide = [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value { return makeProvider(iconKeyOf(self)); };
  instance(iconClass, "makeResourceProvider", "@", {}, provide);
  instance(iconClass, "_makeResourceProviderAllowIconResourceFallback:", "@", {"c"}, provide);

  // Resource providers
  instance(providerBase, "record", "@", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->record;
  });
  instance(providerBase, "lsDatabaseUUID", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->uuid(objc::as<Provider>(self)->databaseUUID);
  });
  instance(providerBase, "lsDatabaseSequenceNumber", "Q", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->sequence;
  });
  auto primaryResource = [=](const Provider& provider) -> Id {
    if (provider.source.nullPrimaryResource) return runtime->null();
    return std::make_shared<Resource>(resourceClass, provider.source.primaryResourceURL);
  };
  instance(providerBase, "resourcesByResourceKey", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    const auto& provider = *objc::as<Provider>(self);
    std::vector<std::pair<Id, Id>> entries;
    if (!provider.source.withoutPrimaryResource) entries.emplace_back(runtime->string(kPrimaryResourceKey), primaryResource(provider));
    for (int i = 0; i < provider.source.extraResources; ++i)
      entries.emplace_back(runtime->string("kISExtraResource" + std::to_string(i)), std::make_shared<Resource>(resourceClass, std::nullopt));
    if (!provider.source.extraResourceKey.empty())
      entries.emplace_back(runtime->string(provider.source.extraResourceKey), std::make_shared<Resource>(resourceClass, std::nullopt));
    return runtime->dictionary(std::move(entries));
  });
  instance(providerBase, "customRecipe", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->source.customRecipe ? runtime->string("recipe") : Id();
  });
  instance(providerBase, "decorationResources", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    if (!objc::as<Provider>(self)->source.decorated) return Id();
    return runtime->array({std::make_shared<Resource>(resourceClass, std::nullopt)});
  });
  instance(providerBase, "iconResource", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return primaryResource(*objc::as<Provider>(self));
  });
  auto nothing = [](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value { return std::monostate{}; };
  auto badgeResource = [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<Provider>(self)->source.badge ? Id(std::make_shared<Resource>(resourceClass, std::nullopt)) : Id();
  };
  auto noRecipe = [](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value { return Id(); };
  instance(newerProvider, "resolveIconResource", "v", {}, nothing);
  instance(newerProvider, "suggestedRecipe", "@", {}, noRecipe);
  instance(newerProvider, "badgeResource", "@", {}, badgeResource);
  instance(incompleteProvider, "resolveIconResource", "v", {}, nothing);
  instance(incompleteProvider, "suggestedRecipe", "@", {}, noRecipe);
  for (const auto& cls : {olderProvider, incompleteProvider}) {
    instance(cls, "resolveResources", "v", {}, nothing);
    instance(cls, "isDocumentBadge", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
      return objc::as<Provider>(self)->source.badge;
    });
    instance(cls, "templateIconResource", "@", {}, noRecipe);
  }
  instance(resourceClass, "url", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto resource = objc::as<Resource>(self);
    return resource->url ? runtime->fileURL(resource->url->string()) : Id();
  });

  // Records
  instance(applicationRecordClass, "URL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->fileURL(objc::as<ApplicationRecord>(self)->path.string());
  });
  instance(applicationRecordClass, "bundleIdentifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<ApplicationRecord>(self)->bundleIdentifier);
  });
  instance(applicationRecordClass, "claimRecords", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto record = objc::as<ApplicationRecord>(self);
    std::vector<Id> claims;
    for (const ClaimSpec& spec : record->claims) {
      auto claim = std::make_shared<ClaimRecord>(claimRecordClass);
      claim->typeIdentifiers = spec.typeIdentifiers;
      claim->iconResourceBundle = spec.iconResourceBundle.value_or(record->path);
      claims.push_back(claim);
    }
    return runtime->array(std::move(claims));
  });
  classMethod(applicationRecordClass, "enumeratorWithOptions:", "@", {"Q"}, [=](SimulatedIconServices& world, const Id&, std::vector<Value>&) -> Value {
    world.lookUpInstalledApplications();
    std::vector<Id> records;
    std::lock_guard lock(impl->mutex);
    for (const auto& [identifier, app] : impl->applications) records.push_back(applicationRecord(app));
    for (std::size_t i = 0; i < impl->extraRecords; ++i) {
      auto record = std::make_shared<ApplicationRecord>(applicationRecordClass);
      record->bundleIdentifier = "com.example.extra" + std::to_string(i);
      records.push_back(record);
    }
    return Id(std::make_shared<Enumerator>(enumeratorClass, std::move(records)));
  });
  instance(claimRecordClass, "typeIdentifiers", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    std::vector<Id> types;
    for (const auto& type : objc::as<ClaimRecord>(self)->typeIdentifiers) types.push_back(runtime->string(type));
    return runtime->array(std::move(types));
  });
  instance(claimRecordClass, "iconResourceBundleURL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return fileURLOrNil(objc::as<ClaimRecord>(self)->iconResourceBundle);
  });
  instance(declaredTypeRecordClass, "identifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<DeclaredTypeRecord>(self)->identifier);
  });
  instance(declaredTypeRecordClass, "iconResourceBundleURL", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return fileURLOrNil(objc::as<DeclaredTypeRecord>(self)->iconResourceBundle);
  });

  // UTType
  auto typeObject = [=](const std::string& identifier) -> Id {
    auto it = impl->types.find(identifier);
    const bool declared = it != impl->types.end() && it->second.declared;
    const bool item = it != impl->types.end() && it->second.conformsToItem;
    return std::make_shared<TypeObject>(typeClass, identifier, declared, item);
  };
  classMethod(typeClass, "typeWithIdentifier:", "@", {"@"}, [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
    auto s = objc::as<objc::StringObject>(objc::idValue(args[0]));
    if (!s || s->value.empty()) return Id();
    std::lock_guard lock(impl->mutex);
    return typeObject(s->value);
  });
  classMethod(typeClass, "_enumerateAllDeclaredTypesUsingBlock:", "v", {"@?"},
              [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
                auto block = objc::as<objc::BlockObject>(objc::idValue(args[0]));
                if (!block) raise("no block");
                std::vector<Id> types;
                {
                  std::lock_guard lock(impl->mutex);
                  for (const auto& [identifier, state] : impl->types)
                    if (state.declared) types.push_back(typeObject(identifier));
                  for (std::size_t i = 0; i < impl->extraDeclared; ++i)
                    types.push_back(std::make_shared<TypeObject>(typeClass, "com.example.generated." + std::to_string(i), true, true));
                  if (!impl->extraDeclaredIdentifier.empty())
                    types.push_back(std::make_shared<TypeObject>(typeClass, impl->extraDeclaredIdentifier, true, true));
                }
                bool stop = false;
                for (const Id& type : types) {
                  block->body(type, &stop);
                  if (stop) break;
                }
                return std::monostate{};
              });
  instance(typeClass, "identifier", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return runtime->string(objc::as<TypeObject>(self)->identifier);
  });
  instance(typeClass, "isDeclared", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    return objc::as<TypeObject>(self)->declared;
  });
  instance(typeClass, "conformsToType:", "c", {"@"}, [](SimulatedIconServices&, const Id& self, std::vector<Value>& args) -> Value {
    auto type = objc::as<TypeObject>(self);
    auto other = objc::as<TypeObject>(objc::idValue(args[0]));
    if (!other) return false;
    return type->identifier == other->identifier || (other->identifier == "public.item" && type->conformsToItem);
  });

  // ISIconCache, its store and index
  classMethod(cacheClass, "defaultIconCache", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::lock_guard lock(impl->mutex);
    if (!impl->cache) impl->cache = std::make_shared<objc::Object>(cacheClass);
    return impl->cache;
  });
  instance(cacheClass, "store", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return Id(std::make_shared<objc::Object>(storeClass));
  });
  instance(storeClass, "storeURL", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    std::lock_guard lock(impl->mutex);
    return impl->storeURLText ? runtime->fileURL(*impl->storeURLText) : Id();
  });
  instance(cacheClass, "storeIndex", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return Id(std::make_shared<objc::Object>(indexClass));
  });
  instance(indexClass, "invalidate", "v", {}, [](SimulatedIconServices& world, const Id&, std::vector<Value>&) -> Value {
    world.indexInvalidations_.fetch_add(1);
    world.rewriteIndex();
    return std::monostate{};
  });
  instance(cacheClass, "cachePath", "@", {}, [=](SimulatedIconServices&, const Id&, std::vector<Value>&) -> Value {
    return runtime->string(impl->cacheDirectory.string());
  });
  instance(cacheClass, "findStoreUnitForIcon:descriptor:UUID:validationToken:", "c", {"@", "@", "^@", "^@"},
           [=, this](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
             auto icon = objc::as<Icon>(objc::idValue(args[0]));
             auto slot = slotOf(objc::idValue(args[1]));
             objc::Id* uuidSlot = std::get_if<objc::Id*>(&args[2]) ? std::get<objc::Id*>(args[2]) : nullptr;
             objc::Id* tokenSlot = std::get_if<objc::Id*>(&args[3]) ? std::get<objc::Id*>(args[3]) : nullptr;
             if (!icon || !slot) return false;
             std::function<std::optional<LookupAnswer>(const std::string&, const std::string&, std::uint64_t)> hook;
             std::uint64_t call;
             {
               std::lock_guard lock(impl->mutex);
               call = ++impl->lookupCalls;
               hook = impl->lookupHook;
             }
             std::optional<LookupAnswer> answer;
             if (hook) answer = hook(icon->key, *slot, call);
             if (!answer) {
               std::string uuid;
               bool typeIcon = icon->key.starts_with("type:");
               {
                 std::lock_guard lock(impl->mutex);
                 uuid = impl->unit(impl->groupOf(icon->key), *slot);
               }
               std::error_code error;
               const bool present = !uuid.empty() && (typeIcon || fs::exists(unitPath(uuid), error));
               answer = LookupAnswer{present, present ? uuid : ""};
             }
             if (uuidSlot) *uuidSlot = answer->uuid.empty() ? Id() : runtime->uuid(answer->uuid);
             if (tokenSlot) *tokenSlot = runtime->string("token");
             return answer->found;
           });

  // IFImage and ISStoreUnit
  auto bytesHook = [impl](std::string_view stage, Bytes bytes) {
    std::function<std::optional<Bytes>(std::string_view, const Bytes&)> hook;
    {
      std::lock_guard lock(impl->mutex);
      hook = impl->bytesHook;
    }
    if (hook) {
      if (auto replaced = hook(stage, bytes)) return std::move(*replaced);
    }
    return bytes;
  };
  instance(imageClass, "initWithCGImage:scale:", "@", {"^{CGImage=}", "d"},
           [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
             const objc::CGImage* const* bitmap = std::get_if<const objc::CGImage*>(&args[0]);
             auto scale = objc::doubleValue(args[1]);
             if (!bitmap || !*bitmap || !scale || !(*scale >= 1)) return Id();
             auto image = std::make_shared<Image>(imageClass, makeUUIDString());
             image->bitmap = **bitmap;
             image->scale = *scale;
             return Id(image);
           });
  instance(imageClass, "uuid", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto image = objc::as<Image>(self);
    if (auto uuid = runtime->uuid(image->uuid)) return uuid;
    return runtime->string(image->uuid);
  });
  instance(imageClass, "bitmapData", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto image = objc::as<Image>(self);
    if (!image->bitmap) return Id();
    const auto& bitmap = *image->bitmap;
    su::UnitImage header;  // the header alone; the pixels are appended without an intermediate copy
    header.scale = static_cast<std::uint32_t>(image->scale);
    header.logicalWidth = static_cast<float>(static_cast<double>(bitmap.width) / image->scale);
    header.logicalHeight = static_cast<float>(static_cast<double>(bitmap.height) / image->scale);
    Bytes unit = su::makeTahoeFlatUnit(header);
    su::writeWord(unit, 4, static_cast<std::uint32_t>(bitmap.rgba.size()));
    unit.reserve(unit.size() + bitmap.rgba.size());
    unit.insert(unit.end(), bitmap.rgba.begin(), bitmap.rgba.end());
    return runtime->data(bytesHook("bitmapData", std::move(unit)));
  });
  classMethod(storeUnitClass, "storeUnitWithData:", "@", {"@"}, [=](SimulatedIconServices&, const Id&, std::vector<Value>& args) -> Value {
    auto data = objc::as<objc::DataObject>(objc::idValue(args[0]));
    if (!data) return Id();
    return Id(std::make_shared<StoreUnit>(storeUnitClass, data));
  });
  instance(storeUnitClass, "isValid", "c", {}, [](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    const Bytes& bytes = objc::as<StoreUnit>(self)->data->bytes;
    if (bytes.size() < su::kVersion9HeaderSize || su::readWord(bytes, 0) != su::kVersion9) return bytes.size() > 28;
    const std::uint64_t declared = su::readWord(bytes, 4) + static_cast<std::uint64_t>(su::readWord(bytes, 8));
    return declared + su::kVersion9HeaderSize == bytes.size();
  });
  instance(storeUnitClass, "data", "@", {}, [=](SimulatedIconServices&, const Id& self, std::vector<Value>&) -> Value {
    auto unit = objc::as<StoreUnit>(self);
    {
      std::lock_guard lock(impl->mutex);
      if (!impl->bytesHook) return Id(unit->data);
    }
    return runtime->data(bytesHook("storeUnitData", unit->data->bytes));
  });
  (void)recordBase;
}

}  // namespace quillet::platform::iconservices
