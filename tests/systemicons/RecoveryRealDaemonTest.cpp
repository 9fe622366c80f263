// The legacy cache recovery and the content-type cache entries against the real QuilletHelper over the XPC
// stand-in, under a temporary platform root: the client is the signed application's executable (the recovery
// driver), which renders through the simulated IconServices of the platform root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "contract/SigningFixture.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "systemicons/LegacyCacheRecovery.h"

#if defined(QUILLET_HELPER_PROGRAM) && defined(QUILLET_RECOVERY_DRIVER)
#include "helper/DaemonProcessSupport.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;
using quillet::testing::SigningWorkspace;

constexpr uid_t kIconServicesUID = 65534;
constexpr gid_t kAdminGID = 65533;
const std::string kBundle = "com.example.Editor";
const std::string kSmallSlot = "0A0B0C0D-1111-2222-3333-0000000000A1";
const std::string kLargeSlot = "0A0B0C0D-1111-2222-3333-0000000000A2";

platform::Bytes unit(int points, std::uint8_t red) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = static_cast<float>(points);
  image.logicalHeight = static_cast<float>(points);
  image.scale = 1;
  for (int i = 0; i < points * points; ++i) image.pixels.insert(image.pixels.end(), {red, 0x22, 0x44, 0xFF});
  // The flat layout of the current system, as the simulated IconServices renders it.
  return platform::storeunit::makeTahoeFlatUnit(image);
}

void writeBytes(const fs::path& path, const platform::Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

platform::Bytes readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class RecoveryRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests against the real daemon run as root (CI runs as root)";
    root = workspace.root() / "platform";
    for (const auto& level : {root, root / "Applications", root / "Library", root / "Library" / "Caches",
                              root / "Library" / "Application Support"}) {
      fs::create_directories(level);
      ::chmod(level.c_str(), 0755);
    }
    store = root / "Library" / "Caches" / "com.apple.iconservices.store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    ASSERT_EQ(::chown(store.c_str(), kIconServicesUID, kAdminGID), 0);

    bundle = workspace.makeBundle("platform/Applications", "orvex.Quillet", std::string("1"),
                                  fs::path(QUILLET_RECOVERY_DRIVER));
    const auto helper = SigningWorkspace::helperOf(bundle);
    fs::copy_file(QUILLET_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    const auto plist = bundle / "Contents" / "Library" / "LaunchDaemons" / "orvex.Quillet.IconHelper.plist";
    fs::create_directories(plist.parent_path());
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "packaging" / "launchd" / "orvex.Quillet.IconHelper.plist", plist);
    const auto id = workspace.identity("7QHM4RKX2V");
    workspace.sign(helper, "orvex.Quillet.IconHelper", id, true,
                   quillet::testing::infoPlist("orvex.Quillet.IconHelper", "QuilletHelper", "24"));
    workspace.sign(bundle, "orvex.Quillet", id);
  }

  void TearDown() override {
    try {
      sm::DaemonService::daemonServiceWithPlistName(platform::Paths(root, root / "user"), bundle,
                                                    "orvex.Quillet.IconHelper.plist")
          .unregisterService();
    } catch (const platform::ErrorException&) {
    }
  }

  void writeLive(const std::string& uuid, const platform::Bytes& bytes) {
    const auto live = store / (uuid + ".isdata");
    writeBytes(live, bytes);
    ASSERT_EQ(::chown(live.c_str(), kIconServicesUID, kAdminGID), 0);
  }

  fs::path image(const std::string& name, QColor colour, int width, int height) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(colour);
    const fs::path path = workspace.root() / name;
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
    return path;
  }

  // The lines the driver printed; the run must end normally.
  std::vector<std::string> client(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {(bundle / "Contents" / "MacOS" / "Quillet").string()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    const auto result = quillet::testing::runProgram(
        argv,
        {"QUILLET_PLATFORM_ROOT=" + root.string(), "QUILLET_USER_LIBRARY=" + (root / "user").string(),
         "QUILLET_CODESIGN_ANCHOR=" + workspace.anchorPublicKeyPath().string(),
         "QUILLET_ICONSERVICES_UID=" + std::to_string(kIconServicesUID),
         "QUILLET_ADMIN_GID=" + std::to_string(kAdminGID), "QT_QPA_PLATFORM=offscreen",
         "ASAN_OPTIONS=detect_leaks=0"},
        std::chrono::seconds(240));
    EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
    std::vector<std::string> lines;
    std::stringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  std::string daemonLog() {
    const auto log = sm::registrationDirectory(platform::Paths(root, root / "user")) / "orvex.Quillet.IconHelper.log";
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static std::string detail(const std::string& line, const std::string& command) {
    return line.rfind(command + " ok", 0) == 0 ? line.substr(std::min(line.size(), command.size() + 4)) : "";
  }

  SigningWorkspace workspace;
  fs::path root;
  fs::path store;
  fs::path bundle;
};

TEST_F(RecoveryRealDaemonTest, ALegacyTransactionIsRecoveredByTheOneDownloadThatReproducesTheLiveBytes) {
  const platform::Bytes originalSmall = unit(16, 0x01);
  const platform::Bytes originalLarge = unit(32, 0x02);
  writeLive(kSmallSlot, originalSmall);
  writeLive(kLargeSlot, originalLarge);
  const auto right = image("right.png", QColor(10, 200, 30), 300, 200);  // redrawn: stretched to the square
  const auto wrongA = image("wrong-a.png", QColor(250, 10, 10), 64, 64);
  const auto wrongB = image("wrong-b.png", QColor(10, 10, 250), 20, 90);
  const auto request = workspace.root() / "request";
  const std::string slotList = kSmallSlot + "=16x16@1," + kLargeSlot + "=32x32@1";

  // An install of the right image's units, whose manifest then goes: a transaction written before the daemon
  // kept what it installed.
  auto lines = client({"setup|" + kBundle + "|Editor"});
  ASSERT_EQ(lines.size(), 1u);
  const std::string application = detail(lines[0], "setup|" + kBundle + "|Editor");
  ASSERT_FALSE(application.empty()) << lines[0];
  const std::string generationCommand = "generation|" + kBundle + "|" + application;
  lines = client({"setup|" + kBundle + "|Editor", generationCommand,
                  "render|" + kBundle + "|" + right.string() + "|" + slotList + "|" + request.string()});
  ASSERT_EQ(lines.size(), 3u);
  const std::string generation = detail(lines[1], generationCommand);
  ASSERT_EQ(generation.size(), 64u) << lines[1];
  EXPECT_EQ(lines[2], "render|" + kBundle + "|" + right.string() + "|" + slotList + "|" + request.string() + " ok 2");
  lines = client({"install|" + kBundle + "|" + generation + "|-|" + request.string(), "inspect|" + kBundle});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "install|" + kBundle + "|" + generation + "|-|" + request.string() + " ok");
  EXPECT_EQ(lines[1], "inspect|" + kBundle + " ok manifested 2");
  const platform::Bytes installedSmall = readBytes(store / (kSmallSlot + ".isdata"));
  EXPECT_EQ(installedSmall, readBytes(request / (kSmallSlot + ".isdata")));
  const auto manifest = root / "Library" / "Application Support" / "Quillet" / "IconCacheBackups" / kBundle /
                        ".transaction-v1.json";
  ASSERT_TRUE(fs::exists(manifest)) << daemonLog();
  fs::remove(manifest);

  // Neither wrong image reproduces the bytes; then only the last of three does.
  const std::string recoverWrong = "recover|" + kBundle + "|" + application + "|" + wrongA.string() + "," + wrongB.string();
  const std::string recoverRight =
      "recover|" + kBundle + "|" + application + "|" + wrongA.string() + "," + wrongB.string() + "," + right.string();
  lines = client({"setup|" + kBundle + "|Editor", "inspect|" + kBundle, recoverWrong, "inspect|" + kBundle,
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
  const platform::Bytes original = unit(16, 0x05);
  writeLive(kSmallSlot, original);
  const auto request = workspace.root() / "content";
  fs::create_directories(request);
  const platform::Bytes replacement = unit(16, 0x77);
  writeBytes(request / (kSmallSlot + ".isdata"), replacement);

  const std::string install = "content-install|" + type + "|" + request.string() + "|1";
  auto lines = client({install, "inspect|" + type});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], install + " ok") << daemonLog();
  EXPECT_EQ(lines[1], "inspect|" + type + " ok manifested 1");
  EXPECT_EQ(readBytes(store / (kSmallSlot + ".isdata")), replacement);

  const std::string automaticRestore = "content-restore|" + type + "|0";
  const std::string automaticInstall = "content-install|" + type + "|" + request.string() + "|0";
  lines = client({"approval|1", automaticRestore, automaticInstall, "approval|0", automaticRestore, "inspect|" + type});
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

}  // namespace
}  // namespace quillet::systemicons
#endif
