// Translated texts: the language of the UI thread, the plural rule, the formatter, and one
// function per message that the controllers compose. Every text exists in English, Spanish and
// Hindi (the table generated from ui_texts.json).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/job_phase.h"
#include "ui_texts_table.h"

class QTranslator;

namespace corvexia::gui {

// The row of the calling thread: 0 English, 1 Spanish, 2 Hindi; any other value reads as 0.
int language_index();
void set_language_index(int index);

// The row for the user's preferred UI languages: only the first counts; an exact match of a
// row's code ("", "es", "hi"), else a match of the part before the first '-', '_' or '@';
// English otherwise.
int choose_language(std::span<const std::string> preferred);
// The first call on a thread sets its row from the system's preferred UI languages (Qt's
// QLocale::system().uiLanguages(), which follows LANGUAGE, LC_* and LANG); later calls change
// nothing.
void register_languages();
// Qt's own texts (its dialogs' buttons and labels) in the calling thread's row: loads Qt's
// catalogue for that language from Qt's translations folder and installs it on the application.
// The translator, owned by the application, or null for English and for a language that the
// system has no Qt catalogue of.
QTranslator* install_qt_translations();

// 0 (singular) when the count is 1 within 0.000001, else 1 (plural): in every language.
size_t plural_form(double count);

// Fills a pattern: "{}" takes the next argument, "{0}", "{1}"… the argument at that position,
// "{n}" the count, "{{" and "}}" a single brace. A placeholder without an argument is dropped.
std::string format_text(std::string_view pattern, std::span<const std::string_view> args,
                        std::optional<double> count = std::nullopt);
inline std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args,
                               std::optional<double> count = std::nullopt) {
  return format_text(pattern, std::span<const std::string_view>(args.begin(), args.size()), count);
}

// While one lives, texts composed on its thread take the forms of its row (a window's own
// language); the row before comes back when it ends.
class LanguageScope {
 public:
  explicit LanguageScope(int index);
  ~LanguageScope();
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  int previous_;
};

// While one lives, texts composed on its thread take their English forms (the job runner's
// texts are English only).
class EnglishTexts : public LanguageScope {
 public:
  EnglishTexts() : LanguageScope(0) {}
};

// A text's form in the current language.
std::string_view pick(texts::Text id);
std::string_view pick(texts::Plural id, double count);

namespace ui_text {

std::string speed_and_time_left(std::string_view speed, std::string_view time_left);
std::string hours(int32_t count, std::string_view number);
std::string minutes(int32_t count, std::string_view number);
std::string seconds(int32_t count, std::string_view number);
std::string entry_count(std::string_view number, int32_t count);
std::string archive_kind(std::string_view format_name);
std::string the_entries(int32_t count, std::string_view number);
std::string done_of_total(std::string_view done, std::string_view total);
std::string task_title(JobPhase phase, bool is_test, bool is_restore, std::string_view name);
std::string restore_summary(bool discarded, std::string_view entries, std::string_view folder);
std::string reading_archive(int32_t percent);
std::string file_exists(std::string_view file, std::string_view folder);
std::string destination(std::string_view path);
std::string test_passed(int32_t count, std::string_view number);
std::string keep_archive_hint(std::string_view reason);
std::string size_in_entries_remaining(std::string_view size, std::string_view entries);
// The empty text for a count of 0.
std::string apply_to_next_files(int32_t count, std::string_view number);
std::string archive_remaining(std::string_view size);
std::string replace_explanation(bool archive_removed);
std::string progress_saved(std::string_view message);
std::string uncompressed_size(std::string_view size);
std::string no_folder_handler(std::string_view folder);

}  // namespace ui_text
}  // namespace corvexia::gui
