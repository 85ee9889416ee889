/*
 * Gives items that declare hidesItsText an accessibility interface that reads out the placeholder
 * and the state but not the typed text. The factory recognises such items, and hide_masked_text()
 * puts it ahead of the factories installed before it.
 */
#include "windows/hidden_text.h"

#include <QQuickItem>

#include "windows/leaf_item_interface.h"

namespace corvexia::gui {
namespace {

class HiddenTextField : public LeafItemInterface, public QAccessibleActionInterface {
 public:
  explicit HiddenTextField(QQuickItem* item) : LeafItemInterface(item) {}

  // The label is the placeholder; the value, whatever is typed, is reported empty.
  QString text(QAccessible::Text kind) const override {
    if (!item_ || kind != QAccessible::Name) return {};
    return item_->property("placeholderText").toString();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QAccessible::Role role() const override { return QAccessible::EditableText; }
  QAccessible::State state() const override {
    QAccessible::State s = item_state();
    // An invalid state means that the item is gone, and the lines below dereference it.
    if (s.invalid) return s;
    s.editable = true;
    s.passwordEdit = true;
    s.focusable = true;
    s.focused = item_->hasActiveFocus();
    s.readOnly = item_->property("readOnly").toBool();
    return s;
  }

  // The cast moves the pointer to the action base; a bare this, passed on as void*, would point at
  // the wrong one.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {setFocusAction()}; }
  void doAction(const QString& name) override {
    if (item_ && item_->isEnabled() && name == setFocusAction()) item_->forceActiveFocus(Qt::OtherFocusReason);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* hidden_text_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  // Declaring the property is enough, whatever its value. Null lets Qt ask the next factory.
  if (item == nullptr || item->metaObject()->indexOfProperty("hidesItsText") < 0) return nullptr;
  return new HiddenTextField(item);
}

}  // namespace

void hide_masked_text(QQuickWindow&) {
  // The newest factory is asked first; keep ours the newest.
  QAccessible::removeFactory(hidden_text_factory);
  // Qt ignores a factory that is already installed, so without the removal above a repeated call
  // would not move it to the front.
  QAccessible::installFactory(hidden_text_factory);
}

}  // namespace corvexia::gui
