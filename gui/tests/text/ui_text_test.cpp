/*
 * Checks the texts shown to the user in three languages, row 0 English, row 1 Spanish and row 2
 * Hindi, from the choice of a row through the choice of a singular or plural form to the finished
 * sentence. Free functions such as pick and those in ui_text take the row from the calling thread,
 * so a test creates a ThreadLanguage before it asks them for a text. A Language object carries its
 * own index instead and looks texts up by string key. Expected texts are stored in row order, so a
 * further language means extending those tables and the loops that stop at 3.
 */
#include "text/ui_text.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTranslator>

#include "text/language.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvexia::gui {
namespace {

// Sets the calling thread's language for one test.
using ThreadLanguage = LanguageScope;

// The first preference alone decides: {"fr-FR", "es-ES"} gives row 0 although the second entry has
// a row of its own. What follows '-', '_', '.' or '@' does not prevent a match, so "es_ES.UTF-8"
// and "es@euro" both give 1. Case matters, which is why "ES-es" falls back to 0, as do "C", an
// empty name and an empty list.
TEST(LanguageChoice, FirstPreferredLanguageExactThenPrimarySubtag) {
  const struct {
    // In order of preference, most wanted first; may be empty.
    std::vector<std::string> preferred;
    int row;
  } cases[] = {
      {{"es-419"}, 1},      {{"es"}, 1},          {{"es-ES"}, 1},       {{"es_ES.UTF-8"}, 1}, {{"es@euro"}, 1},
      {{"hi"}, 2},          {{"hi-IN"}, 2},       {{"fr-FR"}, 0},       {{"fr-FR", "es-ES"}, 0},
      {{"ES-es"}, 0},       {{"C"}, 0},           {{""}, 0},            {{}, 0},
      {{"en-US", "hi"}, 0}, {{"hi_IN.UTF-8"}, 2},
  };
  for (const auto& c : cases) {
    // Calling front() on an empty vector is undefined, so the case without preferences gets a
    // fixed label.
    EXPECT_EQ(choose_language(c.preferred), c.row) << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

TEST(UiTexts, TheContextMenuOptionNamesTheFileManagerInEveryLanguage) {
  // The position in this array is the language row, so the order has to stay English, Spanish,
  // Hindi.
  const char* labels[] = {"Show in the file manager's context menu",
                          "Mostrar en el menú contextual del gestor de archivos",
                          "फ़ाइल मैनेजर के संदर्भ मेन्यू में दिखाएँ"};
  for (int language = 0; language < 3; ++language) {
    ThreadLanguage scope(language);
    // pick is given no row here; it uses the one that scope has set for this thread.
    EXPECT_EQ(pick(texts::Text::context_menu_label), labels[language]) << language;
  }
}

// Qt's own dialog buttons follow the UI language where the system has Qt's catalogue of it
// (Debian's qt6-translations-l10n has Spanish, and no Hindi).
TEST(QtTranslations, QtsOwnButtonsFollowTheUiLanguage) {
  {
    // English needs no catalogue because Qt's source texts are already English, so the function
    // reports null. The inner block ends this scope before the Spanish one begins.
    ThreadLanguage english(0);
    EXPECT_EQ(install_qt_translations(), nullptr);
  }
  ThreadLanguage spanish(1);
  // The call both loads and installs the translator: the lookup below finds "Cancelar" without a
  // separate installTranslator. The caller owns the result and has to remove and delete it.
  QTranslator* translator = install_qt_translations();
  // Stops the test here on null, so the clean-up below has a real translator to work on.
  ASSERT_NE(translator, nullptr) << "Qt's Spanish catalogue is missing (qt6-translations-l10n)";
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancelar");
  // The tests share one application object, so a translator left installed would still turn Qt's
  // button texts into Spanish in later tests.
  QCoreApplication::removeTranslator(translator);
  delete translator;
  // With no translator left, translate returns the source text itself, which shows that the
  // removal took effect.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

// Form 0 is the singular and form 1 the plural, the same in the three languages, so zero takes the
// plural in Hindi too. The comparison with one has a small tolerance: 1.0000001 is still singular,
// while 1.5 is plural. The sign counts, so -1 is plural.
TEST(PluralRule, OnlyExactlyOneIsSingularInEveryLanguage) {
  EXPECT_EQ(plural_form(1), 0u);
  EXPECT_EQ(plural_form(1.0000001), 0u);
  EXPECT_EQ(plural_form(0), 1u);
  EXPECT_EQ(plural_form(2), 1u);
  EXPECT_EQ(plural_form(1.5), 1u);
  EXPECT_EQ(plural_form(-1), 1u);

  const struct {
    int language;
    double count;
    // The pattern as pick returns it, with its placeholder unfilled; putting the number in is a
    // separate step.
    const char* text;
  } hours[] = {
      {0, 0, "{} hours"},   {0, 1, "{} hour"},   {0, 2, "{} hours"},   {0, 1.5, "{} hours"},
      {1, 0, "{} horas"},   {1, 1, "{} hora"},   {1, 2, "{} horas"},   {1, 1.5, "{} horas"},
      {2, 0, "{} घंटे"},     {2, 1, "{} घंटा"},    {2, 2, "{} घंटे"},     {2, 1.5, "{} घंटे"},
  };
  for (const auto& h : hours) {
    ThreadLanguage language(h.language);
    // The count selects the form and the thread's row selects the language: row 1 with 1.5 gives
    // "{} horas".
    EXPECT_EQ(pick(texts::Plural::hours, h.count), h.text) << h.language << " " << h.count;
  }
}

// The pattern rules that translators rely on. A plain {} takes the next argument in turn and {0}
// or {1} takes one by position. Doubled braces stand for single ones.
TEST(Formatter, SequentialPositionalCountAndBraces) {
  EXPECT_EQ(format_text("{} of {}", {"1 B", "2 B"}), "1 B of 2 B");
  // Positions let a translation reverse the order of the arguments: the caller still passes the
  // done part first, and Hindi prints the total first.
  EXPECT_EQ(format_text("{1} में से {0}", {"done", "total"}), "total में से done");
  EXPECT_EQ(format_text("{{}} and {{x}}: {}", {"a"}), "{} and {x}: a");
  // {n} prints the count and uses up no argument, so "x" is still there for the {} after it. The
  // count 3.0 prints as "3", without decimals.
  EXPECT_EQ(format_text("{n} files, {}", {"x"}, 3.0), "3 files, x");
  // An argument that itself holds placeholders is copied, never read as a pattern.
  EXPECT_EQ(format_text("'{}' already exists in {}.", {"a{}b{0}.txt", "/out"}), "'a{}b{0}.txt' already exists in /out.");
  // A placeholder with no argument left becomes empty text instead of failing.
  EXPECT_EQ(format_text("{} and {}", {"one"}), "one and ");
  // An unknown name and an unclosed brace are copied as they stand, and the unused argument is
  // ignored.
  EXPECT_EQ(format_text("{x} {", {"a"}), "{x} {");
}

// Every ui_text function in all three languages.
TEST(UiText, EveryFunctionInEveryLanguage) {
  struct Case {
    // A function and not a finished string, because the language is read when the text is made.
    // Strings stored in the table would be built once, in whatever language the thread had at that
    // moment.
    std::string (*make)();
    // One expected text for each language row, indexed by the loop variable below.
    const char* forms[3];
  };
  // Counted texts take the count twice, as a number that selects the form and as text already
  // formatted for display, such as 1234 and "1,234"; entry_count takes the text first, the others
  // the number. Some forms drop the number, as in "la única entrada" for 1. A count of 0 gives
  // apply_to_next_files an empty text, and a file name such as "a{}.txt" must come through
  // unchanged.
  const Case cases[] = {
      {[] { return ui_text::speed_and_time_left("2.0 MB", "5 seconds"); },
       {"2.0 MB/s, 5 seconds remaining", "2.0 MB/s, quedan 5 seconds", "2.0 MB/s, 5 seconds शेष"}},
      {[] { return ui_text::hours(1, "1"); }, {"1 hour", "1 hora", "1 घंटा"}},
      {[] { return ui_text::hours(0, "0"); }, {"0 hours", "0 horas", "0 घंटे"}},
      {[] { return ui_text::minutes(2, "2"); }, {"2 minutes", "2 minutos", "2 मिनट"}},
      {[] { return ui_text::seconds(1, "1"); }, {"1 second", "1 segundo", "1 सेकंड"}},
      {[] { return ui_text::entry_count("1,234", 1234); }, {"1,234 entries", "1,234 entradas", "1,234 प्रविष्टियाँ"}},
      {[] { return ui_text::entry_count("1", 1); }, {"1 entry", "1 entrada", "1 प्रविष्टि"}},
      {[] { return ui_text::archive_kind("ZIP"); }, {"ZIP archive", "archivo ZIP", "ZIP आर्काइव"}},
      {[] { return ui_text::the_entries(1, "1"); }, {"the 1 entry", "la única entrada", "1 प्रविष्टि"}},
      {[] { return ui_text::the_entries(3, "3"); }, {"the 3 entries", "las 3 entradas", "3 प्रविष्टियाँ"}},
      {[] { return ui_text::done_of_total("1.0 MB", "2.0 MB"); },
       {"1.0 MB of 2.0 MB", "1.0 MB de 2.0 MB", "2.0 MB में से 1.0 MB"}},
      {[] { return ui_text::restore_summary(true, "", "/out"); },
       {"Extraction progress discarded. The archive was not modified. Extracted files remain in /out.",
        "Se ha descartado el progreso de la extracción. El archivo no se ha modificado. Los ficheros extraídos "
        "permanecen en /out.",
        "एक्सट्रैक्शन की प्रगति हटा दी गई। आर्काइव नहीं बदला गया। एक्सट्रैक्ट की गई फ़ाइलें /out में बनी रहेंगी।"}},
      {[] { return ui_text::restore_summary(false, "E", "/out"); },
       {"Archive restored. It contains E not yet extracted. Extracted files remain in /out.",
        "Archivo restaurado. Contiene E sin extraer. Los ficheros extraídos permanecen en /out.",
        "आर्काइव पुनर्स्थापित हुआ। अभी एक्सट्रैक्ट होनी बाकी: E। एक्सट्रैक्ट की गई फ़ाइलें /out में बनी रहेंगी।"}},
      {[] { return ui_text::reading_archive(42); },
       {"Reading archive… 42%", "Leyendo el archivo… 42%", "आर्काइव पढ़ा जा रहा है… 42%"}},
      {[] { return ui_text::file_exists("a{}.txt", "/out"); },
       {"'a{}.txt' already exists in /out.", "'a{}.txt' ya existe en /out.", "'a{}.txt' पहले से /out में मौजूद है।"}},
      {[] { return ui_text::destination("/out"); }, {"Destination: /out", "Destino: /out", "गंतव्य: /out"}},
      {[] { return ui_text::test_passed(1, "1"); },
       {"Test passed: 1 entry verified.", "Prueba superada: 1 entrada verificada.", "जाँच सफल: 1 प्रविष्टि सत्यापित हुई।"}},
      {[] { return ui_text::test_passed(2, "2"); },
       {"Test passed: 2 entries verified.", "Prueba superada: 2 entradas verificadas.",
        "जाँच सफल: 2 प्रविष्टियाँ सत्यापित हुईं।"}},
      {[] { return ui_text::keep_archive_hint("R"); },
       {"R. Turn off \"Remove the archive during extraction\" to extract it and keep the archive",
        "R. Desactiva \"Eliminar el archivo durante la extracción\" para extraerlo y conservar el archivo",
        "R। आर्काइव को रखते हुए एक्सट्रैक्ट करने के लिए \"एक्सट्रैक्शन के दौरान आर्काइव हटाएँ\" बंद करें।"}},
      {[] { return ui_text::size_in_entries_remaining("5 MB", "3 entries"); },
       {"5 MB in 3 entries remaining", "5 MB restantes en 3 entries", "5 MB शेष (3 entries)"}},
      {[] { return ui_text::apply_to_next_files(0, "0"); }, {"", "", ""}},
      {[] { return ui_text::apply_to_next_files(1, "1"); },
       {"Do the same for the next file", "Hacer lo mismo con el siguiente fichero", "अगली फ़ाइल के लिए भी यही करें"}},
      {[] { return ui_text::apply_to_next_files(1234, "1,234"); },
       {"Do the same for the next 1,234 files", "Hacer lo mismo con los siguientes 1,234 ficheros",
        "अगली 1,234 फ़ाइलों के लिए भी यही करें"}},
      {[] { return ui_text::archive_remaining("1.0 GB"); },
       {"Archive remaining: 1.0 GB", "Restante del archivo: 1.0 GB", "आर्काइव शेष: 1.0 GB"}},
      {[] { return ui_text::replace_explanation(false); },
       {"Replace deletes the existing file when the extraction completes. Skip keeps it. Keep both keeps it and adds "
        "the archive's copy with a number after its name.",
        "Reemplazar elimina el fichero existente al terminar la extracción. Omitir lo conserva. Conservar ambos lo "
        "conserva y añade la copia del archivo con un número después del nombre.",
        "एक्सट्रैक्शन पूरा होने पर बदलें मौजूदा फ़ाइल हटा देता है। छोड़ें उसे रखता है। दोनों रखें मौजूदा फ़ाइल रखता है और आर्काइव की "
        "प्रति नाम के बाद एक संख्या के साथ जोड़ता है।"}},
      {[] { return ui_text::progress_saved("Disk full."); },
       {"Disk full. Progress is saved; the extraction can be resumed.",
        "Disk full. El progreso está guardado; la extracción se puede reanudar.",
        "Disk full. प्रगति सहेजी गई है; एक्सट्रैक्शन फिर शुरू किया जा सकता है।"}},
      {[] { return ui_text::uncompressed_size("3.0 GB"); },
       {"3.0 GB uncompressed", "3.0 GB sin comprimir", "असंपीड़ित आकार: 3.0 GB"}},
  };
  for (int language = 0; language < 3; ++language) {
    // Has to exist before make() runs, since the functions read the thread's row at the call.
    ThreadLanguage chosen(language);
    for (const Case& c : cases) EXPECT_EQ(c.make(), c.forms[language]) << "language " << language;
  }
  // An index beyond the rows reads as English.
  ThreadLanguage beyond(7);
  EXPECT_EQ(ui_text::destination("/x"), "Destination: /x");
}

// Looks for the one phrase that depends on the flag, so the rest of the wording can change without
// breaking this test. The phrase is English, hence the fixed row 0.
TEST(UiText, ReplaceExplanationFollowsTheArchiveRemovedFlag) {
  ThreadLanguage english(0);
  EXPECT_NE(ui_text::replace_explanation(true).find("and the archive's copy is not kept"), std::string::npos);
  EXPECT_EQ(ui_text::replace_explanation(false).find("and the archive's copy is not kept"), std::string::npos);
}

// A restore takes precedence over a test: with both flags set, Complete reads "Restore complete".
// The finished and failed phases have titles of their own for each kind of task. Paused and
// InsufficientSpace have one for extraction, while a paused restore keeps "Restoring a.zip". The
// remaining case, Pausing, also reads as work in progress.
TEST(UiText, TaskTitleByKindAndPhase) {
  const struct {
    JobPhase phase;
    // With both false the task is a plain extraction.
    bool test, restore;
    const char* forms[3];
  } cases[] = {
      {JobPhase::Complete, true, true, {"Restore complete", "Restauración completada", "पुनर्स्थापन पूरा हुआ"}},
      {JobPhase::Failed, false, true, {"Restore failed", "Error al restaurar", "पुनर्स्थापन विफल हुआ"}},
      {JobPhase::Paused, false, true, {"Restoring a.zip", "Restaurando a.zip", "a.zip पुनर्स्थापित किया जा रहा है"}},
      {JobPhase::Complete, true, false, {"Test complete", "Prueba completada", "जाँच पूरी हुई"}},
      {JobPhase::Failed, true, false, {"Test failed", "Error en la prueba", "जाँच विफल हुई"}},
      {JobPhase::InsufficientSpace, true, false, {"Testing a.zip", "Probando a.zip", "a.zip की जाँच हो रही है"}},
      {JobPhase::Complete, false, false, {"Extraction complete", "Extracción completada", "एक्सट्रैक्शन पूरा हुआ"}},
      {JobPhase::Paused, false, false, {"Extraction paused", "Extracción en pausa", "एक्सट्रैक्शन रुका हुआ है"}},
      {JobPhase::Failed, false, false, {"Extraction failed", "Error en la extracción", "एक्सट्रैक्शन विफल हुआ"}},
      {JobPhase::InsufficientSpace, false, false,
       {"Insufficient disk space", "Espacio en disco insuficiente", "डिस्क में पर्याप्त जगह नहीं है"}},
      {JobPhase::Pausing, false, false, {"Extracting a.zip", "Extrayendo a.zip", "a.zip एक्सट्रैक्ट हो रहा है"}},
  };
  for (int language = 0; language < 3; ++language) {
    ThreadLanguage chosen(language);
    for (const auto& c : cases)
      EXPECT_EQ(ui_text::task_title(c.phase, c.test, c.restore, "a.zip"), c.forms[language]);
  }
}

// A window's Language: every one-form text by its key in the chosen row (English beyond the
// third), changing all at once with the index.
TEST(WindowLanguage, TextsSwitchWithTheIndex) {
  // The expected texts for one index: three texts with a single form, then one plural text for the
  // counts 3 and 1.
  struct Case {
    int index;
    const char* pause;
    const char* keep_both;
    // Checked twice below, through the map of texts and through the lookup by key.
    const char* enter_password_for;
    const char* files_3;
    const char* files_1;
  };
  const Case cases[] = {
      {0, "Pause", "Keep both", "Enter the password for {}.", "Do the same for the next 3 files",
       "Do the same for the next file"},
      {1, "Pausar", "Conservar ambos", "Introduce la contraseña de {}.", "Hacer lo mismo con los siguientes 3 ficheros",
       "Hacer lo mismo con el siguiente fichero"},
      {2, "रोकें", "दोनों रखें", "{} के लिए पासवर्ड दर्ज करें।", "अगली 3 फ़ाइलों के लिए भी यही करें",
       "अगली फ़ाइल के लिए भी यही करें"},
      {3, "Pause", "Keep both", "Enter the password for {}.", "Do the same for the next 3 files",
       "Do the same for the next file"},
      {-1, "Pause", "Keep both", "Enter the password for {}.", "Do the same for the next 3 files",
       "Do the same for the next file"},
  };
  // A row other than 0 shows that a new Language copies the thread's row and does not merely start
  // at zero. The thread stays at 1 during the loop, so the English and Hindi results must come
  // from the object's own index.
  ThreadLanguage thread(1);
  Language language;
  EXPECT_EQ(language.index(), 1);  // starts with the thread's row
  // Attached after construction, so it counts just the changes made by set_index.
  QSignalSpy changed(&language, &Language::changed);
  for (const Case& c : cases) {
    language.set_index(c.index);
    const QVariantMap texts = language.texts();
    EXPECT_EQ(texts.value("pause").toString().toStdString(), c.pause) << c.index;
    EXPECT_EQ(texts.value("keep_both").toString().toStdString(), c.keep_both) << c.index;
    EXPECT_EQ(texts.value("enter_password_for").toString().toStdString(), c.enter_password_for) << c.index;
    // The plural lookup takes the row as an argument, unlike texts(), which uses the object's
    // current index.
    EXPECT_EQ(language.plural("apply_to_next_files", 3, language.index()).toStdString(), c.files_3) << c.index;
    EXPECT_EQ(language.plural("apply_to_next_files", 1, language.index()).toStdString(), c.files_1) << c.index;
    EXPECT_EQ(language.text("keep_both", language.index()).toStdString(), c.keep_both) << c.index;
    // Two texts sharing a key would collapse into one map entry and make the map smaller than the
    // count.
    EXPECT_EQ(texts.size(), qsizetype(texts::kTextCount));
  }
  // The index goes 1, 0, 1, 2, 3, -1, which is five changes. The step from 3 to -1 counts although
  // both read as English: the signal follows the index, not the wording.
  EXPECT_EQ(changed.count(), 5);
  language.set_index(-1);  // unchanged: no notification
  EXPECT_EQ(changed.count(), 5);
  // An unknown key gives empty text, not an error, so a misspelt key shows up as a blank label.
  EXPECT_EQ(language.plural("no such text", 2, 0), "");
}

// Every key the components bind to exists, with a text in every row.
TEST(WindowLanguage, EveryComponentTextInEveryRow) {
  Language language;
  for (int index = 0; index < 3; ++index) {
    language.set_index(index);
    // The keys are plain strings, so the compiler cannot catch a wrong one. Renaming a text means
    // updating its key here and where it is used.
    for (const char* key : {"restore_archive", "back", "cancel", "close", "pause", "pausing", "resume", "retry",
                            "check_again", "open_folder", "password_required", "enter_password_for", "password",
                            "ok", "incorrect_password", "replace_or_skip_files", "keep_both", "skip", "replace"}) {
      // A missing key makes value() return an invalid variant, whose string is empty, so this one
      // check catches both an absent key and an empty text.
      EXPECT_FALSE(language.texts().value(key).toString().isEmpty()) << key << " " << index;
    }
  }
}

// Fills a text found by key with arguments. Row 9 does not exist and reads as English. The name
// "$&.zip" holds a sequence that JavaScript's string replacement would expand, and it has to
// arrive unchanged.
TEST(WindowLanguage, FillsTextsOfItsRow) {
  struct Case {
    int language;
    const char* key;
    // In the order the caller passes them, which need not be the printed order: "1 MB", "2 MB"
    // becomes "2 MB में से 1 MB" in Hindi.
    QStringList args;
    const char* text;
  };
  const Case cases[] = {
      {0, "opening_archive", {"a.zip"}, "Opening a.zip…"},
      {1, "opening_archive", {"a.zip"}, "Abriendo a.zip…"},
      {2, "unable_to_open", {"$&.zip"}, "$&.zip नहीं खोला जा सका"},
      {9, "disk_space", {}, "Disk space"},
      {2, "done_of_total", {"1 MB", "2 MB"}, "2 MB में से 1 MB"},
  };
  for (const Case& c : cases) {
    gui::Language language;
    // The object starts with the thread's row, so the case's row is set explicitly before
    // formatting.
    language.set_index(c.language);
    EXPECT_EQ(language.format(c.key, c.args, language.index()).toStdString(), c.text) << c.key;
  }
}

}  // namespace
}  // namespace corvexia::gui
