/*
 * Turns a symbol name into a tinted image. The name table guards the way in: systemSymbolResource
 * builds a path only for a listed name, and renderSystemSymbol draws that SVG, then replaces its
 * colours with the tint.
 */
#include "ui/model/SystemSymbols.h"

#include <algorithm>

#include <QPainter>
#include <QSvgRenderer>

namespace quillet::ui {

const std::vector<std::string>& systemSymbolNames() {
  static const std::vector<std::string> names = {
      "arrow.clockwise", "arrow.counterclockwise", "arrow.down.circle.fill", "arrow.uturn.backward",
      "arrow.uturn.backward.circle", "checkmark.circle.fill", "chevron.left", "chevron.right", "clock", "doc.fill",
      "exclamationmark.circle", "exclamationmark.circle.fill", "exclamationmark.triangle",
      "exclamationmark.triangle.fill", "folder.badge.plus", "gearshape", "heart", "heart.fill", "lock.fill",
      "magnifyingglass", "minus.circle", "paintbrush.fill", "photo", "plus", "questionmark.square",
      "square.stack.3d.up", "square.stack.3d.up.slash", "xmark", "xmark.circle", "xmark.circle.fill",
      // The folder sidebar's rows.
      "desktopcomputer", "doc.text.fill", "folder.fill", "house.fill", "square.grid.2x2.fill",
      // The main window's icon library switch.
      "sidebar.right",
      // The folder browser's states.
      "folder", "questionmark.folder"};
  return names;
}

// The match is exact and case-sensitive; a new symbol needs an entry in the table as well as its
// SVG.
std::optional<std::string> systemSymbolResource(std::string_view name) {
  const auto& names = systemSymbolNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  return ":/symbols/" + std::string(name) + ".svg";
}

QImage renderSystemSymbol(std::string_view name, int pixelSize, const QColor& color) {
  const std::optional<std::string> resource = systemSymbolResource(name);
  if (!resource || pixelSize < 1) return {};
  QSvgRenderer renderer(QString::fromStdString(*resource));
  if (!renderer.isValid()) return {};
  QImage drawn(pixelSize, pixelSize, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels, and the drawing does not cover them all.
  drawn.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixels are read below.
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(&painter, QRectF(0, 0, pixelSize, pixelSize));
  }
  // Black is ink, white marks inside a filled symbol are holes: the ink's coverage becomes the tint's alpha.
  QImage tinted(pixelSize, pixelSize, QImage::Format_ARGB32);
  // rgb() drops the tint's own alpha, so the coverage is multiplied by alphaF() instead.
  const QRgb rgb = color.rgb();
  for (int y = 0; y < pixelSize; ++y) {
    const QRgb* in = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
    QRgb* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
    for (int x = 0; x < pixelSize; ++x) {
      // With an opaque tint, solid black gives 1.0 * (1 - 0) = 1, alpha 255; solid white gives 0,
      // a hole; opaque grey 51 has lightness 0.2, so coverage 0.8 and alpha 204. Adding 0.5 rounds
      // to the nearest integer.
      const double alpha = qAlpha(in[x]) / 255.0;
      const double lightness = alpha > 0 ? qGray(in[x]) / 255.0 : 0.0;
      const double coverage = alpha * (1.0 - lightness) * color.alphaF();
      out[x] = qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), static_cast<int>(coverage * 255.0 + 0.5));
    }
  }
  return tinted;
}

}  // namespace quillet::ui
