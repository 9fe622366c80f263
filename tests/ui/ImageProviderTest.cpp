// The two image workers: rendered file icons bounded to 512 × 512 from the workspace stand-in (and, for an
// application bundle or an item whose kind's icon was changed, from what IconServices shows), and thumbnails refused above 4,096 pixels from the header
// alone, bounded to 512 pixels and turned upright. Large PNGs come from the library's fixture script.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stop_token>

#include <QBuffer>
#include <QImageWriter>
#include <qcoro/qcorotask.h>

#include "platform/Dispatch.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/qt/Workspace.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"
#include "ui/TestApplication.h"
#include "ui/model/ImageProvider.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

platform::Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(in), {});
}

QImage pngImage(const platform::Bytes& png) {
  QImage image;
  image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
  return image;
}

platform::Bytes encoded(const QImage& image, const char* format, QImageIOHandler::Transformations transform = {}) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setTransformation(transform);
  EXPECT_TRUE(writer.write(image));
  return platform::Bytes(bytes.begin(), bytes.end());
}

QImage solid(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(color);
  return image;
}

// Runs a task to its end on this thread's main executor.
template <class T>
T await(platform::ManualMainExecutor& executor, QCoro::Task<T> task) {
  std::optional<T> result;
  auto runner = [&]() -> QCoro::Task<void> { result = co_await std::move(task); };
  auto running = runner();
  EXPECT_TRUE(executor.runUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
  return std::move(*result);
}

class ImageFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new testsupport::ScopedTempDir("quillet-ui-images");
    const auto [status, output] = testsupport::runShellCommand(
        "python3 '" QUILLET_SOURCE_DIR "/tests/fixtures/library/make_images.py' '" + directory_->str() + "' 2>&1");
    ASSERT_EQ(status, 0) << output;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  static fs::path fixture(const char* name) { return directory_->path() / name; }
  static inline testsupport::ScopedTempDir* directory_ = nullptr;
};

TEST_F(ImageFixtures, ThumbnailsAreBoundedAndSourcesAbove4096AreRefused) {
  const ThumbnailImageDecoder decoder;
  const platform::Bytes big = readFile(fixture("gray4096.png"));
  const platform::Bytes wide = readFile(fixture("wide4097.png"));
  const platform::Bytes small = encoded(solid(300, 120, Qt::red), "PNG");
  struct Case {
    const char* what;
    const platform::Bytes* bytes;
    int maximum;
    std::optional<QSize> expected;
  };
  const platform::Bytes text{'h', 'e', 'l', 'l', 'o'};
  const platform::Bytes truncated = readFile(fixture("truncated.png"));
  const Case cases[] = {
      {"4096 square at 512", &big, 512, QSize(512, 512)},
      {"4096 square asked 768", &big, 768, QSize(512, 512)},
      {"4096 square at 104", &big, 104, QSize(104, 104)},
      {"4097 wide", &wide, 512, std::nullopt},
      {"maximum 0", &small, 0, std::nullopt},
      {"maximum -1", &small, -1, std::nullopt},
      {"small source is not enlarged", &small, 512, QSize(300, 120)},
      {"longer side bounded", &small, 150, QSize(150, 60)},
      {"not an image", &text, 512, std::nullopt},
      {"truncated image", &truncated, 512, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto thumbnail = decoder.decodeThumbnail(*c.bytes, c.maximum);
    ASSERT_EQ(thumbnail != nullptr, c.expected.has_value()) << c.what;
    if (thumbnail) {
      EXPECT_EQ(thumbnail->cgImage.size(), *c.expected) << c.what;
    }
  }
}

TEST(ThumbnailImageDecoder, AppliesTheStoredOrientation) {
  testApplication();
  // A 200 × 100 picture stored with "rotate by 90°": shown upright it is 100 wide and 200 high.
  QImage picture = solid(200, 100, Qt::blue);
  const platform::Bytes jpeg = encoded(picture, "JPEG", QImageIOHandler::TransformationRotate90);
  const auto thumbnail = ThumbnailImageDecoder().decodeThumbnail(jpeg, 512);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->cgImage.size(), QSize(100, 200));
}

TEST(ThumbnailImageDecoder, DecodesOnItsQueueAndSkipsWorkStoppedBeforeItRuns) {
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  ThumbnailImageDecoder decoder(executor.get());
  const platform::Bytes png = encoded(solid(64, 64, Qt::green), "PNG");
  const auto decoded = await(*executor, decoder.decode(png, 32));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cgImage.size(), QSize(32, 32));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(await(*executor, decoder.decode(png, 32, stop.get_token())));
}

TEST(FileIconRenderer, RenderedSideIsSizeTimesScaleClampedTo1Through512) {
  int asked = 0;
  const FileIconRenderer renderer([&](const std::string&, int hint) {
    asked = hint;
    return solid(40, 40, Qt::red);
  });
  struct Case {
    double size, scale;
    int side;
  };
  for (const Case c : {Case{64, 2, 128}, Case{64, 1, 64}, Case{300, 2, 512}, Case{0, 2, 1}, Case{16.2, 2, 33}}) {
    const auto png = renderer.renderPNG("/anything", c.size, c.scale);
    ASSERT_TRUE(png) << c.size << "@" << c.scale;
    const QImage image = pngImage(*png);
    EXPECT_EQ(image.size(), QSize(c.side, c.side)) << c.size << "@" << c.scale;
    EXPECT_EQ(asked, c.side);
    EXPECT_EQ(QColor(image.pixel(c.side / 2, c.side / 2)), QColor(Qt::red));
  }
  EXPECT_FALSE(renderer.renderPNG("/anything", std::numeric_limits<double>::infinity(), 2));
  EXPECT_FALSE(renderer.renderPNG("/anything", std::nan(""), 2));
  const FileIconRenderer empty([](const std::string&, int) { return QImage(); });
  EXPECT_FALSE(empty.renderPNG("/anything", 64, 2));
}

TEST(FileIconRenderer, IconImageUsesTheScreenScaleAndFallsBackToTheQuestionMark) {
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  const auto red = [](const std::string&, int) { return solid(40, 40, Qt::red); };
  FileIconRenderer atTwo(red, [] { return 2.0; }, executor.get());
  ShownImage shown = await(*executor, atTwo.iconImage("/x", 64));
  EXPECT_FALSE(shown.symbol);
  EXPECT_EQ(shown.image.size(), QSize(128, 128));

  // Without a main screen the scale is 2.
  EXPECT_EQ(backingScaleFactor(nullptr), 2.0);

  std::stop_source stop;
  stop.request_stop();
  shown = await(*executor, atTwo.iconImage("/x", 64, stop.get_token()));
  EXPECT_EQ(shown.symbol, "questionmark.square");
  EXPECT_TRUE(shown.image.isNull());

  FileIconRenderer failing([](const std::string&, int) { return QImage(); }, [] { return 1.0; }, executor.get());
  EXPECT_EQ(await(*executor, failing.iconImage("/x", 64)).symbol, "questionmark.square");
}

TEST(FileIconRenderer, ShowsCustomIconsAndWhatIconServicesShowsForAnApplication) {
  testsupport::ScopedTempDir root("quillet-ui-renderer");
  const platform::Paths paths(root.path() / "system", root.path() / "Library");
  fs::create_directories(root.path() / "Library");
  const FileIconRenderer renderer(FileIconRenderer::workspaceIconSource(paths));

  const fs::path file = root.path() / "notes.txt";
  std::ofstream(file) << "text";
  platform::Workspace workspace(paths);
  ASSERT_TRUE(workspace.setIcon(solid(32, 32, QColor(0, 200, 0)), file.string()));
  QImage image = pngImage(*renderer.renderPNG(file.string(), 32, 2));
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(QColor(image.pixel(32, 32)), QColor(0, 200, 0));

  // An application bundle shows its own icon file as IconServices would.
  const fs::path app = root.path() / "Sample.app";
  fs::create_directories(app / "Contents" / "Resources");
  std::ofstream(app / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>orvex.sample</string>"
         "<key>CFBundleIconFile</key><string>AppIcon.png</string></dict></plist>\n";
  const platform::Bytes blue = encoded(solid(64, 64, QColor(0, 0, 220)), "PNG");
  std::ofstream(app / "Contents" / "Resources" / "AppIcon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(blue.data()), static_cast<std::streamsize>(blue.size()));
  image = pngImage(*renderer.renderPNG(app.string(), 64, 1));
  EXPECT_EQ(QColor(image.pixel(32, 32)), QColor(0, 0, 220));

  // The same folder without the bundle's name is an ordinary folder: the generic icon, not the bundle's.
  const fs::path plain = root.path() / "Sample";
  fs::create_directories(plain / "Contents" / "Resources");
  fs::copy(app / "Contents", plain / "Contents", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  image = pngImage(*renderer.renderPNG(plain.string(), 64, 1));
  EXPECT_NE(QColor(image.pixel(32, 32)), QColor(0, 0, 220));
}

// A file kind whose icon was changed: every item of that kind without an icon of its own shows the picture
// IconServices serves for the kind; a custom icon still masks it, and units put back to their undrawn state (or
// a kind IconServices serves nothing for) leave the generic icon.
TEST(FileIconRenderer, AnItemShowsTheIconIconServicesServesForItsKindWhenItHoldsAPicture) {
  testsupport::ScopedTempDir root("quillet-ui-kind-icon");
  const platform::Paths paths(root.path() / "system", root.path() / "Library");
  fs::create_directories(root.path() / "Library");
  const fs::path store = paths.resolve("/Library/Caches/com.apple.iconservices.store");
  fs::create_directories(store);
  const std::string unit = "33333333-3333-4333-8333-333333333333";
  const auto writeUnit = [&](std::uint8_t red) {
    platform::storeunit::UnitImage picture;
    picture.logicalWidth = picture.logicalHeight = 16;
    picture.scale = 2;
    picture.pixels.resize(32 * 32 * 4);
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
      picture.pixels[i] = red;
      picture.pixels[i + 3] = red == 0 ? 0 : 255;
    }
    // A new file renamed over the old one, as units are replaced.
    const platform::Bytes bytes = platform::storeunit::makeTahoeFlatUnit(picture);
    std::ofstream(store / "unit.tmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::rename(store / "unit.tmp", store / (unit + ".isdata"));
  };
  std::vector<std::string> asked;
  const FileIconRenderer renderer(FileIconRenderer::workspaceIconSource(
      paths, [&](const std::string& type) -> std::optional<std::set<std::string>> {
        asked.push_back(type);
        if (type == "public.plain-text") return std::set<std::string>{unit};
        return std::nullopt;
      }));
  const auto centre = [&](const fs::path& item) {
    return QColor(pngImage(*renderer.renderPNG(item.string(), 32, 2)).pixel(32, 32));
  };

  const fs::path notes = root.path() / "notes.txt";
  const fs::path other = root.path() / "more.txt";
  const fs::path folder = root.path() / "Folder";
  std::ofstream(notes) << "text";
  std::ofstream(other) << "more";
  fs::create_directories(folder);
  writeUnit(210);
  EXPECT_EQ(centre(notes), QColor(210, 0, 0));
  EXPECT_EQ(centre(other), QColor(210, 0, 0));
  EXPECT_NE(centre(folder), QColor(210, 0, 0));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "public.folder"), asked.end());

  // The kind's icon changed again: the new picture, not one kept from before.
  writeUnit(120);
  EXPECT_EQ(centre(notes), QColor(120, 0, 0));

  // An icon of its own masks the kind's.
  platform::Workspace workspace(paths);
  ASSERT_TRUE(workspace.setIcon(solid(32, 32, QColor(0, 200, 0)), notes.string()));
  EXPECT_EQ(centre(notes), QColor(0, 200, 0));

  // Put back to the undrawn state: the generic file icon again, as a file of a kind IconServices serves nothing
  // for shows.
  writeUnit(0);
  const fs::path unserved = root.path() / "data.unknownkind";
  std::ofstream(unserved) << "data";
  EXPECT_NE(centre(other), QColor(120, 0, 0));
  EXPECT_EQ(centre(other), centre(unserved));
}

}  // namespace
}  // namespace quillet::ui
