#include "platform/qt/Workspace.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Xattr.h"
#include "support/LockCases.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

QImage pattern(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Noise-like values so that large images do not compress to a few bytes.
      const unsigned v = static_cast<unsigned>((x * 2654435761u) ^ (y * 40503u) ^ (seed * 977u));
      image.setPixel(x, y, qRgba(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, 0x80 + (v >> 25)));
    }
  }
  return image;
}

bool samePixels(const QImage& a, const QImage& b) {
  return a.size() == b.size() && a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quillet-workspace-" + makeUUIDString());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    if (!xattr::isSupported(dir.string())) {
      GTEST_SKIP() << "The file system under " << dir << " does not support user extended attributes.";
    }
    workspace = std::make_unique<Workspace>(dir / "side-store");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string file(const std::string& name) {
    const fs::path p = dir / name;
    std::ofstream(p) << "content";
    return p.string();
  }
  std::string folder(const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    return p.string();
  }
  fs::path dir;
  std::unique_ptr<Workspace> workspace;
};

TEST_F(WorkspaceTest, SetIconReadsBackTheSamePixelsOnFilesAndFolders) {
  // 16 x 16 fits into the attribute; 256 x 256 noise does not on ext4 and goes to the side store.
  for (int side : {16, 256}) {
    SCOPED_TRACE(side);
    const QImage image = pattern(side, side, side);
    for (const std::string& target : {file("f" + std::to_string(side)), folder("d" + std::to_string(side))}) {
      ASSERT_TRUE(workspace->setIcon(image, target));
      const QImage back = workspace->iconForFile(target, 1024);
      EXPECT_TRUE(samePixels(back, image)) << target;
      const auto info = xattr::get(target, xattr::kFinderInfo);
      ASSERT_TRUE(info.has_value());
      ASSERT_EQ(info->size(), 32u);
      EXPECT_EQ((*info)[8], 0x04);
    }
  }
  EXPECT_TRUE(fs::is_regular_file(dir / ("d16/" + std::string(Workspace::kFolderIconFilename))));
  EXPECT_TRUE(xattr::get(dir / "f16", xattr::kResourceFork).has_value());
}

TEST_F(WorkspaceTest, ClearingRemovesPictureAndFlagButKeepsOtherFinderInfoBytes) {
  const std::string plain = file("plain");
  const std::string flagged = file("other-bytes");
  const std::string dirTarget = folder("dir");
  Bytes other(32, 0);
  other[0] = 'T';
  other[9] = 0x40;
  xattr::set(flagged, xattr::kFinderInfo, other);

  for (const std::string& target : {plain, flagged, dirTarget}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(workspace->setIcon(pattern(8, 8, 1), target));
    ASSERT_TRUE(workspace->setIcon(std::nullopt, target));
    EXPECT_FALSE(xattr::get(target, xattr::kResourceFork).has_value());
  }
  EXPECT_FALSE(xattr::get(plain, xattr::kFinderInfo).has_value()) << "an all-zero FinderInfo is removed";
  EXPECT_EQ(xattr::get(flagged, xattr::kFinderInfo), other) << "other bytes are kept exactly";
  EXPECT_FALSE(fs::exists(dir / ("dir/" + std::string(Workspace::kFolderIconFilename))));
  // A default icon by kind comes back.
  EXPECT_EQ(workspace->iconForFile(plain, 32), Workspace::defaultIcon(Workspace::DefaultIconKind::file, 32));
  EXPECT_EQ(workspace->iconForFile(dirTarget, 32), Workspace::defaultIcon(Workspace::DefaultIconKind::folder, 32));
}

// Clearing removes whatever picture an item's resource fork holds, of any size (one a side-store reference's size
// that is no reference too), and never touches an item whose FinderInfo is not 32 bytes long, shorter or longer.
TEST_F(WorkspaceTest, ClearingRemovesAPictureOfAnySizeAndLeavesAMalformedFinderInfoAlone) {
  Bytes flagged(32, 0);
  flagged[8] = 0x04;
  for (const std::size_t forkBytes : {std::size_t{1}, std::size_t{80}, std::size_t{81}, std::size_t{5000}}) {
    SCOPED_TRACE(forkBytes);
    const std::string target = file("picture-" + std::to_string(forkBytes));
    try {
      xattr::set(target, xattr::kResourceFork, Bytes(forkBytes, 'p'));
    } catch (const ErrorException&) {
      continue;  // this file system keeps no value of that size
    }
    xattr::set(target, xattr::kFinderInfo, flagged);
    ASSERT_TRUE(workspace->setIcon(std::nullopt, target));
    EXPECT_FALSE(xattr::get(target, xattr::kResourceFork).has_value());
    EXPECT_FALSE(xattr::get(target, xattr::kFinderInfo).has_value());
  }
  for (const std::size_t infoBytes : {std::size_t{31}, std::size_t{33}, std::size_t{4097}}) {
    SCOPED_TRACE(infoBytes);
    const std::string target = file("info-" + std::to_string(infoBytes));
    Bytes info(infoBytes, 0);
    info[8] = 0x04;
    const Bytes picture(16, 'p');
    try {
      xattr::set(target, xattr::kFinderInfo, info);
    } catch (const ErrorException&) {
      continue;
    }
    xattr::set(target, xattr::kResourceFork, picture);
    EXPECT_FALSE(workspace->setIcon(std::nullopt, target));
    EXPECT_EQ(xattr::get(target, xattr::kFinderInfo), info);
    EXPECT_EQ(xattr::get(target, xattr::kResourceFork), picture);
  }
}

TEST_F(WorkspaceTest, PeerToolsSeeTheFlagAndTheStoredPicture) {
  if (run("command -v getfattr >/dev/null 2>&1") == std::nullopt) {
    GTEST_SKIP() << "getfattr (attr package) is not installed; the peer check is unavailable.";
  }
  const std::string target = file("peer");
  const QImage image = pattern(8, 8, 3);
  ASSERT_TRUE(workspace->setIcon(image, target));
  const auto finderInfo = run("getfattr --only-values -n user.com.apple.FinderInfo '" + target + "' | od -An -tx1 -v");
  ASSERT_TRUE(finderInfo.has_value());
  EXPECT_NE(finderInfo->find("00 00 00 00 00 00 00 00 04 00"), std::string::npos) << *finderInfo;
  const auto fork = run("getfattr --only-values -n user.com.apple.ResourceFork '" + target + "' | head -c 8 | od -An -tx1");
  ASSERT_TRUE(fork.has_value());
  EXPECT_NE(fork->find("89 50 4e 47 0d 0a 1a 0a"), std::string::npos) << *fork;
}

TEST_F(WorkspaceTest, RefusesMissingLinkedAndInvalidTargets) {
  const std::string target = file("ok");
  fs::create_symlink(target, dir / "link");
  EXPECT_FALSE(workspace->setIcon(pattern(4, 4, 1), (dir / "missing").string()));
  EXPECT_FALSE(workspace->setIcon(pattern(4, 4, 1), (dir / "link").string()));
  EXPECT_FALSE(workspace->setIcon(QImage(), target));
  EXPECT_FALSE(xattr::get(target, xattr::kFinderInfo).has_value()) << "a refusal changes nothing";
  EXPECT_EQ(workspace->iconForFile((dir / "missing").string(), 16),
            Workspace::defaultIcon(Workspace::DefaultIconKind::missing, 16));
}

TEST_F(WorkspaceTest, AlteredSideStorePictureIsNotShown) {
  const std::string target = file("big");
  ASSERT_TRUE(workspace->setIcon(pattern(256, 256, 9), target));
  const auto reference = xattr::get(target, xattr::kResourceFork);
  ASSERT_TRUE(reference.has_value());
  if (reference->size() > 100) GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  for (const auto& entry : fs::directory_iterator(dir / "side-store")) {
    std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "tamper";
  }
  EXPECT_EQ(workspace->iconForFile(target, 64), Workspace::defaultIcon(Workspace::DefaultIconKind::file, 64));
}

TEST_F(WorkspaceTest, UnwritableItemIsRefusedForAnUnprivilegedUser) {
  const std::string target = file("root-owned");
  ::chmod(target.c_str(), 0644);
  const std::string writable = file("open");
  ::chmod(writable.c_str(), 0666);
  if (::geteuid() == 0) ::chown(writable.c_str(), 65534, 65534);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(10);
    Workspace local(dir / "side-store-nobody");
    if (::getuid() != 0 && local.setIcon(pattern(4, 4, 1), target)) _exit(11);
    if (!local.setIcon(pattern(4, 4, 1), writable)) _exit(12);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(xattr::get(target, xattr::kFinderInfo).has_value());
}

}  // namespace
}  // namespace quillet::platform

namespace quillet::platform {
namespace {

// Runs body in a forked child; true when it exits 0 before the watchdog (generous: a hang, not a speed, is
// what it catches) kills it.
bool finishesInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  for (int waited = 0; waited < 600; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::usleep(100 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

Bytes flaggedFinderInfo() {
  Bytes info(32, 0);
  info[8] = 0x04;
  return info;
}

TEST_F(WorkspaceTest, HostileCarriersNeverBlockAndAreNotShown) {
  // A flagged folder whose "Icon\r" is a FIFO (as an archive may extract it).
  const std::string trapFolder = folder("trap");
  const fs::path carrier = fs::path(trapFolder) / Workspace::kFolderIconFilename;
  ASSERT_EQ(::mkfifo(carrier.c_str(), 0600), 0);
  xattr::set(trapFolder, xattr::kFinderInfo, flaggedFinderInfo());
  // A flagged file whose reference's digest text climbs out of the side store to a FIFO.
  const std::string climbing = "../" + std::string(61, 'f');
  ASSERT_EQ(::mkfifo((dir / (std::string(61, 'f') + ".png")).c_str(), 0600), 0);
  fs::create_directories(dir / "side-store");
  const std::string trapFile = file("trap.txt");
  xattr::set(trapFile, xattr::kFinderInfo, flaggedFinderInfo());
  xattr::set(trapFile, xattr::kResourceFork, byteView("QuilletIconRef1\n" + climbing));

  EXPECT_TRUE(finishesInChild([&] {
    if (workspace->iconForFile(trapFolder, 32) != Workspace::defaultIcon(Workspace::DefaultIconKind::folder, 32)) return 1;
    if (workspace->iconForFile(trapFile, 32) != Workspace::defaultIcon(Workspace::DefaultIconKind::file, 32)) return 2;
    const Workspace::CustomIcon folderIcon = workspace->customIcon(trapFolder);
    if (!folderIcon.flagged || folderIcon.png) return 3;  // flagged, but no picture of ours
    if (workspace->customIcon(trapFile).png) return 4;
    // The FIFO occupies the carrier's name: setting is refused and the FIFO stays; clearing leaves it alone.
    if (workspace->setIcon(pattern(8, 8, 1), trapFolder)) return 5;
    if (!workspace->setIcon(std::nullopt, trapFolder)) return 6;
    return 0;
  }));
  struct stat st {};
  ASSERT_EQ(::lstat(carrier.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(WorkspaceTest, SideStoreIsUnderApplicationSupportAndTheFormerOneIsStillRead) {
  const Paths paths(dir / "root", dir / "Library");
  Workspace user(paths);
  const QImage big = pattern(256, 256, 4);
  const std::string target = file("big.txt");
  ASSERT_TRUE(user.setIcon(big, target));
  const auto reference = xattr::get(target, xattr::kResourceFork);
  ASSERT_TRUE(reference.has_value());
  if (reference->size() > 100) GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  const std::string digest(reference->begin() + 16, reference->end());
  const fs::path current = dir / "Library" / "Application Support" / "orvex.Quillet.workspace-icons";
  EXPECT_EQ(Workspace::defaultSideStoreDirectory(paths), current);
  EXPECT_TRUE(fs::is_regular_file(current / (digest + ".png")));
  EXPECT_EQ(fs::status(current).permissions() & fs::perms::all, fs::perms::owner_all);

  // An item set by an earlier build names a picture in the former side store under Caches.
  const fs::path former = dir / "Library" / "Caches" / "orvex.Quillet.workspace-icons";
  EXPECT_EQ(Workspace::legacySideStoreDirectory(paths), former);
  fs::create_directories(former);
  fs::rename(current / (digest + ".png"), former / (digest + ".png"));
  EXPECT_TRUE(samePixels(user.iconForFile(target, 16), big));
  // A workspace told of no former store does not find it.
  EXPECT_FALSE(Workspace(current).customIcon(target).png.has_value());
}

TEST_F(WorkspaceTest, SideFilesNoItemNamesAreCollected) {
  const fs::path store = dir / "side-store";
  const auto pictures = [&] {
    std::set<std::string> names;
    if (!fs::exists(store)) return names;
    for (const auto& entry : fs::directory_iterator(store)) {
      if (entry.path().extension() == ".png") names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::string first = file("first.txt");
  const std::string second = file("second.txt");
  const QImage a = pattern(256, 256, 1);
  ASSERT_TRUE(workspace->setIcon(a, first));
  ASSERT_TRUE(workspace->setIcon(a, second));
  if (xattr::get(first, xattr::kResourceFork)->size() > 100) {
    GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  }
  ASSERT_EQ(pictures().size(), 1u) << "one content-addressed picture for both items";

  ASSERT_TRUE(workspace->setIcon(std::nullopt, first));
  EXPECT_EQ(pictures().size(), 1u) << "the second item still names it";
  EXPECT_TRUE(samePixels(workspace->iconForFile(second, 16), a));

  const std::string replaced = *pictures().begin();
  ASSERT_TRUE(workspace->setIcon(pattern(256, 256, 2), second));
  const std::set<std::string> afterReplace = pictures();
  ASSERT_EQ(afterReplace.size(), 1u) << "the replaced picture is gone, the new one kept";
  EXPECT_EQ(afterReplace.count(replaced), 0u);

  // An item that was deleted releases its picture; leftovers of interrupted writes and pictures nobody
  // recorded go at the next collection.
  fs::remove(second);
  std::ofstream(store / ("." + std::string(64, 'a') + ".png.tmp")) << "partial";
  std::ofstream(store / (std::string(64, 'b') + ".png")) << "orphan";
  EXPECT_EQ(workspace->collectUnreferencedSideFiles(), 2u);
  EXPECT_TRUE(pictures().empty());
  for (const auto& entry : fs::directory_iterator(store)) {
    EXPECT_EQ(entry.path().filename(), "workspace-icons.lock") << "left behind: " << entry.path();
  }
}

// The side store's lock in the table of lock cases every store with a lock runs (support/LockCases.h): the side
// store in a world with one item; collecting the side files meets what stands at the lock's name (it never says
// it was refused), and an icon change of the item needs the side store when the file system keeps the picture
// there (usesSideStore). A change refused while the lock is held changes nothing of the item; once the holder lets
// go the same change succeeds.
testsupport::LockedStore lockedSideStore(bool usesSideStore) {
  testsupport::LockedStore store;
  store.label = "side store";
  store.lockName = "workspace-icons.lock";
  store.open = [](const fs::path& world) {
    const fs::path directory = world / "side-store";
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    std::ofstream(world / "item.txt") << "content";
    return directory;
  };
  store.operations = {
      {"collect side files",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         Workspace side(directory);
         side.setSideStoreLockWaitBound(bound);
         side.collectUnreferencedSideFiles();
       },
       false},
      {"set an icon",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         Workspace side(directory);
         side.setSideStoreLockWaitBound(bound);
         const std::string item = (directory.parent_path() / "item.txt").string();
         const bool flagged = side.customIcon(item).flagged;
         const auto picture = xattr::get(item, xattr::kResourceFork);
         if (!side.setIcon(pattern(256, 256, 2), item)) {
           EXPECT_EQ(side.customIcon(item).flagged, flagged) << "the item was changed";
           EXPECT_TRUE(xattr::get(item, xattr::kResourceFork) == picture) << "the item was changed";
           throw std::runtime_error("the change was refused");
         }
       },
       usesSideStore}};
  store.refused = [](const std::exception& refusal, const fs::path&) {
    EXPECT_EQ(std::string(refusal.what()), "the change was refused");
  };
  store.afterRelease = [](const fs::path& directory) {
    Workspace side(directory);
    side.setSideStoreLockWaitBound(std::chrono::milliseconds(200));
    const std::string item = (directory.parent_path() / "item.txt").string();
    const QImage picture = pattern(256, 256, 2);
    EXPECT_TRUE(side.setIcon(picture, item));
    EXPECT_TRUE(samePixels(side.iconForFile(item, 256), picture));
  };
  return store;
}

// Whether this file system keeps a large picture in the side store (not in the item's attribute itself).
bool picturesGoToTheSideStore(Workspace& workspace, const std::string& item) {
  EXPECT_TRUE(workspace.setIcon(pattern(256, 256, 1), item));
  const auto attribute = xattr::get(item, xattr::kResourceFork);
  return attribute && attribute->size() <= 100;
}

// The side store takes the stores' shared lock: whatever is planted at the lock's name (a link, a directory, a
// FIFO, a second name of another file) is moved aside unfollowed and the lock file made anew, once.
TEST_F(WorkspaceTest, AHostileObjectAtTheSideStoreLockNameIsMovedAsideAndTheLockMadeAnew) {
  testsupport::checkHostileLockFiles(lockedSideStore(picturesGoToTheSideStore(*workspace, file("first.txt"))), dir);
}

// Another process (flock(1)) holds what stands at the side store's lock name: it is never moved while held.
TEST_F(WorkspaceTest, AHeldObjectAtTheSideStoreLockNameIsNeverMoved) {
  if (!run("command -v flock >/dev/null")) GTEST_SKIP() << "flock(1) (util-linux) is not installed";
  if (!picturesGoToTheSideStore(*workspace, file("first.txt"))) {
    GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  }
  testsupport::checkHeldLockEntriesAreNeverMoved(lockedSideStore(true), dir);
}

// Another process (flock(1)) holds the side store's lock: a change that needs the side store waits for it within
// the bound only, then fails and changes nothing of the item; once the holder lets go the same change succeeds.
TEST_F(WorkspaceTest, ASideStoreLockHeldPastTheBoundFailsTheChangeWhichALaterTryPasses) {
  if (!run("command -v flock >/dev/null")) GTEST_SKIP() << "flock(1) (util-linux) is not installed";
  if (!picturesGoToTheSideStore(*workspace, file("first.txt"))) {
    GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  }
  testsupport::checkLockHeldPastTheBound(lockedSideStore(true), dir);
}

}  // namespace
}  // namespace quillet::platform
