// RAR set assembly: the volumes' headers merged into files, the refusals, the units and the
// format object.
#include <algorithm>
#include <set>

#include "archive/rar/rar_internal.h"
#include "archive/rar/unpack20.h"
#include "archive/readers.h"

namespace corvexia::rar {

// Turns the pieces, which must come in volume order, into one RarFile per file. The state carried
// along is whether the piece before was left open: an open piece must be followed by its rest, and
// a rest must follow an open piece.
Result<std::vector<RarFile>> merge_headers(const std::vector<RarFileHeader>& headers, bool resumed) {
  std::vector<RarFile> files;
  bool prev_split_after = false;
  for (const RarFileHeader& h : headers) {
    if (!h.split_before) {
      if (prev_split_after) return failf("the volumes do not line up before '{}'", h.name);
      RarFile f;
      // Ranges are appended in volume order, and readers of the packed data rely on that to treat
      // them as one run.
      f.ranges.push_back(Range::of(h));
      f.first = h;
      f.first_volume = f.last_volume = h.volume;
      f.last_raw = h.raw;
      files.push_back(std::move(f));
    } else {
      if (!prev_split_after || files.empty()) {
        // Volumes are counted from 0 inside and from 1 in messages.
        return failf("volume {} starts with the rest of '{}', but the volume before it does not end with its start",
                     h.volume + 1, h.name);
      }
      RarFile& f = files.back();
      // The rest must have the same name and lie in the very next volume: a file left open in
      // volume 2 goes on in volume 3, not in 4.
      if (h.name != f.name() || h.volume != f.last_volume + 1) {
        return failf("the volumes do not line up at '{}'", h.name);
      }
      f.ranges.push_back(Range::of(h));
      f.last_volume = h.volume;
      f.last_raw = h.raw;
      // The last piece carries the whole file's CRC in RAR 1.5-4.x.
      if (!h.split_after && !h.rar5) f.first.crc32 = h.crc32;
      // For RAR 5 a checksum missing from the last piece leaves the first header's value in place,
      // unlike the older format above, where the last piece's value replaces it even when absent.
      if (!h.split_after && h.rar5 && h.crc32) f.first.crc32 = h.crc32;
      if (!h.split_after && h.rar5 && h.blake2) f.first.blake2 = h.blake2;
    }
    prev_split_after = h.split_after;
  }
  // A resumed set is allowed to end in the middle of a file, so the last piece may stay open
  // there.
  if (!resumed && prev_split_after) return fail("the last volume ends in the middle of a file; a volume is missing");
  return files;
}

namespace {
Error refusal(std::string text) { return unsupported(Error::msg(std::move(text))); }
}  // namespace

// Each kind of refusal has its own pass over the files, so the order of the passes, not that of
// the files, decides which message is shown. A link in the last file is reported before a large
// dictionary in the first.
Result<void> refuse_unsupported(const std::vector<RarFile>& files) {
  for (const RarFile& f : files) {
    if (f.first.link) return failf("'{}' is a link or a file reference. RAR archives with links are not supported yet", f.shown_name());
  }
  for (const RarFile& f : files) {
    if (!f.first.known_method) return failf("'{}' is compressed with a RAR version this build of Corvexia cannot decode", f.shown_name());
  }
  for (const RarFile& f : files) {
    // Exactly 4 GB is still accepted. The shift turns bytes into whole GB for the message, so
    // 6442450944 shows as 6.
    if (f.first.dictionary_size > (uint64_t(1) << 32)) {
      return failf("'{}' is compressed with a {} GB dictionary, which needs that much memory to extract. Corvexia "
                   "extracts RAR archives with dictionaries of up to 4 GB",
                   f.shown_name(), f.first.dictionary_size >> 30);
    }
  }
  // What the decoder behind this build cannot decode, refused before anything is extracted.
  for (const RarFile& f : files) {
    const RarFileHeader& h = f.first;
    // Folders have no data to decode, so their method and cipher do not matter.
    if (h.folder) continue;
    if (h.rar5) {
      // Stored data needs no decompression, so its version is not checked.
      if (!h.stored && h.unpack_version != 0) {
        return fail(refusal(fmt::format("'{}' is compressed with the RAR 7 algorithm, which this build of Corvexia "
                                        "cannot decode. Nothing was modified", f.shown_name())));
      }
    } else {
      if (h.encrypted && h.unpack_version < 15) {
        return fail(refusal(fmt::format("'{}' is encrypted with a cipher older than RAR 1.5's, which this build of "
                                        "Corvexia cannot decode. Nothing was modified", f.shown_name())));
      }
      // From this version on the key is derived from the password and the salt, so no key can be
      // made without one.
      if (h.encrypted && h.unpack_version >= 29 && !h.salt8) {
        return fail(refusal(fmt::format("'{}' is encrypted without a salt, which this build of Corvexia cannot "
                                        "decode. Nothing was modified", f.shown_name())));
      }
      // Rar20Unpacker says which older versions it handles; 29 and 36 are accepted beside them.
      if (!h.stored && !Rar20Unpacker::decodes(h.unpack_version) && h.unpack_version != 29 && h.unpack_version != 36) {
        // The version is stored as ten times its number, so 29 reads as 2.9.
        return fail(refusal(fmt::format("'{}' is compressed with RAR {}.{} compression, which this build of "
                                        "Corvexia cannot decode. Nothing was modified",
                                        f.shown_name(), h.unpack_version / 10, h.unpack_version % 10)));
      }
    }
  }
  return {};
}

// A backslash separates folders in the older formats but is an ordinary character in RAR 5. So
// "docs\a.txt" becomes "docs/a.txt" in the first case and "docs_a.txt" in the second. The result
// is empty when the path is refused, and callers must handle that.
std::optional<archive::RelPath> entry_path(const std::string& name, bool rar5) {
  std::string text = name;
  for (char& c : text) {
    if (c == '\\') c = rar5 ? '_' : '/';
  }
  return archive::safe_relative_path(text);
}

std::string RarFile::shown_name() const {
  auto path = entry_path(name(), first.rar5);
  // Messages still need some name when the path is refused, so the recorded one is used.
  return path ? path->str() : name();
}

Result<archive::Entry> header_to_entry(const RarFile& file) {
  auto path = entry_path(file.name(), file.first.rar5);
  // One refused path fails the whole opening, since assemble_rar_set passes this error on.
  if (!path) return fail(archive::error_outside_destination(file.name()));
  archive::Entry e;
  e.path = std::move(*path);
  e.kind = file.first.folder ? archive::EntryKind::folder() : archive::EntryKind::file();
  e.size = file.first.folder ? 0 : file.first.unpacked_size;
  // Attributes are a Unix mode only when the file was packed on a Unix host; on others the mode
  // stays unset.
  if (file.first.unix_host) e.mode = file.first.attributes;
  e.modified = file.first.modified;
  e.modified_ns = file.first.modified_ns;
  return e;
}

// --- the format object ---------------------------------------------------------------------

Result<std::unique_ptr<archive::Extractor>> RarFormat::make_extractor(uint32_t) const {
  return make_rar_extractor(*this);
}

// Offers a file's place in the set when its bytes lie there unchanged and in one run, so they can
// be taken without decoding. An empty result is no error: it means the file has to go through the
// extractor.
Result<std::optional<archive::RawSpan>> RarFormat::raw_span(const archive::Unit& unit) const {
  if (unit.index >= files.size()) return std::optional<archive::RawSpan>();
  const RarFile& f = files[unit.index];
  const RarFileHeader& h = f.first;
  // A unit's index is a file index only outside solid sets. A stored file of 500 bytes split 300
  // and 200 over two volumes has no single run and is turned down here, as is one without a CRC to
  // check against.
  if (solid || h.folder || h.encrypted || !h.stored || f.first_volume != f.last_volume || f.ranges.size() != 1 ||
      !h.crc32 || f.ranges[0].length != h.unpacked_size) {
    return std::optional<archive::RawSpan>();
  }
  archive::RawSpan span;
  span.crc = h.crc32;
  span.offset = f.ranges[0].offset;
  span.length = f.ranges[0].length;
  span.method = archive::RawSpanMethod::Stored;
  return std::optional<archive::RawSpan>(span);
}

std::optional<std::string> RarFormat::in_place_refusal() const {
  // Solid is tested first, so a set with both problems gives this reason. No value at the end
  // means no objection.
  if (solid) {
    return std::string(
        "this RAR archive is solid: each file is compressed together with the files before it, so it can only be "
        "decoded from the start in one pass. Its space could not be released until the whole archive is extracted, "
        "and an interrupted extraction could not resume, so it cannot be extracted in place");
  }
  if (unterminated_volume) {
    return fmt::format(
        "{} has no end of archive header (RAR versions before 2.9 did not always write one), so it cannot be told "
        "from a volume cut short. An incomplete archive would be deleted as if it were whole, so it cannot be "
        "extracted in place",
        *unterminated_volume);
  }
  return std::nullopt;
}

archive::PasswordCheck RarFormat::password_check_kind() const {
  // RAR 1.5-4.x records no check value: only decoding an encrypted file proves a password. In a
  // solid set that is the whole unit, decoded from its start whether or not its first file is
  // encrypted.
  if (old_format) return archive::PasswordCheck::ProbeUnlimited;
  for (const RarFile& f : files) {
    // One encrypted file without a check value is enough: verify_password could not judge the
    // password for that file.
    if (f.first.encrypted && !f.first.folder && !f.first.password_check) return archive::PasswordCheck::ProbeUnlimited;
  }
  return archive::PasswordCheck::Headers;
}

Result<void> RarFormat::verify_password() const {
  if (!password) return fail(Error::make<PasswordNeeded>());
  // Files often share the same check data, and testing a password is slow by design, so the set
  // keeps each distinct value once.
  std::set<crypt::PasswordCheckData> checks;
  for (const RarFile& f : files) {
    if (f.first.password_check) checks.insert(*f.first.password_check);
  }
  for (const auto& c : checks) {
    // Every distinct value must accept the password. Files without one are passed over, which is
    // why password_check_kind asks for a probe in that case.
    if (!crypt::check_rar5_password(*password, c)) return fail(Error::make<WrongPassword>());
  }
  return {};
}

const crypt::Rar3Key& RarFormat::rar3_key(const crypt::Salt8& salt) const {
  // The method is const but fills a shared cache, so the lock is held for both lookup and
  // derivation. The older key derivation works on UTF-16 text, hence the conversion.
  std::lock_guard lock(keys_mutex_);
  std::u16string wide = wide_from_text(crypt::normalize_password(password.value_or("")));
  return crypt::rar3_key_cached(rar3_keys_, wide, salt);
}

crypt::Key32 RarFormat::rar5_key(const crypt::Salt16& salt, uint8_t kdf_count) const {
  std::lock_guard lock(keys_mutex_);
  return crypt::derive_rar5_key(rar5_keys_, password.value_or(""), salt, kdf_count);
}

crypt::Key32 RarFormat::rar5_hash_key(const crypt::Salt16& salt, uint8_t kdf_count) const {
  std::lock_guard lock(keys_mutex_);
  // The password is not part of the cache key, so it must not change once a key has been derived.
  // The key is returned by value and stays valid after the lock is released.
  auto k = std::make_pair(salt, kdf_count);
  auto it = rar5_hash_keys_.find(k);
  if (it != rar5_hash_keys_.end()) return it->second;
  return rar5_hash_keys_.emplace(k, crypt::derive_rar5_hash_key(password.value_or(""), salt, kdf_count)).first->second;
}

// --- assembly --------------------------------------------------------------------------------

Result<archive::OpenedFormat> assemble_rar_set(const std::vector<storage::Part>& volumes, uint64_t current_length,
                                               SourceFactory open_source, bool resumed,
                                               const std::optional<std::string>& password,
                                               storage::StoragePtr storage) {
  auto fmt = std::make_unique<RarFormat>();
  fmt->password = password;
  fmt->open_source = open_source;
  fmt->storage = storage;
  archive::OpenedFormat out;
  out.format_name = "rar";
  out.tail_start = current_length;
  // Nothing is left to read. In a resumed set that gives a format without units, while a new set
  // is refused as empty.
  if (current_length == 0) {
    if (!resumed) return failf("{} is empty", volumes.empty() ? std::string() : volumes[0].path.string());
    out.format = std::move(fmt);
    return out;
  }
  std::unique_ptr<ByteSource> source = CVX_TRY(open_source());
  RarHeaders headers;
  size_t live = 0;
  for (size_t j = 0; j < volumes.size(); ++j) {
    const storage::Part& p = volumes[j];
    // Volumes past the current end are no longer there. With three volumes of 100 bytes and a
    // current length of 150, the first is read whole, the second has 50 bytes left, and the third,
    // at 200, ends the loop.
    if (p.start >= current_length && j > 0) break;
    // The flag comes from the volumes read so far, so it has to be tested before this volume's
    // headers are read.
    if (j > 0 && !headers.more_volumes) {
      return failf("{} follows the last volume of the set, so it belongs to another one. Move it out of the folder "
                   "and try again", p.path.string());
    }
    RarVolume v{source.get(), p.start, p.size, std::min(p.size, current_length - p.start)};
    auto r = read_rar_volume_headers(v, j, password, headers);
    if (!r) {
      Error e = std::move(r).error();
      // Password errors go back without context or a damage mark, because they call for a password
      // and say nothing about the archive's state.
      if (e.has<PasswordNeeded>() || e.has<WrongPassword>()) return fail(std::move(e));
      // Only what proves the archive damaged is marked so; storage I/O errors pass unchanged.
      if (e.has<Unsupported>() || is_io_error(e)) {
        return fail(std::move(e).context(fmt::format("reading {}", p.path.string())));
      }
      return fail(damaged(std::move(e)).context(fmt::format("reading {}", p.path.string())));
    }
    live = j + 1;
  }
  if (!resumed && headers.more_volumes) {
    return failf("{} is not the whole set: the last volume found says more follow. Put every volume in one folder",
                 volumes[live - 1].path.string());
  }
  std::vector<RarFile> files = CVX_TRY(merge_headers(headers.headers, resumed));
  CVX_TRY(refuse_unsupported(files));
  bool solid = headers.solid;
  // A set counts as solid if the main header or any single file says so, since one such file
  // already depends on those before it.
  for (const RarFile& f : files) solid = solid || f.first.solid;
  fmt->files = std::move(files);
  fmt->solid = solid;
  fmt->old_format = headers.old_format;
  if (headers.unterminated_volume) fmt->unterminated_volume = volumes[*headers.unterminated_volume].path.string();
  // The list has been moved into the format object, so from here on it must be read through this
  // reference.
  const std::vector<RarFile>& files_ref = fmt->files;
  // A solid set becomes a single unit with all files as entries, because it can only be decoded
  // from its start. One encrypted file makes the whole unit encrypted.
  if (solid && !files_ref.empty()) {
    archive::Unit u;
    u.id = files_ref[0].first.header_offset;
    u.index = 0;
    for (const RarFile& f : files_ref) {
      u.entries.push_back(CVX_TRY(header_to_entry(f)));
      u.encrypted = u.encrypted || f.first.encrypted;
    }
    out.units.push_back(std::move(u));
  } else {
    for (size_t i = 0; i < files_ref.size(); ++i) {
      archive::Unit u;
      u.id = files_ref[i].first.header_offset;
      // The index must be the position in the file list, as raw_span uses it to look the file up.
      u.index = i;
      u.encrypted = files_ref[i].first.encrypted;
      u.entries.push_back(CVX_TRY(header_to_entry(files_ref[i])));
      out.units.push_back(std::move(u));
    }
  }
  out.format = std::move(fmt);
  return out;
}

}  // namespace corvexia::rar
