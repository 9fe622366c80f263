#pragma once
// The one world every test (and benchmark) against the real QuilletHelper runs in:
//
//  - a temporary platform root (QUILLET_PLATFORM_ROOT) with /Applications, /Library/Caches and the IconServices
//    store owned by the simulated "_iconservices" account (kIconServicesUID:kAdminGID);
//  - the signed application /Applications/Quillet.app whose executable is a test driver (a program of
//    tests/systemicons/driver) and which carries the real daemon and its launchd property list; the driver
//    registers it the first time it asks for the daemon, the system root's service manager (quillet-servicemanager,
//    run before every driver run with the world's settings) starts it, and tearDown() unregisters it, which stops
//    it, and ends the manager;
//  - fixture applications ("Editor.app", "App<a>.app") with two live store units each, as the simulated
//    IconServices the drivers lay out in their own process shows them (slots 16 pt and 32 pt at scale 1), and a
//    request directory per application with stand-in replacements (the apply driver writes there what it sends);
//  - a driver-process runner: client() runs the driver with the world's settings, driverLines() splits its output,
//    use() makes another driver the application's executable (re-signed), clientScript() writes a shell script
//    that runs the driver with the same settings (for crashprobe sweeps), crashProbe() runs a sweep.
//
// RealDaemonWorld is the plain world (benchmarks use it); RealDaemonFixture is the gtest fixture over it, given the
// first driver and the number of fixture applications.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/SigningFixture.h"
#include "helper/DaemonProcessSupport.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/PngBytes.h"
#include "support/ScopedServiceManager.h"
#include "support/ShellCommand.h"
#include "systemicons/SystemIconsSupport.h"

#if defined(QUILLET_HELPER_PROGRAM) && defined(QUILLET_SOURCE_DIR) && defined(QUILLET_SERVICE_MANAGER)
#define QUILLET_HAS_REAL_DAEMON_WORLD 1

namespace quillet::systemicons::testing {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

class RealDaemonWorld {
 public:
  static constexpr uid_t kIconServicesUID = 65534;
  static constexpr gid_t kAdminGID = 65533;
  inline static const std::string kBundle = "com.example.Editor";
  // FinderInfo with the custom-icon flag set (byte 8 = 0x04 of 32 bytes), as setfattr(1) takes it.
  inline static const std::string kFlaggedFinderInfo =
      "0x0000000000000000040000000000000000000000000000000000000000000000";

  // A small tabulated unit of one tint.
  static platform::Bytes unit(std::uint8_t red, std::uint8_t green) {
    platform::storeunit::UnitImage image;
    image.logicalWidth = 1;
    image.logicalHeight = 1;
    image.scale = 1;
    image.pixels = platform::Bytes{red, green, 0x40, 0xFF};
    return platform::storeunit::makeTabulatedUnit(0, 1, image);
  }
  // A live unit as IconServices keeps it for slot 0 (16 pt) or 1 (32 pt) of an application at scale 1, the
  // slots the drivers' simulated IconServices shows: the flat version-9 layout, its pixels of one tint.
  static platform::Bytes slotUnit(int slot, std::uint8_t red, std::uint8_t green) {
    return unitOfSide(slot == 0 ? 16 : 32, red, green);
  }
  // The same for a slot of side points (the apply driver's slots beyond the first two have 33, 34, ... points).
  static platform::Bytes unitOfSide(int side, std::uint8_t red, std::uint8_t green) {
    platform::storeunit::UnitImage image;
    image.logicalWidth = static_cast<float>(side);
    image.logicalHeight = static_cast<float>(side);
    image.scale = 1;
    for (int p = 0; p < side * side; ++p) image.pixels.insert(image.pixels.end(), {red, green, 0x40, 0xFF});
    return platform::storeunit::makeTahoeFlatUnit(image, platform::storeunit::kTahoeLenientFlatWord44);
  }
  static void writeFile(const fs::path& path, const platform::Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static platform::Bytes readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  static void giveToIconServices(const fs::path& path) {
    if (::chown(path.c_str(), kIconServicesUID, kAdminGID) != 0) throw std::runtime_error("chown " + path.string());
  }
  // A live store unit, owned by IconServices.
  void writeLiveUnit(const std::string& uuid, const platform::Bytes& bytes) const {
    const auto live = store / (uuid + ".isdata");
    writeFile(live, bytes);
    giveToIconServices(live);
  }

  // Lays out the root, the signed bundle (whose executable is a copy of executableSource), the fixture
  // applications, the icon image and the index file. Throws when a step fails.
  void setUpWith(int applications, const fs::path& executableSource) {
    root = workspace.root() / "platform";
    for (const auto& level : {root, root / "Applications", root / "Library", root / "Library" / "Caches",
                              root / "Library" / "Application Support"}) {
      fs::create_directories(level);
      ::chmod(level.c_str(), 0755);
    }
    store = root / "Library" / "Caches" / "com.apple.iconservices.store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    giveToIconServices(store);

    bundle = workspace.makeBundle("platform/Applications", "orvex.Quillet", std::string("1"), executableSource);
    const auto helper = quillet::testing::SigningWorkspace::helperOf(bundle);
    fs::copy_file(QUILLET_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    const auto plist = bundle / "Contents" / "Library" / "LaunchDaemons" / "orvex.Quillet.IconHelper.plist";
    fs::create_directories(plist.parent_path());
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "packaging" / "launchd" / "orvex.Quillet.IconHelper.plist", plist);
    const auto id = workspace.identity("7QHM4RKX2V");
    workspace.sign(helper, "orvex.Quillet.IconHelper", id, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    workspace.sign(bundle, "orvex.Quillet", id);

    for (int a = 0; a < applications; ++a) addApplication(a);
    image = workspace.root() / "icon.png";
    writeFile(image, pngBytes(32, 32));
    // The per-user IconServices index, so that the apply reads the same index epoch at lease and commit.
    const auto index = platform::Paths(root, root / "user").perUserCacheDirectory(::geteuid()) /
                       "com.apple.iconservices" / "store.index";
    writeFile(index, platform::Bytes{1});
  }

  // Application a: "App<a>.app" ("Editor.app" for 0) with bundle identifier kBundle (+ "<a>"), two live units
  // (its two slots) and a request directory naming them (an apply through the apply driver writes there the
  // entries it sends to the daemon).
  void addApplication(int a) {
    const std::string identifier = bundleIdentifier(a);
    const auto app = applicationPath(a);
    writeText(app / "Contents" / "Info.plist", infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    const auto request = requestDirectory(a);
    fs::create_directories(request);
    for (int i = 0; i < 2; ++i) {
      const auto uuid = unitUUID(a, i);
      writeLiveUnit(uuid, slotUnit(i, static_cast<std::uint8_t>(a + 1), static_cast<std::uint8_t>(i + 1)));
      writeFile(request / (uuid + ".isdata"),
                slotUnit(i, static_cast<std::uint8_t>(a + 1), static_cast<std::uint8_t>(i + 0x80)));
    }
  }
  static std::string bundleIdentifier(int a) { return a == 0 ? kBundle : kBundle + std::to_string(a); }
  fs::path applicationPath(int a) const {
    return root / "Applications" / (a == 0 ? std::string("Editor.app") : "App" + std::to_string(a) + ".app");
  }
  fs::path requestDirectory(int a) const { return workspace.root() / ("request-" + std::to_string(a)); }
  static std::string unitUUID(int a, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "0A0B0C0D-1111-2222-%04X-%012X", a, i + 1);
    return text;
  }
  // The apply driver's command for application a.
  std::string applyCommand(int a, bool automatic = false) const {
    return "apply:" + bundleIdentifier(a) + ":" + applicationPath(a).string() + ":" + requestDirectory(a).string() +
           ":" + image.string() + (automatic ? ":automatic" : "");
  }

  // Stops the daemon (unregistered from the service manager; its state on disk stays). tearDown() does this too.
  void stopDaemon() { tearDown(); }
  void tearDown() {
    try {
      platform::servicemanagement::DaemonService::daemonServiceWithPlistName(platform::Paths(root, root / "user"),
                                                                            bundle, "orvex.Quillet.IconHelper.plist")
          .unregisterService();
    } catch (const platform::ErrorException&) {
    }
    manager.stop();
  }

  // The system root's service manager runs with the world's settings (those of the daemon it starts): started
  // before a driver run, and again when the settings changed since it was started.
  void ensureServiceManager() const {
    const auto settings = environment();
    if (manager.pid() > 0 && settings == managerSettings_) return;
    manager.stop();
    manager.start(root, settings, QUILLET_SERVICE_MANAGER);
    managerSettings_ = settings;
  }

  // The settings the application and its daemon read, as "NAME=value" texts.
  std::vector<std::string> environment() const {
    std::vector<std::string> environment = {
        "QUILLET_PLATFORM_ROOT=" + root.string(), "QUILLET_USER_LIBRARY=" + (root / "user").string(),
        "HOME=" + (workspace.root() / "home").string(),
        "QUILLET_CODESIGN_ANCHOR=" + workspace.anchorPublicKeyPath().string(),
        "QUILLET_ICONSERVICES_UID=" + std::to_string(kIconServicesUID),
        "QUILLET_ADMIN_GID=" + std::to_string(kAdminGID), "QT_QPA_PLATFORM=offscreen",
        // In a sanitized build, OpenSSL's per-thread state of the ended request threads is not a leak of ours.
        "ASAN_OPTIONS=detect_leaks=0"};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return environment;
  }
  fs::path executable() const { return bundle / "Contents" / "MacOS" / "Quillet"; }

  // Makes another driver the application's executable, re-signed (an update of the application).
  // The new file is renamed over the old one, as an installer does: a copy onto the old one fails with "Text file
  // busy" while a process of the old version (a daemon's client started by it) still runs.
  void use(const fs::path& driver) {
    const fs::path staged = executable().string() + ".new";
    fs::copy_file(driver, staged, fs::copy_options::overwrite_existing);
    ::chmod(staged.c_str(), 0755);
    fs::rename(staged, executable());
    workspace.sign(bundle, "orvex.Quillet", workspace.identity("7QHM4RKX2V"));
  }

  // Runs the driver with the commands.
  quillet::testing::ProgramResult client(const std::vector<std::string>& commands) const {
    ensureServiceManager();
    std::vector<std::string> argv = {executable().string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return quillet::testing::runProgram(argv, environment(), std::chrono::seconds(240));
  }
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  std::string daemonLog() const {
    return readText(platform::servicemanagement::registrationDirectory(platform::Paths(root, root / "user")) /
                    "orvex.Quillet.IconHelper.log");
  }

  // The IconServices store's units by file name.
  std::map<std::string, platform::Bytes> storeUnits() const {
    std::map<std::string, platform::Bytes> units;
    for (const auto& entry : fs::directory_iterator(store)) {
      if (entry.path().extension() == ".isdata") units[entry.path().filename().string()] = readFile(entry.path());
    }
    return units;
  }
  // The FinderInfo of a path as getfattr(1) prints it ("" when it has none).
  static std::string finderInfo(const fs::path& path) {
    return commandOutput("getfattr --absolute-names -e hex -n user.com.apple.FinderInfo " + shellQuote(path.string()) +
                         " 2>/dev/null | grep FinderInfo");
  }
  static int setFinderInfo(const fs::path& path, const std::string& hex) {
    return std::system(("setfattr -n user.com.apple.FinderInfo -v " + hex + " " + shellQuote(path.string())).c_str());
  }
  // The daemon's transaction directory of an application.
  fs::path transactionDirectory(const std::string& bundleIdentifier) const {
    return root / "Library" / "Application Support" / "Quillet" / "IconCacheBackups" / bundleIdentifier;
  }

  // A script that runs the application's executable with the world's settings and its own arguments.
  fs::path clientScript() const {
    ensureServiceManager();
    const fs::path script = workspace.root() / "client.sh";
    std::string text = "#!/bin/bash\n";
    for (const std::string& setting : environment()) text += "export " + shellQuote(setting) + "\n";
    text += "exec " + shellQuote(executable().string()) + " \"$@\"\n";
    writeText(script, text);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // A script that runs the application's executable as clientScript() does, inside a service manager of its own
  // for the system root: the manager is started first (as root, with the world's settings and nothing else, its
  // notes appended to the manager's log beside the system root) and ended last, and it ends the daemon it started.
  // A kill sweep whose action runs this traces the manager and the daemon too, so the daemon's own durable calls
  // are among the points it kills. A manager killed midway leaves its daemon running: the script then starts
  // another manager, which ends the daemon its record names, and ends that one. The exit status is the
  // executable's; 2 when another service manager already answers for the system root (the fixture's manager is
  // ended here, so nothing but these scripts runs one during a sweep).
  //
  // "managed-client.sh --session <command> [arguments...]" runs the command (a check of several driver runs, say)
  // inside one such manager instead: every run of this script within it runs the executable straight away, served
  // by the session's manager and the daemon it started (a daemon's start after a kill, and every later request,
  // still go through a manager that starts it on demand); the exit status is the command's.
  fs::path managedClientScript() const {
    manager.stop();
    managerSettings_.clear();
    const fs::path script = workspace.root() / "managed-client.sh";
    std::string managerSettings = "settings=(PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    for (const std::string& setting : environment()) {
      if (setting.starts_with("QUILLET_") || setting.starts_with("ASAN_OPTIONS=")) managerSettings += " " + shellQuote(setting);
    }
    managerSettings += ")\n";
    std::string text = "#!/bin/bash\n";
    for (const std::string& setting : environment()) text += "export " + shellQuote(setting) + "\n";
    // Inside a session its manager serves (set only by a session of this script, for the system root it names).
    text += "if [ \"${QUILLET_MANAGED_SESSION:-}\" = " + shellQuote(root.string()) +
            " ] && [ \"${1:-}\" != --session ]; then\n"
            "  unset QUILLET_MANAGED_SESSION; exec " + shellQuote(executable().string()) + " \"$@\"\nfi\n";
    text += managerSettings + "tool=" + shellQuote(QUILLET_SERVICEMANAGEMENT_TOOL) + "\nmanager=" +
            shellQuote(QUILLET_SERVICE_MANAGER) + "\nlog=" + shellQuote(managerLogPath().string()) +
            "\n"
            "sm() { env -i \"${settings[@]}\" \"$tool\" \"$@\" 2>/dev/null; }\n"
            // Whether the manager this script started still runs (its own child: gone, or ended and not yet
            // reaped), read without a process of its own.
            "alive() {\n"
            "  local state=Z; { read -r _ _ state _ < \"/proc/$1/stat\"; } 2>/dev/null\n"
            "  [ \"$state\" != Z ] && [ \"$state\" != X ]\n"
            "}\n"
            // Started as the administrator starts it; answered once it serves (or failed when it ended first). A
            // manager that has taken its lock is waited for by the ping itself, until it binds its socket; the
            // pause between tries is a read that times out (no process of its own).
            "start_manager() {\n"
            "  env -i \"${settings[@]}\" setsid -w \"$manager\" </dev/null >/dev/null 2>>\"$log\" &\n"
            "  started=$!\n"
            "  until sm ping; do alive \"$started\" || return 1; read -r -t 0.005 -u \"$pause\" _ || true; done\n"
            "}\n"
            "exec {pause}<> <(:)\n"
            "if sm ping; then echo 'another service manager already runs for the system root' >&2; exit 2; fi\n"
            "start_manager\n"
            "if [ \"${1:-}\" = --session ]; then shift; QUILLET_MANAGED_SESSION=" + shellQuote(root.string()) +
            " \"$@\"; else " + shellQuote(executable().string()) +
            " \"$@\"; fi\nstatus=$?\n"
            // (quit answers success when no manager runs: a manager that ended is replaced first.)
            "if alive \"$started\"; then sm quit; else start_manager && sm quit; fi\n"
            "exit $status\n";
    writeText(script, text);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // The command that runs a shell command line inside one service manager session of managedClientScript().
  std::string managedSession(const std::string& command) const {
    return shellQuote((workspace.root() / "managed-client.sh").string()) + " --session bash -c " + shellQuote(command);
  }

  // The service managers' log (the fixture's and the scripts' alike), beside the system root.
  fs::path managerLogPath() const { return root.parent_path() / (root.filename().string() + "-servicemanager.log"); }
  // How often that log notes a daemon ended by SIGKILL (in its start or later). In a kill sweep whose scripts run
  // their own manager, nothing else kills the daemon: these are the points at which the sweep killed it.
  int daemonsKilled() const {
    const std::string log = readText(managerLogPath());
    int count = 0;
    for (auto at = log.find("signal Killed"); at != std::string::npos; at = log.find("signal Killed", at + 1)) ++count;
    return count;
  }

  // The working folder of a crash sweep: template live and request units of the two slots, an Info.plist
  // template whose bundle identifier is "BUNDLEID", and env.sh, which exports the world's settings and sets W (the
  // folder), ROOT, STORE, EXE (the application's executable run inside a service manager of its own, see
  // managedClientScript(), which the sweep's test calls once the daemon is registered), OVERRIDES (the override
  // registry's folder), n (the number of setups so far, read from "$W/counter"), id=<idPrefix>$n and
  // app="$ROOT/Applications/<appPrefix>$n.app".
  fs::path prepareSweep(const std::string& idPrefix, const std::string& appPrefix) const {
    ensureServiceManager();
    const fs::path work = workspace.root() / "sweep";
    fs::create_directories(work);
    for (int i = 0; i < 2; ++i) {
      writeFile(work / ("template-live-" + std::to_string(i)), slotUnit(i, 0x10, static_cast<std::uint8_t>(i + 1)));
      writeFile(work / ("template-request-" + std::to_string(i)), slotUnit(i, 0x20, static_cast<std::uint8_t>(i + 1)));
    }
    writeText(work / "Info.plist.template", infoPlistXML("BUNDLEID", std::string("1"), std::string("1.0")));
    std::string env;
    for (const auto& assignment : environment()) env += "export " + shellQuote(assignment) + "\n";
    const auto overrides =
        SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), platform::Paths(root, root / "user"));
    env += "W=" + shellQuote(work.string()) + "\nROOT=" + shellQuote(root.string()) + "\nSTORE=" +
           shellQuote(store.string()) + "\nEXE=" + shellQuote((workspace.root() / "managed-client.sh").string()) +
           "\nOVERRIDES=" +
           shellQuote(overrides.string()) +
           // The counter is read without a process of its own: the scripts source this at every sweep point.
           "\nn=0\nif [ -f \"$W/counter\" ]; then read -r n < \"$W/counter\" || true; fi\nid=" + idPrefix +
           "$n\napp=\"$ROOT/Applications/" + appPrefix + "$n.app\"\n";
    writeText(work / "env.sh", env);
    return work;
  }

  // The folder for crashProbe()'s power cuts in the shipped build's run of a sweep, none (kill only) in the
  // sanitized build's: the test command runs the real-daemon sweeps on both builds, and a power cut drops what the
  // same system calls left unsynced in either (the sanitizers change no sync), so a cut there would repeat the
  // shipped build's at several times its cost, while every kill point still runs under the sanitizers.
  static fs::path cutInShippedBuild(const fs::path& folder) { return kSanitizedBuild ? fs::path() : folder; }
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
  static constexpr bool kSanitizedBuild = __has_feature(address_sanitizer);
#else
  static constexpr bool kSanitizedBuild = false;
#endif

  // tests/tools/crashprobe.sh over three shell commands and the traced system calls, at most limit points; with a
  // folder, every point is also run as a power cut of that folder (CRASHPROBE_POWER_CUT), with oneRun the kill's
  // and the cut's from one run of the action (CRASHPROBE_CUT_FROM_KILL: the check, which then runs on the kill's
  // state and then on the cut's, must not depend on what its first run changed outside the folder).
  static ShellResult crashProbe(const std::string& setup, const std::string& action, const std::string& verify,
                                const std::string& syscalls, int limit, const fs::path& powerCut = {},
                                bool oneRun = false) {
    const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
    return runShell((powerCut.empty() ? std::string() : "CRASHPROBE_POWER_CUT=" + shellQuote(powerCut.string()) + " ") +
                    (oneRun ? "CRASHPROBE_CUT_FROM_KILL=1 " : "") +
                    "bash " + shellQuote(probe) + " " + shellQuote(setup) + " " + shellQuote(action) + " " +
                    shellQuote(verify) + " " + syscalls + " " + std::to_string(limit) + " 2>&1");
  }

  quillet::testing::SigningWorkspace workspace;
  fs::path root;
  fs::path store;
  fs::path bundle;
  fs::path image;
  // Further "NAME=value" settings of the driver runs (and of a daemon they start), e.g. QUILLET_OS_BUILD.
  std::vector<std::string> extraEnvironment;
  mutable testsupport::ScopedServiceManager manager;

 private:
  mutable std::vector<std::string> managerSettings_;
};

// The gtest fixture: the world with the given driver as the application's executable and that many fixture
// applications; the daemon is stopped at the end of each test.
class RealDaemonFixture : public ::testing::Test, public RealDaemonWorld {
 protected:
  explicit RealDaemonFixture(fs::path driver, int applications = 0)
      : driver_(std::move(driver)), applications_(applications) {}

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests against the real daemon run as root (CI runs as root)";
    setUpWith(applications_, driver_);
  }
  void TearDown() override { tearDown(); }

  // The lines the driver printed; the run must end normally.
  std::vector<std::string> driverLines(const std::vector<std::string>& commands) {
    const auto result = client(commands);
    EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
    return splitLines(result.out);
  }

 private:
  fs::path driver_;
  int applications_;
};

}  // namespace quillet::systemicons::testing

#endif
