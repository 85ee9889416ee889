/*
 * Holds the values the main window displays and announces their changes. The setters all go
 * through `assign`, which stores a value and emits its notify signal only when it differs from the
 * old one. `title` and `open_enabled` are stored nowhere: they are worked out on each read, and
 * the constructor's connections announce them when a value they depend on changes. The `choose_`
 * and `edit_` methods use the same setters, then emit a second signal that a plain setter call
 * never causes.
 */
#include "windows/main/main_window_state.h"


namespace corvexia::gui {

MainWindowState::MainWindowState(QObject* parent) : QObject(parent) {
  // The computed properties follow what they are computed from.
  connect(this, &MainWindowState::pageChanged, this, &MainWindowState::titleChanged);
  // The name counts only on the archive page, so on other pages this announces a title that reads
  // the same as before.
  connect(this, &MainWindowState::archive_nameChanged, this, &MainWindowState::titleChanged);
  // Any difference in the task fires this, even when the phase, and so the result, stays the same.
  connect(this, &MainWindowState::taskChanged, this, &MainWindowState::open_enabledChanged);
}

// `T` is deduced from both the field and the value, so their types must match exactly, and its
// `==` decides what counts as a change.
template <class T>
void MainWindowState::assign(T& field, const T& value, void (MainWindowState::*notify)()) {
  // Besides sparing needless updates, this ends loops in which a handler of the signal sets the
  // same value again.
  if (field == value) return;
  // Stored before the signal, so that a directly connected handler already reads the new value.
  field = value;
  emit(this->*notify)();
}

void MainWindowState::set_archive_name(const QString& value) { assign(archive_name_, value, &MainWindowState::archive_nameChanged); }
void MainWindowState::set_archive_info(const QString& value) { assign(archive_info_, value, &MainWindowState::archive_infoChanged); }
void MainWindowState::set_open_error(const QString& value) { assign(open_error_, value, &MainWindowState::open_errorChanged); }
void MainWindowState::set_status_text(const QString& value) { assign(status_text_, value, &MainWindowState::status_textChanged); }
void MainWindowState::set_page(int value) { assign(page_, value, &MainWindowState::pageChanged); }
// Compares addresses: rows changed inside the same model raise no signal here.
void MainWindowState::set_entries(EntriesModel* value) { assign(entries_, value, &MainWindowState::entriesChanged); }
void MainWindowState::set_extraction_state(int value) { assign(extraction_state_, value, &MainWindowState::extraction_stateChanged); }
void MainWindowState::set_archive_kept(bool value) { assign(archive_kept_, value, &MainWindowState::archive_keptChanged); }
void MainWindowState::set_destination(const QString& value) { assign(destination_, value, &MainWindowState::destinationChanged); }
void MainWindowState::set_reserved_space(const QString& value) { assign(reserved_space_, value, &MainWindowState::reserved_spaceChanged); }
void MainWindowState::set_reserved_space_valid(bool value) { assign(reserved_space_valid_, value, &MainWindowState::reserved_space_validChanged); }
void MainWindowState::set_verify_first(bool value) { assign(verify_first_, value, &MainWindowState::verify_firstChanged); }
void MainWindowState::set_remove_archive(bool value) { assign(remove_archive_, value, &MainWindowState::remove_archiveChanged); }
void MainWindowState::set_close_when_done(bool value) { assign(close_when_done_, value, &MainWindowState::close_when_doneChanged); }
void MainWindowState::set_space_plan(const SpacePlanView& value) { assign(space_plan_, value, &MainWindowState::space_planChanged); }
void MainWindowState::set_task(const TaskView& value) { assign(task_, value, &MainWindowState::taskChanged); }
// Text and error flag are announced separately, so between the two calls a handler can see one new
// and the other old.
void MainWindowState::set_notice(const QString& value) { assign(notice_, value, &MainWindowState::noticeChanged); }
void MainWindowState::set_notice_is_error(bool value) { assign(notice_is_error_, value, &MainWindowState::notice_is_errorChanged); }
void MainWindowState::set_drop_hover(bool value) { assign(drop_hover_, value, &MainWindowState::drop_hoverChanged); }
void MainWindowState::set_password_archive(const QString& value) { assign(password_archive_, value, &MainWindowState::password_archiveChanged); }
void MainWindowState::set_password_visible(bool value) { assign(password_visible_, value, &MainWindowState::password_visibleChanged); }
void MainWindowState::set_password_incorrect(bool value) { assign(password_incorrect_, value, &MainWindowState::password_incorrectChanged); }
void MainWindowState::set_replace_message(const QString& value) { assign(replace_message_, value, &MainWindowState::replace_messageChanged); }
void MainWindowState::set_replace_explanation(const QString& value) { assign(replace_explanation_, value, &MainWindowState::replace_explanationChanged); }
void MainWindowState::set_replace_next_label(const QString& value) { assign(replace_next_label_, value, &MainWindowState::replace_next_labelChanged); }
void MainWindowState::set_replace_visible(bool value) { assign(replace_visible_, value, &MainWindowState::replace_visibleChanged); }
void MainWindowState::set_context_menu_available(bool value) { assign(context_menu_available_, value, &MainWindowState::context_menu_availableChanged); }
void MainWindowState::set_context_menu_label(const QString& value) { assign(context_menu_label_, value, &MainWindowState::context_menu_labelChanged); }
void MainWindowState::set_in_context_menu(bool value) { assign(in_context_menu_, value, &MainWindowState::in_context_menuChanged); }
void MainWindowState::set_rar_supported(bool value) { assign(rar_supported_, value, &MainWindowState::rar_supportedChanged); }

// On the archive page the name "a.zip" gives "a.zip - Corvexia"; elsewhere a name still stored is
// ignored.
QString MainWindowState::title() const {
  if (page_ == int(MainPage::Archive)) return archive_name_ + QStringLiteral(" - Corvexia");
  return QStringLiteral("Corvexia");
}

// Lists the phases that allow opening, so a phase added to `JobPhase` later blocks it until named
// here.
bool MainWindowState::open_enabled() const {
  const JobPhase phase = task_.data().phase;
  return phase == JobPhase::None || phase == JobPhase::Complete;
}

// `verify_firstChanged` needs a changed value, while `verify_first_changed` is emitted on every
// call, after the store, so its handler finds the new value in place.
void MainWindowState::choose_verify_first(bool value) {
  set_verify_first(value);
  emit verify_first_changed();
}

void MainWindowState::choose_remove_archive(bool value) {
  set_remove_archive(value);
  emit remove_archive_changed();
}

void MainWindowState::choose_close_when_done(bool value) {
  set_close_when_done(value);
  emit close_when_done_changed();
}

// The signal carries no value, so its handler has to read the property. Correcting the option
// through `set_in_context_menu` does not emit it, and so requests no further switch.
void MainWindowState::choose_in_context_menu(bool value) {
  set_in_context_menu(value);
  emit context_menu_changed();
}

// Keeps the text exactly as given, even "0.5x", without parsing it or touching
// `reserved_space_valid_`.
void MainWindowState::edit_reserved_space(const QString& text) {
  set_reserved_space(text);
  emit reserved_space_edited(text);
}

}  // namespace corvexia::gui
