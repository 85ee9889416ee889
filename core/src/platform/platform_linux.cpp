// Linux implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <linux/falloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/stat_linux.h"

extern char** environ;

namespace corvexia::platform {

namespace {

// Test hooks: zero or an empty function means normal behaviour. Each function is guarded by the
// mutex declared just before it; the errno is a single number, so an atomic is enough.
std::atomic<int> g_punch_hole_errno{0};
std::mutex g_free_space_mutex;
std::function<uint64_t()> g_free_space;
std::mutex g_folder_flush_mutex;
std::function<int(const fs::path&)> g_folder_flush;

std::mutex g_before_remove_mutex;
std::function<void(const fs::path&)> g_before_remove;
std::mutex g_step_mutex;
std::function<void(testing::Step)> g_step;
std::mutex g_refused_mutex;
fs::path g_refused_folder;
int g_refused_code = 0;

// O_CLOEXEC keeps the descriptor from a program begun by start_process. O_RDONLY is 0, so a plain
// read-only open skips the refusal test, while one that may write or create asks it first.
Result<File> open_with(const fs::path& path, int flags, mode_t mode = 0) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
    if (const int refused = testing::write_refusal(path)) return fail(Error::os(refused));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return File(fd);
}

}  // namespace

FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  } else {
    info.type = FileType::Other;
  }
  info.size = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes, even for a sparse file of 1 MiB.
  info.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.link_count = static_cast<uint64_t>(st.st_nlink);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return info;
}

Result<FileInfo> stat_path(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(Error::last_os());
  return info_from_stat(st);
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Closes the descriptor held so far and leaves -1 in the other object, so that only one of them
// closes the file. The self test keeps a self-move from closing its own file.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

// The -1 makes a second call do nothing, such as the destructor's after an explicit close; by then
// the number may belong to another file.
void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<File> File::open_read(const fs::path& path) { return open_with(path, O_RDONLY); }

Result<File> File::open_write(const fs::path& path) { return open_with(path, O_RDWR); }

Result<File> File::open_write_no_link(const fs::path& path) { return open_with(path, O_RDWR | O_NOFOLLOW); }

// O_CREAT with O_EXCL makes the existence test and the creation one step, and a link at path
// counts as existing even when its target is missing.
Result<File> File::create_new(const fs::path& path, uint32_t mode) {
  return open_with(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
}

// Each openat looks up one name in the folder already open, so renaming a folder further up during
// the walk does not redirect the rest. For 'a/b' it opens base, then 'a' in base, then 'b' in 'a',
// closing each parent as it goes.
Result<File> File::open_folder_beneath(const fs::path& base, const fs::path& relative) {
  File dir = CVX_TRY(open_with(base.empty() ? fs::path(".") : base, O_RDONLY | O_DIRECTORY));
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // A trailing slash yields an empty component, which like '.' stays in the same folder. A root
    // component is '/', which the search for a slash below turns into EINVAL.
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find('/') != std::string::npos) return fail(Error::os(EINVAL));
    int fd;
    do {
      fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::last_os());
    dir = File(fd);
  }
  return dir;
}

Result<size_t> File::read_at(uint64_t offset, std::span<std::byte> buf) const {
  // pread takes a signed offset, so a larger one is refused here instead of wrapping to a negative
  // number. A short count is no error; a caller that needs every byte loops as read_file does.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(Error::os(EINVAL));
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<size_t> File::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

// pwrite may take fewer bytes than offered, so the span and the offset advance together: of 10
// bytes at offset 100, a write of 4 leaves 6 to go at 104. After a failure, part of the data may
// already be in the file.
Result<void> File::write_all_at(uint64_t offset, std::span<const std::byte> data) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(Error::os(EIO, "failed to write whole buffer"));
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> File::sync() const {
  if (::fsync(fd_) != 0) return fail(Error::last_os());
  return {};
}

Result<void> File::set_length(uint64_t length) const {
  if (length > static_cast<uint64_t>(INT64_MAX)) return fail(Error::os(EINVAL));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
  return {};
}

Result<uint64_t> File::length() const {
  auto i = CVX_TRY(info());
  return i.size;
}

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
  return info_from_stat(st);
}

Result<void> File::set_modified(int64_t seconds, uint32_t nanoseconds) const {
  struct timespec times[2] {};
  // Without UTIME_OMIT, futimens would set the access time to the zeroed value, the start of 1970.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  if (::futimens(fd_, times) != 0) return fail(Error::last_os());
  return {};
}

Result<bool> File::punch_hole(uint64_t offset, uint64_t length) const {
  // fallocate rejects a length of 0 with EINVAL, so an empty range is answered here.
  if (length == 0) return true;
  int injected = g_punch_hole_errno.load();
  int rc;
  if (injected != 0) {
    errno = injected;
    rc = -1;
  } else {
    rc = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  }
  if (rc == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
  return fail(Error::last_os());
}

namespace {

// A whole-file lock of the open file description (F_WRLCK or F_RDLCK), without waiting.
Result<void> lock_whole_file(int fd, short type) {
  // Length 0 covers the file to its end, however far it grows. The lock belongs to the open file
  // description, so closing another descriptor of the same file does not drop it, as it would a
  // classic fcntl lock. This command also requires l_pid to be 0, which the braces see to.
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    int e = errno;
    // fcntl may report a held lock by either code; both become the one that callers test for.
    if (e == EACCES || e == EAGAIN) e = EWOULDBLOCK;
    return fail(Error::os(e));
  }
  return {};
}

}  // namespace

Result<void> File::try_lock_exclusive() const { return lock_whole_file(fd_, F_WRLCK); }

bool may_write_in(const fs::path& folder) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  // The name 'x' stands for a file in the folder, and nothing is created. Adding or removing names
  // needs write and search permission together, hence both bits below.
  if (testing::write_refusal(at / "x") != 0) return false;
  return ::access(at.c_str(), W_OK | X_OK) == 0;
}

int write_access_error(const fs::path& path) {
  if (const int refused = testing::write_refusal(path)) return refused;
  return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

// F_WRLCK needs a descriptor open for writing, so a read-only one takes two locks. The shared lock
// conflicts with try_lock_exclusive but not with a second reader; the flock keeps that reader out.
// When the flock fails, the shared lock stays until the file is closed.
Result<void> File::try_lock_reading() const {
  CVX_TRY(lock_whole_file(fd_, F_RDLCK));
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(Error::last_os());
  return {};
}

Result<void> remove_file(const fs::path& path) {
  testing::before_remove(path);
  if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

// Holding the parent folder open makes the check and the unlink act in the same folder, even when
// something on the path to it is renamed between them.
Result<void> remove_file_same(const fs::path& path, const FileId& id) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().native();
  File dir = CVX_TRY(open_with(parent.empty() ? fs::path(".") : parent, O_PATH | O_DIRECTORY));
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  const FileInfo info = info_from_stat(st);
  if (info.type != FileType::Regular || id_of(info) != id) {
    return fail(Error::os(ESTALE, "it was replaced since it was opened, so it was left as it is"));
  }
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) return fail(Error::last_os());
  return {};
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

Result<void> create_folder(const fs::path& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(Error::last_os());
  return {};
}

// Climbs until it meets an existing folder, then creates on the way back: with only 'a' there,
// 'a/b/c' gets 'b' before 'c'. lstat makes a link count as no folder, even one that leads to a
// folder.
Result<void> create_folders(const fs::path& path, uint32_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::os(ENOTDIR));
  }
  if (errno != ENOENT) return fail(Error::last_os());
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) CVX_TRY(create_folders(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(Error::last_os());
  return {};
}

Result<void> remove_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

Result<void> replace_file_content(const fs::path& path, std::string_view content, uint32_t mode) {
  static std::atomic<uint64_t> serial{0};
  fs::path temporary = path;
  // The temporary file lies in the same folder because rename works only within one file system.
  // Process id and serial keep concurrent writers apart; a leftover of the same name is removed
  // first, or O_EXCL would fail.
  temporary += fmt::format(".{}-{}.tmp", ::getpid(), serial.fetch_add(1));
  ::unlink(temporary.c_str());
  auto written = [&]() -> Result<void> {
    File file = CVX_TRY(open_with(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)));
    CVX_TRY(file.write_all_at(0, std::as_bytes(std::span(content.data(), content.size()))));
    // The umask does not narrow what the caller asked for (a service menu must be executable).
    if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail(Error::last_os());
    // Flushed before the rename, or a crash could leave the path naming a file whose content never
    // reached the disk.
    CVX_TRY(file.sync());
    return rename_replace(temporary, path);
  }();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Result<fs::path> executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(Error::last_os());
  // readlink cuts a long target without an error, so a completely filled buffer means that the
  // path may be incomplete.
  if (static_cast<size_t>(n) >= buffer.size()) return fail(Error::os(ENAMETOOLONG));
  buffer.resize(static_cast<size_t>(n));
  return fs::path(buffer);
}

Result<std::vector<std::byte>> read_file(const fs::path& path, uint64_t max_size) {
  File file = CVX_TRY(File::open_read(path));
  const uint64_t size = CVX_TRY(file.length());
  if (size > max_size) return fail(Error::os(EFBIG));
  std::vector<std::byte> bytes(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = CVX_TRY(file.read_at(done, std::span(bytes).subspan(done)));
    if (n == 0) break;  // the file shrank while it was read
    done += n;
  }
  bytes.resize(done);
  // A file that grew while it was read keeps only the bytes counted at the start.
  return bytes;
}

Result<void> sync_folder(const fs::path& folder) {
  auto dir = CVX_TRY(open_with(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY));
  return sync_open_folder(dir, folder);
}

Result<void> sync_open_folder(const File& folder, const fs::path& path) {
  std::function<int(const fs::path&)> hook;
  {
    std::lock_guard lock(g_folder_flush_mutex);
    // Copied under the mutex and called after its release, so that a hook may itself call
    // inject_folder_flush without a deadlock.
    hook = g_folder_flush;
  }
  if (hook) {
    if (const int code = hook(path); code != 0) return fail(Error::os(code));
  }
  return folder.sync();
}

Result<uint64_t> free_space(const fs::path& existing_path) {
  {
    std::lock_guard lock(g_free_space_mutex);
    // This answer runs while the mutex is held, so it must not call free_space or
    // inject_free_space.
    if (g_free_space) return g_free_space();
  }
  struct statvfs sv {};
  if (::statvfs(existing_path.c_str(), &sv) != 0) return fail(Error::last_os());
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

void allow_open_files(uint64_t count) {
  // Room for what the process holds besides them (standard streams, readers, state files).
  constexpr uint64_t kOthers = 256;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Saturates instead of wrapping. A count of 1000 wants 1256: from a soft limit of 1024, a hard
  // limit of 4096 allows 1256 and one of 1100 only 1100.
  const uint64_t wanted = count > UINT64_MAX - kOthers ? UINT64_MAX : count + kOthers;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                   : std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

unsigned count_logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask leaves out processors this process may not use, so one bound to 2 of 8 gets
  // 2. The call fails when the system's mask is larger than cpu_set_t; the online count then
  // serves.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

// Counted once: asked for every unit of a batch, it would otherwise cost a system call each time.
unsigned logical_processors() {
  static const unsigned count = count_logical_processors();
  return count;
}

uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal();
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

int process_id() { return static_cast<int>(::getpid()); }

bool process_running(int pid) {
  // kill takes 0 and negative numbers as process groups, so they are not passed on and count as
  // running.
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

void* run_thread_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<void> start_detached_thread(size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(Error::os(rc).context("starting a thread"));
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread owns the function once pthread_create succeeds; until then this pointer frees it on
  // failure. The release below only drops the pointer, as the thread may already have deleted the
  // function.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_thread_body, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os(rc).context("starting a thread"));
  owned.release();
  return {};
}

Result<void> start_process(const fs::path& program, const std::vector<std::string>& arguments,
                           const std::string& name, const std::string& value) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only when words is complete, since a later insertion could move the strings
  // and leave them dangling. The same holds for environment and envp.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string setting = name + "=" + value;
  // Inherited entries of the same name are left out, so the child sees one value. Comparing with
  // the '=' keeps 'AB=1' when name is 'A'.
  std::vector<std::string> environment{setting};
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(name + "=")) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns its error instead of setting errno, hence os(rc) and not last_os.
  const int rc = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(Error::os(rc));
  return {};
}

Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(Error::last_os());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return fail(Error::os(e));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

namespace testing {
void inject_punch_hole_errno(int code) { g_punch_hole_errno.store(code); }

void inject_free_space(std::function<uint64_t()> answer) {
  std::lock_guard lock(g_free_space_mutex);
  g_free_space = std::move(answer);
}

void inject_folder_flush(std::function<int(const fs::path&)> hook) {
  std::lock_guard lock(g_folder_flush_mutex);
  g_folder_flush = std::move(hook);
}

void inject_before_remove(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_before_remove_mutex);
  g_before_remove = std::move(hook);
}

void before_remove(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_before_remove_mutex);
    hook = g_before_remove;
  }
  if (hook) hook(path);
}

void refuse_writes_under(const fs::path& folder, int code) {
  std::lock_guard lock(g_refused_mutex);
  g_refused_folder = folder.lexically_normal();
  g_refused_code = code;
}

int write_refusal(const fs::path& path) {
  std::lock_guard lock(g_refused_mutex);
  if (g_refused_folder.empty()) return 0;
  const fs::path normal = path.lexically_normal();
  // Compares whole components: folder '/t/a' covers '/t/a' and '/t/a/b' but not '/t/ab'. Links are
  // not resolved, and a relative path does not match an absolute folder.
  auto [end, _] = std::mismatch(g_refused_folder.begin(), g_refused_folder.end(), normal.begin(), normal.end());
  return end == g_refused_folder.end() ? g_refused_code : 0;
}

void inject_step(std::function<void(Step)> hook) {
  std::lock_guard lock(g_step_mutex);
  g_step = std::move(hook);
}

void reached(Step step) {
  std::function<void(Step)> hook;
  {
    std::lock_guard lock(g_step_mutex);
    // Copied so that the lock is already released when the hook runs, which may throw to stop the
    // run.
    hook = g_step;
  }
  if (hook) hook(step);
}
}  // namespace testing

}  // namespace corvexia::platform
