/*
 * Presents an entry tree to Qt as a flat list in which each row names a visible node. toggle sets
 * a folder's flag and splices the rows below it in or out, between the begin and end calls that Qt
 * requires around a change. The tree keeps at least its root from construction on, even after
 * take_tree has moved the contents out.
 */
#include "windows/main/entries_model.h"

#include <iterator>
#include <utility>
#include <vector>

namespace corvexia::gui {

void PrintTo(const EntryRow& row, std::ostream* os) {
  *os << "{" << row.name << ", " << row.path << ", " << row.size << ", depth " << row.depth
      << (row.folder ? ", folder" : "") << (row.expanded ? ", expanded" : "") << (row.link ? ", link" : "") << "}";
}

EntriesModel::EntriesModel(entries::EntryTree tree, QObject* parent)
    : QAbstractListModel(parent), tree_(std::move(tree)) {
  if (tree_.nodes.empty()) tree_.nodes.push_back(entries::EntryNode{.folder = true});
}

entries::EntryTree EntriesModel::take_tree() {
  beginResetModel();
  entries::EntryTree taken = std::move(tree_);
  // The fresh tree is in place before endResetModel, because views read the model again as soon as
  // the reset ends.
  tree_ = entries::EntryTree{};
  tree_.nodes.push_back(entries::EntryNode{.folder = true});
  endResetModel();
  return taken;
}

int EntriesModel::rowCount(const QModelIndex& parent) const {
  // Qt also asks for the rows below an item; a list has none there.
  if (parent.isValid()) return 0;
  // Qt counts rows in int, so a larger count is capped instead of wrapping to a negative number.
  return static_cast<int>(std::min<size_t>(tree_.rows.size(), size_t(std::numeric_limits<int>::max())));
}

std::optional<EntryRow> EntriesModel::row_data(size_t row) const {
  if (row >= tree_.rows.size()) return std::nullopt;
  const entries::VisibleRow& visible = tree_.rows[row];
  const entries::EntryNode& node = tree_.nodes[visible.node];
  return EntryRow{node.name,   entries::node_path(tree_.nodes, visible.node),
                  entries::node_size_text(node), visible.depth, node.folder, node.expanded, node.link};
}

QVariant EntriesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid() || index.column() != 0) return {};
  const size_t row = size_t(index.row());
  if (row >= tree_.rows.size()) return {};
  const entries::VisibleRow& visible = tree_.rows[row];
  const entries::EntryNode& node = tree_.nodes[visible.node];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return QString::fromStdString(node.name);
    case PathRole:
      return QString::fromStdString(entries::node_path(tree_.nodes, visible.node));
    case SizeRole:
      return QString::fromStdString(entries::node_size_text(node));
    case DepthRole:
      return visible.depth;
    case FolderRole:
      return node.folder;
    case ExpandedRole:
      return node.expanded;
    case LinkRole:
      return node.link;
    default:
      return {};
  }
}

QHash<int, QByteArray> EntriesModel::roleNames() const {
  return {{NameRole, "name"},         {PathRole, "path"},         {SizeRole, "size"}, {DepthRole, "depth"},
          {FolderRole, "folder"},     {ExpandedRole, "expanded"}, {LinkRole, "link"}};
}

void EntriesModel::toggle(int row, int action) {
  const size_t at = row < 0 ? 0 : size_t(row);
  if (at >= tree_.rows.size()) return;
  const entries::VisibleRow visible = tree_.rows[at];
  entries::EntryNode& node = tree_.nodes[visible.node];
  if (!node.folder) return;
  const bool wanted = action == 1 ? true : action == -1 ? false : !node.expanded;
  if (node.expanded == wanted) return;
  const size_t first = at + 1;
  if (wanted) {
    std::vector<entries::VisibleRow> inserted;
    node.expanded = true;
    // Collapsing clears only the folder's own flag, so subfolders that were open inside it come
    // back open, all in one insertion.
    entries::append_visible(tree_.nodes, visible.node, visible.depth + 1, inserted);
    // An empty folder only changes its flag, as Qt takes an inclusive, non-empty range: three rows
    // inserted below row 4 are reported as 5 to 7.
    if (!inserted.empty()) {
      beginInsertRows({}, int(first), int(first + inserted.size() - 1));
      tree_.rows.insert(tree_.rows.begin() + std::ptrdiff_t(first), inserted.begin(), inserted.end());
      endInsertRows();
    }
  } else {
    node.expanded = false;
    // The rows below a folder are the run of deeper rows right after it. With depths 1, 2, 3, 2,
    // 1, collapsing the first removes three rows and stops at the last.
    size_t end = first;
    while (end < tree_.rows.size() && tree_.rows[end].depth > visible.depth) ++end;
    if (end > first) {
      beginRemoveRows({}, int(first), int(end - 1));
      tree_.rows.erase(tree_.rows.begin() + std::ptrdiff_t(first), tree_.rows.begin() + std::ptrdiff_t(end));
      endRemoveRows();
    }
  }
  // The folder's own row keeps its index, since rows change only after it.
  const QModelIndex changed = index(int(at));
  emit dataChanged(changed, changed, {ExpandedRole});
}

}  // namespace corvexia::gui
