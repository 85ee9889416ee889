// A window's language for its QML components: the row of the translated texts that its texts
// bind to. Changing the row changes every text bound through it at once.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace corvexia::gui {

class Language : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Each window makes its own Language.")
  Q_PROPERTY(int index READ index NOTIFY changed)
  Q_PROPERTY(QString decimal_separator READ decimal_separator NOTIFY changed)

 public:
  // Starts with the calling thread's row (`language_index`).
  explicit Language(QObject* parent = nullptr);

  // 0 English, 1 Spanish, 2 Hindi; any other index shows the English texts.
  void set_index(int index);
  int index() const { return index_; }
  // The decimal mark of the current row: "," in Spanish, "." otherwise.
  QString decimal_separator() const { return index_ == 1 ? QStringLiteral(",") : QStringLiteral("."); }
  // Every one-form text of the current row by its key ("pause", "replace", …).
  QVariantMap texts() const { return texts_; }

  // The text `key` of the current row; empty for an unknown key. A binding passes `index` as
  // `row`, which makes it follow the language: text: language.text("pause", language.index)
  Q_INVOKABLE QString text(const QString& key, int row) const;
  // The singular or plural form of the text `key` for `count`, with "{}" and "{n}" filled with
  // the count; empty for an unknown key. `row` as for `text`.
  Q_INVOKABLE QString plural(const QString& key, int count, int row) const;
  // The text `key` of the current row with "{}", "{0}"… taken from `args` in order, as the
  // controllers fill their texts. `row` as for `text`.
  Q_INVOKABLE QString format(const QString& key, const QStringList& args, int row) const;

 signals:
  void changed();

 private:
  int index_ = 0;
  QVariantMap texts_;
};

}  // namespace corvexia::gui
