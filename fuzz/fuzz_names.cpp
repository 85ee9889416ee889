// Names from archives and volume names: safe_relative_path, the name rules, volume-name parsing.
#include "archive/archive.h"
#include "archive/storage.h"
#include "fuzz_support.h"
#include "archive/names.h"
#include "util/paths.h"

using namespace corvexia;

// Most results are thrown away, since there only a crash counts as a finding; violated reports a
// result that breaks a rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = archive::safe_relative_path(text)) fuzz::check_entry_path(*path);
  (void)archive::names::name_problem_for(text, true);
  (void)archive::names::name_problem_for(text, false);
  (void)util::case_key(text);

  // Volume names are file names: no NUL.
  if (text.find('\0') != std::string_view::npos) return 0;
  std::filesystem::path p = std::filesystem::path("/vol") / std::string(text);
  if (auto v = storage::parse_volume_name(p)) {
    if (v->naming == storage::VolumeNaming::PartStyle && v->width == 0) fuzz::violated("part style without digits", text);
  }
  // The path is built for the volume itself and for its successor, which need not exist.
  if (auto v = storage::recognise_rar_volume(p)) {
    (void)storage::rar_volume_path(*v, v->index);
    (void)storage::rar_volume_path(*v, v->index + 1);
  }
  // The next number may need more digits than width, as after 999 at width 3.
  if (auto n = storage::parse_numbered_name(p)) (void)storage::numbered_volume_path(n->prefix, n->width, n->number + 1);
  if (auto split = storage::split_part_suffix(text)) {
    // The two pieces must leave out exactly five characters: a text of 12 has to split into pieces
    // totalling 7.
    if (split->first.size() + split->second.size() + 5 != text.size()) fuzz::violated("split_part_suffix", text);
  }
  return 0;
}
