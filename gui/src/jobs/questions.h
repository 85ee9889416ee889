// Questions a worker asks the user (a password, what to do with existing files): the request
// travels to the UI thread as a posted closure carrying the sending end of a channel made for
// that one question, and the worker blocks on the receiving end. Every failure on the way (no
// event loop, no handler, a window gone, a newer question displacing it, Cancel) reads as no
// answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "jobs/job.h"

namespace corvexia::gui {

namespace fs = std::filesystem;

// A one-shot channel: at most one message; dropping the sender unsent closes it.
template <class T>
class Reply {
  struct State {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }
    // Ignored when the channel is closed already.
    void send(T value) {
      if (!state_) return;
      std::lock_guard guard(state_->lock);
      if (!state_->closed) state_->value = std::move(value);
      state_->closed = true;
      state_->done.notify_all();
    }
    void close() {
      if (!state_) return;
      std::lock_guard guard(state_->lock);
      state_->closed = true;
      state_->done.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  Reply() : state_(std::make_shared<State>()) {}
  Sender sender() const { return Sender(state_); }
  // Blocks until a message arrives or the channel closes without one (none).
  std::optional<T> wait() const {
    std::unique_lock guard(state_->lock);
    state_->done.wait(guard, [this] { return state_->closed; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<State> state_;
};

// --- password ----------------------------------------------------------------------------------

struct PasswordRequest {
  Reply<std::string>::Sender reply;
  std::string archive;  // the name the prompt shows
  bool incorrect = false;
};

// The question a window's prompt waits on (UI thread only).
using PendingPassword = std::shared_ptr<std::optional<PasswordRequest>>;
using PasswordHandler = std::function<void(PasswordRequest)>;

// Worker threads: posts the question and blocks; the typed text (possibly empty) or none.
std::optional<std::string> ask_password(const std::string& archive, bool incorrect);
// UI thread: hands the request to the installed handler, or drops it.
void deliver_password_request(PasswordRequest request);
// UI thread: installs the handler that receives every question, replacing the one before.
void install_password_handler(PasswordHandler handler);
// Puts the request into the cell; a request still waiting there gets no answer.
void set_pending_password(const PendingPassword& cell, PasswordRequest request);
// Sends the answer (none for Cancel) to the pending request; dropped when none is pending.
void send_password_answer(const PendingPassword& cell, std::optional<std::string> answer);

// --- replace -----------------------------------------------------------------------------------

enum class ReplaceChoice { Replace = 0, Skip = 1, KeepBoth = 2 };
// The prompt's number: 1 and 2 stay, anything else is Replace.
ReplaceChoice replace_choice(int number);

struct ReplaceAnswer {
  ReplaceChoice choice = ReplaceChoice::Replace;
  bool do_same = false;  // the same for every later file of the list
};

struct ReplaceRequest {
  Reply<ReplaceAnswer>::Sender reply;
  std::string name;         // the existing file, as the plan lists it
  std::string folder;       // the output folder
  uint64_t remaining = 0;   // conflicting files after this one
  bool archive_removed = false;
};

using PendingReplace = std::shared_ptr<std::optional<ReplaceRequest>>;
using ReplaceHandler = std::function<void(ReplaceRequest)>;

// Worker threads: asks about each file in turn (a remembered choice answers the rest); the
// skip and keep-both lists, or none when cancelled.
std::optional<ReplaceDecisions> ask_replace(const std::vector<archive::RelPath>& items, const fs::path& folder,
                                            bool archive_removed);
void deliver_replace_request(ReplaceRequest request);
void install_replace_handler(ReplaceHandler handler);
void set_pending_replace(const PendingReplace& cell, ReplaceRequest request);
// None is Cancel.
void send_replace_answer(const PendingReplace& cell, std::optional<ReplaceAnswer> answer);

}  // namespace corvexia::gui
