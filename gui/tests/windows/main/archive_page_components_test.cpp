// The archive page's components loaded offscreen: the entries list and its rows (geometry, keys,
// clicks, highlight, rows made only in view, accessibility), the options panel over the
// extraction states, and the disk-space panel, bar and calculating line.
#include <QAccessible>
#include <QColor>
#include <QGuiApplication>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows/main/entries_model.h"
#include "text/language.h"
#include "windows/main/main_window_state.h"
#include "support/qml_harness.h"
#include "windows/theme.h"
#include "text/ui_text.h"

namespace corvexia::gui {
namespace {

using entries::TreeEntry;
using testing::QmlHarness;

// Splits a 0xRRGGBB number into its channels and takes the opacity apart from it, from 0 to 255.
// For example, 0xff99a4 gives red 255, green 153 and blue 164. The colour tests compare exact
// values, so the alpha has to match as well as the three channels.
QColor rgba(uint32_t rrggbb, int alpha = 255) {
  return QColor((rrggbb >> 16) & 0xff, (rrggbb >> 8) & 0xff, rrggbb & 0xff, alpha);
}
// The position is relative to the item's parent, not to the window. The expected rectangles below
// are therefore local: entriesList stands at y 0 inside entriesListArea, which itself starts at y
// 31.
QRectF rect(const QQuickItem* item) { return QRectF(item->x(), item->y(), item->width(), item->height()); }
// A missing item is recorded as a failure under its name, but the test goes on and gets null back.
// Tests that keep using the item add an ASSERT_TRUE of their own to stop there.
QQuickItem* child(QQuickItem* root, const char* name) {
  QQuickItem* item = testing::find_item(root, QString::fromLatin1(name));
  EXPECT_NE(item, nullptr) << name;
  return item;
}
// Returns an empty string for a missing item. A check that expects an empty text still fails in
// that case, because child() has already recorded the missing name.
QString text_of(QQuickItem* root, const char* name) {
  QQuickItem* item = child(root, name);
  return item ? item->property("text").toString() : QString();
}

// The default size of 1 matters where a row's size is read: a file listed without a size shows "1
// B".
TreeEntry file(std::string path, uint64_t size = 1) { return {std::move(path), archive::EntryKind::File, size}; }

// An entries view over a model, in a window.
struct ListFixture {
  // The height covers the whole view, of which the header takes 30 pixels and the divider 1, so
  // the list gets height - 31. A test that wants exactly five rows in view passes 31 + 26 * 5.
  explicit ListFixture(std::vector<TreeEntry> listed, qreal width = 600, qreal height = 400)
      : model(entries::build_tree(listed)) {
    view = qml.load("EntriesView", {{"theme", QVariant::fromValue(&theme)},
                                    {"language", QVariant::fromValue(&language)},
                                    {"message", "This archive is empty."}});
    // The model goes in as a plain QObject pointer after loading. The fixture keeps ownership, so
    // the view must not outlive it.
    view->setProperty("model", QVariant::fromValue<QObject*>(&model));
    qml.window.resize(int(width), int(height));
    view->setParentItem(qml.window.contentItem());
    view->setSize(QSizeF(width, height));
    qml.window.show();
    // Rows are created during layout, so the list has none to find until the shown window has been
    // polished.
    settle();
    list = child(view.get(), "entriesList");
    // The view reports a wish to expand or collapse and leaves the model as it is; this connection
    // carries it out. The string form is needed because entry_toggled is declared in QML and has
    // no C++ member pointer. The second argument is 0 to flip the folder, 1 to expand it and -1 to
    // collapse it.
    QObject::connect(view.get(), SIGNAL(entry_toggled(int, int)), &model, SLOT(toggle(int, int)));
  }
  // Waits until the window has no polish pending. Call it after a change to the model, the scroll
  // position or the size, and before reading rows or their geometry.
  void settle() { EXPECT_TRUE(QQuickTest::qWaitForPolish(&qml.window)); }
  // The rows that exist, by model index.
  std::map<int, QQuickItem*> rows() const {
    // The list makes rows as they are needed, so the order of the child items says nothing about
    // their index. The map sorts them, which lets begin() and rbegin() give the first and last row
    // that exist.
    std::map<int, QQuickItem*> out;
    QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    // The content item may hold other children than rows, and rows that are hidden for the moment,
    // so both the object name and the visibility are tested.
    for (QQuickItem* item : content->childItems())
      if (item->objectName() == "entryRow" && item->isVisible()) out[item->property("index").toInt()] = item;
    return out;
  }
  // Looks the row up afresh on each call. Scrolling and toggling can destroy a row or give it
  // another index, so a pointer from here should not be kept across such a step. An index without
  // a row fails the test and returns null.
  QQuickItem* row(int index) const {
    auto all = rows();
    auto it = all.find(index);
    EXPECT_NE(it, all.end()) << index;
    return it == all.end() ? nullptr : it->second;
  }
  // A row's top in the list's visible coordinates.
  qreal visible_y(int index) const { return row(index)->mapToItem(list, QPointF(0, 0)).y(); }
  // The key goes to whatever item has the focus in the window, so the list must have been focused
  // first, for example by click(). It does not settle, which lets a test send several keys in a
  // row and settle once.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(&qml.window, k, mods); }
  // Clicks the middle of the row: 13 is half of the 26-pixel row height. The row must lie within
  // the window, since the click is delivered at a window position. Besides toggling a folder, it
  // selects the row and gives the list the focus.
  void click(int index) {
    QQuickItem* r = row(index);
    QTest::mouseClick(&qml.window, Qt::LeftButton, Qt::NoModifier,
                      r->mapToScene(QPointF(r->width() / 2, 13)).toPoint());
    settle();
  }

  // The order of these members matters. They are destroyed from last to first, so the view goes
  // before the model, language and theme that its bindings read, and before the harness with the
  // window it is shown in.
  QmlHarness qml;
  Theme theme;
  Language language;
  EntriesModel model;
  std::unique_ptr<QQuickItem> view;
  QQuickItem* list = nullptr;
};

TEST(EntriesView, HeaderFrameAndTitles) {
  // With a width of 400 the size column takes 90 pixels and ends 20 from the right edge, so it
  // spans 290 to 380. The name column starts at 20 and ends at 282, which leaves a gap of 8. Below
  // the 31 pixels of header and divider, the list gets 200 - 31 = 169.
  ListFixture f({}, 400, 200);
  EXPECT_EQ(rect(child(f.view.get(), "entriesHeader")), QRectF(0, 0, 400, 30));
  EXPECT_EQ(rect(child(f.view.get(), "entriesNameTitle")), QRectF(20, 0, 262, 30));
  EXPECT_EQ(rect(child(f.view.get(), "entriesSizeTitle")), QRectF(290, 0, 90, 30));
  EXPECT_EQ(rect(child(f.view.get(), "entriesDivider")), QRectF(0, 30, 400, 1));
  EXPECT_EQ(rect(child(f.view.get(), "entriesListArea")), QRectF(0, 31, 400, 169));
  EXPECT_EQ(rect(f.list), QRectF(0, 0, 400, 169));
  // The item that holds the keyboard focus has no height, so it takes no room from the list.
  EXPECT_EQ(rect(child(f.view.get(), "entriesFocusArea")), QRectF(0, 200, 400, 0));
  // With no rows to widen it, the row width is the width of the view.
  EXPECT_EQ(f.view->property("row_width").toReal(), 400);
  struct Case {
    int language;
    ColorScheme scheme;
    const char *name, *size;
    QColor title, band;
  };
  // Two of the cases are fallbacks: an unknown scheme uses the light colours, and language index 3
  // shows the English titles. The view stays loaded throughout, so the loop also proves that
  // titles and colours follow a change made after loading.
  const Case cases[] = {
      {0, ColorScheme::Dark, "Name", "Size", rgba(0xffffff, 166), rgba(0xffffff, 8)},
      {1, ColorScheme::Light, "Nombre", "Tamaño", rgba(0x000000, 160), rgba(0x000000, 5)},
      {2, ColorScheme::Unknown, "नाम", "आकार", rgba(0x000000, 160), rgba(0x000000, 5)},
      {3, ColorScheme::Dark, "Name", "Size", rgba(0xffffff, 166), rgba(0xffffff, 8)},
  };
  for (const Case& c : cases) {
    f.language.set_index(c.language);
    f.theme.set_scheme(c.scheme);
    EXPECT_EQ(text_of(f.view.get(), "entriesNameTitle"), QString::fromUtf8(c.name));
    EXPECT_EQ(text_of(f.view.get(), "entriesSizeTitle"), QString::fromUtf8(c.size));
    EXPECT_EQ(child(f.view.get(), "entriesNameTitle")->property("color").value<QColor>(), c.title);
    EXPECT_EQ(child(f.view.get(), "entriesHeader")->property("color").value<QColor>(), c.band);
  }
  // No rows: the message sits in the middle of the list area.
  QQuickItem* message = child(f.view.get(), "entriesMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->property("text").toString(), "This archive is empty.");
  // Measured in the list area rather than the whole view, so the expected middle is 400 / 2 = 200
  // and 169 / 2 = 84.5. Half a pixel of tolerance allows for an item placed on whole pixels.
  const QPointF centre = message->mapToItem(child(f.view.get(), "entriesListArea"),
                                            QPointF(message->width() / 2, message->height() / 2));
  EXPECT_NEAR(centre.x(), 200, 0.5);
  EXPECT_NEAR(centre.y(), 84.5, 0.5);
  EXPECT_EQ(f.list->property("contentHeight").toReal(), 0);
}

TEST(EntriesView, HundredThousandRowsMakeOnlyTheRowsInView) {
  std::vector<TreeEntry> listed;
  // Starting at 100000 gives names of equal length, so sorting them as text and as numbers gives
  // the same order, and row i is named f followed by 100000 + i.
  for (int i = 0; i < 100000; ++i) listed.push_back(file("f" + std::to_string(100000 + i)));
  ListFixture f(listed, 600, 431);  // a list 400 pixels high
  EXPECT_EQ(f.model.rowCount(), 100000);
  // 100000 rows of 26 pixels. The full height is known although only a few rows exist.
  EXPECT_EQ(f.list->property("contentHeight").toReal(), 2600000);
  auto rows = f.rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.begin()->first, 0);
  // 400 / 26 is about 15.4, so row 15 is the last one partly in view, with its top at 15 * 26 =
  // 390. The upper bound leaves room for two more rows, but not for a large buffer.
  EXPECT_GE(rows.rbegin()->first, 15);
  EXPECT_LE(rows.rbegin()->first, 17);
  EXPECT_EQ(f.visible_y(15), 390);
  EXPECT_EQ(child(f.view.get(), "entriesMessagePart")->property("active").toBool(), false);

  // Scrolled to the middle: the rows of that place, each at 26 × index + offset.
  f.list->setProperty("contentY", 26 * 50000 + 13);
  f.settle();
  rows = f.rows();
  // Sixteen or seventeen rows fit in 400 pixels. The bound of 20 fails if rows left behind by the
  // jump stay alive.
  EXPECT_LE(rows.size(), 20u);
  EXPECT_EQ(rows.begin()->first, 50000);
  EXPECT_EQ(f.visible_y(50001), 13);
  EXPECT_EQ(f.row(50001)->property("name").toString(), "f150001");
  // Collapsing and expanding far above keeps to the rows in view as well.
  f.model.toggle(0, 1);
  f.settle();
  EXPECT_LE(f.rows().size(), 20u);
}

TEST(EntriesView, KeysMoveScrollAndToggle) {
  std::vector<TreeEntry> listed;
  // Thirty folders, d10 to d39, with one file in each. They start collapsed, so there are 30 rows
  // at first and 31 once one folder is open.
  for (int d = 0; d < 30; ++d) listed.push_back(file("d" + std::to_string(10 + d) + "/x"));
  ListFixture f(listed, 600, 31 + 26 * 5);  // five rows in view
  QSignalSpy toggled(f.view.get(), SIGNAL(entry_toggled(int, int)));
  f.click(0);  // expands d10, selects it and focuses the list
  ASSERT_EQ(toggled.count(), 1);
  // takeFirst also empties the spy, so each later check sees the signal of its own step and
  // nothing older. The 0 stands for a flip, which on a closed folder means expand.
  EXPECT_EQ(toggled.takeFirst(), (QList<QVariant>{0, 0}));
  EXPECT_TRUE(child(f.view.get(), "entriesFocusArea")->hasActiveFocus());
  EXPECT_EQ(f.model.rowCount(), 31);

  // Up on the first row stays there instead of wrapping round or clearing the selection.
  f.key(Qt::Key_Up);
  EXPECT_EQ(f.view->property("current_row").toInt(), 0);
  // The view shows rows 0 to 4. The fifth Down selects row 5 and scrolls by just one row, so row 5
  // becomes the last of the five and its top lies at 26 * 4 = 104.
  for (int i = 0; i < 5; ++i) f.key(Qt::Key_Down);
  f.settle();
  // Row 5 was below the view: its bottom now meets the list's bottom edge.
  EXPECT_EQ(f.view->property("current_row").toInt(), 5);
  EXPECT_EQ(f.visible_y(5), 26 * 4);
  // Shift does not change what Down does: the selection moves to row 6 and the list scrolls one
  // more row.
  f.key(Qt::Key_Down, Qt::ShiftModifier);
  f.settle();
  EXPECT_EQ(f.visible_y(6), 26 * 4);
  // Going back up, the list scrolls until the selected row's top meets the upper edge, so row 0
  // ends at exactly 0.
  for (int i = 0; i < 6; ++i) f.key(Qt::Key_Up);
  f.settle();
  EXPECT_EQ(f.view->property("current_row").toInt(), 0);
  EXPECT_EQ(f.visible_y(0), 0);

  // Left asks for a collapse with -1 and Right for an expansion with 1. Unlike a click they name
  // the wanted state, so repeating one does not flip the folder back.
  f.key(Qt::Key_Left);
  EXPECT_EQ(toggled.takeFirst(), (QList<QVariant>{0, -1}));
  f.settle();
  EXPECT_EQ(f.model.rowCount(), 30);
  f.key(Qt::Key_Right);
  EXPECT_EQ(toggled.takeFirst(), (QList<QVariant>{0, 1}));
  f.settle();
  EXPECT_EQ(f.row(0)->property("expanded").toBool(), true);
  // Row 1 is the file inside the reopened d10. The empty spy shows that a click on a file does not
  // even ask for a toggle.
  f.click(1);  // a file: selected, nothing toggled
  EXPECT_EQ(toggled.count(), 0);
  EXPECT_EQ(f.view->property("current_row").toInt(), 1);
  // The last row and Down; an unknown key goes on.
  for (int i = 0; i < 40; ++i) f.key(Qt::Key_Down);
  EXPECT_EQ(f.view->property("current_row").toInt(), 30);
}

TEST(EntryRowView, GeometryHighlightColoursAndAccessibility) {
  ListFixture f({file("a/b/c/deep.txt", 1500), file("a/link")}, 600, 300);
  // Make the depth-3 row visible: expand a, b, c.
  f.model.toggle(1, 1);
  f.model.toggle(2, 1);
  f.settle();
  // rows: a (0), b (1), c (2), deep.txt (3), link (4)
  struct Case {
    int index, depth;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 3}}) {
    QQuickItem* r = f.row(c.index);
    ASSERT_TRUE(r);
    // The indent is 20 pixels plus 16 for each level, so depth 3 gives 68. The name then starts at
    // 68 + 46 = 114 and is 600 - 68 - 164 = 368 wide, ending at 482. That is 8 pixels before the
    // size column at every depth, as in the header.
    const qreal p = 20 + 16 * c.depth;
    EXPECT_EQ(r->width(), 600);
    EXPECT_EQ(r->height(), 26);
    EXPECT_EQ(rect(child(r, "entryChevron")), QRectF(p, 0, 14, 14));
    const char* icon = c.index == 0 ? "entryFolderIcon" : "entryFileIcon";
    EXPECT_EQ(rect(child(r, icon)), QRectF(p + 22, 5, 16, 16));
    // The icon of the other kind is not merely hidden: its loader holds no item, so a row does not
    // pay for an icon it does not show.
    EXPECT_EQ(child(r, c.index == 0 ? "entryFileIcon" : "entryFolderIcon")->property("item").value<QObject*>(), nullptr);
    EXPECT_EQ(rect(child(r, "entryName")), QRectF(p + 46, 0, 600 - p - 164, 26));
    // The size column does not move with the indent. It stays 20 pixels from the right edge, lined
    // up with the header's title.
    EXPECT_EQ(rect(child(r, "entrySize")), QRectF(490, 0, 90, 26));
  }
  EXPECT_EQ(text_of(f.row(3), "entrySize"), "1.5 KB");
  EXPECT_EQ(text_of(f.row(4), "entrySize"), "1 B");

  // The highlight shows only while the list has the focus.
  f.view->setProperty("current_row", 3);
  f.theme.set_scheme(ColorScheme::Dark);
  EXPECT_EQ(f.row(3)->property("color").value<QColor>().alpha(), 0);
  f.click(3);
  EXPECT_EQ(f.row(3)->property("color").value<QColor>(), rgba(0x2c2c2c));
  EXPECT_EQ(f.row(2)->property("color").value<QColor>().alpha(), 0);
  f.theme.set_scheme(ColorScheme::Light);
  EXPECT_EQ(f.row(3)->property("color").value<QColor>(), rgba(0xf0f0f0));
  EXPECT_EQ(child(f.row(3), "entryName")->property("color").value<QColor>(), rgba(0x000000, 230));
  EXPECT_EQ(child(f.row(3), "entrySize")->property("color").value<QColor>(), rgba(0x000000, 160));
  // -1 means that no row is selected. The list still has the focus here, so this shows that focus
  // alone highlights nothing.
  f.view->setProperty("current_row", -1);
  for (auto [i, r] : f.rows()) EXPECT_EQ(r->property("color").value<QColor>().alpha(), 0) << i;

  // Accessibility: the path as the name, the kind as the description; press and increase.
  struct Named {
    int index;
    const char *path, *kind;
  };
  for (const Named& n : {Named{0, "a", "Folder"}, Named{3, "a/b/c/deep.txt", "File"}}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f.row(n.index));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::ListItem);
    // The accessible name is the whole path, although the row itself shows just the last part of
    // it.
    EXPECT_EQ(a->text(QAccessible::Name), n.path);
    EXPECT_EQ(a->text(QAccessible::Description), n.kind);
  }
  f.language.set_index(1);
  // The description of an existing row follows the language at once, without the row being made
  // again.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(f.row(0))->text(QAccessible::Description), "Carpeta");
  f.language.set_index(0);
  QSignalSpy toggled(f.view.get(), SIGNAL(entry_toggled(int, int)));
  QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(f.row(2))->actionInterface();
  ASSERT_NE(actions, nullptr);
  // Folder c is already open, yet the increase still reports a wish to expand: the row passes it
  // on and the model decides whether there is anything to do. The selection was -1, so the final
  // check also shows that the actions select the row.
  actions->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_EQ(toggled.takeFirst(), (QList<QVariant>{2, 1}));
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(toggled.takeFirst(), (QList<QVariant>{2, 0}));
  EXPECT_EQ(f.view->property("current_row").toInt(), 2);
}

// A folder's row is expandable, and expanded or collapsed as it is, whichever way it changes (a
// click, the keys, its actions); a file's row is neither. Every row offers the press and the
// increase, each once, and no other action.
TEST(EntryRowView, AFoldersRowReportsExpandableAndExpanded) {
  // No assistive tool is attached in a test run to switch accessibility on, so the test does it,
  // before the items are made.
  QAccessible::setActive(true);
  ListFixture f({file("a/b/x.txt"), file("a/y.txt"), file("z.txt")}, 600, 300);
  // rows: a (0), z.txt (1); expanded: a (0), b (1), y.txt (2), z.txt (3)
  const QStringList actions{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::increaseAction()};
  // Asks for the interface again on each use, because a toggle may replace the row behind an
  // index.
  auto iface = [&](int index) { return QAccessible::queryAccessibleInterface(f.row(index)); };
  // For a file the expanded argument has no effect: expandable, expanded and collapsed must all be
  // unset. For a folder exactly one of expanded and collapsed is set. The text in when tells which
  // step failed, since many steps share these checks.
  auto expect_row = [&](int index, bool folder, bool expanded, const char* when) {
    QAccessibleInterface* a = iface(index);
    ASSERT_NE(a, nullptr) << when;
    const QAccessible::State s = a->state();
    EXPECT_EQ(bool(s.expandable), folder) << when;
    EXPECT_EQ(bool(s.expanded), folder && expanded) << when;
    EXPECT_EQ(bool(s.collapsed), folder && !expanded) << when;
    EXPECT_TRUE(s.selectable) << when;
    EXPECT_FALSE(s.invisible) << when;
    ASSERT_NE(a->actionInterface(), nullptr) << when;
    EXPECT_EQ(a->actionInterface()->actionNames(), actions) << when;
  };

  expect_row(0, true, false, "a folder on open");
  expect_row(1, false, false, "a file on open");
  // The row is an element of the list; the name and the size are the row's children.
  EXPECT_EQ(iface(0)->parent(), QAccessible::queryAccessibleInterface(f.list));
  // Goes up to the list and back down by index. Both directions must agree, or a screen reader
  // walking the tree would lose its place.
  EXPECT_EQ(iface(0)->parent()->child(iface(0)->parent()->indexOfChild(iface(0))), iface(0));
  // Just two children are exposed, so the chevron and the icon do not appear as elements of their
  // own.
  ASSERT_EQ(iface(1)->childCount(), 2);
  EXPECT_EQ(iface(1)->child(0)->text(QAccessible::Name), "z.txt");
  EXPECT_EQ(iface(1)->child(0)->parent(), iface(1));
  EXPECT_EQ(iface(1)->indexOfChild(iface(1)->child(1)), 1);

  // Opening a puts b at row 1 and y.txt at row 2, and moves z.txt from row 1 to row 3. The click
  // also focuses the list, which the Left and Right keys below depend on.
  f.click(0);
  expect_row(0, true, true, "after a click");
  expect_row(1, true, false, "the inner folder");
  expect_row(2, false, false, "the inner file");
  f.key(Qt::Key_Left);
  f.settle();
  expect_row(0, true, false, "after Left");
  f.key(Qt::Key_Right);
  f.settle();
  expect_row(0, true, true, "after Right");

  // The actions: the press toggles, the increase expands, and each selects the row.
  f.view->setProperty("current_row", 3);
  iface(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  f.settle();
  expect_row(0, true, false, "after the press");
  EXPECT_EQ(f.view->property("current_row").toInt(), 0);
  iface(0)->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  f.settle();
  expect_row(0, true, true, "after the increase");
  // A second increase leaves the folder open. It means expand, not flip, and that is what sets it
  // apart from the press.
  iface(0)->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  f.settle();
  expect_row(0, true, true, "after a second increase");
  // A file's actions select it and change nothing else.
  for (const QString& action : actions) {
    f.view->setProperty("current_row", 0);
    iface(3)->actionInterface()->doAction(action);
    f.settle();
    EXPECT_EQ(f.view->property("current_row").toInt(), 3);
    // The four rows are a, b, y.txt and z.txt. An unchanged count shows that acting on a file did
    // not open or close a folder.
    EXPECT_EQ(f.model.rowCount(), 4);
    expect_row(3, false, false, "after its action");
  }
}

// A turn of the mouse wheel over `item`: `angle` in eighths of a degree (120 is one notch).
void wheel(QQuickWindow& window, QQuickItem* item, QPoint angle) {
  // A wheel event is delivered by position, so it is aimed at the middle of the item, in window
  // coordinates.
  const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  // The pixel delta is left empty, so the scroll is worked out from the angle. A negative y
  // scrolls down and a negative x scrolls to the right.
  QWheelEvent event(at, window.mapToGlobal(at.toPoint()), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // sendEvent handles the event before it returns, so the local event object can be used and
  // successive turns arrive in order.
  QGuiApplication::sendEvent(&window, &event);
}

// The wheel scrolls the list, a mouse drag does not pan it; a row deeper than the list is wide
// makes the content wider, so the list scrolls sideways to it.
TEST(EntriesView, TheWheelScrollsADragDoesNotAndDeepRowsWidenTheList) {
  // Builds d0/d1/ and so on to d29/, which puts deep.txt at depth 30. Its indent alone is 20 + 16
  // * 30 = 500 pixels, more than the whole 400-pixel list.
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "d" + std::to_string(i) + "/";
  std::vector<TreeEntry> listed = {file(deep + "deep.txt")};
  // Forty files beside d1 follow the deep branch, so the list can scroll well past row 30 without
  // being stopped by its end.
  for (int i = 0; i < 40; ++i) listed.push_back(file("d0/f" + std::to_string(i) + ".txt"));
  ListFixture f(listed, 400, 31 + 26 * 5);
  // Works from the top down, because each folder gets its row when the one above is expanded. Row
  // 0 is the single top folder and is open from the start.
  for (int row = 1; row < 30; ++row) f.model.toggle(row, 1);  // d1 … d29 expanded
  f.settle();
  // The deep rows are in the model but still below the view, so they do not count towards the
  // content width yet.
  EXPECT_EQ(f.list->property("contentWidth").toReal(), 400);
  EXPECT_EQ(f.list->property("contentY").toReal(), 0);

  // A mouse drag over the rows leaves the list where it is.
  QQuickItem* first = f.row(1);
  const QPoint from = first->mapToScene(QPointF(200, 13)).toPoint();
  QTest::mousePress(&f.qml.window, Qt::LeftButton, Qt::NoModifier, from);
  // Moves in small steps, up to 100 pixels in total, as a real drag would. That is far enough for
  // a list that pans by dragging to start doing so.
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(&f.qml.window, from - QPoint(0, 10 * step));
  QTest::mouseRelease(&f.qml.window, Qt::LeftButton, Qt::NoModifier, from - QPoint(0, 100));
  f.settle();
  EXPECT_EQ(f.list->property("contentY").toReal(), 0);

  // The wheel brings the deep rows into view; the deepest needs more than 400 pixels.
  for (int turn = 0; turn < 9; ++turn) wheel(f.qml.window, f.list, QPoint(0, -120));  // 3 rows a notch
  f.settle();
  EXPECT_GT(f.list->property("contentY").toReal(), 0);
  QQuickItem* deepest = f.row(30);
  ASSERT_NE(deepest, nullptr);
  EXPECT_GT(deepest->width(), 400);
  EXPECT_EQ(f.list->property("contentWidth").toReal(), deepest->width());
  // Twenty notches sideways ask for more than there is, so the list stops at its limit: the
  // content width less the 400 pixels in view.
  wheel(f.qml.window, f.list, QPoint(-120 * 20, 0));
  f.settle();
  EXPECT_EQ(f.list->property("contentX").toReal(), deepest->width() - 400);
  // Its size column lies at its right end, in view once scrolled there.
  QQuickItem* size = child(deepest, "entrySize");
  ASSERT_TRUE(size);
  EXPECT_NEAR(size->mapToItem(f.list, QPointF(size->width(), 0)).x(), 400 - 20, 0.5);
}

// The options panel over a window state.
struct OptionsFixture {
  OptionsFixture() {
    options = qml.load("ExtractOptions", {{"theme", QVariant::fromValue(&theme)},
                                          {"language", QVariant::fromValue(&language)},
                                          {"window", QVariant::fromValue(&window)}});
    // A failed load leaves options null. The fixture then skips showing it, and the test can
    // assert on the pointer.
    if (options) qml.show(options.get(), 640);
  }
  // Optional parts sit in loaders, and an active loader means the part is there. A loader that
  // cannot be found counts as absent, so a renamed part shows up where the table expects true.
  bool present(const char* part) const {
    QQuickItem* loader = testing::find_item(options.get(), QString::fromLatin1(part));
    return loader != nullptr && loader->property("active").toBool();
  }
  QQuickItem* extract() const { return testing::find_item(options.get(), "extractButton"); }

  QmlHarness qml;
  Theme theme;
  Language language;
  // This is the state object that the panel reads and signals through, not a window on the screen.
  // It is declared before options so that it outlives the items bound to it.
  MainWindowState window;
  std::unique_ptr<QQuickItem> options;
};

// present says that a plan has been worked out and fits that it is enough; the main button depends
// on both.
SpacePlanView plan_with(bool present, bool fits) {
  SpacePlanData d;
  d.present = present;
  d.fits = fits;
  d.headline = fits ? "Sufficient disk space" : "Insufficient disk space. 1.0 GB more is required.";
  return SpacePlanView(d);
}

TEST(ExtractOptions, PartsAndTheMainButtonFollowTheState) {
  OptionsFixture f;
  ASSERT_TRUE(f.options);
  struct Row {
    int state;
    bool kept;
    const char* button;
    bool note, destination, reserve, checks, test, restore;
  };
  // State 0 offers a new extraction, 1 a resumed one and 2 the final step. Whether the archive was
  // kept changes the parts in state 1 alone, where keeping it removes the restore button.
  const Row rows[] = {
      {0, false, "Extract", false, true, true, true, true, false},
      {0, true, "Extract", false, true, true, true, true, false},
      {1, false, "Resume extraction", true, false, true, false, false, true},
      {1, true, "Resume extraction", true, false, true, false, false, false},
      {2, false, "Finish", true, false, false, false, false, false},
      {2, true, "Finish", true, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    f.window.set_extraction_state(r.state);
    f.window.set_archive_kept(r.kept);
    // A change of state swaps loaded parts, so the panel is laid out again before they are looked
    // up.
    f.qml.settle(f.options.get());
    const std::string at = std::to_string(r.state) + (r.kept ? " kept" : "");
    EXPECT_EQ(f.present("partialExtractionNotePart"), r.note) << at;
    EXPECT_EQ(f.present("destinationRowPart"), r.destination) << at;
    EXPECT_EQ(f.present("reservedSpaceRowPart"), r.reserve) << at;
    EXPECT_EQ(f.present("extractOptionChecksPart"), r.checks) << at;
    EXPECT_EQ(f.present("optionsTestButtonPart"), r.test) << at;
    EXPECT_EQ(f.present("optionsRestoreButtonPart"), r.restore) << at;
    EXPECT_EQ(f.extract()->property("text").toString().toStdString(), r.button) << at;
    // Enabled: always for Finish; else a ready plan that fits and a valid reserve.
    for (int mask = 0; mask < 8; ++mask) {
      const bool ready = mask & 1, fits = mask & 2, valid = mask & 4;
      f.window.set_space_plan(plan_with(ready, fits));
      f.window.set_reserved_space_valid(valid);
      const bool enabled = r.state == 2 || (ready && fits && valid);
      EXPECT_EQ(f.extract()->isEnabled(), enabled) << at << " mask " << mask;
    }
    // In states 1 and 2 the description item still exists with an empty text. If it were missing,
    // child() would fail the test.
    if (r.state != 0) EXPECT_EQ(text_of(f.options.get(), "extractModeDescription"), "") << at;
  }
  f.window.set_extraction_state(0);
  f.window.set_remove_archive(true);
  EXPECT_EQ(text_of(f.options.get(), "extractModeDescription").toStdString(),
            "The archive is removed progressively during extraction. An interrupted extraction can be resumed.");
  f.window.set_remove_archive(false);
  EXPECT_EQ(text_of(f.options.get(), "extractModeDescription").toStdString(),
            "The archive is kept unchanged, so space is required for all extracted files. An interrupted extraction "
            "can be resumed.");
  f.language.set_index(1);
  EXPECT_EQ(f.extract()->property("text").toString(), "Extraer");

  // The buttons and check boxes raise the window's callbacks, the check boxes after the flag.
  f.language.set_index(0);
  // The loop above ended with state 2's cases, so a ready plan and a valid reserve are set again
  // for the Extract button of state 0.
  f.window.set_space_plan(plan_with(true, true));
  f.window.set_reserved_space_valid(true);
  f.qml.settle(f.options.get());
  QSignalSpy extract(&f.window, &MainWindowState::extract), test(&f.window, &MainWindowState::test),
      remove(&f.window, &MainWindowState::remove_archive_changed);
  // Raises the button's signal directly, without a mouse, so this checks just the wiring from the
  // button to the state object.
  QMetaObject::invokeMethod(f.extract(), "clicked");
  QMetaObject::invokeMethod(child(f.options.get(), "optionsTestButton"), "clicked");
  EXPECT_EQ(extract.count(), 1);
  EXPECT_EQ(test.count(), 1);
  QQuickItem* check = child(f.options.get(), "removeArchiveCheck");
  // The check runs inside the signal. The flag was set to false above and must already be true
  // when listeners are told, or they would act on the old value.
  QObject::connect(&f.window, &MainWindowState::remove_archive_changed,
                   [&] { EXPECT_TRUE(f.window.remove_archive()); });
  // Two steps stand for one user's toggle: the box changes its mark, then raises toggled. Together
  // they must give a single report.
  QMetaObject::invokeMethod(check, "toggle");
  QMetaObject::invokeMethod(check, "toggled");
  EXPECT_EQ(remove.count(), 1);
}

TEST(PartialExtractionNote, Texts) {
  OptionsFixture f;
  struct Case {
    int language, state;
    bool kept;
    const char* text;
  };
  // The extra sentence about the kept archive belongs to state 1; in state 2 the text is the same
  // either way. Language index 3 falls back to English.
  const Case cases[] = {
      {0, 1, true, "This archive is partially extracted to /d/out. The archive is kept."},
      {0, 1, false, "This archive is partially extracted to /d/out."},
      {0, 2, true, "All entries have been extracted to /d/out. Select Finish to remove the remaining temporary files."},
      {1, 1, true, "Este archivo se ha extraído parcialmente en /d/out. El archivo se conserva."},
      {2, 1, false, "यह आर्काइव आंशिक रूप से /d/out में एक्सट्रैक्ट हुआ है।"},
      {3, 2, false, "All entries have been extracted to /d/out. Select Finish to remove the remaining temporary files."},
  };
  // Set once for all the cases, since each translation puts the same path into its own word order.
  f.window.set_destination("/d/out");
  for (const Case& c : cases) {
    f.language.set_index(c.language);
    f.window.set_extraction_state(c.state);
    f.window.set_archive_kept(c.kept);
    EXPECT_EQ(text_of(f.options.get(), "partialExtractionNote"), QString::fromUtf8(c.text));
  }
}

TEST(ReservedSpaceRow, RejectedEntryShowsTheHintInTheErrorColour) {
  OptionsFixture f;
  QSignalSpy edited(&f.window, &MainWindowState::reserved_space_edited);
  QQuickItem* field = child(f.options.get(), "reservedSpaceField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), "2");
  EXPECT_EQ(field->width(), 72);
  field->forceActiveFocus();
  // Moves the cursor behind the existing "2", so the typed characters are added to it and give
  // 2.5.
  QTest::keyClick(&f.qml.window, Qt::Key_End);
  QTest::keyClick(&f.qml.window, Qt::Key_Period);
  QTest::keyClick(&f.qml.window, Qt::Key_5);
  QTest::keyClick(&f.qml.window, Qt::Key_A);  // refused
  EXPECT_EQ(field->property("text").toString(), "2.5");
  EXPECT_EQ(f.window.reserved_space(), "2.5");
  // Two reports for three keys: the refused letter changes neither the text nor the count.
  EXPECT_EQ(edited.count(), 2);
  for (ColorScheme scheme : {ColorScheme::Dark, ColorScheme::Light}) {
    f.theme.set_scheme(scheme);
    // The window's verdict, not the text in the field, drives the hint. The field still holds 2.5
    // while it is marked invalid, and the plain unit comes back once the flag is set again.
    f.window.set_reserved_space_valid(false);
    EXPECT_EQ(text_of(f.options.get(), "reservedSpaceUnit"), "GB. Enter a number, such as 2 or 0.5.");
    EXPECT_EQ(child(f.options.get(), "reservedSpaceUnit")->property("color").value<QColor>(),
              scheme == ColorScheme::Dark ? rgba(0xff99a4) : rgba(0xc42b1c));
    f.window.set_reserved_space_valid(true);
    EXPECT_EQ(text_of(f.options.get(), "reservedSpaceUnit"), "GB");
  }
}

// The disk-space panel over a plan, in a 220-pixel column.
struct PanelFixture {
  explicit PanelFixture(SpacePlanData data) {
    panel = qml.load("DiskSpacePanel", {{"theme", QVariant::fromValue(&theme)},
                                        {"language", QVariant::fromValue(&language)},
                                        {"plan", QVariant::fromValue(SpacePlanView(data))}});
    if (panel) qml.show(panel.get(), 220);
  }
  // Replaces the whole plan, since the panel takes it as one value, and lays the panel out again
  // because a note can appear or go and change the heights.
  void set(SpacePlanData data) {
    panel->setProperty("plan", QVariant::fromValue(SpacePlanView(data)));
    qml.settle(panel.get());
  }
  QmlHarness qml;
  Theme theme;
  Language language;
  std::unique_ptr<QQuickItem> panel;
};

// The figures agree with each other: 100 GB available less 1 required and 2 reserved leaves 97,
// and the bar shows (1 + 2) / 100 = 0.03. The panel displays the texts as given and does not work
// them out.
SpacePlanData fitting() {
  SpacePlanData d;
  d.available_text = "100.0 GB";
  d.required_removed_text = "1.0 GB";
  d.required_kept_text = "2.0 GB";
  d.reserved_text = "2.0 GB";
  d.available_after_text = "97.0 GB";
  d.required_text = "1.0 GB";
  d.headline = "Sufficient disk space";
  d.bar = 0.03f;
  d.fits = true;
  d.present = true;
  return d;
}

TEST(DiskSpacePanel, RowsBarColoursAndStatus) {
  PanelFixture f(fitting());
  ASSERT_TRUE(f.panel);
  QQuickItem* fill = child(f.panel.get(), "diskSpaceBarFill");
  QQuickItem* status = child(f.panel.get(), "diskSpaceStatus");
  EXPECT_EQ(child(f.panel.get(), "diskSpaceBar")->width(), 220);
  EXPECT_EQ(text_of(f.panel.get(), "spaceAvailableLabel"), "Available");
  EXPECT_EQ(text_of(f.panel.get(), "spaceAvailableValue"), "100.0 GB");
  EXPECT_EQ(text_of(f.panel.get(), "spaceAvailableAfterValue"), "97.0 GB");
  // The requirement for the chosen mode is set in the heavier weight of 600 and the other in 400.
  // This plan does not keep the archive, so the first one stands out.
  EXPECT_EQ(child(f.panel.get(), "spaceRequiredRemovedValue")->property("font").value<QFont>().weight(), 600);
  EXPECT_EQ(child(f.panel.get(), "spaceRequiredKeptValue")->property("font").value<QFont>().weight(), 400);
  EXPECT_EQ(testing::find_item(f.panel.get(), "diskSpaceNote"), nullptr);

  struct Bar {
    float fraction;
    qreal width;
  };
  // The fill is the fraction of 220 pixels, held between 0 and 1, so 0.5 gives 110 and 3.0 gives
  // 220. A fraction above zero gets at least 6 pixels: 0.0001 would be 0.022 and could not be
  // seen. Zero, a negative number and NaN give no fill, and the item is hidden.
  for (const Bar& b : {Bar{0.0001f, 6}, Bar{0.5f, 110}, Bar{1.0f, 220}, Bar{3.0f, 220}, Bar{-1.0f, 0},
                       Bar{std::numeric_limits<float>::quiet_NaN(), 0}, Bar{0.0f, 0}}) {
    SpacePlanData d = fitting();
    d.bar = b.fraction;
    f.set(d);
    EXPECT_EQ(fill->width(), b.width) << b.fraction;
    EXPECT_EQ(fill->isVisible(), b.width > 0) << b.fraction;
  }

  struct Colours {
    ColorScheme scheme;
    bool fits;
    QColor fill, status, track;
  };
  // When the plan fits, the fill takes the theme's accent colour, so the fill column is left
  // invalid in those rows and not compared. The track depends on the scheme alone.
  const Colours colours[] = {
      {ColorScheme::Dark, true, QColor(), rgba(0xffffff), rgba(0xffffff, 31)},
      {ColorScheme::Light, true, QColor(), rgba(0x000000, 230), rgba(0x000000, 20)},
      {ColorScheme::Dark, false, rgba(0xff99a4), rgba(0xff99a4), rgba(0xffffff, 31)},
      {ColorScheme::Light, false, rgba(0xc42b1c), rgba(0xc42b1c), rgba(0x000000, 20)},
  };
  for (const Colours& c : colours) {
    f.theme.set_scheme(c.scheme);
    SpacePlanData d = fitting();
    d.fits = c.fits;
    // Ties the kept mode to the plan that does not fit, so the same loop covers both font weights
    // of the kept row.
    d.keep_archive = !c.fits;
    f.set(d);
    EXPECT_EQ(fill->property("color").value<QColor>(), c.fits ? f.theme.accent() : c.fill);
    EXPECT_EQ(status->property("color").value<QColor>(), c.status);
    EXPECT_EQ(child(f.panel.get(), "diskSpaceBar")->property("color").value<QColor>(), c.track);
    EXPECT_EQ(child(f.panel.get(), "spaceRequiredKeptValue")->property("font").value<QFont>().weight(),
              d.keep_archive ? 600 : 400);
  }

  // An error: labels, empty values, a bare track, the error in red.
  SpacePlanData error;
  error.headline = "Cannot read the free space of /x: Permission denied.";
  error.present = true;
  f.set(error);
  EXPECT_EQ(text_of(f.panel.get(), "diskSpaceStatus"), QString::fromStdString(error.headline));
  EXPECT_EQ(text_of(f.panel.get(), "spaceAvailableValue"), "");
  EXPECT_EQ(fill->width(), 0);
  EXPECT_EQ(status->property("color").value<QColor>(), rgba(0xc42b1c));

  // Nothing left: the status in the foreground colour.
  SpacePlanData none;
  none.headline = std::string(pick(texts::Text::no_entries_remaining));
  // Setting fits is what keeps the status in the normal colour. The other texts are as empty as in
  // the error above.
  none.fits = true;
  none.present = true;
  f.set(none);
  EXPECT_EQ(text_of(f.panel.get(), "diskSpaceStatus"), "No entries remaining");
  EXPECT_EQ(status->property("color").value<QColor>(), rgba(0x000000, 230));

  // Notes: the note 8 pixels under the status line, and gone again without notes.
  SpacePlanData noted = fitting();
  noted.notes = "The destination is on another drive, so removing the archive does not free space there.";
  f.set(noted);
  QQuickItem* note = child(f.panel.get(), "diskSpaceNote");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->property("text").toString().toStdString(), noted.notes);
  EXPECT_EQ(note->mapToItem(f.panel.get(), QPointF(0, 0)).y(), status->y() + status->height() + 8);
  // The note is higher than one and a half times its font size, which a single line would not be,
  // so the text has wrapped within the 220-pixel column.
  EXPECT_GT(note->height(), note->property("font").value<QFont>().pixelSize() * 1.5);  // wrapped
  f.set(fitting());
  // The note's item has left the panel instead of being hidden, so the pointer held in note must
  // not be used from here on.
  EXPECT_EQ(testing::find_item(f.panel.get(), "diskSpaceNote"), nullptr);

  f.language.set_index(1);
  EXPECT_EQ(text_of(f.panel.get(), "spaceRequiredKeptLabel"), "Necesario (archivo conservado)");
}

TEST(DiskSpaceCalculating, IndicatorAndText) {
  QmlHarness qml;
  Theme theme;
  Language language;
  auto line = qml.load("DiskSpaceCalculating",
                       {{"theme", QVariant::fromValue(&theme)}, {"language", QVariant::fromValue(&language)}});
  ASSERT_TRUE(line);
  qml.show(line.get(), 220);
  EXPECT_EQ(rect(child(line.get(), "progressStatusSpinner")), QRectF(0, 0, 16, 16));
  EXPECT_EQ(child(line.get(), "progressStatusSpinner")->property("running").toBool(), true);
  EXPECT_EQ(text_of(line.get(), "progressStatusText"), "Calculating…");
  // The 16-pixel spinner and a gap of 8 put the text at 24.
  EXPECT_EQ(child(line.get(), "progressStatusText")->x(), 24);
  language.set_index(1);
  EXPECT_EQ(text_of(line.get(), "progressStatusText"), "Calculando…");
  // An index without a language of its own falls back to English, here after Spanish was shown, so
  // the text has to change back.
  language.set_index(4);
  theme.set_scheme(ColorScheme::Dark);
  EXPECT_EQ(text_of(line.get(), "progressStatusText"), "Calculating…");
  EXPECT_EQ(child(line.get(), "progressStatusText")->property("color").value<QColor>(), rgba(0xffffff, 166));
  EXPECT_GE(line->height(), 16);
}

// Typing takes the decimal mark of the window's language only, and no exponent; a lone sign or
// mark is let through. What is refused changes nothing and raises nothing.
TEST(ReservedSpaceRow, TypingTakesTheLanguagesDecimalMarkOnly) {
  struct Case {
    int language;
    const char* typed;
    const char* shown;
  };
  // Refused characters drop out and the rest joins up. "1.5,e3 x" in English loses the comma, the
  // e, the space and the x and leaves 1.53. Spanish takes the comma and drops the dot, so 0.5
  // becomes 05. A second mark is refused too, while "-." is let through because it may be the
  // start of a number.
  const Case cases[] = {
      {0, "0,5", "05"},     {0, "0.5", "0.5"},       {0, "1.5,e3 x", "1.53"}, {1, "0,5", "0,5"},
      {1, "0.5", "05"},     {2, "0.5", "0.5"},       {0, "-.", "-."},         {1, "-,", "-,"},
      {0, "1..2", "1.2"},   {0, "+3", "+3"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the field starts from its default text and nothing typed
    // earlier carries over.
    OptionsFixture f;
    f.language.set_index(c.language);
    QQuickItem* field = child(f.options.get(), "reservedSpaceField");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    QTest::keyClick(&f.qml.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&f.qml.window, Qt::Key_Backspace);
    // Created after the field has been cleared, so the clearing is not counted as an edit.
    QSignalSpy edited(&f.window, &MainWindowState::reserved_space_edited);
    for (const char* ch = c.typed; *ch != 0; ++ch) QTest::keyClick(&f.qml.window, *ch);
    EXPECT_EQ(field->property("text").toString(), QString::fromUtf8(c.shown)) << c.language << " " << c.typed;
    EXPECT_EQ(f.window.reserved_space(), QString::fromUtf8(c.shown)) << c.typed;
    // One report for each accepted character: "1.53" takes eight keys and gives four reports.
    EXPECT_EQ(edited.count(), QString::fromUtf8(c.shown).size()) << c.typed;
  }
}

// An assistive tool that sets the field's value does what typing does: the whole text is
// reported; a text the window sets is shown without being reported.
TEST(ReservedSpaceRow, AnAssistiveToolsValueIsAnEdit) {
  QAccessible::setActive(true);
  OptionsFixture f;
  QQuickItem* field = child(f.options.get(), "reservedSpaceField");
  ASSERT_TRUE(field);
  QSignalSpy edited(&f.window, &MainWindowState::reserved_space_edited);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::EditableText);
  // The typing filter would refuse the e. A value set through accessibility arrives whole and is
  // reported once as it stands, so whoever receives the edit must be ready for text that could not
  // have been typed.
  iface->setText(QAccessible::Value, "1e3");
  ASSERT_EQ(edited.count(), 1);
  EXPECT_EQ(edited.takeFirst().at(0).toString(), "1e3");
  EXPECT_EQ(f.window.reserved_space(), "1e3");
  // A text set by the window is shown but not reported as an edit, otherwise setting it in answer
  // to an edit could go round in a loop.
  f.window.set_reserved_space("4");
  EXPECT_EQ(field->property("text").toString(), "4");
  EXPECT_EQ(edited.count(), 0);
}

// Each option check box toggles the same way by a click, Space, Return, Enter and an assistive
// tool's press or toggle: the window's flag follows and its change is reported every time.
TEST(ExtractOptionChecks, EveryWayOfTogglingChangesTheSetting) {
  QAccessible::setActive(true);
  OptionsFixture f;
  // Member pointers for the flag and its signal let both boxes go through the same steps.
  struct Box {
    const char* name;
    bool (MainWindowState::*flag)() const;
    void (MainWindowState::*changed)();
  };
  const Box boxes[] = {{"verifyFirstCheck", &MainWindowState::verify_first, &MainWindowState::verify_first_changed},
                       {"removeArchiveCheck", &MainWindowState::remove_archive, &MainWindowState::remove_archive_changed}};
  for (const Box& b : boxes) {
    QQuickItem* box = child(f.options.get(), b.name);
    ASSERT_TRUE(box);
    QSignalSpy changed(&f.window, b.changed);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->actionInterface(), nullptr);
    const bool start = (f.window.*b.flag)();
    int expected = 0;
    // Call once after each toggle. The flag must differ from its starting value after an odd
    // number of toggles and equal it after an even one, so after Return, the third, it is flipped.
    // The count catches a toggle that reports twice, and the last check catches a box out of step
    // with its flag.
    auto check = [&](const char* how) {
      ++expected;
      EXPECT_EQ(changed.count(), expected) << b.name << " " << how;
      EXPECT_EQ((f.window.*b.flag)(), start != (expected % 2 == 1)) << b.name << " " << how;
      EXPECT_EQ(box->property("checked").toBool(), (f.window.*b.flag)()) << b.name << " " << how;
    };
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    check("press");
    iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    check("toggle");
    // Keys go to the item with the focus, so the box needs it before Return, Enter and Space. The
    // accessibility actions above did not.
    box->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&f.qml.window, Qt::Key_Return);
    check("Return");
    QTest::keyClick(&f.qml.window, Qt::Key_Enter);
    check("Enter");
    QTest::keyClick(&f.qml.window, Qt::Key_Space);
    check("Space");
    // A point 8 pixels from the left edge, at half the height of the box.
    testing::click(f.qml.window, box, QPointF(8, box->height() / 2));
    check("click");
    // The window setting the flag moves the box without a report.
    (f.window.*(b.flag == &MainWindowState::verify_first ? &MainWindowState::set_verify_first
                                                         : &MainWindowState::set_remove_archive))(!(f.window.*b.flag)());
    // After six toggles by the user the box must still follow the flag. If toggling had replaced
    // the box's binding with a fixed value, the mark would stay where it was here.
    EXPECT_EQ(box->property("checked").toBool(), (f.window.*b.flag)());
    // The changed signal stands for the user's toggles and not for every change of the flag, so
    // setting the flag from code adds no report.
    EXPECT_EQ(changed.count(), expected);
  }
}

}  // namespace
}  // namespace corvexia::gui
