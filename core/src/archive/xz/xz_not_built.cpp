// Placeholder until this reader is written: the format is refused as not readable yet.
#include "archive/readers.h"

namespace corvexia::xz {

Result<archive::OpenedFormat> read_xz_structure(const storage::StoragePtr&, const archive::Resume*) {
  return fail(unsupported(Error::msg("TAR.XZ archives cannot be read by this build. Nothing was modified")));
}

}  // namespace corvexia::xz
