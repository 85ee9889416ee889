// The gallery's scenes: a named QML component shown in a list of named states. Each file of
// scenes (*_scenes.cpp in this folder) registers its own table with a `SceneTable` at static
// initialisation; the gallery renders every state of every scene in each language and scheme.
//
//   namespace { std::vector<Scene> scenes() { return {{.name = "divider", .component = "Divider",
//       .states = {{"plain", [](SceneContext&) { return QVariantMap{}; }}}}}; }
//   const SceneTable table(scenes); }
#pragma once

#include <QQmlEngine>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

#include "text/language.h"
#include "windows/theme.h"

namespace corvexia::gui::gallery {

// What a state's set-up gets for one picture. The theme's scheme and the language's row are
// already chosen (and the thread's language index follows the language), so texts composed in
// C++ come out in the picture's language.
struct SceneContext {
  QQmlEngine& engine;
  Theme& theme;
  Language& language;
  // Parent for state objects (controllers, models) that must live as long as the picture.
  QObject& owner;
};

struct SceneState {
  QString name;
  // The component's initial properties in this state. `theme` and `language` are added for a
  // component that declares them.
  std::function<QVariantMap(SceneContext&)> setup;
  // Optional: drives the loaded component before the picture is taken (focus, a click, text).
  std::function<void(QObject& root, SceneContext&)> drive = {};
};

struct Scene {
  QString name;       // the first part of each file name
  QString component;  // a type of the Corvexia.Ui module: an item or a whole window
  int width = 480;    // of the window
  // 0: the window fits the item's implicit height, with 16 pixels around the item. Otherwise
  // the window's height, and the item fills the whole window (overlays, pages).
  int height = 0;
  std::vector<SceneState> states;
};

class SceneTable {
 public:
  explicit SceneTable(std::vector<Scene> (*make)());
  // Every registered scene, in name order.
  static std::vector<Scene> all();
};

}  // namespace corvexia::gui::gallery
