#pragma once
// The title-bar geometry the main window's top bar is laid out by, and the probe that measures it. The
// measurement is a pure function of the window's geometry; the probe keeps the last value it reported so that a
// resize which keeps the geometry reports nothing. Main thread only.
#include <functional>
#include <optional>

namespace quillet::ui {

// All fields in points. Equal when all three fields are equal.
struct WindowTitlebarMetrics {
  double height = 44;              // the title-bar band the window's content draws under
  double controlsBandHeight = 44;  // the band, from the top edge, in which the top bar's controls are centred
  double leadingInset = 73;        // where the top bar's controls may begin, from the window's left edge

  // The window's value until the first report arrives.
  static WindowTitlebarMetrics initial() { return {44, 44, 73}; }
  // The probe's answer when the geometry cannot be used.
  static WindowTitlebarMetrics fallback() { return {44, 44, 12}; }

  bool operator==(const WindowTitlebarMetrics&) const = default;
};

// A rectangle in window coordinates (y grows upward, origin at the bottom-left corner).
struct TitlebarRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double midY() const { return y + height / 2; }
  double maxX() const { return x + width; }
};

// What the probe reads of its window.
struct TitlebarGeometry {
  double contentHeight = 0;                   // H: height of the content view's frame
  double contentLayoutHeight = 0;             // L: height of the window's content layout rectangle
  std::optional<TitlebarRect> zoomButton;     // the standard zoom button in window coordinates, when there is one
  bool isFullScreen = false;                  // the window's style mask holds full screen
};

// The smallest band the controls are centred in.
inline constexpr double kMinimumControlsBand = 28;
// The gap between the zoom button's right edge and the first control.
inline constexpr double kControlsGapAfterZoomButton = 12;

// Rounds to the nearest whole number, halves away from zero.
double roundHalfAwayFromZero(double value);

// The measurement: the fallback without a zoom button, in full screen, or when the title bar (H − L) is below
// 28; otherwise height H − L, band twice the distance from the top to the button's centre (at least 28, at most
// H − L) and the inset 12 right of the button, each rounded.
WindowTitlebarMetrics measureWindowTitlebarMetrics(const TitlebarGeometry& geometry);

// The probe's reporting: each measurement that differs from the last reported value is stored and handed to
// onChange; an equal one changes nothing. lastReported survives re-wiring onChange.
class WindowTitlebarProbe final {
 public:
  std::function<void(const WindowTitlebarMetrics&)> onChange;

  // Measures geometry and reports it when it changed. Answers whether it reported.
  bool reportMetrics(const TitlebarGeometry& geometry);
  const std::optional<WindowTitlebarMetrics>& lastReported() const { return lastReported_; }

 private:
  std::optional<WindowTitlebarMetrics> lastReported_;
};

}  // namespace quillet::ui
