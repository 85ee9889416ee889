// The main window's state: one object per window holding every value its QML shows, and a signal
// for every action its QML reports. Controllers write the properties and connect to the signals;
// the QML binds to the properties and raises the signals. Nothing here renders, so controllers
// and tests use it without a window.
#pragma once

#include "windows/main/entries_model.h"
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "windows/ui_values.h"

namespace corvexia::gui {

// The pages of the main window (`page`).
enum class MainPage : int { Start = 0, Opening = 1, Archive = 2, OpenFailed = 3 };

class MainWindowState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Each main window makes its own state.")
  Q_PROPERTY(QString archive_name READ archive_name WRITE set_archive_name NOTIFY archive_nameChanged)
  Q_PROPERTY(QString archive_info READ archive_info WRITE set_archive_info NOTIFY archive_infoChanged)
  Q_PROPERTY(QString open_error READ open_error WRITE set_open_error NOTIFY open_errorChanged)
  Q_PROPERTY(QString status_text READ status_text WRITE set_status_text NOTIFY status_textChanged)
  Q_PROPERTY(int page READ page WRITE set_page NOTIFY pageChanged)
  Q_PROPERTY(corvexia::gui::EntriesModel* entries READ entries WRITE set_entries NOTIFY entriesChanged)
  Q_PROPERTY(int extraction_state READ extraction_state WRITE set_extraction_state NOTIFY extraction_stateChanged)
  Q_PROPERTY(bool archive_kept READ archive_kept WRITE set_archive_kept NOTIFY archive_keptChanged)
  Q_PROPERTY(QString destination READ destination WRITE set_destination NOTIFY destinationChanged)
  Q_PROPERTY(QString reserved_space READ reserved_space WRITE set_reserved_space NOTIFY reserved_spaceChanged)
  Q_PROPERTY(bool reserved_space_valid READ reserved_space_valid WRITE set_reserved_space_valid NOTIFY reserved_space_validChanged)
  Q_PROPERTY(bool verify_first READ verify_first WRITE set_verify_first NOTIFY verify_firstChanged)
  Q_PROPERTY(bool remove_archive READ remove_archive WRITE set_remove_archive NOTIFY remove_archiveChanged)
  Q_PROPERTY(bool close_when_done READ close_when_done WRITE set_close_when_done NOTIFY close_when_doneChanged)
  Q_PROPERTY(corvexia::gui::SpacePlanView space_plan READ space_plan WRITE set_space_plan NOTIFY space_planChanged)
  Q_PROPERTY(corvexia::gui::TaskView task READ task WRITE set_task NOTIFY taskChanged)
  Q_PROPERTY(QString notice READ notice WRITE set_notice NOTIFY noticeChanged)
  Q_PROPERTY(bool notice_is_error READ notice_is_error WRITE set_notice_is_error NOTIFY notice_is_errorChanged)
  Q_PROPERTY(bool drop_hover READ drop_hover WRITE set_drop_hover NOTIFY drop_hoverChanged)
  Q_PROPERTY(QString password_archive READ password_archive WRITE set_password_archive NOTIFY password_archiveChanged)
  Q_PROPERTY(bool password_visible READ password_visible WRITE set_password_visible NOTIFY password_visibleChanged)
  Q_PROPERTY(bool password_incorrect READ password_incorrect WRITE set_password_incorrect NOTIFY password_incorrectChanged)
  Q_PROPERTY(QString replace_message READ replace_message WRITE set_replace_message NOTIFY replace_messageChanged)
  Q_PROPERTY(QString replace_explanation READ replace_explanation WRITE set_replace_explanation NOTIFY replace_explanationChanged)
  Q_PROPERTY(QString replace_next_label READ replace_next_label WRITE set_replace_next_label NOTIFY replace_next_labelChanged)
  Q_PROPERTY(bool replace_visible READ replace_visible WRITE set_replace_visible NOTIFY replace_visibleChanged)
  Q_PROPERTY(bool context_menu_available READ context_menu_available WRITE set_context_menu_available NOTIFY context_menu_availableChanged)
  Q_PROPERTY(QString context_menu_label READ context_menu_label WRITE set_context_menu_label NOTIFY context_menu_labelChanged)
  Q_PROPERTY(bool in_context_menu READ in_context_menu WRITE set_in_context_menu NOTIFY in_context_menuChanged)
  Q_PROPERTY(bool rar_supported READ rar_supported WRITE set_rar_supported NOTIFY rar_supportedChanged)
  // Computed from the properties above.
  Q_PROPERTY(QString title READ title NOTIFY titleChanged)
  Q_PROPERTY(QString reserved_space_unit READ reserved_space_unit CONSTANT)
  // File › Open… is offered with no task shown and after a completed one.
  Q_PROPERTY(bool open_enabled READ open_enabled NOTIFY open_enabledChanged)

 public:
  explicit MainWindowState(QObject* parent = nullptr);

  const QString& archive_name() const { return archive_name_; }
  void set_archive_name(const QString& value);
  const QString& archive_info() const { return archive_info_; }
  void set_archive_info(const QString& value);
  const QString& open_error() const { return open_error_; }
  void set_open_error(const QString& value);
  const QString& status_text() const { return status_text_; }
  void set_status_text(const QString& value);
  int page() const { return page_; }
  void set_page(int value);
  EntriesModel* entries() const { return entries_; }
  void set_entries(EntriesModel* value);
  int extraction_state() const { return extraction_state_; }
  void set_extraction_state(int value);
  bool archive_kept() const { return archive_kept_; }
  void set_archive_kept(bool value);
  const QString& destination() const { return destination_; }
  void set_destination(const QString& value);
  const QString& reserved_space() const { return reserved_space_; }
  void set_reserved_space(const QString& value);
  bool reserved_space_valid() const { return reserved_space_valid_; }
  void set_reserved_space_valid(bool value);
  bool verify_first() const { return verify_first_; }
  void set_verify_first(bool value);
  bool remove_archive() const { return remove_archive_; }
  void set_remove_archive(bool value);
  bool close_when_done() const { return close_when_done_; }
  void set_close_when_done(bool value);
  const SpacePlanView& space_plan() const { return space_plan_; }
  void set_space_plan(const SpacePlanView& value);
  const TaskView& task() const { return task_; }
  void set_task(const TaskView& value);
  const QString& notice() const { return notice_; }
  void set_notice(const QString& value);
  bool notice_is_error() const { return notice_is_error_; }
  void set_notice_is_error(bool value);
  bool drop_hover() const { return drop_hover_; }
  void set_drop_hover(bool value);
  const QString& password_archive() const { return password_archive_; }
  void set_password_archive(const QString& value);
  bool password_visible() const { return password_visible_; }
  void set_password_visible(bool value);
  bool password_incorrect() const { return password_incorrect_; }
  void set_password_incorrect(bool value);
  const QString& replace_message() const { return replace_message_; }
  void set_replace_message(const QString& value);
  const QString& replace_explanation() const { return replace_explanation_; }
  void set_replace_explanation(const QString& value);
  const QString& replace_next_label() const { return replace_next_label_; }
  void set_replace_next_label(const QString& value);
  bool replace_visible() const { return replace_visible_; }
  void set_replace_visible(bool value);
  bool context_menu_available() const { return context_menu_available_; }
  void set_context_menu_available(bool value);
  const QString& context_menu_label() const { return context_menu_label_; }
  void set_context_menu_label(const QString& value);
  bool in_context_menu() const { return in_context_menu_; }
  void set_in_context_menu(bool value);
  bool rar_supported() const { return rar_supported_; }
  void set_rar_supported(bool value);

  QString title() const;
  QString reserved_space_unit() const { return QStringLiteral("GB"); }
  bool open_enabled() const;
  const TaskViewData& task_data() const { return task_.data(); }
  const SpacePlanData& space_plan_data() const { return space_plan_.data(); }

  // The user's actions on a two-way option: the value is set first, then the option's signal is
  // raised, so a handler reads the new value. A controller's write (the setters) raises none.
  Q_INVOKABLE void choose_verify_first(bool value);
  Q_INVOKABLE void choose_remove_archive(bool value);
  Q_INVOKABLE void choose_close_when_done(bool value);
  Q_INVOKABLE void choose_in_context_menu(bool value);
  // An edit of the reserved-space field: the text is kept, then `reserved_space_edited` raised.
  Q_INVOKABLE void edit_reserved_space(const QString& text);

 signals:
  void archive_nameChanged();
  void archive_infoChanged();
  void open_errorChanged();
  void status_textChanged();
  void pageChanged();
  void entriesChanged();
  void extraction_stateChanged();
  void archive_keptChanged();
  void destinationChanged();
  void reserved_spaceChanged();
  void reserved_space_validChanged();
  void verify_firstChanged();
  void remove_archiveChanged();
  void close_when_doneChanged();
  void space_planChanged();
  void taskChanged();
  void noticeChanged();
  void notice_is_errorChanged();
  void drop_hoverChanged();
  void password_archiveChanged();
  void password_visibleChanged();
  void password_incorrectChanged();
  void replace_messageChanged();
  void replace_explanationChanged();
  void replace_next_labelChanged();
  void replace_visibleChanged();
  void context_menu_availableChanged();
  void context_menu_labelChanged();
  void in_context_menuChanged();
  void rar_supportedChanged();
  void titleChanged();
  void open_enabledChanged();

  // The window's callbacks, raised by the QML (or by the invokables above).
  void open_archive();
  // The opening page's Cancel (its button or Escape): the archive being read is given up.
  void cancel_opening();
  void back();
  void browse_destination();
  void reserved_space_edited(const QString& text);
  void verify_first_changed();
  void remove_archive_changed();
  void close_when_done_changed();
  void context_menu_changed();
  void extract();
  void test();
  void restore_archive();
  void pause();
  void resume();
  void open_folder();
  void quit();
  void show_about();
  void check_for_updates();
  // row, and 1 expand, -1 collapse, anything else toggle.
  void entry_toggled(int row, int action);
  void password_entered(const QString& password);
  void password_cancelled();
  // choice 0 Replace, 1 Skip, 2 Keep both; do_same: the same for the next files.
  void replace_chosen(int choice, bool do_same);
  void replace_cancelled();

  // Between the controller and the window's own dialog and drop area.
  // The controller asks for the open-file dialog: its title, name filters and start folder (an
  // empty URL: the dialog's own choice).
  void open_dialog_requested(const QString& title, const QStringList& filters, const QUrl& folder);
  // The dialog's answer (not raised when it is cancelled).
  void archive_chosen(const QUrl& file);
  // A drag with files enters (true) or leaves, is cancelled or dropped (false).
  void file_hover(bool hovering);
  // One dropped file; raised once per file, after file_hover(false).
  void file_dropped(const QUrl& file);

 private:
  template <class T>
  void assign(T& field, const T& value, void (MainWindowState::*notify)());

  QString archive_name_;
  QString archive_info_;
  QString open_error_;
  QString status_text_;
  int page_ = 0;
  EntriesModel* entries_ = nullptr;
  int extraction_state_ = 0;
  bool archive_kept_ = false;
  QString destination_;
  QString reserved_space_ = QStringLiteral("2");
  bool reserved_space_valid_ = true;
  bool verify_first_ = false;
  bool remove_archive_ = true;
  bool close_when_done_ = true;
  SpacePlanView space_plan_;
  TaskView task_;
  QString notice_;
  bool notice_is_error_ = false;
  bool drop_hover_ = false;
  QString password_archive_;
  bool password_visible_ = false;
  bool password_incorrect_ = false;
  QString replace_message_;
  QString replace_explanation_;
  QString replace_next_label_;
  bool replace_visible_ = false;
  bool context_menu_available_ = false;
  QString context_menu_label_;
  bool in_context_menu_ = false;
  bool rar_supported_ = false;
};

}  // namespace corvexia::gui
