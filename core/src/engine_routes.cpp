// The route that decodes a compressed tar stream with resume points inside it. This build has
// none: a compressed tar is refused for in-place extraction.
#include "engine_internal.h"

namespace corvexia::engine {

Result<size_t> run_compressed_tar(RunContext&, size_t) {
  return fail(unsupported(Error::msg("extracting a tar inside one compressed stream in place is not available in this build")));
}

}  // namespace corvexia::engine
