// The main window's archive page behind its markup: the opened archive's entries, the extraction
// options (destination, reserved space, verify first, remove the archive, close when done) saved
// to the settings as they change, the disk-space plan computed on worker threads whenever one of
// its inputs changes, and the Extract, Test and Restore commands. UI thread only, except the plan
// workers, which meet it only through the plan slot's lock and posted results.
#pragma once

#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "windows/main/entries.h"
#include "windows/main/entries_model.h"
#include "windows/main/main_window_state.h"
#include "jobs/progress.h"
#include "jobs/runner.h"
#include "windows/settings.h"
#include "windows/theme.h"
#include "text/language.h"

class QQmlEngine;
class QWindow;

namespace corvexia::gui {

namespace fs = std::filesystem;

namespace main_window {

// The reserve in bytes that a reserved-space text asks for (GB in decimal units; "," or "." as
// the decimal mark; blank for 0); none when the text is not a number from 0 up to, not including,
// 1,000,000.
std::optional<uint64_t> parse_reserved_space(std::string_view text);

struct PlanRequest {
  fs::path destination;
  PlanSlotPtr slot;
  uint64_t reserve = 0;
  uint64_t number = 0;
  bool keep_archive = false;
  bool resuming = false;
};

struct PlanResult {
  SpacePlanData plan;
  std::optional<std::string> refusal;  // why the archive cannot be extracted in place while removed
  uint64_t number = 0;
};

// The plan worker's body: the plan of the slot's archive under the slot's lock, or none when there
// is nothing to show (no archive in the slot; a poisoned slot; a request that `newest` has already
// passed by the time it holds the lock, whose result would be dropped anyway).
std::optional<PlanResult> compute_space_plan(const PlanRequest& request, const std::atomic<uint64_t>* newest = nullptr);

}  // namespace main_window

class ArchivePage : public std::enable_shared_from_this<ArchivePage> {
 public:
  using SaveSettings = std::function<void(const settings::Settings&, const fs::path&)>;
  // Runs a plan worker's body; by default on a worker thread of its own.
  using StartPlan = std::function<void(std::function<void()>)>;

  // Connects the window's option, entry and job callbacks to this page; the option values are
  // taken from `settings`. The page lives as long as the caller keeps it; the connections end with it.
  static std::shared_ptr<ArchivePage> create(MainWindowState* window, std::shared_ptr<Runner> runner,
                                             settings::Settings settings, std::optional<fs::path> settings_path);
  ~ArchivePage();
  ArchivePage(const ArchivePage&) = delete;
  ArchivePage& operator=(const ArchivePage&) = delete;

  // Where the folder dialog opens: the engine that makes it, the window that is its parent, and
  // that window's colours and language.
  void set_dialog_host(QQmlEngine* engine, QWindow* window, Theme* theme, Language* language);
  void set_save_settings(SaveSettings save) { save_ = std::move(save); }
  void set_start_plan(StartPlan start) { start_plan_ = std::move(start); }

  // An open begins: the plan slot is emptied, results of earlier requests become stale, and the
  // disk-space panel goes back to its record before any plan. With `keep_shown` the archive shown
  // until now stays aside (unless one already is), for a cancelled open to bring back.
  void begin_open(bool keep_shown = false);
  // The open was cancelled: the archive kept aside takes the page again, with a new plan. False
  // when none was kept.
  bool cancel_open();
  // Lets go of the archive kept aside (the open ended otherwise).
  void drop_previous();
  // The opened archive takes over the page: its entries, its destination and extraction state,
  // and the plan slot holding its archive; then a plan is requested.
  void show_opened_archive(entries::OpenedArchive opened, const fs::path& archive_path);

  bool effective_keep_archive() const;
  void refresh_space_plan();
  void show_space_plan(main_window::PlanResult result);

  void on_reserved_space_edited(const QString& text);
  void on_remove_archive_changed();
  void on_verify_first_changed();
  void on_close_when_done_changed();
  void on_browse_destination();
  void apply_chosen_destination(const fs::path& folder);
  void on_extract();
  void on_test();
  void on_restore_archive();
  void on_entry_toggled(int row, int action);

  const fs::path& destination() const { return destination_; }
  uint64_t keep_free() const { return keep_free_; }
  uint64_t plan_generation() const { return generation_->load(); }
  const PlanSlotPtr& plan() const { return plan_; }
  const settings::Settings& settings() const { return settings_; }
  const std::optional<fs::path>& archive() const { return archive_; }
  entries::ExtractionState extraction_state() const { return extraction_state_; }
  EntriesModel* entries_model() const { return entries_.get(); }

 private:
  ArchivePage(MainWindowState* window, std::shared_ptr<Runner> runner, settings::Settings settings,
              std::optional<fs::path> settings_path);
  void connect_window();
  void save();
  // The handover of the plan slot to a job: a new empty slot here, and the job's thread empties
  // the old one under its lock before it opens the archive itself.
  void hand_plan_to_job();
  bool job_active() const;

  QPointer<MainWindowState> window_;
  std::shared_ptr<Runner> runner_;
  settings::Settings settings_;
  std::optional<fs::path> settings_path_;
  SaveSettings save_ = settings::save_in_background;
  StartPlan start_plan_;

  std::optional<fs::path> archive_;
  std::string display_name_;
  std::optional<std::string> password_;
  fs::path destination_;
  uint64_t keep_free_ = 0;
  entries::ExtractionState extraction_state_ = entries::ExtractionState::NotStarted;
  bool forced_keep_ = false;
  PlanSlotPtr plan_ = std::make_shared<PlanSlot>();
  PlanSlotPtr previous_plan_;  // the slot of the archive shown before the open in progress
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<EntriesModel> entries_;

  QPointer<QQmlEngine> dialog_engine_;
  QPointer<QWindow> dialog_parent_;
  QPointer<Theme> dialog_theme_;
  QPointer<Language> dialog_language_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace corvexia::gui
