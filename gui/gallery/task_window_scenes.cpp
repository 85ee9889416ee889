// The task window in every phase of a job, and with each question over it. Its records are
// English only (the runner composes them); the buttons and the questions follow the language.
#include <chrono>

#include "jobs/progress.h"
#include "scene.h"
#include "windows/task/task_window.h"
#include "text/ui_text.h"

namespace corvexia::gui::gallery {
namespace {

using Clock = TaskViewState::Clock;

// An extraction of photos-2024.7z brought to `phase` through the events a job posts, with its
// figures at 40 % after a few seconds.
TaskViewState job_in(JobPhase phase) {
  TaskViewState s = TaskViewState::new_extract(false, "photos-2024.7z");
  s.set_destination("/home/user/Pictures");
  // The events are applied in the order a job goes through them, and each early return below stops
  // at the phase asked for.
  s.apply_event(event::Checking{});
  if (phase == JobPhase::Checking) return s;
  // This branch ends before extraction starts, so the state has no progress figures. The 2.3 GB
  // available is below the 3.1 GB required.
  if (phase == JobPhase::InsufficientSpace) {
    engine::SpacePlan plan;
    plan.available = 2300000000;
    plan.need_if_removed = 3100000000;
    plan.need_if_kept = 9800000000;
    plan.required = plan.need_if_removed;
    plan.reserved = 2000000000;
    plan.same_volume = true;
    s.apply_event(event::InsufficientSpace{plan});
    return s;
  }
  s.apply_event(event::Extracting{"/home/user/Pictures/photos-2024", false});
  // Takes the place of a running job's counters, which `update_progress` reads.
  JobControl control;
  control.total = 3400000000;
  control.archive_length = 1900000000;
  // A fixed starting time instead of the real clock makes the figures the same on each run.
  const Clock::time_point start{};
  // Five samples one second apart, from 0 to 4. The last has 4 × 340,000,000 = 1,360,000,000 bytes
  // done, which is 40 % of the 3,400,000,000 total, at a steady 340 MB per second.
  for (int second = 0; second <= 4; ++second) {
    control.done = uint64_t(second) * 340000000;
    s.update_progress(start + std::chrono::seconds(second), control);
  }
  // The closing event comes after the samples, so the state already has its figures. A phase not
  // named here or above is returned as extracting.
  if (phase == JobPhase::Paused) s.apply_event(event::Paused{});
  if (phase == JobPhase::Complete) s.apply_event(event::Extracted{"/home/user/Pictures/photos-2024", {}, false});
  if (phase == JobPhase::Failed)
    s.apply_event(event::Failed{"Cannot write 'holiday video.mp4': No space left on device.", true});
  return s;
}

// The returned function keeps its own copies of `phase` and `more`, as it runs long after this
// call has returned.
SceneState phase_state(const char* name, JobPhase phase, std::function<void(TaskWindowState&)> more = {}) {
  return {name, [phase, more](SceneContext& context) {
            auto* state = new TaskWindowState(&context.owner);
            const TaskViewState job = job_in(phase);
            TaskViewData view = job.view;
            // The queue text is not part of the job's events, so it is added to a copy of the
            // view.
            view.queue_text = "Archive 1 of 2";
            state->set_task(view);
            state->set_space_plan(job.space);
            // Runs last, so that a notice or a question comes on top of a state that already has
            // its task and plan. An empty `more` is skipped.
            if (more) more(*state);
            return QVariantMap{{"state", QVariant::fromValue(state)}};
          }};
}

// The password and replace questions are both shown over a job that is still checking.
std::vector<Scene> scenes() {
  return {{.name = "task-window",
           .component = "TaskWindow",
           .width = 480,
           .height = 270,
           .states = {
               phase_state("checking", JobPhase::Checking),
               phase_state("extracting", JobPhase::Extracting),
               phase_state("paused", JobPhase::Paused),
               phase_state("complete", JobPhase::Complete),
               phase_state("complete-no-folder-program", JobPhase::Complete,
                           [](TaskWindowState& state) {
                             state.show_notice(QString::fromStdString(ui_text::no_folder_handler(
                                                   "/home/user/Pictures/photos-2024")),
                                               true);
                           }),
               phase_state("failed", JobPhase::Failed),
               phase_state("insufficient-space", JobPhase::InsufficientSpace),
               phase_state("password", JobPhase::Checking,
                           [](TaskWindowState& state) { state.show_password("photos-2024.7z", true); }),
               phase_state("replace", JobPhase::Checking,
                           [](TaskWindowState& state) {
                             state.show_replace(
                                 QString::fromStdString(ui_text::file_exists("IMG_0001.jpg", "/home/user/Pictures")),
                                 QString::fromStdString(ui_text::replace_explanation(true)),
                                 QString::fromStdString(ui_text::apply_to_next_files(11, "11")));
                           }),
           }}};
}

// The constructor registers the scenes at static initialisation, and the object is not used after
// that.
const SceneTable table(scenes);

}  // namespace
}  // namespace corvexia::gui::gallery
