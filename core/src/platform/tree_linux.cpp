// Linux implementation of Tree: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and a walk
// one component at a time with O_NOFOLLOW where the kernel has no openat2.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "platform/tree.h"
#include "platform/stat_linux.h"

namespace corvexia::platform {

namespace {

// Set at the first ENOSYS and not cleared again. Relaxed order is enough: a thread that misses the
// change makes one more failing call and then walks as well.
std::atomic<bool> g_no_openat2{false};
std::atomic<int> g_write_errno{0};
// Signed, because write_output goes on subtracting after the budget is used up.
std::atomic<int64_t> g_write_budget{0};
// 0: not forced; otherwise 1 + the forced OutputFlush.
std::atomic<int> g_forced_flush{0};
std::atomic<uint64_t> g_file_flushes{0};
std::atomic<uint64_t> g_volume_flushes{0};
std::atomic<int> g_hard_link_errno{0};
std::mutex g_create_folder_mutex;
std::function<void(const fs::path&)> g_create_folder;
// Guards g_own_volume and g_volume_flush. g_own_volume_set is atomic so that volume_of can skip
// the mutex while no folder is set.
std::mutex g_volume_mutex;
std::atomic<bool> g_own_volume_set{false};
fs::path g_own_volume;
std::function<void(const fs::path&)> g_volume_flush;

Error os_error(int code) { return Error::os(code); }

// The components of a relative path; ".." or an absolute path is refused.
Result<std::vector<std::string>> components_of(const fs::path& rel) {
  const std::string& text = rel.native();
  if (!text.empty() && text.front() == '/') return fail(Error::os(EINVAL, "an absolute path is not beneath the folder"));
  std::vector<std::string> out;
  // Empty parts and "." are dropped: "a//b/./c" gives a, b, c, and both "" and "." give an empty
  // list, which stands for the root. A ".." is refused even in "a/../b", which would not leave the
  // folder.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Error::os(EINVAL, "a '..' component leaves the folder"));
    out.emplace_back(part);
  }
  return out;
}

// The components joined with '/'.
std::string join_components(const std::vector<std::string>& comps) {
  // Folders uses the result as its map key; since components_of has dropped the empty and "."
  // parts, "a//b" and "a/b" lead to the same entry.
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

Result<File> dup_file(int fd) {
  // The copy has a lifetime of its own, so the caller's File can close it while the tree's handle
  // stays open.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_os());
  return File(copy);
}

// Opens one component (never "..", never holding a '/') below dirfd without following a link.
Result<File> open_component(int dirfd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    // With O_PATH and no O_DIRECTORY, O_NOFOLLOW opens a link itself instead of failing, which
    // Tree::stat relies on; with O_DIRECTORY a link is refused.
    int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno == EINTR) continue;
    return fail(Error::last_os());
  }
}

Result<File> walk_open(int rootfd, const std::vector<std::string>& comps, int flags, mode_t mode) {
  // No components means the root itself: it exists already, so creating it is EEXIST, and
  // otherwise it is opened anew as ".".
  if (comps.empty()) {
    if (flags & O_CREAT) return fail(os_error(EEXIST));
    return open_component(rootfd, ".", flags & ~O_NOFOLLOW, mode);
  }
  File cur;
  int at = rootfd;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // Each folder is opened from the handle of the one before, so a folder swapped for a link
    // meanwhile is refused rather than followed. For a/b/c this opens a, then b from a; the last
    // line opens c with the caller's flags. The earlier handle is closed only when the new one
    // replaces it, after `at` has been used.
    cur = CVX_TRY(open_component(at, comps[i], O_PATH | O_DIRECTORY, 0));
    at = cur.fd();
  }
  return open_component(at, comps.back(), flags, mode);
}

Result<File> openat2_beneath(int rootfd, const std::vector<std::string>& comps, int flags,
                             mode_t mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& c : comps) {
      if (!joined.empty()) joined += '/';
      joined += c;
    }
    // The system call refuses an empty path, so the root is named ".".
    if (joined.empty()) joined = ".";
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode with EINVAL when nothing is to be created, unlike openat,
    // which ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // The kernel applies these to every component within the one call, so there is no gap between
    // checking a component and using it.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN asks for another try. The attempts are bounded so that a tree being changed all the
    // time cannot keep the caller here for good.
    for (int attempt = 0; attempt < 64; ++attempt) {
      long fd = ::syscall(SYS_openat2, rootfd, joined.c_str(), &how, sizeof(how));
      if (fd >= 0) return File(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      return fail(Error::last_os());
    }
    // Reached after 64 interrupted attempts, which are reported as EAGAIN, or after ENOSYS, which
    // goes on to the walk below.
    if (!g_no_openat2.load(std::memory_order_relaxed)) return fail(os_error(EAGAIN));
  }
  return walk_open(rootfd, comps, flags, mode);
}

template <class F>
Result<void> retry_call(F&& f) {
  // The call given must return 0 on success and leave its reason in errno otherwise. Only EINTR
  // runs it again, so it must be fit to be repeated.
  for (;;) {
    if (f() == 0) return {};
    if (errno != EINTR) return fail(Error::last_os());
  }
}

}  // namespace

Result<Tree> Tree::open(const fs::path& root) {
  int fd;
  do {
    // An O_PATH handle needs no read permission on the folder and serves as the base of the *at
    // calls, but it cannot be read or flushed; operations that need that open "." through it
    // again.
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  Tree t;
  t.root_ = root;
  t.dir_ = File(fd);
  return t;
}

Result<File> Tree::open_beneath(const fs::path& rel, int flags, uint32_t mode) const {
  // Only opens that write or create ask the test hook; read-only and O_PATH opens pass it by.
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
    if (const int refused = testing::write_refusal(full(rel))) return fail(Error::os(refused));
  }
  auto comps = CVX_TRY(components_of(rel));
  if (comps.empty() && !(flags & O_CREAT)) {
    // These are the flags dir_ itself was opened with, so a duplicate will do. Other flags need a
    // real open of ".", because a duplicate would keep O_PATH.
    if (flags == (O_PATH | O_DIRECTORY)) return dup_file(dir_.fd());
    return open_component(dir_.fd(), ".", flags, mode);
  }
  return openat2_beneath(dir_.fd(), comps, flags, static_cast<mode_t>(mode));
}

Result<Tree::Parent> Tree::parent_of(const fs::path& rel) const {
  auto comps = CVX_TRY(components_of(rel));
  if (comps.empty()) return fail(Error::os(EINVAL, "the folder itself has no parent in it"));
  Parent p;
  // "a/b/c" gives a handle to a/b and the name "c". Callers then act on that one name through the
  // handle, so renaming or replacing a folder above it afterwards cannot send the operation
  // elsewhere.
  p.name = comps.back();
  comps.pop_back();
  if (comps.empty()) {
    p.dir = CVX_TRY(dup_file(dir_.fd()));
  } else {
    p.dir = CVX_TRY(openat2_beneath(dir_.fd(), comps, O_PATH | O_DIRECTORY, 0));
  }
  return p;
}

Result<FileInfo> Tree::stat(const fs::path& rel) const {
  auto comps = CVX_TRY(components_of(rel));
  if (comps.empty()) return dir_.info();
  // The item itself, never what a link at its place points to.
  auto p = CVX_TRY(parent_of(rel));
  // O_PATH does not open the item for reading, so a link, a pipe or a file without read permission
  // can be examined too.
  File item = CVX_TRY(open_component(p.dir.fd(), p.name, O_PATH, 0));
  return item.info();
}

Result<void> Tree::create_folders(const fs::path& rel, uint32_t mode) const {
  auto comps = CVX_TRY(components_of(rel));
  File cur;
  int at = dir_.fd();
  for (const auto& c : comps) {
    // Creating first and accepting EEXIST leaves no gap for another creator to slip into. What is
    // there is judged by the open below, which fails for a file or a link. Folders made before a
    // failure stay.
    if (::mkdirat(at, c.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(Error::last_os());
    }
    cur = CVX_TRY(open_component(at, c, O_PATH | O_DIRECTORY, 0));
    at = cur.fd();
  }
  return {};
}

Result<void> Tree::create_folder(const fs::path& rel, uint32_t mode) const {
  auto p = CVX_TRY(parent_of(rel));
  return retry_call([&] { return ::mkdirat(p.dir.fd(), p.name.c_str(), static_cast<mode_t>(mode)); });
}

Result<File> Tree::create_new_file(const fs::path& rel, uint32_t mode) const {
  // O_EXCL makes the check and the creation one step, and a link at the last component counts as
  // existing even when it points nowhere.
  return open_beneath(rel, O_RDWR | O_CREAT | O_EXCL, mode);
}

Result<File> Tree::open_regular(const fs::path& rel) const {
  // O_NONBLOCK matters before the type is known: a read-only open of a pipe without a writer would
  // otherwise wait. It is cleared again once the file is known to be regular.
  auto file = CVX_TRY(open_beneath(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  auto info = CVX_TRY(file.info());
  if (info.type != FileType::Regular) return fail(Error::os(EINVAL, "not a regular file"));
  int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<File> Tree::open_regular_write(const fs::path& rel) const {
  auto file = open_beneath(rel, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    const int code = file.error().os_code();
    // Opening for writing already fails for a link (ELOOP) or a folder (EISDIR), so these get the
    // message here and keep their code; other open errors pass through unchanged. What opens but
    // is not a regular file is caught below with EINVAL.
    if (code == ELOOP || code == EISDIR) return fail(Error::os(code, "it is not a regular file"));
    return file;
  }
  auto info = CVX_TRY(file->info());
  if (info.type != FileType::Regular) return fail(Error::os(EINVAL, "it is not a regular file"));
  int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<File> Tree::open_for_sync(const fs::path& rel) const {
  // Read-only is enough for a flush, and it is the only way to open a folder, which cannot be
  // opened for writing.
  return open_beneath(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Result<void> Tree::rename(const fs::path& from, const fs::path& to) const {
  // Both parent folders are held open before the call, so a failure to reach either one leaves
  // everything as it was.
  auto a = CVX_TRY(parent_of(from));
  auto b = CVX_TRY(parent_of(to));
  return retry_call(
      [&] { return ::renameat(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str()); });
}

Result<void> Tree::rename_no_replace(const fs::path& from, const fs::path& to) const {
  auto a = CVX_TRY(parent_of(from));
  auto b = CVX_TRY(parent_of(to));
  return retry_call([&] {
    // The kernel checks and renames in one step; a separate look at `to` could be overtaken by
    // another creator. A file system without support for the flag fails with EINVAL.
    return ::renameat2(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str(), RENAME_NOREPLACE);
  });
}

Result<void> Tree::remove_file(const fs::path& rel) const {
  testing::before_remove(full(rel));
  auto p = CVX_TRY(parent_of(rel));
  return retry_call([&] { return ::unlinkat(p.dir.fd(), p.name.c_str(), 0); });
}

Result<void> Tree::remove_folder(const fs::path& rel) const {
  auto p = CVX_TRY(parent_of(rel));
  return retry_call([&] { return ::unlinkat(p.dir.fd(), p.name.c_str(), AT_REMOVEDIR); });
}

Result<void> Tree::remove_all(const fs::path& rel) const {
  auto info = stat(rel);
  if (!info) {
    // As this function calls itself for each entry, an entry that vanished after it was listed
    // passes here as well.
    if (info.error().os_code() == ENOENT) return {};
    return fail(std::move(info).error());
  }
  if (info->type != FileType::Folder) return remove_file(rel);
  // The list is complete and its handle closed before anything is deleted, so the deletions do not
  // disturb the reading and no folder stays open for each level of depth.
  auto names = CVX_TRY(list(rel));
  for (const auto& name : names) CVX_TRY(remove_all(rel / name));
  return remove_folder(rel);
}

Result<void> Tree::hard_link(const fs::path& target, const fs::path& link) const {
  auto a = CVX_TRY(parent_of(target));
  auto b = CVX_TRY(parent_of(link));
  if (const int injected = g_hard_link_errno.load(); injected != 0) return fail(Error::os(injected));
  return retry_call(
      [&] { return ::linkat(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str(), 0); });
}

Result<void> Tree::symlink(std::string_view target, const fs::path& link) const {
  auto p = CVX_TRY(parent_of(link));
  // A string_view need not end in a NUL, so the text is copied. It is stored unchecked and may
  // point outside the tree; the tree's own operations do not follow it.
  std::string t(target);
  return retry_call([&] { return ::symlinkat(t.c_str(), p.dir.fd(), p.name.c_str()); });
}

Result<std::vector<std::string>> Tree::list(const fs::path& rel) const {
  auto dir = CVX_TRY(open_beneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  // closedir closes the descriptor it was given and `dir` closes its own, so the stream gets a
  // copy; sharing one would close it twice.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os());
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(Error::os(e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(Error::os(e));
  return names;
}

Result<void> Tree::set_permissions(const fs::path& rel, uint32_t mode) const {
  auto p = CVX_TRY(parent_of(rel));
  // Without following a link the C library reaches the file through its descriptor; a link
  // gives EOPNOTSUPP.
  return retry_call(
      [&] { return ::fchmodat(p.dir.fd(), p.name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW); });
}

Result<void> Tree::sync_folder(const fs::path& rel) const {
  auto dir = CVX_TRY(open_beneath(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return sync_open_folder(dir, full(rel));
}

namespace {

// What a thread last found in a Folders: a folder, its handle (which this does not keep open) and
// whether the folder is known to exist. It holds while that Folders' generation is unchanged, so
// that a thread going through the files of one folder finds it without taking the shared lock.
struct RecentFolder {
  // No Folders has the id 0, as g_next_folders starts at 1, so a thread's first lookup misses. An
  // id is compared rather than an address, so a new Folders placed where an old one lay is not
  // taken for it.
  uint64_t owner = 0;
  uint64_t generation = 0;
  std::string folder;
  std::weak_ptr<const File> handle;
  bool known = false;
};
thread_local RecentFolder t_recent;
std::atomic<uint64_t> g_next_folders{1};

}  // namespace

bool Folders::recent(const std::string& folder) const {
  // The generation is loaded with acquire to pair with the increments in handle and drop_handles.
  // A mismatch in any of the three means the entry is ignored.
  return t_recent.owner == id_ && t_recent.generation == generation_.load(std::memory_order_acquire) &&
         t_recent.folder == folder;
}

void Folders::remember(const std::string& folder, uint64_t generation, const std::shared_ptr<const File>* held,
                       bool known) const {
  // `generation` is the value the caller read before its lookup; if it has moved on since, the
  // entry stored here is already stale and recent() rejects it. For the same folder the facts add
  // up: a null `held` keeps the handle, and a false `known` does not clear an earlier true.
  if (t_recent.owner != id_ || t_recent.generation != generation || t_recent.folder != folder)
    t_recent = RecentFolder{id_, generation, folder, {}, false};
  if (held != nullptr) t_recent.handle = *held;
  if (known) t_recent.known = true;
}

// The tree is kept by reference, so it must outlive this object.
Folders::Folders(const Tree& tree) : tree_(tree), id_(g_next_folders.fetch_add(1)) {
  // Room for the handles kept, where the system allows it; beyond, they are let go sooner.
  static std::once_flag once;
  std::call_once(once, [] { allow_open_files(kMaxHandles); });
}

Result<void> Folders::create(const fs::path& rel, uint32_t mode) {
  auto comps = CVX_TRY(components_of(rel));
  auto known = [&](const std::string& folder) {
    // The lock ends with the lambda. That matters below, where handle() and the insertion lock
    // mutex_ exclusively and would block on a lock still held by this thread.
    std::shared_lock lock(mutex_);
    return known_.contains(folder);
  };
  if (comps.empty()) return {};
  const std::string folder = join_components(comps);
  // Read before the sets are looked at, so that a change made during the lookup leaves the
  // remembered entry stale instead of wrongly valid.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (recent(folder) && t_recent.known) return {};
  // Mostly every folder on the way is known already: looked at side by side with other threads.
  if (known(folder)) {
    remember(folder, generation, nullptr, true);
    return {};
  }
  // A folder the system could not name by its path is not made, however deep the handles reach.
  if (tree_.root().native().size() + 1 + folder.size() >= PATH_MAX) return fail(Error::os(ENAMETOOLONG));
  // Folders are made one thread at a time, each once, while the other threads go on finding the
  // handles they need.
  std::lock_guard creating(create_mutex_);
  std::string at;
  // For a/b/c, `at` takes the values "a", "a/b" and "a/b/c", and `parent` is "", "a" and "a/b".
  // known() is asked again under create_mutex_ because another thread may have made the folder
  // while this one waited.
  for (const auto& c : comps) {
    const std::string parent = at;
    if (!at.empty()) at += '/';
    at += c;
    if (known(at)) continue;
    const auto dir = CVX_TRY(handle(parent));
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard hook_lock(g_create_folder_mutex);
      // The hook is copied and called after its mutex is released, so it may itself install
      // another hook.
      hook = g_create_folder;
    }
    if (hook) hook(tree_.full(at));
    if (::mkdirat(fd_of(dir), c.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(Error::last_os());
    }
    // Opening it proves it is a folder reached without a link.
    CVX_TRY(handle(at));
    std::lock_guard lock(mutex_);
    known_.insert(at);
  }
  remember(folder, generation, nullptr, true);
  return {};
}

int Folders::fd_of(const std::shared_ptr<const File>& dir) const { return dir ? dir->fd() : tree_.dir_.fd(); }

Result<std::shared_ptr<const File>> Folders::handle(const std::string& folder) {
  if (folder.empty()) return std::shared_ptr<const File>();
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (recent(folder)) {
    // The weak handle gives nothing when no File was remembered or the last owner has let it go;
    // the lookup then goes through the shared map.
    if (auto held = t_recent.handle.lock()) return held;
  }
  // Found side by side with the other threads; a folder not open yet is opened without holding
  // them up, from the folder above when that one is open.
  std::shared_ptr<const File> up;
  const size_t slash = folder.rfind('/');
  {
    std::shared_lock lock(mutex_);
    if (auto it = handles_.find(folder); it != handles_.end()) {
      remember(folder, generation, &it->second, false);
      return it->second;
    }
    if (slash != std::string::npos) {
      if (auto it = handles_.find(folder.substr(0, slash)); it != handles_.end()) up = it->second;
    }
  }
  // With "a/b" kept, "a/b/c" needs only the component "c" opened from it; otherwise the whole path
  // is resolved from the root. Either way no link is followed.
  auto open = [&]() -> Result<File> {
    return up ? openat2_beneath(up->fd(), {folder.substr(slash + 1)}, O_PATH | O_DIRECTORY, 0)
              : openat2_beneath(tree_.dir_.fd(), CVX_TRY(components_of(folder)), O_PATH | O_DIRECTORY, 0);
  };
  auto dir = open();
  // EMFILE means the process has no descriptor left. Letting the kept handles go frees those not
  // in use, and the open is tried once more; `up` still owns its folder, so its descriptor remains
  // valid.
  if (!dir && dir.error().os_code() == EMFILE) {
    drop_handles();
    dir = open();
  }
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the handles are closed without holding up other threads.
  decltype(handles_) dropped;
  std::lock_guard lock(mutex_);
  if (!dir) {
    // A folder removed since it was made is made again by the next create.
    if (dir.error().os_code() == ENOENT) {
      known_.erase(folder);
      // Makes every thread's remembered folder stale, since one of them may still say that this
      // folder is known.
      generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    return fail(std::move(dir).error());
  }
  // Another thread may have opened it meanwhile: one handle is kept.
  if (auto it = handles_.find(folder); it != handles_.end()) {
    remember(folder, generation, &it->second, false);
    return it->second;
  }
  // Closed once the lock is let go.
  if (handles_.size() >= kMaxHandles) {
    // All kept handles go at once rather than the oldest one. Operations under way keep theirs
    // through their shared_ptr. The entry remembered below carries the earlier generation, so the
    // next lookup goes through the map.
    dropped.swap(handles_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  auto held = std::make_shared<const File>(std::move(*dir));
  handles_.emplace(folder, held);
  remember(folder, generation, &held, false);
  return held;
}

Result<Folders::Place> Folders::place_of(const fs::path& rel) {
  auto comps = CVX_TRY(components_of(rel));
  if (comps.empty()) return fail(Error::os(EINVAL, "the folder itself has no parent in it"));
  Place p;
  p.name = std::move(comps.back());
  comps.pop_back();
  // Place holds a share in the handle because `dir` is a bare descriptor: it must stay open even
  // if another thread lets the kept handles go before the operation is done.
  p.held = CVX_TRY(handle(join_components(comps)));
  p.dir = fd_of(p.held);
  return p;
}

Result<File> Folders::create_new_file(const fs::path& rel, uint32_t mode) {
  if (const int refused = testing::write_refusal(tree_.full(rel))) return fail(Error::os(refused));
  auto p = CVX_TRY(place_of(rel));
  auto file = openat2_beneath(p.dir, {p.name}, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  // The retry can use the same p.dir, as p.held keeps that folder open through drop_handles.
  if (!file && file.error().os_code() == EMFILE) {
    drop_handles();
    file = openat2_beneath(p.dir, {p.name}, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  }
  return file;
}

void Folders::drop_handles() {
  decltype(handles_) dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(handles_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

Result<FileInfo> Folders::stat(const fs::path& rel) {
  auto comps = CVX_TRY(components_of(rel));
  // The root has no parent for place_of to find, so its own handle answers.
  if (comps.empty()) return tree_.dir_.info();
  auto p = CVX_TRY(place_of(rel));
  struct stat st {};
  CVX_TRY(retry_call([&] { return ::fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }));
  return info_from_stat(st);
}

Result<void> Folders::rename(const fs::path& from, const fs::path& to) {
  auto a = CVX_TRY(place_of(from));
  // Finding the second place may empty the handle map; `a` still owns its folder, so a.dir stays
  // valid for the rename.
  auto b = CVX_TRY(place_of(to));
  return retry_call([&] { return ::renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()); });
}

Result<void> Folders::rename_no_replace(const fs::path& from, const fs::path& to) {
  auto a = CVX_TRY(place_of(from));
  auto b = CVX_TRY(place_of(to));
  return retry_call([&] { return ::renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_NOREPLACE); });
}

Result<void> Folders::remove_file(const fs::path& rel) {
  testing::before_remove(tree_.full(rel));
  auto p = CVX_TRY(place_of(rel));
  return retry_call([&] { return ::unlinkat(p.dir, p.name.c_str(), 0); });
}

void Folders::close_handles() { drop_handles(); }

bool volume_flush_reports_errors() {
  static const bool reports = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    unsigned major = 0, minor = 0;
    // Only the first two numbers count: "5.15.0-generic" gives 5 and 15 and passes, "5.4.0" does
    // not. A release that cannot be read counts as too old, so the answer errs towards false.
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

Result<void> start_writeback(const File& file) {
  // Offset 0 with length 0 means the whole file. This flag only starts the writing: it neither
  // waits nor makes anything durable, so a flush must still follow.
  return retry_call([&] { return ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE); });
}

Result<void> flush_output_file(const File& file) {
  g_file_flushes.fetch_add(1, std::memory_order_relaxed);
  return file.sync();
}

Result<File> open_volume(const Tree& tree) {
  // These flags make open_beneath open "." afresh instead of duplicating dir_. syncfs does not
  // accept an O_PATH descriptor, and errors are reported from the moment this handle was opened.
  return tree.open_beneath(fs::path(), O_RDONLY | O_DIRECTORY);
}

Result<void> flush_volume(const File& volume, const fs::path& path) {
  g_volume_flushes.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(g_volume_mutex);
    // The hook runs with g_volume_mutex held, so it must not call place_on_own_volume or
    // inject_volume_flush, which lock the same mutex.
    if (g_volume_flush) g_volume_flush(path);
  }
  return retry_call([&] { return ::syncfs(volume.fd()); });
}

void write_back_volume(const File& own_handle) { (void)retry_call([&] { return ::syncfs(own_handle.fd()); }); }

uint64_t volume_of(const FileInfo& info, const fs::path& full) {
  if (!g_own_volume_set.load(std::memory_order_relaxed)) return info.device;
  std::lock_guard lock(g_volume_mutex);
  if (!g_own_volume.empty()) {
    // Paths are compared by component, not by character: with /out/a set, /out/a and /out/a/b
    // match but /out/ab does not. The inverted device number always differs from the real one.
    auto [end, at] = std::mismatch(g_own_volume.begin(), g_own_volume.end(), full.begin(), full.end());
    if (end == g_own_volume.end()) return ~info.device;
  }
  return info.device;
}

Result<void> write_output(const File& file, uint64_t offset, std::span<const std::byte> data) {
  if (g_write_errno.load(std::memory_order_relaxed) != 0) {
    // fetch_sub returns the budget before the subtraction. With 10 bytes allowed, a write of 6
    // passes and leaves 4; the next write of 6 stores its first 4 bytes and then fails, as on a
    // disk that fills up. The budget is now -2, so later non-empty writes store nothing.
    int64_t left = g_write_budget.fetch_sub(static_cast<int64_t>(data.size()));
    if (left < static_cast<int64_t>(data.size())) {
      size_t part = left > 0 ? static_cast<size_t>(left) : 0;
      CVX_TRY(file.write_all_at(offset, data.first(part)));
      return fail(Error::os(g_write_errno.load()));
    }
  }
  return file.write_all_at(offset, data);
}

namespace testing {
void inject_output_write_errno(int code, uint64_t after) {
  // The budget is stored first, because a non-zero code is what makes write_output start counting.
  g_write_budget.store(static_cast<int64_t>(after));
  g_write_errno.store(code);
}

void force_output_flush(std::optional<OutputFlush> how) {
  g_forced_flush.store(how ? 1 + static_cast<int>(*how) : 0);
}

std::optional<OutputFlush> forced_output_flush() {
  const int forced = g_forced_flush.load();
  if (forced == 0) return std::nullopt;
  return static_cast<OutputFlush>(forced - 1);
}

// The two counters are read one after the other, so flushes running at the same time may show in
// one and not yet in the other.
FlushCounts output_flush_counts() { return FlushCounts{g_file_flushes.load(), g_volume_flushes.load()}; }

void inject_before_create_folder(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_create_folder_mutex);
  g_create_folder = std::move(hook);
}

void inject_hard_link_errno(int code) { g_hard_link_errno.store(code); }

void place_on_own_volume(const fs::path& folder) {
  std::lock_guard lock(g_volume_mutex);
  g_own_volume = folder;
  g_own_volume_set.store(!folder.empty());
}

void inject_volume_flush(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_volume_mutex);
  g_volume_flush = std::move(hook);
}
}  // namespace testing

Result<void> create_folder_path(const fs::path& path) {
  fs::path at;
  for (const auto& part : path) {
    at /= part;
    // Skips what names no folder to create: the root of an absolute path and the empty part left
    // by a trailing slash. "/a/b/" therefore checks "/a" and then "/a/b".
    if (part.empty() || part == at.root_path() || part == at.root_directory()) continue;
    auto info = stat_path(at, true);
    if (!info && info.error().os_code() == ENOENT) {
      auto made = create_folder(at, 0777);
      if (made) {
        // A new folder's name lasts a crash only once the folder that holds it is flushed.
        CVX_TRY_CTX(sync_folder(at.parent_path()), "flushing {}",
                    at.has_parent_path() ? at.parent_path().string() : std::string("."));
        continue;
      }
      // EEXIST means that something appeared between the look and the creation. It is examined
      // again, and a folder made by another process is accepted.
      if (made.error().os_code() != EEXIST) {
        return fail(std::move(made).error().context(fmt::format("creating {}", at.string())));
      }
      info = stat_path(at, true);
    }
    if (!info) return fail(std::move(info).error().context(fmt::format("reading {}", at.string())));
    if (info->type != FileType::Folder) {
      return fail(Error::os(ENOTDIR).context(fmt::format("creating {}", at.string())));
    }
  }
  return {};
}

uint32_t process_umask() {
  static const uint32_t mask = [] {
    // umask() reveals the mask only by replacing it for the whole process, so the mask is read
    // from /proc where that offers it.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        // The field is octal: "0022" becomes 18, which is 022.
        return static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 8));
      }
    }
    static std::mutex m;
    std::lock_guard lock(m);
    // The mask can only be learnt by setting one, so the old mask is put back at once.
    mode_t old = ::umask(022);
    ::umask(old);
    return static_cast<uint32_t>(old);
  }();
  return mask;
}

Result<void> set_permissions(const File& file, uint32_t mode) {
  return retry_call([&] { return ::fchmod(file.fd(), static_cast<mode_t>(mode)); });
}

Result<void> set_modified_time(const File& file, int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time alone, whatever tv_sec holds.
  times[0].tv_nsec = UTIME_OMIT;
  int64_t sec = mtime_ns / 1000000000;
  int64_t nsec = mtime_ns % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder, while tv_nsec
  // must lie between 0 and 999999999. For -1 ns, sec 0 and nsec -1 become sec -1 and nsec
  // 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  return retry_call([&] { return ::futimens(file.fd(), times); });
}

}  // namespace corvexia::platform
