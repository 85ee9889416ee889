/*
 * Walks the file system one folder at a time for a QML dialog and turns the user's choice into a
 * single answer. Moves go through show(), which either replaces the folder and its list together
 * or leaves both alone and sets a problem text. open_folder_dialog() ties a chooser to a window
 * and passes its first chosen or cancelled signal to the caller's callback. ask_folder() runs the
 * same dialog inside a local event loop, so that it can return the folder directly.
 */
#include "windows/folder_chooser.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <memory>

#include "text/language.h"
#include "text/ui_text.h"
#include "windows/theme.h"
#include "windows/ui_values.h"

namespace corvexia::gui {
namespace {

QString text_of(texts::Text id, const QString& name = {}) {
  const std::string filled = format_text(pick(id), {name.toStdString()});
  return QString::fromStdString(filled);
}

}  // namespace

FolderChooser::FolderChooser(const QString& start, QObject* parent) : QObject(parent) {
  QString at = start.isEmpty() ? QDir::homePath() : QDir(start).absolutePath();
  // Climbs until a folder can be listed: if /a/b/c and /a/b cannot be read but /a can, the third
  // try succeeds. The root is its own parent, so up == at ends the climb there.
  while (true) {
    if (show(at)) break;
    const QString up = QFileInfo(at).dir().absolutePath();
    if (up == at) {
      show(QDir::homePath());
      break;
    }
    at = up;
  }
  // A successful show() has cleared this already; what goes here is the message of a home folder
  // that failed too.
  problem_.clear();
}

bool FolderChooser::can_go_up() const { return !QDir(folder_).isRoot(); }

bool FolderChooser::show(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  QDir dir(clean);
  const QFileInfo info(clean);
  // The checks come before folder_ and subfolders_ are touched, so a failure keeps the last good
  // listing.
  if (!info.isDir() || !info.isReadable() || !dir.isReadable()) {
    problem_ = text_of(texts::Text::cannot_open_folder, clean);
    emit changed();
    return false;
  }
  folder_ = clean;
  // Without QDir::Hidden, hidden folders stay out of the list; go_to() can still reach one by its
  // path.
  subfolders_ = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  problem_.clear();
  emit changed();
  return true;
}

void FolderChooser::enter(const QString& name) { show(QDir(folder_).filePath(name)); }

void FolderChooser::go_up() {
  if (can_go_up()) show(QFileInfo(folder_).dir().absolutePath());
}

void FolderChooser::go_to(const QString& path) {
  QString target = path.trimmed();
  // For "~/docs", mid(1) keeps "/docs" to append to the home path. "~name" is not expanded and
  // counts as a relative path.
  if (target == QStringLiteral("~") || target.startsWith(QStringLiteral("~/")))
    target = QDir::homePath() + target.mid(1);
  if (target.isEmpty()) return;
  show(QDir(folder_).absoluteFilePath(target));
}

bool FolderChooser::make_folder(const QString& typed) {
  const QString name = typed.trimmed();
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(u'/')) {
    problem_ = text_of(texts::Text::folder_name_invalid);
    emit changed();
    return false;
  }
  QDir here(folder_);
  const QString path = here.filePath(name);
  if (QFileInfo::exists(path)) {
    problem_ = text_of(texts::Text::folder_exists, name);
    emit changed();
    return false;
  }
  if (!here.mkdir(name)) {
    problem_ = text_of(texts::Text::cannot_make_folder, name);
    emit changed();
    return false;
  }
  // False here means that the folder was made but cannot be listed.
  return show(path);
}

Result<QQuickWindow*> open_folder_dialog(QQmlEngine& engine, Theme& theme, Language& language, const QString& title,
                                         const QString& start, QWindow* parent,
                                         std::function<void(std::optional<QString>)> answer) {
  auto* chooser = new FolderChooser(start);
  auto made = make_window(engine, QStringLiteral("FolderChooserWindow"),
                          {{QStringLiteral("chooser"), QVariant::fromValue(chooser)},
                           {QStringLiteral("theme"), QVariant::fromValue(&theme)},
                           {QStringLiteral("language"), QVariant::fromValue(&language)},
                           {QStringLiteral("title"), title}},
                          "folder dialog");
  if (!made) {
    delete chooser;
    return fail(std::move(made).error());
  }
  QQuickWindow* window = *made;
  // Until here this function owns the chooser, hence the delete on failure; from now on it goes
  // with the window.
  chooser->setParent(window);
  set_up_window(*window, theme);
  if (parent != nullptr) {
    window->setTransientParent(parent);
    const QRect frame = parent->geometry();
    window->setPosition(frame.x() + (frame.width() - window->width()) / 2,
                        frame.y() + (frame.height() - window->height()) / 2);
  }
  // One answer, then the dialog goes.
  auto pending = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(answer));
  auto reply = [pending, window](std::optional<QString> folder) {
    if (!*pending) return;
    // Emptied before the call, so a second signal, even one raised inside the answer, finds
    // nothing to call. The window goes by deleteLater() because this runs inside a signal of the
    // chooser it owns.
    auto once = std::move(*pending);
    *pending = nullptr;
    window->deleteLater();
    once(std::move(folder));
  };
  QObject::connect(chooser, &FolderChooser::chosen, window, [reply](const QString& folder) { reply(folder); });
  QObject::connect(chooser, &FolderChooser::cancelled, window, [reply] { reply(std::nullopt); });
  window->show();
  window->requestActivate();
  return window;
}

std::optional<QString> ask_folder(const QString& title, const QString& start) {
  QQmlEngine engine;
  configure_engine(engine);
  Theme theme;
  Language language;
  std::optional<QString> chosen;
  QEventLoop loop;
  bool answered = false;
  auto opened = open_folder_dialog(engine, theme, language, title, start, nullptr,
                                   [&](std::optional<QString> folder) {
                                     chosen = std::move(folder);
                                     answered = true;
                                     loop.quit();
                                   });
  if (!opened) return std::nullopt;
  // A quit() before exec() would be lost, so an answer that is already in must skip the loop.
  if (!answered) loop.exec();
  return chosen;
}

}  // namespace corvexia::gui
