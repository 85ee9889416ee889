// The shared components in their states.
#include <string>

#include "scene.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"

namespace corvexia::gui::gallery {
namespace {

QVariant task(const TaskViewData& data) { return QVariant::fromValue(TaskView(data)); }

// A running extraction's figures, in the picture's language.
TaskViewData running(JobPhase phase, float progress) {
  // The texts come out in the picture's language only when this is called from inside a setup:
  // shoot sets the language index before it runs the setup.
  TaskViewData data;
  data.phase = phase;
  data.progress = progress;
  data.progress_text = ui_text::done_of_total("1.2 GB", "3.4 GB");
  // The count is given twice, as a number and as its text, and the two have to agree.
  data.rate_text = ui_text::speed_and_time_left("48.1 MB", ui_text::minutes(2, "2"));
  data.message = std::string(ui_text::task_title(phase, false, false, "photos-2024.7z"));
  return data;
}

// The keys of the property maps have to match properties that the component declares: create()
// drops an unknown key with a warning, and the picture is still taken without it. A text that
// comes out elided, by contrast, fails the picture unless it declares elidesByDesign.
std::vector<Scene> scenes() {
  std::vector<Scene> list;
  list.push_back({.name = "divider",
                  .component = "Divider",
                  .width = 320,
                  .states = {{"plain", [](SceneContext&) { return QVariantMap{{"height", 1}}; }}}});
  list.push_back(
      {.name = "progress-heading",
       .component = "ProgressHeading",
       .width = 420,
       .states = {{"running",
                   [](SceneContext&) { return QVariantMap{{"task", task(running(JobPhase::Extracting, 0.4f))}}; }},
                  {"failed", [](SceneContext&) {
                     // Only the message is replaced: the progress of 0.4 and the figures stay as
                     // they are for a running task.
                     TaskViewData data = running(JobPhase::Failed, 0.4f);
                     data.message = ui_text::progress_saved("Cannot write 'holiday <b>video</b>.mp4': No space left "
                                                            "on device.");
                     return QVariantMap{{"task", task(data)}};
                   }}}});
  list.push_back({.name = "progress-status",
                  .component = "ProgressStatus",
                  .width = 360,
                  .states = {{"reading",
                              [](SceneContext&) {
                                return QVariantMap{{"text", QString::fromStdString(ui_text::reading_archive(42))}};
                              }},
                             {"destination", [](SceneContext&) {
                                return QVariantMap{
                                    {"text", QString::fromStdString(ui_text::destination("/home/user/Downloads"))}};
                              }}}});
  list.push_back(
      {.name = "progress-details",
       .component = "ProgressDetails",
       .width = 420,
       .states = {{"extracting",
                   [](SceneContext&) { return QVariantMap{{"task", task(running(JobPhase::Extracting, 0.35f))}}; }},
                  {"checking",
                   [](SceneContext&) {
                     return QVariantMap{{"task", task(running(JobPhase::Checking, 0.0f))}, {"sweep", 1.3}};
                   }},
                  {"archive-left", [](SceneContext&) {
                     TaskViewData data = running(JobPhase::Extracting, 0.8f);
                     data.archive_text = ui_text::archive_remaining("640 MB");
                     return QVariantMap{{"task", task(data)}};
                   }}}});
  // The task buttons: `in_task_window`, phase and flags.
  struct Row {
    // Becomes part of the PNG's name, so it has to be unique within the scene, or a later picture
    // overwrites an earlier one.
    const char* state;
    bool in_task_window;
    JobPhase phase;
    bool restorable, extracted, retryable;
  };
  // The task- or main- prefix follows in_task_window. Paused is shown for both windows with
  // restorable differing, and Complete for both with the same flags.
  const Row rows[] = {
      {"task-checking", true, JobPhase::Checking, false, false, false},
      {"task-pausing-restorable", true, JobPhase::Pausing, true, false, false},
      {"task-paused", true, JobPhase::Paused, false, false, false},
      {"main-paused", false, JobPhase::Paused, true, false, false},
      {"task-complete", true, JobPhase::Complete, false, true, false},
      {"main-complete", false, JobPhase::Complete, false, true, false},
      {"main-failed-retry", false, JobPhase::Failed, false, false, true},
      {"task-no-space-check-again", true, JobPhase::InsufficientSpace, true, false, true},
  };
  // Height 0 makes shoot fit the window to the content: the item gets 520 - 32 = 488 pixels of
  // width, and the window is as high as the item's implicit height, rounded up, plus 32.
  Scene buttons{.name = "task-view", .component = "TaskView", .width = 520, .height = 0, .states = {}};
  for (const Row& r : rows) {
    // r is a reference, but capturing it by value copies the Row, so the setup still holds its
    // data after rows is gone.
    buttons.states.push_back({r.state, [r](SceneContext&) {
                                TaskViewData data;
                                data.phase = r.phase;
                                data.restorable = r.restorable;
                                data.extracted = r.extracted;
                                data.retryable = r.retryable;
                                return QVariantMap{{"task", task(data)}, {"in_task_window", r.in_task_window}};
                              }});
  }
  list.push_back(std::move(buttons));

  list.push_back(
      {.name = "password-prompt",
       .component = "PasswordPrompt",
       .width = 520,
       .height = 320,
       .states = {{"first", [](SceneContext&) { return QVariantMap{{"archive_name", "photos-2024.7z"}}; }},
                  {"incorrect",
                   [](SceneContext&) {
                     return QVariantMap{{"archive_name", "a very long archive name that wraps <b>over</b> lines.zip"},
                                        {"incorrect", true}};
                   },
                   [](QObject& root, SceneContext&) {
                     // The text goes in through the field's own insert method, once the window is
                     // shown and settled. If no child has this object name, nothing is typed and
                     // the picture is taken all the same.
                     if (auto* field = root.findChild<QObject*>("passwordPromptField"))
                       QMetaObject::invokeMethod(field, "insert", Q_ARG(int, 0), Q_ARG(QString, "secret"));
                   }}}});
  list.push_back(
      {.name = "replace-prompt",
       .component = "ReplacePrompt",
       .width = 560,
       .height = 360,
       .states = {{"single",
                   [](SceneContext&) {
                     // next_label is left out here, given for one file in next-file and for twelve
                     // in next-files, so the prompt is seen without it, with a single file and
                     // with several.
                     return QVariantMap{
                         {"message", QString::fromStdString(ui_text::file_exists("report.pdf", "/home/user/Documents"))},
                         {"explanation", QString::fromStdString(ui_text::replace_explanation(false))}};
                   }},
                  {"next-file",
                   [](SceneContext&) {
                     return QVariantMap{
                         {"message", QString::fromStdString(ui_text::file_exists("notes.txt", "/home/user"))},
                         {"explanation", QString::fromStdString(ui_text::replace_explanation(false))},
                         {"next_label", QString::fromStdString(ui_text::apply_to_next_files(1, "1"))}};
                   }},
                  {"next-files", [](SceneContext&) {
                     // A view that read the name as rich text would treat <img src=x> as an image
                     // and not show the letters. This is also the one state here that sets do_same
                     // and passes true to replace_explanation.
                     return QVariantMap{
                         {"message", QString::fromStdString(ui_text::file_exists(
                                         "<img src=x> a rather long file name of a holiday video.mp4",
                                         "/home/user/Videos/2024/summer"))},
                         {"explanation", QString::fromStdString(ui_text::replace_explanation(true))},
                         {"next_label", QString::fromStdString(ui_text::apply_to_next_files(12, "12"))},
                         {"do_same", true}};
                   }}}});
  return list;
}

// SceneTable::all() sorts the scenes by name with a stable sort, so the order in which files
// register matters only between scenes of equal name.
const SceneTable table(scenes);

}  // namespace
}  // namespace corvexia::gui::gallery
