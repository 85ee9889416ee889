// Pieces of the archive module that its tests reach directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/archive.h"

namespace corvexia::archive {

// Chooses the journal name of the format from the first bytes of the joined stream and the
// first part's name ("7z", "tar", "tar.gz", "tar.xz", "rar" or "zip"), or refuses a compressed
// stream that holds no tar.
Result<std::string> detect_format(const storage::StoragePtr& storage);

// Stands in for every format reader while set, so that the code above the readers can be tested
// on real files with an in-memory format. An empty function restores the readers.
using FormatOpener = std::function<Result<OpenedFormat>(
    const storage::StoragePtr&, const JournalRecord*, const std::optional<std::string>&)>;
void set_test_format_opener(FormatOpener opener);

// Lowers the entry list limit (kEntryListLimit) to `bytes` for the budgets made from now on, so
// that tests can reach it with small archives; 0 restores it.
void set_test_entry_list_limit(uint64_t bytes);

}  // namespace corvexia::archive
