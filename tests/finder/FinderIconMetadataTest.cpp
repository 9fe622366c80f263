/*
 * Runs FinderIconMetadata against real files, folders, links, a fifo and a socket made under the
 * fixture's dir. Attribute values that the tests choose byte by byte are written by a separate
 * python3 process, so those tests skip themselves where python3 is missing. inspect then either
 * returns an identity with the custom icon flag or throws. A refused target or malformed attribute
 * arrives as InspectionError, while a missing item arrives as platform::ErrorException.
 */
#include "finder/FinderIconMetadata.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "FinderTestSupport.h"
#include "platform/Error.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;
using testing::XattrDirectoryTest;
using Kind = FinderIconMetadata::InspectionError::Kind;

class FinderIconMetadataTest : public XattrDirectoryTest {};

TEST_F(FinderIconMetadataTest, FinderInfoSizesOtherThan32AreMalformedWhenSetByAPeer) {
  if (!testing::toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed; the peer writer is unavailable.";
  struct Case {
    std::size_t size;
    bool malformed;
  };
  // The sizes sit on both sides of 32, and an attribute that exists with 0 bytes is malformed too.
  // It does not count as an item without a custom icon.
  for (const Case& c : {Case{0, true}, Case{16, true}, Case{32, false}, Case{33, true}, Case{34, true}, Case{1024, true}}) {
    SCOPED_TRACE(c.size);
    const std::string file = makeFile("size-" + std::to_string(c.size));
    testing::pythonSetFinderInfo(file, platform::Bytes(c.size, 0));
    if (c.malformed) {
      try {
        FinderIconMetadata::inspect(file);
        FAIL() << "expected malformedFinderInfo";
      } catch (const FinderIconMetadata::InspectionError& error) {
        EXPECT_EQ(error.kind(), Kind::malformedFinderInfo);
        EXPECT_STREQ(error.what(), "The target has malformed Finder metadata.");
      }
    } else {
      EXPECT_FALSE(FinderIconMetadata::inspect(file).hasCustomIcon);
      // A block of the right size comes back whole even when it is all zero, so the loader must
      // not turn it into an empty value.
      EXPECT_EQ(FinderIconMetadata::loadFinderInfo(file), platform::Bytes(32, 0));
    }
  }
}

TEST_F(FinderIconMetadataTest, OnlyBit4OfByte8MarksACustomIcon) {
  if (!testing::toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed; the peer writer is unavailable.";
  struct Case {
    std::uint8_t byte8, byte9;
    bool expected;
  };
  int index = 0;
  // 0xFB is 0xFF with just 0x04 cleared, so it proves that no other bit of byte 8 counts. The pair
  // 0x00, 0x04 would pass if the two bytes were read in swapped order.
  for (const Case& c : {Case{0x04, 0x00, true}, Case{0x04, 0xFF, true}, Case{0x00, 0x04, false}, Case{0xFB, 0xFF, false},
                        Case{0xFF, 0x00, true}}) {
    SCOPED_TRACE(index);
    const std::string file = makeFile("flag-" + std::to_string(index++));
    platform::Bytes info(32, 0);
    info[8] = c.byte8;
    info[9] = c.byte9;
    testing::pythonSetFinderInfo(file, info);
    EXPECT_EQ(FinderIconMetadata::inspect(file).hasCustomIcon, c.expected);
  }
}

TEST_F(FinderIconMetadataTest, IdentityIsStableAndCarriesTheFileType) {
  const std::string file = makeFile("plain");
  const std::string folder = makeFolder("folder");
  const FinderInspection first = FinderIconMetadata::inspect(file);
  EXPECT_EQ(first.identity, FinderIconMetadata::inspect(file).identity);
  // 32768 is S_IFREG (octal 0100000) and 16384 below is S_IFDIR (octal 0040000). The equality
  // holds only if the permission bits are masked out of the mode.
  EXPECT_EQ(first.identity.fileType, 32768u);
  EXPECT_FALSE(first.hasCustomIcon);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(first.identity.inode, st.st_ino);

  // The same call also takes a file URL, here for a folder.
  const FinderInspection folderInspection = FinderIconMetadata::inspect("file://" + folder);
  EXPECT_EQ(folderInspection.identity.fileType, 16384u);
  EXPECT_FALSE(folderInspection.hasCustomIcon);
}

TEST_F(FinderIconMetadataTest, RefusesLinksSpecialFilesAndNonFileURLs) {
  const std::string folder = makeFolder("real");
  const fs::path link = dir / "link";
  // The link points to an existing folder, so the refusal comes from the link itself and not from
  // a dangling target.
  fs::create_directory_symlink(folder, link);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socketPath = dir / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  // bind creates the socket's entry in the file system, and closing the descriptor leaves that
  // entry in place for inspect to find.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(s);

  const std::string linkText = "Quillet will not replace an icon through a symbolic link.";
  const std::string invalidText = "The icon target is not a regular file or directory.";
  struct Case {
    std::string target;
    Kind kind;
    std::string text;
  };
  for (const Case& c : {Case{link.string(), Kind::symbolicLinkTarget, linkText},
                        Case{fifo.string(), Kind::invalidTarget, invalidText},
                        Case{socketPath.string(), Kind::invalidTarget, invalidText},
                        Case{"https://example.com/x", Kind::invalidTarget, invalidText}}) {
    SCOPED_TRACE(c.target);
    try {
      FinderIconMetadata::inspect(c.target);
      FAIL() << "expected a refusal";
    } catch (const FinderIconMetadata::InspectionError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.what(), c.text);
    }
  }
}

TEST_F(FinderIconMetadataTest, MissingItemGivesENOENTWithTheStandardizedPath) {
  // This test creates neither "sub" nor "missing". ENOENT alone would therefore not show that the
  // dots were folded, which is why the path carried by the error is compared as well.
  const std::string dotted = (dir / "sub" / ".." / "missing").string();
  try {
    FinderIconMetadata::inspect(dotted);
    FAIL() << "expected ENOENT";
  } catch (const platform::ErrorException& error) {
    EXPECT_TRUE(platform::isPosixError(error.error(), ENOENT));
    EXPECT_EQ(error.error().userInfo[platform::kFilePathErrorKey], (dir / "missing").string());
  }
}

}  // namespace
}  // namespace quillet::finder
