// The shared QML components, loaded offscreen with a state object and checked by object name.
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextLayout>
#include <QQuickStyle>
#include <QSignalSpy>

#include <cmath>
#include <gtest/gtest.h>

#include "support/qml_harness.h"
#include "windows/theme.h"
#include "windows/ui_values.h"

namespace corvexia::gui {
namespace {

using testing::QmlHarness;

using testing::rgba;
using testing::WindowState;

// One divider serves every case: only the scheme changes between the checks, so the colour has to
// follow the theme after loading as well as be right at the start.
TEST(Divider, ColourFollowsTheScheme) {
  struct Case {
    ColorScheme scheme;
    QColor fill;
  };
  // Unknown is listed with the same fill as Light, so a system that reports no scheme is drawn as
  // a light one.
  const Case cases[] = {{ColorScheme::Dark, rgba(0xffffff, 31)},
                        {ColorScheme::Light, rgba(0x000000, 26)},
                        {ColorScheme::Unknown, rgba(0x000000, 26)}};
  QmlHarness qml;
  Theme theme;
  // The component is handed the theme's address, so the theme has to outlive it. Locals are
  // destroyed in reverse order, which is why the theme is declared before the item here and in the
  // tests below.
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
  // The two failure phases take the error colour of the scheme, and the other phases listed take
  // the plain foreground. Complete is listed in both schemes to show that success has no colour of
  // its own.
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
    // The message carries markup and a character outside ASCII, and must come back unchanged: a
    // heading that read it as rich text would swallow the tags. The phase number makes the text
    // differ from phase to phase, so a heading still showing the previous phase's message fails.
    data.message = "Pausing after the current batch… <b>" + std::to_string(int(c.phase)) + "</b>";
    // The task is replaced as a whole value; the heading has to take both its text and its colour
    // from the new one.
    heading->setProperty("task", QVariant::fromValue(TaskView(data)));
    EXPECT_EQ(text->property("text").toString().toStdString(), data.message);
    EXPECT_EQ(text->property("color").value<QColor>(), c.colour) << int(c.phase) << " " << int(c.scheme);
  }
}

TEST(ThemePalette, FeedsTheStyle) {
  QmlHarness qml;
  EXPECT_EQ(QQuickStyle::name(), "Fusion");
  Theme theme;
  for (const ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
    theme.set_scheme(scheme);
    // Fetched again after each change of scheme, because this is a copy that would not follow the
    // theme. The colours are read from the Active group by name, since a palette holds separate
    // colours for each group.
    const QPalette palette = theme.palette();
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Highlight), theme.accent());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::HighlightedText), theme.accentText());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Window), theme.background());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::WindowText), theme.foreground());
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::ButtonText), theme.controlText());
  }
}

using testing::child;

// A window set up for the components takes its controls' palette and its background from its
// theme, and follows every change of the theme.
TEST(ThemePalette, WindowFollowsItsTheme) {
  QmlHarness qml;
  Theme theme;
  theme.set_scheme(ColorScheme::Dark);
  // Called once, before the loop. The later schemes can therefore reach the window only if it
  // reacts to the theme's changes by itself.
  set_up_window(qml.window, theme);
  // The first Dark repeats the scheme already set, so that pass checks what the set-up alone
  // produced. Light then checks a change, and the second Dark checks the way back.
  for (const ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light, ColorScheme::Dark}) {
    theme.set_scheme(scheme);
    // In QML a palette is an object with a further object for each colour group, so the colours
    // are reached by property name rather than through QPalette.
    auto* palette = qml.window.property("palette").value<QObject*>();
    ASSERT_NE(palette, nullptr);
    auto* active = palette->property("active").value<QObject*>();
    auto* disabled = palette->property("disabled").value<QObject*>();
    ASSERT_TRUE(active && disabled);
    EXPECT_EQ(active->property("highlight").value<QColor>(), theme.accent()) << int(scheme);
    EXPECT_EQ(active->property("highlightedText").value<QColor>(), theme.accentText());
    EXPECT_EQ(active->property("buttonText").value<QColor>(), theme.controlText());
    EXPECT_EQ(active->property("windowText").value<QColor>(), theme.foreground());
    // The disabled colour is compared with the theme's own palette, which also proves that the
    // disabled group is passed on and not just the active one.
    EXPECT_EQ(disabled->property("buttonText").value<QColor>(),
              theme.palette().color(QPalette::Disabled, QPalette::ButtonText));
    EXPECT_EQ(qml.window.color(), theme.background());
  }
}

// A disabled primary button shows a dimmed label on no accent in either scheme, as a disabled
// plain button does: it must not look like one that can be pressed.
TEST(ActionButton, DisabledPrimaryLooksDisabled) {
  QmlHarness qml;
  Theme theme;
  // The button is given no theme property, so the scheme has to reach it through the window it is
  // shown in. That window must be set up before the colours are read.
  set_up_window(qml.window, theme);
  auto button = qml.load("ActionButton", {{"primary", true}, {"text", "Extract"}});
  ASSERT_TRUE(button);
  qml.show(button.get(), 120);
  QQuickItem* label = button->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(label, nullptr);
  for (const ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
    theme.set_scheme(scheme);
    // The previous pass leaves the button disabled. Without this line the second scheme would
    // compare the dimmed label with the accent's text colour and fail.
    button->setEnabled(true);
    EXPECT_EQ(label->property("color").value<QColor>(), theme.accentText()) << int(scheme);
    button->setEnabled(false);
    const QColor dimmed = theme.palette().color(QPalette::Disabled, QPalette::ButtonText);
    EXPECT_EQ(label->property("color").value<QColor>(), dimmed) << int(scheme);
    // Comparing the label with the palette would also pass if the palette's disabled colour were
    // fully opaque, so the colour itself is required to be translucent.
    EXPECT_LT(dimmed.alpha(), 255);
  }
}

// Hindi emphasis: a bold Hindi title is drawn with a bold face of a Devanagari family, not a
// regular one.
TEST(HindiText, BoldTakesABoldDevanagariFace) {
  QmlHarness qml;  // sets the program's fonts up
  // Without the family Qt would fall back to some other font, and the checks below would say
  // something about the machine instead of the program.
  if (!QFontDatabase::families(QFontDatabase::Devanagari).contains(QString::fromLatin1(kDevanagariFamily)))
    GTEST_SKIP() << kDevanagariFamily << " is not installed";
  // 400 is Qt's normal weight and 600 its semi-bold. The regular case is needed too, or a font
  // that was bold all the time would pass.
  for (const int weight : {400, 600}) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(16);
    font.setWeight(QFont::Weight(weight));
    // The text is laid out for real because a QFont only states what was asked for. The glyph runs
    // name the faces that were used after fallback.
    QTextLayout layout(QString::fromUtf8("कोई आर्काइव खुला नहीं है"), font);
    layout.beginLayout();
    // Glyph runs come from lines, so a layout without one would return an empty list.
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_FALSE(runs.isEmpty());
    for (const QGlyphRun& run : runs) {
      EXPECT_EQ(run.rawFont().familyName(), kDevanagariFamily) << weight;
      // Both sides are yes or no, so the exact weight of the face is left open: for 600 a face of
      // 700 passes and one of 400 fails, while for 400 a face of 700 fails.
      EXPECT_EQ(run.rawFont().weight() >= 600, weight >= 600) << weight << " " << run.rawFont().styleName().toStdString();
    }
  }
}

// A property that does not exist reads as 0 rather than raising an error, so a size that must be
// real also needs a check that it is above 0.
qreal num(QQuickItem* item, const char* property) { return item->property(property).toReal(); }

TEST(ProgressStatus, ShowsItsTextDimmedAfterTheSpinner) {
  struct Case {
    ColorScheme scheme;
    QString text;
    QColor colour;
  };
  // The texts differ in length, script and markup, so the width has to be worked out anew for each
  // one and the tags have to stay visible as typed.
  const Case cases[] = {
      {ColorScheme::Dark, "Checking disk space…", rgba(0xffffff, 166)},
      {ColorScheme::Light, "Reading archive… 40%", rgba(0x000000, 160)},
      {ColorScheme::Unknown, "Abriendo <i>a.zip</i>…", rgba(0x000000, 160)},
      {ColorScheme::Dark, "आर्काइव पढ़ा जा रहा है… 7%", rgba(0xffffff, 166)},
  };
  QmlHarness qml;
  Theme theme;
  auto status = qml.load("ProgressStatus", {{"theme", QVariant::fromValue(&theme)}});
  ASSERT_TRUE(status);
  qml.show(status.get(), 400);
  QQuickItem* spinner = child(status.get(), "progressStatusSpinner");
  QQuickItem* text = child(status.get(), "progressStatusText");
  ASSERT_TRUE(spinner && text);
  for (const Case& c : cases) {
    theme.set_scheme(c.scheme);
    status->setProperty("text", c.text);
    // Positions are read only after the item has settled, because a new text changes the sizes
    // that the row is laid out from.
    qml.settle(status.get());
    EXPECT_EQ(text->property("text").toString(), c.text);
    EXPECT_EQ(text->property("textFormat").toInt(), 0);  // Text.PlainText
    EXPECT_EQ(text->property("color").value<QColor>(), c.colour) << c.text.toStdString();
    EXPECT_EQ(spinner->property("running").toBool(), true);
    // The spinner has no colour property to compare here; its colour is checked through the text
    // entry of its palette, which must match the label's.
    EXPECT_EQ(spinner->property("palette").value<QObject*>()->property("text").value<QColor>(), c.colour);
    EXPECT_EQ(QRectF(spinner->x(), spinner->y(), spinner->width(), spinner->height()), QRectF(0, 0, 16, 16));
    // The text sits 8 pixels after the spinner at its own width, centred over the row's height.
    const qreal text_width = num(text, "implicitWidth");
    // If the width were 0, the geometry checks below would hold for an empty label as well.
    EXPECT_GT(text_width, 0);
    EXPECT_EQ(QRectF(text->x(), text->y(), text->width(), text->height()),
              QRectF(24, 0, text_width, status->height()));
    EXPECT_EQ(text->property("verticalAlignment").toInt(), int(Qt::AlignVCenter));
    // 16 for the spinner and 8 for the gap make 24; a text 100 wide asks for a row of 124.
    EXPECT_EQ(num(status.get(), "implicitWidth"), 24 + text_width);
    // The row never asks for less height than the spinner's 16, but a script with taller lines
    // makes it grow.
    EXPECT_EQ(num(status.get(), "implicitHeight"), std::max<qreal>(16, num(text, "implicitHeight")));
  }
}

// Builds a task with fixed rate text, so a test names only what it varies. Progress is narrowed to
// float, which keeps 0.5 exact but not 0.7. Values out of range and NaN pass through unchanged,
// leaving the clamping to the component. An empty archive text means no extra line.
TaskView task_with(JobPhase phase, double progress, std::string counts = "1.0 MB of 2.0 MB",
                   std::string archive = {}) {
  TaskViewData data;
  data.phase = phase;
  data.progress = float(progress);
  data.progress_text = std::move(counts);
  data.rate_text = "3.1 MB/s, 12 seconds left";
  data.archive_text = std::move(archive);
  return TaskView(data);
}

TEST(ProgressDetails, FillFollowsTheClampedProgress) {
  constexpr qreal W = 400;
  struct Case {
    double progress;
    qreal width;
  };
  // Of a width of 400, 0.5 fills 200. 1.5 is held at 1 and fills 400, and -0.25 is held at 0. NaN
  // needs its own case because it compares false with every number, so a simple range check can
  // let it through.
  const Case cases[] = {{0, 0}, {0.5, 200}, {1, 400}, {1.5, 400}, {-0.25, 0}, {std::nan(""), 0}};
  QmlHarness qml;
  WindowState state;
  auto details = qml.load("ProgressDetails", state.with({}));
  ASSERT_TRUE(details);
  qml.show(details.get(), W);
  QQuickItem* bar = child(details.get(), "progressBar");
  QQuickItem* rail = child(details.get(), "progressRail");
  QQuickItem* fill = child(details.get(), "progressFill");
  ASSERT_TRUE(bar && rail && fill);
  for (const Case& c : cases) {
    details->setProperty("task", QVariant::fromValue(task_with(JobPhase::Extracting, c.progress)));
    qml.settle(details.get());
    EXPECT_EQ(bar->width(), W);
    EXPECT_EQ(bar->height(), 3);
    EXPECT_EQ(fill->x(), 0) << c.progress;
    EXPECT_EQ(fill->width(), c.width) << c.progress;
    EXPECT_EQ(fill->height(), 3);
    // The rail is 1 pixel high inside a bar of 3, so it starts at (3 - 1) / 2 = 1 to run through
    // the middle.
    EXPECT_EQ(QRectF(rail->x(), rail->y(), rail->width(), rail->height()), QRectF(0, 1, W, 1));
  }
}

TEST(ProgressDetails, CheckingSweepsAFullWidthBar) {
  constexpr qreal W = 300;
  QmlHarness qml;
  WindowState state;
  // The task is given at loading, so the component has to start out in the checking state and not
  // only switch to it later.
  auto details =
      qml.load("ProgressDetails", state.with({{"task", QVariant::fromValue(task_with(JobPhase::Checking, 0.7))}}));
  ASSERT_TRUE(details);
  qml.show(details.get(), W);
  QQuickItem* fill = child(details.get(), "progressFill");
  ASSERT_TRUE(fill);
  EXPECT_TRUE(details->property("indeterminate").toBool());
  // The progress of 0.7 is ignored in this phase; if it were used, the fill would be 210 wide.
  EXPECT_EQ(fill->width(), W);
  // The sweep runs 0..2 over two seconds: the bar's left edge goes from -W to +W.
  struct Step {
    double sweep;
    qreal x;
  };
  // The expected edge is (sweep - 1) * W: with W at 300, 0 gives -300, 0.5 gives -150, 1 gives 0
  // and 1.5 gives 150.
  for (const Step s : {Step{0, -W}, Step{0.5, -W / 2}, Step{1, 0}, Step{1.5, W / 2}}) {
    // The sweep is set by hand and the position read straight after, with no events handled in
    // between, so a running animation cannot move the bar before the check.
    details->setProperty("sweep", s.sweep);
    EXPECT_EQ(fill->x(), s.x) << s.sweep;
  }
  // Leaving the phase puts the bar back at the left with the clamped width at once.
  details->setProperty("task", QVariant::fromValue(task_with(JobPhase::Extracting, 0.7)));
  EXPECT_FALSE(details->property("indeterminate").toBool());
  EXPECT_EQ(fill->x(), 0);
  // A tolerance is needed because the task holds 0.7 as a float, which makes the width a hair off
  // 210.
  EXPECT_NEAR(fill->width(), W * 0.7, 0.001);
}

TEST(ProgressDetails, ExtraLineExistsOnlyWithArchiveText) {
  constexpr qreal W = 400;
  QmlHarness qml;
  WindowState state;
  auto details = qml.load("ProgressDetails", state.with({}));
  ASSERT_TRUE(details);
  qml.show(details.get(), W);
  // The loader can be found whether or not the line exists; only the item inside it comes and
  // goes.
  QQuickItem* loader = child(details.get(), "progressExtraLine");
  QQuickItem* row = child(details.get(), "progressRow");
  ASSERT_TRUE(loader && row);
  struct Case {
    std::string archive;
    bool present;
  };
  // Empty, filled and empty again: the last case checks that the line and its space disappear once
  // the archive text has gone.
  for (const Case& c : {Case{"", false}, Case{"Archive left: 1.2 GB <b>", true}, Case{"", false}}) {
    details->setProperty("task", QVariant::fromValue(task_with(JobPhase::Extracting, 0.5, "1 of 2", c.archive)));
    qml.settle(details.get());
    EXPECT_EQ(loader->property("active").toBool(), c.present) << c.archive;
    // The row's height depends on the font, so it is measured and the other offsets are built on
    // it.
    const qreal row_height = row->height();
    EXPECT_GT(row_height, 0);
    EXPECT_EQ(row->y(), 3 + 8);
    if (!c.present) {
      EXPECT_EQ(details->implicitHeight(), 3 + 8 + row_height);
      // An inactive loader has no item, so the checks on the line itself apply only when it is
      // present.
      continue;
    }
    auto* line = qobject_cast<QQuickItem*>(loader->property("item").value<QObject*>());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->objectName(), "progressExtraText");
    EXPECT_EQ(line->property("text").toString().toStdString(), c.archive);
    EXPECT_EQ(line->property("textFormat").toInt(), 0);  // Text.PlainText
    EXPECT_EQ(line->property("font").value<QFont>().pixelSize(), 12);
    EXPECT_EQ(loader->y(), 3 + 8 + row_height + 8);
    EXPECT_EQ(loader->width(), W);
    // Bar 3, gap 8, row, gap 8, line: with a row and a line of 16 each, that makes 51.
    EXPECT_EQ(details->implicitHeight(), 3 + 8 + row_height + 8 + line->implicitHeight());
  }
}

TEST(ProgressDetails, ColoursAndRowPerScheme) {
  constexpr qreal W = 260;
  struct Case {
    ColorScheme scheme;
    std::string counts;
    QColor counts_colour, speed_colour, rail_colour, fill_colour;
  };
  // The third case repeats the colours of the first with a text far too long for the row, so only
  // the widths and the cut may differ.
  const Case cases[] = {
      {ColorScheme::Dark, "1 of 2", rgba(0xffffff), rgba(0xffffff, 166), rgba(0xffffff, 20), rgba(0x60cdff)},
      {ColorScheme::Light, "1 of 2", rgba(0x000000, 230), rgba(0x000000, 160), rgba(0x000000, 115),
       rgba(0x005fb8)},
      {ColorScheme::Dark, std::string(200, 'x') + " <img src=a>", rgba(0xffffff), rgba(0xffffff, 166),
       rgba(0xffffff, 20), rgba(0x60cdff)},
  };
  QmlHarness qml;
  WindowState state;
  Theme& theme = state.theme;
  auto details = qml.load("ProgressDetails", state.with({}));
  ASSERT_TRUE(details);
  qml.show(details.get(), W);
  QQuickItem* counts = child(details.get(), "progressCounts");
  QQuickItem* speed = child(details.get(), "progressSpeed");
  QQuickItem* rail = child(details.get(), "progressRail");
  QQuickItem* fill = child(details.get(), "progressFill");
  ASSERT_TRUE(counts && speed && rail && fill);
  for (const Case& c : cases) {
    theme.set_scheme(c.scheme);
    details->setProperty("task", QVariant::fromValue(task_with(JobPhase::Extracting, 0.5, c.counts)));
    qml.settle(details.get());
    EXPECT_EQ(counts->property("text").toString().toStdString(), c.counts);
    EXPECT_EQ(counts->property("textFormat").toInt(), 0);
    EXPECT_EQ(counts->property("color").value<QColor>(), c.counts_colour);
    EXPECT_EQ(speed->property("color").value<QColor>(), c.speed_colour);
    EXPECT_EQ(rail->property("color").value<QColor>(), c.rail_colour);
    EXPECT_EQ(fill->property("color").value<QColor>(), c.fill_colour);
    // The speed keeps its whole width at the right edge; the counts take what is left, 12 apart.
    // (Layouts place cells on whole pixels.)
    EXPECT_EQ(speed->width(), std::ceil(num(speed, "implicitWidth")));
    EXPECT_EQ(speed->x() + speed->width(), W);
    EXPECT_EQ(counts->x(), 0);
    EXPECT_EQ(counts->width(), W - 12 - speed->width());
    // The limit of 100 only tells the cases apart: the short texts have 6 characters and the long
    // one has 212.
    EXPECT_EQ(counts->property("truncated").toBool(), c.counts.size() > 100);
  }
}

// A button is pressed by a click, by Space, Return or Enter while it has the focus, and by an
// assistive tool's press, which it offers once; disabled, none of them does anything.
TEST(ActionButton, ReturnEnterSpaceAndTheAssistivePressClickIt) {
  // Switched on before the button is loaded, because Qt Quick skips work for assistive tools while
  // accessibility is off.
  QAccessible::setActive(true);
  QmlHarness qml;
  auto button = qml.load("ActionButton", {{"text", "Test"}});
  ASSERT_TRUE(button);
  qml.show_filling(button.get(), 120, 32);
  // The signal is named as a string because the button is held as a plain QQuickItem, which
  // declares no clicked signal in C++.
  QSignalSpy clicked(button.get(), SIGNAL(clicked()));
  // Key events go to the item with the focus, so without this the keys would never reach the
  // button.
  button->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&qml.window, Qt::Key_Return);
  QTest::keyClick(&qml.window, Qt::Key_Enter);
  QTest::keyClick(&qml.window, Qt::Key_Space);
  EXPECT_EQ(clicked.count(), 3);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button.get());
  ASSERT_NE(iface, nullptr);
  ASSERT_NE(iface->actionInterface(), nullptr);
  // Exactly one press action: none would leave assistive tools unable to use the button, and two
  // would offer the same action twice.
  EXPECT_EQ(iface->actionInterface()->actionNames().count(QAccessibleActionInterface::pressAction()), 1);
  testing::press_accessibly(button.get());
  EXPECT_EQ(clicked.count(), 4);
  button->setEnabled(false);
  QTest::keyClick(&qml.window, Qt::Key_Return);
  testing::press_accessibly(button.get());
  // Neither the key nor the assistive press may add to the 4 clicks counted while the button was
  // enabled.
  EXPECT_EQ(clicked.count(), 4);
}

}  // namespace
}  // namespace corvexia::gui
