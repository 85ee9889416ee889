// The shared QML components, loaded offscreen with a state object and checked by object name.
#include <QColor>
#include <gtest/gtest.h>

#include "support/qml_harness.h"
#include "theme.h"
#include "ui_values.h"

namespace corvexia::gui {
namespace {

using testing::QmlHarness;

// Splits 0xRRGGBB into its three bytes, with the opacity given apart from 0 to 255. For example,
// 0xff99a4 gives 255, 153, 164, and an alpha of 26 is about a tenth opaque.
QColor rgba(uint32_t rrggbb, int alpha = 255) {
  return QColor((rrggbb >> 16) & 0xff, (rrggbb >> 8) & 0xff, rrggbb & 0xff, alpha);
}

TEST(Divider, ColourFollowsTheScheme) {
  struct Case {
    ColorScheme scheme;
    QColor fill;
  };
  // An unknown scheme is expected to look like the light one.
  const Case cases[] = {{ColorScheme::Dark, rgba(0xffffff, 31)},
                        {ColorScheme::Light, rgba(0x000000, 26)},
                        {ColorScheme::Unknown, rgba(0x000000, 26)}};
  QmlHarness qml;
  Theme theme;
  // The component gets a pointer to the theme and is loaded once, so each set_scheme below has to
  // reach the divider that already exists. The theme is declared first and therefore outlives it.
  auto divider = qml.load("Divider", {{"theme", QVariant::fromValue(&theme)}});
  ASSERT_TRUE(divider);
  EXPECT_EQ(divider->objectName(), "divider");
  for (const Case& c : cases) {
    theme.set_scheme(c.scheme);
    EXPECT_EQ(divider->property("color").value<QColor>(), c.fill) << int(c.scheme);
  }
}

TEST(ProgressHeading, ShowsTheMessageInThePhaseColour) {
  struct Case {
    JobPhase phase;
    ColorScheme scheme;
    QColor colour;
  };
  // Failed and InsufficientSpace take the error colour of the scheme; the other phases listed keep
  // its ordinary text colour.
  const Case cases[] = {
      {JobPhase::Extracting, ColorScheme::Dark, rgba(0xffffff)},
      {JobPhase::Pausing, ColorScheme::Light, rgba(0x000000, 230)},
      {JobPhase::Complete, ColorScheme::Dark, rgba(0xffffff)},
      {JobPhase::Complete, ColorScheme::Light, rgba(0x000000, 230)},
      {JobPhase::Failed, ColorScheme::Dark, rgba(0xff99a4)},
      {JobPhase::Failed, ColorScheme::Light, rgba(0xc42b1c)},
      {JobPhase::InsufficientSpace, ColorScheme::Dark, rgba(0xff99a4)},
      {JobPhase::InsufficientSpace, ColorScheme::Unknown, rgba(0xc42b1c)},
  };
  QmlHarness qml;
  Theme theme;
  auto heading = qml.load("ProgressHeading", {{"theme", QVariant::fromValue(&theme)}});
  ASSERT_TRUE(heading);
  QQuickItem* text = testing::find_item(heading.get(), "progressHeading");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("wrapMode").toInt(), 1);  // Text.WordWrap
  EXPECT_EQ(text->property("textFormat").toInt(), 0);  // Text.PlainText
  for (const Case& c : cases) {
    theme.set_scheme(c.scheme);
    TaskViewData data;
    data.phase = c.phase;
    // The tags must come through as plain characters, and the phase number makes the message
    // differ between phases, so a text left over from another phase would fail.
    data.message = "Pausing after the current batch… <b>" + std::to_string(int(c.phase)) + "</b>";
    heading->setProperty("task", QVariant::fromValue(TaskView(data)));
    EXPECT_EQ(text->property("text").toString().toStdString(), data.message);
    EXPECT_EQ(text->property("color").value<QColor>(), c.colour) << int(c.phase) << " " << int(c.scheme);
  }
}

TEST(ThemePalette, FeedsTheStyle) {
  Theme theme;
  // The palette is a value and is fetched again after each change of scheme. It is compared with
  // the theme's own colours rather than with literals, so a changed shade needs no change here.
  for (const ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
    theme.set_scheme(scheme);
    const QPalette palette = theme.palette();
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Highlight), theme.accent());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::HighlightedText), theme.accentText());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Window), theme.background());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::WindowText), theme.foreground());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::ButtonText), theme.controlText());
  }
}

}  // namespace
}  // namespace corvexia::gui
