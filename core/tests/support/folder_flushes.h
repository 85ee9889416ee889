// Sees every folder flush through the platform layer's hook while it lives, and can make the
// flush of one folder fail.
#pragma once

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace corvexia::testing {

namespace fs = std::filesystem;

class FolderFlushes {
 public:
  // A flush of `failing` (when given) fails with `code` and is not recorded.
  explicit FolderFlushes(fs::path failing = {}, int code = EIO) {
    platform::testing::inject_folder_flush([this, failing = std::move(failing), code](const fs::path& folder) {
      if (!failing.empty() && folder == failing) return code;
      std::lock_guard lock(mutex_);
      seen_.push_back(folder);
      return 0;
    });
  }
  ~FolderFlushes() { platform::testing::inject_folder_flush({}); }
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;

  // The folders flushed so far, in order.
  std::vector<fs::path> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> seen_;
};

}  // namespace corvexia::testing
