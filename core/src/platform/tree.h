// A folder tree opened once, under which every path is resolved beneath the open folder without
// following a link at any component: a link planted in the tree, at any moment, cannot make an
// operation reach outside it. Paths given to a Tree are relative to its root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/error.h"

namespace corvexia::platform {

class Tree {
 public:
  Tree() = default;
  // Opens the root folder; the root itself may be reached through links.
  static Result<Tree> open(const fs::path& root);

  const fs::path& root() const { return root_; }
  bool is_open() const { return dir_.is_open(); }

  // Metadata of rel, never following a link (a link at the last component reports Symlink; a
  // link on the way fails with ELOOP). The empty path is the root.
  Result<FileInfo> stat(const fs::path& rel) const;
  // Creates rel and every missing folder above it, each with `mode` less the umask; an existing
  // folder is fine, anything else in the way fails (ENOTDIR, ELOOP).
  Result<void> create_folders(const fs::path& rel, uint32_t mode = 0777) const;
  // Creates one folder; EEXIST when anything exists there.
  Result<void> create_folder(const fs::path& rel, uint32_t mode = 0777) const;
  // Creates a new file for reading and writing with `mode` less the umask; never opens an
  // existing file, folder or link (EEXIST).
  Result<File> create_new_file(const fs::path& rel, uint32_t mode = 0666) const;
  // Opens an existing regular file read-only; a link or anything else but a file is refused.
  Result<File> open_regular(const fs::path& rel) const;
  // Opens an existing regular file for reading and writing; a link, a folder or anything else but
  // a file is refused with "it is not a regular file".
  Result<File> open_regular_write(const fs::path& rel) const;
  // Opens an existing file or folder for flushing it; a link is refused.
  Result<File> open_for_sync(const fs::path& rel) const;
  // Renames from to to, replacing a file at to (never following a link at either end).
  Result<void> rename(const fs::path& from, const fs::path& to) const;
  // Renames from to to, failing with EEXIST when anything exists at to.
  Result<void> rename_no_replace(const fs::path& from, const fs::path& to) const;
  // Deletes a file or a link (the link itself).
  Result<void> remove_file(const fs::path& rel) const;
  // Deletes an empty folder.
  Result<void> remove_folder(const fs::path& rel) const;
  // Deletes rel with everything below it; links inside are deleted, never followed. A missing
  // rel is fine.
  Result<void> remove_all(const fs::path& rel) const;
  // A hard link at link to the file at target (target is not followed if it is a link).
  Result<void> hard_link(const fs::path& target, const fs::path& link) const;
  // A symbolic link at link holding the text target.
  Result<void> symlink(std::string_view target, const fs::path& link) const;
  // The names in a folder, without "." and "..".
  Result<std::vector<std::string>> list(const fs::path& rel) const;
  // Sets the permission bits of the file or folder at rel; a link there is refused, never followed.
  Result<void> set_permissions(const fs::path& rel, uint32_t mode) const;
  // Flushes a folder (the root for the empty path) so that renames and creations in it last.
  Result<void> sync_folder(const fs::path& rel) const;

  // The full path of rel, for messages.
  fs::path full(const fs::path& rel) const { return rel.empty() ? root_ : root_ / rel; }

 private:
  // The folder holding rel's last component, opened beneath the root, and that component.
  struct Parent {
    File dir;
    std::string name;
  };
  Result<Parent> parent_of(const fs::path& rel) const;
  Result<File> open_beneath(const fs::path& rel, int flags, uint32_t mode = 0) const;

  fs::path root_;
  File dir_;
};

// Writes every byte at offset of a file in the output tree (File::write_all_at, with the
// test hook below).
Result<void> write_output(const File& file, uint64_t offset, std::span<const std::byte> data);

namespace testing {
// Makes output writes fail with errno code once `after` more bytes have been written (0 code:
// normal behaviour), so tests can show how a full disk is handled.
void inject_output_write_errno(int code, uint64_t after);
}  // namespace testing

// Creates a folder with every missing parent (links on the way followed: the path is the
// user's), flushing the folder that holds each one it creates; an existing folder is fine.
Result<void> create_folder_path(const fs::path& path);
// The process's file-creation mask, read once.
uint32_t process_umask();
// Sets the permission bits of an open file or folder.
Result<void> set_permissions(const File& file, uint32_t mode);
// Sets the modification time of an open file (nanoseconds since 1970 UTC); access time is kept.
Result<void> set_modified_time(const File& file, int64_t mtime_ns);

}  // namespace corvexia::platform
