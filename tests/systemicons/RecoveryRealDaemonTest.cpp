// The legacy cache recovery and the content-type cache entries against the real QuilletHelper over the XPC
// stand-in, under a temporary platform root: the client is the signed application's executable (the recovery
// driver), which renders through the simulated IconServices of the platform root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IconServicesStoreUnit.h"
#include "systemicons/apply/LegacyCacheRecovery.h"

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_RECOVERY_DRIVER)

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
using testing::shellQuote;
const std::string kBundle = "com.example.Editor";
const std::string kSmallSlot = "0A0B0C0D-1111-2222-3333-0000000000A1";
const std::string kLargeSlot = "0A0B0C0D-1111-2222-3333-0000000000A2";

platform::Bytes flatUnit(int points, std::uint8_t red) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = static_cast<float>(points);
  image.logicalHeight = static_cast<float>(points);
  image.scale = 1;
  for (int i = 0; i < points * points; ++i) image.pixels.insert(image.pixels.end(), {red, 0x22, 0x44, 0xFF});
  // The flat layout of the current system, as the simulated IconServices renders it.
  return platform::storeunit::makeTahoeFlatUnit(image);
}

platform::Bytes readBytes(const fs::path& path) { return testing::RealDaemonWorld::readFile(path); }
void writeBytes(const fs::path& path, const platform::Bytes& bytes) { testing::RealDaemonWorld::writeFile(path, bytes); }

class RecoveryRealDaemonTest : public testing::RealDaemonFixture {
 protected:
  RecoveryRealDaemonTest() : RealDaemonFixture(QUILLET_RECOVERY_DRIVER) {}

  void SetUp() override {
    RealDaemonFixture::SetUp();
    right = image("right.png", QColor(10, 200, 30), 300, 200);  // redrawn: stretched to the square
    wrongA = image("wrong-a.png", QColor(250, 10, 10), 64, 64);
    wrongB = image("wrong-b.png", QColor(10, 10, 250), 20, 90);
  }

  void writeLive(const std::string& uuid, const platform::Bytes& bytes) { writeLiveUnit(uuid, bytes); }

  fs::path image(const std::string& name, QColor colour, int width, int height) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(colour);
    const fs::path path = workspace.root() / name;
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
    return path;
  }

  // An install of the right image's units, whose manifest then goes: a transaction written before the daemon
  // kept what it installed. Returns the application's path.
  std::string arrangeLegacyTransaction() {
    writeLive(kSmallSlot, originalSmall);
    writeLive(kLargeSlot, originalLarge);
    const auto request = workspace.root() / "request";
    const std::string slotList = kSmallSlot + "=16x16@1," + kLargeSlot + "=32x32@1";
    auto lines = driverLines({"setup|" + kBundle + "|Editor"});
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    const std::string application = detail(lines[0], "setup|" + kBundle + "|Editor");
    EXPECT_FALSE(application.empty()) << lines[0];
    const std::string generationCommand = "generation|" + kBundle + "|" + application;
    const std::string render = "render|" + kBundle + "|" + right.string() + "|" + slotList + "|" + request.string();
    lines = driverLines({"setup|" + kBundle + "|Editor", generationCommand, render});
    EXPECT_EQ(lines.size(), 3u);
    if (lines.size() != 3u) return "";
    const std::string generation = detail(lines[1], generationCommand);
    EXPECT_EQ(generation.size(), 64u) << lines[1];
    EXPECT_EQ(lines[2], render + " ok 2");
    const std::string install = "install|" + kBundle + "|" + generation + "|-|" + request.string();
    lines = driverLines({install, "inspect|" + kBundle});
    EXPECT_EQ(lines, (std::vector<std::string>{install + " ok", "inspect|" + kBundle + " ok manifested 2"}));
    EXPECT_EQ(readBytes(store / (kSmallSlot + ".isdata")), readBytes(request / (kSmallSlot + ".isdata")));
    EXPECT_TRUE(fs::exists(manifest())) << daemonLog();
    fs::remove(manifest());
    return application;
  }

  fs::path transactionDirectory() const { return RealDaemonWorld::transactionDirectory(kBundle); }
  fs::path manifest() const { return transactionDirectory() / ".transaction-v1.json"; }

  const platform::Bytes originalSmall = flatUnit(16, 0x01);
  const platform::Bytes originalLarge = flatUnit(32, 0x02);
  fs::path right, wrongA, wrongB;

  static std::string detail(const std::string& line, const std::string& command) {
    return line.rfind(command + " ok", 0) == 0 ? line.substr(std::min(line.size(), command.size() + 4)) : "";
  }
};

TEST_F(RecoveryRealDaemonTest, ALegacyTransactionIsRecoveredByTheOneDownloadThatReproducesTheLiveBytes) {
  const std::string application = arrangeLegacyTransaction();
  ASSERT_FALSE(application.empty());
  std::vector<std::string> lines;

  // Neither wrong image reproduces the bytes; then only the last of three does.
  const std::string recoverWrong = "recover|" + kBundle + "|" + application + "|" + wrongA.string() + "," + wrongB.string();
  const std::string recoverRight =
      "recover|" + kBundle + "|" + application + "|" + wrongA.string() + "," + wrongB.string() + "," + right.string();
  lines = driverLines({"setup|" + kBundle + "|Editor", "inspect|" + kBundle, recoverWrong, "inspect|" + kBundle,
                  recoverRight, "inspect|" + kBundle});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "inspect|" + kBundle + " ok legacy 2");
  EXPECT_EQ(lines[2], recoverWrong + " error orvex.Quillet.SystemIcons 1 " + std::string(kNoCandidateMatchedMessage)) << daemonLog();
  EXPECT_EQ(lines[3], "inspect|" + kBundle + " ok legacy 2");
  EXPECT_EQ(lines[4], recoverRight + " ok") << daemonLog();
  EXPECT_EQ(lines[5].rfind("inspect|" + kBundle + " ok restored", 0), 0u) << lines[5];
  EXPECT_EQ(readBytes(store / (kSmallSlot + ".isdata")), originalSmall);
  EXPECT_EQ(readBytes(store / (kLargeSlot + ".isdata")), originalLarge);
}

TEST_F(RecoveryRealDaemonTest, AContentTypeIsInstalledAndRestoredEndToEndAndRefusedDuringAnApprovalCycle) {
  const std::string type = "orvex.Quillet.ContentType.0c1d2e3f";
  const platform::Bytes original = flatUnit(16, 0x05);
  writeLive(kSmallSlot, original);
  const auto request = workspace.root() / "content";
  fs::create_directories(request);
  const platform::Bytes replacement = flatUnit(16, 0x77);
  writeBytes(request / (kSmallSlot + ".isdata"), replacement);

  const std::string install = "content-install|" + type + "|" + request.string() + "|1";
  auto lines = driverLines({install, "inspect|" + type});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], install + " ok") << daemonLog();
  EXPECT_EQ(lines[1], "inspect|" + type + " ok manifested 1");
  EXPECT_EQ(readBytes(store / (kSmallSlot + ".isdata")), replacement);

  const std::string automaticRestore = "content-restore|" + type + "|0";
  const std::string automaticInstall = "content-install|" + type + "|" + request.string() + "|0";
  lines = driverLines({"approval|1", automaticRestore, automaticInstall, "approval|0", automaticRestore, "inspect|" + type});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], automaticRestore + " error orvex.Quillet.SystemIcons 1 A system icon approval is already in progress.");
  EXPECT_EQ(lines[2], automaticInstall + " error orvex.Quillet.SystemIcons 1 A system icon approval is already in progress.");
  EXPECT_EQ(lines[4], automaticRestore + " ok") << daemonLog();
  EXPECT_EQ(lines[5].rfind("inspect|" + type + " ok restored", 0), 0u) << lines[5];
  EXPECT_EQ(readBytes(store / (kSmallSlot + ".isdata")), original);
  // The daemon's transaction carries the generic key as its generation.
  const auto transaction = root / "Library" / "Application Support" / "Quillet" / "IconCacheBackups" / type;
  EXPECT_TRUE(fs::exists(transaction)) << daemonLog();
}

// The recovery killed (SIGKILL) at every durable call of the client and of the daemon it asks: the client's marker
// around each rendering, its writes and renames, and the daemon's adoption and restore records (the recovery runs
// inside a service manager of its own, which starts the daemon). The next recovery must still end with the original
// entries back, the transaction restored and no preparation marker left behind.
class LegacyRecoveryCrashTest : public RecoveryRealDaemonTest {};

TEST_F(LegacyRecoveryCrashTest, KilledAtEveryDurableCallTheNextRecoveryStillRestoresTheOriginals) {
  const std::string application = arrangeLegacyTransaction();
  ASSERT_FALSE(application.empty());
  const fs::path pristine = workspace.root() / "pristine";
  fs::create_directories(pristine / "live");
  for (const auto& uuid : {kSmallSlot, kLargeSlot}) {
    fs::copy(store / (uuid + ".isdata"), pristine / "live" / (uuid + ".isdata"));
  }
  writeBytes(pristine / "small.original", originalSmall);
  writeBytes(pristine / "large.original", originalLarge);
  ASSERT_EQ(std::system(("cp -a " + shellQuote(transactionDirectory().string()) + " " +
                         shellQuote((pristine / "transaction").string()))
                            .c_str()),
            0);
  const fs::path markers = root / "user" / "Application Support" / "Quillet" / "SystemIconReapplyMarkers";

  // The driver with the test's environment, as one script that runs it inside a service manager of its own, so
  // that the daemon it starts is swept too.
  const std::string client = shellQuote(managedClientScript().string());
  const std::string setupApplication = shellQuote("setup|" + kBundle + "|Editor");
  const std::string setup =
      "rm -rf " + shellQuote(transactionDirectory().string()) + " " + shellQuote(markers.string()) + " && cp -a " +
      shellQuote((pristine / "transaction").string()) + " " + shellQuote(transactionDirectory().string()) +
      " && cp " + shellQuote((pristine / "live" / (kSmallSlot + ".isdata")).string()) + " " +
      shellQuote((pristine / "live" / (kLargeSlot + ".isdata")).string()) + " " + shellQuote(store.string()) +
      "/ && chown " +
      std::to_string(kIconServicesUID) + ":" + std::to_string(kAdminGID) + " " +
      shellQuote((store / (kSmallSlot + ".isdata")).string()) + " " + shellQuote((store / (kLargeSlot + ".isdata")).string());
  const std::string action = client + " " + setupApplication + " " +
                             shellQuote("recover|" + kBundle + "|" + application + "|" + wrongA.string() + "," +
                                        right.string());
  const std::string verify =
      "out=$(" + client + " " + setupApplication + " " +
      shellQuote("recover|" + kBundle + "|" + application + "|" + right.string()) + " " +
      shellQuote("inspect|" + kBundle) + ") || { echo \"$out\"; exit 1; }; "
      // Wherever the daemon was killed (also in its adoption between the preparation record and the manifest),
      // the next recovery restores.
      "echo \"$out\" | sed -n 2p | grep -Eq ' ok$| The Helper has no recoverable blocking icon transaction[.]$' || "
      "{ echo \"recover: $(echo \"$out\" | sed -n 2p)\"; exit 1; }; "
      "echo \"$out\" | sed -n 3p | grep -q ' ok restored' || { echo \"inspect: $out\"; exit 1; }; "
      "cmp -s " + shellQuote((store / (kSmallSlot + ".isdata")).string()) + " " +
      shellQuote((pristine / "small.original").string()) + " && cmp -s " +
      shellQuote((store / (kLargeSlot + ".isdata")).string()) + " " +
      shellQuote((pristine / "large.original").string()) + " || { echo 'the originals are not back'; exit 1; }; "
      "! ls " + shellQuote(markers.string()) + "/*.json >/dev/null 2>&1 || { echo 'a marker was left'; exit 1; }";
  // One whole recovery first: the first one of a world also makes the user's Library folders that every later one
  // (and every verification) finds made, so without it the count of the sweep's first run would not be that of the
  // runs it kills. The set-up puts the transaction, the markers and the live units back.
  const auto warm = testing::runShell(setup + " && " + action + " 2>&1");
  ASSERT_EQ(warm.status, 0) << warm.output;
  // Every point is also a power cut of the world's root (the store, the transaction and the markers), and so is
  // the end of the recovery.
  const auto probed =
      crashProbe(setup, action, verify, "write,fsync,rename,renameat,renameat2,unlink,unlinkat", 30, root);
  const std::string& output = probed.output;
  EXPECT_EQ(probed.status, 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  // Each candidate's marker is written, synced and renamed into place.
  EXPECT_GE(std::stoi(output.substr(summary + 14)), 6) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
  std::cout << output.substr(summary) << std::endl;
  // The daemon itself was killed at some of its own durable calls: its manager notes each such end.
  EXPECT_GT(daemonsKilled(), 0) << "no point killed the daemon: " << output;
  std::cout << "points that killed the daemon: " << daemonsKilled() << std::endl;
}

}  // namespace
}  // namespace quillet::systemicons
#endif
