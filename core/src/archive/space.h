// Free space of a volume, releasing ranges of a file (making it sparse), the space a file
// really occupies, and the one-time probe of whether the archive's volume releases ranges.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/platform.h"
#include "util/error.h"

namespace corvexia::archive {
struct Archive;
struct VolumeProbe;
}  // namespace corvexia::archive

namespace corvexia::archive::space {

namespace fs = std::filesystem;

// Ranges are released in whole blocks of this size inside the asked range.
inline constexpr uint64_t kReleaseBlock = 65536;
// Size of the probe file and the granularity the engine releases with.
inline constexpr uint64_t kProbeSize = 1048576;

// Free bytes of the volume holding path (or its nearest existing ancestor) that this process
// may use.
Result<uint64_t> free_space(const fs::path& path);
// Releases the whole 64 KiB blocks inside [offset, offset + length) of a file open for writing.
// True when released (also when no whole block lies inside), false when the volume cannot.
Result<bool> punch_hole(const platform::File& file, uint64_t offset, uint64_t length);
// Bytes the file really occupies on its volume.
Result<uint64_t> allocated_size(const fs::path& path);
// Whether the volume holding first_part's folder releases ranges inside a file. Never fails:
// any failure counts as a volume that does not release.
archive::VolumeProbe probe_volume(const fs::path& first_part);
// The archive's probe, computed on the first call only.
archive::VolumeProbe probe_volume(archive::Archive& archive);
// Removes the probe files in `folder` (of the volume probe and of the case probe, named with
// their process's id) that a process which no longer runs left there; everything else stays.
void remove_stray_probes(const fs::path& folder);

}  // namespace corvexia::archive::space
