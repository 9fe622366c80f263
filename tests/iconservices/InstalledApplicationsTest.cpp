// What IconServices knows without an administrator: an application installed, replaced or removed below the
// Applications folders after the set-up is seen by the next look-up (another user's process sees it at once; a
// process that may write records it and caches its units, as the daemon does before it checks a request); bundles
// anyone may have written are read within bounds and without following links. The set-up caches the system's own
// type icons (every kind the Apply To page offers included), and `show` lists them. Every user's processes make
// their own per-user folders in the shared folders directory, and leave a folder someone else made alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "IconServicesShell.h"
#include "support/TempDir.h"

namespace quillet::iconservices::test {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::iconservices;
namespace objc = platform::objc;

std::string infoPlist(const std::string& identifier, const std::vector<std::string>& documentTypes = {}) {
  std::string types;
  if (!documentTypes.empty()) {
    types = "<key>CFBundleDocumentTypes</key><array><dict><key>LSItemContentTypes</key><array>";
    for (const auto& type : documentTypes) types += "<string>" + type + "</string>";
    types += "</array></dict></array>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>" + identifier + "</string><key>CFBundlePackageType</key><string>APPL</string>" + types +
         "</dict></plist>\n";
}

fs::path installBundle(const fs::path& folder, const std::string& name, const std::string& identifier,
                       const std::vector<std::string>& documentTypes = {}) {
  const fs::path bundle = folder / (name + ".app");
  writeText(bundle / "Contents" / "Info.plist", infoPlist(identifier, documentTypes));
  return bundle;
}

// The lines of `show` about one registration or type: its own line and the indented ones after it.
std::vector<std::string> section(const std::string& shown, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(shown);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  ")) inside = line == heading || line.starts_with(heading + " ");
    if (inside) lines.push_back(line);
  }
  return lines;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(fragment) != std::string::npos;
  return n;
}

class InstalledApplications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the set-up and the other accounts need root; CI runs as root";
    ASSERT_EQ(shell("command -v setpriv >/dev/null").status, 0) << "setpriv is needed";
    ::chmod(scratch.path().c_str(), 0755);
    systemRoot = scratch.path() / "system";
    fs::create_directories(systemRoot / "Library" / "Caches");
    paths = std::make_unique<platform::Paths>(systemRoot, scratch.path() / "Library");
    // The tool where another account can run it (the build may lie in a private folder).
    copy = scratch.path() / "quillet-iconservices";
    fs::copy_file(QUILLET_ICONSERVICES_TOOL, copy);
    ::chmod(copy.c_str(), 0755);
  }

  Outcome tool(const std::string& arguments) const {
    return shell("env QUILLET_PLATFORM_ROOT=" + quoted(systemRoot.string()) +
                 " QUILLET_ICONSERVICES_UID=4242 QUILLET_ADMIN_GID=4343 " + quoted(copy.string()) + " " + arguments +
                 " 2>&1");
  }
  // The tool run by another user, who may read the state but not write it or the store.
  Outcome asNobody(const std::string& arguments) const {
    return shell("setpriv --reuid=65534 --regid=65534 --clear-groups env QUILLET_PLATFORM_ROOT=" +
                 quoted(systemRoot.string()) + " " + quoted(copy.string()) + " " + arguments + " 2>&1");
  }
  fs::path statePath() const { return systemRoot / "Library/Caches/com.apple.iconservices.state/state.json"; }
  std::string stateBytes() const {
    std::ifstream in(statePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path applications() const { return systemRoot / "Applications"; }

  testsupport::ScopedTempDir scratch{"quillet-installed-applications"};
  fs::path systemRoot, copy;
  std::unique_ptr<platform::Paths> paths;
};

TEST_F(InstalledApplications, AnApplicationInstalledReplacedOrRemovedAfterTheSetUpIsSeenByTheNextLookUp) {
  installBundle(applications(), "Early", "com.example.early");
  ASSERT_EQ(tool("setup").status, 0);
  const std::string setUp = stateBytes();

  // Installed later, in a folder of the Applications folder, claiming a document type of its own.
  const fs::path late = installBundle(applications() / "Tools", "Late", "com.example.late", {"com.example.late-doc"});
  const std::string real = fs::canonical(late).string();

  // Another user's process sees it at its first look-up, with the units it will have; it writes nothing.
  Outcome shown = asNobody("show");
  ASSERT_EQ(shown.status, 0) << shown.out;
  std::vector<std::string> lines = section(shown.out, "application com.example.late");
  ASSERT_FALSE(lines.empty()) << shown.out;
  EXPECT_EQ(lines[0], "application com.example.late " + real);
  EXPECT_EQ(count(lines, " missing"), 10u) << shown.out;
  EXPECT_NE(shown.out.find("database "), std::string::npos);
  EXPECT_NE(shown.out.find(":2\n"), std::string::npos) << "the generation grows with the registration\n" << shown.out;
  EXPECT_FALSE(section(shown.out, "type com.example.late-doc").empty()) << shown.out;
  EXPECT_EQ(stateBytes(), setUp) << "a process that may not write records nothing";

  // The daemon's look-up (root) records it and caches its units and its type's; then every process agrees.
  EXPECT_EQ(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr),
            std::vector<std::string>{"com.example.late"});
  EXPECT_TRUE(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr).empty())
      << "a second look-up finds nothing new";
  const Outcome recorded = tool("show");
  EXPECT_EQ(count(section(recorded.out, "application com.example.late"), " present"), 10u) << recorded.out;
  EXPECT_EQ(count(section(recorded.out, "type com.example.late-doc"), " present"), 10u) << recorded.out;
  shown = asNobody("show");
  for (const std::string heading : {"application com.example.late", "application com.example.early", "database"})
    EXPECT_EQ(section(shown.out, heading), section(recorded.out, heading)) << heading;

  // Replaced by a build that claims another type: the registration follows its Info.plist.
  const std::string recordedState = stateBytes();
  fs::remove_all(late);
  installBundle(applications() / "Tools", "Late", "com.example.late", {"public.plain-text"});
  auto world = sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  world->lookUpInstalledApplications();
  sim::ServiceState state = world->snapshot();
  ASSERT_TRUE(state.applications.count("com.example.late"));
  ASSERT_EQ(state.applications.at("com.example.late").spec.claims.size(), 1u);
  EXPECT_EQ(state.applications.at("com.example.late").spec.claims[0].typeIdentifiers,
            std::vector<std::string>{"public.plain-text"});
  EXPECT_FALSE(state.types.count("com.example.late-doc")) << "a type only the old build claimed is forgotten";
  EXPECT_EQ(state.types.at("public.plain-text").source.record, sim::RecordKind::claim);
  EXPECT_NE(stateBytes(), recordedState);

  // Removed: forgotten, and the built-in type shows the system's own icon again.
  fs::remove_all(late);
  world->lookUpInstalledApplications();
  state = world->snapshot();
  EXPECT_FALSE(state.applications.count("com.example.late"));
  EXPECT_TRUE(state.applications.count("com.example.early"));
  EXPECT_EQ(state.types.at("public.plain-text").source.record, sim::RecordKind::declaredType);
  EXPECT_TRUE(state.types.at("public.plain-text").declared);
}

TEST_F(InstalledApplications, ALookUpAfterAnotherProcessChangedTheStateLooksAgainThoughNoBundleChanged) {
  installBundle(applications(), "Early", "com.example.early");
  ASSERT_EQ(tool("setup").status, 0);
  auto world = sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  EXPECT_TRUE(world->lookUpInstalledApplications().empty());
  EXPECT_TRUE(world->lookUpInstalledApplications().empty());
  // Another process drops the registration of a bundle that is still installed: the next look-up registers it
  // again, though the bundles are as they were.
  auto other = sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  other->unregisterApplication("com.example.early");
  EXPECT_EQ(world->lookUpInstalledApplications(), std::vector<std::string>{"com.example.early"});
  EXPECT_TRUE(other->snapshot().applications.count("com.example.early"));
}

TEST_F(InstalledApplications, TheDaemonsKeptLookUpDoesNothingOnARootNoLongerSetUpUntilItIsSetUpAgain) {
  ASSERT_EQ(tool("setup").status, 0);
  installBundle(applications(), "First", "com.example.first");
  EXPECT_EQ(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr),
            std::vector<std::string>{"com.example.first"});

  // The state removed: nothing is looked up, and the state is not made again.
  fs::remove(statePath());
  installBundle(applications(), "Second", "com.example.second");
  EXPECT_TRUE(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr).empty());
  EXPECT_FALSE(fs::exists(statePath()));

  // A damaged state is left as it is.
  writeText(statePath(), "{ damaged");
  EXPECT_TRUE(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr).empty());
  EXPECT_EQ(stateBytes(), "{ damaged");

  // Set up again: the look-ups go on.
  fs::remove(statePath());
  ASSERT_EQ(tool("setup").status, 0);
  installBundle(applications(), "Third", "com.example.third");
  EXPECT_EQ(sim::SimulatedIconServices::lookUpInstalledApplications(*paths, nullptr),
            std::vector<std::string>{"com.example.third"});
  const Outcome shown = tool("show");
  EXPECT_FALSE(section(shown.out, "application com.example.second").empty()) << shown.out;
}

TEST_F(InstalledApplications, BundlesAnyoneMayHaveWrittenAreReadWithinBoundsAndWithoutFollowingLinks) {
  ASSERT_EQ(tool("setup").status, 0);
  const fs::path elsewhere = installBundle(scratch.path() / "elsewhere", "Outside", "com.example.outside");
  // A link to a bundle, a bundle whose Contents or Info.plist is a link, an Info.plist that is a FIFO (a reader
  // that blocked on it would never return) or too large, one without an identifier, and bundles four and five
  // folder levels down.
  fs::create_directory_symlink(elsewhere, applications() / "Linked.app");
  fs::create_directories(applications() / "LinkedContents.app");
  fs::create_directory_symlink(elsewhere / "Contents", applications() / "LinkedContents.app" / "Contents");
  fs::create_directories(applications() / "LinkedInfo.app" / "Contents");
  fs::create_symlink(elsewhere / "Contents" / "Info.plist", applications() / "LinkedInfo.app" / "Contents" / "Info.plist");
  fs::create_directories(applications() / "Fifo.app" / "Contents");
  ASSERT_EQ(::mkfifo((applications() / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0644), 0);
  writeText(applications() / "Large.app" / "Contents" / "Info.plist",
            infoPlist("com.example.large") + std::string(2 * 1024 * 1024, ' '));
  writeText(applications() / "Anonymous.app" / "Contents" / "Info.plist", "<plist version=\"1.0\"><dict/></plist>");
  installBundle(applications() / "a" / "b" / "c", "Deep", "com.example.deep");
  installBundle(applications() / "a" / "b" / "c" / "d", "Deeper", "com.example.deeper");
  const fs::path good = installBundle(applications(), "Good", "com.example.good");

  auto world = sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  auto added = world->lookUpInstalledApplications();
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"com.example.deep", "com.example.good"}));
  const sim::ServiceState state = world->snapshot();
  std::set<std::string> registered;
  for (const auto& [identifier, app] : state.applications) registered.insert(identifier);
  EXPECT_EQ(registered, (std::set<std::string>{"com.example.deep", "com.example.good"}));
  EXPECT_EQ(state.applications.at("com.example.good").path, fs::canonical(good));
}

TEST_F(InstalledApplications, TheSetUpCachesTheSystemsOwnTypeIconsAndShowListsEveryType) {
  ASSERT_EQ(tool("setup").status, 0);
  const Outcome shown = tool("show");
  ASSERT_EQ(shown.status, 0) << shown.out;
  // Every kind the Apply To page offers, and the other built-in types.
  std::set<std::string> kinds = {"public.folder", "public.png", "public.jpeg", "com.adobe.pdf", "public.plain-text",
                                 "public.rtf", "public.zip-archive", "public.movie", "public.audio"};
  kinds.insert(sim::wellKnownTypeIdentifiers().begin(), sim::wellKnownTypeIdentifiers().end());
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const auto lines = section(shown.out, "type " + kind);
    ASSERT_FALSE(lines.empty()) << shown.out;
    EXPECT_EQ(lines[0], "type " + kind);
    EXPECT_EQ(count(lines, "  unit "), 10u);
    EXPECT_EQ(count(lines, " present"), 10u);
    EXPECT_FALSE(sim::coreTypeIconFile(kind).empty());
  }
  auto world = sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  for (const std::string& kind : kinds) EXPECT_TRUE(world->snapshot().types.at(kind).declared) << kind;
  // A state an older set-up made without the newer built-in types gets them from the next set-up.
  world->removeDeclaredType("public.audio");
  ASSERT_EQ(tool("setup").status, 0);
  EXPECT_TRUE(world->snapshot().types.at("public.audio").declared);
}

TEST_F(InstalledApplications, EveryUserMakesItsOwnPerUserFoldersAndLeavesOneSomeoneElseMadeAlone) {
  ASSERT_EQ(tool("setup").status, 0);
  const fs::path folders = systemRoot / "private/var/folders";
  struct stat status {};
  ASSERT_EQ(::lstat(folders.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 01777u) << "shared and sticky";

  // A user the set-up did not know (not in the admin group then) has its folders and index made at its start.
  Outcome shown = asNobody("show");
  ASSERT_EQ(shown.status, 0) << shown.out;
  for (const fs::path& folder : {folders / "65534", folders / "65534/C", folders / "65534/T"}) {
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
  EXPECT_NE(shown.out.find("65534/C/com.apple.iconservices/store.index present"), std::string::npos) << shown.out;

  // A folder made under the user's id by someone else is not used, and nothing is written into it.
  fs::remove_all(folders / "65534");
  ASSERT_EQ(::mkdir((folders / "65534").c_str(), 0777), 0);
  ASSERT_EQ(::chown((folders / "65534").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod((folders / "65534").c_str(), 0777), 0);
  shown = asNobody("show");
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("65534/C/com.apple.iconservices/store.index missing"), std::string::npos) << shown.out;
  EXPECT_TRUE(fs::is_empty(folders / "65534"));
}

}  // namespace
}  // namespace quillet::iconservices::test
