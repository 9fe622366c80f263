// The applications and declared types of the simulated LaunchServices: the scan of the application folders (each
// Info.plist read once per version), their registration and look-up, and the state tests set.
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
#include "platform/IconServicesStoreUnit.h"
#include "platform/PropertyList.h"
#include "platform/UniqueFd.h"

namespace quillet::platform::iconservices {
namespace fs = std::filesystem;
using objc::Id;
using objc::Value;
namespace su = storeunit;

namespace simulated {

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

}  // namespace simulated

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

}  // namespace quillet::platform::iconservices
