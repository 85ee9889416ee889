// A tar inside one gzip or xz stream: the events of stepping through it, the figures of the scan
// made when it is opened, and the views the engine uses to resume inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive.h"
#include "archive/stream_point.h"
#include "util/error.h"

namespace corvexia::archive {

struct TarEvent {
  // Skipped stands for bytes of a file's data passed over, by a stream asked to skip file data.
  enum Kind { Entry, Data, Skipped, FileEnd, Checkpoint, End };
  Kind kind = End;
  archive::Entry entry;                               // Entry
  std::optional<std::vector<std::byte>> inline_data;  // Entry of a symbolic link: its target
  std::span<const std::byte> data;                    // Data: valid until the next event
  uint64_t skipped = 0;                               // Skipped: how many bytes
};

// Figures of the scan made when a compressed tar is opened.
struct StreamFigures {
  __int128 peak = 0;        // largest (file space so far - compressed bytes before a Checkpoint), >= 0
  uint64_t file_space = 0;  // regular files, each rounded up to 4096
  uint64_t other_space = 0; // other entries (hard links at their target's size), rounded to 4096
  uint64_t max_gap = 0;     // largest growth of file space between two Checkpoints
};

// An open compressed-tar stream.
class TarStream {
 public:
  virtual ~TarStream() = default;
  // The next event; a Data chunk holds at most max bytes.
  virtual Result<TarEvent> next_event(uint64_t max) = 0;
  // A resume point at the current position; valid right after a Checkpoint event.
  virtual Result<Resume> save_point() = 0;
  // The archive offset from which a point saved now would restart, or none.
  virtual std::optional<uint64_t> point_offset() const = 0;
  // From now on file data may be passed over rather than handed out, for a reader that needs
  // only the entries: a stream that can do so gives Skipped events in place of Data, with the
  // same Checkpoints between them; one that cannot goes on with Data.
  virtual void skip_file_data() {}
  // Whether every byte handed out so far has passed the check of the compressed data that holds
  // it. A stream whose bytes may come out before their check (an xz block decoded on the
  // caller's thread) says so until the check has passed; a file that ends in such bytes must not
  // reach its name before then.
  virtual bool data_checked() const { return true; }
};

// The compressed-tar view of a format object.
class ResumableStream {
 public:
  virtual ~ResumableStream() = default;
  virtual const StreamFigures& figures() const = 0;
  // Opens the stream at a resume point, or at its start.
  virtual Result<std::unique_ptr<TarStream>> open_at_point(const Resume* point) const = 0;
};

using StreamOpener = std::function<Result<std::unique_ptr<TarStream>>(const Resume* point)>;

struct CollectedEntries {
  std::vector<Entry> entries;
  StreamFigures figures;
};

// Scans the whole stream from the point (or the start), passing over file data where the stream
// can: the entries found and the figures.
Result<CollectedEntries> collect_tar_entries(const StreamOpener& open, const Resume* point);

// The extraction loop of a compressed-tar format object for its single unit.
Result<void> extract_stream(const ResumableStream& stream, const Resume* point, const EntryHandler& handler);
// An extractor that runs the extraction loop from the format's own resume point (or the start).
std::unique_ptr<Extractor> make_stream_extractor(const ResumableStream& stream, const Resume* point);

}  // namespace corvexia::archive
