// Pieces of the archive module that its tests reach directly.
#pragma once

#include <string>

#include "archive/archive.h"

namespace corvexia::archive {

// Chooses the journal name of the format from the first bytes of the joined stream and the
// first part's name ("7z", "tar", "tar.gz", "tar.xz", "rar" or "zip"), or refuses a compressed
// stream that holds no tar.
Result<std::string> detect_format(const storage::StoragePtr& storage);

}  // namespace corvexia::archive
