// Placeholder until this reader is written: the format is refused as not readable yet.
#include "archive/readers.h"

namespace corvexia::zip {

Result<archive::OpenedFormat> open_zip(const storage::StoragePtr&, std::shared_ptr<const storage::SavedTail>, const std::optional<std::string>&) {
  return fail(unsupported(Error::msg("ZIP archives cannot be read by this build. Nothing was modified")));
}

}  // namespace corvexia::zip
