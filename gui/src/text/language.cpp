/*
 * Holds one window's texts in a map from key to string, filled from the generated tables for the
 * current row. set_index rebuilds the map before it emits changed, so bindings that read again on
 * the signal find the new texts. Plural forms are not in the map: plural looks them up in the
 * table through index_ at each call.
 */
#include "text/language.h"

#include <string>
#include <string_view>
#include <vector>

#include "text/ui_text.h"

namespace corvexia::gui {
namespace {

size_t row_of(int index) {
  return index >= 0 && index < static_cast<int>(texts::kLanguages) ? static_cast<size_t>(index) : 0;
}

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

Language::Language(QObject* parent) : QObject(parent) {
  // The field starts at 0, so without this a first row of 0 would count as unchanged in set_index
  // and leave the map empty.
  index_ = -1;
  set_index(language_index());
}

void Language::set_index(int index) {
  if (index == index_) return;
  index_ = index;
  const size_t row = row_of(index);
  texts_.clear();
  for (size_t i = 0; i < texts::kTextCount; ++i) texts_.insert(q(texts::kTextNames[i]), q(texts::kTexts[i][row]));
  emit changed();
}

QString Language::text(const QString& key, int row) const {
  (void)row;  // the current row is the one in `texts_`
  return texts_.value(key).toString();
}

QString Language::plural(const QString& key, int count, int row) const {
  (void)row;
  const std::string name = key.toStdString();
  for (size_t i = 0; i < texts::kPluralCount; ++i) {
    if (texts::kPluralNames[i] != name) continue;
    const std::string number = std::to_string(count);
    const std::string_view pattern = texts::kPlurals[i][row_of(index_)][plural_form(count)];
    return QString::fromStdString(format_text(pattern, {number}, count));
  }
  return {};
}

QString Language::format(const QString& key, const QStringList& args, int row) const {
  std::vector<std::string> owned;
  owned.reserve(size_t(args.size()));
  for (const QString& arg : args) owned.push_back(arg.toStdString());
  const std::vector<std::string_view> views(owned.begin(), owned.end());
  return QString::fromStdString(format_text(text(key, row).toStdString(), views));
}

}  // namespace corvexia::gui
