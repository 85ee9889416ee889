// Giving archive space back: cutting the joined stream, releasing ranges inside it, deleting it.
#include <algorithm>
#include <cerrno>

#include "archive/storage.h"
#include "archive/space.h"

namespace corvexia::storage {

namespace {

// Deletes part i's file while its path still names the file held as it, then lets go of the
// handle; a file that is already gone is skipped, anything else at the path is left alone.
Result<void> delete_part(Storage& storage, size_t i) {
  const Part& part = storage.parts()[i];
  auto removed = [&]() -> Result<void> {
    const platform::File* held = storage.held_part(i);
    if (held == nullptr) {
      // Missing when the set was opened, or deleted since: nothing at its path is the archive's.
      CVX_TRY(platform::stat_path(part.path, false));
      return fail(Error::os(ESTALE, "it is not the file that was opened as part of the archive, so it was left as it is"));
    }
    const platform::FileInfo info = CVX_TRY(held->info());
    return platform::remove_file_same(part.path, platform::id_of(info));
  }();
  if (!removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error().context(fmt::format("deleting {}", part.path.string())));
  }
  storage.close_part(i);
  return {};
}

// Cuts a file to length when it is longer; a shorter file is never grown.
Result<void> cut_if_longer(const platform::File& file, uint64_t length) {
  uint64_t current = CVX_TRY(file.length());
  if (current > length) CVX_TRY(file.set_length(length));
  return {};
}

}  // namespace

Result<void> shrink_to(Storage& storage, uint64_t length) {
  CVX_TRY(storage.check_not_kept());
  const std::vector<Part>& parts = storage.parts();
  for (size_t i = parts.size(); i-- > 0;) {
    const Part& part = parts[i];
    if (part.start + part.size <= length) break;
    if (i == 0) {
      CVX_TRY(cut_if_longer(storage.part0(), length));
      break;
    }
    if (part.start < length) {
      const platform::File* file = CVX_TRY_CTX(part_for_writing(storage, i), "shrinking {}", part.path.string());
      CVX_TRY(cut_if_longer(*file, length - part.start));
      break;
    }
    CVX_TRY(delete_part(storage, i));
  }
  return {};
}

Result<void> shorten_to(Storage& storage, uint64_t length) {
  CVX_TRY(storage.check_not_kept());
  const std::vector<Part>& parts = storage.parts();
  auto cut_and_flush = [](const platform::File& file, uint64_t keep) -> Result<void> {
    uint64_t current = CVX_TRY(file.length());
    if (current > keep) {
      CVX_TRY(file.set_length(keep));
      CVX_TRY(file.sync());
    }
    return {};
  };
  for (size_t i = parts.size(); i-- > 0;) {
    const Part& part = parts[i];
    uint64_t keep = std::min(part.size, length > part.start ? length - part.start : 0);
    if (i == 0) {
      CVX_TRY_CTX(cut_and_flush(storage.part0(), keep), "shortening {}", part.path.string());
      break;
    }
    if (keep == 0) {
      CVX_TRY(delete_part(storage, i));
      continue;
    }
    const platform::File* file = storage.held_part(i);
    if (file == nullptr) continue;  // already deleted
    CVX_TRY_CTX(cut_and_flush(*file, keep), "shortening {}", part.path.string());
  }
  return {};
}

Result<bool> release_range(Storage& storage, uint64_t start, uint64_t end) {
  CVX_TRY(storage.check_not_kept());
  for (size_t i = 0; i < storage.parts().size(); ++i) {
    const Part& part = storage.parts()[i];
    uint64_t from = std::max(start, part.start);
    uint64_t to = std::min(end, part.start + part.size);
    if (from >= to) continue;
    Result<bool> released;
    if (i == 0) {
      released = archive::space::punch_hole(storage.part0(), from - part.start, to - from);
    } else {
      const platform::File* file = CVX_TRY_CTX(part_for_writing(storage, i), "freeing space in {}",
                                               part.path.string());
      released = archive::space::punch_hole(*file, from - part.start, to - from);
    }
    bool done = CVX_TRY_CTX(std::move(released), "freeing space in {}", part.path.string());
    if (!done) return false;
  }
  return true;
}

Result<void> delete_archive(StoragePtr storage) {
  CVX_TRY(storage->check_not_kept());
  for (size_t i = 0; i < storage->parts().size(); ++i) CVX_TRY(delete_part(*storage, i));
  return {};
}

}  // namespace corvexia::storage
