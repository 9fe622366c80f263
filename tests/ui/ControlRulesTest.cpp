// The palette and the shared controls' decisions, by tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QFile>

#include "ui/model/ControlRules.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/SystemSymbols.h"

namespace quillet::ui {
namespace {

// Alpha can come from two places: the first pair of an eight-digit string or the separate opacity
// argument. The closing checks tie the named palette colours back to this parser.
TEST(KavroPalette, ColorFromHexReadsSixEightAndThreeDigitFormsAndDefaultsToBlack) {
  struct Case {
    const char* text;
    double opacity;
    int r, g, b, a;
  };
  // Three digits are doubled, so "abc" reads as AA BB CC, or 170, 187, 204. Eight digits put alpha
  // first: 80FF0000 is red at alpha 128. Opacity 0.5 gives 127.5, stored as 128. Spaces and dashes
  // are dropped before digits are counted, while a wrong length or non-hex letters yield opaque
  // black.
  const Case cases[] = {
      {"#FF4F8B", 1, 255, 79, 139, 255}, {"abc", 1, 170, 187, 204, 255},   {"80FF0000", 1, 255, 0, 0, 128},
      {"12345", 1, 0, 0, 0, 255},        {"", 1, 0, 0, 0, 255},            {"#242428", 0.5, 36, 36, 40, 128},
      {"#zzzzzz", 1, 0, 0, 0, 255},      {"# F-F 4 F 8 B", 1, 255, 79, 139, 255},
  };
  for (const Case& c : cases) {
    const QColor color = colorFromHex(c.text, c.opacity);
    EXPECT_EQ(color.red(), c.r) << c.text;
    EXPECT_EQ(color.green(), c.g) << c.text;
    EXPECT_EQ(color.blue(), c.b) << c.text;
    EXPECT_EQ(color.alpha(), c.a) << c.text;
  }
  EXPECT_EQ(KavroPalette::accentRing().alphaF(), colorFromHex("#FF4F8B", 0.36).alphaF());
  // rgb() leaves out alpha, so the two inks must share their red, green and blue but may differ in
  // opacity.
  EXPECT_EQ(KavroPalette::inkSecondary().rgb(), KavroPalette::ink().rgb());
  // The tolerance leaves room for alpha rounded to 8 bits: 0.065 * 255 is 16.6, and 17/255 is
  // about 0.0667.
  EXPECT_NEAR(KavroPalette::hairline().alphaF(), 0.065, 0.002);
}

TEST(KavroIconButton, SymbolColourAndHoverFillFollowToneHoverAndDisabling) {
  using Tone = KavroIconButtonTone;
  struct Case {
    Tone tone;
    bool disabled, hovering;
    QColor expected;
    bool fill;
  };
  // Disabled wins over tone and hover, and also suppresses the fill. When enabled, accent keeps
  // its tint at rest, whereas destructive looks like standard until hovered.
  const Case cases[] = {
      {Tone::standard, true, true, KavroPalette::inkDisabled(), false},
      {Tone::accent, true, false, KavroPalette::inkDisabled(), false},
      {Tone::destructive, true, true, KavroPalette::inkDisabled(), false},
      {Tone::accent, false, false, KavroPalette::accentTint(), false},
      {Tone::accent, false, true, KavroPalette::accentTint(), true},
      {Tone::destructive, false, true, KavroPalette::destructiveTint(), true},
      {Tone::destructive, false, false, KavroPalette::inkSecondary(), false},
      {Tone::standard, false, true, KavroPalette::ink(), true},
      {Tone::standard, false, false, KavroPalette::inkSecondary(), false},
  };
  for (const Case& c : cases) {
    const IconButtonLook look = iconButtonLook(c.tone, c.disabled, c.hovering);
    EXPECT_EQ(look.symbol, c.expected) << int(c.tone) << c.disabled << c.hovering;
    EXPECT_EQ(look.showsHoverFill, c.fill) << int(c.tone) << c.disabled << c.hovering;
  }
}

// A favourite is visible whatever else is set; otherwise the button needs container hover or
// focus, and must not be busy. Enabling depends on busy and disabled alone, so the first row is
// hidden yet enabled.
TEST(LibraryFavoriteButton, VisibilityOpacityAndEnablingFollowTheRule) {
  struct Case {
    FavoriteButtonState state;
    bool visible;
    double opacity;
    bool enabled;
  };
  // {isFavorite, isContainerHovering, isBusy, isDisabled, isHovering, isFocused}
  const Case cases[] = {
      {{false, false, false, false, false, false}, false, 0, true},
      {{true, false, false, false, false, false}, true, 1, true},
      {{true, false, true, false, false, false}, true, 1, false},     // a favourite stays visible while busy
      {{false, true, true, false, false, false}, false, 0, false},    // hidden while busy even when hovered
      {{false, true, false, false, false, false}, true, 1, true},
      {{false, false, false, false, false, true}, true, 1, true},     // focus alone shows it
      {{false, true, false, true, false, false}, true, 0.45, false},  // disabled and visible
      {{true, false, false, true, false, false}, true, 0.45, false},
      {{false, false, true, false, false, true}, false, 0, false},
  };
  for (const Case& c : cases) {
    const FavoriteButtonLook look = favoriteButtonLook(c.state);
    // The pointer difference prints the row index. It relies on c being a reference into the
    // array; a copy would have an unrelated address.
    EXPECT_EQ(look.isVisible, c.visible) << &c - cases;
    // This compares doubles exactly, so 0.45 has to come back as that very value.
    EXPECT_EQ(look.opacity, c.opacity) << &c - cases;
    EXPECT_EQ(look.isEnabled, c.enabled) << &c - cases;
  }
  const FavoriteButtonLook focused = favoriteButtonLook({false, false, false, false, false, true});
  EXPECT_EQ(focused.border, KavroPalette::accentRing());
  EXPECT_EQ(focused.background, KavroPalette::hoverFill());
  EXPECT_EQ(focused.symbolColor, KavroPalette::accentTint());
  // Only the container is hovered here, not the button itself, so it shows with its resting
  // colours.
  const FavoriteButtonLook resting = favoriteButtonLook({false, true, false, false, false, false});
  EXPECT_STREQ(resting.symbol, "heart");
  EXPECT_EQ(resting.symbolColor, KavroPalette::inkSecondary());
  EXPECT_EQ(resting.border, KavroPalette::hairline());
  EXPECT_STREQ(resting.accessibilityValue, "Not favorite");
  const FavoriteButtonLook hovered = favoriteButtonLook({true, true, false, false, true, false});
  EXPECT_STREQ(hovered.symbol, "heart.fill");
  EXPECT_EQ(hovered.border, KavroPalette::divider());
  EXPECT_STREQ(hovered.accessibilityValue, "Favorite");
}

// The observer compares with the last delivered value, not the initial one, so going back to "A"
// counts as a change.
TEST(CompatibleOnChange, StaysSilentForTheInitialValueAndReportsEachChangeOnce) {
  // Declared before the observer because the callback holds a reference to it.
  std::vector<std::pair<std::string, std::string>> calls;
  ChangeObserver<std::string> observer("A", [&](const std::string& old, const std::string& now) {
    calls.emplace_back(old, now);
  });
  EXPECT_FALSE(observer.deliver("A"));
  EXPECT_TRUE(observer.deliver("B"));
  EXPECT_FALSE(observer.deliver("B"));
  EXPECT_TRUE(observer.deliver("A"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"A", "B"}, {"B", "A"}}));
  EXPECT_EQ(sidebarToggleHelp("Folders", true), "Collapse Folders");
  EXPECT_EQ(sidebarToggleHelp("Folders", false), "Expand Folders");
}

TEST(SystemSymbols, EveryNameHasItsOwnDrawableResource) {
  for (const std::string& name : systemSymbolNames()) {
    const auto resource = systemSymbolResource(name);
    // ASSERT rather than EXPECT, since the next check dereferences the optional; a failure ends
    // the whole test, leaving later names unchecked.
    ASSERT_TRUE(resource) << name;
    EXPECT_TRUE(QFile::exists(QString::fromStdString(*resource))) << name;
    const QImage image = renderSystemSymbol(name, 24, QColor(255, 0, 0));
    ASSERT_FALSE(image.isNull()) << name;
    // Counts pixels that are more than half opaque and carry the requested red, so a blank or
    // untinted rendering fails. More than 10 of the 576 must qualify.
    int inked = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) inked += qAlpha(image.pixel(x, y)) > 128 && qRed(image.pixel(x, y)) == 255;
    EXPECT_GT(inked, 10) << name;
  }
  // An unknown name gives an empty optional and a null image, not a substitute icon.
  EXPECT_FALSE(systemSymbolResource("apple.logo"));
  EXPECT_TRUE(renderSystemSymbol("apple.logo", 24, Qt::black).isNull());
}

}  // namespace
}  // namespace quillet::ui
