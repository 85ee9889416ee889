// A window's colours for its QML components and its style. One per window, given to the
// window's root item; the scheme follows the platform palette (Qt 6.4 reports no scheme of its
// own), and Linux reports no accent colour, so the built-in accents are used as they are.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

#include "windows/palette.h"

namespace corvexia::gui {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Each window makes its own Theme.")
  Q_PROPERTY(int scheme READ scheme NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor accentText READ accentText NOTIFY changed)
  Q_PROPERTY(QColor panelBackground READ panelBackground NOTIFY changed)
  Q_PROPERTY(QColor panelText READ panelText NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY changed)
  Q_PROPERTY(QColor controlText READ controlText NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QColor selectionBackground READ selectionBackground NOTIFY changed)
  Q_PROPERTY(QColor selectionText READ selectionText NOTIFY changed)
  Q_PROPERTY(QColor controlBorderTop READ controlBorderTop NOTIFY changed)
  Q_PROPERTY(QColor controlBorderEnd READ controlBorderEnd NOTIFY changed)
  Q_PROPERTY(QColor errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QColor divider READ divider NOTIFY changed)
  Q_PROPERTY(QColor dimmedText READ dimmedText NOTIFY changed)
  // The controls' palette for the Fusion style: highlight is the accent.
  Q_PROPERTY(QPalette palette READ palette NOTIFY changed)

 public:
  // Takes the scheme from the application's palette when there is a QGuiApplication, and again
  // whenever that palette changes (until `set_scheme` fixes one).
  explicit Theme(QObject* parent = nullptr);

  // The scheme the platform palette suggests: dark when its window colour is dark, light when
  // it is light, unknown without a graphical application.
  static ColorScheme platform_scheme();

  // For tests and for a platform that reports them: recompute every colour. A scheme set here
  // is kept; the platform palette no longer changes it.
  void set_scheme(ColorScheme scheme);
  void set_system_accent(Rgba accent);

  int scheme() const { return int(scheme_); }
  bool dark() const { return scheme_ == ColorScheme::Dark; }
  const Palette& colors() const { return palette_; }

  QColor accent() const { return q(palette_.accent); }
  QColor accentText() const { return q(palette_.accent_text); }
  QColor panelBackground() const { return q(palette_.panel_background); }
  QColor panelText() const { return q(palette_.panel_text); }
  QColor background() const { return q(palette_.background); }
  QColor border() const { return q(palette_.border); }
  QColor controlBackground() const { return q(palette_.control_background); }
  QColor controlText() const { return q(palette_.control_text); }
  QColor foreground() const { return q(palette_.foreground); }
  QColor selectionBackground() const { return q(palette_.selection_background); }
  QColor selectionText() const { return q(palette_.selection_text); }
  QColor controlBorderTop() const { return q(palette_.control_border_top); }
  QColor controlBorderEnd() const { return q(palette_.control_border_end); }
  QColor errorText() const { return q(palette_.error_text); }
  QColor divider() const { return q(palette_.divider); }
  QColor dimmedText() const { return q(palette_.dimmed_text); }

  QPalette palette() const;

  static QColor q(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void recompute();

  ColorScheme scheme_ = ColorScheme::Unknown;
  bool scheme_fixed_ = false;
  Rgba system_accent_{0, 0, 0, 0};
  Palette palette_;
};

// Feeds the style of `window`'s controls from `theme` now and after every change of the theme
// (the window's palette is what the controls inside it inherit).
void follow_theme(QQuickWindow& window, Theme& theme);

}  // namespace corvexia::gui
