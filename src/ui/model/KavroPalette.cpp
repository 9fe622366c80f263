/*
 * Turns hexadecimal colour text into QColor values and holds the palette built from it.
 * colorFromHex filters the text, scans it into one integer and lets the count of kept characters
 * choose how that integer splits into channels. The palette accessors, all stamped from one macro,
 * run their expression on the first call and hand out the same stored object afterwards.
 */
#include "ui/model/KavroPalette.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace quillet::ui {

QColor colorFromHex(std::string_view text, double opacity) {
  std::string digits;
  for (const char c : text) {
    // Dropping "#" here matters because the length of digits picks the format below. Letters
    // beyond F are kept and still count: "#12G" has length 3 but scans as 0x12, giving 0, 17, 34.
    if (std::isalnum(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // One unsigned hexadecimal number; a text that does not scan (or overflows) reads as 0.
  std::uint64_t value = 0;
  bool scans = !digits.empty();
  for (const char c : digits) {
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                       : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                       : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                   : -1;
    if (nibble < 0) break;  // scanning stops at the first non-hex digit
    // Another shift by four bits would push the top digit out of 64 bits, which takes at least 17
    // digits.
    if (value > (UINT64_MAX >> 4)) {
      scans = false;
      break;
    }
    value = (value << 4) | static_cast<std::uint64_t>(nibble);
  }
  if (!scans) value = 0;
  std::uint64_t a = 255, r = 0, g = 0, b = 0;
  switch (digits.size()) {
    case 3:
      // Times 17 repeats the digit: "F80" gives 0xF, 0x8, 0x0, so 255, 136, 0.
      r = ((value >> 8) & 0xF) * 17;
      g = ((value >> 4) & 0xF) * 17;
      b = (value & 0xF) * 17;
      break;
    case 6:
      r = (value >> 16) & 0xFF;
      g = (value >> 8) & 0xFF;
      b = value & 0xFF;
      break;
    case 8:
      a = (value >> 24) & 0xFF;
      r = (value >> 16) & 0xFF;
      g = (value >> 8) & 0xFF;
      b = value & 0xFF;
      break;
    default:
      break;
  }
  // The opacity scales the text's own alpha: "80FF4F8B" at 0.5 has a = 128 and ends near 0.25.
  QColor color = QColor::fromRgbF(static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                                  static_cast<float>(b / 255.0), static_cast<float>(a / 255.0 * opacity));
  return color;
}

// Works on a copy, so a shared palette colour passed in stays unchanged.
QColor withOpacity(const QColor& color, double opacity) {
  QColor result = color;
  result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return result;
}

// The function-local static is initialised once even when threads race to the first call. Commas
// inside an expression's parentheses do not split the macro argument, so colorFromHex with an
// opacity can be passed as it is.
#define QUILLET_PALETTE_COLOR(member, expression) \
  const QColor& KavroPalette::member() {          \
    static const QColor value = expression;       \
    return value;                                 \
  }

QUILLET_PALETTE_COLOR(canvas, colorFromHex("#FBFBFC"))
QUILLET_PALETTE_COLOR(contentBackground, colorFromHex("#FBFBFC"))
QUILLET_PALETTE_COLOR(sidebarBackground, colorFromHex("#F2F2F3"))
QUILLET_PALETTE_COLOR(well, colorFromHex("#F5F5F6"))
QUILLET_PALETTE_COLOR(surface, colorFromHex("#FFFFFF"))
QUILLET_PALETTE_COLOR(card, QColor(Qt::white))
QUILLET_PALETTE_COLOR(onAccent, QColor(Qt::white))
QUILLET_PALETTE_COLOR(hoverFill, colorFromHex("#EAEAEC"))
QUILLET_PALETTE_COLOR(accentTint, colorFromHex("#FF4F8B"))
QUILLET_PALETTE_COLOR(accentSoft, colorFromHex("#FCE7F3"))
QUILLET_PALETTE_COLOR(accentRing, colorFromHex("#FF4F8B", 0.36))
QUILLET_PALETTE_COLOR(ink, colorFromHex("#242428"))
QUILLET_PALETTE_COLOR(inkSecondary, colorFromHex("#242428", 0.58))
QUILLET_PALETTE_COLOR(inkDisabled, colorFromHex("#242428", 0.38))
QUILLET_PALETTE_COLOR(divider, colorFromHex("#242428", 0.1))
QUILLET_PALETTE_COLOR(hairline, colorFromHex("#242428", 0.065))
QUILLET_PALETTE_COLOR(success, colorFromHex("#8FAF8B"))
QUILLET_PALETTE_COLOR(warning, colorFromHex("#E5C07B"))
QUILLET_PALETTE_COLOR(destructiveTint, colorFromHex("#D94C4C"))
// The light-appearance system colours.
QUILLET_PALETTE_COLOR(systemOrange, QColor(255, 149, 0))
QUILLET_PALETTE_COLOR(systemRed, QColor(255, 59, 48))
QUILLET_PALETTE_COLOR(systemGray, QColor(142, 142, 147))

#undef QUILLET_PALETTE_COLOR

}  // namespace quillet::ui
