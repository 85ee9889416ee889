// The routes that decode an entry or a compressed tar stream with resume points inside them.
// This build has neither: a large entry goes through a batch when it fits, and a compressed tar
// is refused for in-place extraction.
#include "engine_internal.h"

namespace corvexia::engine {

Result<bool> run_large_entry(RunContext&, size_t, const archive::RawSpan&) { return false; }

Result<size_t> run_compressed_tar(RunContext&, size_t) {
  return fail(unsupported(Error::msg("extracting a tar inside one compressed stream in place is not available in this build")));
}

}  // namespace corvexia::engine
