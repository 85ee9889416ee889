# Turns the translated-text data file into a C++ table. Run as a script:
#   cmake -DINPUT=<ui_texts.json> -DOUTPUT_DIR=<folder> -P ui_texts_table.cmake
# The data file is one JSON object; each member is a text named by its key, either an array of
# three strings (English, Spanish, Hindi) or an array of three arrays of plural forms (singular,
# plural). The table keeps the member order.
file(READ "${INPUT}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(text_ids "")
set(plural_ids "")
set(text_rows "")
set(plural_rows "")
set(text_names "")
set(plural_names "")
set(text_count 0)
set(plural_count 0)

function(literal out value)
  string(FIND "${value}" ")cvx\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "a text holds the raw-literal delimiter: ${value}")
  endif()
  set(${out} "R\"cvx(${value})cvx\"" PARENT_SCOPE)
endfunction()

foreach(i RANGE ${last})
  string(JSON key MEMBER "${json}" ${i})
  string(JSON rows GET "${json}" "${key}")
  string(JSON nrows LENGTH "${json}" "${key}")
  if(NOT nrows EQUAL 3)
    message(FATAL_ERROR "${key}: three languages expected, found ${nrows}")
  endif()
  string(JSON first_type TYPE "${json}" "${key}" 0)
  if(first_type STREQUAL "STRING")
    set(row "")
    foreach(lang 0 1 2)
      string(JSON value GET "${json}" "${key}" ${lang})
      literal(lit "${value}")
      string(APPEND row "${lit}, ")
    endforeach()
    string(APPEND text_ids "  ${key},\n")
    string(APPEND text_names "    \"${key}\",\n")
    string(APPEND text_rows "    {{${row}}},  // ${key}\n")
    math(EXPR text_count "${text_count} + 1")
  else()
    set(row "")
    foreach(lang 0 1 2)
      string(JSON nforms LENGTH "${json}" "${key}" ${lang})
      if(NOT nforms EQUAL 2)
        message(FATAL_ERROR "${key}: two plural forms expected in language ${lang}")
      endif()
      string(JSON one GET "${json}" "${key}" ${lang} 0)
      string(JSON other GET "${json}" "${key}" ${lang} 1)
      literal(a "${one}")
      literal(b "${other}")
      string(APPEND row "{{${a}, ${b}}}, ")
    endforeach()
    string(APPEND plural_ids "  ${key},\n")
    string(APPEND plural_names "    \"${key}\",\n")
    string(APPEND plural_rows "    {{${row}}},  // ${key}\n")
    math(EXPR plural_count "${plural_count} + 1")
  endif()
endforeach()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(header "// Generated from ui_texts.json by ui_texts_table.cmake; edit the data file instead.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvexia::gui::texts {

// Texts with one form per language.
enum class Text : unsigned {
${text_ids}};
// Texts with a singular and a plural form per language.
enum class Plural : unsigned {
${plural_ids}};

inline constexpr size_t kLanguages = 3;  // English, Spanish, Hindi
inline constexpr size_t kTextCount = ${text_count};
inline constexpr size_t kPluralCount = ${plural_count};

using TextRow = std::array<std::string_view, kLanguages>;
using PluralForms = std::array<std::string_view, 2>;
using PluralRow = std::array<PluralForms, kLanguages>;

extern const std::array<TextRow, kTextCount> kTexts;
extern const std::array<PluralRow, kPluralCount> kPlurals;
// The keys of the data file, in the order of the two enumerations.
extern const std::array<std::string_view, kTextCount> kTextNames;
extern const std::array<std::string_view, kPluralCount> kPluralNames;

}  // namespace corvexia::gui::texts
")
set(source "// Generated from ui_texts.json by ui_texts_table.cmake; edit the data file instead.
#include \"ui_texts_table.h\"

namespace corvexia::gui::texts {

const std::array<TextRow, kTextCount> kTexts = {{
${text_rows}}};

const std::array<PluralRow, kPluralCount> kPlurals = {{
${plural_rows}}};

const std::array<std::string_view, kTextCount> kTextNames = {{
${text_names}}};

const std::array<std::string_view, kPluralCount> kPluralNames = {{
${plural_names}}};

}  // namespace corvexia::gui::texts
")
# Written only when changed, so that an unchanged table rebuilds nothing.
file(CONFIGURE OUTPUT "${OUTPUT_DIR}/ui_texts_table.h" CONTENT "${header}" @ONLY)
file(CONFIGURE OUTPUT "${OUTPUT_DIR}/ui_texts_table.cpp" CONTENT "${source}" @ONLY)
