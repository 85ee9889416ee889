// Placeholder until this reader is written: the format is refused as not readable yet.
#include "archive/readers.h"

namespace corvexia::targz {

Result<archive::OpenedFormat> open_tar_gz(const storage::StoragePtr&, const archive::Resume*) {
  return fail(unsupported(Error::msg("TAR.GZ archives cannot be read by this build. Nothing was modified")));
}

Result<std::vector<std::byte>> peek_gzip_start(const storage::StoragePtr&, size_t) {
  return fail(unsupported(Error::msg("gzip streams cannot be read by this build. Nothing was modified")));
}

}  // namespace corvexia::targz
