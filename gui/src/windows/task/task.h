// What a task launch asks for: the archives and what to do with each. Start-up makes one from
// the command line; the task window turns it into one queued job per archive.
#pragma once

#include <filesystem>
#include <vector>

namespace corvexia::gui::startup {

enum class TaskKind {
  ExtractFiles,  // into one folder that start-up asks for
  ExtractHere,   // each into the folder that holds it
  ExtractTo,     // each into a new folder named after it
  ExtractInto,   // into `folder`: ExtractFiles once the folder is chosen; never from the command line
  Test,
};

struct Task {
  std::vector<std::filesystem::path> archives;
  TaskKind kind = TaskKind::ExtractHere;
  bool keep_archive = false;
  std::filesystem::path folder;  // ExtractInto only
  bool operator==(const Task&) const = default;
};

}  // namespace corvexia::gui::startup
