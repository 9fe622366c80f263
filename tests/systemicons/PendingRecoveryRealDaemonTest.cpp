// An apply that dies after staging its pending override leaves work behind in the registry, the marker store,
// the real QuilletHelper and the bundle's Finder layer. A later explicit apply of a new icon must settle that work
// first and end with the new icon and nothing of the older work left, or refuse and change nothing at all. The
// apply driver kills itself (SIGKILL) after the Finder mask, after the daemon's install reply, or inside the
// rendering under the mask; the application may then be updated before the new apply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/PendingResolution.h"
#include "systemicons/PngBytes.h"
#include "systemicons/RealDaemonWorld.h"
#include "systemicons/apply/TransactionRetirement.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLY_DRIVER) && defined(QUILLET_RESTORE_DRIVER)

namespace quillet::systemicons::testing {
namespace {

enum class Stop { afterMask, afterInstall, insideRendering };

const char* stopFlag(Stop stop) {
  switch (stop) {
    case Stop::afterMask: return "stop-after-mask";
    case Stop::afterInstall: return "stop-after-install";
    case Stop::insideRendering: return "crash-in-render";
  }
  return "";
}
const char* stopLine(Stop stop) {
  switch (stop) {
    case Stop::afterMask: return "killed after mask";
    case Stop::afterInstall: return "killed after install";
    case Stop::insideRendering: return "killed inside rendering";
  }
  return "";
}

class PendingRecoveryRealDaemonTest : public RealDaemonFixture {
 protected:
  PendingRecoveryRealDaemonTest() : RealDaemonFixture(QUILLET_APPLY_DRIVER, 2) {}

  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    newImage = workspace.root() / "new.png";
    writeFile(newImage, pngBytes(32, 32, 0xcc3311));
    originalUnits = storeUnits();
  }

  std::string apply(int a, const fs::path& picture, const std::string& flags = "") const {
    return "apply:" + bundleIdentifier(a) + ":" + applicationPath(a).string() + ":" + requestDirectory(a).string() +
           ":" + picture.string() + ":quiet" + flags;
  }

  // The first apply, killed at the stop; it staged its pending override before.
  void stopFirstApply(Stop stop) {
    const auto result = client({apply(0, image, std::string(":") + stopFlag(stop))});
    ASSERT_EQ(result.status, -1) << "killed: " << result.out << result.err << daemonLog();
    ASSERT_NE(result.out.find(stopLine(stop)), std::string::npos) << result.out << result.err;
    const auto state = driverLines({"record:" + kBundle, "marker:" + kBundle});
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], "record none");
    EXPECT_EQ(state[1], "pending yes") << "the killed apply had staged its pending override";
    if (stop == Stop::insideRendering) {
      EXPECT_NE(state[3], "marker none") << "the renderer died inside its preparation marker";
    } else {
      EXPECT_EQ(state[3], "marker none");
    }
  }

  // An update of the application: a new build number, so a new target generation.
  void updateApplication() {
    writeText(applicationPath(0) / "Contents" / "Info.plist",
              infoPlistXML(kBundle, std::string("2"), std::string("2.0")));
  }

  fs::path overridesDirectory() const {
    return SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"),
                                                        platform::Paths(root, root / "user"));
  }
  fs::path markersDirectory() const { return root / "user" / "Application Support" / "Quillet" / "SystemIconReapplyMarkers"; }

  // Everything a refusal must leave as it was: the registry and marker files byte for byte (not the lock files,
  // which every operation opens), the store units, the bundle's FinderInfo and the daemon's own view.
  std::map<std::string, std::string> observable() const {
    std::map<std::string, std::string> state;
    for (const fs::path& folder : {overridesDirectory(), markersDirectory()}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".lock") continue;
        const auto bytes = readFile(entry.path());
        state[entry.path().string()] = std::string(bytes.begin(), bytes.end());
      }
    }
    for (const auto& [name, bytes] : storeUnits()) state["store/" + name] = std::string(bytes.begin(), bytes.end());
    state["finderInfo"] = finderInfo(applicationPath(0));
    const auto daemon = client({"inspect:" + kBundle, "inventory"});
    state["daemon"] = daemon.out;
    return state;
  }

  // The store units of application a's two slots.
  std::vector<platform::Bytes> unitsOf(int a) const {
    return {readFile(store / (unitUUID(a, 0) + ".isdata")), readFile(store / (unitUUID(a, 1) + ".isdata"))};
  }

  // After a settled reconciliation: the new icon is installed exactly as a clean apply of it to the second
  // application renders it, the record is active with nothing pending or marked, the daemon holds only the new
  // transaction, and a restore gives back the original units and FinderInfo.
  void expectNewIconAndNothingLeft(const std::string& originalFinderInfo, bool flagged) {
    const auto state = driverLines({"record:" + kBundle, "marker:" + kBundle, "inspect:" + kBundle, "inventory"});
    ASSERT_EQ(state.size(), 6u);
    EXPECT_EQ(state[0].rfind("record active ", 0), 0u) << state[0];
    EXPECT_EQ(state[1], "pending no");
    EXPECT_EQ(state[3], "marker none");
    EXPECT_EQ(state[4], "inspect ok manifested 2");
    EXPECT_EQ(state[5].find(";"), std::string::npos) << "one daemon transaction only: " << state[5];

    if (flagged) {
      ASSERT_EQ(setFinderInfo(applicationPath(1), kFlaggedFinderInfo), 0);
    }
    const auto clean = client({apply(1, newImage)});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err << daemonLog();
    EXPECT_EQ(unitsOf(0), unitsOf(1)) << "the new icon, byte for byte as a clean apply installs it";
    EXPECT_NE(unitsOf(0)[0], originalUnits.at(unitUUID(0, 0) + ".isdata"));

    use(QUILLET_RESTORE_DRIVER);
    const std::string restore = "restore|" + kBundle + "|" + applicationPath(0).string() + "|1";
    const auto restored = driverLines({restore, "state|" + kBundle});
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0], restore + " ok") << daemonLog();
    EXPECT_EQ(restored[1], "state|" + kBundle + " ok none");
    for (int i = 0; i < 2; ++i) {
      const std::string name = unitUUID(0, i) + ".isdata";
      EXPECT_EQ(storeUnits().at(name), originalUnits.at(name)) << name;
    }
    EXPECT_EQ(finderInfo(applicationPath(0)), originalFinderInfo);
  }

  fs::path newImage;
  std::map<std::string, platform::Bytes> originalUnits;
};

const char* const kFinderTargetChanged =
    "orvex.Quillet.ApplicationFinderLayerMutationExecutor 4 The application changed before its Finder icon layer could "
    "be updated.";

const std::string kTransactionMismatch =
    std::string("orvex.Quillet.SystemIcons 1 ") + "The Helper transaction does not match the previous pending icon generation.";
const std::string kSupersessionRefused = std::string("orvex.Quillet.SystemIcons 1 ") + kSupersessionUnsupportedMessage;

struct Case {
  const char* name;
  Stop stop;
  bool flagged;
  bool updated;
  // The daemon's transaction as an earlier daemon left it, without the manifest of what it installed.
  bool legacy;
  // Empty: the older work is settled and the new icon applied; otherwise the apply's error line.
  std::string refusal;
};

class PendingRecoveryRealDaemonCases : public PendingRecoveryRealDaemonTest,
                                       public ::testing::WithParamInterface<Case> {};

TEST_P(PendingRecoveryRealDaemonCases, AnExplicitNewIconSettlesTheOlderWorkOrRefusesChangingNothing) {
  const Case& c = GetParam();
  if (c.flagged) {
    ASSERT_EQ(setFinderInfo(applicationPath(0), kFlaggedFinderInfo), 0);
  }
  const std::string originalFinderInfo = finderInfo(applicationPath(0));
  stopFirstApply(c.stop);
  if (HasFatalFailure()) return;
  if (c.legacy) {
    ASSERT_TRUE(fs::remove(transactionDirectory(kBundle) / ".transaction-v1.json")) << daemonLog();
  }
  if (c.updated) updateApplication();

  const auto before = observable();
  const auto result = client({apply(0, newImage)});
  const std::string last = splitLines(result.out).empty() ? "" : splitLines(result.out).back();
  if (c.refusal.empty()) {
    EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
    EXPECT_EQ(last, "apply ok") << result.out << result.err << daemonLog();
    expectNewIconAndNothingLeft(originalFinderInfo, c.flagged);
  } else {
    EXPECT_EQ(last, std::string("apply error ") + c.refusal) << result.out << daemonLog();
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& item) {
      return item.first.rfind(overridesDirectory().string(), 0) == 0;
    })) << "the registry with the older pending override is among what must stay";
    EXPECT_EQ(observable(), before) << "the refusal changed nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, PendingRecoveryRealDaemonCases,
    ::testing::Values(Case{"AfterMask", Stop::afterMask, true, false, false, ""},
                      // The Finder abort at the older generation: the application is no longer that generation,
                      // so its Finder layer is not touched (and the one retry fails alike).
                      Case{"AfterMaskThenUpdated", Stop::afterMask, true, true, false, kFinderTargetChanged},
                      Case{"AfterInstall", Stop::afterInstall, false, false, false, ""},
                      Case{"AfterInstallThenUpdated", Stop::afterInstall, false, true, false, ""},
                      Case{"AfterMaskedInstall", Stop::afterInstall, true, false, false, ""},
                      Case{"AfterInstallLegacy", Stop::afterInstall, false, false, true, kTransactionMismatch},
                      Case{"AfterInstallLegacyThenUpdated", Stop::afterInstall, false, true, true, kSupersessionRefused},
                      Case{"InsideRendering", Stop::insideRendering, true, false, false, ""},
                      Case{"InsideRenderingThenUpdated", Stop::insideRendering, true, true, false, kFinderTargetChanged}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A transaction installed on another macOS build is obsolete; an explicit new icon may retire it only when the
// entries rendered now are disjoint from it and none of its entries serves a protected file type. Otherwise no
// retire request is sent and nothing changes.
class PendingRetirementRealDaemonTest : public PendingRecoveryRealDaemonTest {
 protected:
  void SetUp() override {
    PendingRecoveryRealDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    extraEnvironment = {"QUILLET_OS_BUILD=24A100"};
    stopFirstApply(Stop::afterInstall);
    if (HasFatalFailure()) return;
    // The system is updated: the daemon starts again on the new build.
    stopDaemon();
    extraEnvironment = {"QUILLET_OS_BUILD=25A200"};
    const auto inspected = driverLines({"preflight", "inspect:" + kBundle});
    ASSERT_EQ(inspected, (std::vector<std::string>{"preflight ok", "inspect ok obsoleteManifested 2"})) << daemonLog();
  }

  // IconServices on the new build keeps the application's icon in new store units.
  // count slots (the apply driver's "slots=<count>" for more than two).
  fs::path rebuiltUnits(int count = 2) {
    const fs::path units = workspace.root() / "request-rebuilt";
    for (int i = 0; i < count; ++i) {
      const std::string uuid = unitUUID(0x40, i);
      const int side = i == 0 ? 16 : i == 1 ? 32 : 31 + i;
      writeLiveUnit(uuid, unitOfSide(side, 0x41, static_cast<std::uint8_t>(i + 1)));
      writeFile(units / (uuid + ".isdata"), unitOfSide(side, 0x41, static_cast<std::uint8_t>(i + 0x80)));
    }
    return units;
  }
  std::string applyWithUnits(const fs::path& units, const std::string& flags = "") const {
    return "apply:" + kBundle + ":" + applicationPath(0).string() + ":" + units.string() + ":" + newImage.string() +
           ":quiet" + flags;
  }
  fs::path retiredArchive() const {
    return root / "Library" / "Application Support" / "Quillet" / "RetiredLegacyIconCacheBackups";
  }

  void expectNoRetirement(const std::string& command,
                          const std::string& error = std::string("orvex.Quillet.SystemIcons 1 ") +
                                                     kObsoleteTransactionNotRetiredMessage) {
    const auto before = observable();
    const auto result = client({command});
    EXPECT_EQ(splitLines(result.out).back(), "apply error " + error) << result.out << result.err << daemonLog();
    EXPECT_EQ(observable(), before) << "no retire request, nothing changed";
    EXPECT_FALSE(fs::exists(retiredArchive())) << "the daemon archived nothing";
  }
};

TEST_F(PendingRetirementRealDaemonTest, RenderedEntriesOverlappingTheTransactionSendNoRetireRequest) {
  // IconServices still serves the transaction's own units: the new icon would land on the same entries.
  expectNoRetirement(apply(0, newImage));
}

TEST_F(PendingRetirementRealDaemonTest, ATransactionEntrySharedWithAProtectedTypeSendsNoRetireRequest) {
  expectNoRetirement(applyWithUnits(rebuiltUnits(), ":protect=" + unitUUID(0, 0)));
}

TEST_F(PendingRetirementRealDaemonTest, MoreSlotsThanTheEntryBoundSendNoRetireRequest) {
  // 65 slots would render 65 entries, one more than a retirement may carry; the bridge already refuses to render
  // more than 64 descriptors, so the retirement ends with its rendering error before any request.
  expectNoRetirement(applyWithUnits(rebuiltUnits(65), ":slots=65"),
                     "orvex.Quillet.IconServices 1 IconServices returned an unsupported number of image descriptors.");
}

TEST_F(PendingRetirementRealDaemonTest, DisjointEntriesRetireTheObsoleteTransactionAndTheNewIconIsApplied) {
  const fs::path units = rebuiltUnits();
  const auto result = client({applyWithUnits(units), "record:" + kBundle, "marker:" + kBundle, "inspect:" + kBundle});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const auto lines = splitLines(result.out);
  ASSERT_EQ(lines.size(), 6u) << result.out;
  EXPECT_EQ(lines[0], "apply ok") << result.err << daemonLog();
  EXPECT_EQ(lines[1].rfind("record active ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "pending no");
  EXPECT_EQ(lines[4], "marker none");
  EXPECT_EQ(lines[5], "inspect ok manifested 2");
  EXPECT_TRUE(fs::exists(retiredArchive())) << "the obsolete transaction went to the daemon's archive";
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
