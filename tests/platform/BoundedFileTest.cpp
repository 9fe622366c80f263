// Small files read from places others can write, and the application bundle's Info.plist read through them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/BoundedFile.h"
#include "platform/BundleInfo.h"
#include "support/TempDir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Checks which paths the bounded reader accepts, then that the bundle reader refuses links,
// oversized files and text that is no property list. Each test builds its files in its own
// temporary directory, and a refusal shows as an empty optional. The writing helper's stream is a
// temporary, destroyed at the end of its statement, so the bytes are flushed and the file closed
// before a reader opens it.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(BoundedFile, OnlyWholeRegularFilesWithinTheLimitAreRead) {
  testsupport::ScopedTempDir dir;
  writeFile(dir.path() / "eight", "12345678");
  fs::create_symlink(dir.path() / "eight", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  fs::create_directory(dir.path() / "folder");
  writeFile(dir.path() / "empty", "");

  struct Case {
    const char* name;
    std::size_t limit;
    bool read;
  };
  // The limit is inclusive: eight bytes pass with limit 8 and fail with 7, giving nothing rather
  // than the first seven. An empty file under limit 0 still yields a value, which keeps it
  // distinct from a missing one.
  for (const Case& c : {Case{"eight", 8, true}, Case{"eight", 7, false}, Case{"eight", 100, true},
                        Case{"link", 100, false}, Case{"fifo", 100, false}, Case{"folder", 100, false},
                        Case{"missing", 100, false}, Case{"empty", 0, true}}) {
    const auto bytes = readBoundedRegularFile(dir.path() / c.name, c.limit);
    EXPECT_EQ(bytes.has_value(), c.read) << c.name << " limit " << c.limit;
    // The std::string makes this compare characters; two const char pointers would compare
    // addresses.
    if (bytes && std::string(c.name) == "eight") {
      EXPECT_EQ(stringFromBytes(*bytes), "12345678");
    }
  }
}

constexpr const char* kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.Reader</string></dict></plist>\n";

TEST(BundleInfo, IsReadWithoutFollowingALinkBelowTheBundle) {
  testsupport::ScopedTempDir dir;
  const fs::path app = dir.path() / "Reader.app";
  fs::create_directories(app / "Contents");
  writeFile(app / "Contents" / "Info.plist", kInfo);
  const auto info = readBundleInfo(app);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->string("CFBundleIdentifier"), "com.example.Reader");

  // The same Info.plist reached through a linked Contents folder or as a linked file is not read.
  const fs::path linkedContents = dir.path() / "LinkedContents.app";
  fs::create_directory(linkedContents);
  // The link leads to the Contents folder that was just read successfully, so the refusal comes
  // from the link and not from the data behind it.
  fs::create_directory_symlink(app / "Contents", linkedContents / "Contents");
  EXPECT_FALSE(readBundleInfo(linkedContents).has_value());
  const fs::path linkedFile = dir.path() / "LinkedFile.app";
  fs::create_directories(linkedFile / "Contents");
  fs::create_symlink(app / "Contents" / "Info.plist", linkedFile / "Contents" / "Info.plist");
  EXPECT_FALSE(readBundleInfo(linkedFile).has_value());

  // Over the property-list limit, or not a property list: nothing.
  const fs::path large = dir.path() / "Large.app";
  fs::create_directories(large / "Contents");
  // XML allows white space after the root element, so the 1,048,576 added spaces leave the list
  // well formed and only its size can be the reason for refusal.
  writeFile(large / "Contents" / "Info.plist", std::string(kInfo) + std::string(1024 * 1024, ' '));
  EXPECT_FALSE(readBundleInfo(large).has_value());
  const fs::path garbage = dir.path() / "Garbage.app";
  fs::create_directories(garbage / "Contents");
  writeFile(garbage / "Contents" / "Info.plist", "not a property list");
  EXPECT_FALSE(readBundleInfo(garbage).has_value());
}

}  // namespace
}  // namespace quillet::platform
