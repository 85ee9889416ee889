#include "windows/hidden_text.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace corvexia::gui {
namespace {

class HiddenTextField : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit HiddenTextField(QQuickItem* item) : item_(item) {}

  bool isValid() const override { return !item_.isNull(); }
  QObject* object() const override { return item_; }
  QWindow* window() const override { return item_ ? item_->window() : nullptr; }

  // The nearest ancestor whose interface lists this field among its children, else the window.
  QAccessibleInterface* parent() const override {
    if (!item_) return nullptr;
    for (QQuickItem* up = item_->parentItem(); up != nullptr; up = up->parentItem()) {
      QAccessibleInterface* candidate = QAccessible::queryAccessibleInterface(up);
      if (candidate != nullptr && candidate->indexOfChild(this) >= 0) return candidate;
    }
    return item_->window() ? QAccessible::queryAccessibleInterface(item_->window()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }

  // The label is the placeholder; the value, whatever is typed, is reported empty.
  QString text(QAccessible::Text kind) const override {
    if (!item_ || kind != QAccessible::Name) return {};
    return item_->property("placeholderText").toString();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!item_ || !item_->window()) return {};
    const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
    return QRect(item_->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }
  QAccessible::Role role() const override { return QAccessible::EditableText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!item_) {
      s.invalid = true;
      return s;
    }
    s.editable = true;
    s.passwordEdit = true;
    s.focusable = true;
    s.focused = item_->hasActiveFocus();
    s.disabled = !item_->isEnabled();
    s.invisible = !item_->isVisible();
    s.readOnly = item_->property("readOnly").toBool();
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {setFocusAction()}; }
  void doAction(const QString& name) override {
    if (item_ && item_->isEnabled() && name == setFocusAction()) item_->forceActiveFocus(Qt::OtherFocusReason);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<QQuickItem> item_;
};

QAccessibleInterface* hidden_text_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || item->metaObject()->indexOfProperty("hidesItsText") < 0) return nullptr;
  return new HiddenTextField(item);
}

}  // namespace

void hide_masked_text(QQuickWindow&) {
  // The newest factory is asked first; keep ours the newest.
  QAccessible::removeFactory(hidden_text_factory);
  QAccessible::installFactory(hidden_text_factory);
}

}  // namespace corvexia::gui
