// The redraw of a downloaded icon before a legacy recovery renders it: whatever the source's size, aspect or
// pixel layout, the result is a 512 x 512 RGBA bitmap of 8 bits per sample filled edge to edge (stretched, never
// cropped or letterboxed). The results are written as PNG and read back by an outside decoder (python3 with
// the standard library only), which also wrote the inputs.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/qt/BitmapContext.h"
#include "support/TempDir.h"
#include "systemicons/support/LegacyRestoreImage.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;

const std::string kPeer = std::string(QUILLET_SOURCE_DIR) + "/tests/systemicons/legacy_image_peer.py";

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

QImage decodeLikeTheRecovery(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  return image;
}

class LegacyRestoreImageTest : public ::testing::Test {
 protected:
  void SetUp() override { run("python3 '" + kPeer + "' make '" + dir.path().string() + "'"); }

  // The redraw written as PNG, probed by the outside decoder at the given pixels.
  nlohmann::json probe(const QImage& redrawn, const std::string& name, const std::vector<std::string>& points) {
    const fs::path out = dir.path() / (name + ".out.png");
    EXPECT_TRUE(redrawn.save(QString::fromStdString(out.string()), "PNG"));
    std::string command = "python3 '" + kPeer + "' probe '" + out.string() + "'";
    for (const auto& point : points) command += " " + point;
    return nlohmann::json::parse(run(command));
  }

  testsupport::ScopedTempDir dir{"quillet-legacy-image"};
};

struct Expectation {
  std::string point;
  std::vector<int> rgba;
};

struct Row {
  std::string file;
  QImage::Format decodedAs;  // proves the input reaches the redraw in the layout the row is about
  std::vector<Expectation> expected;
};

TEST_F(LegacyRestoreImageTest, EveryLayoutAndAspectFillsA512SquareOfEightBitRGBA) {
  const std::vector<Row> rows = {
      // 5:1, thirds red | green | blue: a stretch keeps all three across the width and covers the corners.
      {"wide.png", QImage::Format_ARGB32,
       {{"85,256", {255, 0, 0, 255}}, {"256,256", {0, 255, 0, 255}}, {"426,256", {0, 0, 255, 255}},
        {"0,0", {255, 0, 0, 255}}, {"511,511", {0, 0, 255, 255}}, {"0,511", {255, 0, 0, 255}}}},
      // 1:10, thirds green / white / yellow from the top.
      {"tall.png", QImage::Format_RGB32,
       {{"256,85", {0, 255, 0, 255}}, {"256,256", {255, 255, 255, 255}}, {"256,426", {255, 255, 0, 255}},
        {"0,0", {0, 255, 0, 255}}, {"511,511", {255, 255, 0, 255}}, {"511,0", {0, 255, 0, 255}}}},
      {"deep.png", QImage::Format_RGBA64, {{"0,0", {255, 128, 0, 255}}, {"300,300", {255, 128, 0, 255}}}},
      {"grey.png", QImage::Format_Grayscale8, {{"0,0", {100, 100, 100, 255}}, {"511,511", {100, 100, 100, 255}}}},
      // Grey with alpha: the transparent left half stays transparent, the half-transparent grey keeps its alpha.
      {"greyalpha.png", QImage::Format_ARGB32, {{"100,256", {-1, -1, -1, 0}}, {"400,256", {200, 200, 200, 128}}}},
      {"alpha.png", QImage::Format_ARGB32, {{"256,100", {-1, -1, -1, 0}}, {"256,400", {255, 0, 255, 255}}}},
      // CMYK ink: full cyan on the left, full black on the right.
      {"cmyk.tif", QImage::Format_Invalid, {{"128,256", {0, 255, 255, 255}}, {"400,256", {0, 0, 0, 255}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const QImage source = decodeLikeTheRecovery(dir.path() / row.file);
    ASSERT_FALSE(source.isNull());
    if (row.decodedAs != QImage::Format_Invalid) {
      EXPECT_EQ(source.format(), row.decodedAs);
    }
    const QImage redrawn = SystemIconService::rasterizeLegacyRestoreImage(source);
    EXPECT_EQ(redrawn.format(), QImage::Format_RGBA8888_Premultiplied);
    std::vector<std::string> points;
    for (const auto& e : row.expected) points.push_back(e.point);
    const nlohmann::json seen = probe(redrawn, row.file, points);
    EXPECT_EQ(seen["width"], 512);
    EXPECT_EQ(seen["height"], 512);
    EXPECT_EQ(seen["depth"], 8);
    EXPECT_EQ(seen["colourType"], 6);  // RGB with alpha
    for (const auto& e : row.expected) {
      SCOPED_TRACE(e.point);
      const auto samples = seen["samples"][e.point].get<std::vector<int>>();
      ASSERT_EQ(samples.size(), 4u);
      for (int k = 0; k < 4; ++k) {
        if (e.rgba[k] >= 0) {
          EXPECT_NEAR(samples[k], e.rgba[k], 2) << "sample " << k;
        }
      }
    }
  }
}

TEST_F(LegacyRestoreImageTest, TinyAndLargeSourcesAreScaledToExactlyTheSquare) {
  QImage one(1, 1, QImage::Format_ARGB32);
  one.fill(QColor(12, 34, 56, 255));
  QImage large(2000, 900, QImage::Format_RGB32);
  large.fill(QColor(200, 100, 50));
  for (const QImage& source : {one, large}) {
    const QImage redrawn = SystemIconService::rasterizeLegacyRestoreImage(source);
    ASSERT_EQ(redrawn.size(), QSize(512, 512));
    for (const QPoint p : {QPoint(0, 0), QPoint(511, 0), QPoint(0, 511), QPoint(511, 511), QPoint(256, 256)}) {
      EXPECT_EQ(redrawn.pixelColor(p).rgba(), source.pixelColor(0, 0).rgba()) << p.x() << "," << p.y();
    }
  }
}

TEST_F(LegacyRestoreImageTest, WithoutABitmapTheSecondDrawingStillGivesTheStretchedSquare) {
  const QImage source = decodeLikeTheRecovery(dir.path() / "wide.png");
  int asked = 0;
  const QImage redrawn = SystemIconService::rasterizeLegacyRestoreImage(source, [&](int wide, int high) {
    ++asked;
    EXPECT_EQ(wide, 512);
    EXPECT_EQ(high, 512);
    return std::optional<platform::BitmapContext>();
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(redrawn.format(), QImage::Format_ARGB32_Premultiplied);
  const nlohmann::json seen = probe(redrawn, "fallback", {"0,0", "256,256", "511,511"});
  EXPECT_EQ(seen["width"], 512);
  EXPECT_EQ(seen["height"], 512);
  EXPECT_EQ(seen["samples"]["0,0"], nlohmann::json({255, 0, 0, 255}));
  EXPECT_EQ(seen["samples"]["256,256"], nlohmann::json({0, 255, 0, 255}));
  EXPECT_EQ(seen["samples"]["511,511"], nlohmann::json({0, 0, 255, 255}));
}

TEST(BitmapContext, CopyReplacesCoveredPixelsAndSourceOverBlends) {
  EXPECT_FALSE(platform::BitmapContext::make(0, 4));
  auto bitmap = platform::BitmapContext::make(4, 4);
  ASSERT_TRUE(bitmap);
  QImage red(1, 1, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0, 255));
  QImage clear(1, 1, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  using platform::CompositingOperation;
  using platform::ImageInterpolation;
  bitmap->drawImage(red, QRectF(0, 0, 1, 1), QRectF(0, 0, 4, 4), CompositingOperation::copy, 1.0, ImageInterpolation::high);
  bitmap->drawImage(clear, QRectF(0, 0, 1, 1), QRectF(0, 0, 2, 4), CompositingOperation::sourceOver, 1.0,
                    ImageInterpolation::high);
  EXPECT_EQ(bitmap->image().pixelColor(0, 0).alpha(), 255);  // blending nothing over red leaves red
  bitmap->drawImage(clear, QRectF(0, 0, 1, 1), QRectF(0, 0, 2, 4), CompositingOperation::copy, 1.0,
                    ImageInterpolation::high);
  EXPECT_EQ(bitmap->image().pixelColor(0, 0).alpha(), 0);  // copying transparency clears
  EXPECT_EQ(bitmap->image().pixelColor(3, 3), QColor(255, 0, 0, 255));
}

}  // namespace
}  // namespace quillet::systemicons
