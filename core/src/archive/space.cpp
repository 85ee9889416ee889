/*
 * Measures free and allocated space through the platform layer and releases block-aligned ranges
 * of a file. Whether a volume can do the latter is found by trying: a probe file is written and
 * flushed, its whole range is released, and its allocated size is compared before and after. The
 * archive object runs that probe under std::call_once and keeps the answer for later callers.
 * Probe file names carry the process id, which is how the cleanup tells a leftover from a file
 * still in use.
 */
#include "archive/space.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::archive::space {

Result<uint64_t> free_space(const fs::path& path) {
  fs::path existing = platform::existing_ancestor(path);
  return with_context(platform::free_space(existing),
                      fmt::format("reading free space of {}", existing.string()));
}

Result<bool> punch_hole(const platform::File& file, uint64_t offset, uint64_t length) {
  using u128 = unsigned __int128;
  const u128 end_exact = static_cast<u128>(offset) + length;
  // The start is rounded up and the end down, so bytes outside the asked range are never released.
  // Offset 1000 with length 200000 ends at 201000 and gives start 65536 and end 196608, two
  // blocks. The sums are 128 bits wide because offset + length may pass 64 bits.
  const u128 start = (static_cast<u128>(offset) + (kReleaseBlock - 1)) / kReleaseBlock * kReleaseBlock;
  const u128 end = end_exact / kReleaseBlock * kReleaseBlock;
  if (start >= end) return true;
  // File offsets are signed 64-bit values, so a range reaching 2^63 is refused here instead of
  // turning negative further down.
  const u128 limit = static_cast<u128>(1) << 63;
  if (static_cast<u128>(offset) + (kReleaseBlock - 1) >= limit || end_exact >= limit) {
    return fail(Error::os(EINVAL, "invalid input"));
  }
  return file.punch_hole(static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
}

Result<uint64_t> allocated_size(const fs::path& path) {
  auto info = CVX_TRY(platform::stat_path(path, true));
  return info.allocated;
}

namespace {

// Steps 2 to 6 of the probe; false on any failure.
bool probe_releases(const fs::path& probe, bool& created) {
  auto file = platform::File::create_new(probe);
  if (!file) return false;
  created = true;
  std::vector<std::byte> data(kProbeSize);
  // Pseudo-random bytes keep a compressing volume from storing the file in far less than its
  // length, which would spoil the size comparison.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::byte>(x & 0xFF);
  }
  // The flush comes before measuring because a file system may allocate blocks only when data is
  // written out.
  if (!file->write_all_at(0, data) || !file->sync()) return false;
  auto before = allocated_size(probe);
  if (!before) return false;
  auto released = punch_hole(*file, 0, kProbeSize);
  if (!released || !*released) return false;
  if (!file->sync()) return false;
  auto after = allocated_size(probe);
  auto length = file->length();
  if (!after || !length) return false;
  // The length must be unchanged and at least half the probe's size gone: from 1048576 allocated
  // bytes, at most 524288 may remain.
  return *length == kProbeSize && *after + kProbeSize / 2 <= *before;
}

}  // namespace

archive::VolumeProbe probe_volume(const fs::path& first_part) {
  fs::path folder = first_part.parent_path();
  if (folder.empty()) folder = ".";
  fs::path probe = folder / fmt::format(".corvexia-probe-{}", platform::process_id());
  archive::VolumeProbe result;
  bool created = false;
  result.releases_inside = probe_releases(probe, created);
  result.granularity = kProbeSize;
  // Only a file this probe created is removed (its handle is closed by now); a failed
  // deletion is ignored.
  if (created) (void)platform::remove_file(probe);
  return result;
}

archive::VolumeProbe probe_volume(archive::Archive& archive) { return archive.volume_probe(); }

void remove_stray_probes(const fs::path& folder) {
  auto names = platform::list_folder(folder.empty() ? fs::path(".") : folder);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view rest(name);
    if (rest.starts_with(".corvexia-probe-")) {
      rest.remove_prefix(16);
    } else if (rest.starts_with(".CORVEXIA-PROBE-")) {
      rest.remove_prefix(16);
    } else {
      continue;
    }
    // The process id, then nothing or a "-" and the rest of a case probe's name.
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At most ten digits are taken, which keeps std::stoll in range; an eleventh digit is not a
    // "-", so such a name is skipped.
    if (digits == 0 || (digits < rest.size() && rest[digits] != '-')) continue;
    const long long pid = std::stoll(std::string(rest.substr(0, digits)));
    // The range test stands first because the cast to int relies on it.
    if (pid > INT32_MAX || pid == platform::process_id() || platform::process_running(static_cast<int>(pid))) continue;
    const fs::path path = folder / name;
    auto info = platform::stat_path(path, false);
    if (!info || info->type != platform::FileType::Regular) continue;
    (void)platform::remove_file_same(path, platform::id_of(*info));
  }
}

}  // namespace corvexia::archive::space

namespace corvexia::archive {

VolumeProbe Archive::volume_probe() {
  std::call_once(probe_once_, [this] {
    probe_ = archive::space::probe_volume(storage ? storage::first_part_path(*storage) : fs::path());
  });
  return probe_;
}

}  // namespace corvexia::archive
