// Reading a journal back: the version probe, the strict record rules, the content's agreement
// with its version, the checks against the archive and the tail file.
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "archive/stream_point.h"
#include "archive/stream_point_json.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "util/crc32.h"
#include "util/json_record.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia::journal {

namespace {

namespace js = util::json;
using js::Field;
using js::Presence;
using js::Value;

constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
// What read_tuple is told to expect for the two kinds of pair read below: a part's path with its
// size, and a restoring range's offset with its bytes.
constexpr const char* kPair = "a tuple of size 2";

std::string shown(const fs::path& path) { return path.string(); }

// A field that may be null, which reads as absent.
template <class T, class F>
Result<std::optional<T>> nullable(const Value& v, F read) {
  // Only the fields read through this helper accept null; a null anywhere else goes to that
  // field's own reader.
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(CVX_TRY(read(v)));
}

// The paths are kept as native strings and are not judged here; agrees_with_version later refuses
// those that are not plain relative paths.
Result<std::vector<std::string>> read_path_list(const Value& v) {
  std::vector<std::string> out;
  CVX_TRY(js::read_sequence(v, [&](const Value& e) -> Result<void> {
    out.push_back(CVX_TRY(js::read_path(e)).native());
    return {};
  }));
  return out;
}

Result<std::shared_ptr<const archive::StreamPoint>> read_stream(const Value& v) {
  // read_stream_point takes an nlohmann tree, so this part of the value is converted first; a
  // failed conversion is returned as it is, without the placing done below.
  const nlohmann::ordered_json tree = CVX_TRY(js::to_nlohmann(v));
  auto point = archive::read_stream_point(tree);
  // The point is read from its own tree, so its errors are placed at the point's end.
  if (!point) return fail(js::at_value(point.error(), v, js::Spot::End));
  return std::make_shared<const archive::StreamPoint>(std::move(*point));
}

Result<archive::Resume> read_resume(const Value& v) {
  // The callback gets a field's position in this table, so the table and the switch must keep the
  // same order. The last field is handled by default: one added after it needs its own case number
  // for the old last field. The other record readers here work the same way.
  static constexpr std::array<Field, 5> kFields{{{"unit", R}, {"written", R}, {"bit", R}, {"crc", R}, {"stream", O}}};
  archive::Resume r;
  CVX_TRY(js::read_record(v, {"struct Resume", kFields}, [&](size_t i, const Value& f) -> Result<void> {
    switch (i) {
      case 0: r.unit = CVX_TRY(js::read_u64(f)); break;
      case 1: r.written = CVX_TRY(js::read_u64(f)); break;
      case 2: r.bit = CVX_TRY(js::read_u64(f)); break;
      case 3: r.crc = CVX_TRY(js::read_u32(f)); break;
      // Null is handled here rather than by nullable because the member is a pointer, for which
      // nullptr already means that there is no stream point.
      default: r.stream = f.is_null() ? nullptr : CVX_TRY(read_stream(f)); break;
    }
    return {};
  }));
  return r;
}

Result<Link> read_link(const Value& v) {
  static constexpr std::array<Field, 3> kFields{{{"path", R}, {"target", R}, {"hard", R}}};
  Link link;
  CVX_TRY(js::read_record(v, {"struct Link", kFields}, [&](size_t i, const Value& f) -> Result<void> {
    switch (i) {
      case 0: link.path = CVX_TRY(js::read_path(f)).native(); break;
      // A target is taken as written. Whether it must lie inside the output folder depends on the
      // hard field, so link_inside decides that once the whole link is read.
      case 1: link.target = CVX_TRY(js::read_path(f)).native(); break;
      default: link.hard = CVX_TRY(js::read_bool(f)); break;
    }
    return {};
  }));
  return link;
}

Result<Replace> read_replace(const Value& v) {
  // A missing keep or both leaves its list empty, the same as a list written with no entries;
  // agrees_with_version tells versions 5 and 6 apart by whether either list holds something.
  static constexpr std::array<Field, 3> kFields{{{"moved", R}, {"keep", O}, {"both", O}}};
  Replace r;
  CVX_TRY(js::read_record(v, {"struct Replace", kFields}, [&](size_t i, const Value& f) -> Result<void> {
    switch (i) {
      case 0: r.moved = CVX_TRY(js::read_bool(f)); break;
      case 1: r.keep = CVX_TRY(read_path_list(f)); break;
      default: r.both = CVX_TRY(read_path_list(f)); break;
    }
    return {};
  }));
  return r;
}

Result<Saved> read_saved(const Value& v) {
  static constexpr std::array<Field, 2> kFields{{{"count", R}, {"crc", R}}};
  Saved s;
  CVX_TRY(js::read_record(v, {"struct Saved", kFields}, [&](size_t i, const Value& f) -> Result<void> {
    if (i == 0) {
      s.count = CVX_TRY(js::read_u64(f));
    } else {
      s.crc = CVX_TRY(js::read_u32(f));
    }
    return {};
  }));
  return s;
}

Result<LinksFile> read_links_file(const Value& v) {
  static constexpr std::array<Field, 3> kFields{{{"count", R}, {"length", R}, {"crc", R}}};
  LinksFile f;
  CVX_TRY(js::read_record(v, {"struct LinksFile", kFields}, [&](size_t i, const Value& e) -> Result<void> {
    switch (i) {
      case 0: f.count = CVX_TRY(js::read_u64(e)); break;
      case 1: f.length = CVX_TRY(js::read_u64(e)); break;
      default: f.crc = CVX_TRY(js::read_u32(e)); break;
    }
    return {};
  }));
  return f;
}

Result<std::vector<storage::PartRecord>> read_parts(const Value& v) {
  std::vector<storage::PartRecord> parts;
  CVX_TRY(js::read_sequence(v, [&](const Value& e) -> Result<void> {
    auto pair = CVX_TRY(js::read_tuple(e, 2, kPair));
    storage::PartRecord part;
    // The path comes first and the size second; validate_journal compares the path with the
    // archive's volume of the same index, so the order of the parts must be kept.
    part.path = CVX_TRY(js::read_path(pair[0]));
    part.size = CVX_TRY(js::read_u64(pair[1]));
    parts.push_back(std::move(part));
    return {};
  }));
  return parts;
}

Result<std::vector<RestoringRange>> read_restoring(const Value& v) {
  std::vector<RestoringRange> ranges;
  CVX_TRY(js::read_sequence(v, [&](const Value& e) -> Result<void> {
    auto pair = CVX_TRY(js::read_tuple(e, 2, kPair));
    RestoringRange range;
    range.offset = CVX_TRY(js::read_u64(pair[0]));
    // The bytes are a JSON sequence of numbers, each of which must fit in 8 bits. Whether the
    // range lies inside the archive is checked later, in validate_journal, where the part sizes
    // are known.
    CVX_TRY(js::read_sequence(pair[1], [&](const Value& b) -> Result<void> {
      range.bytes.push_back(CVX_TRY(js::read_u8(b)));
      return {};
    }));
    ranges.push_back(std::move(range));
    return {};
  }));
  return ranges;
}

Result<Journal> read_journal_record(const Value& v) {
  // The ten optional fields let journals without them be read: an absent one leaves the member as
  // Journal initialises it. Whether an absence fits the version is not judged here but in
  // agrees_with_version.
  static constexpr std::array<Field, 19> kFields{{
      {"version", R}, {"format", R}, {"parts", R}, {"tail_start", R}, {"tail_crc", R},
      {"output", R}, {"total_size", R}, {"committed_len", R}, {"links", R}, {"resume", O},
      {"done", O}, {"restoring", O}, {"keep", O}, {"replace", O}, {"case_folders", O},
      {"case_beyond_ascii", O}, {"folders", O}, {"folders_left", O}, {"links_file", O},
  }};
  Journal j;
  CVX_TRY(js::read_record(v, {"struct Journal", kFields}, [&](size_t i, const Value& f) -> Result<void> {
    switch (i) {
      case 0: j.version = CVX_TRY(js::read_u32(f)); break;
      case 1: j.format = CVX_TRY(js::read_string(f)); break;
      case 2: j.parts = CVX_TRY(read_parts(f)); break;
      case 3: j.tail_start = CVX_TRY(js::read_u64(f)); break;
      case 4: j.tail_crc = CVX_TRY(js::read_u32(f)); break;
      case 5: j.output = CVX_TRY(js::read_path(f)); break;
      case 6: j.total_size = CVX_TRY(js::read_u64(f)); break;
      case 7: j.committed_len = CVX_TRY(js::read_u64(f)); break;
      case 8: {
        std::vector<Link> links;
        CVX_TRY(js::read_sequence(f, [&](const Value& e) -> Result<void> {
          links.push_back(CVX_TRY(read_link(e)));
          return {};
        }));
        j.links = std::move(links);
        break;
      }
      case 9: j.resume = CVX_TRY(nullable<archive::Resume>(f, read_resume)); break;
      case 10: j.done = CVX_TRY(js::read_bool(f)); break;
      case 11: j.restoring = CVX_TRY(nullable<std::vector<RestoringRange>>(f, read_restoring)); break;
      case 12: j.keep = CVX_TRY(js::read_bool(f)); break;
      case 13: j.replace = CVX_TRY(nullable<Replace>(f, read_replace)); break;
      case 14: j.case_folders = CVX_TRY(read_path_list(f)); break;
      case 15: j.case_beyond_ascii = CVX_TRY(js::read_bool(f)); break;
      case 16: j.folders = CVX_TRY(nullable<Saved>(f, read_saved)); break;
      case 17: j.folders_left = CVX_TRY(js::read_bool(f)); break;
      default: j.links_file = CVX_TRY(nullable<LinksFile>(f, read_links_file)); break;
    }
    return {};
  }));
  return j;
}

// Reads the version alone, before the full record, so that a journal of another format is answered
// with its version number rather than with a complaint about some field that this reader does not
// know or misses.
Result<uint32_t> read_versioned(const Value& v) {
  static constexpr std::array<Field, 1> kFields{{{"version", R}}};
  Versioned versioned;
  CVX_TRY(js::read_record(v, {"struct Versioned", kFields}, [&](size_t, const Value& f) -> Result<void> {
    versioned.version = CVX_TRY(js::read_u32(f));
    return {};
  }));
  return versioned.version;
}

// A path that gives no components still passes here, which is enough for case_folders; links and
// the replace lists need plain_non_empty, as they must name something below the output folder.
bool plain(std::string_view path) { return util::plain_relative_components(path).has_value(); }

bool plain_non_empty(std::string_view path) {
  auto parts = util::plain_relative_components(path);
  return parts && !parts->empty();
}

// A link that the journal may record: created inside the output folder, and a hard link's
// target taken from there too.
bool link_inside(const Link& link) {
  // The target of a link that is not hard is left unchecked: such a link may point anywhere, and
  // only its own path has to stay inside.
  return plain_non_empty(link.path) && (!link.hard || plain_non_empty(link.target));
}

// Shared by validate_journal, for the links in the journal itself, and load_links, for those in
// the links file. Both run while the journal is still being read, which is why the message can say
// that nothing was modified.
Error link_outside(const StatePaths& paths) {
  return Error::fmt("{} is damaged: it records a link outside the output folder. Nothing was modified",
                    shown(paths.journal));
}

// Whether the content is one that a journal of version v holds.
bool agrees_with_version(const Journal& j, uint32_t v) {
  // A links file makes version 9 whatever else the journal holds; the rest must agree with the
  // version that it gives on its own.
  if (j.links_file.has_value() != (v == 9)) return false;
  // From here v stands for the fields other than links_file, so the tests below apply to a version
  // 9 journal too. One whose other content gives 8, for instance, must still have folders.
  if (v == 9) v = content_version(j);
  if (j.folders.has_value() != (v == 8)) return false;
  if (j.folders_left && v != 8) return false;
  // Version 7 needs at least one case folder. Version 8 may have none, but then case_beyond_ascii
  // must be false, as the next test requires.
  if (v == 7 && j.case_folders.empty()) return false;
  if (v == 8 && j.case_beyond_ascii && j.case_folders.empty()) return false;
  // Up to version 6 the case fields must be unset, and replace is present exactly in 5 and 6. A
  // non-empty keep or both list makes the difference between those two: a version 5 journal with
  // one path in keep is refused, and so is a version 6 journal with both lists empty.
  if (v <= 6) {
    if (!j.case_folders.empty() || j.case_beyond_ascii) return false;
    const bool replace_version = v == 5 || v == 6;
    if (j.replace.has_value() != replace_version) return false;
    if (j.replace) {
      const bool lists = !j.replace->keep.empty() || !j.replace->both.empty();
      if (lists != (v == 6)) return false;
    }
    // Among versions up to 4, the keep flag is set in version 4 and in no other; from 5 on either
    // value is accepted.
    if (v <= 4 && j.keep != (v == 4)) return false;
  }
  for (const auto& folder : j.case_folders) {
    if (!plain(folder)) return false;
  }
  if (j.replace) {
    for (const auto* list : {&j.replace->keep, &j.replace->both}) {
      for (const auto& path : *list) {
        if (!plain_non_empty(path)) return false;
      }
    }
  }
  return true;
}

// The sum of the part sizes: the archive's length when the extraction started.
unsigned __int128 parts_total(const Journal& j) {
  // The sizes come from the file and may be anything that fits in 64 bits. Two parts of 2^63 bytes
  // would add up to 0 in 64 bits; here they give 2^64, so comparisons with the total stay right.
  unsigned __int128 total = 0;
  for (const auto& part : j.parts) total += part.size;
  return total;
}

}  // namespace

// Works in steps that each rely on the one before: parse the text, probe the version, refuse
// versions out of range, read the full record, check that the content agrees with the stored
// version. It looks at the text alone; the archive, the links file and the tail are left to the
// functions that read_journal calls next.
Result<Journal> parse_journal(std::string_view text, const fs::path& journal_path) {
  const auto damaged = [&](Error e) {
    return fail(std::move(e).context(fmt::format("{} is damaged", shown(journal_path))));
  };
  auto tree = js::parse(text);
  if (!tree) return damaged(std::move(tree).error());
  // Errors about a value of the tree name where it lies in the text.
  const auto damaged_at = [&](Error e) { return damaged(js::with_position(std::move(e), *tree, text)); };
  auto version = read_versioned(*tree);
  if (!version) return damaged_at(std::move(version).error());
  if (*version < kOldestVersion || *version > kNewestVersion) {
    return failf("{} was written by {} Corvexia version (journal format {}); complete the extraction with that version",
                 shown(journal_path), *version < kOldestVersion ? "an older" : "a newer", *version);
  }
  auto journal = read_journal_record(*tree);
  if (!journal) return damaged_at(std::move(journal).error());
  // A journal stored as version 2 is held to the rules of version 3.
  const uint32_t stored = journal->version == 2 ? 3 : journal->version;
  if (!agrees_with_version(*journal, stored)) return failf("{} is damaged", shown(journal_path));
  // The stored number has served its purpose once the content agrees with it. The journal goes on
  // with the number that version_for derives from its content, as a new one does in
  // create_state_files.
  journal->version = version_for(*journal);
  return std::move(*journal);
}

Result<void> validate_journal(const Journal& journal, const StatePaths& paths) {
  // A journal without parts belongs to no archive. Otherwise every recorded part must be the same
  // file as the volume with that index, derived from the archive's path; the loop stops at the
  // first that is not.
  bool belongs = !journal.parts.empty();
  for (size_t i = 0; belongs && i < journal.parts.size(); ++i) {
    auto volume = storage::volume_path(paths.archive, i);
    belongs = volume && platform::same_file_path(*volume, journal.parts[i].path);
  }
  if (!belongs) {
    std::vector<std::string> files{shown(paths.journal), shown(paths.tail)};
    if (journal.folders) files.push_back(shown(paths.folders));
    if (journal.links_file) files.push_back(shown(paths.links));
    std::string state_files = files.front();
    // Joins the names as a sentence would: two files give "a and b", three give "a, b and c".
    for (size_t k = 1; k < files.size(); ++k) state_files += (k + 1 == files.size() ? " and " : ", ") + files[k];
    // Once the recorded archive was cut, its entries not yet extracted are read through these
    // files alone: deleting them would leave that archive without its index.
    const bool cut = !journal.parts.empty() && !journal.keep &&
                     (journal.committed_len < parts_total(journal) || journal.resume.has_value());
    // A new journal for a 1000-byte archive has committed_len 1000 and no resume point, so it is
    // not cut and the second message may offer deletion. With committed_len 600, or with a resume
    // point, the first message warns against it.
    if (cut) {
      const std::string first = shown(journal.parts.front().path);
      return failf(
          "{} does not belong to {}, so it was not used and nothing was modified. It records an in-place "
          "extraction of {}, which has already removed part of that archive and cannot be completed or restored "
          "without {}, so do not delete them: if the archive was moved, move it back to {}, then run extract to "
          "resume it, or restore to undo the extraction",
          shown(paths.journal), shown(paths.archive), first, state_files, first);
    }
    return failf(
        "{} does not belong to {}, so it was not used and nothing was modified. If the archive was moved during an "
        "extraction, move it back to resume; otherwise delete {}",
        shown(paths.journal), shown(paths.archive), state_files);
  }
  if (journal.restoring) {
    const unsigned __int128 total = parts_total(journal);
    for (const auto& range : *journal.restoring) {
      // The offset is widened before the addition, so one near 2^64 cannot wrap round to a small
      // sum. With a total of 100, an offset of 90 with 10 bytes ends exactly at the end and
      // passes; 11 bytes are refused.
      if (static_cast<unsigned __int128>(range.offset) + range.bytes.size() > total) {
        return failf("{} is damaged: it records bytes outside the archive. Nothing was modified", shown(paths.journal));
      }
    }
  }
  for (const auto& link : journal.links) {
    if (!link_inside(link)) return fail(link_outside(paths));
  }
  return {};
}

// Puts the links of the links file in front of those in the journal. Call it once for a parsed
// journal: links_file stays set, so a second call would add the same links again. The journal is
// changed only at the end, so a failure leaves its links as they were.
Result<void> load_links(Journal& journal, const StatePaths& paths) {
  if (!journal.links_file) return {};
  const LinksFile& saved = *journal.links_file;
  const auto mismatch = [&] { return failf("{} does not match its journal", shown(paths.links)); };
  // The recorded length is checked before it is used to size the buffer, so a damaged journal
  // cannot ask for more than kLinksLimit bytes.
  if (saved.length > kLinksLimit) return mismatch();
  // Only the recorded bytes: a write that the journal never relied on may have left more.
  std::vector<std::byte> bytes;
  // The result has three outcomes: an error when the file cannot be opened or read, false when it
  // holds fewer bytes than recorded, and true when the buffer is full. The first is reported as a
  // failed read, the second as a mismatch.
  auto read = [&]() -> Result<bool> {
    platform::File file = CVX_TRY(platform::File::open_read(paths.links));
    if (CVX_TRY(file.length()) < saved.length) return false;
    bytes.resize(static_cast<size_t>(saved.length));
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t n = CVX_TRY(file.read_at(done, std::span(bytes).subspan(done)));
      // A read may return fewer bytes than asked for, hence the loop. Zero means that the file
      // ended early, for instance because it shrank after its length was taken; without this
      // return the loop would never finish.
      if (n == 0) return false;
      done += n;
    }
    return true;
  }();
  if (!read) return fail(std::move(read).error().context(fmt::format("reading {}", shown(paths.links))));
  if (!*read || util::crc32(bytes) != saved.crc) return mismatch();
  std::vector<Link> links;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Every link ends with a newline, the last one included, so a remainder without one is a
    // mismatch and not a last link.
    if (end == std::string_view::npos) return mismatch();
    auto value = js::parse(text.substr(0, end));
    if (!value) return mismatch();
    auto link = read_link(*value);
    if (!link) return mismatch();
    if (!link_inside(*link)) return fail(link_outside(paths));
    links.push_back(std::move(*link));
    text.remove_prefix(end + 1);
  }
  if (links.size() != saved.count) return mismatch();
  // The file's links come first and the journal's own follow, so the order of the combined list is
  // fixed by this insertion.
  links.insert(links.end(), std::make_move_iterator(journal.links.begin()),
               std::make_move_iterator(journal.links.end()));
  journal.links = std::move(links);
  return {};
}

Result<ReadJournal> read_journal(const StatePaths& paths) {
  auto bytes = CVX_TRY_CTX(platform::read_file(paths.journal, kJournalLimit), "reading {}", shown(paths.journal));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Journal journal = CVX_TRY(parse_journal(text, paths.journal));
  // The journal is matched to the archive before the other state files are opened, so one left by
  // a different archive gets the message about not belonging rather than a mismatch in its links
  // or tail.
  CVX_TRY(validate_journal(journal, paths));
  CVX_TRY(load_links(journal, paths));

  const auto mismatch = [&] { return failf("{} does not match its journal", shown(paths.tail)); };
  auto tail = platform::read_file(paths.tail, archive::kTailLimit);
  // Only a finished journal may lack its tail, and only when the file does not exist. Other read
  // errors, and a missing tail in an unfinished extraction, are refused below.
  if (!tail && journal.done && tail.error().os_code() == ENOENT) {
    // Clean-up deletes the tail file before the journal, so a run stopped between the two
    // leaves a finished journal without its tail. Finishing needs no tail: read it as empty
    // rather than refusing the archive for ever.
    auto saved = std::make_shared<storage::SavedTail>();
    saved->offset = journal.tail_start;
    return ReadJournal{std::move(journal), std::move(saved)};
  }
  if (!tail) {
    if (tail.error().os_code() == EFBIG) return mismatch();  // larger than any tail can be
    return fail(std::move(tail).error().context(fmt::format("reading {}", shown(paths.tail))));
  }
  // The tail must match its checksum and reach exactly to the end of the archive as recorded: with
  // parts of 1000 bytes in all and tail_start 900, it has to hold 100 bytes. The recorded sizes
  // are used because the archive itself may have been cut since.
  if (util::crc32(*tail) != journal.tail_crc ||
      static_cast<unsigned __int128>(journal.tail_start) + tail->size() != parts_total(journal)) {
    return mismatch();
  }
  auto saved = std::make_shared<storage::SavedTail>();
  saved->offset = journal.tail_start;
  saved->bytes = std::move(*tail);
  return ReadJournal{std::move(journal), std::move(saved)};
}

}  // namespace corvexia::journal
