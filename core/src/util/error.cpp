/*
 * Builds an error chain by putting each new link in front of the old ones, and renders it by
 * following `cause` from the outermost link inwards. An Error holds its links as const, so copies
 * can share them.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace corvexia {

std::string ErrorNode::debug() const {
  std::string out = "\"" + text() + "\"";
  return out;
}

std::string OsError::text() const {
  if (!text_.empty()) return text_;
  return std::strerror(code_);
}

std::string OsError::debug() const { return fmt::format("Os {{ code: {}, text: \"{}\" }}", code_, text()); }

Error Error::msg(std::string text) { return make<MessageError>(std::move(text)); }

Error Error::os(int code, std::string text) { return make<OsError>(code, std::move(text)); }

// Call it straight after the failed call, since a later library call may overwrite errno.
Error Error::last_os() { return os(errno); }

Error Error::context(std::string text) && {
  auto node = std::make_shared<ContextError>(std::move(text));
  // The link is still non-const here, so its cause can be set; this Error is left without a node
  // and its text() must not be called.
  node->cause = std::move(node_);
  return Error(std::move(node));
}

Error Error::context(std::string text) const& { return Error(*this).context(std::move(text)); }

std::string Error::chain() const {
  std::string out;
  // A Damaged link has no cause of its own: its text already holds the wrapped chain.
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) out += ": ";
    out += n->text();
  }
  return out;
}

std::string Error::debug() const {
  std::string out;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) out += " <- ";
    out += n->debug();
  }
  return out;
}

int Error::os_code() const {
  const OsError* e = find<OsError>();
  return e ? e->code() : 0;
}

Error damaged(Error inner) { return Error::make<Damaged>(std::move(inner)); }

Error unsupported(Error inner) { return Error::make<Unsupported>(std::move(inner)); }

}  // namespace corvexia
