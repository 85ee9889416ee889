// The translated-text table as the markup reads it: one singleton per QML engine that looks a
// text up by its key in the data file and fills it in, in the UI thread's language.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace corvexia::gui {

class UiTexts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Texts)
  QML_SINGLETON

 public:
  explicit UiTexts(QObject* parent = nullptr) : QObject(parent) {}

  // The text `key` in the current language with `args` filled in ("{}", "{0}"…); the key itself
  // (and a warning) when the table has no such text.
  Q_INVOKABLE QString text(const QString& key, const QStringList& args = {}) const;
  // The form of the plural text `key` that `count` chooses, filled in.
  Q_INVOKABLE QString plural(const QString& key, double count, const QStringList& args = {}) const;
};

}  // namespace corvexia::gui
