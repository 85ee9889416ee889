// Placeholder until this reader is written: the format is refused as not readable yet.
#include "archive/readers.h"

namespace corvexia::tar {

Result<archive::OpenedFormat> open_tar(const storage::StoragePtr&, std::shared_ptr<const storage::SavedTail>) {
  return fail(unsupported(Error::msg("TAR archives cannot be read by this build. Nothing was modified")));
}

}  // namespace corvexia::tar
