// The two image workers beside their floor, measured interleaved in the same iteration: the floor is a plain
// QImageReader decode of the very same file bytes (already in memory and touched), the unavoidable part of
// either operation.
//  - BM_Thumbnail4096At512: ThumbnailImageDecoder::decodeThumbnail of a 4,096 x 4,096 PNG at 512 pixels
//    (header check, decode, scale to 512, orientation).
//  - BM_FileIconRender64At2: FileIconRenderer::renderPNG of a file whose custom icon is a 512 x 512 PNG, at 64
//    points and scale 2 (workspace read with its checks, decode, draw into 128 x 128, PNG encode). Its floor
//    is the render's unavoidable part: the same bytes decoded, drawn smoothly into 128 x 128 and encoded as PNG.
// Reported: the operation's time per iteration, "floorMs" (the floor's mean) and "ratio" (operation / floor).
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/qt/Workspace.h"
#include "ui/model/ImageProvider.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

platform::Bytes encodedPNG(int side) {
  QImage image(side, side, QImage::Format_ARGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, side, side);
  gradient.setColorAt(0, QColor(40, 90, 200));
  gradient.setColorAt(1, QColor(240, 120, 60));
  painter.fillRect(image.rect(), gradient);
  painter.setPen(QPen(Qt::white, side / 64.0));
  for (int i = 0; i < 16; ++i) painter.drawEllipse(QPointF(side / 2.0, side / 2.0), side * i / 34.0, side * i / 40.0);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

// The thumbnail's floor: decode the bytes at full size, nothing else.
QImage plainDecode(const platform::Bytes& bytes) {
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return reader.read();
}

// The renderer's floor: decode, draw into a side x side canvas, encode as PNG.
QByteArray decodeDrawEncode(const platform::Bytes& bytes, int side) {
  const QImage decoded = plainDecode(bytes);
  QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(QRect(0, 0, side, side), decoded);
  painter.end();
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  canvas.save(&buffer, "PNG");
  return encoded;
}

// Runs operation and floor in turn each iteration; the operation's time is the iteration's time.
template <class Operation, class Floor>
void interleaved(benchmark::State& state, Operation operation, Floor floor) {
  double operationTotal = 0, floorTotal = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    operation();
    const auto middle = Clock::now();
    floor();
    const auto end = Clock::now();
    const double operationSeconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(operationSeconds);
    operationTotal += operationSeconds;
    floorTotal += std::chrono::duration<double>(end - middle).count();
    ++rounds;
  }
  if (rounds > 0 && floorTotal > 0) {
    state.counters["floorMs"] = 1000.0 * floorTotal / static_cast<double>(rounds);
    state.counters["ratio"] = operationTotal / floorTotal;
  }
}

void BM_Thumbnail4096At512(benchmark::State& state) {
  static const platform::Bytes source = encodedPNG(4096);
  const ui::ThumbnailImageDecoder decoder;
  benchmark::DoNotOptimize(plainDecode(source));  // touch the bytes and warm the decoder
  interleaved(
      state,
      [&] {
        auto thumbnail = decoder.decodeThumbnail(source, 512);
        if (!thumbnail || thumbnail->cgImage.width() != 512) state.SkipWithError("no 512-pixel thumbnail");
        benchmark::DoNotOptimize(thumbnail);
      },
      [&] { benchmark::DoNotOptimize(plainDecode(source)); });
  state.SetLabel("4096x4096 PNG, " + std::to_string(source.size() / 1024) + " KiB");
}

void BM_FileIconRender64At2(benchmark::State& state) {
  char pattern[] = "/tmp/quillet-bench-ui-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const platform::Paths paths(root / "system", root / "Library");
  std::filesystem::create_directories(root / "Library");
  const std::filesystem::path file = root / "document.txt";
  std::ofstream(file) << "text";
  const platform::Bytes icon = encodedPNG(512);
  platform::Workspace workspace(paths);
  if (!workspace.setIconPNG(icon, file.string())) {
    state.SkipWithError("the custom icon could not be stored");
    return;
  }
  const ui::FileIconRenderer renderer(ui::FileIconRenderer::workspaceIconSource(paths));
  benchmark::DoNotOptimize(plainDecode(icon));
  interleaved(
      state,
      [&] {
        auto png = renderer.renderPNG(file.string(), 64, 2);
        if (!png) state.SkipWithError("rendering failed");
        benchmark::DoNotOptimize(png);
      },
      [&] { benchmark::DoNotOptimize(decodeDrawEncode(icon, 128)); });
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_Thumbnail4096At512)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_FileIconRender64At2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
