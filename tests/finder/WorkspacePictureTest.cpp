#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "FinderTestSupport.h"
#include "finder/FinderIconBackupStore.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"

namespace quillet::finder {
namespace {

class WorkspaceEncodingTest : public testing::XattrDirectoryTest {};

TEST_F(WorkspaceEncodingTest, EachItemShowsItsOwnPictureWhenPicturesAreSetRepeatedly) {
  // The workspace remembers recent encodings; an image differing in one pixel, in its colour table or in its
  // text must still be stored as itself.
  platform::Workspace workspace(dir / "side-store");
  QImage base = testing::patternImage(512, 512, 3);
  QImage onePixel = base;
  onePixel.setPixel(0, 0, qRgba(0, 0, 0, 0));
  QImage withText = base;
  withText.setText("Comment", "other");
  QImage indexedA = testing::patternImage(64, 64, 1).convertToFormat(QImage::Format_Indexed8);
  QImage indexedB = indexedA;
  indexedB.setColor(0, qRgba(255, 0, 255, 255));
  const std::vector<QImage> images{base, onePixel, withText, base, indexedA, indexedB, onePixel};
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string target = makeFile("item-" + std::to_string(i));
    ASSERT_TRUE(workspace.setIcon(images[i], target));
    const std::optional<platform::Bytes> png = workspace.iconPNGForFile(target, 64);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(*png), FinderIconBackupStore::pixelDigest(testing::pngBytes(images[i])));
    EXPECT_EQ(workspace.iconForFile(target, 64).convertToFormat(QImage::Format_ARGB32),
              images[i].convertToFormat(QImage::Format_ARGB32));
  }
}

TEST_F(WorkspaceEncodingTest, TheSideStoreFolderIsMadeOrFoundPrivateAndNeverThroughALink) {
  // A picture too large for an attribute goes to the side store, whose folder is made when it is missing (with
  // its parents), brought to mode 0700 when it is found otherwise, and refused when a link stands in its place.
  const QImage image = testing::patternImage(300, 300, 9);
  struct Case {
    const char* name;
    std::optional<unsigned> existingMode;  // a folder there already, of this mode; none: nothing there
    bool link;                            // a link to a folder stands at the side store's name
  };
  const std::vector<Case> cases{{"missing, with its parents", std::nullopt, false},
                                {"found open to others", 0755u, false},
                                {"found private", 0700u, false},
                                {"a link to a folder", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path base = dir / (std::string("case-") + std::to_string(&c - cases.data()));
    const std::filesystem::path store = base / "parent" / "side-store";
    if (c.existingMode) {
      std::filesystem::create_directories(store);
      ASSERT_EQ(::chmod(store.c_str(), *c.existingMode), 0);
    }
    if (c.link) {
      std::filesystem::create_directories(base / "elsewhere");
      std::filesystem::create_directories(store.parent_path());
      std::filesystem::create_directory_symlink(base / "elsewhere", store);
    }
    platform::Workspace workspace(store);
    const std::string target = makeFile("item-" + std::to_string(&c - cases.data()));
    const bool stored = workspace.setIcon(image, target);
    const auto reference = platform::xattr::get(target, platform::xattr::kResourceFork);
    if (stored && reference && reference->size() > 100) GTEST_SKIP() << "this file system stored the picture in the attribute itself";
    if (c.link) {
      EXPECT_FALSE(stored) << "the side store is never reached through a link";
      EXPECT_TRUE(std::filesystem::is_empty(base / "elsewhere"));
      continue;
    }
    EXPECT_TRUE(stored);
    struct stat st {};
    if (!stored || ::lstat(store.c_str(), &st) != 0) {
      ADD_FAILURE() << "no side store folder";
      continue;
    }
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(workspace.iconForFile(target, 16).convertToFormat(QImage::Format_ARGB32),
              image.convertToFormat(QImage::Format_ARGB32));
  }
}

TEST_F(WorkspaceEncodingTest, AStoredPictureThatWasAlteredIsWrittenAgain) {
  // Large pictures go to the content-addressed side store; an identical stored file is kept, an altered one is
  // replaced so that the next item shows the right picture.
  platform::Workspace workspace(dir / "side-store");
  const QImage image = testing::patternImage(300, 300, 7);
  const std::string first = makeFile("first");
  ASSERT_TRUE(workspace.setIcon(image, first));
  const auto reference = platform::xattr::get(first, platform::xattr::kResourceFork);
  ASSERT_TRUE(reference.has_value());
  if (reference->size() > 100) GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  int altered = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "side-store")) {
    if (entry.path().extension() != ".png") continue;  // the pictures, not the store's records and lock
    std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "tamper";
    ++altered;
  }
  ASSERT_EQ(altered, 1);
  const std::string second = makeFile("second");
  ASSERT_TRUE(workspace.setIcon(image, second));
  EXPECT_EQ(workspace.iconForFile(second, 16).convertToFormat(QImage::Format_ARGB32),
            image.convertToFormat(QImage::Format_ARGB32));
  EXPECT_EQ(workspace.iconForFile(first, 16).convertToFormat(QImage::Format_ARGB32),
            image.convertToFormat(QImage::Format_ARGB32))
      << "both items name the same content-addressed picture, which is whole again";
}

TEST_F(WorkspaceEncodingTest, ASidePictureAlteredInPlaceIsNotShownAfterItsBytesWereReadWhole) {
  // The side store checks each picture it reads against its digest; pictures it has hashed before are known by
  // their bytes. One byte changed in place (the size kept) must fail the check at every position.
  platform::Workspace workspace(dir / "side-store");
  const QImage image = testing::patternImage(300, 300, 11);
  const std::string target = makeFile("item");
  ASSERT_TRUE(workspace.setIcon(image, target));
  const auto reference = platform::xattr::get(target, platform::xattr::kResourceFork);
  ASSERT_TRUE(reference.has_value());
  if (reference->size() > 100) GTEST_SKIP() << "this file system stored the picture in the attribute itself";
  std::filesystem::path picture;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "side-store")) {
    if (entry.path().extension() == ".png") picture = entry.path();
  }
  ASSERT_FALSE(picture.empty());
  const std::optional<platform::Bytes> stored = workspace.customIcon(target).png;
  ASSERT_TRUE(stored.has_value());
  for (const std::size_t at : {std::size_t{0}, stored->size() / 2, stored->size() - 1}) {
    SCOPED_TRACE(at);
    platform::Bytes altered = *stored;
    altered[at] ^= 0x01;
    std::ofstream(picture, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(altered.data()), static_cast<std::streamsize>(altered.size()));
    const platform::Workspace::CustomIcon shown = workspace.customIcon(target);
    EXPECT_TRUE(shown.flagged);
    EXPECT_FALSE(shown.png.has_value()) << "an altered picture is not the one the reference names";
    std::ofstream(picture, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(stored->data()), static_cast<std::streamsize>(stored->size()));
    EXPECT_EQ(workspace.customIcon(target).png, stored) << "the whole picture again is shown again";
  }
}

TEST_F(WorkspaceEncodingTest, APNGIsKeptAsItIsAndAnUndecodableOneIsRefused) {
  platform::Workspace workspace(dir / "side-store");
  // A PNG the workspace would encode differently (most compression, a text chunk) comes back byte for byte.
  QImage image = testing::patternImage(40, 40, 2);
  image.setText("Title", "original");
  const platform::Bytes png = testing::pngBytes(image, 0);
  for (const std::string& target : {makeFile("file"), makeFolder("folder")}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(workspace.setIconPNG(png, target));
    EXPECT_EQ(workspace.iconPNGForFile(target, 32), png);
  }
  // A PNG signature and header whose image data is cut off, and bytes that are no PNG, are refused unchanged.
  const std::string untouched = makeFile("untouched");
  platform::Bytes cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  const platform::Bytes jpegLike{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};
  for (const platform::Bytes& bad : {cut, jpegLike, platform::Bytes{}}) {
    EXPECT_FALSE(workspace.setIconPNG(bad, untouched));
  }
  EXPECT_FALSE(platform::xattr::get(untouched, platform::xattr::kFinderInfo).has_value()) << "a refusal changes nothing";
  EXPECT_FALSE(workspace.setIconPNG(png, (dir / "missing").string()));
}

}  // namespace
}  // namespace quillet::finder
