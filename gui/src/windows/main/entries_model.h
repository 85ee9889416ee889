// The list model of the main window's entries list: the entry tree flattened into its visible
// rows, each row's record made only when a view asks for it, and the expanding and collapsing of
// folders in place with exactly the rows inserted or removed reported. UI thread only.
#pragma once

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "windows/main/entries.h"

namespace corvexia::gui {

// What the view shows of one visible row.
struct EntryRow {
  std::string name;
  std::string path;
  std::string size;
  int32_t depth = 0;
  bool folder = false;
  bool expanded = false;
  bool link = false;
  bool operator==(const EntryRow&) const = default;
};
// For test output.
void PrintTo(const EntryRow& row, std::ostream* os);

class EntriesModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The main window makes the entries model of an opened archive.")

 public:
  enum Role { NameRole = Qt::UserRole + 1, PathRole, SizeRole, DepthRole, FolderRole, ExpandedRole, LinkRole };

  explicit EntriesModel(entries::EntryTree tree, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  size_t row_count() const { return tree_.rows.size(); }
  std::optional<EntryRow> row_data(size_t row) const;

  // Action 1 expands, -1 collapses, anything else toggles; a negative row is row 0. Rows past the
  // end, files and links, and a folder already in the wanted state are left alone, unreported.
  Q_INVOKABLE void toggle(int row, int action);

  const entries::EntryTree& tree() const { return tree_; }
  // Takes the whole tree out, leaving the model without rows (reported as a reset).
  entries::EntryTree take_tree();

 private:
  entries::EntryTree tree_;
};

}  // namespace corvexia::gui
