// Renders every state of every gallery scene to PNG files, in English, Spanish and Hindi and in
// the dark and light schemes:
//   corvexia-gui-gallery <folder> [scene name…]
// writes <folder>/<scene>-<state>-<en|es|hi>-<dark|light>.png. Without a screen it runs on Qt's
// offscreen platform with the software renderer.
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "scene.h"
#include "text/ui_text.h"
#include "windows/ui_values.h"

namespace corvexia::gui::gallery {
namespace {

std::vector<std::vector<Scene> (*)()>& tables() {
  static std::vector<std::vector<Scene> (*)()> list;
  return list;
}

struct LanguageCode {
  int index;
  const char* code;
};
constexpr LanguageCode kLanguages[] = {{0, "en"}, {1, "es"}, {2, "hi"}};

struct SchemeName {
  ColorScheme scheme;
  const char* name;
};
constexpr SchemeName kSchemes[] = {{ColorScheme::Dark, "dark"}, {ColorScheme::Light, "light"}};

// Creates `component` with those of `properties` that it declares (`theme` and `language` are
// offered to every component; any other property it lacks is reported).
QObject* create(QQmlComponent& component, QVariantMap properties) {
  QObject* object = component.beginCreate(component.engine()->rootContext());
  if (object == nullptr) return nullptr;
  for (auto it = properties.begin(); it != properties.end();) {
    if (object->metaObject()->indexOfProperty(it.key().toUtf8().constData()) >= 0) {
      ++it;
      continue;
    }
    if (it.key() != QLatin1String("theme") && it.key() != QLatin1String("language"))
      std::fprintf(stderr, "warning: the component has no property %s\n", qPrintable(it.key()));
    it = properties.erase(it);
  }
  component.setInitialProperties(object, properties);
  component.completeCreate();
  return object;
}

// Whether every part of the window that is shown is made and shows (some parts are made over
// several turns of the event loop).
bool parts_ready(QQuickWindow& window) {
  for (QQuickItem* part : window.findChildren<QQuickItem*>()) {
    const QVariant ready = part->property("ready");
    if (ready.isValid() && part->property("shown").toBool() && !ready.toBool()) return false;
  }
  return true;
}

// Every item of the window's visual tree (an item's QObject parent need not be its visual
// parent).
std::vector<QQuickItem*> visual_items(QQuickWindow& window) {
  std::vector<QQuickItem*> items;
  std::vector<QQuickItem*> pending{window.contentItem()};
  while (!pending.empty()) {
    QQuickItem* next = pending.back();
    pending.pop_back();
    items.push_back(next);
    for (QQuickItem* child : next->childItems()) pending.push_back(child);
  }
  return items;
}

// Where every visible item of the window lies, to tell when its layout has come to rest.
QList<qreal> layout_of(QQuickWindow& window) {
  QList<qreal> out;
  for (QQuickItem* item : visual_items(window)) {
    if (!item->isVisible()) continue;
    const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    out << at.x() << at.y() << at.width() << at.height();
  }
  return out;
}

// Waits for the window's parts and pending layouts, until the layout stays the same across a
// short wait (parts made in slices, or laid out a frame later, may still move it on a busy
// machine); an item that fits its content gets its height again.
void settle(QQuickWindow& window, QQuickItem* item, bool fit) {
  QTest::qWaitFor([&window] { return parts_ready(window); }, 10000);
  QList<qreal> before;
  for (int round = 0; round < 100; ++round) {
    QQuickTest::qWaitForPolish(&window);
    QCoreApplication::processEvents();
    if (fit && item != nullptr) {
      item->setHeight(item->implicitHeight());
      window.resize(window.width(), int(std::ceil(item->implicitHeight())) + 32);
    }
    if (round < 3) continue;
    QList<qreal> now = layout_of(window);
    if (now == before) break;
    before = std::move(now);
    QTest::qWait(20);
  }
}

// Texts that do not show whole: elided or cut by a line limit, or reaching past the window's
// edges. Each is reported; the picture then counts as failed. A text that declares
// `elidesByDesign` may be elided (never cut by the window's edges).
int clipped_texts(QQuickWindow& window, const QString& picture) {
  int found = 0;
  const QRectF bounds(0, 0, window.width(), window.height());
  for (QQuickItem* item : visual_items(window)) {
    if (!item->isVisible() || item->opacity() == 0 || item->metaObject()->indexOfProperty("truncated") < 0 ||
        item->metaObject()->indexOfProperty("contentWidth") < 0 || item->property("text").toString().isEmpty())
      continue;
    // Every ancestor must be visible too.
    bool shown = true;
    for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) shown = shown && up->isVisible();
    if (!shown) continue;
    const QRectF painted = item->mapRectToScene(
        QRectF(0, 0, std::max(item->width(), item->property("contentWidth").toReal()),
               std::max(item->height(), item->property("contentHeight").toReal())));
    const bool outside = !bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(painted);
    const bool may_elide = item->property("elidesByDesign").toBool();
    if ((item->property("truncated").toBool() && !may_elide) || outside) {
      std::fprintf(stderr, "%s: text \"%s\" is %s\n", qPrintable(picture), qPrintable(item->property("text").toString()),
                   outside ? "outside the window" : "cut short");
      ++found;
    }
  }
  return found;
}

// One picture; false when the component does not load, the file cannot be written or a text
// is clipped.
bool shoot(const Scene& scene, const SceneState& state, const LanguageCode& language, const SchemeName& scheme,
           const QDir& folder) {
  QQmlEngine engine;
  configure_engine(engine);
  set_language_index(language.index);
  Theme theme;
  theme.set_scheme(scheme.scheme);
  Language words;
  words.set_index(language.index);
  QObject owner;
  SceneContext context{engine, theme, words, owner};

  QVariantMap properties = state.setup ? state.setup(context) : QVariantMap{};
  properties.insert(QStringLiteral("theme"), QVariant::fromValue(&theme));
  properties.insert(QStringLiteral("language"), QVariant::fromValue(&words));

  QQmlComponent component(&engine);
  component.setData(QStringLiteral("import Corvexia.Ui\n%1 {}\n").arg(scene.component).toUtf8(), QUrl());
  std::unique_ptr<QObject> object(create(component, properties));
  if (!object) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(scene.name), qPrintable(component.errorString()));
    return false;
  }

  std::unique_ptr<QQuickWindow> own_window;
  QQuickWindow* window = qobject_cast<QQuickWindow*>(object.get());
  auto* item = qobject_cast<QQuickItem*>(object.get());
  const bool fit = window == nullptr && scene.height == 0;
  if (window == nullptr) {
    if (item == nullptr) {
      std::fprintf(stderr, "%s: %s is neither an item nor a window\n", qPrintable(scene.name),
                   qPrintable(scene.component));
      return false;
    }
    own_window = std::make_unique<QQuickWindow>();
    window = own_window.get();
    item->setParentItem(window->contentItem());
    if (fit) {
      window->resize(scene.width, 200);
      item->setPosition({16, 16});
      item->setWidth(scene.width - 32);
      item->setHeight(item->implicitHeight());
    } else {
      window->resize(scene.width, scene.height);
      item->setPosition({0, 0});
      item->setSize(QSizeF(scene.width, scene.height));
    }
  } else {
    window->resize(scene.width, scene.height > 0 ? scene.height : window->height());
  }
  set_up_window(*window, theme);
  window->show();
  settle(*window, item, fit);
  if (state.drive) {
    state.drive(*object, context);
    settle(*window, item, fit);
  }

  const QImage image = window->grabWindow();
  const QString file = folder.filePath(
      QStringLiteral("%1-%2-%3-%4.png").arg(scene.name, state.name, language.code, scheme.name));
  const int clipped = clipped_texts(*window, QFileInfo(file).fileName());
  if (image.isNull() || !image.save(file)) {
    std::fprintf(stderr, "%s: cannot write %s\n", qPrintable(scene.name), qPrintable(file));
    return false;
  }
  // The item goes before its window.
  if (own_window) object.reset();
  return clipped == 0;
}

}  // namespace

SceneTable::SceneTable(std::vector<Scene> (*make)()) { tables().push_back(make); }

std::vector<Scene> SceneTable::all() {
  std::vector<Scene> scenes;
  for (auto make : tables()) {
    for (Scene& scene : make()) scenes.push_back(std::move(scene));
  }
  std::stable_sort(scenes.begin(), scenes.end(), [](const Scene& a, const Scene& b) { return a.name < b.name; });
  return scenes;
}

}  // namespace corvexia::gui::gallery

int main(int argc, char** argv) {
  using namespace corvexia::gui;
  using namespace corvexia::gui::gallery;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.isEmpty()) {
    std::fprintf(stderr, "usage: corvexia-gui-gallery <folder> [scene…]\n");
    return 2;
  }
  QDir folder(args.front());
  if (!folder.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot make %s\n", qPrintable(args.front()));
    return 1;
  }
  // Without a Devanagari font the Hindi pictures would show boxes.
  if (QFontDatabase::families(QFontDatabase::Devanagari).isEmpty()) {
    std::fprintf(stderr, "no font with Devanagari glyphs is installed (fonts-noto-core)\n");
    return 1;
  }
  const QStringList only = args.mid(1);
  int pictures = 0;
  int failures = 0;
  for (const Scene& scene : SceneTable::all()) {
    if (!only.isEmpty() && !only.contains(scene.name)) continue;
    for (const SceneState& state : scene.states) {
      for (const LanguageCode& language : kLanguages) {
        for (const SchemeName& scheme : kSchemes) {
          if (shoot(scene, state, language, scheme, folder)) {
            ++pictures;
          } else {
            ++failures;
          }
        }
      }
    }
  }
  std::printf("%d pictures in %s\n", pictures, qPrintable(folder.absolutePath()));
  return failures == 0 && pictures > 0 ? 0 : 1;
}
