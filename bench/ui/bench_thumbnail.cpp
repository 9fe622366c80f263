// The two image workers beside their floor, measured interleaved in the same iteration: the floor is a plain
// QImageReader decode of the very same file bytes (already in memory and touched), the unavoidable part of
// either operation.
//  - BM_ThumbnailAt512: ThumbnailImageDecoder::decodeThumbnail of a --source=4096 (the default) square PNG at 512
//    pixels
//    (header check, decode, scale to 512, orientation).
//  - BM_FileIconRender64At2: FileIconRenderer::renderPNG of a file whose custom icon is a --icon=512,1024 square
//    PNG (the defaults), at 64
//    points and scale 2 (workspace read with its checks, decode, draw into 128 x 128, PNG encode). Its floor
//    is the render's unavoidable part: the same bytes decoded, drawn smoothly into 128 x 128 and encoded as PNG.
// Reported: the operation's time per iteration, "floorMs" (the floor's median), "ratio" (the medians' quotient) and
// the floor's sync latency, printed again at the end.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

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
void interleaved(benchmark::State& state, const std::string& name, std::int64_t size, Operation operation,
                 Floor floor) {
  bench::Interleaving pair(name, size);
  for (auto _ : state) {
    state.SetIterationTime(pair.operation(operation));
    pair.floor(floor);
  }
  pair.report(state);
}

void BM_ThumbnailAt512(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const platform::Bytes source = encodedPNG(side);
  const ui::ThumbnailImageDecoder decoder;
  benchmark::DoNotOptimize(plainDecode(source));  // touch the bytes and warm the decoder
  interleaved(
      state, "thumbnail at 512 of a square PNG (side)", side,
      [&] {
        auto thumbnail = decoder.decodeThumbnail(source, 512);
        if (!thumbnail || thumbnail->cgImage.width() != 512) state.SkipWithError("no 512-pixel thumbnail");
        benchmark::DoNotOptimize(thumbnail);
      },
      [&] { benchmark::DoNotOptimize(plainDecode(source)); });
  state.SetLabel(std::to_string(side) + "x" + std::to_string(side) + " PNG, " + std::to_string(source.size() / 1024) +
                 " KiB");
}

void BM_FileIconRender64At2(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/quillet-bench-ui-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const platform::Paths paths(root / "system", root / "Library");
  std::filesystem::create_directories(root / "Library");
  const std::filesystem::path file = root / "document.txt";
  std::ofstream(file) << "text";
  const platform::Bytes icon = encodedPNG(side);
  platform::Workspace workspace(paths);
  if (!workspace.setIconPNG(icon, file.string())) {
    state.SkipWithError("the custom icon could not be stored");
    return;
  }
  const ui::FileIconRenderer renderer(ui::FileIconRenderer::workspaceIconSource(paths));
  benchmark::DoNotOptimize(plainDecode(icon));
  interleaved(
      state, "file icon render at 64 points x 2 (icon side)", side,
      [&] {
        auto png = renderer.renderPNG(file.string(), 64, 2);
        if (!png) state.SkipWithError("rendering failed");
        benchmark::DoNotOptimize(png);
      },
      [&] { benchmark::DoNotOptimize(decodeDrawEncode(icon, 128)); });
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const auto sources = bench::takeSizes(argc, argv, "source", {4096});
  const auto icons = bench::takeSizes(argc, argv, "icon", {512, 1024});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sources)
      benchmark::RegisterBenchmark("BM_ThumbnailAt512", BM_ThumbnailAt512)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
    for (const auto n : icons)
      benchmark::RegisterBenchmark("BM_FileIconRender64At2", BM_FileIconRender64At2)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
  });
}
