// Shell completion scripts for bash, zsh, fish, elvish and PowerShell, generated from the command
// definition.
#pragma once

#include <string>
#include <string_view>

#include "command.h"

namespace corvexia::cli {

// "cx" when the file stem of the program path is exactly "cx", else "corvexia".
std::string completion_program_name(std::string_view program_path);

// The completion script of `shell` for a program called `name`.
std::string completion_script(const Definition& def, CompletionShell shell, std::string_view name);

}  // namespace corvexia::cli
