// What assistive tools find in each shared component: a walk over the window's accessible
// tree, checked against the roles, names and actions each element must have.
#include <QAccessible>
#include <QTest>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qml_harness.h"

namespace corvexia::gui {
namespace {

using testing::QmlHarness;
using testing::WindowState;

// One accessible element reduced to what the tests compare. The two defaults let an expected list
// name just role and text for a plain label.
struct Node {
  QAccessible::Role role;
  std::string name;
  bool press = false;  // the default action
  std::string value = {};  // a progress indicator's value text
  // Comparing two vectors of nodes uses this for each pair, so a difference in order or length
  // fails just like a wrong name.
  bool operator==(const Node&) const = default;
};

// GoogleTest finds this through the namespace of Node and uses it to print both lists on a
// mismatch. Roles appear as their numeric values.
std::ostream& operator<<(std::ostream& out, const Node& n) {
  return out << "{" << int(n.role) << ", \"" << n.name << "\"" << (n.press ? ", press" : "") << ", value \""
             << n.value << "\"}";
}

// Every accessible element under `iface`, depth first in tree order. Descriptions are empty;
// only progress indicators have a value, and they run from 0 to 1.
void walk(QAccessibleInterface* iface, std::vector<Node>& out) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    // A child can be missing although it is counted; skipping it keeps the walk going.
    if (child == nullptr) continue;
    // Leaves out the whole subtree, since the recursion below is not reached.
    if (child->state().invisible) continue;
    // Elements without actions may have no action interface, which counts as an empty list.
    const QStringList actions = child->actionInterface() ? child->actionInterface()->actionNames() : QStringList{};
    // The element goes in before its children, which gives the depth-first order that the expected
    // lists use.
    out.push_back({child->role(), child->text(QAccessible::Name).toStdString(),
                   actions.contains(QAccessibleActionInterface::pressAction()),
                   child->text(QAccessible::Value).toStdString()});
    EXPECT_TRUE(child->text(QAccessible::Description).isEmpty()) << out.back();
    if (child->role() == QAccessible::ProgressBar) {
      QAccessibleValueInterface* value = child->valueInterface();
      EXPECT_NE(value, nullptr) << out.back();
      // EXPECT_NE does not stop the function, so this guard keeps a missing interface from being
      // dereferenced.
      if (value != nullptr) {
        EXPECT_EQ(value->minimumValue().toString(), "0") << out.back();
        EXPECT_EQ(value->maximumValue().toString(), "1") << out.back();
      }
    }
    // Each action is offered once.
    EXPECT_EQ(actions.count(QAccessibleActionInterface::pressAction()), out.back().press ? 1 : 0) << out.back();
    // Presses belong to buttons and check boxes only.
    if (out.back().press)
      EXPECT_TRUE(child->role() == QAccessible::Button || child->role() == QAccessible::CheckBox) << out.back();
    // Comes last because the checks above refer to this element as out.back(), and the recursion
    // appends further nodes.
    walk(child, out);
  }
}

// The window is the root of the walk and is not itself in the result. ASSERT macros need a
// function returning void, so a missing root is reported with EXPECT and yields an empty list.
std::vector<Node> elements(QQuickWindow& window) {
  std::vector<Node> out;
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
  EXPECT_NE(root, nullptr);
  if (root != nullptr) walk(root, out);
  return out;
}

// The texts are the same for each phase, so differences between the task cases come from the
// phase, the archive line or the restorable flag. An empty archive text leaves the extra line out.
TaskView task(JobPhase phase, std::string archive = {}, bool restorable = false) {
  TaskViewData data;
  data.phase = phase;
  data.message = "Extracting a.zip";
  data.progress_text = "1 of 2";
  // Exactly representable in binary, so it reads back as "0.5". In the Checking phase the
  // indicator is expected to show no value despite it.
  data.progress = 0.5f;
  data.rate_text = "2 MB/s";
  data.archive_text = std::move(archive);
  data.restorable = restorable;
  return TaskView(data);
}

// A plan that fits, with every figure and a note.
SpacePlanView fitting_plan() {
  // The five figures are all different, so two swapped rows would show up in the comparison.
  SpacePlanData d;
  d.available_text = "9.0 GB";
  d.required_removed_text = "1.0 GB";
  d.required_kept_text = "2.0 GB";
  d.reserved_text = "0 B";
  d.available_after_text = "8.0 GB";
  d.headline = "Sufficient disk space";
  d.notes = "The destination is on another drive.";
  d.bar = 0.1f;
  d.fits = true;
  d.present = true;
  return SpacePlanView(d);
}

// Short names for the roles that fill the expected lists; the rarer ones are written out there.
constexpr auto Text = QAccessible::StaticText;
constexpr auto Button = QAccessible::Button;
constexpr auto Progress = QAccessible::ProgressBar;

struct Case {
  const char* label;
  const char* component;
  // What the case itself sets. The theme and language are added when the component is loaded.
  QVariantMap properties;
  bool fill;  // an overlay: fills the window
  // The complete tree in walking order: an extra element fails the case as much as a missing one.
  std::vector<Node> expected;
};

TEST(Accessibility, EachComponentAgainstTheCatalogue) {
  // An empty list is a real expectation: the divider must stay invisible to assistive tools, and
  // the main window's task view offers no buttons while checking. The message "m <b>" shows that a
  // name keeps its angle brackets. A progress indicator without a value text stands for work of
  // unknown length.
  const std::vector<Case> cases = {
      {"divider", "Divider", {}, false, {}},
      {"heading", "ProgressHeading", {{"task", QVariant::fromValue(task(JobPhase::Extracting))}}, false,
       {{Text, "Extracting a.zip"}}},
      {"status", "ProgressStatus", {{"text", "Checking disk space…"}}, false,
       {{Progress, ""}, {Text, "Checking disk space…"}}},
      {"details", "ProgressDetails", {{"task", QVariant::fromValue(task(JobPhase::Extracting))}}, false,
       {{Progress, "", false, "0.5"}, {Text, "1 of 2"}, {Text, "2 MB/s"}}},
      {"details while checking", "ProgressDetails", {{"task", QVariant::fromValue(task(JobPhase::Checking))}},
       false, {{Progress, ""}, {Text, "1 of 2"}, {Text, "2 MB/s"}}},
      {"details with the extra line", "ProgressDetails",
       {{"task", QVariant::fromValue(task(JobPhase::Extracting, "Archive remaining: 3 MB"))}}, false,
       {{Progress, "", false, "0.5"}, {Text, "1 of 2"}, {Text, "2 MB/s"}, {Text, "Archive remaining: 3 MB"}}},
      {"task view, task window, paused", "TaskView",
       {{"task", QVariant::fromValue(task(JobPhase::Paused, {}, true))}, {"in_task_window", true}}, false,
       {{Button, "Restore archive", true}, {Button, "Close", true}, {Button, "Resume", true}}},
      {"task view, main window, checking", "TaskView", {{"task", QVariant::fromValue(task(JobPhase::Checking))}},
       false, {}},
      {"password prompt", "PasswordPrompt", {{"archive_name", "a.7z"}}, true,
       {{Text, "Password required"},
        {Text, "Enter the password for a.7z."},
        {QAccessible::EditableText, "Password"},
        {Button, "Cancel", true},
        {Button, "OK", true}}},
      {"password prompt, incorrect", "PasswordPrompt", {{"archive_name", "a.7z"}, {"incorrect", true}}, true,
       {{Text, "Password required"},
        {Text, "Enter the password for a.7z."},
        {QAccessible::EditableText, "Password"},
        {Text, "Incorrect password."},
        {Button, "Cancel", true},
        {Button, "OK", true}}},
      {"replace prompt", "ReplacePrompt", {{"message", "m <b>"}, {"explanation", "e"}}, true,
       {{Text, "Replace or skip files"},
        {Text, "m <b>"},
        {Text, "e"},
        {Button, "Cancel", true},
        {Button, "Keep both", true},
        {Button, "Skip", true},
        {Button, "Replace", true}}},
      {"replace prompt with the repeat box", "ReplacePrompt",
       {{"message", "m"}, {"explanation", "e"}, {"next_label", "Do the same for the next file"}}, true,
       {{Text, "Replace or skip files"},
        {Text, "m"},
        {Text, "e"},
        {QAccessible::CheckBox, "Do the same for the next file", true},
        {Button, "Cancel", true},
        {Button, "Keep both", true},
        {Button, "Skip", true},
        {Button, "Replace", true}}},
      {"disk-space panel", "DiskSpacePanel", {{"plan", QVariant::fromValue(fitting_plan())}}, false,
       {{Text, "Available"}, {Text, "9.0 GB"}, {Text, "Required, archive removed"}, {Text, "1.0 GB"},
        {Text, "Required, archive kept"}, {Text, "2.0 GB"}, {Text, "Reserved"}, {Text, "0 B"},
        {Text, "Available after extraction"}, {Text, "8.0 GB"}, {Text, "Sufficient disk space"},
        {Text, "The destination is on another drive."}}},
      {"disk-space calculating", "DiskSpaceCalculating", {}, false, {{Progress, ""}, {Text, "Calculating…"}}},
      {"entries list without rows", "EntriesView", {{"message", "This archive is empty."}, {"height", 120}}, false,
       {{Text, "Name"}, {Text, "Size"}, {Text, "This archive is empty."}, {QAccessible::List, ""}}},
  };
  // Qt leaves accessibility inactive until an assistive tool asks for it, and here no tool does.
  QAccessible::setActive(true);
  for (const Case& c : cases) {
    // A new window for each case keeps elements of the previous component out of the tree.
    QmlHarness qml;
    // Declared before the item so that it is destroyed after it: the component receives pointers
    // to the theme and language held here, not copies.
    WindowState state;
    state.language.set_index(0);
    auto item = qml.load(c.component, state.with(c.properties));
    // Ends the whole test, so the cases after a component that fails to load do not run.
    ASSERT_TRUE(item) << c.label;
    if (c.fill) {
      // An overlay gets its size from the window, while the other components are laid out at their
      // implicit height.
      qml.show_filling(item.get(), 600, 400);
    } else {
      qml.show(item.get(), 400);
    }
    EXPECT_EQ(elements(qml.window), c.expected) << c.label;
    // Every text shows its characters as they are: none is read as markup.
    std::vector<QQuickItem*> pending{item.get()};
    // Follows the visual children with a stack instead of the accessible tree, so texts that are
    // hidden from assistive tools are checked too. The value 0 of textFormat is Qt's plain text.
    while (!pending.empty()) {
      QQuickItem* next = pending.back();
      pending.pop_back();
      for (QQuickItem* child : next->childItems()) pending.push_back(child);
      // (A field's placeholder is the style's own item and shows one of our translated words.)
      if (next->metaObject()->indexOfProperty("textFormat") >= 0 && !next->inherits("QQuickPlaceholderText"))
        EXPECT_EQ(next->property("textFormat").toInt(), 0)
            << c.label << " " << next->metaObject()->className() << " " << next->property("text").toString().toStdString();
    }
  }
}

// The figures' indicator reads its fraction with the language's decimal mark, as stored (not
// clamped); the busy line's spinner has no value in any language.
TEST(Accessibility, ProgressValueInTheLanguagesNotation) {
  struct Case {
    int language;
    float progress;
    // The expected text in the case's own language; the other notation is derived from it further
    // down.
    const char* value;
  };
  // 0.3f is not exact in binary, yet must read "0,3" and not a long run of digits. 1.5 and -0.25
  // lie outside the range from 0 to 1 and are still shown as stored.
  const Case cases[] = {{0, 0.5f, "0.5"},  {1, 0.5f, "0,5"}, {2, 0.5f, "0.5"}, {1, 0.3f, "0,3"},
                        {0, 1.5f, "1.5"},  {1, 0.0f, "0"},   {0, 1.0f, "1"},   {1, -0.25f, "-0,25"}};
  QAccessible::setActive(true);
  for (const Case& c : cases) {
    QmlHarness qml;
    WindowState state;
    state.language.set_index(c.language);
    TaskViewData data;
    // The phase matters: while checking, the same indicator has no value to read.
    data.phase = JobPhase::Extracting;
    data.progress = c.progress;
    auto details = qml.load("ProgressDetails", state.with({{"task", QVariant::fromValue(TaskView(data))}}));
    auto status = qml.load("ProgressStatus", state.with({{"text", "…"}}));
    ASSERT_TRUE(details && status);
    qml.show(details.get(), 300);
    // The status line joins the window by hand because show() has already laid out the details. It
    // needs no size, as just its accessible values are read.
    status->setParentItem(qml.window.contentItem());
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(testing::child(details.get(), "progressBar"));
    QAccessibleInterface* spinner =
        QAccessible::queryAccessibleInterface(testing::child(status.get(), "progressStatusIndicator"));
    ASSERT_TRUE(bar && spinner);
    EXPECT_EQ(bar->text(QAccessible::Value).toStdString(), c.value) << c.language << " " << c.progress;
    ASSERT_NE(bar->valueInterface(), nullptr);
    // The number behind the text does not depend on the notation, and it is not clamped either.
    EXPECT_FLOAT_EQ(bar->valueInterface()->currentValue().toFloat(), c.progress);
    EXPECT_TRUE(spinner->text(QAccessible::Value).isEmpty());
    ASSERT_NE(spinner->valueInterface(), nullptr);
    // An invalid variant, not zero, tells a tool that the progress is unknown.
    EXPECT_FALSE(spinner->valueInterface()->currentValue().isValid());
    EXPECT_EQ(spinner->valueInterface()->minimumValue().toString(), "0");
    EXPECT_EQ(spinner->valueInterface()->maximumValue().toString(), "1");
    // A change of language changes the text at once.
    state.language.set_index(c.language == 1 ? 0 : 1);
    // Derives the expected text by swapping the decimal mark: "0,5" in row 1 becomes "0.5" in row
    // 0, and the other rows move to row 1 and gain a comma. Values without a mark, such as "1",
    // stay the same.
    QString other = QString::fromUtf8(c.value);
    other.replace(QLatin1Char(c.language == 1 ? ',' : '.'), QLatin1Char(c.language == 1 ? '.' : ','));
    // Reads through the interface obtained before the switch, so the existing element itself must
    // have been updated.
    EXPECT_EQ(bar->text(QAccessible::Value), other) << c.language << " " << c.progress;
  }
}

// The repeat box reports its state; a button reports that it is neither checkable nor checked.
TEST(Accessibility, CheckBoxAndButtonStates) {
  QAccessible::setActive(true);
  QmlHarness qml;
  WindowState state;
  // The box needs a next_label; without one the prompt has just its four buttons.
  auto prompt = qml.load("ReplacePrompt", state.with({{"message", "m"}, {"explanation", "e"}, {"next_label", "n"}}));
  ASSERT_TRUE(prompt);
  qml.show_filling(prompt.get(), 600, 400);
  QQuickItem* box = testing::find_item(prompt.get(), "replaceRepeatBox");
  QQuickItem* skip = testing::find_item(prompt.get(), "replacePromptSkip");
  // find_item returns null without reporting anything, so the check is made here.
  ASSERT_TRUE(box && skip);
  QAccessibleInterface* box_iface = QAccessible::queryAccessibleInterface(box);
  QAccessibleInterface* skip_iface = QAccessible::queryAccessibleInterface(skip);
  ASSERT_TRUE(box_iface && skip_iface);
  EXPECT_TRUE(box_iface->state().checkable);
  EXPECT_FALSE(box_iface->state().checked);
  // Goes through the accessible action and not a mouse click. An assertion that fails inside the
  // helper returns from the helper alone, and the test carries on with the checks below.
  testing::press_accessibly(box);
  // The press must reach the prompt's own property as well as the box's look.
  EXPECT_TRUE(prompt->property("do_same").toBool());
  EXPECT_TRUE(box_iface->state().checked);
  EXPECT_FALSE(skip_iface->state().checkable);
  EXPECT_FALSE(skip_iface->state().checked);
}

}  // namespace
}  // namespace corvexia::gui
