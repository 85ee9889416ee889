/*
 * Turns the volumes of an archive into a checked Archive whose units run from the highest offset
 * down. open_archive opens the storage, open_format picks a reader by signature, file name or
 * journal, and check_layout sorts what the reader returns, refuses what cannot be extracted and
 * assembles the result. Readers can turn recorded names into relative paths through
 * safe_relative_path and count their entry list against EntryListBudget. Underneath lies
 * PathComponents, one string joined with '/', whose ordering the duplicate check relies on. The
 * state shared across calls is two overrides for tests, one for the entry limit and one for the
 * opener.
 */
#include "archive/archive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "archive/archive_internal.h"
#include "archive/readers.h"
#include "archive/names.h"
#include "util/format.h"

namespace corvexia::archive {

// --- RelPath ---------------------------------------------------------------------------------

PathComponents::const_iterator::const_iterator(std::string_view text, size_t begin)
    : text_(text), begin_(text.empty() ? 1 : begin) {
  // An empty text starts at 1, which is also its end position, so iterating it yields nothing
  // instead of one empty component. When find returns npos, min turns it into the text's size.
  end_ = begin_ > text_.size() ? begin_ : std::min(text_.find('/', begin_), text_.size());
}

PathComponents::const_iterator& PathComponents::const_iterator::operator++() {
  // Skips the '/' after the component. For "a/bc" the ranges are 0-1 and 2-4, then begin_ becomes
  // 5, size + 1, which equals end(). Dereferencing there is invalid because substr would throw.
  begin_ = end_ + 1;
  end_ = begin_ > text_.size() ? begin_ : std::min(text_.find('/', begin_), text_.size());
  return *this;
}

size_t PathComponents::size() const {
  // "a/b/c" holds two slashes, hence three components. The empty text needs its own case, or it
  // would count as one.
  return text_.empty() ? 0 : 1 + static_cast<size_t>(std::ranges::count(text_, '/'));
}

std::string_view PathComponents::front() const {
  // Without a slash, find gives npos and substr returns the whole text, so a single component is
  // its own front.
  return std::string_view(text_).substr(0, text_.find('/'));
}

std::string_view PathComponents::back() const {
  const size_t slash = text_.rfind('/');
  // The view points into text_, so changing or destroying this object can leave it dangling; the
  // same holds for front() and the iterators.
  return std::string_view(text_).substr(slash == std::string::npos ? 0 : slash + 1);
}

// Walks from the start, so the cost grows with i. The index must be below size(), since nothing
// checks it here.
std::string_view PathComponents::operator[](size_t i) const {
  auto it = begin();
  while (i-- > 0) ++it;
  return *it;
}

void PathComponents::push_back(std::string_view component) {
  // No slash goes before the first component. The caller must pass a component without '/',
  // because one inside it would later read as two components.
  if (!text_.empty()) text_ += '/';
  text_ += component;
}

void PathComponents::pop_back() {
  const size_t slash = text_.rfind('/');
  // Cuts the last component together with the slash before it: "a/b" becomes "a", and "a" becomes
  // empty. On an empty path it changes nothing.
  text_.resize(slash == std::string::npos ? 0 : slash);
}

std::strong_ordering PathComponents::operator<=>(const PathComponents& other) const {
  // The joined texts compare as the component sequences do once '/' counts below every byte.
  const auto [a, b] = std::ranges::mismatch(text_, other.text_);
  // One text is a prefix of the other, so the shorter comes first: "a" before "a/b".
  if (a == text_.end() || b == other.text_.end()) return text_.size() <=> other.text_.size();
  // Plain bytes would put "a-b" before "a/b", as '-' is 0x2D and '/' is 0x2F. With '/' at 0 and
  // every other byte at its value plus 1, "a/b" comes first, as its component "a" is a prefix of
  // "a-b". The unsigned cast keeps bytes from 0x80 up above ASCII.
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1; };
  return rank(*a) <=> rank(*b);
}

RelPath::RelPath(const std::vector<std::string>& c) {
  for (const std::string& component : c) components.push_back(component);
}

RelPath RelPath::parse(std::string_view text) {
  RelPath out;
  size_t start = 0;
  // The bound is inclusive because the last piece sets start to size + 1, which ends the loop.
  // "a//b/" gives the pieces "a", "", "b" and "", of which two are kept.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.components.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

fs::path RelPath::to_path() const { return fs::path(components.text()); }

RelPath RelPath::parent() const {
  RelPath out = *this;
  // The parent of a single component, and of the empty path, is the empty path.
  out.components.pop_back();
  return out;
}

RelPath RelPath::join(std::string_view name) const {
  RelPath out = *this;
  out.components.push_back(name);
  return out;
}

bool RelPath::starts_with(const RelPath& prefix) const {
  const std::string& t = components.text();
  const std::string& p = prefix.components.text();
  // The byte after the prefix must be a slash or the end, so "ab/c" does not count as lying under
  // "a". Every path starts with the empty one, and with itself.
  return p.empty() || (t.starts_with(p) && (t.size() == p.size() || t[p.size()] == '/'));
}

size_t RelPathHash::operator()(const RelPath& p) const {
  return std::hash<std::string_view>{}(p.components.text());
}

// --- the entry list's memory -----------------------------------------------------------------

namespace {

// Zero stands for no override. EntryListBudget copies the limit when constructed, so a later
// change does not reach budgets that already exist.
uint64_t& entry_list_limit_override() {
  static uint64_t limit = 0;
  return limit;
}

// The heap bytes of a path's text; a short text lives inside the string itself.
uint64_t heap_bytes(const RelPath& path) {
  // An empty string's capacity is what fits inside the object itself; a larger capacity means that
  // the text has its own heap block.
  static const size_t inline_capacity = std::string().capacity();
  const size_t capacity = path.components.text().capacity();
  // The extra byte is the terminating null, which capacity() leaves out.
  return capacity > inline_capacity ? capacity + 1 : 0;
}

}  // namespace

void set_test_entry_list_limit(uint64_t bytes) { entry_list_limit_override() = bytes; }

uint64_t entry_footprint(const Entry& entry) {
  // The target is counted as well because a hard link carries a second path. Spare capacity in the
  // vector that holds the entries is not included.
  return sizeof(Entry) + heap_bytes(entry.path) + heap_bytes(entry.kind.target);
}

std::string TooManyEntries::text() const {
  return fmt::format(
      "this archive lists more entries than Corvexia can hold in memory: their names and details "
      "would take more than {}. Nothing was modified. Extract this archive with another program",
      util::format_size(limit_));
}

EntryListBudget::EntryListBudget()
    : limit_(entry_list_limit_override() != 0 ? entry_list_limit_override() : kEntryListLimit) {}

Result<void> EntryListBudget::add(uint64_t bytes) {
  // The overflow test comes first because a wrapped sum could look small and pass the comparison.
  // A total exactly equal to the limit is still accepted.
  if (__builtin_add_overflow(used_, bytes, &used_) || used_ > limit_) {
    return fail(Error::make<TooManyEntries>(limit_));
  }
  return {};
}

// --- names from archives ---------------------------------------------------------------------

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A component that a Windows path reader takes as a drive prefix ("C:" or "C:x").
bool is_drive_prefix(std::string_view piece) {
  // The letter check keeps names such as "1:30" from counting as drives.
  return piece.size() >= 2 && is_ascii_letter(piece[0]) && piece[1] == ':';
}

}  // namespace

// Works piece by piece and rebuilds the path from what is kept, so leading, doubled and trailing
// separators vanish: "/a//./b/" becomes a/b. Refusal is an empty optional; the caller decides how
// to report it.
std::optional<RelPath> safe_relative_path(std::string_view name, Separators separators) {
  // C-style path calls end at a null byte, so such a name could reach the system shortened to a
  // different path.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // With Slash alone, a backslash stays inside its component: "a\b" is one name there, but two
  // components with the other setting.
  const char* separator = separators == Separators::Slash ? "/" : "/\\";
  RelPath out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(separator, start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    // Refused rather than resolved, wherever it stands, so even "a/../b" gives none.
    if (piece == "..") return std::nullopt;
    if (piece.size() == 2 && is_drive_prefix(piece) && out.empty()) return std::nullopt;
    out.components.emplace_back(piece);
  }
  // Read back as a Windows path, only plain names may remain: no drive at its start.
  if (out.empty() || is_drive_prefix(out.components.front())) return std::nullopt;
  out.components.shrink_to_fit();  // entry paths are kept for the whole run
  return out;
}

Error error_outside_destination(std::string_view name) {
  return Error::fmt("'{}' would be written outside the destination folder; extraction refused", name);
}

// --- format detection ------------------------------------------------------------------------

namespace {

// Must stay at 263 or more, or has_tar_magic could never match. The same amount is asked of the
// decompressed gzip start.
constexpr size_t kDetectBytes = 512;

bool begins_with(std::span<const std::byte> data, std::initializer_list<uint8_t> magic) {
  // Data shorter than the signature is no match, which also keeps the loop below within bounds.
  if (data.size() < magic.size()) return false;
  size_t i = 0;
  for (uint8_t m : magic) {
    if (data[i++] != std::byte{m}) return false;
  }
  return true;
}

// The POSIX tar magic "ustar" at offset 257 of a header (at least 263 bytes present).
bool has_tar_magic(std::span<const std::byte> data) {
  return data.size() >= 263 && std::memcmp(data.data() + 257, "ustar", 5) == 0;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Bytes outside A-Z, including those of UTF-8 sequences, pass unchanged, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The name ends with the suffix, or holds it followed by a dot (a piece of a split file).
bool has_suffix_or_piece(std::string_view name, std::string_view suffix) {
  if (name.ends_with(suffix)) return true;
  // Accepts "x.tar.gz.001", which holds ".tar.gz." but does not end with the suffix.
  return name.find(std::string(suffix) + ".") != std::string_view::npos;
}

// The compression of a stream that this system does not read, by its signature.
std::optional<std::string_view> unread_compression(std::span<const std::byte> data) {
  if (begins_with(data, {0x42, 0x5A, 0x68})) return "bzip2";
  if (begins_with(data, {0x28, 0xB5, 0x2F, 0xFD})) return "zstd";
  if (begins_with(data, {0x4C, 0x5A, 0x49, 0x50})) return "lzip";
  if (begins_with(data, {0x04, 0x22, 0x4D, 0x18})) return "LZ4";
  if (begins_with(data, {0x1F, 0x9D})) return "compress (.Z)";
  return std::nullopt;
}

// What a file that is no archive is, by its signature: the kinds that users mistake for
// archives, or that hide one after their own data.
std::optional<std::string_view> non_archive_kind(std::span<const std::byte> data) {
  if (begins_with(data, {0xFF, 0xD8, 0xFF})) return "a JPEG image";
  if (begins_with(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "a PNG image";
  if (begins_with(data, {0x47, 0x49, 0x46, 0x38})) return "a GIF image";
  if (begins_with(data, {0x25, 0x50, 0x44, 0x46, 0x2D})) return "a PDF document";
  return std::nullopt;
}

}  // namespace

// Signatures are tried before the file name, so a misnamed archive is still recognised. The name
// decides only between kinds of gzip file and for a tar without the magic. Each name returned here
// has a branch in open_format.
Result<std::string> detect_format(const storage::StoragePtr& storage) {
  std::array<std::byte, kDetectBytes> head{};
  storage::StorageReader reader = storage::reader_at(*storage);
  size_t n = CVX_TRY(reader.read_full(head));
  // Limits the tests to the bytes really read; the zeros that fill the rest of head for a short
  // file are not looked at.
  std::span<const std::byte> bytes(head.data(), n);
  if (n == 0) {
    return failf("{} is empty: a file of 0 bytes holds no archive. Nothing was modified",
                 storage::first_part_path(*storage).string());
  }
  // The first part's own name: the folders above it say nothing about its format.
  std::string name = storage->parts().empty()
                         ? std::string()
                         : ascii_lower(storage->parts().front().path.filename().string());

  if (begins_with(bytes, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return "7z";
  if (has_tar_magic(bytes)) return "tar";
  if (begins_with(bytes, {0x1F, 0x8B})) {
    // The peek comes before the name test, so an unreadable gzip stream is reported here even when
    // the file is called .tar.gz.
    auto start = targz::peek_gzip_start(storage, kDetectBytes);
    if (!start) return fail(std::move(start).error().context("reading the start of the compressed stream"));
    // A matching name is enough on its own, since a tar inside may lack the "ustar" magic.
    // Otherwise the decompressed start has to show it.
    for (std::string_view suffix : {".tar.gz", ".tgz", ".taz"}) {
      if (has_suffix_or_piece(name, suffix)) return "tar.gz";
    }
    if (has_tar_magic(*start)) return "tar.gz";
    return fail(
        "this is a gzip-compressed file that does not contain a tar archive. Only compressed tar "
        "archives (.tar.gz) can be extracted");
  }
  // Unlike gzip, the xz signature alone decides; whether a tar lies inside is not looked at here.
  if (begins_with(bytes, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return "tar.xz";
  if (auto compression = unread_compression(bytes)) {
    return fail(unsupported(Error::fmt(
        "this file is compressed with {}, which Corvexia does not read. Only tar archives compressed with gzip "
        "(.tar.gz) or xz (.tar.xz) can be extracted. Nothing was modified",
        *compression)));
  }
  if (begins_with(bytes, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return "rar";
  // Reached by tar files without the magic. The second test covers split pieces such as
  // "x.tar.001".
  if (name.ends_with(".tar") || name.find(".tar.") != std::string::npos) return "tar";
  // No ZIP signature is tested: everything unmatched goes to the ZIP reader, and open_format
  // improves the message if that fails.
  return "zip";
}

namespace {
FormatOpener& format_opener() {
  static FormatOpener opener;
  return opener;
}
}  // namespace

void set_test_format_opener(FormatOpener opener) { format_opener() = std::move(opener); }

Result<OpenedFormat> open_format(const storage::StoragePtr& storage, const JournalRecord* journal,
                                 const std::optional<std::string>& password) {
  // A test opener that has been set replaces detection and all readers, for journal openings too.
  // By default the function is empty and tests false.
  if (const auto& opener = format_opener()) return opener(storage, journal, password);
  // On a resume the recorded format is taken as it is and detection does not run.
  std::string format = journal ? journal->format : CVX_TRY(detect_format(storage));
  std::shared_ptr<const storage::SavedTail> tail = journal ? journal->tail : nullptr;
  const Resume* resume = journal ? journal->resume : nullptr;

  if (format == "zip") {
    auto opened = zip::open_zip(storage, tail, password);
    // A resume skips this, because its format came from the journal and not from a guess; the
    // reader's own error is then returned.
    if (!opened && !journal) {
      // A file taken for a ZIP archive only because nothing else matched says what it is.
      std::array<std::byte, 8> head{};
      storage::StorageReader reader = storage::reader_at(*storage);
      // Eight bytes are enough for the longest signature in non_archive_kind, that of PNG.
      const size_t n = CVX_TRY(reader.read_full(head));
      if (auto kind = non_archive_kind(std::span(head).first(n))) {
        return fail(std::move(opened).error().context(fmt::format(
            "this file is {}, not an archive Corvexia can read (an archive inside or after it is not read). "
            "Nothing was modified",
            *kind)));
      }
    }
    return opened;
  }
  if (format == "7z") return sevenz::open_7z(storage, tail, password);
  if (format == "tar") return tar::open_tar(storage, tail);
  // A RAR tail is empty: a reopening from a journal is what makes the set resumed.
  if (format == "rar") return rar::open_rar_set(storage, journal != nullptr, password);
  if (format == "tar.gz") return targz::open_tar_gz(storage, resume);
  if (format == "tar.xz") return xz::read_xz_structure(storage, resume);
  // Only a journal can lead here, since detect_format returns none but the names handled above.
  return failf("unknown archive format '{}' in the journal", format);
}

// --- opening and the layout checks -----------------------------------------------------------

Result<void> check_tail_limit(uint64_t joined_length, uint64_t tail_start) {
  // A tail said to start past the end counts as 0 instead of wrapping to a huge number: 100 joined
  // bytes with a start at 120 give 0. check_layout then refuses that archive as damaged.
  uint64_t tail = joined_length > tail_start ? joined_length - tail_start : 0;
  if (tail > kTailLimit) {
    return failf(
        "this archive holds more than {} after its last entry, which Corvexia would have to keep "
        "in memory for the whole extraction. The archive was not modified",
        util::format_size(kTailLimit));
  }
  return {};
}

Result<ArchivePtr> check_layout(const storage::StoragePtr& storage, OpenedFormat opened,
                                uint64_t length) {
  // Two sizes matter here: joined is what the storage holds now, while length marks where the
  // units still to extract end. Offsets are tested against joined first, so damage is reported
  // before any unit is dropped.
  const uint64_t joined = storage->joined_length();

  // Data past the end of the file.
  bool past_end = opened.tail_start > joined ||
                  std::ranges::any_of(opened.units, [&](const Unit& u) { return u.id >= joined; });
  if (past_end) {
    return fail(damaged(Error::msg(
        "this archive records data past the end of the file, so it is damaged or incomplete. "
        "Nothing was modified")));
  }

  // Units at or beyond the length were extracted and cut off already.
  std::erase_if(opened.units, [&](const Unit& u) { return u.id >= length; });

  // The archive's last data first.
  std::ranges::stable_sort(opened.units, std::ranges::greater{}, &Unit::id);

  // Equal ids are neighbours after the sort, so comparing pairs finds them all. What passes is
  // strictly descending, as Archive::units requires.
  for (size_t i = 1; i < opened.units.size(); ++i) {
    if (opened.units[i].id == opened.units[i - 1].id) {
      return fail(
          "two parts of this archive start at the same offset, so extracting it in place could "
          "destroy data before it is extracted; extraction refused");
    }
  }

  constexpr uint64_t kSizeLimit = uint64_t{1} << 62;
  uint64_t total = 0;
  for (const Unit& unit : opened.units) {
    for (const Entry& entry : unit.entries) {
      // The wrapped sum of an overflow could fall below the limit, so overflow is tested first.
      if (__builtin_add_overflow(total, entry.size, &total) || total > kSizeLimit) {
        return fail(damaged(Error::msg(
            "the file sizes recorded in this archive add up to more than any disk can hold, so "
            "the archive is damaged. Nothing was modified")));
      }
    }
  }

  // A path that is not a folder's must appear once. The paths are sorted as views with their
  // places in the units' order, so that the first repeat in that order is the one named.
  std::vector<std::pair<const RelPath*, size_t>> files;
  // Numbers every entry, folders included, so that the places agree with the count in the last
  // loop.
  size_t place = 0;
  for (const Unit& unit : opened.units) {
    for (const Entry& entry : unit.entries) {
      // Folders may repeat and are left out. The pointers lead into opened.units, which must not
      // be moved or resized while files is in use.
      if (entry.kind.tag != EntryKind::Folder) files.emplace_back(&entry.path, place);
      ++place;
    }
  }
  std::ranges::sort(files, [](const auto& a, const auto& b) { return std::tie(*a.first, a.second) < std::tie(*b.first, b.second); });
  // The total count is a place that no entry has, so it means that there is no repeat.
  size_t first_repeat = place;
  for (size_t i = 1; i < files.size(); ++i) {
    // Within equal paths the places ascend, so the later one is the repeat. For the order a, b, b,
    // a the repeats have places 2 and 3, and the minimum, 2, names b.
    if (*files[i].first == *files[i - 1].first) first_repeat = std::min(first_repeat, files[i].second);
  }
  files = {};

  place = 0;
  for (const Unit& unit : opened.units) {
    for (const Entry& entry : unit.entries) {
      for (std::string_view component : entry.path.components) {
        // Folder entries are checked as well. Problems come out in unit order, and for an entry
        // that has both, the name problem is reported before the repeat.
        if (auto problem = archive::names::name_problem(component)) {
          return failf("'{}' cannot be created at this location: {}. The archive was not modified",
                       entry.path.str(), *problem);
        }
      }
      if (place++ == first_repeat) {
        return failf("'{}' appears more than once in the archive; extraction refused",
                     entry.path.str());
      }
    }
  }

  auto archive = std::make_unique<Archive>();
  // The moves come last, once no check can fail and nothing points into opened.units any more.
  // Fields not set here, such as resume and case_record, keep their defaults.
  archive->units = std::move(opened.units);
  archive->storage = storage;
  archive->format_name = std::move(opened.format_name);
  archive->format = std::move(opened.format);
  archive->tail_start = opened.tail_start;
  archive->length = length;
  return archive;
}

Result<ArchivePtr> open_archive(const fs::path& first_volume, bool writable,
                                std::optional<std::string> password,
                                std::shared_ptr<ReadProgress> progress) {
  storage::StoragePtr storage = CVX_TRY(storage::open_volumes(first_volume, writable));
  const uint64_t joined = storage->joined_length();
  // The caller may pass null when it does not follow the progress; the storage still gets an
  // object.
  if (!progress) progress = std::make_shared<ReadProgress>();
  // Resets a progress object that was used before, and does so before the storage receives it and
  // open_format starts reading.
  progress->read.store(0);
  progress->total.store(joined);
  storage->set_progress(std::move(progress));

  OpenedFormat opened = CVX_TRY(open_format(storage, nullptr, password));
  // Runs before check_layout, while opened still holds its values; the call below moves them out.
  CVX_TRY(check_tail_limit(joined, opened.tail_start));
  // Passing the full joined length means that no unit counts as already extracted, so a fresh
  // opening keeps them all.
  return check_layout(storage, std::move(opened), joined);
}

}  // namespace corvexia::archive
