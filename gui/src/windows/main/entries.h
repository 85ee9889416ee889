// The entries of the archive that the main window shows: the loader that the opening worker runs
// (the session opened for listing, the password asked and proved, the entry tree built once), the
// tree itself with its fixed order of children, and its flattening into visible rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/storage.h"
#include "session/session.h"
#include "util/error.h"

namespace corvexia::gui::entries {

namespace fs = std::filesystem;

// One node of the entry tree; node 0 is the root (the archive itself), never shown.
struct EntryNode {
  std::string name;               // one path component; empty for the root
  std::vector<uint64_t> children;  // in display order once the tree is built
  uint64_t parent = 0;             // 0 for top-level nodes and for the root
  uint64_t size = 0;               // a folder: the saturating sum of the files and links below it
  bool folder = false;
  bool link = false;
  bool expanded = false;
};

struct VisibleRow {
  uint64_t node = 0;
  int32_t depth = 0;  // 0 for the children of the root
  bool operator==(const VisibleRow&) const = default;
};

struct EntryTree {
  std::vector<EntryNode> nodes;  // at least the root
  std::vector<VisibleRow> rows;
};

// What the loader reads of one archive entry.
struct TreeEntry {
  std::string path;  // '/' and '\' both separate components
  archive::EntryKind::Tag kind = archive::EntryKind::File;
  uint64_t size = 0;
};

// The tree of the entries in archive order: folders found by (parent, name), the children of
// every folder sorted (folders first, then lower-cased name, name, order met), a single top-level
// folder expanded, and the first visible rows.
EntryTree build_tree(std::span<const TreeEntry> entries);
// The entries of an opened archive in archive order (its units from the last stored to the
// first), names with invalid UTF-8 replaced.
std::vector<TreeEntry> archive_entries(const archive::Archive& archive);

// The rows below `node` at `depth` and further down every folder whose flag is set, in order.
void append_visible(const std::vector<EntryNode>& nodes, uint64_t node, int32_t depth,
                    std::vector<VisibleRow>& rows);

// The names from the top level down to the node, joined with '/'.
std::string node_path(const std::vector<EntryNode>& nodes, uint64_t node);
// "link" for a link, else the size in decimal units.
std::string node_size_text(const EntryNode& node);

enum class ExtractionState : int { NotStarted = 0, PartiallyExtracted = 1, AllExtracted = 2 };

struct OpenedArchive {
  std::optional<uint64_t> remaining_size;  // a partly extracted archive's bytes still to write
  archive::ArchivePtr archive;             // none when every entry is already extracted
  // The parts of a new archive as they were read, none when they changed during the reading: an
  // extraction may take the archive over while they stay so.
  std::optional<session::PartsSnapshot> parts;
  std::string name;
  EntryTree entries;
  fs::path destination;
  std::optional<std::string> password;
  uint64_t uncompressed_size = 0;
  bool resume_keeps_archive = false;
  ExtractionState extraction_state = ExtractionState::NotStarted;
};

// Asked after a password failure with the archive's file name; blocks until the user answers,
// none when the question is cancelled.
using AskPassword = std::function<std::optional<std::string>(const std::string& name, bool incorrect)>;

// The opening worker's body: resolves and opens the archive for listing (nothing is modified),
// asks for the password until it is proved or the user cancels, and builds the tree.
Result<OpenedArchive> load_archive_entries(const fs::path& archive, std::optional<std::string> password,
                                           const std::shared_ptr<archive::ReadProgress>& progress,
                                           const AskPassword& ask);

}  // namespace corvexia::gui::entries
