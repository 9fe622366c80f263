// quillet-iconservices: the administrator's tool of the system root's IconServices (the simulated IconServices
// and LaunchServices that every process of the root opens).
//
//   quillet-iconservices setup              as root: lays out the store (owned by "_iconservices" and "admin"),
//                                           the state (root's), the shared per-user folders directory and the
//                                           folders of root and of the admin group's members, registers every
//                                           installed application, declares the built-in types and writes the
//                                           store units of every application's and type's slots; running it again
//                                           changes nothing that is right (a damaged state is kept aside and
//                                           rebuilt)
//   quillet-iconservices register <bundle>…  registers installed application bundles and writes their units
//   quillet-iconservices show               prints the state after a look-up of the installed applications:
//                                           database, descriptors, every registration with its icon identity,
//                                           claims and unit UUIDs (and whether each unit exists), then every type
//                                           ("type <identifier>") with the UUIDs of its units
//
// The system root comes from QUILLET_PLATFORM_ROOT, the accounts from the system identity's settings. Errors are
// one line on standard error with exit status 1; a wrong command line exits 64.
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/UniqueFd.h"
#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "ToolArguments.h"

namespace fs = std::filesystem;
namespace sim = quillet::platform::iconservices;
using quillet::platform::Paths;
using quillet::platform::UniqueFd;

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A directory with the owner and mode (made when missing; never through a link). Owner and mode are set only
// where they differ, so that a second set-up leaves a right directory untouched (its change time too).
void ownedDirectory(const fs::path& path, uid_t owner, gid_t group, mode_t mode, bool keepExisting = false) {
  const bool existed = fs::is_directory(fs::symlink_status(path));
  if (!existed && ::mkdir(path.c_str(), mode & 0777) != 0 && errno != EEXIST) fail("cannot create " + path.string());
  if (existed && keepExisting) return;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail(path.string() + " is no directory");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot inspect " + path.string());
  if ((status.st_uid != owner || status.st_gid != group) && ::fchown(fd.get(), owner, group) != 0)
    fail("cannot secure " + path.string());
  if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) fail("cannot secure " + path.string());
}

// An existing file of the state given to root with the mode where it differs (a missing one is left missing).
void ownedFile(const fs::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail(path.string() + " is no regular file");
  if ((status.st_uid != 0 || status.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0) fail("cannot secure " + path.string());
  if ((status.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) fail("cannot secure " + path.string());
}

// The per-user cache and temporary folders of a user (made when missing, owned by the user, 0700). A folder
// that is there already must be the user's own, not writable by others and no link (anyone may make a folder
// in the shared, sticky folders directory): otherwise the user is named and left without folders of the
// set-up's making (root's own folder: the set-up fails).
bool perUserFolders(const Paths& paths, uid_t uid, gid_t gid) {
  const fs::path cache = paths.perUserCacheDirectory(uid);
  for (const fs::path& folder : {cache.parent_path(), cache, paths.perUserTemporaryDirectory(uid)}) {
    ownedDirectory(folder, uid, gid, 0700, true);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid ||
        (status.st_mode & 0022) != 0) {
      if (uid == 0) fail(folder.string() + " is not root's own folder");
      std::cerr << "quillet-iconservices: " << folder.string() << " is not the folder of user " << uid
                << " (someone else made it); left as it is\n";
      return false;
    }
  }
  return true;
}

// The root's IconServices as it is (made and repaired by the set-up only).
std::shared_ptr<sim::SimulatedIconServices> openService() { return sim::SimulatedIconServices::openShared(); }

int setup(const Paths& paths) {
  if (::geteuid() != 0) fail("setup needs root");
  const auto identity = quillet::platform::ConfiguredSystemIdentity::fromSettings(paths.systemRoot());
  if (const auto problem = identity->invalidIdSetting()) fail(*problem);
  const auto user = identity->iconServicesUserID();
  if (!user) fail("The _iconservices system account is unavailable.");
  const auto adminGroup = identity->adminGroupID();
  if (!adminGroup) fail("The admin system group is unavailable.");

  if (!fs::is_directory(paths.libraryCaches()))
    fail("the system root " + paths.systemRoot().string() + " has no Library/Caches; lay the system root out first");
  ownedDirectory(paths.resolve(sim::kIconServicesStoreMacPath), *user, *adminGroup, 0755);
  const sim::StateFile state = sim::StateFile::forRoot(paths);
  ownedDirectory(state.directory(), 0, 0, 0755);
  ownedFile(state.statePath(), 0644);
  // The per-user folders' directory is shared and sticky, like the system's temporary directory: every user's
  // processes make their own folders in it when they are missing (a user who joins the admin group later, or
  // one outside it, finds IconServices as every other user does).
  const fs::path folders = paths.systemRoot() / "private" / "var" / "folders";
  ownedDirectory(paths.systemRoot() / "private", 0, 0, 0755, true);
  ownedDirectory(paths.systemRoot() / "private" / "var", 0, 0, 0755, true);
  ownedDirectory(folders, 0, 0, 01777);
  perUserFolders(paths, 0, 0);
  if (const struct group* admin = ::getgrgid(*adminGroup)) {
    std::vector<std::string> members;
    for (char** member = admin->gr_mem; member && *member; ++member) members.emplace_back(*member);
    for (const std::string& name : members)
      if (const passwd* account = ::getpwnam(name.c_str())) perUserFolders(paths, account->pw_uid, account->pw_gid);
  }

  const auto service = sim::SimulatedIconServices::open(quillet::platform::objc::Runtime::shared(), paths, identity);
  const auto registered = service->registerInstalledApplications();
  // Secured only once that update has taken the lock: anything at its name that was no lock file of root's (a
  // link, a second name of another file, a FIFO, a directory) has been moved aside and the lock made anew, so
  // nothing a link leads to is given a new owner or mode here.
  ownedFile(state.lockPath(), 0600);
  service->declareBuiltInTypes();
  service->prepareApplicationUnits();
  service->prepareTypeUnits();
  std::cout << "IconServices set up under " << paths.systemRoot().string() << ": " << registered.size()
            << " applications registered, " << service->snapshot().types.size() << " types\n";
  return 0;
}

int registerBundles(const std::vector<std::string>& bundles) {
  const auto service = openService();
  for (const std::string& bundle : bundles) std::cout << service->registerInstalledApplication(bundle) << "\n";
  service->prepareApplicationUnits();
  return 0;
}

int show() {
  const auto service = openService();
  service->lookUpInstalledApplications();
  const sim::ServiceState state = service->snapshot();
  std::cout << "state " << (service->stateDirectory() / sim::kStateFileName).string() << "\n";
  std::cout << "database " << service->databaseIdentity() << "\n";
  std::cout << "index " << service->indexPath().string() << (fs::exists(service->indexPath()) ? " present" : " missing")
            << "\n";
  std::cout << "descriptors";
  for (const auto& d : state.descriptors) std::cout << " " << (d.isNull || d.withoutGeometry ? "-" : sim::slotNameOf(d));
  std::cout << "\n";
  for (const auto& [identifier, app] : state.applications) {
    std::cout << "application " << identifier << " " << app.path.string() << "\n";
    std::cout << "  identity " << service->iconIdentity("bundle:" + identifier) << "\n";
    for (const auto& claim : app.spec.claims) {
      std::cout << "  claims";
      for (const auto& type : claim.typeIdentifiers) std::cout << " " << type;
      std::cout << "\n";
    }
    for (const auto& d : state.descriptors) {
      if (d.isNull || d.withoutGeometry) continue;
      const std::string uuid = service->unitUUID("bundle:" + identifier, sim::slotNameOf(d));
      std::cout << "  unit " << sim::slotNameOf(d) << " " << uuid
                << (fs::exists(service->unitPath(uuid)) ? " present" : " missing") << "\n";
    }
  }
  for (const auto& [identifier, type] : state.types) {
    std::cout << "type " << identifier << "\n";
    for (const auto& d : state.descriptors) {
      if (d.isNull || d.withoutGeometry) continue;
      const std::string uuid = service->unitUUID("type:" + identifier, sim::slotNameOf(d));
      std::cout << "  unit " << sim::slotNameOf(d) << " " << uuid
                << (fs::exists(service->unitPath(uuid)) ? " present" : " missing") << "\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = quillet::tools::parseIconServicesToolArguments(std::vector<std::string>(argv + 1, argv + argc));
  Paths paths(Paths::systemRootFromEnvironment(), "/nonexistent");
  using Mode = quillet::tools::IconServicesToolCommand::Mode;
  try {
    if (command && command->mode == Mode::setup) return setup(paths);
    if (command && command->mode == Mode::show) return show();
    if (command && command->mode == Mode::registerBundles) return registerBundles(command->bundles);
  } catch (const std::exception& error) {
    std::cerr << "quillet-iconservices: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "usage: quillet-iconservices setup | show | register <application bundle>...\n";
  return 64;
}
