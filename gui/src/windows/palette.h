// The colours of a window, computed without Qt so they can be checked as plain tables: the
// built-in colours of each scheme, and the accent tint that takes hue and chroma from the
// system's accent colour while keeping the built-in colour's lightness (in OKLab).
#pragma once

#include <cstdint>

namespace corvexia::gui {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

constexpr Rgba rgb(uint32_t rrggbb, uint8_t alpha = 255) {
  return Rgba{uint8_t(rrggbb >> 16), uint8_t(rrggbb >> 8), uint8_t(rrggbb), alpha};
}

// Returns `base` unchanged when `accent` has alpha 0 (no system accent). Otherwise an opaque
// colour with the OKLab lightness of `base` and the OKLab hue and chroma of `accent`; both
// alphas are otherwise ignored.
Rgba derive_color(Rgba base, Rgba accent);

enum class ColorScheme : uint8_t { Unknown = 0, Dark = 1, Light = 2 };

// Every colour the components and the style read. An unknown scheme takes the light values.
struct Palette {
  Rgba accent;
  Rgba accent_text;
  Rgba panel_background;
  Rgba panel_text;
  Rgba background;
  Rgba border;
  Rgba control_background;
  Rgba control_text;
  Rgba foreground;
  Rgba selection_background;
  Rgba selection_text;
  Rgba control_border_top;  // the push button's border gradient: this colour at 0.9067 ...
  Rgba control_border_end;  // ... and this one at 1.0, top to bottom
  Rgba error_text;
  Rgba divider;
  Rgba dimmed_text;  // secondary texts: speeds, the busy line, notes
  bool operator==(const Palette&) const = default;
};

inline constexpr Rgba kDarkAccentBase = rgb(0x60cdff);
inline constexpr Rgba kLightAccentBase = rgb(0x005fb8);
inline constexpr Rgba kSelectionBase = rgb(0x0078d4);

Palette palette_for(ColorScheme scheme, Rgba system_accent);

}  // namespace corvexia::gui
