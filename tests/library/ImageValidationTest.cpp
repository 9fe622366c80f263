/*
 * Checks how a local image is judged before import, through three entry points that must agree:
 * one gives the bytes of an accepted file, one judges bytes alone, and one gives the sentence
 * shown for a refusal. Inputs are ready-made fixtures, or files written into a temporary directory
 * of the test. The order of the checks matters: the kind and size of a file are settled before its
 * contents are decoded, so several cases use a valid image that must be refused for another
 * reason.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "LibraryTestSupport.h"
#include "library/ImageValidation.h"
#include "platform/qt/ImageReader.h"

namespace quillet::library {
namespace {

using namespace testsupport;

LibraryURL fixture(const std::string& name) { return LibraryURL::file((fixtureImages() / name).string()); }

TEST(ImageValidation, AcceptsEveryFormatOfTheFixtureScript) {
  for (const char* name : {"rgba8.png", "rgb16.png", "palette.png", "interlaced.png", "gray4096.png"}) {
    auto bytes = readValidatedLocalImage(fixture(name));
    ASSERT_TRUE(bytes) << name;
    // Compares with the size on disk, so a result that was cut short or re-encoded to another
    // length fails here.
    EXPECT_EQ(bytes->size(), std::filesystem::file_size(fixtureImages() / name)) << name;
  }
}

TEST(ImageValidation, RefusesDamagedAndOversizedImagesWithTheirSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"truncated.png", "That image couldn\u2019t be decoded \u2014 the file may be damaged."},
      {"badcrc.png", "That image couldn\u2019t be decoded \u2014 the file may be damaged."},
      {"wide4097.png", "Icons must be 4096 \u00d7 4096 pixels or smaller \u2014 that one is 4097 \u00d7 16."},
      {"text.png", "That file isn\u2019t an image Quillet can read."},
  };
  for (const auto& [name, sentence] : cases) {
    EXPECT_FALSE(readValidatedLocalImage(fixture(name))) << name;
    // The same contents are judged again without a path, so the verdict must come from the bytes
    // and not from the file name.
    EXPECT_FALSE(isValidLibraryImageData(readFile(fixtureImages() / name))) << name;
    EXPECT_EQ(localImageImportFailureReason(fixture(name)), sentence) << name;
  }
}

TEST(ImageValidation, AppliesTheExifOrientationInTheTrialDecode) {
  // Orientation 6 is a quarter turn: the 40 × 20 pixels stored in the file come out of the decoder
  // as 20 × 40.
  const auto jpeg = makeJpegWithOrientation(40, 20, 6);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_TRUE(isValidLibraryImageData(jpeg));
  const auto header = platform::readImageHeader(jpeg);
  ASSERT_TRUE(header);
  // The header gives the width as stored, before the turn, so it stays 40 while the decoded width
  // is 20.
  EXPECT_EQ(*header->pixelWidth, 40);
  const auto decoded = platform::decodeThumbnail(jpeg, 40);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 20);
  EXPECT_EQ(decoded->height, 40);
  const auto small = platform::decodeThumbnail(makePng(1, 1), 1);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 1);
}

TEST(ImageValidation, FileChecksComeFirst) {
  TempDir dir;
  const auto empty = dir.path() / "empty.png";
  writeFile(empty, {});
  EXPECT_EQ(localImageImportFailureReason(LibraryURL::file(empty.string())), "That file is empty.");
  const auto link = dir.path() / "link.png";
  // The link leads to a fixture that is accepted under its own path, so its being a link is the
  // one reason left to refuse it.
  std::filesystem::create_symlink(fixtureImages() / "rgba8.png", link);
  EXPECT_FALSE(readValidatedLocalImage(LibraryURL::file(link.string())));
  EXPECT_EQ(localImageImportFailureReason(LibraryURL::file(link.string())), "That item isn\u2019t a readable image file.");
  EXPECT_EQ(localImageImportFailureReason(LibraryURL::file(dir.path().string())),
            "That item isn\u2019t a readable image file.");
  LibraryURL web;
  web.text = "https://example.com/a.png";
  EXPECT_EQ(localImageImportFailureReason(web), "Only files on this Mac can be added to your library.");
  EXPECT_FALSE(readValidatedLocalImage(web));
}

// The file is opened without following a final link and without waiting for a FIFO's writer, and judged on the
// descriptor: a FIFO nobody writes (an open that waited would hang this test), a socket, a link to a device and
// a name with a NUL are refused at once with their sentence.
TEST(ImageValidation, SpecialFilesAreRefusedWithoutWaitingOnThem) {
  TempDir dir;
  const auto image = dir.path() / "real.png";
  std::filesystem::copy_file(fixtureImages() / "rgba8.png", image);
  const auto fifo = dir.path() / "fifo.png";
  // Mode 0600 lets the test's own user open the FIFO, so a refusal can't come from missing
  // permission.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto device = dir.path() / "zero.png";
  std::filesystem::create_symlink("/dev/zero", device);
  const auto socketPath = dir.path() / "s.png";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, which keeps the path
  // terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's name in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A C call given this string would stop at the NUL and open real.png, a valid image. Refusing it
  // shows that the whole name is looked at.
  const std::string cut = image.string() + std::string(1, '\0') + ".x";
  for (const std::string& path : {fifo.string(), device.string(), socketPath.string(), cut}) {
    EXPECT_FALSE(readValidatedLocalImage(LibraryURL::file(path))) << path;
    EXPECT_EQ(localImageImportFailureReason(LibraryURL::file(path)), "That item isn\u2019t a readable image file.")
        << path;
  }
  ::close(fd);
  // The plain file passes, so the name with the NUL was not refused because of the image behind
  // its first part.
  EXPECT_TRUE(readValidatedLocalImage(LibraryURL::file(image.string())));
}

TEST(ImageValidation, SizeLimitIsSixteenMebibytesInclusive) {
  TempDir dir;
  // A valid PNG padded after its end to the limit still passes; one byte more is refused before decoding.
  auto bytes = makePng(8, 8);
  bytes.resize(static_cast<std::size_t>(kMaximumImageBytes), 0);
  const auto exact = dir.path() / "exact.png";
  writeFile(exact, bytes);
  EXPECT_TRUE(readValidatedLocalImage(LibraryURL::file(exact.string())));
  // The vector now holds kMaximumImageBytes + 1 bytes, the smallest size that must be refused.
  bytes.push_back(0);
  const auto over = dir.path() / "over.png";
  writeFile(over, bytes);
  EXPECT_FALSE(isValidLibraryImageData(bytes));
  EXPECT_EQ(localImageImportFailureReason(LibraryURL::file(over.string())), "Icons must be smaller than 16 MB.");
  EXPECT_FALSE(isValidLibraryImageData(platform::Bytes{}));
}

}  // namespace
}  // namespace quillet::library
