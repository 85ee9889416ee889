// The password and replace prompts: panel geometry, texts, colours, and the exact answers that
// keys, clicks and assistive presses give.
#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qml_harness.h"

namespace corvexia::gui {
namespace {

using testing::QmlHarness;
using testing::rect_of;
using testing::WindowState;

using testing::child;
using testing::click;
using testing::rgba;

// Types ASCII text into the window's focused item, one key at a time.
void type(QQuickWindow& window, const QString& text) {
  // Each character is sent as one Latin-1 byte; toLatin1 cannot represent characters beyond that
  // set, so such text would not arrive as written.
  for (const QChar c : text) QTest::keyClick(&window, c.toLatin1());
}

// Reads the property by name, so it serves labels, fields and buttons alike. The item must not be
// null.
QString text_of(QQuickItem* item) { return item->property("text").toString(); }

// A prompt in a window, with a button behind it that counts what reaches it.
struct Shown {
  // Builds the scene from back to front and gives up at the first component that fails to load.
  // The prompt is then null, so a test has to assert it before touching anything else here.
  explicit Shown(const char* component, QVariantMap properties = {}, qreal w = 600, qreal h = 400) {
    // Switches accessibility on although no assistive tool is connected, since some tests read and
    // press controls through it.
    QAccessible::setActive(true);
    // Fixes the starting scheme and language, so results do not depend on the platform's palette.
    state.theme.set_scheme(ColorScheme::Dark);
    state.language.set_index(0);
    behind = qml.load("ActionButton", {{"text", "Behind"}});
    if (!behind) return;
    behind->setParentItem(qml.window.contentItem());
    behind->setPosition({0, 0});
    // The button covers the whole window, so a click that the prompt lets through lands on it
    // wherever it was aimed.
    behind->setSize({w, h});
    behind_clicks = std::make_unique<QSignalSpy>(behind.get(), SIGNAL(clicked()));
    prompt = qml.load(component, state.with(std::move(properties)));
    if (!prompt) return;
    qml.show_filling(prompt.get(), w, h);
    // The focus goes to the prompt as a whole; which of its items ends up with it is the prompt's
    // own choice, and tests check that.
    prompt->forceActiveFocus();
  }
  QQuickItem* focus() const { return qml.window.activeFocusItem(); }
  // Strictly inside: an item is not its own ancestor, so focus on the prompt's root item gives
  // false.
  bool inside(QQuickItem* item) const { return item != nullptr && prompt->isAncestorOf(item); }

  // Declaration order matters, because members are destroyed in reverse: the prompt goes first,
  // the spy before the button it watches, and the state and the harness with its window last.
  QmlHarness qml;
  WindowState state;
  std::unique_ptr<QQuickItem> behind;
  std::unique_ptr<QSignalSpy> behind_clicks;
  std::unique_ptr<QQuickItem> prompt;
};

// Panel: min(W - 32, limit) wide, centred both ways, 20 inside; the stack's rows 20 in.
void expect_panel(const char* component, const char* panel_name, qreal limit, qreal gap) {
  struct Case {
    qreal w, h;
  };
  // The widths sit around the point where the limit takes over. With a limit of 380, a window of
  // 412 gives exactly 380, 411 gives 379 with 16 left on each side, and 300 gives 268. The last
  // window is too low for the panel, so its top lies above the window.
  for (const Case c : {Case{600, 400}, Case{limit + 32, 300}, Case{limit + 31, 300}, Case{300, 500}, Case{200, 120}}) {
    // One property set serves both components: the archive name is for the password prompt, the
    // message and explanation for the replace prompt.
    Shown shown(component, {{"archive_name", "x.zip"}, {"message", "m"}, {"explanation", "e"}}, c.w, c.h);
    ASSERT_TRUE(shown.prompt);
    QQuickItem* panel = child(shown.prompt.get(), panel_name);
    ASSERT_TRUE(panel);
    const qreal p = std::min(c.w - 32, limit);
    EXPECT_EQ(panel->width(), p) << component << " " << c.w;
    EXPECT_EQ(panel->x(), (c.w - p) / 2) << c.w;
    EXPECT_EQ(panel->y(), (c.h - panel->height()) / 2) << c.w;  // also negative
    EXPECT_EQ(panel->property("radius").toReal(), 8);
    // The border is a grouped QML property, so it is read as an object first and its width from
    // that.
    EXPECT_EQ(panel->property("border").value<QObject*>()->property("width").toReal(), 1);
    // The stack is taken to be the panel's last child; an item added after it in the panel would
    // be measured in its place.
    auto* stack = panel->childItems().last();
    EXPECT_EQ(rect_of(stack).topLeft(), QPointF(20, 20));
    EXPECT_EQ(stack->width(), p - 40);
    EXPECT_EQ(stack->property("spacing").toReal(), gap);
    // The panel has no height of its own: it follows its content plus 20 above and 20 below.
    EXPECT_EQ(panel->height(), stack->implicitHeight() + 40);
  }
}

TEST(PasswordPrompt, PanelIsCentredAndAtMost380Wide) { expect_panel("PasswordPrompt", "passwordPromptPanel", 380, 10); }
TEST(ReplacePrompt, PanelIsCentredAndAtMost440Wide) { expect_panel("ReplacePrompt", "replacePromptPanel", 440, 8); }

// One prompt lives through the whole table, so texts and colours must follow a change of language
// or scheme without a reload. The archive name holds $&, which a JavaScript replace would expand
// to the matched text, and tags, which rich text would swallow; both must show literally. The last
// row uses language index 5 and an unknown scheme, and expects English texts with the light
// colours.
TEST(PasswordPrompt, TextsAndColoursPerLanguageAndScheme) {
  struct Case {
    int language;
    ColorScheme scheme;
    const char* title;
    const char* message;
    const char* placeholder;
    const char* cancel;
    const char* ok;
    const char* incorrect;
    QColor scrim, border, message_colour, incorrect_colour;
  };
  const Case cases[] = {
      {0, ColorScheme::Dark, "Password required", "Enter the password for $&<b>a</b>.zip.", "Password", "Cancel", "OK",
       "Incorrect password.", rgba(0, 160), rgba(0xffffff, 31), rgba(0xffffff, 166), rgba(0xff99a4)},
      {1, ColorScheme::Light, "Se necesita contraseña", "Introduce la contraseña de $&<b>a</b>.zip.", "Contraseña",
       "Cancelar", "Aceptar", "Contraseña incorrecta.", rgba(0, 89), rgba(0, 26), rgba(0, 160), rgba(0xc42b1c)},
      {2, ColorScheme::Dark, "पासवर्ड आवश्यक है", "$&<b>a</b>.zip के लिए पासवर्ड दर्ज करें।", "पासवर्ड", "रद्द करें",
       "ठीक है", "पासवर्ड गलत है।", rgba(0, 160), rgba(0xffffff, 31), rgba(0xffffff, 166), rgba(0xff99a4)},
      {5, ColorScheme::Unknown, "Password required", "Enter the password for $&<b>a</b>.zip.", "Password", "Cancel",
       "OK", "Incorrect password.", rgba(0, 89), rgba(0, 26), rgba(0, 160), rgba(0xc42b1c)},
  };
  Shown shown("PasswordPrompt", {{"archive_name", "$&<b>a</b>.zip"}, {"incorrect", true}});
  ASSERT_TRUE(shown.prompt);
  QQuickItem* root = shown.prompt.get();
  for (const Case& c : cases) {
    shown.state.language.set_index(c.language);
    shown.state.theme.set_scheme(c.scheme);
    QQuickItem* note = child(root, "incorrectPasswordText");
    ASSERT_TRUE(note);
    // toStdString gives UTF-8, the encoding of the literals in the table, so accented and
    // Devanagari texts compare byte for byte.
    EXPECT_EQ(text_of(child(root, "passwordPromptTitle")).toStdString(), c.title);
    EXPECT_EQ(text_of(child(root, "passwordPromptMessage")).toStdString(), c.message);
    EXPECT_EQ(child(root, "passwordPromptField")->property("placeholderText").toString().toStdString(), c.placeholder);
    EXPECT_EQ(text_of(child(root, "passwordPromptCancel")).toStdString(), c.cancel);
    EXPECT_EQ(text_of(child(root, "passwordPromptOk")).toStdString(), c.ok);
    EXPECT_EQ(text_of(note).toStdString(), c.incorrect);
    EXPECT_EQ(child(root, "passwordPromptScrim")->property("color").value<QColor>(), c.scrim) << c.language;
    QQuickItem* panel = child(root, "passwordPromptPanel");
    // Compared with the theme's current value instead of a fixed one; the palette tests pin the
    // actual colour.
    EXPECT_EQ(panel->property("color").value<QColor>(), shown.state.theme.background());
    EXPECT_EQ(panel->property("border").value<QObject*>()->property("color").value<QColor>(), c.border);
    EXPECT_EQ(child(root, "passwordPromptTitle")->property("color").value<QColor>(), shown.state.theme.foreground());
    EXPECT_EQ(child(root, "passwordPromptMessage")->property("color").value<QColor>(), c.message_colour);
    EXPECT_EQ(note->property("color").value<QColor>(), c.incorrect_colour);
    for (const char* name : {"passwordPromptTitle", "passwordPromptMessage", "incorrectPasswordText"})
      EXPECT_EQ(child(root, name)->property("textFormat").toInt(), 0) << name;  // Text.PlainText
    const QFont title = child(root, "passwordPromptTitle")->property("font").value<QFont>();
    EXPECT_EQ(title.pixelSize(), 15);
    EXPECT_EQ(title.weight(), QFont::DemiBold);
  }
  // An empty name keeps the other words and the full stop.
  shown.state.language.set_index(0);
  root->setProperty("archive_name", "");
  EXPECT_EQ(text_of(child(root, "passwordPromptMessage")), "Enter the password for .");
}

// Every row gets a fresh prompt, types a text, performs one action and expects exactly one answer:
// entered with the text, or cancelled.
TEST(PasswordPrompt, TypingReturnOkCancelAndEscape) {
  struct Case {
    const char* typed;
    const char* action;  // "return", "ok", "cancel", "escape", "shift-escape", "ctrl-escape", "press-ok"
    bool entered;
  };
  // An empty password is a valid answer, by Return and by the button. Spaces and angle brackets
  // must arrive unchanged, and Escape cancels with Shift or Ctrl held too.
  const Case cases[] = {
      {"s3cret <b>", "return", true}, {"", "return", true},        {"pa ss", "ok", true},
      {"", "ok", true},               {"abc", "press-ok", true},   {"abc", "cancel", false},
      {"abc", "escape", false},       {"abc", "shift-escape", false}, {"abc", "ctrl-escape", false},
      {"abc", "press-cancel", false},
  };
  for (const Case& c : cases) {
    Shown shown("PasswordPrompt", {{"archive_name", "a.7z"}});
    ASSERT_TRUE(shown.prompt);
    QQuickItem* field = child(shown.prompt.get(), "passwordPromptField");
    // A new prompt has the focus in its empty field.
    ASSERT_TRUE(shown.inside(shown.focus()));
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(text_of(field), "");
    // The spies are in place before the typing, so an answer given too early by a mere keystroke
    // would be counted as well.
    QSignalSpy entered(shown.prompt.get(), SIGNAL(entered(QString)));
    QSignalSpy cancelled(shown.prompt.get(), SIGNAL(cancelled()));
    type(shown.qml.window, c.typed);
    const std::string action = c.action;
    if (action == "return") QTest::keyClick(&shown.qml.window, Qt::Key_Return);
    if (action == "ok") click(shown.qml.window, child(shown.prompt.get(), "passwordPromptOk"));
    if (action == "cancel") click(shown.qml.window, child(shown.prompt.get(), "passwordPromptCancel"));
    if (action == "escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape);
    if (action == "shift-escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape, Qt::ShiftModifier);
    if (action == "ctrl-escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape, Qt::ControlModifier);
    for (const char* name : {"passwordPromptOk", "passwordPromptCancel"}) {
      // Both names begin with the 14 characters of passwordPrompt, so index 14 is the first letter
      // of the button: O gives press-ok, C gives press-cancel.
      if (action == std::string("press-") + (name[14] == 'O' ? "ok" : "cancel")) {
        testing::press_accessibly(child(shown.prompt.get(), name));
      }
    }
    // Stops the test on a wrong count, because front() below needs an entry to read.
    ASSERT_EQ(entered.count(), c.entered ? 1 : 0) << c.typed << " " << c.action;
    EXPECT_EQ(cancelled.count(), c.entered ? 0 : 1) << c.typed << " " << c.action;
    if (c.entered) EXPECT_EQ(entered.front().front().toString().toStdString(), c.typed);
    // The prompt keeps its text; the host hides it.
    EXPECT_EQ(text_of(field).toStdString(), c.typed);
    EXPECT_EQ(shown.behind_clicks->count(), 0);
  }
}

TEST(PasswordPrompt, ClickOnTheDimmedAreaTakesTheFocusFromTheField) {
  Shown shown("PasswordPrompt", {{"archive_name", "a.7z"}});
  ASSERT_TRUE(shown.prompt);
  QQuickItem* field = child(shown.prompt.get(), "passwordPromptField");
  type(shown.qml.window, "ab");
  QSignalSpy entered(shown.prompt.get(), SIGNAL(entered(QString)));
  QSignalSpy cancelled(shown.prompt.get(), SIGNAL(cancelled()));
  // The window is 600 wide and the panel 380, so the panel starts at x = 110 and this point lies
  // on the dimmed area.
  click(shown.qml.window, shown.prompt.get(), QPointF(5, 5));
  EXPECT_EQ(shown.behind_clicks->count(), 0);
  EXPECT_FALSE(field->hasActiveFocus());
  // The focus moves to the item that handles the prompt's keys instead of leaving the prompt,
  // which is why Escape still works below.
  EXPECT_EQ(shown.focus(), child(shown.prompt.get(), "passwordPromptKeys"));
  // With the focus off the field, letters no longer reach it and Return gives no answer; a
  // half-typed password is not sent by accident.
  type(shown.qml.window, "cd");
  QTest::keyClick(&shown.qml.window, Qt::Key_Return);
  EXPECT_EQ(text_of(field), "ab");
  EXPECT_EQ(entered.count(), 0);
  QTest::keyClick(&shown.qml.window, Qt::Key_Escape);
  EXPECT_EQ(cancelled.count(), 1);
}

TEST(PasswordPrompt, IncorrectLineComesAndGoesWithoutTouchingTheField) {
  Shown shown("PasswordPrompt", {{"archive_name", "a.7z"}});
  ASSERT_TRUE(shown.prompt);
  QQuickItem* root = shown.prompt.get();
  QQuickItem* field = child(root, "passwordPromptField");
  QQuickItem* note = child(root, "incorrectPasswordNote");
  QQuickItem* panel = child(root, "passwordPromptPanel");
  // Typed before the line first appears, so that each later change can be seen to leave both the
  // text and the focus alone.
  type(shown.qml.window, "typed");
  const qreal short_height = panel->height();
  EXPECT_FALSE(note->property("active").toBool());
  // The second true makes sure the line can come back after it has been removed.
  for (const bool incorrect : {true, false, true}) {
    root->setProperty("incorrect", incorrect);
    // The stack places its rows during polish, so heights and positions are stale until that has
    // run.
    EXPECT_TRUE(QQuickTest::qWaitForPolish(&shown.qml.window));
    EXPECT_EQ(note->property("active").toBool(), incorrect);
    // The line costs its own height plus one more gap of the stack, which is 10. Hidden, it must
    // leave no gap behind.
    const qreal line = incorrect ? note->implicitHeight() + 10 : 0;
    // Visible, the height has to be above 0. Hidden, the added 1 lets a height of 0 pass.
    EXPECT_GT(note->implicitHeight() + (incorrect ? 0 : 1), 0);
    EXPECT_EQ(panel->height(), short_height + line) << incorrect;
    // The panel is centred again after each change of height; 400 is the window's default height
    // in this fixture.
    EXPECT_EQ(panel->y(), (400 - panel->height()) / 2);
    EXPECT_EQ(text_of(field), "typed");
    EXPECT_TRUE(field->hasActiveFocus());
    if (incorrect) {
      // Between the field and the buttons.
      EXPECT_EQ(note->y(), field->y() + field->height() + 10);
      EXPECT_EQ(child(root, "passwordPromptButtons")->y(), note->y() + note->height() + 10);
    }
  }
}

TEST(PasswordPrompt, ThePasswordIsNeverAPropertyOrAnAccessibleValue) {
  Shown shown("PasswordPrompt", {{"archive_name", "a.7z"}});
  ASSERT_TRUE(shown.prompt);
  const QString secret = "Hunter2-secret";
  type(shown.qml.window, secret);
  QQuickItem* field = child(shown.prompt.get(), "passwordPromptField");
  // Proves that the secret really is in the field. Otherwise the searches below could pass with
  // nothing to find.
  ASSERT_EQ(text_of(field), secret);
  EXPECT_EQ(field->property("echoMode").toInt(), 2);  // TextInput.Password
  const int hints = field->property("inputMethodHints").toInt();
  // These hints ask an input method not to show, store or suggest what is typed.
  EXPECT_TRUE(hints & Qt::ImhHiddenText);
  EXPECT_TRUE(hints & Qt::ImhSensitiveData);
  EXPECT_TRUE(hints & Qt::ImhNoPredictiveText);
  // No property of the prompt itself holds it.
  const QMetaObject* meta = shown.prompt->metaObject();
  // The count includes inherited properties. A value that has no string form reads as empty, so
  // this looks at the prompt's direct values and does not follow object properties down to the
  // field.
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const QVariant value = meta->property(i).read(shown.prompt.get());
    EXPECT_FALSE(value.toString().contains(secret)) << meta->property(i).name();
  }
  // Nothing an assistive tool reads from the field holds it.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::EditableText);
  for (const auto kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help})
    EXPECT_FALSE(iface->text(kind).contains(secret)) << kind;
  // The checks above look for the whole secret; this one also catches a partly masked value that
  // still shows its first letter.
  EXPECT_TRUE(iface->text(QAccessible::Value).isEmpty() || !iface->text(QAccessible::Value).contains('H'));
  // Text and value are separate ways to read a field, and an interface may offer neither, so each
  // is searched only where it exists.
  if (QAccessibleTextInterface* text = iface->textInterface())
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(secret));
  if (QAccessibleValueInterface* value = iface->valueInterface())
    EXPECT_FALSE(value->currentValue().toString().contains(secret));
}

TEST(Prompts, TabStaysInsideTheOpenPrompt) {
  for (const char* component : {"PasswordPrompt", "ReplacePrompt"}) {
    Shown shown(component, {{"archive_name", "a.7z"}, {"message", "m"}, {"explanation", "e"}, {"next_label", "n"}});
    ASSERT_TRUE(shown.prompt);
    // Makes the button behind a Tab stop. Without this the focus might stay inside merely because
    // there was nowhere else to go.
    shown.behind->setProperty("focusPolicy", int(Qt::StrongFocus));
    std::set<QQuickItem*> seen;
    for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
      // Eight presses are more than the five stops of the larger prompt, so the focus goes round
      // past the end in both directions.
      for (int i = 0; i < 8; ++i) {
        // Backtab is sent with Shift held, as a keyboard produces it.
        QTest::keyClick(&shown.qml.window, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        ASSERT_TRUE(shown.inside(shown.focus())) << component << " " << i;
        seen.insert(shown.focus());
      }
    }
    // Every control of the prompt is reached.
    EXPECT_EQ(seen.size(), std::string(component) == "PasswordPrompt" ? 3u : 5u) << component;
  }
}

// Two prompts in one window do not fight over the focus: Tab goes from one to the other.
TEST(Prompts, TwoOpenPromptsShareTheTabOrder) {
  Shown shown("PasswordPrompt", {{"archive_name", "a.7z"}});
  ASSERT_TRUE(shown.prompt);
  auto second = shown.qml.load("ReplacePrompt", shown.state.with({{"message", "m"}, {"explanation", "e"}}));
  ASSERT_TRUE(second);
  second->setParentItem(shown.qml.window.contentItem());
  second->setSize(shown.prompt->size());
  shown.prompt->forceActiveFocus();
  // The two prompts have seven controls between them: three here, and four buttons there because
  // no label means no repeat box. Twelve presses go beyond that.
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(&shown.qml.window, Qt::Key_Tab);
    EXPECT_TRUE(shown.inside(shown.focus()) || second->isAncestorOf(shown.focus())) << i;
  }
}

// Runs in two parts on one prompt: first the texts, colours and button row for each language and
// scheme, then the repeat box. No next_label is given at the start, so the first part sees the
// panel without the box.
TEST(ReplacePrompt, TextsColoursAndTheRepeatBox) {
  struct Case {
    int language;
    ColorScheme scheme;
    const char* title;
    const char* buttons[4];
    QColor scrim, explanation;
  };
  // Language index 4 expects the English texts, like index 0.
  const Case cases[] = {
      {0, ColorScheme::Dark, "Replace or skip files", {"Cancel", "Keep both", "Skip", "Replace"}, rgba(0, 160),
       rgba(0xffffff, 166)},
      {1, ColorScheme::Light, "Reemplazar u omitir ficheros", {"Cancelar", "Conservar ambos", "Omitir", "Reemplazar"},
       rgba(0, 89), rgba(0, 160)},
      {2, ColorScheme::Dark, "फ़ाइलें बदलें या छोड़ें", {"रद्द करें", "दोनों रखें", "छोड़ें", "बदलें"}, rgba(0, 160),
       rgba(0xffffff, 166)},
      {4, ColorScheme::Light, "Replace or skip files", {"Cancel", "Keep both", "Skip", "Replace"}, rgba(0, 89),
       rgba(0, 160)},
  };
  // The message and the explanation come from outside the prompt and may contain a file name with
  // tags, so they must be shown as plain text.
  const QString message = "'<img src=x>.txt' already exists in /tmp.";
  Shown shown("ReplacePrompt", {{"message", message}, {"explanation", "Replace deletes <i>it</i>."}});
  ASSERT_TRUE(shown.prompt);
  QQuickItem* root = shown.prompt.get();
  const char* const names[] = {"replacePromptCancel", "replacePromptKeepBoth", "replacePromptSkip",
                               "replacePromptReplace"};
  for (const Case& c : cases) {
    shown.state.language.set_index(c.language);
    shown.state.theme.set_scheme(c.scheme);
    // New texts change the widths of the buttons, and the row moves them only when it is polished.
    EXPECT_TRUE(QQuickTest::qWaitForPolish(&shown.qml.window));
    EXPECT_EQ(text_of(child(root, "replacePromptTitle")).toStdString(), c.title);
    EXPECT_EQ(text_of(child(root, "replacePromptMessage")), message);
    EXPECT_EQ(child(root, "replacePromptScrim")->property("color").value<QColor>(), c.scrim);
    EXPECT_EQ(child(root, "replacePromptMessage")->property("color").value<QColor>(), shown.state.theme.foreground());
    EXPECT_EQ(child(root, "replacePromptExplanation")->property("color").value<QColor>(), c.explanation);
    EXPECT_EQ(child(root, "replacePromptExplanation")->property("font").value<QFont>().pixelSize(), 12);
    for (const char* name : {"replacePromptTitle", "replacePromptMessage", "replacePromptExplanation"})
      EXPECT_EQ(child(root, name)->property("textFormat").toInt(), 0) << name;
    // Left to right, 8 apart, the last against the row's right end; Replace is the primary one.
    QQuickItem* row = child(root, "replacePromptButtons");
    // Walks from the last button to the first, with right holding the edge where the next one has
    // to end. In a row 400 wide, a Replace button that starts at 320 means that Skip must end at
    // 312.
    qreal right = row->width();
    for (int i = 3; i >= 0; --i) {
      QQuickItem* b = child(root, names[i]);
      EXPECT_EQ(text_of(b).toStdString(), c.buttons[i]);
      EXPECT_EQ(b->x() + b->width(), right) << names[i];
      EXPECT_GE(b->height(), 32);
      EXPECT_EQ(b->property("highlighted").toBool(), i == 3);
      right = b->x() - 8;
    }
  }
  // The box exists while the label is not empty (one space counts) and keeps its tick.
  QQuickItem* part = child(root, "replaceRepeatCheck");
  QQuickItem* panel = child(root, "replacePromptPanel");
  // The height without the box, as the base for the comparison once it appears.
  const qreal four_rows = panel->height();
  EXPECT_FALSE(part->property("active").toBool());
  root->setProperty("next_label", "Do the same for the next 3 files");
  EXPECT_TRUE(QQuickTest::qWaitForPolish(&shown.qml.window));
  ASSERT_TRUE(part->property("active").toBool());
  EXPECT_GE(part->height(), 18);
  // The box is one more row in the stack: its height plus a gap of 8.
  EXPECT_EQ(panel->height(), four_rows + part->height() + 8);
  QQuickItem* box = child(root, "replaceRepeatBox");
  click(shown.qml.window, box);
  EXPECT_TRUE(root->property("do_same").toBool());
  // Clears the label, shows a single space, then clears it again, so the box is removed and
  // created while do_same stays ticked.
  for (const char* label : {"", " ", ""}) {
    root->setProperty("next_label", QString::fromUtf8(label));
    EXPECT_EQ(part->property("active").toBool(), std::string(label) != "");
  }
  root->setProperty("next_label", "again");
  EXPECT_TRUE(QQuickTest::qWaitForPolish(&shown.qml.window));
  // Looked up again because the earlier box went away with the empty label, and the old pointer
  // must not be used.
  box = child(root, "replaceRepeatBox");
  EXPECT_TRUE(box->property("checked").toBool());
  EXPECT_EQ(text_of(box), "again");
  // The tick belongs to the prompt's do_same, not to the box, which is how a newly created box
  // shows it again.
  EXPECT_TRUE(root->property("do_same").toBool());
}

// Each row opens a new prompt, optionally ticks the box and places the focus, then performs one
// action. The choice codes are 0 for Replace, 1 for Skip and 2 for Keep both.
TEST(ReplacePrompt, EveryChoiceByClickKeyAndPress) {
  struct Case {
    const char* label;  // repeat box label ("" none)
    bool tick;          // click the box first
    const char* focus;  // element with the focus before the key ("" the key scope)
    const char* action;  // "click:<name>", "key:return", "key:escape", "key:space", "press:<name>"
    int choice;          // -1 cancelled, -2 nothing
    // The flag sent along with the choice. It is compared only when a choice is made, so cancelled
    // rows just carry false.
    bool do_same;
    // The prompt's own do_same afterwards. Escape after ticking leaves it true, although no choice
    // was sent.
    bool ticked_after;
  };
  // Return means Replace wherever the focus is, even on Skip, Cancel or the repeat box. Space acts
  // on the focused control instead, so on the box it only ticks and gives no answer.
  const Case cases[] = {
      {"", false, "", "click:replacePromptReplace", 0, false, false},
      {"", false, "", "click:replacePromptSkip", 1, false, false},
      {"", false, "", "click:replacePromptKeepBoth", 2, false, false},
      {"", false, "", "click:replacePromptCancel", -1, false, false},
      {"next 3", true, "", "click:replacePromptSkip", 1, true, true},
      {"next 3", true, "", "click:replacePromptKeepBoth", 2, true, true},
      {"next 3", false, "", "key:return", 0, false, false},
      {"next 3", true, "replacePromptSkip", "key:return", 0, true, true},
      {"", false, "replacePromptCancel", "key:return", 0, false, false},
      {"", false, "replacePromptSkip", "key:space", 1, false, false},
      {"next 3", false, "replaceRepeatBox", "key:return", 0, false, false},
      {"next 3", false, "replaceRepeatBox", "key:space", -2, false, true},
      {"next 3", true, "replacePromptReplace", "key:escape", -1, false, true},
      {"", false, "", "key:shift-escape", -1, false, false},
      {"", false, "replacePromptKeepBoth", "key:ctrl-escape", -1, false, false},
      {"", false, "", "press:replacePromptKeepBoth", 2, false, false},
      {"", false, "", "press:replacePromptCancel", -1, false, false},
  };
  for (const Case& c : cases) {
    Shown shown("ReplacePrompt", {{"message", "m"}, {"explanation", "e"}, {"next_label", c.label}});
    ASSERT_TRUE(shown.prompt);
    QQuickItem* root = shown.prompt.get();
    // A new prompt starts unticked with the focus on its key scope.
    EXPECT_FALSE(root->property("do_same").toBool());
    EXPECT_EQ(shown.focus(), child(root, "replacePromptKeys"));
    // Ticking comes before the focus is placed, since the click could move the focus away from the
    // element the row asks for.
    if (c.tick) click(shown.qml.window, child(root, "replaceRepeatBox"));
    if (*c.focus != '\0') child(root, c.focus)->forceActiveFocus(Qt::TabFocusReason);
    // The spies start after the preparation, so only the action itself is counted.
    QSignalSpy chosen(root, SIGNAL(chosen(int, bool)));
    QSignalSpy cancelled(root, SIGNAL(cancelled()));
    const std::string action = c.action;
    // Takes what follows the colon: click:replacePromptSkip gives replacePromptSkip. For key
    // actions the result is not used.
    const std::string target = action.substr(action.find(':') + 1);
    if (action.starts_with("click:")) click(shown.qml.window, child(root, target.c_str()));
    if (action.starts_with("press:"))
      testing::press_accessibly(child(root, target.c_str()));
    if (action == "key:return") QTest::keyClick(&shown.qml.window, Qt::Key_Return);
    if (action == "key:space") QTest::keyClick(&shown.qml.window, Qt::Key_Space);
    if (action == "key:escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape);
    if (action == "key:shift-escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape, Qt::ShiftModifier);
    if (action == "key:ctrl-escape") QTest::keyClick(&shown.qml.window, Qt::Key_Escape, Qt::ControlModifier);
    const std::string label = std::string(c.focus) + " " + c.action;
    EXPECT_EQ(cancelled.count(), c.choice == -1 ? 1 : 0) << label;
    // Stops here on a wrong count, as the lines below read the first recorded signal.
    ASSERT_EQ(chosen.count(), c.choice >= 0 ? 1 : 0) << label;
    if (c.choice >= 0) {
      EXPECT_EQ(chosen.front().at(0).toInt(), c.choice) << label;
      EXPECT_EQ(chosen.front().at(1).toBool(), c.do_same) << label;
    }
    EXPECT_EQ(root->property("do_same").toBool(), c.ticked_after) << label;
    EXPECT_EQ(shown.behind_clicks->count(), 0);
  }
}

TEST(ReplacePrompt, ClickOnTheDimmedAreaNeitherCancelsNorReachesBehind) {
  Shown shown("ReplacePrompt", {{"message", "m"}, {"explanation", "e"}});
  ASSERT_TRUE(shown.prompt);
  QSignalSpy cancelled(shown.prompt.get(), SIGNAL(cancelled()));
  // Puts the focus on a button first, so that its move to the key scope can be seen after the
  // click.
  child(shown.prompt.get(), "replacePromptSkip")->forceActiveFocus(Qt::TabFocusReason);
  // The panel is 440 wide in a window of 600 and starts at x = 80, so this point is outside it.
  click(shown.qml.window, shown.prompt.get(), QPointF(3, 3));
  EXPECT_EQ(cancelled.count(), 0);
  EXPECT_EQ(shown.behind_clicks->count(), 0);
  // From the key scope Return and Escape still answer the prompt, so the click leaves it usable
  // from the keyboard.
  EXPECT_EQ(shown.focus(), child(shown.prompt.get(), "replacePromptKeys"));
}

}  // namespace
}  // namespace corvexia::gui
