/*
 * Computes a window's colours from a scheme and the system's accent. palette_for picks fixed
 * values by scheme and sends two of them, the accent and the selection background, through
 * derive_color. That function takes lightness from the built-in colour and hue and chroma from the
 * accent, by way of to_oklab and from_oklab, which do their mixing on linear light. The results
 * depend on the arguments alone, so there is no state and no order of calls to keep.
 */
#include "windows/palette.h"

#include <algorithm>
#include <cmath>

namespace corvexia::gui {

namespace {

struct Lab {
  double l, a, b;
};

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double from_linear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// Alpha is dropped. For a grey the three cube roots are equal, and since the factors for a and for
// b each sum to almost zero, both come out near 0.
Lab to_oklab(Rgba c) {
  const double r = to_linear(c.r / 255.0), g = to_linear(c.g / 255.0), b = to_linear(c.b / 255.0);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return Lab{0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
             1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
             0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// A channel from 0..1 to 0..255: values whose fraction exceeds one half round up, others down.
uint8_t to_byte(double c) {
  double v = std::clamp(c, 0.0, 1.0) * 255.0;
  // 127.6 becomes 128.1 and the cast cuts it to 128; 127.5 gets nothing added and is cut to 127.
  if (v - std::floor(v) > 0.5) v += 0.5;
  return uint8_t(std::clamp(v, 0.0, 255.0));
}

Rgba from_oklab(Lab lab) {
  const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
  const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
  const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
  const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  // One colour's lightness with another's chroma may lie outside sRGB, so each channel is cut to
  // 0..1 on its own; the lightness can then drift from the one requested.
  return Rgba{to_byte(from_linear(std::clamp(r, 0.0, 1.0))), to_byte(from_linear(std::clamp(g, 0.0, 1.0))),
              to_byte(from_linear(std::clamp(b, 0.0, 1.0))), 255};
}

}  // namespace

Rgba derive_color(Rgba base, Rgba accent) {
  if (accent.a == 0) return base;
  const double lightness = std::clamp(to_oklab(base).l, 0.0, 1.0);
  const Lab tint = to_oklab(accent);
  const double chroma = std::max(0.0, std::sqrt(tint.a * tint.a + tint.b * tint.b));
  double hue = 0.0;
  // A grey accent leaves only rounding residue in a and b, whose angle means nothing, so the hue
  // stays 0.
  if (chroma >= 0.00001) {
    hue = std::fmod(std::atan2(tint.b, tint.a) * 180.0 / 3.1415927, 360.0);
    // atan2 gives -180 to 180 degrees, so -90 becomes 270.
    if (hue < 0) hue += 360.0;
  }
  const double radians = hue * 3.1415927 / 180.0;
  return from_oklab(Lab{lightness, chroma * std::cos(radians), chroma * std::sin(radians)});
}

Palette palette_for(ColorScheme scheme, Rgba system_accent) {
  const bool dark = scheme == ColorScheme::Dark;
  const Rgba foreground = dark ? rgb(0xffffff) : rgb(0x000000, 230);
  Palette p;
  p.accent = derive_color(dark ? kDarkAccentBase : kLightAccentBase, system_accent);
  p.accent_text = dark ? rgb(0x000000) : rgb(0xffffff);
  p.panel_background = dark ? rgb(0x2c2c2c) : rgb(0xf0f0f0);
  p.panel_text = foreground;
  p.background = dark ? rgb(0x1c1c1c) : rgb(0xfafafa);
  p.border = dark ? rgb(0xffffff, 20) : rgb(0x000000, 115);
  p.control_background = dark ? rgb(0xffffff, 15) : rgb(0xffffff, 179);
  p.control_text = foreground;
  p.foreground = foreground;
  p.selection_background = derive_color(kSelectionBase, system_accent);
  p.selection_text = dark ? rgb(0x000000) : rgb(0xffffff);
  p.control_border_top = rgb(0xffffff, 20);
  p.control_border_end = rgb(0x000000, dark ? 36 : 102);
  p.error_text = dark ? rgb(0xff99a4) : rgb(0xc42b1c);
  p.divider = dark ? rgb(0xffffff, 31) : rgb(0x000000, 26);
  p.dimmed_text = dark ? rgb(0xffffff, 166) : rgb(0x000000, 160);
  return p;
}

}  // namespace corvexia::gui
