// Times as archives record them, turned into file times: MS-DOS date and time fields (ZIP, RAR 4).
#pragma once

#include <cstdint>
#include <optional>

#include "archive/archive.h"

namespace corvexia::archive {

// The MS-DOS date and time read as local time of the process's time zone; none when invalid.
std::optional<FileTime> dos_time_to_file_time(uint16_t date, uint16_t time);

}  // namespace corvexia::archive
