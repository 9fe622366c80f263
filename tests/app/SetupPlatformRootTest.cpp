// scripts/setup-platform-root on a fresh system root, run as root as scripts/run does: the accounts the daemon
// needs (made, or mapped to given ids) and recorded for every process, the example applications with icons of
// their own (also an example bundle an older set-up left without one), the helper's registration and the
// system root's service manager, running; a second run changes nothing. Then an ordinary member of the admin group
// (a throwaway account, entered with setpriv) finds the helper enabled and has the service manager start the real
// daemon as root, as the manager's child, with nothing of its own environment; a user outside the group cannot.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <QColor>
#include <QImage>

#include "contract/TestAccounts.h"
#include "helper/DaemonProcessSupport.h"
#include "iconservices/ApplicationIconLookup.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/SystemIdentity.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "support/ScopedAccounts.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;

constexpr const char* kService = "orvex.Quillet.IconHelper";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}


struct StatStamp {
  ino_t inode = 0;
  std::int64_t modified = 0;
  bool operator==(const StatStamp&) const = default;
};
StatStamp stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The inode and change time of every entry below a folder (links not followed), by relative path: an entry
// written, replaced, or given an owner or mode anew (even the same one) gets another stamp.
std::map<std::string, std::string> changeStamps(const fs::path& top) {
  std::map<std::string, std::string> stamps;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    stamps[it->path().lexically_relative(top).string()] =
        std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return stamps;
}

class SetupPlatformRootTest : public ::testing::Test {
 protected:
  SetupPlatformRootTest() : dir_("quillet-setup") {
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path() / "root";
    // The tools an ordinary user runs, where that user can reach them (the build may lie in a closed folder).
    fs::create_directories(dir_.path() / "bin");
    servicemanagement_ = dir_.path() / "bin" / "quillet-servicemanagement";
    fs::copy_file(QUILLET_SERVICEMANAGEMENT_TOOL, servicemanagement_);
    ::chmod(servicemanagement_.c_str(), 0755);
  }
  ~SetupPlatformRootTest() override {
    // Unregistering ends the daemon; then the service manager the set-up started ends.
    runProgram({servicemanagement_.string(), "unregister", application().string()}, environment());
    runProgram({servicemanagement_.string(), "quit"}, environment());
  }

  fs::path application() const { return root_ / "Applications" / "Quillet.app"; }
  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    more.push_back("QUILLET_PLATFORM_ROOT=" + root_.string());
    return more;
  }
  ProgramResult setup(const std::vector<std::string>& settings) const {
    return runProgram({"/bin/bash", std::string(QUILLET_SOURCE_DIR) + "/scripts/setup-platform-root",
                       QUILLET_BINARY_DIR},
                      environment(settings), std::chrono::minutes(5));
  }
  // The ids every process of the system root resolves, from its settings file alone.
  std::pair<std::optional<uid_t>, std::optional<gid_t>> recordedIdentity() const {
    testsupport::ScopedEnvironment clean;
    for (const char* name : {"QUILLET_ICONSERVICES_USER", "QUILLET_ICONSERVICES_UID", "QUILLET_ADMIN_GROUP",
                             "QUILLET_ADMIN_GID"}) {
      clean.set(name, std::nullopt);
    }
    const auto identity = platform::ConfiguredSystemIdentity::fromSettings(root_);
    return {identity->iconServicesUserID(), identity->adminGroupID()};
  }

  // The accounts and groups a case makes, removed last (after the daemon has been stopped), also after a failed
  // check.
  testsupport::ScopedAccounts accounts_;
  testsupport::ScopedTempDir dir_;
  fs::path root_;
  fs::path servicemanagement_;
};

TEST_F(SetupPlatformRootTest, LaysOutAFreshSystemRootAndChangesNothingTheSecondTime) {
  const std::string user = "quillet-setup-isvc-" + std::to_string(::getpid());
  const std::string group = "quillet-setup-admins1-" + std::to_string(::getpid());
  // Names of this process's own: runs side by side (other checkouts) neither meet nor remove each other's.
  ASSERT_FALSE(testsupport::ScopedAccounts::userExists(user));
  accounts_.user(user);
  accounts_.group(user);
  accounts_.group(group);
  // What an older set-up left: an example application without an icon, and a settings file with a setting of
  // its own and an admin group that the environment now overrides.
  writeFile(root_ / "Applications" / "Example Notes.app" / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.example.notes</string><key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n");
  writeFile(root_ / "etc" / "quillet-system-identity", "hw-model=Lab1,1\nadmin-group=staff-of-old\n");
  const std::vector<std::string> settings = {"QUILLET_ICONSERVICES_USER=" + user, "QUILLET_ADMIN_GROUP=" + group};

  auto result = setup(settings);
  ASSERT_EQ(result.status, 0) << result.err;
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr) << "the IconServices account was not created";
  const uid_t uid = account->pw_uid;
  EXPECT_EQ(std::string(account->pw_shell), "/usr/sbin/nologin");
  const struct group* admins = ::getgrnam(group.c_str());
  ASSERT_NE(admins, nullptr) << "the admin group was not created";
  const gid_t gid = admins->gr_gid;
  EXPECT_LT(uid, 1000u);  // system accounts
  EXPECT_LT(gid, 1000u);

  const std::string identity = readFile(root_ / "etc" / "quillet-system-identity");
  EXPECT_NE(identity.find("hw-model=Lab1,1\n"), std::string::npos) << identity;
  EXPECT_NE(identity.find("iconservices-user=" + user + "\n"), std::string::npos) << identity;
  EXPECT_NE(identity.find("admin-group=" + group + "\n"), std::string::npos) << identity;
  EXPECT_EQ(identity.find("staff-of-old"), std::string::npos) << identity;
  EXPECT_EQ(recordedIdentity(), std::make_pair(std::optional<uid_t>(uid), std::optional<gid_t>(gid)));

  // The example applications name their icon files, and those are pictures, visibly different ones.
  const platform::Paths paths(root_, dir_.path() / "user");
  const iconservices::ServedStoreUnits noUnits = [](const std::string&, const std::string&) {
    return std::optional<std::set<std::string>>();
  };
  std::vector<QColor> centres;
  for (const std::string name : {"Example Notes", "Example Paint"}) {
    SCOPED_TRACE(name);
    const fs::path bundle = root_ / "Applications" / (name + ".app");
    const std::string info = readFile(bundle / "Contents" / "Info.plist");
    const auto plist = platform::plist::parse(
        platform::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
    const auto iconFile = plist.string("CFBundleIconFile");
    ASSERT_TRUE(iconFile);
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Resources" / *iconFile));
    const auto icon = iconservices::lookUpApplicationIcon(paths, bundle.string(), 64, noUnits);
    EXPECT_EQ(icon.origin, iconservices::ApplicationIconOrigin::bundleIcon);
    ASSERT_FALSE(icon.image.isNull());
    EXPECT_GE(icon.image.width(), 128);
    centres.push_back(icon.image.pixelColor(icon.image.width() / 2, icon.image.height() * 55 / 100));
  }
  ASSERT_EQ(centres.size(), 2u);
  EXPECT_GT(centres[0].red(), 200);  // a yellow sheet
  EXPECT_GT(centres[0].green(), 180);
  EXPECT_LT(centres[0].blue(), 120);
  EXPECT_GT(centres[1].blue(), centres[1].green() + 50);  // a purple palette
  EXPECT_GT(centres[1].red(), centres[1].green() + 30);

  // The system's own type icons lie in CoreTypes, and IconServices has cached every type's units.
  const fs::path coreTypes = root_ / "System/Library/CoreServices/CoreTypes.bundle/Contents/Resources";
  for (const std::string icon : {"GenericFolderIcon.icns", "PlainTextDocumentIcon.icns", "AudioDocumentIcon.icns"})
    EXPECT_TRUE(fs::is_regular_file(coreTypes / icon)) << icon;
  const auto shown = runProgram({QUILLET_BINARY_DIR "/tools/quillet-iconservices", "show"}, environment());
  EXPECT_NE(shown.out.find("type public.plain-text\n  unit 16x16@1 "), std::string::npos) << shown.out << shown.err;
  EXPECT_EQ(shown.out.find(" missing\n"), std::string::npos) << shown.out;

  // The helper is registered for the system root, and the root's service manager runs, from root's own program.
  result = runProgram({servicemanagement_.string(), "status", application().string()}, environment());
  EXPECT_EQ(result.out, "enabled\n") << result.err;
  const fs::path stateFile = sm::registrationDirectory(paths) / "orvex.Quillet.IconHelper.plist.state";
  ASSERT_TRUE(fs::is_regular_file(stateFile));
  const fs::path manager = root_ / "usr" / "libexec" / "quillet-servicemanager";
  struct stat program {};
  ASSERT_EQ(::stat(manager.c_str(), &program), 0);
  EXPECT_EQ(program.st_uid, 0u);
  EXPECT_EQ(program.st_mode & 07777, 0755u);
  EXPECT_TRUE(sm::serviceManagerRunning(paths));
  EXPECT_FALSE(fs::exists(root_ / "usr" / "libexec" / "quillet-launch-on-demand"));

  // Again: nothing is created, installed or registered anew.
  const std::vector<fs::path> watched = {stateFile, application(), root_ / "etc" / "quillet-system-identity",
                                         root_ / "Applications" / "Example Paint.app" / "Contents" / "Info.plist",
                                         root_ / "Applications" / "Example Notes.app" / "Contents" / "Resources" /
                                             "ExampleNotes.icns"};
  std::vector<StatStamp> before;
  for (const auto& path : watched) before.push_back(stamp(path));
  const auto changedBefore = changeStamps(root_);
  ASSERT_GT(changedBefore.size(), 50u);
  result = setup(settings);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("creating"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("registered"), std::string::npos) << result.err;
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(stamp(watched[i]), before[i]) << watched[i];
  // Not one entry of the root was written, made, removed or given its owner or mode again.
  const auto changedAfter = changeStamps(root_);
  std::string touched;
  for (const auto& [path, value] : changedAfter) {
    auto found = changedBefore.find(path);
    if (found == changedBefore.end()) touched += "made: " + path + "\n";
    else if (found->second != value) touched += "touched: " + path + "\n";
  }
  for (const auto& [path, value] : changedBefore)
    if (!changedAfter.count(path)) touched += "removed: " + path + "\n";
  EXPECT_EQ(touched, "");
  EXPECT_EQ(recordedIdentity(), std::make_pair(std::optional<uid_t>(uid), std::optional<gid_t>(gid)));
  EXPECT_EQ(result.err.find("started the service manager"), std::string::npos) << result.err;
  EXPECT_TRUE(sm::serviceManagerRunning(paths));
}

TEST_F(SetupPlatformRootTest, AnOrdinaryMemberOfTheAdminGroupUsesTheRegisteredHelper) {
  ASSERT_EQ(::system("command -v setpriv useradd >/dev/null 2>&1"), 0) << "setpriv and useradd are needed";
  const std::string member = "quillet-setup-member-" + std::to_string(::getpid());
  const std::string group = "quillet-setup-admins2-" + std::to_string(::getpid());
  const auto accounts = TestAccounts::ensure();  // the outsider
  accounts_.user(member);
  accounts_.group(member);
  accounts_.group(group);
  ASSERT_TRUE(testsupport::ScopedAccounts::expectRan(
      "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + member));
  const passwd* entry = ::getpwnam(member.c_str());
  ASSERT_NE(entry, nullptr);
  const TestAccount user{member, entry->pw_uid, entry->pw_gid};

  // The IconServices user mapped to an existing id; the member added to the admin group by the set-up.
  auto result = setup({"QUILLET_ICONSERVICES_UID=65534", "QUILLET_ADMIN_GROUP=" + group,
                       "QUILLET_SETUP_ADMIN_USER=" + member});
  ASSERT_EQ(result.status, 0) << result.err;
  const struct group* admins = ::getgrnam(group.c_str());
  ASSERT_NE(admins, nullptr);
  const gid_t gid = admins->gr_gid;
  EXPECT_NE(readFile(root_ / "etc" / "quillet-system-identity").find("iconservices-uid=65534\n"), std::string::npos);
  EXPECT_EQ(recordedIdentity(), std::make_pair(std::optional<uid_t>(65534), std::optional<gid_t>(gid)));

  auto as = [&](const TestAccount& account, std::vector<std::string> arguments) {
    auto argv = TestAccounts::runAs(account);
    argv.push_back(servicemanagement_.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Something of the caller's own that must not reach the daemon.
    return runProgram(argv, environment({"QUILLET_CALLER_MARK=caller-was-here", "QUILLET_CODESIGN_ANCHOR=/dev/null"}));
  };
  result = as(user, {"status", application().string()});
  EXPECT_EQ(result.out, "enabled\n") << result.err;

  // A user outside the group cannot have the service manager start the daemon.
  const platform::Paths paths(root_, dir_.path() / "user");
  result = as(accounts.outsider, {"ensure", kService});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error 1 Only root and members of the admin group can start the Quillet Helper.\n");
  EXPECT_FALSE(sm::runningDaemon(paths, kService));

  // Only the signed daemon is started: one whose bytes changed after signing is refused.
  const fs::path helper = application() / "Contents" / "Library" / "HelperTools" / "QuilletHelper";
  const std::string signedBytes = readFile(helper);
  std::ofstream(helper, std::ios::binary | std::ios::app) << "x";
  result = as(user, {"ensure", kService});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("error 7 The daemon " + helper.string() + " is not started: its code signature is not valid"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(sm::runningDaemon(paths, kService));
  std::ofstream(helper, std::ios::binary | std::ios::trunc) << signedBytes;

  // The member has the registered daemon started: as root, a child of the service manager in a session of its
  // own, with a clean environment.
  result = as(user, {"ensure", kService});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string record = readFile(sm::registrationDirectory(paths) / (std::string(kService) + ".pid"));
  const pid_t daemon = static_cast<pid_t>(std::atoll(record.c_str()));
  ASSERT_GT(daemon, 1) << record;
  EXPECT_EQ(sm::runningDaemon(paths, kService), std::optional<pid_t>(daemon));
  const std::string daemonStatus = readFile("/proc/" + std::to_string(daemon) + "/status");
  const auto parentAt = daemonStatus.find("PPid:\t");
  ASSERT_NE(parentAt, std::string::npos);
  const std::string parent = daemonStatus.substr(parentAt + 6, daemonStatus.find('\n', parentAt) - parentAt - 6);
  EXPECT_EQ(fs::read_symlink("/proc/" + parent + "/exe"), root_ / "usr" / "libexec" / "quillet-servicemanager");
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(daemon)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, 0u);
  const std::string status = readFile("/proc/" + std::to_string(daemon) + "/status");
  EXPECT_NE(status.find("Uid:\t0\t0\t0\t0\n"), std::string::npos) << status;
  const std::size_t groups = status.find("Groups:");
  ASSERT_NE(groups, std::string::npos);
  EXPECT_EQ(status.substr(groups + 7, status.find('\n', groups) - groups - 7).find_first_not_of(" \t"),
            std::string::npos)
      << status;  // no supplementary groups
  const std::string environ = readFile("/proc/" + std::to_string(daemon) + "/environ");
  EXPECT_NE(environ.find("QUILLET_PLATFORM_ROOT=" + root_.string()), std::string::npos);
  EXPECT_EQ(environ.find("caller-was-here"), std::string::npos);
  EXPECT_EQ(environ.find("QUILLET_CODESIGN_ANCHOR"), std::string::npos);
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe").string().find(application().string()),
            std::string::npos);

  // A second client finds it running and starts nothing.
  result = as(user, {"ensure", kService});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(sm::registrationDirectory(paths) / (std::string(kService) + ".pid")), record);

  // The registration stays the administrator's.
  result = as(user, {"unregister", application().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("error 1 "), std::string::npos) << result.err;

  // Unregistering returns once the daemon has ended.
  result = runProgram({servicemanagement_.string(), "unregister", application().string()}, environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(::kill(daemon, 0), 0);
}

}  // namespace
}  // namespace quillet::testing
