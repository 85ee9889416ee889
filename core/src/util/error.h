// Errors are values: a chain of links from the outermost context down to the innermost cause.
// Marker kinds (PasswordNeeded, WrongPassword, ProbeDone, Damaged, Unsupported) are link types,
// found anywhere in the chain by type, never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace corvexia {

class Error;

// One link of an error chain.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The text this link shows on its own.
  virtual std::string text() const = 0;
  // A developer's form, used by tests and debug output.
  virtual std::string debug() const;
  // A marker that wraps a whole error (Damaged, Unsupported) exposes it, so that searches by
  // type look inside it too.
  virtual const ErrorNode* wrapped() const { return nullptr; }

  std::shared_ptr<const ErrorNode> cause;
};

// A plain message.
class MessageError : public ErrorNode {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// A context message added around another error ("reading {}").
class ContextError final : public MessageError {
 public:
  using MessageError::MessageError;
};

// An operating-system error: errno with its description.
class OsError final : public ErrorNode {
 public:
  explicit OsError(int code, std::string text = {}) : code_(code), text_(std::move(text)) {}
  std::string text() const override;
  std::string debug() const override;
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;  // overrides the system's description when set
};

class PasswordNeeded final : public ErrorNode {
 public:
  std::string text() const override { return "this archive is password protected"; }
  std::string debug() const override { return "PasswordNeeded"; }
};

class WrongPassword final : public ErrorNode {
 public:
  std::string text() const override { return "incorrect password"; }
  std::string debug() const override { return "WrongPassword"; }
};

class ProbeDone final : public ErrorNode {
 public:
  std::string text() const override { return "read enough to prove the password"; }
  std::string debug() const override { return "ProbeDone"; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  static Error msg(std::string text);
  template <class... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return msg(fmt::format(f, std::forward<Args>(args)...));
  }
  // errno value; text replaces the system's description when given.
  static Error os(int code, std::string text = {});
  // The current errno.
  static Error last_os();
  template <class Node, class... Args>
  static Error make(Args&&... args) {
    return Error(std::make_shared<const Node>(std::forward<Args>(args)...));
  }

  // Wraps this error in a context message.
  Error context(std::string text) &&;
  Error context(std::string text) const&;

  // The outermost link's text.
  std::string text() const { return node_->text(); }
  // The whole chain, each link's text joined by ": ".
  std::string chain() const;
  std::string debug() const;

  // Whether a link of the given type is anywhere in the chain (inside wrapping markers too).
  template <class Node>
  bool has() const {
    return find<Node>() != nullptr;
  }
  template <class Node>
  const Node* find() const {
    return find_in<Node>(node_.get());
  }
  // errno of the first OsError in the chain, 0 when there is none.
  int os_code() const;

  const ErrorNode& node() const { return *node_; }
  const std::shared_ptr<const ErrorNode>& node_ptr() const { return node_; }

 private:
  template <class Node>
  static const Node* find_in(const ErrorNode* n) {
    for (; n != nullptr; n = n->cause.get()) {
      if (auto* hit = dynamic_cast<const Node*>(n)) return hit;
      if (auto* inner = n->wrapped()) {
        if (auto* hit = find_in<Node>(inner)) return hit;
      }
    }
    return nullptr;
  }

  std::shared_ptr<const ErrorNode> node_;
};

// Marker: the archive is proven damaged. Shows the wrapped error with its whole chain.
class Damaged final : public ErrorNode {
 public:
  explicit Damaged(Error inner) : inner_(std::move(inner)) {}
  std::string text() const override { return inner_.chain(); }
  std::string debug() const override { return "Damaged(" + inner_.debug() + ")"; }
  const ErrorNode* wrapped() const override { return &inner_.node(); }
  const Error& inner() const { return inner_; }

 private:
  Error inner_;
};

// Marker: the archive may be intact but uses a feature that is not read. Shows the wrapped
// error's own text; the wrapped error's causes follow it in the chain.
class Unsupported final : public ErrorNode {
 public:
  explicit Unsupported(Error inner) : inner_(std::move(inner)) { cause = inner_.node().cause; }
  std::string text() const override { return inner_.text(); }
  std::string debug() const override { return "Unsupported(" + inner_.debug() + ")"; }
  const ErrorNode* wrapped() const override { return &inner_.node(); }
  const Error& inner() const { return inner_; }

 private:
  Error inner_;
};

Error damaged(Error inner);
Error unsupported(Error inner);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error::msg(std::move(text))); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error::msg(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context message to a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view text) {
  if (!r) return fail(std::move(r).error().context(std::string(text)));
  return std::move(r);
}

namespace detail {
template <class T>
T take(Result<T>&& r) {
  return std::move(*r);
}
inline void take(Result<void>&&) {}
}  // namespace detail

}  // namespace corvexia

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value (nothing for Result<void>).
#define CVX_TRY(...)                                                      \
  ({                                                                      \
    auto cvx_try_result_ = (__VA_ARGS__);                                 \
    if (!cvx_try_result_) return ::corvexia::fail(std::move(cvx_try_result_).error()); \
    ::corvexia::detail::take(std::move(cvx_try_result_));                 \
  })

// As CVX_TRY, and wraps the error in a context formatted only when it fails.
#define CVX_TRY_CTX(expr, ...)                                            \
  ({                                                                      \
    auto cvx_try_result_ = (expr);                                        \
    if (!cvx_try_result_)                                                 \
      return ::corvexia::fail(std::move(cvx_try_result_).error().context( \
          ::fmt::format(__VA_ARGS__)));                                   \
    ::corvexia::detail::take(std::move(cvx_try_result_));                 \
  })
