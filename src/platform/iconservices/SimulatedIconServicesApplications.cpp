// The applications and declared types of the simulated LaunchServices: the registration and look-up of the
// applications the scan of the Applications folders finds (InstalledApplicationScan.cpp), and the state tests set.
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

std::vector<std::string> SimulatedIconServices::registerInstalledApplications() {
  const simulated::InstalledApplicationScan scan = simulated::scanInstalledApplications(paths_);
  const simulated::InstalledApplicationList& installed = *scan.applications;
  std::vector<std::string> identifiers;
  for (const auto& [spec, path] : installed) identifiers.push_back(spec.bundleIdentifier);
  std::lock_guard lock(impl_->mutex);
  impl_->lastScan = scan.applications;
  auto [updated, stamp] = impl_->stateFile.update(
      [&](ServiceState& s) { return Impl::applyInstalled(s, paths_, installed).has_value(); },
      [this] { return impl_->rebuiltState(); });
  impl_->adopt(std::move(updated), stamp);
  return identifiers;
}

std::vector<std::string> SimulatedIconServices::lookUpInstalledApplications() {
  const simulated::InstalledApplicationScan scan = simulated::scanInstalledApplications(paths_);
  std::vector<std::pair<std::string, DescriptorSpec>> toWrite;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->refreshLocked();
    const fs::path directory = impl_->stateFile.directory();
    auto writable = [&] { return ::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0; };
    // The same bundles over the same published state as the last look-up that had nothing to record: nothing to
    // record now either, and the state in memory already shows them.
    if (impl_->settled && impl_->settled->generation == scan.generation && impl_->settled->stamp == impl_->stamp &&
        (impl_->settled->nothingToRecord || !writable()))
      return {};
    impl_->lastScan = scan.applications;
    ServiceState next = impl_->persisted;
    const auto changed = Impl::applyInstalled(next, paths_, *impl_->lastScan);
    impl_->adopt(impl_->persisted, impl_->stamp);
    // Only a process that may write the state records what it found; any other sees it in memory until one does.
    if (!changed || !writable()) {
      impl_->settled = Impl::SettledLookUp{scan.generation, impl_->stamp, !changed};
      return {};
    }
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
  // One service per system root (and identity) is kept between look-ups, so a look-up reads the state only when
  // it changed. A root whose state went missing or was damaged since is set up no more: its service is dropped
  // and the look-up does nothing, as one opened anew would.
  struct KeptService {
    fs::path root, userLibrary;
    std::shared_ptr<const SystemIdentity> identity;
    std::shared_ptr<SimulatedIconServices> service;
    std::uint64_t lastUse = 0;
  };
  struct Kept {
    std::mutex mutex;
    std::vector<KeptService> services;
    std::uint64_t uses = 0;
  };
  static Kept* const kept = new Kept;  // never destroyed: a look-up may run while the process exits
  constexpr std::size_t kMaximumKept = 8;

  std::unique_lock keptLock(kept->mutex);
  auto found = std::find_if(kept->services.begin(), kept->services.end(), [&](const KeptService& entry) {
    return entry.root == paths.systemRoot() && entry.userLibrary == paths.userLibrary() && entry.identity == identity;
  });
  if (found != kept->services.end() && !found->service->stillSetUp()) {
    kept->services.erase(found);
    found = kept->services.end();
  }
  if (found == kept->services.end()) {
    std::shared_ptr<SimulatedIconServices> service;
    try {
      // A runtime of its own: the look-up registers no framework image in the process's shared runtime, and it
      // answers no notification (it serves look-ups only).
      service = openWith(std::make_shared<objc::Runtime>(), paths, identity, false);
    } catch (const StateUnavailable&) {
      return {};
    }
    if (service->notificationToken_) removeDarwinNotificationObserver(service->notificationToken_);
    service->notificationToken_ = 0;
    if (kept->services.size() >= kMaximumKept) {
      kept->services.erase(std::min_element(kept->services.begin(), kept->services.end(),
                                            [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; }));
    }
    kept->services.push_back(KeptService{paths.systemRoot(), paths.userLibrary(), identity, std::move(service), 0});
    found = kept->services.end() - 1;
  }
  found->lastUse = ++kept->uses;
  const std::shared_ptr<SimulatedIconServices> service = found->service;
  keptLock.unlock();
  return service->lookUpInstalledApplications();
}

bool SimulatedIconServices::stillSetUp() {
  std::lock_guard lock(impl_->mutex);
  return impl_->refreshLocked();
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
