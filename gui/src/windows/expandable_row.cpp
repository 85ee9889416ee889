/*
 * Makes rows that can expand readable and operable by assistive tools. Qt asks row_factory for an
 * interface, and the factory accepts a Qt Quick item by the properties its type declares, not by
 * its class. The ExpandableRow it returns reads those properties at each call, while an
 * ExpansionNotifier made along with it listens to their change signals and sends state events.
 * Actions go the other way, as calls of the item's `activate` and `expand` methods.
 */
#include "windows/expandable_row.h"

#include <QMetaMethod>
#include <QObject>
#include <QQuickItem>

#include "windows/leaf_item_interface.h"

namespace corvexia::gui {
namespace {

// These names are the contract with the QML row. The factory requires the last two; a missing one
// of the others reads as an empty text or as false.
constexpr const char* kName = "accessibleName";
constexpr const char* kDescription = "accessibleDescription";
constexpr const char* kSelected = "accessibleSelected";
constexpr const char* kExpandable = "accessibleExpandable";
constexpr const char* kExpanded = "accessibleExpanded";

class ExpandableRow : public LeafItemInterface, public QAccessibleActionInterface {
 public:
  explicit ExpandableRow(QQuickItem* item) : LeafItemInterface(item) {}

  QString text(QAccessible::Text kind) const override {
    if (!item_) return {};
    switch (kind) {
      case QAccessible::Name:
        return item_->property(kName).toString();
      case QAccessible::Description:
        return item_->property(kDescription).toString();
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s = item_state();
    if (s.invalid) return s;
    if (item_->window() == nullptr || !item_->window()->isVisible() || qFuzzyIsNull(item_->opacity()))
      s.invisible = true;
    s.selectable = true;
    s.selected = item_->property(kSelected).toBool();
    // Just one of expanded and collapsed is set, and neither on a row that cannot expand.
    if (expandable()) {
      s.expandable = true;
      const bool expanded = item_->property(kExpanded).toBool();
      s.expanded = expanded;
      s.collapsed = !expanded;
    }
    return s;
  }

  // The accessible items inside the row, in the order of the items; an accessible item's own
  // insides are its own children.
  QAccessibleInterface* child(int index) const override {
    const QList<QAccessibleInterface*> all = children();
    return index >= 0 && index < all.size() ? all[index] : nullptr;
  }
  int childCount() const override { return int(children().size()); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return int(children().indexOf(const_cast<QAccessibleInterface*>(child)));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (QAccessibleInterface* c : children())
      if (c->rect().contains(x, y)) return c;
    return nullptr;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    if (!item_) return {};
    // Expanding is offered as the standard increase action, beside press for activating the row.
    return {pressAction(), increaseAction()};
  }
  void doAction(const QString& name) override {
    if (!item_ || !item_->isEnabled()) return;
    if (name == pressAction())
      QMetaObject::invokeMethod(item_.data(), "activate");
    else if (name == increaseAction())
      QMetaObject::invokeMethod(item_.data(), "expand");
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  bool expandable() const { return item_->property(kExpandable).toBool(); }

  // The list is built anew at each call, so it follows items that come and go, and an index holds
  // only until the row's items change.
  QList<QAccessibleInterface*> children() const {
    QList<QAccessibleInterface*> out;
    if (item_) collect(item_, out);
    return out;
  }
  static void collect(QQuickItem* parent, QList<QAccessibleInterface*>& out) {
    for (QQuickItem* item : parent->childItems()) {
      // An item with no interface of its own is looked through: a plain container holding two
      // buttons adds the two buttons and not itself.
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item))
        out.append(iface);
      else
        collect(item, out);
    }
  }
};

// Tells assistive tools when a row is expanded or collapsed (and when it becomes or stops
// being expandable): a state change of both flags, as the row now holds one or the other.
class ExpansionNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ExpansionNotifier(QQuickItem* row) : QObject(row), row_(row), state_(state_of(row)) {}

 public slots:
  void changed() {
    // Either property's signal leads here, so the combined state is compared. When
    // `accessibleExpanded` changes on a row that is not expandable, the state stays 0 and no event
    // is sent; opening a collapsed row takes it from 1 to 2.
    const int now = state_of(row_);
    if (now == state_) return;
    // Stored before the isActive test, so a change made while no tool listens is not reported
    // later as new.
    state_ = now;
    if (!QAccessible::isActive()) return;
    QAccessible::State changes;
    changes.expandable = true;
    changes.expanded = true;
    changes.collapsed = true;
    QAccessibleStateChangeEvent event(row_, changes);
    QAccessible::updateAccessibility(&event);
  }

 private:
  // 0 not expandable, 1 collapsed, 2 expanded.
  static int state_of(const QQuickItem* row) {
    if (!row->property(kExpandable).toBool()) return 0;
    return row->property(kExpanded).toBool() ? 2 : 1;
  }

  QQuickItem* row_;
  int state_;
};

QAccessibleInterface* row_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr) return nullptr;
  const QMetaObject* type = item->metaObject();
  const int expandable = type->indexOfProperty(kExpandable);
  const int expanded = type->indexOfProperty(kExpanded);
  // Null lets Qt go on to ask the other factories.
  if (expandable < 0 || expanded < 0) return nullptr;
  // The notifier lives as long as the row, like the interface kept for it.
  auto* notifier = new ExpansionNotifier(item);
  // The notify signals are known only at run time through the type's meta-object, so the
  // connection is made from QMetaMethod values. If both properties share one signal, the slot runs
  // twice and the second run finds no change.
  const QMetaMethod slot = notifier->metaObject()->method(notifier->metaObject()->indexOfSlot("changed()"));
  for (const int property : {expandable, expanded}) {
    const QMetaProperty p = type->property(property);
    if (p.hasNotifySignal()) QObject::connect(item, p.notifySignal(), notifier, slot);
  }
  return new ExpandableRow(item);
}

}  // namespace

void report_expandable_rows() {
  // The newest factory is asked first; keep ours the newest.
  QAccessible::removeFactory(row_factory);
  QAccessible::installFactory(row_factory);
}

}  // namespace corvexia::gui

#include "expandable_row.moc"
