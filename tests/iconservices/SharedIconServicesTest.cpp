// One IconServices per system root: every open of a root (in this process on other runtimes, and other
// processes through the administrator's tool quillet-iconservices) sees the same registrations, identities,
// unit UUIDs and database; "store.index" keeps its epoch across opens and changes only on a reset; writers of two
// processes queue on the state's lock (held here by flock(1)) and lose nothing, waiting for it within a bound only;
// anything but a lock file at the lock's name is moved aside and made anew; a damaged state is set aside and
// rebuilt from the installed bundles; the set-up lays out the owners and the units; a unit writer removes the
// temporaries of killed writers, never one a live writer holds; a process that may not write still reads and is
// refused writes with a clear text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/iconservices/ObjectRuntime.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "IconServicesShell.h"
#include "support/FlockHolder.h"
#include "support/TempDir.h"

namespace quillet::iconservices::test {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::iconservices;
namespace objc = platform::objc;

// The file is read in binary mode, so the text is byte for byte what is on disk. A file that
// cannot be opened gives an empty string rather than an error, so a comparison of two texts says
// little unless the file is known to exist.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An installed application bundle; `documentTypes` become one CFBundleDocumentTypes entry.
fs::path installBundle(const fs::path& folder, const std::string& name, const std::string& identifier,
                       const std::vector<std::string>& documentTypes = {}) {
  // Stays empty when no document types are given, and the plist then has no CFBundleDocumentTypes
  // key at all. Names, identifiers and types go into the XML unescaped, so callers must pass text
  // without markup characters such as & or <.
  std::string types;
  if (!documentTypes.empty()) {
    types = "<key>CFBundleDocumentTypes</key><array><dict><key>LSItemContentTypes</key><array>";
    for (const auto& type : documentTypes) types += "<string>" + type + "</string>";
    types += "</array></dict></array>";
  }
  // For example, folder Applications and name Viewer give Applications/Viewer.app with its plist
  // at Contents/Info.plist. Nothing is registered here: the service or the tool has to find the
  // bundle or be given its path.
  const fs::path bundle = folder / (name + ".app");
  writeText(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>" + identifier + "</string><key>CFBundlePackageType</key><string>APPL</string>" + types +
                "</dict></plist>\n");
  return bundle;
}

// Gives each test a system root of its own in a temporary folder. The tests reach that root in two
// ways: in this process through openOnNewRuntime(), and in another process through tool(), which
// passes the same root in the environment.
class SharedIconServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // systemRoot has to be set before paths is built from it. The user's Library lies beside the
    // system root, not inside it.
    systemRoot = scratch.path() / "system";
    fs::create_directories(systemRoot / "Library" / "Caches");
    paths = std::make_unique<platform::Paths>(systemRoot, scratch.path() / "Library");
  }

  std::shared_ptr<sim::SimulatedIconServices> openOnNewRuntime() {
    // A fresh Runtime on each call is what makes the result a separate instance, since opening the
    // root again on a runtime that already has it open answers the existing one.
    return sim::SimulatedIconServices::open(std::make_shared<objc::Runtime>(), *paths);
  }

  // The administrator's tool on this root, as another process.
  Outcome tool(const std::string& arguments, const std::string& prefix = "") const {
    // The ids 4242 and 4343 are the owner and group that the set-up test later expects on the
    // store. Standard error is merged into the output, so a test can search for messages and
    // results alike in Outcome::out.
    return shell(prefix + "env QUILLET_PLATFORM_ROOT=" + quoted(systemRoot.string()) +
                 " QUILLET_ICONSERVICES_UID=4242 QUILLET_ADMIN_GID=4343 " + quoted(QUILLET_ICONSERVICES_TOOL) + " " +
                 arguments + " 2>&1");
  }

  fs::path stateDirectory() const { return systemRoot / "Library/Caches/com.apple.iconservices.state"; }

  // Declared before the other members and therefore destroyed after them, so the folder outlasts
  // the Paths object built on it.
  testsupport::ScopedTempDir scratch{"quillet-shared-iconservices"};
  fs::path systemRoot;
  std::unique_ptr<platform::Paths> paths;
};

TEST_F(SharedIconServices, TwoOpensAndAnotherProcessSeeTheSameRegistrationsIdentitiesAndUnits) {
  const fs::path viewer = installBundle(systemRoot / "Applications", "Viewer", "com.example.viewer", {"com.example.doc"});
  const fs::path monitor =
      installBundle(systemRoot / "System/Applications/Utilities", "Activity Monitor", "com.apple.ActivityMonitor");
  auto first = openOnNewRuntime();
  auto second = openOnNewRuntime();
  ASSERT_NE(first, second);
  // first->runtime() is the very runtime first was opened on, in contrast to the new one behind
  // second.
  EXPECT_EQ(sim::SimulatedIconServices::open(first->runtime().shared_from_this(), *paths), first)
      << "opening a root again on the same runtime answers the open instance";

  // The installed bundles were registered from their Info.plist, the document type as the viewer's claim.
  const sim::ServiceState state = second->snapshot();
  // The exact count shows that the look-up found both bundles, one of them two folders deep under
  // System/Applications, and registered nothing else as an application.
  ASSERT_EQ(state.applications.size(), 2u);
  // The recorded path is the resolved one, hence the canonical form: a temporary folder reached
  // through a symbolic link would otherwise compare unequal.
  EXPECT_EQ(state.applications.at("com.example.viewer").path, fs::canonical(viewer));
  ASSERT_EQ(state.applications.at("com.example.viewer").spec.claims.size(), 1u);
  EXPECT_EQ(state.applications.at("com.example.viewer").spec.claims[0].typeIdentifiers,
            std::vector<std::string>{"com.example.doc"});
  // The viewer's plist names com.example.doc in a claim but does not declare it, so the claim
  // itself is the source of the type's record.
  EXPECT_EQ(state.types.at("com.example.doc").source.record, sim::RecordKind::claim);
  EXPECT_EQ(state.applications.at("com.apple.ActivityMonitor").path, fs::canonical(monitor));

  const std::string key = "bundle:com.apple.ActivityMonitor";
  // Neither instance was told these values. They can agree only if what one of them settles on is
  // stored in the shared state and read from there by the other.
  EXPECT_EQ(first->iconIdentity(key), second->iconIdentity(key));
  EXPECT_EQ(first->unitUUID(key, "16x16@1"), second->unitUUID(key, "16x16@1"));
  EXPECT_NE(first->unitUUID(key, "16x16@1"), first->unitUUID(key, "32x32@1"));
  EXPECT_EQ(first->databaseIdentity(), second->databaseIdentity());

  // What one open changes, the other sees.
  first->setUnitUUID(key, "16x16@1", "5E1F0000-AAAA-4BBB-8CCC-000000000016");
  first->setIconIdentity(key, "5E1F0000-AAAA-4BBB-8CCC-0000000000AA");
  // The bump is made through second and read back through first. The identity ends in the sequence
  // number, and after this single bump that ending is ":2".
  second->bumpDatabaseSequence();
  EXPECT_EQ(second->unitUUID(key, "16x16@1"), "5E1F0000-AAAA-4BBB-8CCC-000000000016");
  EXPECT_EQ(second->iconIdentity(key), "5E1F0000-AAAA-4BBB-8CCC-0000000000AA");
  EXPECT_EQ(first->databaseIdentity(), second->databaseIdentity());
  EXPECT_TRUE(first->databaseIdentity().ends_with(":2")) << first->databaseIdentity();

  // Another process reads the same state.
  const Outcome shown = tool("show");
  ASSERT_EQ(shown.status, 0) << shown.out;
  // The line break belongs to the searched text, so a longer identity that merely begins with the
  // expected one does not match.
  EXPECT_NE(shown.out.find("database " + first->databaseIdentity() + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("application com.apple.ActivityMonitor " + fs::canonical(monitor).string() +
                           "\n  identity 5E1F0000-AAAA-4BBB-8CCC-0000000000AA\n"),
            std::string::npos)
      << shown.out;
  // The UUID was set by hand above and no unit file was written for it, so the tool reports the
  // slot as missing.
  EXPECT_NE(shown.out.find("  unit 16x16@1 5E1F0000-AAAA-4BBB-8CCC-000000000016 missing\n"), std::string::npos)
      << shown.out;
  // The 32x32@1 slot still has the UUID the service gave it. The search stops after the UUID and
  // leaves open what the tool says about the file.
  EXPECT_NE(shown.out.find("  unit 32x32@1 " + first->unitUUID(key, "32x32@1")), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  claims com.example.doc\n"), std::string::npos) << shown.out;
}

TEST_F(SharedIconServices, TheIndexEpochIsStableAcrossOpensAndChangesOnAResetOrARewrite) {
  auto first = openOnNewRuntime();
  const fs::path index = first->indexPath();
  struct stat before {};
  // lstat looks at the name itself, so a symbolic link in the index's place would not pass for the
  // index. The inode is kept for the comparison below.
  ASSERT_EQ(::lstat(index.c_str(), &before), 0) << "a missing index is made";
  const std::string epoch = readText(index);

  auto second = openOnNewRuntime();
  ASSERT_EQ(tool("show").status, 0);
  struct stat after {};
  ASSERT_EQ(::lstat(index.c_str(), &after), 0);
  // Equal text alone would not rule out that the file was replaced by a copy. The inode shows that
  // the same file is still there after two more opens, one of them in another process.
  EXPECT_EQ(after.st_ino, before.st_ino) << "opening kept the index";
  EXPECT_EQ(readText(index), epoch);

  // The clear-cache notification resets the index: a new file.
  sim::postDarwinNotification(sim::kClearCacheNotificationName);
  ASSERT_EQ(::lstat(index.c_str(), &after), 0);
  // The content is compared here and not the inode, because a file system may give a freed inode
  // number to the next file.
  EXPECT_NE(readText(index), epoch);
  const std::string reset = readText(index);
  // Compared with the text after the reset, not with the first epoch, so the rewrite has to bring
  // a change of its own.
  second->rewriteIndex();
  EXPECT_NE(readText(index), reset);

  // A removed index is made again by the next open, and only then.
  fs::remove(index);
  // Both open instances are let go first, so the index that appears below is the work of the new
  // open.
  first.reset();
  second.reset();
  openOnNewRuntime();
  EXPECT_TRUE(fs::is_regular_file(index));
}

TEST_F(SharedIconServices, WritersOfTwoProcessesQueueOnTheLockAndLoseNothing) {
  // Opened before the bundles are installed, so the state and its lock file exist while neither
  // Alpha nor Beta is recorded in them yet.
  auto world = openOnNewRuntime();
  installBundle(systemRoot / "Applications", "Alpha", "com.example.alpha");
  installBundle(systemRoot / "Applications", "Beta", "com.example.beta");
  const fs::path lock = stateDirectory() / "state.lock";
  // flock(1) creates a file that does not exist. Without this check the holder could end up
  // locking a file of its own making that no writer looks at.
  ASSERT_TRUE(fs::is_regular_file(lock));
  const fs::path held = scratch.path() / "held";
  const fs::path release = scratch.path() / "release";
  // The holder's cat blocks on this FIFO until the script writes to it, and flock keeps the lock
  // for as long as cat runs. The test thus ends the hold at a chosen point instead of after a
  // delay.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);

  // flock(1) holds the state's lock until the test releases it; both registrations wait on it (each holds the
  // state's directory open, which a writer does only from the start of its update to its end, and no update can
  // pass the held lock); a reader is not held up meanwhile (its look-up sees the two installed bundles without
  // waiting for the lock) and the state stays as it was.
  const std::string toolCommand = "env QUILLET_PLATFORM_ROOT=" + quoted(systemRoot.string()) + " " +
                                  quoted(QUILLET_ICONSERVICES_TOOL);
  // The holder fills the file "held" once it has the lock, and the script waits for that before it
  // starts the writers. The directory is resolved with readlink -f because /proc shows resolved
  // paths. Exit codes 11 and 12 tell which registration failed. The flock command is quoted for
  // its own shell and once more with the whole script, so changes to the nesting need care.
  const std::string script =
      "flock -x " + quoted(lock.string()) + " -c " + quoted("echo held > " + quoted(held.string()) + "; cat " +
                                                            quoted(release.string()) + " >/dev/null") +
      " & holder=$!\n"
      "until [ -s " + quoted(held.string()) + " ]; do sleep 0.02; done\n"
      "directory=$(readlink -f " + quoted(stateDirectory().string()) + ")\n"
      "updating() { for fd in /proc/$1/fd/*; do [ \"$(readlink \"$fd\")\" = \"$directory\" ] && return 0; done; "
      "return 1; }\n" +
      toolCommand + " register " + quoted((systemRoot / "Applications/Alpha.app").string()) + " & a=$!\n" +
      toolCommand + " register " + quoted((systemRoot / "Applications/Beta.app").string()) + " & b=$!\n" +
      "until updating $a && updating $b; do sleep 0.02; done\n" +
      "before=$(sha256sum < " + quoted((stateDirectory() / "state.json").string()) + ")\n" +
      toolCommand + " show | grep -c '^application' || true\n" +
      "[ \"$(sha256sum < " + quoted((stateDirectory() / "state.json").string()) + ")\" = \"$before\" ] && echo unchanged\n" +
      "echo > " + quoted(release.string()) + "\n"
      "wait $holder; wait $a || exit 11; wait $b || exit 12\n";
  const Outcome run = shell("bash -c " + quoted(script) + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  // The 2 is grep's count of application lines in the reader's output. "unchanged" is printed when
  // state.json has the same hash before and after that look-up, so a write by the reader or a
  // waiting writer would make the line disappear.
  EXPECT_TRUE(run.out.starts_with("2\nunchanged\n")) << "nothing was recorded while the lock was held: " << run.out;

  // The instance opened at the start takes its snapshot after both processes have ended. Had one
  // writer published a state it read before the other's update, one of the two applications would
  // be gone.
  const sim::ServiceState state = world->snapshot();
  EXPECT_EQ(state.applications.count("com.example.alpha"), 1u);
  EXPECT_EQ(state.applications.count("com.example.beta"), 1u);
  for (const auto& entry : fs::directory_iterator(stateDirectory()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Each row starts from a valid state with a known icon identity, damages it and opens the root
// again. The identity serves as a marker: it was set by hand and cannot be derived from the
// bundles, so it shows whether the old state was read or a new one built.
TEST_F(SharedIconServices, ADamagedStateIsKeptAsideAndRebuiltFromTheInstalledBundles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  // Lies outside the state directory, so the remove_all at the start of a row does not touch it
  // and it can still be compared after the loop.
  const fs::path linkTarget = scratch.path() / "state-elsewhere.json";
  std::string linkTargetText;
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& state) { writeText(state, "{ torn"); }},
      {"another format", [](const fs::path& state) { writeText(state, "{\"format\":\"something else\"}"); }},
      {"a FIFO (never opened for a blocking read)",
       [](const fs::path& state) {
         // A blocking open of a FIFO for reading waits for a writer, and there is none here. An
         // open of the state that did so would hang the test rather than fail it.
         fs::remove(state);
         ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0);
       }},
      {"beyond the size limit (refused before reading)",
       [](const fs::path& state) { fs::resize_file(state, sim::kMaximumStateBytes + 1); }},
      // A directory can have no second name: it is moved aside whole, so that the rebuilt state can take the name.
      {"a directory",
       [](const fs::path& state) {
         fs::remove(state);
         fs::create_directories(state / "inside");
       }},
      // The link leads to the very state that was just written (the identity above): had it been followed,
      // the identity would survive instead of being rebuilt.
      {"a symbolic link to a valid state elsewhere (never followed, and what it points at is left alone)",
       [&linkTarget, &linkTargetText](const fs::path& state) {
         // The valid state is moved, not copied, so the link leads to a file that would load
         // without complaint. Its text is noted before the service sees the link.
         fs::rename(state, linkTarget);
         linkTargetText = readText(linkTarget);
         fs::create_symlink(linkTarget, state);
       }},
  };
  installBundle(systemRoot / "Applications", "Viewer", "com.example.viewer", {"com.example.doc"});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Also removes the file set aside by the previous row, which the count of exactly one below
    // depends on. The installed bundle lies elsewhere and stays for the rebuild.
    fs::remove_all(stateDirectory());
    {
      // The inner scope ends this instance before the damage is done, so the state is read next by
      // a new open.
      auto world = openOnNewRuntime();
      world->setIconIdentity("bundle:com.example.viewer", "5E1F0000-AAAA-4BBB-8CCC-0000000000AA");
    }
    const fs::path state = stateDirectory() / "state.json";
    row.damage(state);
    // Empty means that the content is not compared below. A FIFO and a directory are no regular
    // files and are not opened here, and the oversized file is passed over because of its size.
    const std::string damagedText = fs::is_regular_file(state) && fs::file_size(state) < 1024 ? readText(state) : "";

    auto world = openOnNewRuntime();
    const sim::ServiceState rebuilt = world->snapshot();
    EXPECT_EQ(rebuilt.applications.count("com.example.viewer"), 1u) << "registrations come back from the bundles";
    // The viewer does not mention public.folder, so its presence shows that the rebuilt state
    // holds the service's own types as well as those from the bundles.
    EXPECT_EQ(rebuilt.types.count("public.folder"), 1u);
    EXPECT_NE(world->iconIdentity("bundle:com.example.viewer"), "5E1F0000-AAAA-4BBB-8CCC-0000000000AA");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(stateDirectory()))
      if (entry.path().filename().string().starts_with("state.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept aside";
    if (!damagedText.empty()) {
      EXPECT_EQ(readText(aside[0]), damagedText);
    }
    // The name is turned into a std::string because comparing two const char* would compare
    // addresses. The inner folder shows that the directory was moved with its contents.
    if (std::string(row.name) == "a directory") {
      EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
    }
    // symlink_status does not follow a link, so the row with the symbolic link passes only if a
    // real file has taken the name.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
  }
  ASSERT_FALSE(linkTargetText.empty());
  EXPECT_EQ(readText(linkTarget), linkTargetText) << "the file the link pointed at is unchanged";
}

// Works on StateFile directly, without a service. Each row puts a foreign object at the lock's
// name, runs one update and then checks the published state, the new lock file, the object set
// aside and the file it was connected with.
TEST_F(SharedIconServices, AnythingButALockFileAtTheLockNameIsMovedAsideAndTheUpdatePasses) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& other)> plant;
    std::function<bool(const fs::path& aside, const fs::path& other)> isThePlanted;
  };
  // Device and inode together identify a file, whatever names it has. lstat keeps a link distinct
  // from its target, and a name that does not exist gives false.
  auto sameObject = [](const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to another file",
       [](const fs::path& lock, const fs::path& other) { fs::create_symlink(other, lock); },
       [](const fs::path& aside, const fs::path& other) {
         return fs::is_symlink(fs::symlink_status(aside)) && fs::read_symlink(aside) == other;
       }},
      {"a directory",
       [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); },
       [](const fs::path& aside, const fs::path&) { return fs::is_directory(aside / "inside"); }},
      {"a FIFO (never opened, so never waited on)",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       [](const fs::path& aside, const fs::path&) { return fs::is_fifo(fs::symlink_status(aside)); }},
      {"a second link of another file",
       [](const fs::path& lock, const fs::path& other) { fs::create_hard_link(other, lock); },
       [&sameObject](const fs::path& aside, const fs::path& other) { return sameObject(aside, other); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const fs::path directory = scratch.path() / "state";
    fs::remove_all(directory);
    fs::create_directories(directory);
    const fs::path other = scratch.path() / "other-file";
    fs::remove(other);
    writeText(other, "not the state's lock");
    // The mode differs from the 0600 expected of a lock file, so a chmod that reached this file
    // through the symbolic or the hard link would show in the check at the end of the row.
    ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
    sim::StateFile file(directory);
    row.plant(file.lockPath(), other);

    std::uint64_t sequence = 0;
    // The callback raises the sequence and notes the result outside. The returned state and the
    // later read must both have that number, which ties the published file to this very update.
    // The second function supplies a state to begin with, as the directory holds none.
    const auto [state, stamp] = file.update([&](sim::ServiceState& s) { sequence = ++s.sequence; return true; },
                                            [] { return sim::ServiceState::fresh(); });
    EXPECT_EQ(state.sequence, sequence);
    const sim::StateFile::Reading reading = file.read();
    ASSERT_EQ(reading.status, sim::StateFile::Status::loaded);
    EXPECT_EQ(reading.state->sequence, sequence) << "the update was published";

    struct stat lock {};
    ASSERT_EQ(::lstat(file.lockPath().c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    // In the row with the second link a count of 2 would mean that the planted name was still in
    // use as the lock.
    EXPECT_EQ(lock.st_nlink, 1u);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(directory))
      if (entry.path().filename().string().starts_with("state.lock.unsafe-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << "what stood at the lock's name is kept aside, whole";
    EXPECT_TRUE(row.isThePlanted(aside[0], other));

    // What the link led to is as it was.
    EXPECT_EQ(readText(other), "not the state's lock");
    struct stat target {};
    ASSERT_EQ(::lstat(other.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0640u);
    // The hard link set aside is still the same file as other. The lock now in its place must not
    // be, or locking it would mean locking a foreign file.
    EXPECT_FALSE(sameObject(file.lockPath(), other));
  }
}

TEST_F(SharedIconServices, AWriterWaitsForAnotherProcesssLockWithinItsBoundThenMayTryAgain) {
  const fs::path directory = scratch.path() / "state";
  fs::create_directories(directory);
  // The short bound of 200 milliseconds keeps the row that waits for the lock from slowing the
  // test.
  sim::StateFile file(directory, std::chrono::milliseconds(200));
  auto bump = [](sim::ServiceState& s) {
    ++s.sequence;
    return true;
  };
  auto fresh = [] { return sim::ServiceState::fresh(); };
  // This first update also makes the lock file that the holder takes below, and gives the number
  // from which the later updates are counted.
  const std::uint64_t before = file.update(bump, fresh).first.sequence;
  const auto published = file.currentStamp();

  testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(file.lockPath().string()));
  struct Case {
    const char* name;
    bool waitForLock;
    std::string message;
  };
  // The texts are compared whole. The waiting writer's message asks for another try, while the one
  // that does not wait merely names the lock.
  const std::vector<Case> cases = {
      {"waiting, past the bound", true,
       "Another operation is still holding the lock \u201c" + file.lockPath().string() + "\u201d. Try again in a moment."},
      {"not waiting", false, "another writer holds " + file.lockPath().string()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    try {
      file.update(bump, fresh, row.waitForLock);
      ADD_FAILURE() << "the update passed a lock another process holds";
    } catch (const sim::StateBusy& busy) {
      EXPECT_EQ(std::string(busy.what()), row.message);
    }
    // The stamp is compared after each refusal, so a row that wrote something despite its
    // exception is caught at that row.
    EXPECT_EQ(file.currentStamp(), published) << "nothing was written";
  }

  holder.release();
  // If the first sequence is n, the two refused updates must add nothing and this one gives n + 1.
  // A refused change that was kept and applied later would make it larger.
  EXPECT_EQ(file.update(bump, fresh).first.sequence, before + 1) << "once the holder lets go, the update passes";
  EXPECT_EQ(file.read().state.value().sequence, before + 1);
}

TEST_F(SharedIconServices, TheSetUpRefusesAnIdSettingThatIsNoIdAndNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up needs root; CI runs as root";
  const fs::path store = systemRoot / "Library/Caches/com.apple.iconservices.store";
  const bool laidOut = fs::exists(store);
  // 4294967295 is the 32-bit form of -1, which chown takes as "leave the owner as it is", and
  // 4294967296 would wrap to 0, root's id. The others are a sign, trailing letters and a leading
  // space, which lenient number parsing lets through.
  for (const char* value : {"4294967295", "4294967296", "-1", "12a", " 7"}) {
    SCOPED_TRACE(value);
    // One id is wrong while the other is valid, so the setting named in the message must be the
    // faulty one. The second command swaps the roles.
    const Outcome uid = shell("env QUILLET_PLATFORM_ROOT=" + quoted(systemRoot.string()) + " QUILLET_ICONSERVICES_UID=" +
                              quoted(value) + " QUILLET_ADMIN_GID=4343 " + quoted(QUILLET_ICONSERVICES_TOOL) + " setup 2>&1");
    EXPECT_NE(uid.status, 0) << uid.out;
    EXPECT_NE(uid.out.find("iconservices-uid (QUILLET_ICONSERVICES_UID)"), std::string::npos) << uid.out;
    const Outcome gid = shell("env QUILLET_PLATFORM_ROOT=" + quoted(systemRoot.string()) +
                              " QUILLET_ICONSERVICES_UID=4242 QUILLET_ADMIN_GID=" + quoted(value) + " " +
                              quoted(QUILLET_ICONSERVICES_TOOL) + " setup 2>&1");
    EXPECT_NE(gid.status, 0) << gid.out;
    EXPECT_NE(gid.out.find("admin-gid (QUILLET_ADMIN_GID)"), std::string::npos) << gid.out;
    EXPECT_EQ(fs::exists(store), laidOut) << "nothing is laid out for an id that is no id";
  }
}

TEST_F(SharedIconServices, TheSetUpLaysOutOwnersAndUnitsAndKeepsWhatExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up gives the store to another account and needs root; CI runs as root";
  installBundle(systemRoot / "Applications", "Example Notes", "com.example.notes");
  // The owners and modes checked below are those the set-up gives when run as root with the ids
  // from tool().
  const Outcome setup = tool("setup");
  ASSERT_EQ(setup.status, 0) << setup.out;
  EXPECT_NE(setup.out.find("1 applications registered"), std::string::npos) << setup.out;

  struct stat status {};
  const fs::path store = systemRoot / "Library/Caches/com.apple.iconservices.store";
  ASSERT_EQ(::lstat(store.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4242u);
  EXPECT_EQ(status.st_gid, 4343u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((stateDirectory() / "state.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat((stateDirectory() / "state.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((systemRoot / "private/var/folders/0/C").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // Every slot of the registered application has its unit, given to the IconServices account.
  auto world = openOnNewRuntime();
  // Follows the way from slot name to unit UUID to file path for every descriptor, so a slot
  // without a written unit fails here with its path.
  for (const auto& descriptor : sim::icnsDescriptors()) {
    const fs::path unit = world->unitPath(world->unitUUID("bundle:com.example.notes", sim::slotNameOf(descriptor)));
    ASSERT_EQ(::lstat(unit.c_str(), &status), 0) << unit;
    EXPECT_EQ(status.st_uid, 4242u);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
  }
  const Outcome shown = tool("show");
  EXPECT_EQ(shown.out.find(" missing"), std::string::npos) << shown.out;

  // A second set-up keeps the index and the identities.
  const std::string index = readText(world->indexPath());
  const std::string identity = world->iconIdentity("bundle:com.example.notes");
  ASSERT_EQ(tool("setup").status, 0);
  EXPECT_EQ(readText(world->indexPath()), index);
  EXPECT_EQ(world->iconIdentity("bundle:com.example.notes"), identity);
}

TEST_F(SharedIconServices, TheSetUpRepairsALockNameThatHoldsNoLockFileAndLeavesWhatItLinksTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up needs root; CI runs as root";
  // The first set-up makes an ordinary lock file, which each row then replaces with its planted
  // object.
  ASSERT_EQ(tool("setup").status, 0);
  const fs::path lock = stateDirectory() / "state.lock";
  const fs::path other = scratch.path() / "other-file";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a second link of another file", [&] { fs::create_hard_link(other, lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    fs::remove(other);
    writeText(other, "not the state's lock");
    // Mode 0644 is deliberately unlike the lock's 0600: the second link shares its mode with this
    // file, so setting the mode through the lock's name would change it here too.
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    // The name has to be free before planting, since neither a hard link nor a FIFO can be made
    // over an existing file. For the hard link, the other file must exist by then as well.
    fs::remove(lock);
    plant();
    const Outcome setup = tool("setup");
    EXPECT_EQ(setup.status, 0) << setup.out;
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(other.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "the other file keeps its mode";
    EXPECT_EQ(readText(other), "not the state's lock");
  }
}

TEST_F(SharedIconServices, AUnitWriterRemovesTheTemporariesOfKilledWritersButNoneWhileAnotherWriterIsAtWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up gives the store to another account and needs root; CI runs as root";
  installBundle(systemRoot / "Applications", "Example Notes", "com.example.notes");
  ASSERT_EQ(tool("setup").status, 0);
  const fs::path store = systemRoot / "Library/Caches/com.apple.iconservices.store";
  // What a writer killed before its rename leaves, and objects at such names that no writer made.
  const fs::path stranded = store / ".sim-0A1B2C3D-0000-4000-8000-00000000DEAD.tmp";
  // The folder and the link below have the prefix and the ending of a writer's temporary, but
  // neither is a regular file. They show that the name alone is not enough for a removal.
  const fs::path folder = store / ".sim-folder.tmp";
  const fs::path link = store / ".sim-link.tmp";
  const fs::path outside = scratch.path() / "outside.tmp";
  writeText(stranded, "half a unit");
  writeText(outside, "not the store's");
  fs::create_directory(folder);
  fs::create_symlink(outside, link);

  // A unit writer at work in another process (its shared lock on the store folder held here): an application
  // installed meanwhile gets its units from the next look-up, and the temporary may be that writer's, so it stays.
  {
    // O_CLOEXEC keeps the descriptor out of the tool's process. A flock belongs to the open file
    // description, so an inherited descriptor could keep the lock alive after the close here.
    const int held = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A shared lock admits other shared holders but stands in the way of an exclusive one. The
    // tool must therefore be able to write its units beside it.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    installBundle(systemRoot / "Applications", "Example Paint", "com.example.paint");
    const Outcome looked = tool("show");
    ::close(held);
    ASSERT_EQ(looked.status, 0) << looked.out;
    // The first look-up registers the new application and writes its units; this second one
    // reports the result, with no slot missing.
    const Outcome shown = tool("show");
    EXPECT_NE(shown.out.find("application com.example.paint "), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(" missing"), std::string::npos) << shown.out;
    EXPECT_TRUE(fs::exists(stranded));
  }

  // A look-up that writes no unit removes nothing.
  ASSERT_EQ(tool("show").status, 0);
  // The lock has been given up by now, so the temporary stays because nothing had to be written,
  // not because another writer is present.
  EXPECT_TRUE(fs::exists(stranded));

  // No other writer: the next unit written removes the stranded temporary, and only what a writer made.
  installBundle(systemRoot / "Applications", "Example Sketch", "com.example.sketch");
  const Outcome looked = tool("show");
  ASSERT_EQ(looked.status, 0) << looked.out;
  EXPECT_NE(tool("show").out.find("application com.example.sketch "), std::string::npos);
  // symlink_status checks the names themselves here and below, so the link is judged as a link and
  // not by the file outside the store.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stranded)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(readText(outside), "not the store's");
}

TEST_F(SharedIconServices, AProcessThatMayNotWriteReadsAndIsRefusedWritesClearly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the case runs the tool as another account and needs root; CI runs as root";
  ASSERT_EQ(shell("command -v setpriv >/dev/null").status, 0) << "setpriv is needed";
  ::chmod(scratch.path().c_str(), 0755);
  const fs::path bundle = installBundle(systemRoot / "Applications", "Example Notes", "com.example.notes");
  ASSERT_EQ(tool("setup").status, 0);
  // The tool is copied where the other account can run it (the build may lie in a private folder).
  const fs::path copy = scratch.path() / "quillet-iconservices";
  fs::copy_file(QUILLET_ICONSERVICES_TOOL, copy);
  ::chmod(copy.c_str(), 0755);
  // Runs the copy with user and group 65534 and without supplementary groups, so no group of
  // root's opens a path that the account itself may not use.
  auto asNobody = [&](const std::string& arguments) {
    return shell("setpriv --reuid=65534 --regid=65534 --clear-groups env QUILLET_PLATFORM_ROOT=" +
                 quoted(systemRoot.string()) + " " + quoted(copy.string()) + " " + arguments + " 2>&1");
  };
  const Outcome shown = asNobody("show");
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("application com.example.notes"), std::string::npos) << shown.out;
  // A registration needs the state's lock, and the set-up leaves state.lock with mode 0600 for
  // root. The refusal therefore comes at the lock, before anything is changed, and names that
  // file.
  const Outcome refused = asNobody("register " + quoted(bundle.string()));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("state.lock: Permission denied"), std::string::npos) << refused.out;

  // Without a state the other account cannot make one, and says who can.
  fs::remove(stateDirectory() / "state.json");
  // Even a plain look-up fails now: there is no state to read, and this account may not write the
  // new one that an open would otherwise build.
  const Outcome unset = asNobody("show");
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(unset.out.find("run `quillet-iconservices setup` as root"), std::string::npos) << unset.out;
}

}  // namespace
}  // namespace quillet::iconservices::test
