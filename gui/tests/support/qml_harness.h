// Loads one of the program's QML components with its initial properties, for component tests.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QTest>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

#include "windows/hidden_text.h"
#include "text/language.h"
#include "windows/theme.h"
#include "windows/ui_values.h"

namespace corvexia::gui::testing {

class QmlHarness {
 public:
  QmlHarness() {
    configure_engine(engine);
    hide_masked_text(window);
  }

  // The component `name` of the program's module, or null with the errors reported.
  std::unique_ptr<QQuickItem> load(const QString& name, const QVariantMap& properties) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import Corvexia.Ui\n%1 {}\n").arg(name).toUtf8(), QUrl());
    // A component with errors is not created at all (creating it may crash).
    if (component.isError()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
    if (!object) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (item == nullptr) {
      ADD_FAILURE() << name.toStdString() << " is not an item";
      return nullptr;
    }
    object.release();
    return std::unique_ptr<QQuickItem>(item);
  }

  // Puts `item` into a window `width` wide at its implicit height and lays it out.
  void show(QQuickItem* item, qreal width) {
    window.resize(int(width), 400);
    item->setParentItem(window.contentItem());
    item->setWidth(width);
    item->setHeight(item->implicitHeight());
    window.show();
    settle(item);
  }

  // Puts `item` into a window of `width` x `height` and makes it fill the window (overlays).
  void show_filling(QQuickItem* item, qreal width, qreal height) {
    window.resize(int(width), int(height));
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(width, height));
    window.show();
    window.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(QQuickTest::qWaitForPolish(&window));
  }

  // Lets pending layouts run, then fits `item` to its implicit height again.
  void settle(QQuickItem* item) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(QQuickTest::qWaitForPolish(&window));
      item->setHeight(item->implicitHeight());
    }
  }

  QQmlEngine engine;
  QQuickWindow window;
};

// A window's theme and language, given to every component that declares them.
struct WindowState {
  Theme theme;
  Language language;
  QVariantMap with(QVariantMap properties) {
    properties.insert(QStringLiteral("theme"), QVariant::fromValue(&theme));
    properties.insert(QStringLiteral("language"), QVariant::fromValue(&language));
    return properties;
  }
};

// Whether every part of `window` that is shown is made and shows (some parts are made over
// several turns of the event loop).
inline bool parts_ready(QQuickWindow& window) {
  for (QQuickItem* part : window.findChildren<QQuickItem*>()) {
    const QVariant ready = part->property("ready");
    if (ready.isValid() && part->property("shown").toBool() && !ready.toBool()) return false;
  }
  return true;
}

// The item's rectangle in its parent.
inline QRectF rect_of(const QQuickItem* item) { return QRectF(item->x(), item->y(), item->width(), item->height()); }

// The item named `name` under `root` (or root itself), null when there is none.
inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  return root->findChild<QQuickItem*>(name);
}

// The item named `name` under `root`, with a test failure when there is none.
inline QQuickItem* child(QQuickItem* root, const char* name) {
  QQuickItem* item = find_item(root, QString::fromLatin1(name));
  EXPECT_NE(item, nullptr) << name;
  return item;
}

// A colour from 0xRRGGBB and an alpha.
inline QColor rgba(uint32_t rrggbb, int alpha = 255) {
  return QColor((rrggbb >> 16) & 0xff, (rrggbb >> 8) & 0xff, rrggbb & 0xff, alpha);
}

// A left click on `item`, in its middle unless `at` (item coordinates) says where.
inline void click(QQuickWindow& window, QQuickItem* item, QPointF at = QPointF(-1, -1)) {
  if (at.x() < 0) at = QPointF(item->width() / 2, item->height() / 2);
  QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, item->mapToScene(at).toPoint());
}

// What an assistive tool's press on `item` does.
inline void press_accessibly(QQuickItem* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  ASSERT_NE(iface, nullptr);
  ASSERT_NE(iface->actionInterface(), nullptr);
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// Types `secret` into the masked `field` of `window` and checks that none of the field's
// accessible texts gives it away.
inline void expect_typed_secret_hidden(QQuickWindow& window, QQuickItem* field, const QString& secret) {
  ASSERT_NE(field, nullptr);
  QAccessible::setActive(true);
  field->forceActiveFocus(Qt::TabFocusReason);
  for (const QChar c : secret) QTest::keyClick(&window, c.toLatin1());
  ASSERT_EQ(field->property("text").toString(), secret);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(iface, nullptr);
  for (const auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
    EXPECT_FALSE(iface->text(kind).contains(secret)) << kind;
  if (QAccessibleTextInterface* text = iface->textInterface())
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(secret));
}

}  // namespace corvexia::gui::testing
