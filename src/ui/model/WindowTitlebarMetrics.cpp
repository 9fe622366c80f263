/*
 * Derives the top bar's layout values from a window's geometry and passes them on through a
 * callback. Values are compared after rounding, so changes that round away stay silent.
 */
#include "ui/model/WindowTitlebarMetrics.h"

#include <algorithm>
#include <cmath>

namespace quillet::ui {

double roundHalfAwayFromZero(double value) { return std::round(value); }

WindowTitlebarMetrics measureWindowTitlebarMetrics(const TitlebarGeometry& geometry) {
  const WindowTitlebarMetrics fallback = WindowTitlebarMetrics::fallback();
  const double titlebarHeight = geometry.contentHeight - geometry.contentLayoutHeight;
  // The negated comparison also sends a NaN height to the fallback.
  if (!geometry.zoomButton || geometry.isFullScreen || !(titlebarHeight >= kMinimumControlsBand)) return fallback;
  const TitlebarRect& button = *geometry.zoomButton;
  // Window coordinates grow upward: the distance from the top edge down to the button's centre.
  const double centreFromTop = geometry.contentHeight - button.midY();
  // With content height 800, layout height 748 and a button centred at 774, the centre is 26 down
  // and the band is 52.
  double band = 2 * centreFromTop;
  if (band < kMinimumControlsBand) band = kMinimumControlsBand;
  band = std::min(band, titlebarHeight);
  return {roundHalfAwayFromZero(titlebarHeight), roundHalfAwayFromZero(band),
          roundHalfAwayFromZero(button.maxX() + kControlsGapAfterZoomButton)};
}

bool WindowTitlebarProbe::reportMetrics(const TitlebarGeometry& geometry) {
  const WindowTitlebarMetrics result = measureWindowTitlebarMetrics(geometry);
  if (lastReported_ && *lastReported_ == result) return false;
  // Stored before the callback, so a nested report of the same geometry from onChange returns
  // false.
  lastReported_ = result;
  if (onChange) onChange(result);
  return true;
}

}  // namespace quillet::ui
