/*
 * Gives accessibility clients a read-only value interface for QML items that carry progress
 * properties. report_progress_values installs progress_factory, which wraps a matching item in a
 * ProgressIndicator; that object reads the item's properties afresh on each query and keeps no
 * copy of them. The number and its text come from the same property, and both are withheld while
 * the item is indeterminate.
 */
#include "windows/progress_value.h"

#include <QQuickItem>

#include "windows/leaf_item_interface.h"

namespace corvexia::gui {
namespace {

constexpr const char* kValue = "accessibleProgress";
constexpr const char* kIndeterminate = "accessibleIndeterminate";
constexpr const char* kSeparator = "accessibleDecimalSeparator";

class ProgressIndicator : public LeafItemInterface, public QAccessibleValueInterface {
 public:
  explicit ProgressIndicator(QQuickItem* item) : LeafItemInterface(item) {}

  QString text(QAccessible::Text kind) const override {
    // The null test must come before indeterminate(), which reads through item_ unchecked.
    if (!item_ || kind != QAccessible::Value || indeterminate()) return {};
    const QString separator = item_->property(kSeparator).toString();
    return progress_value_text(item_->property(kValue).toDouble(), separator);
  }
  void setText(QAccessible::Text, const QString&) override {}

  QAccessible::Role role() const override { return QAccessible::ProgressBar; }
  QAccessible::State state() const override {
    QAccessible::State s = item_state();
    if (!s.invalid) s.readOnly = true;
    return s;
  }

  // The cast matters: the value interface is the second base, so its address differs from that of
  // the first, and the caller receives only a void pointer.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this) : nullptr;
  }

  // No current value while the fraction is unknown; the bounds hold either way.
  QVariant currentValue() const override {
    if (!item_ || indeterminate()) return {};
    return item_->property(kValue).toDouble();
  }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 1.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  bool indeterminate() const { return item_->property(kIndeterminate).toBool(); }
};

QAccessibleInterface* progress_factory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  // Items are picked by property, not by class name; null lets Qt go on to the next factory.
  if (item == nullptr || item->metaObject()->indexOfProperty(kValue) < 0) return nullptr;
  return new ProgressIndicator(item);
}

}  // namespace

QString progress_value_text(double value, const QString& separator) {
  // Seven significant digits are what a 32-bit float holds: 0.3f reads "0.3", not its widened
  // 0.30000001192….
  QString text = QString::number(value, 'g', 7);
  // With "," as separator 0.5 reads "0,5", while 1 prints as "1" and has no mark to replace.
  if (!separator.isEmpty() && separator != QStringLiteral(".")) {
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0) text.replace(dot, 1, separator);
  }
  return text;
}

void report_progress_values() {
  // The newest factory is asked first; keep ours the newest.
  QAccessible::removeFactory(progress_factory);
  QAccessible::installFactory(progress_factory);
}

}  // namespace corvexia::gui
