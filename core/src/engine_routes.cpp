// The large-entry route, which decodes an entry with resume points inside it. This build has
// none: a large entry goes through a batch when it fits.
#include "engine_internal.h"

namespace corvexia::engine {

Result<bool> run_large_entry(RunContext&, size_t, const archive::RawSpan&) { return false; }

}  // namespace corvexia::engine
