#include "archive/storage.h"

namespace corvexia::storage {

Storage::Storage(std::vector<Part> parts, platform::File part0, bool writable)
    : parts_(std::make_shared<const std::vector<Part>>(std::move(parts))),
      progress_(std::make_shared<ReadProgress>()),
      part0_(std::move(part0)),
      writable_(writable) {}

uint64_t Storage::joined_length() const {
  if (parts_->empty()) return 0;
  return parts_->back().start + parts_->back().size;
}

std::shared_ptr<ReadProgress> Storage::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void Storage::set_progress(std::shared_ptr<ReadProgress> progress) {
  std::lock_guard lock(progress_mutex_);
  progress_ = std::move(progress);
}

Result<void> Storage::check_not_kept() const {
  if (keep_guard()) {
    return failf("refusing to modify {}: this extraction keeps the archive",
                 parts_->empty() ? std::string() : parts_->front().path.string());
  }
  return {};
}

}  // namespace corvexia::storage
