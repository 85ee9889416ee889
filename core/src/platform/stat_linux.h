// What the Linux implementation files share: a FileInfo from the system's stat record.
#pragma once

#include <sys/stat.h>

#include "platform/platform.h"

namespace corvexia::platform {

FileInfo info_from_stat(const struct stat& st);

}  // namespace corvexia::platform
