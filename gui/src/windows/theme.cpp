/*
 * Keeps one window's colours in step with the platform and feeds them to its controls. A new
 * scheme or accent is stored, the whole palette is computed again and changed() is emitted, on
 * which QML bindings and follow_theme() read the colours afresh. The scheme comes from the
 * brightness of the application's window colour until set_scheme() fixes one. palette() maps the
 * colours to Qt's roles, and apply_palette() copies those by name into the window's palette
 * object.
 */
#include "windows/theme.h"

#include <QGuiApplication>
#include <QEvent>
#include <QPalette>
#include <QQuickWindow>

namespace corvexia::gui {

Theme::Theme(QObject* parent) : QObject(parent), scheme_(platform_scheme()) {
  // Qt sends the palette change to the application object, so the filter is installed there.
  // Without an application the colours are still computed, for the unknown scheme.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
  recompute();
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application also sees events meant for other objects, hence the test of
  // `watched`. Only a change of scheme leads to new colours, as nothing else is taken from the
  // platform palette.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange &&
      !scheme_fixed_) {
    const ColorScheme scheme = platform_scheme();
    if (scheme != scheme_) {
      scheme_ = scheme;
      recompute();
    }
  }
  return QObject::eventFilter(watched, event);
}

ColorScheme Theme::platform_scheme() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return ColorScheme::Unknown;
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  // HSL lightness is the middle between the largest and the smallest channel: #202020 gives about
  // 0.13 and is dark, #efefef about 0.94 and is light. Exactly 0.5 counts as light.
  return window.lightnessF() < 0.5 ? ColorScheme::Dark : ColorScheme::Light;
}

void Theme::set_scheme(ColorScheme scheme) {
  // Set before the early return, so that choosing the scheme already in use still stops the
  // platform from changing it.
  scheme_fixed_ = true;
  if (scheme == scheme_) return;
  scheme_ = scheme;
  recompute();
}

void Theme::set_system_accent(Rgba accent) {
  if (accent == system_accent_) return;
  system_accent_ = accent;
  recompute();
}

QPalette Theme::palette() const {
  QPalette p;
  // Both groups get the same colours, so the controls look the same when the window loses focus.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, background());
    p.setColor(group, QPalette::WindowText, foreground());
    p.setColor(group, QPalette::Base, panelBackground());
    p.setColor(group, QPalette::AlternateBase, panelBackground());
    p.setColor(group, QPalette::Text, foreground());
    p.setColor(group, QPalette::Button, panelBackground());
    p.setColor(group, QPalette::ButtonText, controlText());
    p.setColor(group, QPalette::Highlight, accent());
    p.setColor(group, QPalette::HighlightedText, accentText());
    p.setColor(group, QPalette::PlaceholderText, border());
    p.setColor(group, QPalette::Mid, border());
    p.setColor(group, QPalette::ToolTipBase, panelBackground());
    p.setColor(group, QPalette::ToolTipText, panelText());
  }
  // The shades Qt's own dialogs paint with (the file dialog's path bar is `light` under its
  // text, its separators `dark`), in the window's scheme so that text keeps its contrast.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Light, dark() ? QColor(0x3c, 0x3c, 0x3c) : QColor(0xff, 0xff, 0xff));
    p.setColor(group, QPalette::Midlight, dark() ? QColor(0x33, 0x33, 0x33) : QColor(0xe3, 0xe3, 0xe3));
    p.setColor(group, QPalette::Dark, dark() ? QColor(0xa0, 0xa0, 0xa0) : QColor(0x76, 0x76, 0x76));
    p.setColor(group, QPalette::Shadow, QColor(0x00, 0x00, 0x00));
  }
  QColor disabled = foreground();
  // Scales the alpha instead of replacing it, so a foreground that is already translucent dims
  // further: 0.9 becomes 0.36.
  disabled.setAlphaF(disabled.alphaF() * 0.4);
  // A disabled primary button keeps no accent: its label dims like every other disabled text.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  p.setColor(QPalette::Disabled, QPalette::Window, background());
  p.setColor(QPalette::Disabled, QPalette::Base, panelBackground());
  p.setColor(QPalette::Disabled, QPalette::Button, panelBackground());
  p.setColor(QPalette::Disabled, QPalette::Highlight, border());
  return p;
}

void Theme::recompute() {
  palette_ = palette_for(scheme_, system_accent_);
  // Emitted once the new palette is stored, because listeners call the getters from within the
  // signal.
  emit changed();
}

namespace {

// The palette roles by the names of Qt Quick's palette properties.
constexpr std::pair<const char*, QPalette::ColorRole> kRoles[] = {
    {"window", QPalette::Window},         {"windowText", QPalette::WindowText},
    {"base", QPalette::Base},             {"alternateBase", QPalette::AlternateBase},
    {"text", QPalette::Text},             {"button", QPalette::Button},
    {"buttonText", QPalette::ButtonText}, {"highlight", QPalette::Highlight},
    {"highlightedText", QPalette::HighlightedText}, {"placeholderText", QPalette::PlaceholderText},
    {"mid", QPalette::Mid},               {"toolTipBase", QPalette::ToolTipBase},
    {"toolTipText", QPalette::ToolTipText}, {"light", QPalette::Light},
    {"midlight", QPalette::Midlight},     {"dark", QPalette::Dark},
    {"shadow", QPalette::Shadow},
};

void apply_palette(QQuickWindow& window, const QPalette& palette) {
  // Reached by property name, because the class of this palette object is not in Qt's public
  // headers.
  auto* target = window.property("palette").value<QObject*>();
  if (target == nullptr) return;
  struct Group {
    const char* name;
    QPalette::ColorGroup group;
  };
  for (const Group g : {Group{"active", QPalette::Active}, Group{"inactive", QPalette::Inactive},
                        Group{"disabled", QPalette::Disabled}}) {
    auto* colors = target->property(g.name).value<QObject*>();
    // A group that is not there is passed over, and the others still get their colours.
    if (colors == nullptr) continue;
    for (const auto& [name, role] : kRoles) colors->setProperty(name, palette.color(g.group, role));
  }
}

}  // namespace

void follow_theme(QQuickWindow& window, Theme& theme) {
  apply_palette(window, theme.palette());
  // The colour the window is cleared with is separate from its palette and has to be set as well.
  window.setColor(theme.background());
  // The window is the context of the connection, which therefore ends when either the window or
  // the theme is destroyed; the captured references are not used after that.
  QObject::connect(&theme, &Theme::changed, &window, [&window, &theme] {
    apply_palette(window, theme.palette());
    window.setColor(theme.background());
  });
}

}  // namespace corvexia::gui
