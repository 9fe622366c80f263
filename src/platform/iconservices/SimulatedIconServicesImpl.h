#pragma once
// What the simulated frameworks' source files share: the service's state (SimulatedIconServices::Impl) and the
// reading of an application's Info.plist. SimulatedIconServices.cpp opens, lays out and keeps the IconServices
// state, SimulatedIconServicesApplications.cpp the applications and declared types of LaunchServices, and
// SimulatedIconServicesClasses.cpp the classes the object runtime reaches by name. Included by those files only.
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
#include "platform/iconservices/InstalledApplicationScan.h"

namespace quillet::platform::iconservices {
namespace fs = std::filesystem;
using objc::Id;
using objc::Value;
namespace su = storeunit;

namespace simulated {

// The name of a store unit's slot: its pixel size and scale ("1024x1024@2").
inline std::string slotName(double width, double height, double scale) {
  char text[96];
  std::snprintf(text, sizeof text, "%lldx%lld@%g", static_cast<long long>(std::llround(width * scale)),
                static_cast<long long>(std::llround(height * scale)), scale);
  return text;
}

}  // namespace simulated

using simulated::applicationFromInfo;
using simulated::slotName;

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
  // now (removed, damaged, not readable) leaves the last one in place; the next writer rebuilds it. Returns
  // whether the state in memory is the one published now (false when there is none that can be read).
  bool refreshLocked() {
    const auto current = stateFile.currentStamp();
    if (current == stamp) return current.has_value();
    try {
      StateFile::Reading reading = stateFile.read();
      if (reading.status != StateFile::Status::loaded) return false;
      adopt(std::move(*reading.state), reading.stamp);
      return true;
    } catch (const StateUnavailable&) {
      return false;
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
    const simulated::InstalledApplicationScan scan = simulated::scanInstalledApplications(paths);
    for (const auto& [spec, path] : *scan.applications) registerApplication(fresh, spec, path, true);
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
  std::shared_ptr<const simulated::InstalledApplicationList> lastScan;
  bool overlaid = false;  // the state differs from the published one by the last scan
  // The last look-up that recorded nothing: the scan it saw, the published state's stamp, and whether there was
  // nothing to record (else this process could not write it).
  struct SettledLookUp {
    std::uint64_t generation = 0;
    std::optional<StateStamp> stamp;
    bool nothingToRecord = false;
  };
  std::optional<SettledLookUp> settled;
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

}  // namespace quillet::platform::iconservices
