// Giving a partly extracted archive back as a standard archive, and undoing a restore that was
// interrupted.
#pragma once

#include "journal.h"
#include "util/error.h"

namespace corvexia::restore {

// Puts the archive back exactly as the extraction left it when the journal records an
// interrupted restore: cuts it back to committed_len, writes the saved bytes back, then writes
// the journal without `restoring` (cleared in memory too). Does nothing without `restoring`.
// Until the journal is written the next run repeats the same writes with the same result.
Result<void> undo_restore(journal::Journal& journal, const journal::StatePaths& paths);

}  // namespace corvexia::restore
