// The icon the system shows for an application: the store-unit reader as a table, the order of the four
// origins over a hand-made bundle and store, hostile files in the store and the bundle, and the whole road over
// the simulated IconServices and the bridge (units laid out, replaced as the daemon installs them, put back).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <cstdint>
#include <fstream>
#include <map>

#include "BridgeTestSupport.h"
#include "iconservices/ApplicationIconLookup.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/PropertyList.h"
#include "platform/qt/Workspace.h"

namespace quillet::iconservices::test {
namespace {

namespace fs = std::filesystem;
namespace su = platform::storeunit;
using Bytes = std::vector<std::uint8_t>;

// width x height premultiplied RGBA pixels of one colour (alpha 255).
Bytes solidPixels(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The cast comes first so that the whole product is computed in std::size_t rather than int. An
  // 8 x 8 picture gives 256 bytes.
  Bytes pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = 255;
  }
  return pixels;
}

// Builds a square image only. Nothing here checks the pixels against the size: the caller must
// pass (logical * scale) squared * 4 bytes, so logical 4 at scale 2 needs 8 x 8 x 4 = 256.
su::UnitImage unitImage(float logical, std::uint32_t scale, Bytes pixels) {
  su::UnitImage image;
  image.logicalWidth = logical;
  image.logicalHeight = logical;
  image.scale = scale;
  image.pixels = std::move(pixels);
  return image;
}

Bytes flatUnit(float logical, std::uint32_t scale, Bytes pixels) {
  return su::makeTahoeFlatUnit(unitImage(logical, scale, std::move(pixels)));
}

// PNG is lossless, so the tests can compare a decoded colour exactly with the one they painted.
// The buffer writes straight into data, which therefore has to be declared before it.
Bytes png(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(data.begin(), data.end());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes can be read back
  // by the very next line of a test. An existing file is truncated and replaced whole.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// Converting first makes the comparison independent of the pixel format a lookup returns. The
// image must not be null, so callers check that or the origin beforehand.
QRgb firstPixel(const QImage& image) { return image.convertToFormat(QImage::Format_RGBA8888).pixel(0, 0); }

TEST(StoreUnitPictureTest, ReadsOnlyConsistentFlatUnitsWithAPicture) {
  const Bytes red = solidPixels(8, 8, 200, 0, 0);
  // Each damaged unit starts from a valid one and changes one thing, so a refusal can be put down
  // to that change alone.
  Bytes truncated = flatUnit(4, 2, red);
  truncated.pop_back();
  Bytes wrongGeometry = flatUnit(4, 2, red);
  // Only the width is changed: 5 * 2 = 10 columns by 8 rows would need 320 bytes, while the unit
  // still carries 256.
  su::writeFloat(wrongGeometry, su::version9Layout().logicalWidthOffset, 5);  // 10 x 8 pixels would not fit
  const Bytes magic{'B', 'O', 'M', 'S', 't', 'o', 'r', 'e'};
  // The pixel bytes are all 1 rather than 0, so the missing picture cannot be explained by the
  // rule that all-zero pixels mean undrawn.
  Bytes layered = su::makeTahoeLayeredUnit(unitImage(4, 1, Bytes(4 * 4 * 8, 1)), magic);
  Bytes zeroScale = flatUnit(8, 1, red);
  // With scale 0 the header describes 8 * 0 = 0 pixels per side, although 256 bytes of drawn
  // pixels follow.
  su::writeWord(zeroScale, su::version9Layout().scaleOffset, 0);
  struct Case {
    const char* name;
    Bytes unit;
    int expectedWidth;  // 0: no picture
  };
  // The readable rows all carry the same 8 x 8 red pixels: logical 4 at scale 2 and logical 8 at
  // scale 1 must both come out 8 pixels wide.
  const std::vector<Case> cases = {
      {"flat version 9 at scale 2", flatUnit(4, 2, red), 8},
      {"flat version 9 at scale 1", flatUnit(8, 1, red), 8},
      {"tabulated layout 1", su::makeTabulatedUnit(1, 7, unitImage(8, 1, red)), 8},
      {"tabulated layout 2", su::makeTabulatedUnit(2, 3, unitImage(4, 2, red)), 8},
      {"all pixels zero (laid out, never drawn)", flatUnit(8, 1, Bytes(8 * 8 * 4, 0)), 0},
      {"one byte short", truncated, 0},
      {"geometry that disagrees with the pixel count", wrongGeometry, 0},
      {"layered version 9", layered, 0},
      {"scale 0", zeroScale, 0},
      {"shorter than any header", Bytes(20, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage picture = storeUnitPicture(c.unit);
    if (c.expectedWidth == 0) {
      EXPECT_TRUE(picture.isNull());
    } else {
      // A fatal check, because reading a pixel of a null image would be meaningless.
      ASSERT_FALSE(picture.isNull());
      EXPECT_EQ(picture.width(), c.expectedWidth);
      EXPECT_EQ(firstPixel(picture), qRgba(200, 0, 0, 255));
    }
  }
}

TEST(StoreUnitPictureTest, KeepsEveryPixelInPlace) {
  Bytes pixels(4 * 2 * 4, 0);
  // Every colour byte gets its own value: the highest index is 30, and 30 * 7 = 210 still fits a
  // byte. The second pixel is 28, 35, 42, 255, so swapped channels, pixels or rows would show.
  // Alpha stays 255, which keeps premultiplied and straight colours equal.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  // unitImage only makes squares, so the lambda overrides both sides to get 4 x 2. Unequal sides
  // reveal a reader that confuses width with height.
  const QImage picture = storeUnitPicture(su::makeTabulatedUnit(0, 5, [&] {
    su::UnitImage image = unitImage(0, 1, pixels);
    image.logicalWidth = 4;
    image.logicalHeight = 2;
    return image;
  }()));
  // Fatal, since the loop below reads two rows of 16 bytes and would run past a smaller image.
  ASSERT_EQ(picture.size(), QSize(4, 2));
  const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(0, std::memcmp(rgba.constScanLine(y), pixels.data() + y * 16, 16)) << "row " << y;
}

// A bundle and a store laid out by hand; the served units are whatever the test names.
class ApplicationIconLookupTest : public ::testing::Test {
 protected:
  // Runs before each test, so each starts with an empty store and a bundle whose Info.plist names
  // AppIcon.png. That file itself is not written: without it the lookup has no bundle icon to
  // show, and a test that wants one must add it.
  void SetUp() override {
    paths = platform::Paths(root.path() / "system", root.path() / "user" / "Library");
    store = paths.resolve("/Library/Caches/com.apple.iconservices.store");
    fs::create_directories(store);
    application = paths.applications() / "Target.app";
    writeInfo({{"CFBundleIdentifier", "com.example.target"}, {"CFBundleIconFile", "AppIcon.png"}});
  }

  // Replaces the whole Info.plist, so a key left out of info is gone afterwards. The application
  // path must already be set.
  void writeInfo(const platform::plist::Dictionary& info) {
    writeFile(application / "Contents" / "Info.plist", platform::plist::serialize(platform::plist::Value(info)));
  }
  void writeUnit(const std::string& uuid, const Bytes& unit) { writeFile(store / (uuid + ".isdata"), unit); }
  // Asks for 48 pixels. The generic icon comes back at exactly that size, while a smaller picture
  // from a unit or an icon file is not enlarged.
  ApplicationIcon lookUp() { return lookUpApplicationIcon(paths, application.string(), 48, servedUnits()); }
  // The lambda holds this and reads served when it is called, so a test may change served between
  // lookups. It must not outlive the fixture.
  ServedStoreUnits servedUnits() {
    return [this](const std::string& identifier, const std::string& path) -> std::optional<std::set<std::string>> {
      asked.emplace_back(identifier, path);
      return served;
    };
  }

  testsupport::ScopedTempDir root{"quillet-app-icon"};
  platform::Paths paths{"/", "/"};
  fs::path store, application;
  // std::nullopt means nothing is served for the application, which is distinct from an empty set.
  // Both must lead past the store units.
  std::optional<std::set<std::string>> served;
  // One entry per query, in order, and never cleared between lookups. An empty list proves that an
  // earlier step decided without asking.
  std::vector<std::pair<std::string, std::string>> asked;
  // The UUIDs consist of digits only, so the upper-case rule can never be what rejects them.
  const std::string small = "11111111-1111-4111-8111-111111111111";
  const std::string large = "22222222-2222-4222-8222-222222222222";
};

TEST_F(ApplicationIconLookupTest, ServedUnitsWithAPictureComeBeforeTheBundleIconAndTheLargestIsShown) {
  // Each origin gets its own colour and size, so the result shows where the picture came from even
  // apart from the origin field.
  writeFile(application / "Contents" / "Resources" / "AppIcon.png", png(solidImage(20, 20, QColor(0, 0, 250))));
  writeUnit(small, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  // Both units have logical size 16 and differ only in scale: 16 * 2 = 32 pixels beats 16 * 1 =
  // 16. The larger one also sorts second in the set, so taking the first readable unit would fail
  // here.
  writeUnit(large, flatUnit(16, 2, solidPixels(32, 32, 0, 100, 0)));
  served = std::set<std::string>{small, large};

  ApplicationIcon icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::storeUnits);
  EXPECT_EQ(icon.storeUnitUUID, large);
  EXPECT_EQ(icon.image.size(), QSize(32, 32));
  EXPECT_EQ(firstPixel(icon.image), qRgba(0, 100, 0, 255));
  // Counted before the later lookups, which append entries of their own. One lookup asks once,
  // with the identifier from Info.plist and the bundle path as given.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("com.example.target"), application.string()));

  // The larger unit put back to its undrawn state: the smaller one still holds a picture.
  writeUnit(large, flatUnit(16, 2, Bytes(32 * 32 * 4, 0)));
  // An undrawn unit is passed over without spoiling the set, unlike a unit whose file is missing,
  // which voids all of it.
  icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::storeUnits);
  EXPECT_EQ(icon.storeUnitUUID, small);

  // Both undrawn: the bundle's own icon file.
  writeUnit(small, flatUnit(16, 1, Bytes(16 * 16 * 4, 0)));
  icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::bundleIcon);
  EXPECT_EQ(icon.image.size(), QSize(20, 20));
  EXPECT_EQ(firstPixel(icon.image), qRgba(0, 0, 250, 255));
}

TEST_F(ApplicationIconLookupTest, AnIncompleteOrRefusedServedSetIsNoServedIcon) {
  writeFile(application / "Contents" / "Resources" / "AppIcon.png", png(solidImage(10, 10, QColor(9, 9, 9))));
  // This unit is present and drawn, so each row below fails because of the served set and not for
  // want of a picture.
  writeUnit(small, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> served;
  };
  // The third row shows the all-or-nothing rule: small could be shown, but large has no file, so
  // neither is used. A half-present set is treated like no set.
  const std::vector<Case> cases = {
      {"IconServices serves nothing", std::nullopt},
      {"an empty set", std::set<std::string>{}},
      {"one served unit missing from the store", std::set<std::string>{small, large}},
      {"a UUID text that is no canonical upper-case UUID", std::set<std::string>{"../" + small}},
      {"a lower-case UUID text", std::set<std::string>{"11111111-1111-4111-8111-11111111111a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served = c.served;
    const ApplicationIcon icon = lookUp();
    EXPECT_EQ(icon.origin, ApplicationIconOrigin::bundleIcon);
    EXPECT_EQ(firstPixel(icon.image), qRgba(9, 9, 9, 255));
  }
}

TEST_F(ApplicationIconLookupTest, LinksAndSpecialFilesInTheStoreOrBundleAreNotRead) {
  // A drawn unit elsewhere, linked into the store under the served name; a FIFO under another served name (it
  // must not block the reader).
  const fs::path elsewhere = root.path() / "elsewhere.isdata";
  // The linked unit is valid and drawn. If the link were followed, the origin would be storeUnits,
  // so the generic icon proves that it was not.
  writeFile(elsewhere, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  fs::create_symlink(elsewhere, store / (small + ".isdata"));
  served = std::set<std::string>{small};
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);  // no AppIcon file either

  // Removes the link and not its target. The name has to be free, since mkfifo fails on an
  // existing one.
  fs::remove(store / (small + ".isdata"));
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test instead of failing it. The FIFO stays in place, which keeps the store
  // out of play for the steps that follow.
  ASSERT_EQ(::mkfifo((store / (small + ".isdata")).c_str(), 0600), 0);
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);

  // The icon file a link, then a name that would leave Resources.
  const fs::path icon = root.path() / "outside.png";
  // A decodable PNG, so a refusal below cannot come from bad image data.
  writeFile(icon, png(solidImage(12, 12)));
  fs::create_directories(application / "Contents" / "Resources");
  fs::create_symlink(icon, application / "Contents" / "Resources" / "AppIcon.png");
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);
  writeInfo({{"CFBundleIdentifier", "com.example.target"}, {"CFBundleIconFile", "../../../outside.png"}});
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);
  fs::copy_file(icon, application / "outside.png");
  writeInfo({{"CFBundleIdentifier", "com.example.target"}, {"CFBundleIconFile", "../outside.png"}});
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);

  // The last resort is the workspace's default folder icon, drawn at the requested 48 pixels and
  // compared here as a whole image.
  const ApplicationIcon generic = lookUp();
  EXPECT_EQ(generic.image.size(), QSize(48, 48));
  EXPECT_EQ(generic.image, platform::Workspace::defaultIcon(platform::Workspace::DefaultIconKind::folder, 48));
}

TEST_F(ApplicationIconLookupTest, AnIconFileWithoutExtensionIsTheICNSOrTheNamedFile) {
  // The name as written is tried after "<name>.icns"; a PNG under the bare name is shown.
  writeInfo({{"CFBundleIdentifier", "com.example.target"}, {"CFBundleIconFile", "AppIcon"}});
  // The file holds PNG data without any extension, so the format has to be recognised from its
  // content.
  writeFile(application / "Contents" / "Resources" / "AppIcon", png(solidImage(14, 14, QColor(1, 2, 3))));
  ApplicationIcon icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::bundleIcon);
  EXPECT_EQ(icon.image.size(), QSize(14, 14));
  // An undecodable "<name>.icns" falls through to the bare name.
  writeFile(application / "Contents" / "Resources" / "AppIcon.icns", Bytes{'i', 'c', 'n', 's', 0, 0, 0, 9});
  // The .icns holds eight bytes: its magic and a big-endian length of 9, one more than the file
  // has. Finding the file is not enough to end the search; it must also decode.
  icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::bundleIcon);
  EXPECT_EQ(icon.image.size(), QSize(14, 14));
}

TEST_F(ApplicationIconLookupTest, AFinderCustomIconMasksTheServedUnits) {
  // A drawn unit is served from the start, so without the custom icon the lookup would answer
  // storeUnits, as the last line of this test confirms.
  writeUnit(small, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  served = std::set<std::string>{small};
  platform::Workspace workspace(paths);
  if (!workspace.setIcon(solidImage(24, 24, QColor(90, 10, 10)), application.string()))
    GTEST_SKIP() << "this file system keeps no extended attributes";
  ApplicationIcon icon = lookUp();
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::finderCustomIcon);
  EXPECT_EQ(icon.image.size(), QSize(24, 24));
  EXPECT_EQ(firstPixel(icon.image), qRgba(90, 10, 10, 255));
  // The custom icon is settled before IconServices is consulted, so no query is made at all.
  EXPECT_TRUE(asked.empty());

  // Passing no image removes the custom icon, and the next lookup sees the change at once.
  ASSERT_TRUE(workspace.setIcon(std::nullopt, application.string()));
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::storeUnits);
}

TEST_F(ApplicationIconLookupTest, ABundleWithoutReadableInfoShowsTheGenericIcon) {
  // A drawn, served unit is on offer throughout, so only the unreadable Info.plist keeps it from
  // being shown.
  served = std::set<std::string>{small};
  writeUnit(small, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  fs::remove(application / "Contents" / "Info.plist");
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);
  // The query takes the bundle identifier, which comes from Info.plist. Without that file nothing
  // is asked.
  EXPECT_TRUE(asked.empty());
  writeFile(application / "Contents" / "Info.plist", Bytes{'n', 'o', 't'});
  EXPECT_EQ(lookUp().origin, ApplicationIconOrigin::genericIcon);
  // A served-units query that throws is no served icon either.
  writeInfo({{"CFBundleIdentifier", "com.example.target"}});
  // Info.plist now has an identifier, so the query does run, but it names no icon file. Once the
  // exception is swallowed nothing but the generic icon remains.
  const ServedStoreUnits failing = [](const std::string&, const std::string&) -> std::optional<std::set<std::string>> {
    throw std::runtime_error("IconServices went away");
  };
  // Calls the lookup directly because lookUp always passes the fixture's own query. The size of 32
  // shows that the generic icon follows the request.
  const ApplicationIcon icon = lookUpApplicationIcon(paths, application.string(), 32, failing);
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::genericIcon);
  EXPECT_EQ(icon.image.size(), QSize(32, 32));
}

// A kind's icon: the largest picture among the units IconServices serves for the type; none when a unit is
// missing, every unit is undrawn, the answer is refused or the query fails.
TEST_F(ApplicationIconLookupTest, AKindsServedUnitsShowTheirLargestPictureOrNothing) {
  writeUnit(small, flatUnit(16, 1, solidPixels(16, 16, 0, 200, 0)));
  writeUnit(large, flatUnit(16, 2, solidPixels(32, 32, 0, 100, 0)));
  // Builds a query with a fixed answer, copied into the lambda so that each row of the table keeps
  // its own. It hides the fixture member of the same name and answers for one type only.
  const auto served = [](std::optional<std::set<std::string>> answer) -> ServedTypeUnits {
    return [answer](const std::string& type) -> std::optional<std::set<std::string>> {
      if (type != "public.plain-text") return std::nullopt;
      return answer;
    };
  };
  std::optional<QImage> picture = lookUpContentTypeIcon(paths, "public.plain-text", served(std::set{small, large}));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->size(), QSize(32, 32));
  EXPECT_EQ(firstPixel(*picture), qRgba(0, 100, 0, 255));

  const std::string absent = "44444444-4444-4444-8444-444444444444";
  const std::string undrawn = "55555555-5555-4555-8555-555555555555";
  writeUnit(undrawn, flatUnit(16, 1, Bytes(16 * 16 * 4, 0)));
  // A kind has no bundle or generic icon to fall back on here, so each failure must end in an
  // empty optional rather than a substitute picture or an exception.
  struct Case {
    const char* name;
    ServedTypeUnits served;
  };
  // The last row passes an empty query, which has to be noticed before it is called. That is not
  // the same as leaving the argument out, as the bridge tests below do to get the real query.
  const std::vector<Case> cases = {
      {"IconServices serves nothing for the type", served(std::nullopt)},
      {"an empty set", served(std::set<std::string>{})},
      {"one served unit missing from the store", served(std::set{small, absent})},
      {"every unit undrawn", served(std::set{undrawn})},
      {"a UUID text that is no canonical upper-case UUID", served(std::set<std::string>{"../" + small})},
      {"a query that throws",
       [](const std::string&) -> std::optional<std::set<std::string>> { throw std::runtime_error("gone"); }},
      {"no query", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(lookUpContentTypeIcon(paths, "public.plain-text", c.served).has_value());
  }
  // The unit is drawn and present, but the query answers only for public.plain-text. An empty
  // result shows that the requested type is really passed on.
  EXPECT_FALSE(lookUpContentTypeIcon(paths, "public.folder", served(std::set{small})).has_value());
}

// The whole road: the simulated IconServices lays the target's units out undrawn, the bridge renders the
// replacement, the units are installed as the daemon installs them, then put back.
TEST_F(BridgeTest, TheLookupFollowsTheStoreUnitsTheBridgeServes) {
  addStandardApplications();
  const platform::Paths paths = platform::Paths::fromEnvironment();
  // The blue differs clearly from the replacement's colour (200, 40, 90), so one pixel tells which
  // picture is shown.
  QImage bundlePicture = solidImage(30, 30, QColor(10, 20, 200));
  writeFile(targetPath / "Contents" / "Resources" / "Target.png", png(bundlePicture));
  writeFile(targetPath / "Contents" / "Info.plist",
            platform::plist::serialize(platform::plist::Value(platform::plist::Dictionary{
                {"CFBundleIdentifier", kTargetIdentifier},
                {"CFBundleName", "Target"},
                {"CFBundleIconFile", "Target.png"}})));

  // Nothing laid out yet: IconServices serves nothing, the bundle's icon shows.
  EXPECT_EQ(lookUpApplicationIcon(paths, targetPath.string(), 64).origin, ApplicationIconOrigin::bundleIcon);

  platform::Error error;
  // This call also lays the units out in the store, but it only returns the replacement bytes by
  // UUID. Installing them is left to the caller, which is why the next lookup still shows the
  // bundle's icon.
  const auto units = Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(targetPath.string()),
                                                           std::string(kTargetIdentifier), &error);
  ASSERT_TRUE(units) << error.description;
  ASSERT_EQ(units->size(), 4u);
  // Laid out but undrawn: still the bundle's icon.
  const ApplicationIcon before = lookUpApplicationIcon(paths, targetPath.string(), 64);
  EXPECT_EQ(before.origin, ApplicationIconOrigin::bundleIcon);
  EXPECT_EQ(firstPixel(before.image), qRgba(10, 20, 200, 255));

  // Holds the undrawn units byte for byte. Each must be read before it is overwritten in the same
  // pass, or the state to go back to would be lost.
  std::map<std::string, Bytes> originals;
  for (const auto& [uuid, bytes] : *units) {
    std::ifstream in(world->unitPath(uuid), std::ios::binary);
    // Stream buffer iterators copy raw bytes, whereas formatted extraction would skip those that
    // look like white space.
    originals[uuid] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    writeFile(world->unitPath(uuid), bytes);
  }
  const ApplicationIcon applied = lookUpApplicationIcon(paths, targetPath.string(), 64);
  EXPECT_EQ(applied.origin, ApplicationIconOrigin::storeUnits);
  // The UUID pins down which of the four units was chosen, and the pixel below confirms that its
  // new content was read.
  EXPECT_EQ(applied.storeUnitUUID, slotUUID("bundle:" + std::string(kTargetIdentifier), "64x64@2"));
  EXPECT_EQ(applied.image.size(), QSize(64, 64));
  EXPECT_EQ(firstPixel(applied.image), qRgba(200, 40, 90, 255));

  // After the originals return, the same call gives the bundle's icon again, so no result of the
  // earlier lookups may be kept.
  for (const auto& [uuid, bytes] : originals) writeFile(world->unitPath(uuid), bytes);
  EXPECT_EQ(lookUpApplicationIcon(paths, targetPath.string(), 64).origin, ApplicationIconOrigin::bundleIcon);
}

// A kind's icon over the simulated IconServices and the bridge: the type's units laid out undrawn show nothing,
// installed as the daemon installs them they show the picture, put back they show nothing again.
TEST_F(BridgeTest, AKindsIconFollowsTheStoreUnitsTheBridgeServesForTheType) {
  const platform::Paths paths = platform::Paths::fromEnvironment();
  constexpr const char* kType = "public.plain-text";
  platform::Error error;
  const auto units = Bridge::replacementStoreUnitsForImageContentTypeIdentifier(&image, kType, &error);
  ASSERT_TRUE(units) << error.description;
  ASSERT_EQ(units->size(), 4u);
  // The served UUIDs must be exactly the keys of the replacement. A served unit without a
  // replacement, or the reverse, would leave the set only partly installed.
  EXPECT_EQ(Bridge::servedStoreUnitUUIDsForContentTypeIdentifier(kType), [&] {
    std::set<std::string> uuids;
    for (const auto& [uuid, bytes] : *units) uuids.insert(uuid);
    return std::optional(uuids);
  }());
  // Leaves the query out, so the lookup asks the bridge itself. The units exist by now but are
  // undrawn, hence no picture.
  EXPECT_FALSE(lookUpContentTypeIcon(paths, kType).has_value());

  // Units are replaced by a new file renamed over the old one, as the daemon installs them.
  const auto replace = [](const fs::path& unit, const Bytes& bytes) {
    // The new file lies beside the unit, so the rename stays within one file system and swaps the
    // content in a single step. A reader sees either the old unit or the new one, never half of
    // one.
    writeFile(unit.string() + ".new", bytes);
    fs::rename(unit.string() + ".new", unit);
  };
  std::map<std::string, Bytes> originals;
  for (const auto& [uuid, bytes] : *units) {
    std::ifstream in(world->unitPath(uuid), std::ios::binary);
    originals[uuid] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The original was read in full just above, before the rename takes its name away.
    replace(world->unitPath(uuid), bytes);
  }
  const std::optional<QImage> applied = lookUpContentTypeIcon(paths, kType);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->size(), QSize(64, 64));
  EXPECT_EQ(firstPixel(*applied), qRgba(200, 40, 90, 255));

  for (const auto& [uuid, bytes] : originals) replace(world->unitPath(uuid), bytes);
  EXPECT_FALSE(lookUpContentTypeIcon(paths, kType).has_value());
}

// An installed application outside /Applications, registered where it lies with its own Info.plist: the bridge
// renders its units and the lookup reads them through the bundle's identifier and its URL alike.
TEST_F(BridgeTest, AnExistingBundleIsRegisteredWhereItLiesWithItsOwnInfo) {
  addStandardApplications();
  const platform::Paths paths = platform::Paths::fromEnvironment();
  const fs::path tool = paths.resolve("/System/Applications/Utilities/Tool.app");
  // The serialized bytes are kept so that the file can be compared with them after the
  // registration.
  const Bytes info = platform::plist::serialize(platform::plist::Value(platform::plist::Dictionary{
      {"CFBundleIdentifier", "com.example.tool"}, {"CFBundlePackageType", "APPL"}, {"CFBundleVersion", "7"}}));
  writeFile(tool / "Contents" / "Info.plist", info);
  // The bundle has to exist by now, since fs::canonical fails on a missing path. It also resolves
  // links, so the expected path holds even when the temporary directory is reached through one.
  EXPECT_EQ(world->addExistingApplication({"com.example.tool", "Tool", {}, false}, tool), fs::canonical(tool));
  EXPECT_FALSE(fs::exists(paths.applications() / "Tool.app"));
  std::ifstream in(tool / "Contents" / "Info.plist", std::ios::binary);
  // Registering must leave the bundle's own Info.plist untouched, byte for byte, and not write a
  // generated one over it.
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), info);

  platform::Error error;
  const auto units =
      Bridge::replacementStoreUnitsForImage(&image, BridgeURL::file(tool.string()), std::string("com.example.tool"),
                                            &error);
  ASSERT_TRUE(units) << error.description;
  // The originals are not saved, because this test never puts them back.
  for (const auto& [uuid, bytes] : *units) writeFile(world->unitPath(uuid), bytes);
  const ApplicationIcon icon = lookUpApplicationIcon(paths, tool.string(), 64);
  // This Info.plist names no icon file, so a lookup that missed the units could not find a bundle
  // icon instead.
  EXPECT_EQ(icon.origin, ApplicationIconOrigin::storeUnits);
  EXPECT_EQ(firstPixel(icon.image), qRgba(200, 40, 90, 255));
}

}  // namespace
}  // namespace quillet::iconservices::test
