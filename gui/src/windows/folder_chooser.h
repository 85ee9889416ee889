// What the folder dialog shows and does: the folder on screen, its subfolders, going into one,
// going up, typing a path, making a new folder. Choosing takes the folder on screen, whether it
// has subfolders or not. UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "util/error.h"

class QQmlEngine;
class QQuickWindow;
class QWindow;

namespace corvexia::gui {

class FolderChooser : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The program makes each folder dialog's chooser.")
  Q_PROPERTY(QString folder READ folder NOTIFY changed)
  Q_PROPERTY(QStringList subfolders READ subfolders NOTIFY changed)
  Q_PROPERTY(bool can_go_up READ can_go_up NOTIFY changed)
  // Why the last step failed (a folder that cannot be read or made); empty after a good one.
  Q_PROPERTY(QString problem READ problem NOTIFY changed)

 public:
  // Starts in `start` when it is a folder that can be read, else in the nearest such parent of
  // it, else in the home folder.
  explicit FolderChooser(const QString& start, QObject* parent = nullptr);

  QString folder() const { return folder_; }
  QStringList subfolders() const { return subfolders_; }
  bool can_go_up() const;
  QString problem() const { return problem_; }

  // Shows the subfolder `name` of the folder on screen.
  Q_INVOKABLE void enter(const QString& name);
  // Shows the parent folder.
  Q_INVOKABLE void go_up();
  // Shows the folder at `path` (absolute, or relative to the folder on screen; "~" is home).
  Q_INVOKABLE void go_to(const QString& path);
  // Makes the folder `name` in the folder on screen and shows it; false (with `problem` set)
  // when the name is not a single folder name or the folder cannot be made.
  Q_INVOKABLE bool make_folder(const QString& name);
  // The answer: the folder on screen, or nothing.
  Q_INVOKABLE void choose() { emit chosen(folder_); }
  Q_INVOKABLE void cancel() { emit cancelled(); }

 signals:
  void changed();
  void chosen(const QString& folder);
  void cancelled();

 private:
  // Shows `path` when it can be listed; otherwise sets `problem` and keeps the folder on screen.
  bool show(const QString& path);

  QString folder_;
  QStringList subfolders_;
  QString problem_;
};

class Language;
class Theme;

// Opens the folder dialog titled `title` in `start` over `parent` (centred on it; none: a window
// of its own) and returns at once. `answer` gets the chosen folder, or nothing when the dialog is
// cancelled or closed; the dialog then goes.
Result<QQuickWindow*> open_folder_dialog(QQmlEngine& engine, Theme& theme, Language& language, const QString& title,
                                         const QString& start, QWindow* parent,
                                         std::function<void(std::optional<QString>)> answer);

// The same dialog for a program that has no window yet: its own engine, the system's colour
// scheme and the UI language; waits for the answer.
std::optional<QString> ask_folder(const QString& title, const QString& start);

}  // namespace corvexia::gui
