// Links recorded during extraction and created at its end, and the test for a link on the way
// to a path that every step changing the output tree shares.
#pragma once

#include <optional>
#include <vector>

#include "archive/archive.h"
#include "journal/journal.h"
#include "platform/tree.h"
#include "util/error.h"

namespace corvexia::engine::links {

// The top-most strict ancestor of path (below base, both relative to the tree) that is a link,
// relative to base; failures to read an ancestor are ignored.
std::optional<archive::RelPath> first_link_on_path(const platform::Tree& tree,
                                                   const archive::RelPath& base,
                                                   const archive::RelPath& path);
// Creates the symbolic links in order, then the hard links in order (a hard link may name a
// symbolic link of the list). Symbolic links are real links (a file holding the target text where
// the file system refuses them); hard links fall back to a copy where the file system makes no
// hard link (any other failure of the link, such as a full volume, is that link's failure). One
// error describes every failure.
Result<void> create_links(const std::vector<journal::Link>& links, const platform::Tree& output);

}  // namespace corvexia::engine::links
