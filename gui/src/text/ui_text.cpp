/*
 * Keeps the language row of the calling thread and composes messages in it. register_languages
 * sets the row from the system, LanguageScope replaces it for a while, and row() turns it into a
 * table index. The functions in ui_text go through the local text and plural helpers, which pick a
 * pattern for that row and pass it to format_text with the arguments.
 */
#include "text/ui_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <fmt/core.h>

namespace corvexia::gui {
namespace {

using texts::Plural;
using texts::Text;

// The language codes of the rows; the first is the source language.
constexpr std::array<std::string_view, texts::kLanguages> kLanguageCodes = {"", "es", "hi"};

// Each thread starts at row 0, so a new worker composes English until it sets its own row.
thread_local int current_language = 0;
thread_local bool languages_registered = false;

size_t row() {
  const int index = current_language;
  return index >= 0 && index < static_cast<int>(texts::kLanguages) ? static_cast<size_t>(index) : 0;
}

std::string_view primary_subtag(std::string_view name) {
  const size_t cut = name.find_first_of("-_@");
  return cut == std::string_view::npos ? name : name.substr(0, cut);
}

std::string count_text(double count) {
  // A whole count is printed as an integer, so 3.0 gives "3", while 2.5 goes to the double branch.
  // The finite and size tests keep infinities, NaN and values too large for long long out of the
  // cast.
  if (std::isfinite(count) && count == std::floor(count) && std::fabs(count) < 1e15)
    return fmt::format("{}", static_cast<long long>(count));
  return fmt::format("{}", count);
}

std::string text(Text id, std::initializer_list<std::string_view> args = {}) { return format_text(pick(id), args); }

// `count` chooses the form and fills "{n}"; the number to show for "{}" comes in `args` as text,
// so a caller can format it its own way.
std::string plural(Plural id, int32_t count, std::initializer_list<std::string_view> args) {
  return format_text(pick(id, count), args, count);
}

}  // namespace

// Scopes nest: on a thread at row 1, a scope for 2 with one for 0 inside it brings back 2 and then
// 1. They have to end in reverse order, as each restores just the row it found.
LanguageScope::LanguageScope(int index) : previous_(current_language) { current_language = index; }
LanguageScope::~LanguageScope() { current_language = previous_; }

int language_index() { return current_language; }
void set_language_index(int index) { current_language = index; }

// With "hi_IN" first, no code matches exactly, but the cut name "hi" does, and the result is 2.
// "en-US" cuts to "en", which has no code, and ends at the final 0. A list of "fr" and "es" also
// gives 0, as the second name is not looked at.
int choose_language(std::span<const std::string> preferred) {
  if (preferred.empty()) return 0;
  const std::string_view name = preferred.front();
  for (size_t i = 0; i < kLanguageCodes.size(); ++i)
    if (kLanguageCodes[i] == name) return static_cast<int>(i);
  const std::string_view cut = primary_subtag(name);
  for (size_t i = 0; i < kLanguageCodes.size(); ++i)
    if (primary_subtag(kLanguageCodes[i]) == cut) return static_cast<int>(i);
  return 0;
}

void register_languages() {
  // The flag is per thread, like the row. A row set by hand before the first call is overwritten;
  // one set after it stays.
  if (languages_registered) return;
  languages_registered = true;
  std::vector<std::string> preferred;
  for (const QString& name : QLocale::system().uiLanguages()) preferred.push_back(name.toStdString());
  current_language = choose_language(preferred);
}

QTranslator* install_qt_translations() {
  const std::string_view code = kLanguageCodes[row()];
  QCoreApplication* app = QCoreApplication::instance();
  if (code.empty() || app == nullptr) return nullptr;
  auto* translator = new QTranslator(app);
  // "qt_<code>" gathers the catalogues of Qt's modules (its base, its QML controls and dialogs).
  if (!translator->load(QString::fromUtf8("qt_") + QString::fromUtf8(code.data(), qsizetype(code.size())),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // The application is already the translator's parent, so without this a failed one would stay
    // until the application ends.
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  return translator;
}

// The result is an index into a text's plural forms: a count of 1 gives 0, while 0, 1.5 and -1
// give 1.
size_t plural_form(double count) { return std::fabs(count - 1.0) < 1e-6 ? 0 : 1; }

// Makes one pass over the pattern and does not scan inserted arguments, so a file name that
// contains "{0}" comes out as it is. Going byte by byte suits UTF-8, where a brace byte never
// occurs inside a longer character.
std::string format_text(std::string_view pattern, std::span<const std::string_view> args,
                        std::optional<double> count) {
  const std::string_view* argv = args.data();
  const size_t argc = args.size();
  std::string out;
  out.reserve(pattern.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      i += 2;
      continue;
    }
    if (c == '{') {
      const size_t close = pattern.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view inside = pattern.substr(i + 1, close - i - 1);
        size_t position = 0;
        // Only "{}" moves `next`; numbered placeholders leave it alone. With the arguments "a" and
        // "b", the pattern "{1} {} {}" gives "b a b".
        if (inside.empty()) {
          if (next < argc) out += argv[next];
          ++next;
          i = close + 1;
          continue;
        }
        if (inside == "n" && count) {
          out += count_text(*count);
          i = close + 1;
          continue;
        }
        // The whole inside must be a number. "{1x}", a number too large for size_t and "{n}"
        // without a count do not pass and are copied as plain text; a valid position past the last
        // argument adds nothing.
        const auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), position);
        if (ec == std::errc() && end == inside.data() + inside.size()) {
          if (position < argc) out += argv[position];
          i = close + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string_view pick(Text id) { return texts::kTexts[static_cast<size_t>(id)][row()]; }

std::string_view pick(Plural id, double count) {
  const texts::PluralForms& forms = texts::kPlurals[static_cast<size_t>(id)][row()];
  return forms[plural_form(count)];
}

namespace ui_text {

std::string speed_and_time_left(std::string_view speed, std::string_view time_left) {
  return text(Text::speed_and_time_left, {speed, time_left});
}
std::string hours(int32_t count, std::string_view number) { return plural(Plural::hours, count, {number}); }
std::string minutes(int32_t count, std::string_view number) { return plural(Plural::minutes, count, {number}); }
std::string seconds(int32_t count, std::string_view number) { return plural(Plural::seconds, count, {number}); }
std::string entry_count(std::string_view number, int32_t count) {
  return plural(Plural::entry_count, count, {number});
}
std::string archive_kind(std::string_view format_name) { return text(Text::archive_kind, {format_name}); }
std::string the_entries(int32_t count, std::string_view number) {
  return plural(Plural::the_entries, count, {number});
}
std::string done_of_total(std::string_view done, std::string_view total) {
  return text(Text::done_of_total, {done, total});
}

// A restore wins over a test when both flags are set. These two have titles of their own just for
// Complete and Failed, so a paused restore still reads as restoring. `name` is used by the
// in-progress titles only.
std::string task_title(JobPhase phase, bool is_test, bool is_restore, std::string_view name) {
  if (is_restore) {
    if (phase == JobPhase::Complete) return text(Text::task_title_restore_complete);
    if (phase == JobPhase::Failed) return text(Text::task_title_restore_failed);
    return text(Text::task_title_restoring, {name});
  }
  if (is_test) {
    if (phase == JobPhase::Complete) return text(Text::task_title_test_complete);
    if (phase == JobPhase::Failed) return text(Text::task_title_test_failed);
    return text(Text::task_title_testing, {name});
  }
  switch (phase) {
    case JobPhase::Paused: return text(Text::task_title_extraction_paused);
    case JobPhase::Complete: return text(Text::task_title_extraction_complete);
    case JobPhase::Failed: return text(Text::task_title_extraction_failed);
    case JobPhase::InsufficientSpace: return text(Text::task_title_insufficient_space);
    default: return text(Text::task_title_extracting, {name});
  }
}

std::string restore_summary(bool discarded, std::string_view entries, std::string_view folder) {
  if (discarded) return text(Text::restore_summary_discarded, {folder});
  return text(Text::restore_summary_restored, {entries, folder});
}
std::string reading_archive(int32_t percent) {
  // Needs a local of its own, because the arguments are passed on as views and the string must
  // outlive the call.
  const std::string number = std::to_string(percent);
  return text(Text::reading_archive, {number});
}
std::string file_exists(std::string_view file, std::string_view folder) {
  return text(Text::file_exists, {file, folder});
}
std::string destination(std::string_view path) { return text(Text::destination, {path}); }
std::string test_passed(int32_t count, std::string_view number) {
  return plural(Plural::test_passed, count, {number});
}
std::string keep_archive_hint(std::string_view reason) { return text(Text::keep_archive_hint, {reason}); }
std::string size_in_entries_remaining(std::string_view size, std::string_view entries) {
  return text(Text::size_in_entries_remaining, {size, entries});
}
std::string apply_to_next_files(int32_t count, std::string_view number) {
  if (std::fabs(static_cast<double>(count)) < 1e-6) return {};
  return plural(Plural::apply_to_next_files, count, {number});
}
std::string archive_remaining(std::string_view size) { return text(Text::archive_remaining, {size}); }
std::string replace_explanation(bool archive_removed) {
  return text(archive_removed ? Text::replace_explanation_archive_removed : Text::replace_explanation_archive_kept);
}
std::string progress_saved(std::string_view message) { return text(Text::progress_saved, {message}); }
std::string uncompressed_size(std::string_view size) { return text(Text::uncompressed_size, {size}); }
std::string no_folder_handler(std::string_view folder) { return text(Text::no_folder_handler, {folder}); }

}  // namespace ui_text
}  // namespace corvexia::gui
