/*
 * Turns the events and counters of a job into the texts and figures the window shows. A
 * TaskViewState comes from one of the new_ functions; apply_event then sets its phase and fields
 * from each event, and update_progress refreshes percentages, speed and time left from JobControl
 * between events. What update_progress does depends on the phase the events have set, and the
 * speed rests on samples that apply_event clears when a new count begins. The helpers before them
 * shape single pieces such as sentences, counts, durations and the space plan.
 */
#include "jobs/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "engine/replace.h"
#include "text/ui_text.h"
#include "util/format.h"
#include "util/utf8.h"

namespace corvexia::gui {
namespace {

constexpr std::string_view kCheckingDiskSpace = "Checking disk space…";

// Stops at the largest uint64_t instead of wrapping, so an enormous requirement cannot look like a
// small one that fits.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

int32_t clamp_count(uint64_t n) {
  return static_cast<int32_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
}

std::string size(uint64_t bytes) { return util::format_size(bytes); }

// The character that ends at `end` in well-formed text: its start and code point.
std::pair<size_t, char32_t> last_char(std::string_view text, size_t end) {
  // `end` must be above 0. The loop steps back over at most three continuation bytes, the most a
  // UTF-8 character has: for the bytes C3 A9 with end 2, begin goes from 1 to 0.
  size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  char32_t cp = 0;
  if (util::decode_utf8(text, begin, cp) != end - begin) return {end - 1, 0xFFFD};
  return {begin, cp};
}

// The full upper-case mapping of one character, as UTF-8.
std::string upper_case(char32_t cp) {
  // Two units hold a character that needs a surrogate pair. The result can be longer than the
  // input (ß becomes SS), hence the wider buffers below.
  UChar source[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(source, length, cp);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not follow the user's language;
  // Turkish rules would turn i into a dotted capital.
  const int32_t n = u_strToUpper(upper, 8, source, length, "", &status);
  char out[32];
  int32_t written = 0;
  UErrorCode status8 = U_ZERO_ERROR;
  if (U_FAILURE(status)) return {};
  u_strToUTF8(out, sizeof out, &written, upper, n, &status8);
  if (U_FAILURE(status8)) return {};
  return std::string(out, static_cast<size_t>(written));
}

bool alphanumeric(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

namespace progress {

std::string format_count(uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: in 1234567 that is at index 1
    // (6 left) and index 4 (3 left), giving 1,234,567. The test for i > 0 keeps 123456 from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Makes a sentence of an error text: "cannot open the file " becomes "Cannot open the file." A
// text that ends in a full stop gets no second one, and blank text gives an empty string.
std::string trim_end_owned(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const auto [begin, cp] = last_char(text, end);
    if (!util::is_white_space(cp)) break;
    end = begin;
  }
  if (end == 0) return {};
  text = text.substr(0, end);
  char32_t first = 0;
  const size_t first_length = util::decode_utf8(text, 0, first);
  std::string out;
  if (first_length == 0) {
    out = std::string(text);
  } else {
    out = upper_case(first);
    out.append(text.substr(first_length));
  }
  const char32_t last = last_char(out, out.size()).second;
  if (last == U')' || alphanumeric(last)) out += '.';
  return out;
}

SpacePlanData space_plan_texts(const engine::SpacePlan& p) {
  SpacePlanData d;
  // With 70 required, 10 reserved and 50 available, needed is 80 and the headline asks for 30
  // more.
  const uint64_t needed = saturating_add(p.required, p.reserved);
  d.headline = p.fits ? "Sufficient disk space"
                      : fmt::format("Insufficient disk space. {} more is required.",
                                    size(needed > p.available ? needed - p.available : 0));
  std::vector<std::string_view> notes;
  // Declared outside the branch because notes holds only views: this text has to live until the
  // notes are joined below.
  std::string removing_note;
  // The other way of extracting is mentioned only while the choice is open: when keeping does not
  // fit but removing would, or when removing fits and keeping would too.
  if (p.new_extraction) {
    if (p.keep_archive && !p.fits && p.available >= saturating_add(p.need_if_removed, p.reserved)) {
      removing_note = fmt::format("Removing the archive during extraction requires only {}.", size(p.need_if_removed));
      notes.push_back(removing_note);
    } else if (!p.keep_archive && p.fits && p.available >= saturating_add(p.reserved, p.need_if_kept)) {
      notes.push_back("There is also enough space to keep the archive.");
    }
  }
  if (!p.fits && p.solid_block_too_large)
    notes.push_back(
        "Most of the required space is one solid block, which can only be released after it is fully extracted.");
  if (!p.keep_archive && !p.same_volume)
    notes.push_back("The destination is on another drive, so removing the archive does not free space there.");
  if (p.no_release_inside)
    notes.push_back(
        "This drive cannot release space inside a file, so the compressed archive remains whole until extraction "
        "completes.");
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) d.notes += ' ';
    d.notes += notes[i];
  }
  d.available_text = size(p.available);
  d.required_text = size(p.required);
  d.reserved_text = size(p.reserved);
  // A resumed extraction stays with the way it was begun, so the figure for the other way is shown
  // as a dash.
  d.required_kept_text = !p.keep_archive && !p.new_extraction ? "-" : size(p.need_if_kept);
  d.required_removed_text = p.keep_archive && !p.new_extraction ? "-" : size(p.need_if_removed);
  d.available_after_text = p.fits ? size(p.available_after) : "-";
  // The share of the available space that is taken, capped at a full bar: 30 required and 10
  // reserved out of 80 give 0.5. Nothing available gives a full bar without a division by zero,
  // and adding in double avoids wrapping.
  d.bar = p.available == 0 ? 1.0f
                           : static_cast<float>(std::min(static_cast<double>(p.required) + static_cast<double>(p.reserved),
                                                         static_cast<double>(p.available)) /
                                                static_cast<double>(p.available));
  d.fits = p.fits;
  d.keep_archive = p.keep_archive;
  d.present = true;
  return d;
}

}  // namespace progress

// Minutes round up below an hour and down from an hour on: 61 seconds give 2 minutes, while 7384
// seconds give 2 hours and 3 minutes.
std::string time_left_text(uint64_t seconds) {
  if (seconds <= 4) return std::string(pick(texts::Text::less_than_5_seconds));
  if (seconds < 60) return ui_text::seconds(clamp_count(seconds), std::to_string(seconds));
  if (seconds < 3600) {
    const uint64_t m = (seconds + 59) / 60;
    return ui_text::minutes(clamp_count(m), std::to_string(m));
  }
  const uint64_t h = seconds / 3600;
  const uint64_t m = seconds % 3600 / 60;
  return ui_text::hours(clamp_count(h), std::to_string(h)) + " " + ui_text::minutes(clamp_count(m), std::to_string(m));
}

std::string restore_text(const RestoreOutcome& r) {
  const std::string folder = r.folder.string();
  const std::string entries = ui_text::the_entries(clamp_count(r.not_extracted), progress::format_count(r.not_extracted));
  std::string sentence = ui_text::restore_summary(r.discarded, entries, folder);
  if (r.replaced_left > 0) {
    const std::string count = progress::format_count(r.replaced_left);
    const std::string replaced = engine::replace::replaced_folder(r.folder).string();
    sentence += ' ';
    sentence += format_text(pick(texts::Plural::replaced_files_remain, clamp_count(r.replaced_left)), {count, replaced});
  }
  return sentence;
}

// The base for all three kinds of task: new_test and new_restore call it and then change what
// differs. The title comes last because title() reads fields set above it.
TaskViewState TaskViewState::new_extract(bool is_test, std::string name) {
  TaskViewState s;
  s.name = std::move(name);
  s.is_test = is_test;
  s.view.is_test = is_test;
  s.view.phase = JobPhase::Checking;
  s.view.status = kCheckingDiskSpace;
  s.view.title = s.title();
  return s;
}

TaskViewState TaskViewState::new_test(std::string name) {
  TaskViewState s = new_extract(true, std::move(name));
  s.view.detail = "Verifying every entry. No files are written.";
  return s;
}

TaskViewState TaskViewState::new_restore(std::string name) {
  TaskViewState s = new_extract(false, std::move(name));
  s.is_restore = true;
  s.view.detail = "Converting it back to a standard archive. Extracted files are kept.";
  // new_extract made its title before is_restore was set, so it is made again.
  s.view.title = s.title();
  return s;
}

void TaskViewState::set_destination(const fs::path& path) {
  EnglishTexts english;
  view.detail = ui_text::destination(path.string());
  destination = path;
}

bool TaskViewState::begin_pause() {
  // Only a running extraction can go to Pausing; in other phases nothing changes, and false tells
  // the caller so.
  if (view.phase != JobPhase::Extracting) return false;
  view.phase = JobPhase::Pausing;
  view.message = "Pausing after the current batch…";
  return true;
}

void TaskViewState::begin_closing() {
  if (!active()) return;
  // Stays set across later events, so that apply_event can put the message back, until a Checking
  // event clears it.
  closing = true;
  view.message = "Pausing after the current batch…";
}

std::string TaskViewState::title() const {
  EnglishTexts english;
  return ui_text::task_title(view.phase, is_test, restore_shown(), name);
}

void TaskViewState::update_progress(Clock::time_point now, const JobControl& control) {
  EnglishTexts english;
  const JobPhase phase = view.phase;
  if (phase == JobPhase::Checking) {
    if (!checking_since) checking_since = now;
    const uint64_t read = control.reading->read.load(std::memory_order_relaxed);
    const uint64_t total = control.reading->total.load(std::memory_order_relaxed);
    // A total of 0 counts as fully read. The percentage appears only 500 ms after the first update
    // of this phase, so a quick opening does not flash a number.
    const double fraction = total > 0 ? std::min(static_cast<double>(read) / static_cast<double>(total), 1.0) : 1.0;
    if (total > 0 && fraction < 1.0 && now - *checking_since >= std::chrono::milliseconds(500)) {
      read_percent = static_cast<int32_t>(std::floor(fraction * 100.0));
      view.status = ui_text::reading_archive(*read_percent);
    } else {
      read_percent.reset();
      view.status = kCheckingDiskSpace;
    }
    return;
  }
  if (phase != JobPhase::Verifying && phase != JobPhase::Extracting && phase != JobPhase::Pausing) return;

  const uint64_t done = control.done.load(std::memory_order_relaxed);
  uint64_t total = control.total.load(std::memory_order_relaxed);
  if (total == 0) total = 1;
  // A sample time later than now counts as no time passed. The loop after this drops samples older
  // than the window but keeps at least one, so the speed has a point to start from.
  const auto since = [now](Clock::time_point t) { return t > now ? Clock::duration::zero() : now - t; };
  while (samples.size() > 1 && since(samples.front().first) > window) samples.pop_front();
  samples.emplace_back(now, done);

  const double elapsed = std::chrono::duration<double>(since(samples.front().first)).count();
  double speed = 0.0;
  rate.reset();
  // Less than a second is too short to measure. With 1000 bytes at the first sample and 7000 now,
  // 3 seconds later, the speed is 2000 a second; a total of 27000 then leaves 10 seconds. A speed
  // below 1 leaves rate empty, which is shown as waiting for the disk.
  if (elapsed >= 1.0) {
    const uint64_t first = samples.front().second;
    speed = static_cast<double>(done > first ? done - first : 0) / elapsed;
    if (speed >= 1.0) {
      // As a double the literal is 2 to the power of 64. Converting a value that large to uint64_t
      // is undefined, so the maximum is used instead.
      const uint64_t whole = speed >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                              : static_cast<uint64_t>(speed);
      const double left = static_cast<double>(total > done ? total - done : 0) / speed;
      const uint64_t seconds = left >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                               : static_cast<uint64_t>(left);
      rate = std::make_pair(whole, seconds);
    }
  }
  counts = std::make_pair(done, total);
  view.progress = static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total), 1.0));
  view.progress_text = ui_text::done_of_total(size(done), size(total));
  if (elapsed < 1.0)
    view.rate_text.clear();
  else if (!rate)
    view.rate_text = "Waiting for disk";
  else
    view.rate_text = ui_text::speed_and_time_left(size(rate->first), time_left_text(rate->second));
  // archive_length is filled in by run_engine, and only when the archive is being removed, so it
  // says nothing yet during verification.
  if (!is_test && !keep_archive && phase != JobPhase::Verifying) {
    archive_remaining = control.archive_length.load(std::memory_order_relaxed);
    view.archive_text = ui_text::archive_remaining(size(*archive_remaining));
  }
}

void TaskViewState::apply_event(JobEvent event) {
  EnglishTexts english;
  // These three hold for one event only: a message or retry offer from an earlier event must go
  // unless this one sets it again.
  view.message.clear();
  view.extracted = false;
  view.retryable = false;
  struct Apply {
    TaskViewState& s;
    void operator()(event::Checking&) {
      s.closing = false;
      s.view.phase = JobPhase::Checking;
      s.view.status = kCheckingDiskSpace;
      // One state can serve several runs, so results of the last run are cleared when checking
      // begins.
      s.checking_since.reset();
      s.counts.reset();
      s.archive_remaining.reset();
      s.read_percent.reset();
      s.tested_entries.reset();
      s.rate.reset();
      s.restore.reset();
      s.failure_message.reset();
      s.warnings.reset();
      s.view.progress = 0.0f;
      s.view.progress_text.clear();
      s.view.rate_text.clear();
      s.view.archive_text.clear();
      s.view.space_text.clear();
    }
    void operator()(event::PasswordAccepted&) {}
    void operator()(event::SpacePlan& e) {
      s.space = progress::space_plan_texts(e.plan);
      s.view.space_text = fmt::format("Required: {}. Available: {}.", size(e.plan.required), size(e.plan.available));
    }
    void operator()(event::InsufficientSpace& e) {
      s.space = progress::space_plan_texts(e.plan);
      s.view.phase = JobPhase::InsufficientSpace;
      s.view.message = s.space.headline;
      s.view.retryable = true;
    }
    void operator()(event::Verifying&) {
      s.view.phase = JobPhase::Verifying;
      if (!s.is_test) s.view.message = "Verifying archive before extracting…";
      s.samples.clear();
    }
    void operator()(event::Extracting& e) {
      s.view.phase = JobPhase::Extracting;
      s.keep_archive = e.archive_kept;
      // run_engine sets done to a new starting figure, so samples taken during verification would
      // give a false speed.
      s.samples.clear();
      s.set_destination(e.destination);
    }
    void operator()(event::Paused&) {
      s.view.phase = JobPhase::Paused;
      s.view.rate_text.clear();
      s.view.message = "Progress is saved. The extraction can be resumed now or later.";
    }
    void operator()(event::Extracted& e) {
      s.keep_archive = e.archive_kept;
      s.warnings = std::move(e.warnings);
      s.view.phase = JobPhase::Complete;
      s.view.progress = 1.0f;
      s.view.rate_text.clear();
      s.view.archive_text.clear();
      s.view.message = e.archive_kept ? "All entries were extracted. The archive was kept."
                                      : "All entries were extracted. The archive was removed.";
      s.view.extracted = true;
      s.set_destination(e.destination);
    }
    void operator()(event::Tested& e) {
      s.tested_entries = e.entry_count;
      s.view.phase = JobPhase::Complete;
      s.view.progress = 1.0f;
      s.view.rate_text.clear();
      s.view.message = ui_text::test_passed(clamp_count(e.entry_count), progress::format_count(e.entry_count));
    }
    void operator()(event::Restored& e) {
      s.restore = std::move(e);
      s.view.phase = JobPhase::Complete;
      s.view.progress = 0.0f;
      s.view.progress_text.clear();
      s.view.rate_text.clear();
      s.view.archive_text.clear();
      s.view.space_text.clear();
      s.view.message = restore_text(*s.restore);
    }
    void operator()(event::Failed& e) {
      // Copies the message, since the assignment to view.message below may move it away.
      s.failure_message = e.progress_saved ? std::optional<std::string>(e.message) : std::nullopt;
      s.view.phase = JobPhase::Failed;
      s.view.rate_text.clear();
      s.view.message = e.progress_saved ? ui_text::progress_saved(e.message) : std::move(e.message);
      s.view.retryable = !s.is_test && e.retryable;
      s.progress_saved = e.progress_saved;
    }
  };
  std::visit(Apply{*this}, event);
  // The message was cleared at the start of this call, so a closing task gets its notice back
  // while it is still active.
  if (closing && active()) view.message = "Pausing after the current batch…";
  view.title = title();
  // Has to follow the visit, as it reads the phase, keep_archive and progress_saved that the event
  // may have changed. A failure counts only when its progress was saved.
  view.restorable = !is_restore && !is_test && !keep_archive &&
                    (view.phase == JobPhase::Paused || (view.phase == JobPhase::Failed && progress_saved));
}

}  // namespace corvexia::gui
