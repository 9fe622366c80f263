#pragma once
// The application's fixed colour palette (sRGB) and colorFromHex. Each member is made once on first use and
// shared thereafter; main thread or any thread after first use.
#include <optional>
#include <string_view>

#include <QColor>

namespace quillet::ui {

// Hexadecimal colour text to an sRGB colour: every character that is not a letter or digit is dropped; the rest
// is read as one unsigned hexadecimal number (0 when it does not scan); 6 characters give RGB (alpha 255), 8 give
// ARGB, 3 give one digit per RGB channel times 17 (alpha 255), any other length opaque black. The colour's alpha
// is then multiplied by opacity.
QColor colorFromHex(std::string_view text, double opacity = 1.0);

struct KavroPalette {
  static const QColor& canvas();             // #FBFBFC
  static const QColor& contentBackground();  // #FBFBFC
  static const QColor& sidebarBackground();  // #F2F2F3
  static const QColor& well();               // #F5F5F6
  static const QColor& surface();            // #FFFFFF
  static const QColor& card();               // white
  static const QColor& onAccent();           // white
  static const QColor& hoverFill();          // #EAEAEC
  static const QColor& accentTint();         // #FF4F8B
  static const QColor& accentSoft();         // #FCE7F3
  static const QColor& accentRing();         // #FF4F8B at 0.36
  static const QColor& ink();                // #242428
  static const QColor& inkSecondary();       // #242428 at 0.58
  static const QColor& inkDisabled();        // #242428 at 0.38
  static const QColor& divider();            // #242428 at 0.1
  static const QColor& hairline();           // #242428 at 0.065
  static const QColor& success();            // #8FAF8B
  static const QColor& warning();            // #E5C07B
  static const QColor& destructiveTint();    // #D94C4C
  // The system colours the image placeholders use.
  static const QColor& systemOrange();
  static const QColor& systemRed();
  static const QColor& systemGray();
};

// A colour at a further opacity (its alpha multiplied).
QColor withOpacity(const QColor& color, double opacity);

}  // namespace quillet::ui
