/*
 * Connects the main window's archive page to the opened archive, the saved settings and the job
 * runner. Window signals reach handlers that update the page's options, save them and, where the
 * disk-space plan depends on them, request a new plan. A plan is computed on a worker under the
 * lock of the slot that holds the archive, then posted back to the UI thread; a shared generation
 * number lets both sides drop outdated results. Extract and Restore take the slot away from the
 * page and leave an empty one, while Test leaves it in place.
 */
#include "windows/main/archive_page.h"

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "engine/space_plan.h"
#include "session/opening.h"
#include "jobs/threads.h"
#include "text/ui_text.h"
#include "util/utf8.h"
#include "windows/folder_chooser.h"

namespace corvexia::gui {

namespace main_window {
namespace {

// The text without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    const size_t len = util::decode_utf8(text, start, cp);
    // Length 0 means that the bytes do not decode; trimming stops there and leaves them for the
    // number parser to refuse.
    if (len == 0 || !util::is_white_space(cp)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t cp = 0;
    // The decoded length must cover all the bytes stepped over. U+3000 is E3 80 80: begin moves
    // back two bytes to E3, the length is 3 and the character goes. Stray continuation bytes do
    // not match and stay.
    if (util::decode_utf8(text, begin, cp) != end - begin || !util::is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

SpacePlanData headline_only(std::string headline, bool fits) {
  SpacePlanData d;
  d.headline = std::move(headline);
  d.fits = fits;
  d.present = true;
  return d;
}

}  // namespace

std::optional<uint64_t> parse_reserved_space(std::string_view text) {
  std::string number(trim_white_space(text));
  if (number.empty()) return 0;
  // Commas become decimal points, not group marks: "1,5" is 1.5 and "1,000" is 1. "1,000,5"
  // becomes "1.000.5", where parsing stops at the second point and the end check refuses it.
  for (char& c : number)
    if (c == ',') c = '.';
  std::string_view digits = number;
  // from_chars takes no plus sign; one in front of the number is allowed.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // The whole text must be used up, so "5 GB" is refused, as is a number too large for a double.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which isfinite() turns away. The upper limit keeps
  // the byte count below 1e15, well within 64 bits.
  if (!std::isfinite(value) || value < 0 || value >= 1000000) return std::nullopt;
  // 1.5 gives 1,500,000,000 bytes; a fraction of a byte is cut off.
  return static_cast<uint64_t>(value * 1e9);
}

std::optional<PlanResult> compute_space_plan(const PlanRequest& request, const std::atomic<uint64_t>* newest) {
  // Held to the end of the function, so a job that wants the archive from this slot waits until
  // the plan is finished.
  std::unique_lock lock(request.slot->lock);
  if (request.slot->poisoned) {
    std::fprintf(stderr, "corvexia-gui: internal error: plan thread panicked\n");
    return std::nullopt;
  }
  if (request.slot->archive == nullptr) return std::nullopt;
  // A newer request or open has passed this one by: its result would only be dropped.
  if (newest != nullptr && newest->load() != request.number) return std::nullopt;
  try {
    archive::Archive& archive = *request.slot->archive;
    std::optional<std::string> refusal = session::describe_in_place_hazard(archive);
    // The hazard matters when the archive is removed while it is extracted; keeping it lifts the
    // refusal.
    if (request.keep_archive) refusal.reset();
    auto plan = engine::plan_space(archive, request.destination, request.resuming, request.reserve, request.keep_archive);
    PlanResult result;
    result.number = request.number;
    if (!plan) {
      // A failed plan still gives a result: its error text becomes the headline, marked as not
      // fitting, and the refusal is not passed on.
      result.plan = headline_only(progress::trim_end_owned(plan.error().chain()), false);
      return result;
    }
    result.plan = progress::space_plan_texts(*plan);
    if (refusal) {
      // The plan's other texts stay; the refusal replaces the headline and overrides a plan that
      // would fit.
      result.plan.headline = *refusal;
      result.plan.fits = false;
      result.refusal = std::move(refusal);
    }
    return result;
  } catch (...) {
    // An exception may have left the archive half changed, so the mark makes later requests on
    // this slot return nothing. A new slot starts without it.
    request.slot->poisoned = true;
    throw;
  }
}

}  // namespace main_window

std::shared_ptr<ArchivePage> ArchivePage::create(MainWindowState* window, std::shared_ptr<Runner> runner,
                                                 settings::Settings settings, std::optional<fs::path> settings_path) {
  std::shared_ptr<ArchivePage> page(
      new ArchivePage(window, std::move(runner), std::move(settings), std::move(settings_path)));
  // This cannot move into the constructor: weak_from_this() is empty until the shared_ptr above
  // owns the page.
  page->connect_window();
  return page;
}

ArchivePage::ArchivePage(MainWindowState* window, std::shared_ptr<Runner> runner, settings::Settings settings,
                         std::optional<fs::path> settings_path)
    : window_(window), runner_(std::move(runner)), settings_(settings), settings_path_(std::move(settings_path)),
      keep_free_(settings.keep_free) {
  start_plan_ = [](std::function<void()> body) {
    if (auto started = start_worker(std::move(body)); !started)
      std::fprintf(stderr, "corvexia-gui: %s\n", started.error().chain().c_str());
  };
}

ArchivePage::~ArchivePage() {
  for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
  // Clears the model only if it is still this page's. entries_ is destroyed after this body, so
  // the window has let go of it by then.
  if (window_ && window_->entries() == entries_.get()) window_->set_entries(nullptr);
}

void ArchivePage::connect_window() {
  if (!window_) return;
  MainWindowState* w = window_;
  std::weak_ptr<ArchivePage> weak = weak_from_this();
  // Each handler finds the page through a weak reference: a signal raised after the page is gone
  // does nothing.
  auto on = [&](auto signal, auto handler) {
    connections_.push_back(QObject::connect(w, signal, w, [weak, handler](auto&&... args) {
      // The locked pointer keeps the page alive until the handler returns, even if the handler's
      // work drops the last other reference.
      if (std::shared_ptr<ArchivePage> page = weak.lock()) (page.get()->*handler)(args...);
    }));
  };
  on(&MainWindowState::reserved_space_edited, &ArchivePage::on_reserved_space_edited);
  on(&MainWindowState::remove_archive_changed, &ArchivePage::on_remove_archive_changed);
  on(&MainWindowState::verify_first_changed, &ArchivePage::on_verify_first_changed);
  on(&MainWindowState::close_when_done_changed, &ArchivePage::on_close_when_done_changed);
  on(&MainWindowState::browse_destination, &ArchivePage::on_browse_destination);
  on(&MainWindowState::extract, &ArchivePage::on_extract);
  on(&MainWindowState::test, &ArchivePage::on_test);
  on(&MainWindowState::restore_archive, &ArchivePage::on_restore_archive);
  on(&MainWindowState::entry_toggled, &ArchivePage::on_entry_toggled);
}

void ArchivePage::set_dialog_host(QQmlEngine* engine, QWindow* window, Theme* theme, Language* language) {
  // These are held as QPointers, so each turns null when its object is destroyed;
  // on_browse_destination() checks the engine, theme and language before use.
  dialog_engine_ = engine;
  dialog_parent_ = window;
  dialog_theme_ = theme;
  dialog_language_ = language;
}

void ArchivePage::save() {
  if (settings_path_ && save_) save_(settings_, *settings_path_);
}

namespace {

// What the page lets go of (an archive with its index, an entry tree: large for a large archive)
// is freed on a worker thread, so that the UI thread never spends a frame on it. Without a
// worker it goes here.
template <class... Things>
void release_elsewhere(Things&&... things) {
  auto held = std::make_shared<std::tuple<std::decay_t<Things>...>>(std::forward<Things>(things)...);
  (void)start_worker([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace

void ArchivePage::begin_open(bool keep_shown) {
  // With archive A shown, opening B with keep_shown puts A's slot aside. If C is then opened the
  // same way, A stays aside and B's slot is released below, so a cancel goes back to A. Without
  // keep_shown both slots go.
  if (!keep_shown && previous_plan_) release_elsewhere(std::move(previous_plan_));
  else if (keep_shown && !previous_plan_) previous_plan_ = std::move(plan_);
  if (plan_) release_elsewhere(std::move(plan_));
  plan_ = std::make_shared<PlanSlot>();
  // Plans still running now carry an old number, so they are dropped either by the worker or by
  // show_space_plan().
  generation_->fetch_add(1);
  if (window_) window_->set_space_plan(SpacePlanView());
}

bool ArchivePage::cancel_open() {
  if (!previous_plan_) return false;
  // The entries, the destination and the options never left the window; only the plan slot did.
  plan_ = std::move(previous_plan_);
  // begin_open() cleared the panel and made earlier results stale, so the old archive needs a
  // fresh plan.
  refresh_space_plan();
  return true;
}

void ArchivePage::drop_previous() {
  if (previous_plan_) release_elsewhere(std::move(previous_plan_));
}

void ArchivePage::show_opened_archive(entries::OpenedArchive opened, const fs::path& archive_path) {
  drop_previous();
  archive_ = archive_path;
  display_name_ = opened.name;
  password_ = std::move(opened.password);
  destination_ = opened.destination;
  extraction_state_ = opened.extraction_state;
  forced_keep_ = opened.resume_keeps_archive;
  // A new slot, not the old one refilled: a worker may still hold the old one, and its poisoned
  // mark must not carry over.
  release_elsewhere(std::exchange(plan_, std::make_shared<PlanSlot>()));
  // No lock is needed, since no worker can see the new slot until refresh_space_plan() copies it
  // into a request.
  plan_->archive = std::move(opened.archive);
  plan_->parts = std::move(opened.parts);
  auto model = std::make_unique<EntriesModel>(std::move(opened.entries));
  if (window_) {
    window_->set_entries(model.get());
    window_->set_extraction_state(int(extraction_state_));
    window_->set_archive_kept(forced_keep_);
    window_->set_destination(QString::fromStdString(destination_.string()));
  }
  // The previous model goes only once the window no longer shows it; its tree goes elsewhere.
  if (entries_) release_elsewhere(entries_->take_tree());
  entries_ = std::move(model);
  // Comes last because the request reads the destination, the extraction state and the slot set
  // above.
  refresh_space_plan();
}

bool ArchivePage::effective_keep_archive() const {
  // Once an extraction has begun, the value that came with the opened archive decides and the
  // window's option is ignored.
  if (extraction_state_ != entries::ExtractionState::NotStarted) return forced_keep_;
  return window_ && !window_->remove_archive();
}

void ArchivePage::refresh_space_plan() {
  if (!window_) return;
  if (extraction_state_ == entries::ExtractionState::AllExtracted) {
    window_->set_space_plan(
        SpacePlanView(main_window::headline_only(std::string(pick(texts::Text::no_entries_remaining)), true)));
    return;
  }
  // The request carries copies, so the worker reads no member of the page. With the generation at
  // 4, this call raises it to 5 and numbers the request 5; a plan numbered 4 is then stale.
  main_window::PlanRequest request{.destination = destination_,
                                    .slot = plan_,
                                    .reserve = keep_free_,
                                    .number = generation_->fetch_add(1) + 1,
                                    .keep_archive = effective_keep_archive(),
                                    .resuming = extraction_state_ == entries::ExtractionState::PartiallyExtracted};
  std::weak_ptr<ArchivePage> weak = weak_from_this();
  // The worker shares ownership of the counter, which therefore outlives the page if need be. It
  // holds the page weakly and leaves the locking to the posted function on the UI thread, so the
  // page is not destroyed on a worker.
  start_plan_([request = std::move(request), newest = generation_, weak]() mutable {
    std::optional<main_window::PlanResult> result = main_window::compute_space_plan(request, newest.get());
    if (!result) return;
    post_to_ui([weak, result = std::move(*result)]() mutable {
      if (std::shared_ptr<ArchivePage> page = weak.lock()) page->show_space_plan(std::move(result));
    });
  });
}

void ArchivePage::show_space_plan(main_window::PlanResult result) {
  // Checked again although the worker did so: an option may have changed after its check and
  // before this ran.
  if (!window_ || result.number != generation_->load()) return;
  if (result.refusal) result.plan.headline = progress::trim_end_owned(ui_text::keep_archive_hint(*result.refusal));
  window_->set_space_plan(SpacePlanView(std::move(result.plan)));
}

void ArchivePage::on_reserved_space_edited(const QString& text) {
  if (!window_) return;
  const std::optional<uint64_t> reserve = main_window::parse_reserved_space(text.toStdString());
  if (!reserve) {
    // The last valid reserve stays in force, in the settings and in the plan, until the text
    // parses again.
    window_->set_reserved_space_valid(false);
    return;
  }
  window_->set_reserved_space_valid(true);
  keep_free_ = *reserve;
  settings_.keep_free = *reserve;
  save();
  refresh_space_plan();
}

void ArchivePage::on_remove_archive_changed() {
  if (!window_) return;
  // The setting holds the opposite of the window's option. It is saved even when
  // effective_keep_archive() ignores the option for a started extraction.
  settings_.keep_archive = !window_->remove_archive();
  save();
  refresh_space_plan();
}

void ArchivePage::on_verify_first_changed() {
  if (!window_) return;
  // No new plan here: verifying first is not among the inputs of a plan request.
  settings_.verify_first = window_->verify_first();
  save();
}

void ArchivePage::on_close_when_done_changed() {
  if (!window_) return;
  settings_.close_when_done = window_->close_when_done();
  save();
}

void ArchivePage::on_browse_destination() {
  if (!window_ || !dialog_engine_ || !dialog_theme_ || !dialog_language_) return;
  // The answer runs on the event loop; the dialog goes once it is answered.
  std::weak_ptr<ArchivePage> weak = weak_from_this();
  // The dialog starts one level up: for /data/out it shows /data.
  const fs::path start = destination_.parent_path();
  auto opened = open_folder_dialog(*dialog_engine_, *dialog_theme_, *dialog_language_,
                                   QString::fromUtf8(pick(texts::Text::select_destination_folder)),
                                   QString::fromStdString(start.string()), dialog_parent_.data(),
                                   [weak](std::optional<QString> folder) {
                                     std::shared_ptr<ArchivePage> page = weak.lock();
                                     if (page && folder) page->apply_chosen_destination(folder->toStdString());
                                   });
  if (!opened) std::fprintf(stderr, "corvexia-gui: %s\n", opened.error().chain().c_str());
}

void ArchivePage::apply_chosen_destination(const fs::path& folder) {
  if (!window_) return;
  window_->set_destination(QString::fromStdString(folder.string()));
  // The chosen folder is taken as it is, with no subfolder added for the archive.
  destination_ = folder;
  refresh_space_plan();
}

// A missing runner or a runner without a state counts as no active job.
bool ArchivePage::job_active() const { return runner_ && runner_->state() && runner_->state()->active(); }

void ArchivePage::hand_plan_to_job() {
  PlanSlotPtr previous = std::exchange(plan_, std::make_shared<PlanSlot>());
  // The callback shares ownership of the old slot, so the slot lives until the job gets to it. Its
  // lock waits for a plan in progress, and the reset then closes the page's hold on the archive.
  // The caller must have checked runner_.
  runner_->control()->before_open = [previous] {
    std::lock_guard lock(previous->lock);
    previous->archive.reset();
  };
}

void ArchivePage::on_extract() {
  if (!archive_ || !window_ || !runner_ || job_active()) return;
  // The job gets a destination only for an extraction that has not started; for a started one it
  // is left out, though the progress view below still shows the page's.
  ExtractJob job{.archive = *archive_,
                 .destination = extraction_state_ == entries::ExtractionState::NotStarted
                                    ? std::optional<fs::path>(destination_)
                                    : std::nullopt,
                 .password = password_,
                 .keep_free = keep_free_,
                 .verify_first = window_->verify_first(),
                 .keep_archive = effective_keep_archive(),
                 .extract_here = false};
  // The job takes the opened archive from the slot on its thread, reusing it if it still can.
  job.opened = std::exchange(plan_, std::make_shared<PlanSlot>());
  TaskViewState state = TaskViewState::new_extract(false, display_name_);
  state.keep_archive = job.keep_archive;
  state.set_destination(destination_);
  runner_->start_job(std::move(state), std::move(job));
}

void ArchivePage::on_test() {
  if (!archive_ || !runner_ || job_active()) return;
  // The job gets the path and password, not the slot, so plans can go on being computed meanwhile.
  runner_->start_job(TaskViewState::new_test(display_name_), TestJob{*archive_, password_});
}

void ArchivePage::on_restore_archive() {
  if (!runner_ || job_active() || !archive_) return;
  // Must come before start_job(), so that the callback is in place when the job's thread opens the
  // archive.
  hand_plan_to_job();
  runner_->start_job(TaskViewState::new_restore(display_name_), RestoreJob{*archive_});
}

void ArchivePage::on_entry_toggled(int row, int action) {
  // There is no model until an archive has been shown.
  if (entries_) entries_->toggle(row, action);
}

}  // namespace corvexia::gui

