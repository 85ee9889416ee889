/*
 * Looks up a key passed from QML, picks the form for the calling thread's row and fills in the
 * arguments. An unknown key is logged and returned unchanged, without its arguments.
 */
#include "ui_texts_object.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QDebug>

#include "ui_text.h"

namespace corvexia::gui {
namespace {

template <class Id, size_t N>
std::optional<Id> find(const std::array<std::string_view, N>& names, const QString& key) {
  // Built on the first call for each `Id` and kept, which replaces a scan of the names with one
  // hash lookup. Its keys are views into the names array, which therefore has to outlive the map.
  static const std::unordered_map<std::string_view, Id> index = [&] {
    std::unordered_map<std::string_view, Id> map;
    for (size_t i = 0; i < N; ++i) map.emplace(names[i], static_cast<Id>(i));
    return map;
  }();
  const std::string wanted = key.toStdString();
  const auto it = index.find(wanted);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

QString fill(std::string_view pattern, const QStringList& args, std::optional<double> count = std::nullopt) {
  std::vector<std::string> owned;
  owned.reserve(args.size());
  for (const QString& arg : args) owned.push_back(arg.toStdString());
  // The views refer to the strings in `owned`, which must stay unchanged until format_text
  // returns.
  std::vector<std::string_view> views(owned.begin(), owned.end());
  const std::string out = format_text(pattern, views, count);
  return QString::fromStdString(out);
}

}  // namespace

QString UiTexts::text(const QString& key, const QStringList& args) const {
  const auto id = find<texts::Text>(texts::kTextNames, key);
  if (!id) {
    qWarning("no translated text named %s", qPrintable(key));
    return key;
  }
  return fill(pick(*id), args);
}

QString UiTexts::plural(const QString& key, double count, const QStringList& args) const {
  const auto id = find<texts::Plural>(texts::kPluralNames, key);
  if (!id) {
    qWarning("no translated plural text named %s", qPrintable(key));
    return key;
  }
  return fill(pick(*id, count), args, count);
}

}  // namespace corvexia::gui
