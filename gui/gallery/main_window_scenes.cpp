// The main window in each of its pages and phases, and the About window.
#include <string>

#include <QCursor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "windows/main/entries.h"
#include "windows/main/entries_model.h"
#include "windows/main/main_window.h"
#include "windows/main/main_window_state.h"
#include "engine/space_plan.h"
#include "jobs/progress.h"
#include "scene.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"

namespace corvexia::gui::gallery {
namespace {

// Decodes the bytes as UTF-8, which the middle dots in the summary of `opened` rely on.
QString q(const std::string& s) { return QString::fromStdString(s); }

// A window state as the controller leaves it after start-up, in the picture's language.
MainWindowState* started(SceneContext& context) {
  // The state is a child of `context.owner`, which keeps it alive as long as the picture and then
  // deletes it. The property maps below carry only a plain pointer to it.
  auto* state = new MainWindowState(&context.owner);
  state->set_rar_supported(true);
  state->set_context_menu_available(true);
  // `pick` follows the thread's current language, so it has to run inside a state's set-up, when
  // that language is already chosen, and not while the table of scenes is built.
  state->set_context_menu_label(q(std::string(pick(texts::Text::context_menu_label))));
  return state;
}

// An opened archive: its name, summary, entries and destination.
MainWindowState* opened(SceneContext& context) {
  MainWindowState* state = started(context);
  // The page number selects what the window shows. In these scenes 1 goes with an archive being
  // opened, 2 with an opened one and 3 with a failed opening. The progress scenes stay on 2 and
  // only add a task.
  state->set_page(2);
  state->set_archive_name("photos-2024.7z");
  // The entry count goes in twice, as grouped text and as a number, and the two must agree.
  state->set_archive_info(q(ui_text::archive_kind("7Z") + " · 3.4 GB · " + ui_text::entry_count("1,234", 1234) +
                            " · " + ui_text::uncompressed_size("3.6 GB")));
  // The summary above is not computed from this list: the four files add up to 13,201,200 bytes,
  // not 3.4 GB. Changing one therefore does not change the other.
  const entries::TreeEntry files[] = {{"photos-2024/january/IMG_0001.jpg", archive::EntryKind::File, 4200000},
                                      {"photos-2024/january/IMG_0002.jpg", archive::EntryKind::File, 3900000},
                                      {"photos-2024/february/IMG_0101.jpg", archive::EntryKind::File, 5100000},
                                      {"photos-2024/notes.txt", archive::EntryKind::File, 1200}};
  // The model gets the same owner as the state, so both last as long as the picture.
  state->set_entries(new EntriesModel(entries::build_tree(files), &context.owner));
  state->set_destination("/home/ana/Pictures/photos-2024");
  return state;
}

// The key is the name of the component's property. The `replace` scene reads the state back under
// the same key, so both places must change together.
QVariantMap with(MainWindowState* state) { return {{"state", QVariant::fromValue(state)}}; }

// An opened archive whose disk-space plan is ready (in the picture's language, as the
// controller composes it).
MainWindowState* planned(SceneContext& context, bool fits) {
  MainWindowState* state = opened(context);
  engine::SpacePlan plan;
  // No planner runs here, so the figures must be kept consistent by hand with `fits`. When it
  // fits, 118.4 GB available less 3.1 GB required leaves 115.3 GB. Otherwise the 2.3 GB available
  // is below the 3.1 GB required.
  plan.available = fits ? 118400000000 : 2300000000;
  plan.need_if_removed = 3100000000;
  plan.need_if_kept = 9800000000;
  // Takes the figure for a removed archive because the state below has `remove_archive` on. A
  // scene that keeps the archive would need `need_if_kept` here.
  plan.required = plan.need_if_removed;
  plan.reserved = 2000000000;
  plan.fits = fits;
  // The subtraction is made only when the plan fits, as 2.3 GB less 3.1 GB would fall below zero.
  plan.available_after = fits ? plan.available - plan.required : 0;
  plan.same_volume = true;
  state->set_remove_archive(true);
  state->set_space_plan(SpacePlanView(progress::space_plan_texts(plan)));
  return state;
}

// The item under `root` (through the item tree) whose `menu` is `menu`: its title in the bar.
QQuickItem* title_of(QQuickItem* root, QObject* menu) {
  // An item without a `menu` property yields a null pointer here, so `menu` must not be null: the
  // first such item would match. `open_menu` checks that before it calls.
  if (root->property("menu").value<QObject*>() == menu) return root;
  // Goes depth first through the visual children, which can differ from the QObject children, and
  // stops at the first match.
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = title_of(child, menu)) return found;
  return nullptr;
}

// Opens the menu `name` of the window's menu bar as a user does, with a click on its title,
// so that the bar lights the title under the pointer as it does then.
std::function<void(QObject&, SceneContext&)> open_menu(const char* name) {
  // The click happens later, when the gallery drives the loaded window. Only the pointer `name` is
  // kept, so it must point to text that lives that long, such as a string literal.
  return [name](QObject& root, SceneContext&) {
    auto* window = qobject_cast<QQuickWindow*>(&root);
    // Finds the menu by its `objectName`, at any depth of the object tree.
    QObject* menu = root.findChild<QObject*>(name);
    // With no such window or menu the drive does nothing, and the picture simply shows the menu
    // closed.
    if (window == nullptr || menu == nullptr) return;
    // The menu bar can lie beside the content item instead of inside it, as in an
    // ApplicationWindow, so the search starts at the topmost item.
    QQuickItem* top = window->contentItem();
    while (top->parentItem() != nullptr) top = top->parentItem();
    QQuickItem* title = title_of(top, menu);
    // Without a title to click, the menu is opened directly, and no title gets lit by the pointer.
    if (title == nullptr) {
      QMetaObject::invokeMethod(menu, "open");
      return;
    }
    // Maps the middle of the title to window coordinates: a title 60 wide and 30 high at (100, 0)
    // gives (130, 15).
    const QPoint centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2)).toPoint();
    // The pointer itself moves there too: the bar follows it once a menu is open.
    QCursor::setPos(window->mapToGlobal(centre));
    // QTest takes window coordinates, whereas the cursor above needed global ones. The move comes
    // before the click so that the title is hovered when it is pressed.
    QTest::mouseMove(window, centre);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
  };
}

// The progress page of an extraction in `phase`, as the main window's pusher shows it.
QVariantMap in_phase(SceneContext& context, JobPhase phase, bool is_test = false) {
  // Starts from the opened archive, so the progress scenes also carry its entries and destination.
  MainWindowState* state = opened(context);
  TaskViewState s = is_test ? TaskViewState::new_test("photos-2024.7z")
                            : TaskViewState::new_extract(false, "photos-2024.7z");
  s.view.phase = phase;
  if (!is_test) s.set_destination("/home/ana/Pictures/photos-2024");
  // This range depends on the order in which `JobPhase` declares its values. Moving a phase in
  // that enum changes which scenes show running figures.
  if (phase >= JobPhase::Verifying && phase <= JobPhase::Paused) {
    s.counts = std::make_pair(uint64_t(1200000000), uint64_t(3400000000));
    // Must match the counts above: 1.2 of 3.4 billion bytes is about 0.35.
    s.view.progress = 0.35f;
    s.view.progress_text = "x";
    s.rate = std::make_pair(uint64_t(48100000), uint64_t(150));
    s.view.rate_text = "x";
    // Only an extraction has a remaining archive size, since a test removes nothing.
    if (!is_test) {
      s.archive_remaining = 2100000000;
      s.view.archive_text = "x";
    }
  }
  // A finished extraction is marked as extracted, while a finished test reports its number of
  // entries instead, the same 1234 as in the archive's summary.
  if (phase == JobPhase::Complete) {
    s.view.extracted = !is_test;
    if (is_test) s.tested_entries = 1234;
  }
  if (phase == JobPhase::Paused) s.view.restorable = true;
  // A failure sets both the retry and the restore flag. Insufficient space, below, sets only the
  // retry flag.
  if (phase == JobPhase::Failed) {
    s.failure_message = "Cannot write 'IMG_0101.jpg': No space left on device.";
    s.view.retryable = true;
    s.view.restorable = true;
  }
  if (phase == JobPhase::InsufficientSpace) {
    s.view.message = "Insufficient disk space. 1.2 GB more is required.";
    s.view.retryable = true;
  }
  // The view is made from `s` as it is now, so every field has to be filled before this step.
  state->set_task(TaskView(main_window::translated_task(s)));
  return with(state);
}

// Each state holds a function and not a finished object, so every picture gets its own fresh
// window state with texts in its own language.
std::vector<Scene> scenes() {
  std::vector<Scene> list;
  Scene window{.name = "main-window", .component = "MainWindow", .width = 980, .height = 660};
  window.states = {
      {"start", [](SceneContext& c) { return with(started(c)); }},
      {"start-drop-hover",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         state->set_drop_hover(true);
         state->set_in_context_menu(true);
         return with(state);
       }},
      {"opening",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         state->set_page(1);
         state->set_archive_name("photos-2024.7z");
         return with(state);
       }},
      {"opening-reading",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         state->set_page(1);
         state->set_archive_name("photos-2024.7z");
         // The status text is the only difference from the `opening` scene.
         state->set_status_text(q(ui_text::reading_archive(42)));
         return with(state);
       }},
      {"open-failed",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         state->set_page(3);
         state->set_archive_name("notes.txt");
         // This message is a fixed English string, so the same text is passed in every language.
         state->set_open_error("Notes.txt is not an archive of a supported format (ZIP, 7z, tar, tar.gz, tar.xz or RAR).");
         return with(state);
       }},
      {"archive", [](SceneContext& c) { return with(opened(c)); }},
      {"progress-1-checking", [](SceneContext& c) { return in_phase(c, JobPhase::Checking); }},
      {"progress-2-verifying", [](SceneContext& c) { return in_phase(c, JobPhase::Verifying); }},
      {"progress-3-extracting", [](SceneContext& c) { return in_phase(c, JobPhase::Extracting); }},
      {"progress-4-pausing", [](SceneContext& c) { return in_phase(c, JobPhase::Pausing); }},
      {"progress-5-paused", [](SceneContext& c) { return in_phase(c, JobPhase::Paused); }},
      {"progress-6-complete", [](SceneContext& c) { return in_phase(c, JobPhase::Complete); }},
      {"progress-6-test-complete", [](SceneContext& c) { return in_phase(c, JobPhase::Complete, true); }},
      {"progress-7-failed", [](SceneContext& c) { return in_phase(c, JobPhase::Failed); }},
      {"progress-8-insufficient-space", [](SceneContext& c) { return in_phase(c, JobPhase::InsufficientSpace); }},
      {"notice",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         state->set_notice(q(std::string(pick(texts::Text::context_menu_added))));
         return with(state);
       }},
      {"notice-error",
       [](SceneContext& c) {
         MainWindowState* state = opened(c);
         state->set_notice("Creating HKCU\\Software\\Classes\\SystemFileAssociations\\.zip\\shell\\Corvexia: "
                           "permission denied.");
         // The error flag is separate from the text; the `notice` scene leaves it unset.
         state->set_notice_is_error(true);
         return with(state);
       }},
      {"password",
       [](SceneContext& c) {
         MainWindowState* state = started(c);
         // The password question is shown over the opening page, as if a first password had been
         // refused.
         state->set_page(1);
         state->set_archive_name("secret.7z");
         state->set_password_archive("secret.7z");
         state->set_password_incorrect(true);
         state->set_password_visible(true);
         return with(state);
       }},
      {"replace",
       [](SceneContext& c) {
         // Takes back the pointer that `with` stored, so the setters below change the very object
         // the returned map refers to, still owned by the context.
         MainWindowState* state = in_phase(c, JobPhase::Checking)["state"].value<MainWindowState*>();
         state->set_replace_message(q(ui_text::file_exists("notes.txt", "/home/ana/Pictures/photos-2024")));
         state->set_replace_explanation(q(ui_text::replace_explanation(true)));
         state->set_replace_next_label(q(ui_text::apply_to_next_files(3, "3")));
         state->set_replace_visible(true);
         return with(state);
       }},
  };
  // These states must be added before the loop below, which also copies some of them into the
  // smallest window.
  window.states.push_back({"archive-plan", [](SceneContext& c) { return with(planned(c, true)); }});
  window.states.push_back({"archive-plan-does-not-fit", [](SceneContext& c) { return with(planned(c, false)); }});
  window.states.push_back({"menu-file", [](SceneContext& c) { return with(opened(c)); }, open_menu("fileMenu")});
  window.states.push_back({"menu-settings", [](SceneContext& c) { return with(opened(c)); }, open_menu("settingsMenu")});
  window.states.push_back({"menu-help", [](SceneContext& c) { return with(opened(c)); }, open_menu("helpMenu")});
  // The same window at its smallest size.
  Scene smallest{.name = "main-window-minimum", .component = "MainWindow", .width = 640, .height = 440};
  // Picks nine states. The prefix test takes `archive` and both plan states, while `start` is
  // compared whole, so `start-drop-hover` stays out. Renaming a state above can silently drop it
  // here.
  for (const SceneState& state : window.states) {
    if (state.name == "start" || state.name == "open-failed" || state.name.startsWith("archive") ||
        state.name == "progress-3-extracting" || state.name == "progress-7-failed" ||
        state.name == "progress-8-insufficient-space" || state.name == "menu-settings")
      smallest.states.push_back(state);
  }
  // Moved only now, because the loop above still reads the states of `window`.
  list.push_back(std::move(window));
  list.push_back(std::move(smallest));
  list.push_back({.name = "about-window",
                  .component = "AboutWindow",
                  .width = 420,
                  .height = 0,
                  .states = {{"plain", [](SceneContext&) {
                                const QUrl home = main_window::project_page();
                                return QVariantMap{{"version", "0.1.10"},
                                                   {"qt_version", QString::fromLatin1(qVersion())},
                                                   {"address", home.host() + home.path()}};
                              }}}});
  return list;
}

// Nothing reads this object: its constructor does the registering. The object file must therefore
// be linked in, as a linker may drop an unreferenced member of a static library.
const SceneTable table(scenes);

}  // namespace
}  // namespace corvexia::gui::gallery
