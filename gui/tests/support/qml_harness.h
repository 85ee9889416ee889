// Loads one of the program's QML components with its initial properties, for component tests.
#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

#include "ui_values.h"

namespace corvexia::gui::testing {

class QmlHarness {
 public:
  QmlHarness() { configure_engine(engine); }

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

// The item named `name` under `root` (or root itself), null when there is none.
inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  return root->findChild<QQuickItem*>(name);
}

}  // namespace corvexia::gui::testing
