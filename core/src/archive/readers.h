// The entry points of the format readers that open_format dispatches to. Each reader lives in
// its own folder beside this file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace corvexia::zip {
// Opens a ZIP archive; with a saved tail on a resume.
Result<archive::OpenedFormat> open_zip(const storage::StoragePtr& storage,
                                       std::shared_ptr<const storage::SavedTail> tail,
                                       const std::optional<std::string>& password);
}

namespace corvexia::sevenz {
Result<archive::OpenedFormat> open_7z(const storage::StoragePtr& storage,
                                      std::shared_ptr<const storage::SavedTail> tail,
                                      const std::optional<std::string>& password);
}

namespace corvexia::tar {
// The plain TAR scan.
Result<archive::OpenedFormat> open_tar(const storage::StoragePtr& storage,
                                       std::shared_ptr<const storage::SavedTail> tail);
}

namespace corvexia::targz {
Result<archive::OpenedFormat> open_tar_gz(const storage::StoragePtr& storage,
                                          const archive::Resume* resume);
// Decompresses up to n bytes from the start of the gzip stream at offset 0 (format detection).
Result<std::vector<std::byte>> peek_gzip_start(const storage::StoragePtr& storage, size_t n);
}

namespace corvexia::xz {
Result<archive::OpenedFormat> read_xz_structure(const storage::StoragePtr& storage,
                                                const archive::Resume* resume);
}

namespace corvexia::rar {
// resumed: the archive is reopened from a journal.
Result<archive::OpenedFormat> open_rar_set(const storage::StoragePtr& storage, bool resumed,
                                           const std::optional<std::string>& password);
}
