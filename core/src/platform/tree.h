// A folder tree opened once, under which every path is resolved beneath the open folder without
// following a link at any component: a link planted in the tree, at any moment, cannot make an
// operation reach outside it. Paths given to a Tree are relative to its root.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  friend class Folders;
  friend Result<File> open_volume(const Tree& tree);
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

// The folders of a tree that files are written into: each folder is created once (those known to
// exist are remembered) and opened once beneath the root without following a link, and its handle
// is kept until close_handles, so that files are created, renamed, examined and deleted in it by
// name alone. Safe to use from several threads.
class Folders {
 public:
  explicit Folders(const Tree& tree);
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  const Tree& tree() const { return tree_; }
  // Creates rel and every missing folder above it, each with `mode` less the umask, unless it is
  // known to exist; an existing folder is fine, anything else in the way fails (ENOTDIR, ELOOP).
  Result<void> create(const fs::path& rel, uint32_t mode = 0777);
  // As the Tree functions of the same names, through the handle of rel's folder.
  Result<File> create_new_file(const fs::path& rel, uint32_t mode = 0666);
  Result<FileInfo> stat(const fs::path& rel);
  Result<void> rename(const fs::path& from, const fs::path& to);
  Result<void> rename_no_replace(const fs::path& from, const fs::path& to);
  Result<void> remove_file(const fs::path& rel);
  // Lets every folder handle go (each closes once no operation uses it); the folders known to
  // exist stay known.
  void close_handles();

 private:
  // Folder handles kept open at most; beyond, or when the process runs out of files, the kept
  // ones are let go.
  static constexpr size_t kMaxHandles = 2048;
  struct Place {
    std::shared_ptr<const File> held;  // none for the root
    int dir = -1;
    std::string name;
  };
  // The handle of rel's folder and rel's last component.
  Result<Place> place_of(const fs::path& rel);
  // The handle of a folder (none for the root, the empty path), opened when it is not yet.
  Result<std::shared_ptr<const File>> handle(const std::string& folder);
  // Lets the kept handles go (closed once the lock is let go): at close_handles, and when the
  // process runs out of files.
  void drop_handles();
  // The calling thread's last folder in this Folders, while nothing has been let go or found
  // missing since (the generation).
  bool recent(const std::string& folder) const;
  void remember(const std::string& folder, uint64_t generation, const std::shared_ptr<const File>* held,
                bool known) const;
  int fd_of(const std::shared_ptr<const File>& dir) const;

  const Tree& tree_;
  // Lookups share it; keeping a handle, noting a folder made and letting go take it alone.
  std::shared_mutex mutex_;
  std::mutex create_mutex_;  // held while folders are made
  std::unordered_map<std::string, std::shared_ptr<const File>> handles_;
  std::unordered_set<std::string> known_;
  const uint64_t id_;
  std::atomic<uint64_t> generation_{0};
};

// How the files of a batch are made durable: each file flushed on its own, or the writeback of
// every file started as it is finished and the whole volume flushed once before the commit.
enum class OutputFlush { EachFile, Volume };
// Whether a volume flush reports every writeback error on the volume since the handle it is made
// through was opened (Linux 5.8 and later); before that only per-file flushes report them.
bool volume_flush_reports_errors();
// Starts writing back a finished output file's data without waiting for it.
Result<void> start_writeback(const File& file);
// Flushes an output file's data and metadata (File::sync, counted for tests).
Result<void> flush_output_file(const File& file);
// A handle for flushing the tree's whole volume; open it before the files it must cover are
// written, so that the flush reports their writeback errors.
Result<File> open_volume(const Tree& tree);
// Flushes every file and folder of the volume the handle is on; `path` names the folder the handle
// was opened at (for the test hook below).
Result<void> flush_volume(const File& volume, const fs::path& path);
// Writes back what the volume holds unwritten, early, so that a later flush finds less to do.
// Through a handle of its own: the flush that reports writeback errors is still flush_volume's.
void write_back_volume(const File& own_handle);
// The volume that a file or folder of the output tree lies on, from its metadata and full path: a
// number that tells the volumes a batch writes to apart.
uint64_t volume_of(const FileInfo& info, const fs::path& full);

// Writes every byte at offset of a file in the output tree (File::write_all_at, with the
// test hook below).
Result<void> write_output(const File& file, uint64_t offset, std::span<const std::byte> data);

namespace testing {
// Makes output writes fail with errno code once `after` more bytes have been written (0 code:
// normal behaviour), so tests can show how a full disk is handled.
void inject_output_write_errno(int code, uint64_t after);
// Forces how batches are made durable (none: the engine chooses, with the kernel check), so tests
// can run both ways on any kernel.
void force_output_flush(std::optional<OutputFlush> how);
std::optional<OutputFlush> forced_output_flush();
// Output files flushed one by one and volumes flushed, since the process started.
struct FlushCounts {
  uint64_t files = 0;
  uint64_t volumes = 0;
};
FlushCounts output_flush_counts();
// Calls `hook` with the full path of every folder Folders::create is about to create (an empty
// function restores normal behaviour).
void inject_before_create_folder(std::function<void(const fs::path&)> hook);
// Makes volume_of answer a volume of its own for everything at or below `folder` (an empty path
// restores normal behaviour), so that tests can show how output spread over several volumes is
// made durable without mounting one.
void place_on_own_volume(const fs::path& folder);
// Calls `hook` with the folder through which every volume flush is made (an empty function
// restores normal behaviour).
void inject_volume_flush(std::function<void(const fs::path&)> hook);
// Makes every following Tree::hard_link fail with this errno (0 restores normal behaviour), so
// tests can show how a link the volume refuses, or has no room for, is handled.
void inject_hard_link_errno(int code);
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
