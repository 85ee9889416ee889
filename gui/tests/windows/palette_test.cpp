/*
 * Checks the tint calculation, the two colour tables and the theme object that serves them. The
 * first tests give derive_color a base and an accent and compare the result with the base itself,
 * with a lightness measured here, or with fixed references. The palette test then pins both tables
 * and shows where an accent enters them. The theme tests drive a Theme through its setters and
 * through the application's palette, reading back colours and counting change signals. That
 * palette is shared by the whole process, so the test that replaces it must put it back.
 */
#include "windows/palette.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/core.h>

#include "windows/theme.h"

namespace corvexia::gui {
namespace {

// Used for failure messages and as the compared value itself, so a mismatch prints both colours
// readably.
std::string hex(Rgba c) { return fmt::format("#{:02x}{:02x}{:02x} alpha {}", c.r, c.g, c.b, c.a); }

// OKLab lightness of an sRGB colour, for checking that a tint keeps it.
double lightness(Rgba c) {
  // Undoes the sRGB transfer curve, which is linear near black: 0x80 is about 0.502 and decodes to
  // about 0.216.
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double r = lin(c.r / 255.0), g = lin(c.g / 255.0), b = lin(c.b / 255.0);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

TEST(DeriveColor, NoAccentGivesTheBaseExactly) {
  for (const Rgba base : {kDarkAccentBase, kLightAccentBase, kSelectionBase, rgb(0x123456, 7)}) {
    // Zero alpha alone marks a missing accent; the second value has red in it and must still be
    // ignored.
    for (const Rgba none : {Rgba{0, 0, 0, 0}, Rgba{255, 0, 0, 0}}) {
      EXPECT_EQ(derive_color(base, none), base) << hex(base);
    }
  }
}

TEST(DeriveColor, GreyAccentKeepsTheBaseLightnessAsAGrey) {
  for (const Rgba base : {kDarkAccentBase, kLightAccentBase, kSelectionBase}) {
    // The last grey has alpha 1, which is already enough to count as an accent.
    for (const Rgba grey : {rgb(0x808080), rgb(0xffffff), rgb(0x000000), rgb(0x3c3c3c, 1)}) {
      const Rgba out = derive_color(base, grey);
      EXPECT_EQ(out.r, out.g) << hex(base) << " " << hex(grey) << " -> " << hex(out);
      EXPECT_EQ(out.g, out.b) << hex(out);
      EXPECT_EQ(out.a, 255);
      // The tolerance covers rounding to whole channel values: near mid grey one step moves the
      // lightness by about 0.0033, so rounding costs about half of that.
      EXPECT_NEAR(lightness(out), lightness(base), 0.003) << hex(out);
    }
  }
}

// References computed separately in Python through the XYZ matrices of sRGB and OKLab's
// XYZ-based first matrix (a different route to the same space), rounded the same way.
TEST(DeriveColor, MatchesIndependentlyComputedTints) {
  struct Case {
    Rgba base, accent, expected;
  };
  const Case cases[] = {
      {kDarkAccentBase, rgb(0xe81123), rgb(0xff7169)},
      {kLightAccentBase, rgb(0x107c10, 40), rgb(0x027604)},
      {kSelectionBase, rgb(0x881798), rgb(0xab40bb)},
      {rgb(0x60cdff, 0), rgb(0xe81123), rgb(0xff7169)},  // the base's alpha is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(derive_color(c.base, c.accent)), hex(c.expected)) << hex(c.base) << " " << hex(c.accent);
  }
}

TEST(Palette, EachSchemeHasItsColours) {
  const Rgba none{0, 0, 0, 0};
  struct Case {
    ColorScheme scheme;
    Palette expected;
  };
  const Palette dark{.accent = rgb(0x60cdff),
                     .accent_text = rgb(0x000000),
                     .panel_background = rgb(0x2c2c2c),
                     .panel_text = rgb(0xffffff),
                     .background = rgb(0x1c1c1c),
                     .border = rgb(0xffffff, 20),
                     .control_background = rgb(0xffffff, 15),
                     .control_text = rgb(0xffffff),
                     .foreground = rgb(0xffffff),
                     .selection_background = rgb(0x0078d4),
                     .selection_text = rgb(0x000000),
                     .control_border_top = rgb(0xffffff, 20),
                     .control_border_end = rgb(0x000000, 36),
                     .error_text = rgb(0xff99a4),
                     .divider = rgb(0xffffff, 31),
                     .dimmed_text = rgb(0xffffff, 166)};
  const Palette light{.accent = rgb(0x005fb8),
                      .accent_text = rgb(0xffffff),
                      .panel_background = rgb(0xf0f0f0),
                      .panel_text = rgb(0x000000, 230),
                      .background = rgb(0xfafafa),
                      .border = rgb(0x000000, 115),
                      .control_background = rgb(0xffffff, 179),
                      .control_text = rgb(0x000000, 230),
                      .foreground = rgb(0x000000, 230),
                      .selection_background = rgb(0x0078d4),
                      .selection_text = rgb(0xffffff),
                      .control_border_top = rgb(0xffffff, 20),
                      .control_border_end = rgb(0x000000, 102),
                      .error_text = rgb(0xc42b1c),
                      .divider = rgb(0x000000, 26),
                      .dimmed_text = rgb(0x000000, 160)};
  // An unknown scheme shares the light table.
  const Case cases[] = {{ColorScheme::Dark, dark}, {ColorScheme::Light, light}, {ColorScheme::Unknown, light}};
  for (const Case& c : cases) {
    EXPECT_EQ(palette_for(c.scheme, none), c.expected) << int(c.scheme);
  }
  // A system accent tints the accent and the selection and nothing else.
  const Palette tinted = palette_for(ColorScheme::Dark, rgb(0xe81123));
  EXPECT_EQ(hex(tinted.accent), hex(rgb(0xff7169)));
  EXPECT_NE(tinted.selection_background, dark.selection_background);
  // Putting the two tinted fields back and comparing whole palettes checks the remaining fields
  // together, without naming them.
  Palette rest = tinted;
  rest.accent = dark.accent;
  rest.selection_background = dark.selection_background;
  EXPECT_EQ(rest, dark);
}

TEST(Theme, FollowsItsSchemeAndAccent) {
  Theme theme;
  QSignalSpy changed(&theme, &Theme::changed);
  theme.set_scheme(ColorScheme::Dark);
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.scheme(), 1);
  EXPECT_EQ(theme.accent(), QColor(0x60, 0xcd, 0xff));
  EXPECT_EQ(theme.foreground(), QColor(255, 255, 255));
  theme.set_scheme(ColorScheme::Unknown);
  EXPECT_FALSE(theme.dark());
  EXPECT_EQ(theme.accent(), QColor(0x00, 0x5f, 0xb8));
  EXPECT_EQ(theme.foreground(), QColor(0, 0, 0, 230));
  theme.set_system_accent(rgb(0xe81123));
  EXPECT_EQ(theme.colors(), palette_for(ColorScheme::Unknown, rgb(0xe81123)));
  // One signal for each real change: to dark, to unknown, and the new accent. Setting the same
  // scheme again below must add none.
  EXPECT_EQ(changed.count(), 3);
  theme.set_scheme(ColorScheme::Unknown);
  EXPECT_EQ(changed.count(), 3);
}

TEST(Theme, TakesTheSchemeFromThePlatformPalette) {
  // Offscreen Qt has a light window colour.
  EXPECT_EQ(Theme::platform_scheme(), ColorScheme::Light);
  EXPECT_EQ(Theme().scheme(), int(ColorScheme::Light));
}

TEST(Theme, FollowsAChangeOfThePlatformPalette) {
  const QPalette original = QGuiApplication::palette();
  // Never given a scheme, so it keeps tracking the platform. The other is set to the scheme it
  // already has, and that call alone must be enough to detach it.
  Theme following;
  Theme fixed;
  fixed.set_scheme(ColorScheme::Light);
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  QGuiApplication::setPalette(dark);
  // Runs pending events, so that a palette notification that was posted has arrived before the
  // checks.
  QCoreApplication::processEvents();
  EXPECT_TRUE(following.dark());
  EXPECT_EQ(following.background(), QColor(0x1c, 0x1c, 0x1c));
  EXPECT_FALSE(fixed.dark());
  // Restores the shared palette for later tests and also covers the way back to light. The checks
  // above are EXPECTs, so a failing one still gets here.
  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_FALSE(following.dark());
}

}  // namespace
}  // namespace corvexia::gui
