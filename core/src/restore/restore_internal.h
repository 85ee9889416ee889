// Internals of restore shared with its tests.
#pragma once

#include <functional>

#include "util/error.h"

namespace corvexia::restore {

// Called once the journal records `restoring` and before the new index is written; an error
// ends the restore there, as an interruption would. Empty outside tests.
inline std::function<Result<void>()> after_restoring_written;

// Called after the new index is written and before it is verified, with the archive path; lets
// a test spoil the written index. Empty outside tests.
inline std::function<void()> before_verification;

}  // namespace corvexia::restore
