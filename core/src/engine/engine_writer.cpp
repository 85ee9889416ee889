// Writing one entry: a file through its work name, a folder at once, a link only recorded.
#include <cerrno>

#include "engine/engine.h"
#include "util/utf8.h"

namespace corvexia::engine {

using archive::Entry;
using archive::EntryKind;

namespace {


}  // namespace

Error pause_signal() { return Error::make<PauseSignal>(); }

bool is_interrupted(const Error& error) { return error.has<PauseSignal>(); }

fs::path work_path(const fs::path& destination) {
  const std::string name = destination.filename().string();
  if (name.size() + kWorkSuffix.size() <= kMaxWorkNameBytes) {
    fs::path out = destination;
    out += std::string(kWorkSuffix);
    return out;
  }
  // The start of the name, cut before a character, and a hash of the whole name, so that two
  // long names that begin alike keep apart.
  uint64_t hash = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  const std::string tag = fmt::format("~{:016x}", hash);
  size_t keep = kMaxWorkNameBytes - kWorkSuffix.size() - tag.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return destination.parent_path() / (name.substr(0, keep) + tag + std::string(kWorkSuffix));
}

uint32_t file_mode(const std::optional<uint32_t>& recorded) {
  return recorded ? (*recorded & 0777) : 0666;
}

int64_t file_time_to_unix_ns(archive::FileTime time) {
  // 100-nanosecond ticks since 1601; times before 1970 come out negative.
  int64_t ticks = static_cast<int64_t>(time - archive::kUnixEpochAsFileTime);
  if (time < archive::kUnixEpochAsFileTime) {
    ticks = -static_cast<int64_t>(archive::kUnixEpochAsFileTime - time);
  }
  return ticks * 100;
}

int64_t modified_unix_ns(const archive::Entry& entry) {
  return file_time_to_unix_ns(*entry.modified) + entry.modified_ns;
}

Error error_link_target_not_utf8(const std::string& path) {
  return Error::msg("the link target is not valid UTF-8").context(fmt::format("extracting '{}'", path));
}

Error with_extracting_context(Error error, const std::string& path) {
  return std::move(error).context(fmt::format("extracting '{}'", path));
}

namespace {

Error error_not_created_here(const fs::path& full) {
  return Error::fmt(
      "{} already exists, and Corvexia does not replace a file it did not create. Move it, then "
      "run the extraction again",
      full.string());
}

}  // namespace

Result<platform::File> create_output_file(const platform::Tree& output, const fs::path& rel,
                                          uint32_t mode) {
  auto file = output.create_new_file(rel, work_file_mode(mode));
  if (file) return file;
  fs::path full = output.full(rel);
  if (file.error().os_code() == EEXIST) return fail(error_not_created_here(full));
  return fail(std::move(file).error().context(fmt::format("creating {}", full.string())));
}

Result<void> apply_file_mode(const platform::File& file, uint32_t mode) {
  const uint32_t umask = platform::process_umask();
  if ((work_file_mode(mode) & ~umask) == (mode & ~umask)) return {};
  return with_context(platform::set_permissions(file, mode & ~umask), "setting the file's permissions");
}

Result<void> move_into_place(const platform::Tree& output, const fs::path& work, const fs::path& rel) {
  auto moved = output.rename_no_replace(work, rel);
  // A file system without an exclusive rename: the destination is tested just before.
  if (!moved && moved.error().os_code() == EINVAL) {
    auto there = output.stat(rel);
    if (there) return fail(error_not_created_here(output.full(rel)));
    if (there.error().os_code() != ENOENT) return fail(std::move(there).error());
    moved = output.rename(work, rel);
  }
  if (!moved && moved.error().os_code() == EEXIST) return fail(error_not_created_here(output.full(rel)));
  return moved;
}

EntryWriter::EntryWriter(const platform::Tree& output, const PauseFlag* pause,
                         const BytesWritten* on_written, const Tuning& tuning)
    : buffer_(tuning.buffer_size), output_(output), pause_(pause), on_written_(on_written),
      symlink_limit_(tuning.symlink_target_limit) {}

archive::EntryHandler EntryWriter::handler() {
  return [this](const Entry& entry, archive::EntryReader& reader) { return write_entry(entry, reader); };
}

std::vector<session::journal::Link> EntryWriter::take_links() { return std::exchange(links_, {}); }

Result<void> EntryWriter::write_entry(const Entry& entry, archive::EntryReader& reader) {
  const std::string shown = entry.path.str();
  auto with_context = [&](Result<void> r) -> Result<void> {
    if (!r) return fail(with_extracting_context(std::move(r).error(), shown));
    return {};
  };
  switch (entry.kind.tag) {
    case EntryKind::Folder:
      return with_context(output_.create_folders(entry.path.to_path()));
    case EntryKind::HardLink:
      links_.push_back(session::journal::Link{shown, entry.kind.target.str(), true});
      return {};
    case EntryKind::Symlink: {
      std::string target;
      for (;;) {
        auto n = reader.read(buffer_);
        if (!n) return with_context(fail(std::move(n).error()));
        if (*n == 0) break;
        size_t keep = std::min<uint64_t>(*n, symlink_limit_ - std::min<uint64_t>(target.size(), symlink_limit_));
        target.append(reinterpret_cast<const char*>(buffer_.data()), keep);
      }
      if (auto bad = util::invalid_utf8_at(target)) {
        return with_context(failf("invalid utf-8 sequence from index {}", *bad));
      }
      links_.push_back(session::journal::Link{shown, std::move(target), false});
      return {};
    }
    case EntryKind::File:
      return with_context(write_file(entry, reader));
  }
  return {};
}

Result<void> EntryWriter::write_file(const Entry& entry, archive::EntryReader& reader) {
  const fs::path dest = entry.path.to_path();
  if (dest.has_parent_path()) CVX_TRY(output_.create_folders(dest.parent_path()));
  const fs::path work = work_path(dest);
  platform::File file = CVX_TRY(create_output_file(output_, work, file_mode(entry.mode)));

  auto body = [&]() -> Result<void> {
    uint64_t total = 0;
    for (;;) {
      if (pause_ != nullptr && pause_->load(std::memory_order_relaxed)) return fail(pause_signal());
      size_t n = CVX_TRY(reader.read(buffer_));
      if (n == 0) break;
      total += n;
      if (total > entry.size) return fail("it is larger than the archive records");
      CVX_TRY(platform::write_output(file, total - n, std::span<const std::byte>(buffer_.data(), n)));
      if (on_written_ != nullptr && *on_written_) (*on_written_)(n);
    }
    if (total != entry.size) return fail("it is smaller than the archive records");
    if (entry.modified) CVX_TRY(platform::set_modified_time(file, modified_unix_ns(entry)));
    CVX_TRY(apply_file_mode(file, file_mode(entry.mode)));
    CVX_TRY(file.sync());
    return {};
  };
  if (auto done = body(); !done) {
    file.close();
    (void)output_.remove_file(work);
    return done;
  }
  file.close();
  return move_into_place(output_, work, dest);
}

}  // namespace corvexia::engine
