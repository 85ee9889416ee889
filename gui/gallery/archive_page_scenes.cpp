// The archive page's content in its states: the entries list, the options panel over the
// extraction states and plans, and the disk-space panel.
#include <QObject>
#include <QQuickItem>

#include <string>
#include <vector>

#include "windows/main/entries_model.h"
#include "windows/main/main_window_state.h"
#include "scene.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"

namespace corvexia::gui::gallery {
namespace {

using archive::EntryKind;

// A photo library three folders deep with a link and an empty folder, the deep path expanded.
EntriesModel* deep_tree(QObject& owner) {
  // Only library/2023/ is listed as a folder; the others, such as 2024 and beach, appear just as
  // parts of paths, so build_tree has to make them. The <b> in the first name would go missing
  // from the picture if a view read names as markup.
  std::vector<entries::TreeEntry> listed = {
      {"library/2024/summer/beach/IMG_0001 <b>sunset.jpg", EntryKind::File, 4813020},
      {"library/2024/summer/beach/IMG_0002.jpg", EntryKind::File, 5120778},
      {"library/2024/summer/beach/panorama of the bay.jpg", EntryKind::File,
       48133020},
      {"library/2024/summer/notes.txt", EntryKind::File, 812},
      {"library/2024/winter/IMG_0100.jpg", EntryKind::File, 3911000},
      {"library/2023/", EntryKind::Folder, 0},
      {"library/latest", EntryKind::Symlink, 24},
      {"library/index.db", EntryKind::File, 1048576},
  };
  auto* model = new EntriesModel(entries::build_tree(listed), &owner);
  // Rows count what is visible at that moment, so the order runs from the outer folder to the
  // inner: summer reaches row 3 only once 2024 at row 2 is open, and beach row 4 only after that.
  // Adding or renaming a listed entry can shift these numbers.
  model->toggle(2, 1);  // 2024
  model->toggle(3, 1);  // summer
  model->toggle(4, 1);  // beach
  return model;
}

// The figures are fixed texts, not worked out from each other. keep_archive picks the required
// amount, 9.8 GB when kept or 3.1 GB when removed, and fits picks the headline, the bar and the
// amount left, so the two can be combined freely.
SpacePlanData fitting_plan(bool keep_archive, bool fits) {
  SpacePlanData d;
  d.available_text = "118.4 GB";
  d.required_removed_text = "3.1 GB";
  d.required_kept_text = "9.8 GB";
  d.reserved_text = "2.0 GB";
  d.required_text = keep_archive ? d.required_kept_text : d.required_removed_text;
  d.available_after_text = fits ? "112.6 GB" : "-";
  d.headline = fits ? "Sufficient disk space" : "Insufficient disk space. 1.2 GB more is required.";
  d.bar = fits ? 0.04f : 1.0f;
  d.fits = fits;
  d.keep_archive = keep_archive;
  // A default SpacePlanData, which does not get this flag set here, serves as the plan of the
  // new-calculating state.
  d.present = true;
  return d;
}

// A window state for the options panel.
QVariantMap window_in(SceneContext& c, int state, bool kept, SpacePlanData plan, bool valid = true) {
  // The QVariant carries only the pointer, so the parent owner keeps the state alive. In shoot,
  // owner is declared before the component's object and therefore outlives it.
  auto* window = new MainWindowState(&c.owner);
  window->set_extraction_state(state);
  window->set_archive_kept(kept);
  window->set_destination("/home/user/Downloads/photos-2024");
  window->set_space_plan(SpacePlanView(std::move(plan)));
  window->set_remove_archive(true);
  if (!valid) {
    window->set_reserved_space("2.5.");
    window->set_reserved_space_valid(false);
  }
  return {{"window", QVariant::fromValue(window)}};
}

// Setups run once per picture, so six times for each state (three languages by two schemes), each
// time with a fresh engine and owner. They must build their objects anew and not share them.
std::vector<Scene> scenes() {
  std::vector<Scene> list;
  list.push_back({.name = "entries-view",
                  .component = "EntriesView",
                  .width = 560,
                  .height = 360,
                  .states = {{"deep-tree",
                              [](SceneContext& c) {
                                return QVariantMap{{"model", QVariant::fromValue<QObject*>(deep_tree(c.owner))},
                                                   {"current_row", 5}};
                              },
                              [](QObject& root, SceneContext&) {
                                // This runs after the window is shown and settled. If focus_area
                                // holds no item, the value is null and the picture is taken
                                // without this step.
                                if (auto* focus = root.property("focus_area").value<QQuickItem*>())
                                  focus->forceActiveFocus();
                              }},
                             {"empty", [](SceneContext& c) {
                                return QVariantMap{
                                    {"message", c.language.texts().value("archive_is_empty")}};
                              }}}});
  list.push_back(
      {.name = "extract-options",
       .component = "ExtractOptions",
       .width = 640,
       .states = {{"new-fits", [](SceneContext& c) { return window_in(c, 0, false, fitting_plan(false, true)); }},
                  {"new-does-not-fit",
                   [](SceneContext& c) { return window_in(c, 0, false, fitting_plan(false, false)); }},
                  {"new-calculating", [](SceneContext& c) { return window_in(c, 0, false, SpacePlanData{}); }},
                  {"new-invalid-reserve",
                   [](SceneContext& c) { return window_in(c, 0, false, fitting_plan(false, true), false); }},
                  {"partly-extracted", [](SceneContext& c) { return window_in(c, 1, false, fitting_plan(false, true)); }},
                  {"partly-extracted-kept",
                   [](SceneContext& c) { return window_in(c, 1, true, fitting_plan(true, true)); }},
                  {"all-extracted", [](SceneContext& c) {
                     SpacePlanData none;
                     none.headline = std::string(pick(texts::Text::no_entries_remaining));
                     none.fits = true;
                     none.present = true;
                     return window_in(c, 2, false, none);
                   }}}});
  // The plan is captured by value because setups run after scenes() has returned, when noted,
  // error and refused are gone; a reference would dangle.
  auto panel = [](SpacePlanData d) {
    return [d](SceneContext&) { return QVariantMap{{"plan", QVariant::fromValue(SpacePlanView(d))}}; };
  };
  SpacePlanData noted = fitting_plan(false, true);
  noted.notes = "There is also enough space to keep the archive. The destination is on another drive, so removing "
                "the archive does not free space there.";
  SpacePlanData error;
  error.headline = "Cannot read the free space of /media/usb: Permission denied.";
  error.present = true;
  // Starts from the plan that does not fit, then puts back the bar and the remaining amount of the
  // fitting one: space is not what stands in the way here, so fits is false beside figures that
  // look sufficient.
  SpacePlanData refused = fitting_plan(false, false);
  refused.available_after_text = "112.6 GB";
  refused.bar = 0.04f;
  refused.headline = ui_text::keep_archive_hint(
                         "/home/user/Downloads/photos-2024.zip has another hard link, which extracting in place would "
                         "empty as well") +
                     ".";
  list.push_back({.name = "disk-space-panel",
                  .component = "DiskSpacePanel",
                  // Wider than the page gives it (220 pixels, shown in the main window's
                  // "archive-plan" pictures, where the longer Spanish captions are elided).
                  .width = 300,
                  .states = {{"fits", panel(fitting_plan(false, true))},
                             {"fits-kept", panel(fitting_plan(true, true))},
                             {"does-not-fit", panel(fitting_plan(true, false))},
                             {"notes", panel(noted)},
                             {"error", panel(error)},
                             {"hard-link-refusal", panel(refused)},
                             {"no-entries-remaining", [](SceneContext&) {
                                SpacePlanData none;
                                none.headline = std::string(pick(texts::Text::no_entries_remaining));
                                none.fits = true;
                                none.present = true;
                                return QVariantMap{{"plan", QVariant::fromValue(SpacePlanView(none))}};
                              }}}});
  list.push_back({.name = "disk-space-calculating",
                  .component = "DiskSpaceCalculating",
                  .width = 252,
                  .states = {{"plain", [](SceneContext&) { return QVariantMap{}; }}}});
  return list;
}

// Registers scenes while static objects are set up, before main. Only the function pointer is
// stored, so no scene is built until main calls SceneTable::all(), after QGuiApplication exists.
// The list sits in a function's static, so the order in which files are initialised does not
// matter.
const SceneTable table(scenes);

}  // namespace
}  // namespace corvexia::gui::gallery
