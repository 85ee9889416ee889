// Small text helpers of the command-line program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace corvexia::cli {

// `text` without the Unicode White_Space characters at either end (UTF-8; a byte that does not
// start a well-formed character is not white space).
std::string_view trim_white_space(std::string_view text);
using util::valid_utf8;
// Greedy word wrap of one paragraph to `width` columns: the first line starts after
// `first_used` columns already written; continuation lines start with `indent` spaces.
std::vector<std::string> wrap_words(std::string_view text, size_t width, size_t indent, size_t first_used);
// Number of characters (code points) in UTF-8 text.
size_t display_width(std::string_view text);

}  // namespace corvexia::cli
