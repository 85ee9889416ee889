// The common part of the accessibility interfaces this program gives some of its QML items in
// place of Qt Quick's own: an element that follows its item's place in the window and its
// visibility, without accessible children unless a subclass lists them.
#pragma once

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace corvexia::gui {

class LeafItemInterface : public QAccessibleInterface {
 public:
  explicit LeafItemInterface(QQuickItem* item) : item_(item) {}

  bool isValid() const override { return !item_.isNull(); }
  QObject* object() const override { return item_; }
  QWindow* window() const override { return item_ ? item_->window() : nullptr; }

  // The nearest ancestor whose interface lists this element among its children, else the window.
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

  QRect rect() const override {
    if (!item_ || !item_->window()) return {};
    const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
    return QRect(item_->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }

 protected:
  // Invalid without the item; otherwise disabled and invisible as the item is.
  QAccessible::State item_state() const {
    QAccessible::State s;
    if (!item_) {
      s.invalid = true;
      return s;
    }
    s.disabled = !item_->isEnabled();
    s.invisible = !item_->isVisible();
    return s;
  }

  QPointer<QQuickItem> item_;
};

}  // namespace corvexia::gui
