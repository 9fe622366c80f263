/*
 * Checks the store's static functions, which work on bytes, paths and records without a backup
 * folder. PNG data is first checked for size, signature and dimensions, and is then reduced to a
 * digest of its decoded pixels, so that two encodings of one picture compare equal. The ownership
 * checks build on that digest to tell whether an item shows its original icon or the installed
 * one. File names come from a hash of the path, which is why paths have a normal form.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>

#include "FinderTestSupport.h"
#include "finder/FinderIconBackupStore.h"
#include "platform/Crypto.h"

namespace quillet::finder {
namespace {

using Kind = FinderIconStoreError::Kind;
using Store = FinderIconBackupStore;

// Returns the kind of store error the body throws. A body that does not throw marks the test
// failed and yields tooManyBackups, which no test here expects; other exception types pass
// through.
Kind storeErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const FinderIconStoreError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no StoreError was thrown";
  return Kind::tooManyBackups;
}

// A quality of -1 selects Qt's default. The result of save is not looked at: a missing encoder
// shows up as empty bytes, which the JPEG test checks for.
platform::Bytes encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return platform::Bytes(bytes.begin(), bytes.end());
}

TEST(FinderIconPNGCheckTest, BoundsSignatureAndPixelSizes) {
  EXPECT_EQ(storeErrorOf([] { Store::validatePNG({}); }), Kind::invalidPNG);
  // One byte over the bound is refused before any decoding (the bytes are not even a PNG).
  const platform::Bytes oversized(16'777'217, 0);
  EXPECT_EQ(storeErrorOf([&] { Store::validatePNG(oversized); }), Kind::backupTooLarge);
  // Exactly at the bound the bytes are examined further: a PNG signature followed by padding is no image.
  platform::Bytes atBound(16'777'216, 0);
  const platform::Bytes small = testing::pngBytes(testing::patternImage(2, 2, 1));
  // Only the eight signature bytes are copied, so the data passes the size and signature checks
  // and fails as an image.
  std::copy(small.begin(), small.begin() + 8, atBound.begin());
  EXPECT_EQ(storeErrorOf([&] { Store::validatePNG(atBound); }), Kind::invalidPNG);

  // A sound image in another format, so the refusal is about the format and not about damage.
  const platform::Bytes jpeg = encoded(testing::patternImage(10, 10, 1), "JPG");
  ASSERT_FALSE(jpeg.empty()) << "the JPEG encoder plug-in is missing";
  EXPECT_EQ(storeErrorOf([&] { Store::validatePNG(jpeg); }), Kind::invalidPNG);

  struct Case {
    int width, height;
    bool accepted;
  };
  // The limit of 4096 pixels holds for each side separately. The other side is 1, which keeps the
  // files far below the byte limit.
  for (const Case& c : {Case{1, 1, true}, Case{4096, 1, true}, Case{1, 4096, true}, Case{4097, 1, false},
                        Case{1, 4097, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    QImage image(c.width, c.height, QImage::Format_RGB32);
    image.fill(Qt::red);
    const platform::Bytes png = encoded(image, "PNG");
    if (c.accepted) {
      EXPECT_NO_THROW(Store::validatePNG(png));
    } else {
      EXPECT_EQ(storeErrorOf([&] { Store::validatePNG(png); }), Kind::invalidPNG);
    }
  }
}

TEST(FinderIconPixelDigestTest, HashesTagSizesAndPremultipliedRGBARows) {
  // The pixels are opaque, so premultiplying leaves the colours as they are and the expected bytes
  // can be written down directly. Red varies with x and green with y, so swapped rows or columns
  // would change the digest.
  QImage image(3, 2, QImage::Format_RGBA8888);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) image.setPixelColor(x, y, QColor(10 * x, 20 * y, 30, 255));
  }
  const platform::Bytes png = encoded(image, "PNG");
  // The recipe computed independently: 33 tag bytes, width and height big-endian, then R,G,B,A top row first.
  platform::Bytes input;
  const std::string tag = "orvex.Quillet.icon-pixels.rgba.1";
  ASSERT_EQ(tag.size(), 32u);
  input.insert(input.end(), tag.begin(), tag.end());
  // The zero byte ends the tag and is hashed too, which makes 33 bytes.
  input.push_back(0);
  for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{2}}) {
    // Writes the highest byte first: the width 3 becomes seven zero bytes and then 3.
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      input.insert(input.end(), {static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(20 * y), 30, 255});
    }
  }
  // 33 tag bytes, 16 for the two sizes and 24 for six pixels make 73.
  ASSERT_EQ(input.size(), 33u + 8 + 8 + 3 * 2 * 4);
  EXPECT_EQ(Store::pixelDigest(png), platform::sha256Hex(platform::ByteView(input)));
}

TEST(FinderIconPixelDigestTest, SamePixelsCompareEqualAcrossEncodingsButNotAcrossShapes) {
  const QImage image = testing::patternImage(40, 30, 4);
  const platform::Bytes fast = encoded(image, "PNG", 100);  // least compression
  const platform::Bytes small = encoded(image, "PNG", 0);   // most compression
  // Without different files the equality below would prove nothing about decoding.
  ASSERT_NE(fast, small);
  EXPECT_EQ(Store::pixelDigest(fast), Store::pixelDigest(small));

  // Both images hold eight pixels of one colour, so their pixel bytes are identical and only the
  // hashed width and height keep the digests apart.
  QImage wide(4, 2, QImage::Format_RGBA8888);
  QImage tall(2, 4, QImage::Format_RGBA8888);
  wide.fill(QColor(1, 2, 3, 255));
  tall.fill(QColor(1, 2, 3, 255));
  EXPECT_NE(Store::pixelDigest(encoded(wide, "PNG")), Store::pixelDigest(encoded(tall, "PNG")));
  EXPECT_TRUE(isHex64(Store::pixelDigest(fast)));
}

TEST(FinderIconPixelDigestTest, StoreDigestsStayExactWhenImagesAlternate) {
  // Two PNGs of one size whose pixels differ in a single pixel, digested alternately and after other images.
  QImage first = testing::patternImage(32, 32, 5);
  QImage second = first;
  // Only the bottom right pixel changes, so a digest or a memo key that ignored the end of the
  // data would confuse the two.
  second.setPixel(31, 31, qRgba(1, 2, 3, 255));
  const platform::Bytes pngFirst = testing::pngBytes(first);
  const platform::Bytes pngSecond = testing::pngBytes(second);
  const std::string digestFirst = FinderIconBackupStore::pixelDigest(pngFirst);
  const std::string digestSecond = FinderIconBackupStore::pixelDigest(pngSecond);
  EXPECT_NE(digestFirst, digestSecond);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(pngFirst), digestFirst);
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(pngSecond), digestSecond);
    // Other encodings of the same pixels give the same digest; they are other keys of the memo.
    EXPECT_EQ(FinderIconBackupStore::pixelDigest(testing::pngBytes(second, 100 - round)), digestSecond);
  }
  // The checks still run on remembered bytes: a truncated copy is refused, not answered from the memo.
  platform::Bytes truncated(pngFirst.begin(), pngFirst.begin() + 8);
  EXPECT_THROW(FinderIconBackupStore::pixelDigest(truncated), FinderIconStoreError);
}

TEST(FinderIconStateFilenameTest, MatchesSha256sumOfThePathBytes) {
  if (!testing::toolAvailable("sha256sum")) GTEST_SKIP() << "sha256sum is not installed; the peer check is unavailable.";
  for (const std::string path : {"/Users/a/Documents/report.pdf", "/tmp/with space/é", "/Users/a/Folder/"}) {
    SCOPED_TRACE(path);
    // printf '%s' adds no newline, so exactly the bytes of the path are hashed; the first 64
    // characters of the output are the digest.
    const auto out = testing::runCommand("printf '%s' " + testing::shellQuote(path) + " | sha256sum");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Store::stateFilename(path), out->substr(0, 64) + ".json");
  }
  // The name is made from the path as given, trailing slash included. Two spellings of one folder
  // would therefore get two state files unless the path is normalised first.
  EXPECT_NE(Store::stateFilename("/a/b"), Store::stateFilename("/a/b/"));
}

TEST(FinderIconTargetPathTest, NormalisesFileURLsAndRefusesTheRoot) {
  EXPECT_EQ(Store::normalizedTargetPath("/a/./b/../c"), "/a/c");
  EXPECT_EQ(Store::normalizedTargetPath("file:///a/b/"), "/a/b");
  for (const std::string bad : {"/", "file:///", "https://x/y", "relative/path"}) {
    SCOPED_TRACE(bad);
    // Refused are the root in both spellings, a URL that is not a file URL, and a path that is not
    // absolute.
    EXPECT_EQ(storeErrorOf([&] { Store::normalizedTargetPath(bad); }), Kind::invalidTargetURL);
  }
  EXPECT_FALSE(Store::applicationContext("/Applications/Some.app", std::nullopt).has_value());
}

// An original without a custom icon matches only an item that has none now. An original with one
// needs its stored PNG, a custom icon on the item now, and equal pixel digests; if any of these is
// missing the answer is false.
TEST(FinderIconOwnershipChecksTest, CurrentIconMatchesOriginalTable) {
  const platform::Bytes png = testing::pngBytes(testing::patternImage(8, 8, 2));
  const std::string digest = Store::pixelDigest(png);
  FinderIconBackupRecord noCustom;
  FinderIconBackupRecord custom;
  custom.hadCustomIcon = true;
  custom.originalIconPNG = png;
  FinderIconBackupRecord customWithoutPNG;
  customWithoutPNG.hadCustomIcon = true;
  FinderIconBackupRecord broken = custom;
  // These bytes are no PNG. The comparison must throw for them, because a plain false would make a
  // damaged backup look like a changed icon.
  broken.originalIconPNG = platform::Bytes{1, 2, 3};

  EXPECT_TRUE(Store::currentIconMatchesOriginal(noCustom, false, std::nullopt));
  EXPECT_FALSE(Store::currentIconMatchesOriginal(noCustom, true, digest));
  EXPECT_FALSE(Store::currentIconMatchesOriginal(customWithoutPNG, true, digest));
  EXPECT_TRUE(Store::currentIconMatchesOriginal(custom, true, digest));
  EXPECT_FALSE(Store::currentIconMatchesOriginal(custom, true, std::nullopt));
  EXPECT_FALSE(Store::currentIconMatchesOriginal(custom, false, digest));
  EXPECT_EQ(storeErrorOf([&] { Store::currentIconMatchesOriginal(broken, true, digest); }), Kind::invalidPNG);

  FinderIconBackupRecord installed;
  installed.installedIconPixelSHA256 = digest;
  const auto reader = [&] { return png; };
  EXPECT_EQ(Store::verifyInstalledIcon(installed, true, reader), digest);
  // An item without a custom icon, or a record without an installed digest, gives
  // targetIdentityChanged. An icon that is present but has other pixels gives
  // completedRestoreStateChanged.
  EXPECT_EQ(storeErrorOf([&] { Store::verifyInstalledIcon(installed, false, reader); }), Kind::targetIdentityChanged);
  EXPECT_EQ(storeErrorOf([&] { Store::verifyInstalledIcon(noCustom, true, reader); }), Kind::targetIdentityChanged);
  const platform::Bytes other = testing::pngBytes(testing::patternImage(8, 8, 9));
  EXPECT_EQ(storeErrorOf([&] { Store::verifyInstalledIcon(installed, true, [&] { return other; }); }),
            Kind::completedRestoreStateChanged);
}

}  // namespace
}  // namespace quillet::finder
