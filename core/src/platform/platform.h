// The one place that makes system calls. Everything above it speaks in the system's own terms:
// files, folders, flushes, cutting, releasing ranges, free space, volumes, locks.
// This is the Linux implementation's interface; a Win32 one can sit beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace corvexia::platform {

namespace fs = std::filesystem;

enum class FileType { Regular, Folder, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  uint64_t allocated = 0;  // bytes the file really occupies (st_blocks * 512)
  uint64_t device = 0;     // volume identity
  uint64_t inode = 0;
  uint64_t link_count = 0;
  uint32_t mode = 0;         // permission and type bits
  int64_t mtime_ns = 0;      // modification time, nanoseconds since 1970 UTC
  int64_t ctime_ns = 0;      // last change of content or metadata (never set by a program), likewise
};

// Which file a path named when it was looked at: its volume and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId id_of(const FileInfo& info) { return FileId{info.device, info.inode}; }

// Metadata of a path; follow_links chooses stat or lstat. A missing path gives an OsError
// with ENOENT.
Result<FileInfo> stat_path(const fs::path& path, bool follow_links);
// Whether the path exists (links followed); any failure counts as absent.
bool exists(const fs::path& path);

// An open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing file read-only.
  static Result<File> open_read(const fs::path& path);
  // Opens an existing file for reading and writing (never creates).
  static Result<File> open_write(const fs::path& path);
  // As open_write, never following a link at the last component (ELOOP).
  static Result<File> open_write_no_link(const fs::path& path);
  // Creates a new file for reading and writing; fails with EEXIST when it exists.
  static Result<File> create_new(const fs::path& path, uint32_t mode = 0644);
  // Opens the folder `relative` beneath the folder `base`, one component at a time, never
  // following a link on the way: a link or a file gives ELOOP or ENOTDIR, a ".." or a root
  // component EINVAL. `base` itself may be reached through links.
  static Result<File> open_folder_beneath(const fs::path& base, const fs::path& relative);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // One positioned read; 0 at the end of the file. EINTR is retried.
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> buf) const;
  // Sequential read from the file's own position.
  Result<size_t> read(std::span<std::byte> buf);
  // Writes every byte at the offset; interrupted writes are retried, a write that accepts
  // nothing fails.
  Result<void> write_all_at(uint64_t offset, std::span<const std::byte> data) const;
  Result<void> sync() const;           // flush data and metadata to disk
  Result<void> set_length(uint64_t length) const;  // cut or extend
  Result<uint64_t> length() const;
  Result<FileInfo> info() const;
  // Sets the modification time (seconds since 1970 UTC and nanoseconds below 10^9); the access
  // time is left as it is.
  Result<void> set_modified(int64_t seconds, uint32_t nanoseconds) const;
  // Releases the byte range [offset, offset+length) keeping the file's length; the range reads
  // as zeros afterwards. Answers false (no error) when the volume cannot release ranges.
  Result<bool> punch_hole(uint64_t offset, uint64_t length) const;
  // Takes an exclusive advisory lock without waiting; a lock held elsewhere fails with an
  // OsError whose code is EWOULDBLOCK.
  Result<void> try_lock_exclusive() const;
  // The lock of a file opened read-only, which may not take the exclusive one: a shared lock,
  // which keeps out whoever takes the exclusive one, and an exclusive whole-file lock of the other
  // kind, which keeps out everyone else who takes this one. Fails like try_lock_exclusive.
  Result<void> try_lock_reading() const;

 private:
  int fd_ = -1;
};

Result<void> remove_file(const fs::path& path);  // ENOENT is an error; callers skip it
// Deletes the file at path only while it is the file `id` names (a link there is never taken for
// it); anything else there fails with ESTALE and stays.
Result<void> remove_file_same(const fs::path& path, const FileId& id);
// Renames from over to, replacing a file at `to`.
Result<void> rename_replace(const fs::path& from, const fs::path& to);
// Creates one folder with the given permission bits (less the umask); EEXIST when it exists.
Result<void> create_folder(const fs::path& path, uint32_t mode);
// Creates the folder and every missing folder above it (less the umask); existing ones are kept.
// A file or a link where a folder belongs fails with ENOTDIR.
Result<void> create_folders(const fs::path& path, uint32_t mode = 0777);
// Removes an empty folder.
Result<void> remove_folder(const fs::path& path);
// Replaces the file's content as a whole: writes a temporary file beside it, flushes it, gives
// it the permission bits `mode` and renames it over the path, so that a reader finds the old
// content or the new, never a mix. The temporary file is removed when a step fails.
Result<void> replace_file_content(const fs::path& path, std::string_view content, uint32_t mode = 0644);
// The full path of the running executable.
Result<fs::path> executable_path();
// The whole content of a file; a file larger than max_size fails with EFBIG, unread.
Result<std::vector<std::byte>> read_file(const fs::path& path, uint64_t max_size);
Result<void> sync_folder(const fs::path& folder);
// Flushes a folder that is already open; `path` names it (for the test hook below).
Result<void> sync_open_folder(const File& folder, const fs::path& path);
// Whether this process may create and remove files in the folder: a read-only volume, or a folder
// the user may only read, says no. Any failure to tell says no.
bool may_write_in(const fs::path& folder);
// 0 when this process may write the file at path, else the error that writing would meet (a
// read-only volume, no permission).
int write_access_error(const fs::path& path);
// Free bytes available to this process on the volume holding the (existing) path.
Result<uint64_t> free_space(const fs::path& existing_path);
// Lets this process hold at least `count` more open files when the system allows it (raising its
// own limit up to the hard one); never lowers the limit.
void allow_open_files(uint64_t count);
// The number of logical processors this process may run on (at least 1).
unsigned logical_processors();
// The machine's physical memory in bytes, or 0 when it cannot be told.
uint64_t physical_memory();
// The path made absolute without resolving links (lexically normalised).
fs::path absolute_path(const fs::path& path);
// The path with every link resolved, or none when that fails.
std::optional<fs::path> canonical_path(const fs::path& path);
int process_id();
// Whether a process with this id runs (one this process may not signal counts as running).
bool process_running(int pid);
// Runs `body` on a new thread with a stack of `stack_size` bytes. Nobody joins the thread: it
// ends when `body` returns, or with the process.
Result<void> start_detached_thread(size_t stack_size, std::function<void()> body);
// Starts `program` with the arguments (the program path is its first word), this process's
// environment with `name` set to `value`, and the standard handles inherited. Does not wait.
Result<void> start_process(const fs::path& program, const std::vector<std::string>& arguments,
                           const std::string& name, const std::string& value);
// The names a folder holds ("." and ".." left out), in the order the system lists them.
Result<std::vector<std::string>> list_folder(const fs::path& folder);

namespace testing {
// Makes every following punch_hole fail with this errno (0 restores normal behaviour), so tests
// can show how volumes without sparse support are handled.
void inject_punch_hole_errno(int code);
// Makes free_space answer what `answer` gives instead of asking the volume (an empty function
// restores normal behaviour), so tests can show how a volume that fills up is handled.
void inject_free_space(std::function<uint64_t()> answer);
// Calls `hook` with the path of every folder about to be flushed (sync_folder, Tree::sync_folder);
// an answer other than 0 makes that flush fail with it as errno. An empty function restores normal
// behaviour. Tests see through it which folders were flushed and how a failed flush is handled.
void inject_folder_flush(std::function<int(const fs::path&)> hook);

// Calls `hook` with a file's full path just before the file is deleted (an empty function
// restores normal behaviour), so that tests can change the folder tree at that moment.
void inject_before_remove(std::function<void(const fs::path&)> hook);
// Runs that hook; every removal of a file in this layer calls it.
void before_remove(const fs::path& path);

// The steps of a run at which an interruption leaves a state of its own; tests stop a run at one
// of them as a crash would.
enum class Step {
  RecordWritten,    // a new extraction's registry record is written, its first journal not yet
  JournalStarted,   // a new extraction's first journal is written
  LastCommitSaved,  // the journal records every entry as extracted; the archive is not cut yet
  ArchiveEmptied,   // the archive is cut to nothing; the links are still to be created
  ArchiveDeleted,   // the archive is deleted; the state files are still there
  JournalRemoved,   // finishing removed the journal; the registry record is still there
};
// Calls `hook` at every step a run reaches (an empty function restores normal behaviour). A test
// stops the run there by throwing from it: nothing after the step runs, as after a crash.
void inject_step(std::function<void(Step)> hook);
// Runs that hook.
void reached(Step step);
// Makes every open for writing of an existing file, and every creation of a file, under `folder`
// fail with `code` (EROFS for a read-only volume, EACCES for a file or folder the user may only
// read); an empty folder restores normal behaviour. Tests run as root, whom permission bits do not
// stop, and may not mount a read-only volume.
void refuse_writes_under(const fs::path& folder, int code);
// The errno that refusal gives for path, or 0.
int write_refusal(const fs::path& path);
}  // namespace testing

}  // namespace corvexia::platform
