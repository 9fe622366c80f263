// The self-test end to end, as root under temporary roots: a prepared laboratory below a fresh system root, the
// real QuilletHelper packaged in a signed application installed at /Applications/Quillet.app and started by the
// service-management stand-in, and the runtime driver (tests/maintenance/driver) as the application's
// executable. The runs go as the laboratory user (an account made with useradd whose id passes the bound, in
// the daemon's admin group, entered with setpriv) who owns the console. Activity Monitor's two slots are served
// by live store units of one tint; the daemon replaces them with the marker and puts them back, and every fresh
// render probe (a child of the driver) judges the icon the system shows through those units.
//
// Proven here: the smoke run goes baseline -> marker -> baseline with a clean report and status 0, and a second
// smoke run is refused; a smoke run killed (SIGKILL) in each phase leaves a state the recover mode brings back to
// the baseline; a helper that awaits the administrator's approval blocks the run with status 75 before anything
// changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "maintenance/RuntimeLabSupport.h"
#include "maintenance/SystemIconRuntimeStorage.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_RUNTIME_DRIVER) && defined(QUILLET_HAS_REAL_DAEMON_WORLD)

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using nlohmann::json;

using World = systemicons::testing::RealDaemonWorld;
const std::vector<std::string> kUnitUUIDs = {"5E1F0000-AAAA-4BBB-8CCC-000000000016",
                                             "5E1F0000-AAAA-4BBB-8CCC-000000000032"};

// A live unit of one slot as IconServices keeps it: the flat version-9 layout, pixels of one opaque tint.
platform::Bytes liveUnit(int side) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = static_cast<float>(side);
  image.logicalHeight = static_cast<float>(side);
  image.scale = 1;
  for (int p = 0; p < side * side; ++p) image.pixels.insert(image.pixels.end(), {0x30, 0x90, 0x50, 0xFF});
  return platform::storeunit::makeTahoeFlatUnit(image, platform::storeunit::kTahoeLenientFlatWord44);
}

// The real-daemon world with the runtime driver as the application's executable and a prepared laboratory.
class RuntimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the laboratory and the daemon need root; CI runs as root";
    ASSERT_EQ(::system("command -v setpriv useradd >/dev/null 2>&1"), 0) << "setpriv and useradd are needed";
    user = testing::laboratoryUser(accounts);
    ASSERT_GE(user.uid, 501u);

    world.setUpWith(0, fs::path(QUILLET_RUNTIME_DRIVER));
    root = world.root;
    store = world.store;
    bundle = world.bundle;
    fs::create_directories(root / "private" / "var" / "folders");
    ::chmod((root / "private").c_str(), 0755);
    ::chmod((root / "private" / "var").c_str(), 0755);
    ::chmod((root / "private" / "var" / "folders").c_str(), 0755);
    target = testing::layLaboratory(root);
    fs::create_directories(root / "System/Library/CoreServices/CoreTypes.bundle/Contents/Resources");
    // A viewer whose bundle provides the icon of a document type it claims: the ownership proof of the type icons
    // needs a provider before any application icon may be changed.
    ASSERT_TRUE(testing::writeOwnedFile(
        root / "Applications/Viewer.app/Contents/Info.plist",
        testing::plistText("<dict><key>CFBundleIdentifier</key><string>com.example.Viewer</string>"
                           "<key>CFBundlePackageType</key><string>APPL</string><key>CFBundleDocumentTypes</key><array>"
                           "<dict><key>LSItemContentTypes</key><array><string>com.example.document</string></array>"
                           "</dict></array></dict>"),
        0644));
    for (std::size_t i = 0; i < kUnitUUIDs.size(); ++i) {
      baselineUnits.push_back(liveUnit(i == 0 ? 16 : 32));
      world.writeLiveUnit(kUnitUUIDs[i], baselineUnits.back());
      ::chmod((store / (kUnitUUIDs[i] + ".isdata")).c_str(), 0644);
    }
    // The root's IconServices, as the administrator prepared it: the installed bundles registered, two slots,
    // the target's served by the units above.
    {
      auto services = platform::iconservices::SimulatedIconServices::open(
          std::make_shared<platform::objc::Runtime>(), platform::Paths(root, world.workspace.root() / "admin"));
      services->setDescriptors({{16, 16, 1}, {32, 32, 1}});
      const std::vector<std::string> slotNames = {"16x16@1", "32x32@1"};
      for (std::size_t i = 0; i < kUnitUUIDs.size(); ++i)
        services->setUnitUUID(std::string("bundle:") + R::kTargetBundleIdentifier, slotNames[i], kUnitUUIDs[i]);
      ASSERT_EQ(services->snapshot().applications.count(R::kTargetBundleIdentifier), 1u);
      ASSERT_EQ(services->snapshot().applications.count("com.example.Viewer"), 1u);
    }

    // What belongs to the laboratory user: its Library, home, console and per-user folders.
    const fs::path lab = world.workspace.root() / "lab";
    library = lab / "Library";
    home = lab / "home";
    console = lab / "console";
    const fs::path folders = root / "private" / "var" / "folders" / std::to_string(user.uid);
    for (const fs::path& owned : {lab, library, home, folders, folders / "C", folders / "T"}) {
      fs::create_directories(owned);
      ASSERT_EQ(::chown(owned.c_str(), user.uid, user.gid), 0);
      ::chmod(owned.c_str(), 0755);
    }
    ASSERT_TRUE(testing::writeOwnedFile(console, "", 0600, user.uid, user.gid));
    // The system root's service manager, which starts the daemon with the laboratory's settings.
    world.manager.start(root, environment(), QUILLET_SERVICE_MANAGER);
  }

  void TearDown() override { world.tearDown(); }

  std::vector<std::string> environment(const std::string& kill = "") const {
    std::vector<std::string> variables = {
        "QUILLET_PLATFORM_ROOT=" + root.string(),
        "QUILLET_USER_LIBRARY=" + library.string(),
        "HOME=" + home.string(),
        "QUILLET_CODESIGN_ANCHOR=" + world.workspace.anchorPublicKeyPath().string(),
        "QUILLET_ICONSERVICES_UID=" + std::to_string(World::kIconServicesUID),
        "QUILLET_ADMIN_GID=" + std::to_string(World::kAdminGID),
        std::string("QUILLET_RUNTIME_TOKEN=") + testing::kLabToken,
        "QUILLET_HW_MODEL=VirtualMac2,1",
        "QUILLET_CONSOLE_DEVICE=" + console.string(),
        "DISPLAY=:0",
        "QT_QPA_PLATFORM=offscreen",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    if (!kill.empty()) variables.push_back("QUILLET_RUNTIME_DRIVER_KILL=" + kill);
    return variables;
  }
  fs::path executable() const { return world.executable(); }

  // The laboratory user's registration of the helper, approved by an administrator: registered and started as
  // root in the user's own settings (which then record the approved helper), the user's files given back.
  void approveHelper() {
    const auto result = quillet::testing::runProgram({executable().string(), "--driver-preflight"}, environment(),
                                                     std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << result.out << result.err << daemonLog();
    ASSERT_EQ(result.out, "preflight ok\n");
    for (const fs::path& owned : {library, home}) {
      ASSERT_EQ(::chown(owned.c_str(), user.uid, user.gid), 0);
      for (const auto& entry : fs::recursive_directory_iterator(owned))
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
    }
  }

  // One mode of the application as the laboratory user, in the daemon's admin group.
  quillet::testing::ProgramResult run(const std::string& flag, const std::string& kill = "") const {
    const std::vector<std::string> argv = {"/usr/bin/setpriv",
                                           "--reuid=" + std::to_string(user.uid),
                                           "--regid=" + std::to_string(user.gid),
                                           "--groups=" + std::to_string(World::kAdminGID),
                                           executable().string(),
                                           flag};
    return quillet::testing::runProgram(argv, environment(kill), std::chrono::seconds(240));
  }

  std::string daemonLog() const { return world.daemonLog(); }

  R::Storage storage() const { return R::Storage::make(platform::Paths(root, library)); }

  std::vector<platform::Bytes> liveUnits() const {
    std::vector<platform::Bytes> units;
    for (const std::string& uuid : kUnitUUIDs) units.push_back(World::readFile(store / (uuid + ".isdata")));
    return units;
  }

  // The saved state as the test (root, not its owner) reads it: the run's own read refuses a state it does not own.
  json savedState() const { return json::parse(World::readFile(storage().stateURL)); }

  // The one JSON report a run printed.
  static json report(const quillet::testing::ProgramResult& result) {
    const json parsed = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << result.out << result.err;
    return parsed;
  }

  void expectCleanReport(const json& report, const std::string& mode) const {
    EXPECT_EQ(report.value("mode", ""), mode);
    EXPECT_EQ(report.value("outcome", ""), "success");
    EXPECT_EQ(report.value("cleanupProven", false), true);
    EXPECT_EQ(report.value("phase", ""), "clean");
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_FALSE(report.contains("recoveryFailure")) << report.dump();
    EXPECT_EQ(report.value("restoredRenderSHA256", ""), report.value("baselineRenderSHA256", "-"));
    EXPECT_EQ(report.value("expectedEntryUUIDs", json::array()), json(kUnitUUIDs));
  }

  // Destroyed after the world, whose daemon and runs the laboratory user's processes end with.
  testsupport::ScopedAccounts accounts;
  World world;
  testing::LabUser user;
  fs::path root, store, target, bundle, library, home, console;
  std::vector<platform::Bytes> baselineUnits;
};

TEST_F(RuntimeEndToEnd, ASmokeRunProvesBaselineMarkerBaselineAndASecondRunIsRefused) {
  approveHelper();
  const auto smoke = run("--runtime-system-icon-smoke");
  ASSERT_EQ(smoke.status, 0) << smoke.out << smoke.err << daemonLog();
  const json first = report(smoke);
  expectCleanReport(first, "smoke");
  // The marker showed: its rendering differs from the baseline's, which shows again at the end.
  ASSERT_TRUE(first.contains("appliedRenderSHA256")) << first.dump();
  EXPECT_NE(first["appliedRenderSHA256"], first["baselineRenderSHA256"]);
  EXPECT_EQ(liveUnits(), baselineUnits);

  // The saved state and the evidence, the report file equal to what was printed.
  const R::Storage evidence = storage();
  EXPECT_EQ(savedState().value("phase", ""), "clean");
  for (const fs::path& image : {evidence.baselineImageURL, evidence.markerImageURL, evidence.appliedImageURL,
                                evidence.restoredImageURL})
    EXPECT_TRUE(fs::is_regular_file(image)) << image;
  EXPECT_EQ(json::parse(World::readFile(evidence.reportURL)), first);
  EXPECT_EQ(World::readFile(evidence.baselineImageURL), World::readFile(evidence.restoredImageURL));
  EXPECT_NE(World::readFile(evidence.baselineImageURL), World::readFile(evidence.appliedImageURL));

  // A second smoke run on the same clone is refused before it touches anything.
  const auto second = run("--runtime-system-icon-smoke");
  EXPECT_EQ(second.status, 70) << second.out << second.err;
  const json refused = report(second);
  EXPECT_EQ(refused.value("outcome", ""), "failure");
  EXPECT_EQ(refused["failure"].value("description", ""),
            "This one-shot runtime clone already has test state and cannot run another smoke test.");
  EXPECT_EQ(liveUnits(), baselineUnits);

  // The recover mode over the clean state proves the baseline again.
  const auto recover = run("--runtime-system-icon-recover");
  EXPECT_EQ(recover.status, 0) << recover.out << recover.err << daemonLog();
  expectCleanReport(report(recover), "recover");
  EXPECT_EQ(liveUnits(), baselineUnits);
}

TEST_F(RuntimeEndToEnd, AHelperAwaitingApprovalBlocksTheRunBeforeAnythingChanges) {
  // The helper the user registered was approved once, then its approval withdrawn (the administrator removed the
  // daemon's registration): the user's helper awaits approval again.
  approveHelper();
  platform::servicemanagement::DaemonService::daemonServiceWithPlistName(platform::Paths(root, library), bundle,
                                                                        "orvex.Quillet.IconHelper.plist")
      .unregisterService();
  const auto smoke = run("--runtime-system-icon-smoke");
  EXPECT_EQ(smoke.status, 75) << smoke.out << smoke.err;
  const json blocked = report(smoke);
  EXPECT_EQ(blocked.value("outcome", ""), "infrastructureBlocked");
  EXPECT_EQ(blocked["failure"].value("domain", ""), "orvex.Quillet.PrivilegedHelper");
  EXPECT_EQ(blocked["failure"].value("code", 0), 1);
  EXPECT_EQ(blocked.value("cleanupProven", true), false);
  EXPECT_FALSE(fs::exists(storage().stateURL));
  EXPECT_EQ(liveUnits(), baselineUnits);

  // Approved, the same clone runs clean.
  approveHelper();
  const auto approved = run("--runtime-system-icon-smoke");
  EXPECT_EQ(approved.status, 0) << approved.out << approved.err << daemonLog();
  expectCleanReport(report(approved), "smoke");
}

// A smoke run killed in one phase, then the recover mode. `kill` names the phase and the n-th service call made
// while the saved state shows it; `phaseOnDisk`, when set, is written over the phase of the state left behind
// (nothing runs between the writes of prepared, armed and applying, so a kill between them leaves exactly the
// state killed at applying with the earlier phase).
struct KillCase {
  const char* name;
  const char* kill;
  const char* phaseLeft;
  bool markerInstalled;
  const char* phaseOnDisk;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name << " (" << c.kill << ")"; }

class RuntimeKilledInPhase : public RuntimeEndToEnd, public ::testing::WithParamInterface<KillCase> {};

TEST_P(RuntimeKilledInPhase, TheRecoverModeRestoresTheBaseline) {
  const KillCase& c = GetParam();
  approveHelper();
  const auto killed = run("--runtime-system-icon-smoke", c.kill);
  ASSERT_EQ(killed.status, -1) << "the run was not killed: " << killed.out << killed.err;
  EXPECT_TRUE(killed.out.empty()) << killed.out;
  const R::Storage evidence = storage();
  const json left = savedState();
  EXPECT_EQ(left.value("phase", ""), c.phaseLeft);
  EXPECT_EQ(liveUnits() != baselineUnits, c.markerInstalled);
  if (c.phaseOnDisk) {
    const platform::Bytes bytes = World::readFile(evidence.stateURL);
    std::string text(bytes.begin(), bytes.end());
    const std::string from = std::string("\"phase\":\"") + c.phaseLeft + "\"";
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), std::string("\"phase\":\"") + c.phaseOnDisk + "\"");
    World::writeFile(evidence.stateURL, platform::Bytes(text.begin(), text.end()));
    EXPECT_EQ(savedState().value("phase", ""), c.phaseOnDisk);
  }

  const auto recover = run("--runtime-system-icon-recover");
  EXPECT_EQ(recover.status, 0) << recover.out << recover.err << daemonLog();
  const json recovered = report(recover);
  expectCleanReport(recovered, "recover");
  EXPECT_EQ(recovered.value("runIdentifier", ""), left.value("runIdentifier", "-"));
  EXPECT_EQ(liveUnits(), baselineUnits);
  EXPECT_EQ(savedState().value("phase", ""), "clean");
  EXPECT_TRUE(fs::is_regular_file(evidence.restoredImageURL));
}

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, RuntimeKilledInPhase,
    ::testing::Values(KillCase{"prepared", "applying:1", "applying", false, "prepared"},
                      KillCase{"armed", "applying:1", "applying", false, "armed"},
                      KillCase{"applying", "applying:1", "applying", false, nullptr},
                      // The marker installed and saved, before its proof.
                      KillCase{"applied", "applied:1", "applied", true, nullptr},
                      // Restoring saved, before the restore.
                      KillCase{"restoringBeforeTheRestore", "restoring:1", "restoring", true, nullptr},
                      // The daemon restored the units, before the receipt was proven.
                      KillCase{"restoringAfterTheRestore", "restoring:4", "restoring", false, nullptr}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::maintenance

#endif
