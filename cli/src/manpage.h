// The manual page of `corvexia` in roff (man macros), generated from the command definition.
#pragma once

#include <string>

#include "command.h"

namespace corvexia::cli {

std::string man_page(const Definition& def);

}  // namespace corvexia::cli
