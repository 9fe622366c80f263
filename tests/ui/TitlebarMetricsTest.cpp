// The title-bar measurement by a table of geometries, and the probe's report-on-change.
#include <gtest/gtest.h>

#include <vector>

#include "ui/model/WindowTitlebarMetrics.h"

namespace quillet::ui {
namespace {

// A zoom button 14 points high whose centre lies centreFromTop below the top of a content view H high, and whose
// right edge is at rightEdge.
TitlebarRect buttonAt(double contentHeight, double centreFromTop, double rightEdge) {
  const double height = 14;
  const double midY = contentHeight - centreFromTop;
  return {rightEdge - 14, midY - height / 2, 14, height};
}

TEST(WindowTitlebarMetrics, MeasurementFollowsTheGeometryWithItsFallbacksAndRounding) {
  struct Case {
    const char* name;
    TitlebarGeometry geometry;
    WindowTitlebarMetrics expected;
  };
  const std::vector<Case> cases = {
      {"typical", {720, 668, buttonAt(720, 18, 68.4), false}, {52, 36, 80}},
      {"band cut to the title bar", {700, 670, buttonAt(700, 20, 60), false}, {30, 30, 72}},
      {"band raised to its minimum", {720, 668, buttonAt(720, 10, 60), false}, {52, 28, 72}},
      {"title bar just under 28", {720, 692.1, buttonAt(720, 10, 60), false}, WindowTitlebarMetrics::fallback()},
      {"title bar exactly 28", {720, 692, buttonAt(720, 10, 60), false}, {28, 28, 72}},
      {"full screen", {720, 668, buttonAt(720, 18, 68.4), true}, WindowTitlebarMetrics::fallback()},
      {"no zoom button", {720, 668, std::nullopt, false}, WindowTitlebarMetrics::fallback()},
      {"inset half rounds away from zero", {720, 668, buttonAt(720, 18, 68.5), false}, {52, 36, 81}},
      {"band half rounds away from zero", {720, 668, buttonAt(720, 18.25, 60), false}, {52, 37, 72}},
      {"fractional title bar rounds", {720.5, 668, buttonAt(720.5, 18, 60), false}, {53, 36, 72}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measureWindowTitlebarMetrics(c.geometry), c.expected) << c.name;
  }
  EXPECT_EQ(roundHalfAwayFromZero(-2.5), -3);
  EXPECT_EQ(roundHalfAwayFromZero(80.5), 81);
  EXPECT_EQ(roundHalfAwayFromZero(80.49), 80);
}

TEST(WindowTitlebarMetrics, TheWindowStartsAt73AndTheProbeFallsBackTo12) {
  EXPECT_EQ(WindowTitlebarMetrics{}, (WindowTitlebarMetrics{44, 44, 73}));
  EXPECT_EQ(WindowTitlebarMetrics::initial(), (WindowTitlebarMetrics{44, 44, 73}));
  EXPECT_EQ(WindowTitlebarMetrics::fallback(), (WindowTitlebarMetrics{44, 44, 12}));
}

TEST(WindowTitlebarProbe, ReportsOnlyChangesAndKeepsTheLastValueAcrossRewiring) {
  WindowTitlebarProbe probe;
  std::vector<WindowTitlebarMetrics> reports;
  probe.onChange = [&](const WindowTitlebarMetrics& metrics) { reports.push_back(metrics); };
  const TitlebarGeometry typical{720, 668, buttonAt(720, 18, 68.4), false};
  EXPECT_TRUE(probe.reportMetrics(typical));
  EXPECT_FALSE(probe.reportMetrics(typical));
  // A resize that keeps the title-bar geometry: taller window, same band and button position from the top.
  EXPECT_FALSE(probe.reportMetrics({900, 848, buttonAt(900, 18, 68.4), false}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (WindowTitlebarMetrics{52, 36, 80}));

  // Re-wired to a new binding: the same geometry is still not reported again; a change reaches the new one.
  std::vector<WindowTitlebarMetrics> rewired;
  probe.onChange = [&](const WindowTitlebarMetrics& metrics) { rewired.push_back(metrics); };
  EXPECT_FALSE(probe.reportMetrics(typical));
  EXPECT_TRUE(probe.reportMetrics({720, 668, std::nullopt, false}));
  EXPECT_EQ(rewired, (std::vector<WindowTitlebarMetrics>{WindowTitlebarMetrics::fallback()}));
  EXPECT_EQ(reports.size(), 1u);

  // Without a closure the value is still stored.
  probe.onChange = nullptr;
  EXPECT_TRUE(probe.reportMetrics(typical));
  EXPECT_EQ(probe.lastReported(), (WindowTitlebarMetrics{52, 36, 80}));
}

}  // namespace
}  // namespace quillet::ui
