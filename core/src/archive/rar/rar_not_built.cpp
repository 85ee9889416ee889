// Placeholder until this reader is written: the format is refused as not readable yet.
#include "archive/readers.h"

namespace corvexia::rar {

Result<archive::OpenedFormat> open_rar_set(const storage::StoragePtr&, bool, const std::optional<std::string>&) {
  return fail(unsupported(Error::msg("RAR archives cannot be read by this build. Nothing was modified")));
}

}  // namespace corvexia::rar
