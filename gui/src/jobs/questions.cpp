/*
 * Carries a worker's question to the UI thread and blocks the worker until the answer comes back.
 * The two ask functions make a fresh reply channel per question and post the request; on the UI
 * thread the deliver functions pass it to the installed handler, and a pending cell can hold it
 * until an answer is sent. The sender travels inside the request, so destroying the request on the
 * way ends the wait with no answer.
 */
#include "jobs/questions.h"

#include <utility>

#include "jobs/threads.h"

namespace corvexia::gui {
namespace {

// The handler slots of the UI thread; the window built last fills them.
thread_local PasswordHandler password_handler;
thread_local ReplaceHandler replace_handler;

// Posts the request to the UI thread, where `deliver` receives it. False when there is no event
// loop (the request is then dropped, which closes its channel).
template <class Request>
bool post_request(Request request, void (*deliver)(Request)) {
  // std::function needs a copyable closure while a request holds a move-only sender, so the
  // request travels in a shared optional.
  auto carried = std::make_shared<std::optional<Request>>(std::move(request));
  return post_to_ui([carried, deliver] {
           if (*carried) deliver(std::move(**carried));
           carried->reset();
         }) == PostResult::Posted;
}

template <class Request, class Answer>
void send_to_pending(const std::shared_ptr<std::optional<Request>>& cell, std::optional<Answer> answer) {
  if (!cell || !*cell) return;
  // Emptying the cell before sending makes a second answer find nothing. With no answer, the
  // request is destroyed on return, which closes its channel and wakes the worker.
  Request request = std::move(**cell);
  cell->reset();
  if (answer) request.reply.send(std::move(*answer));
}

}  // namespace

// Must not be called on the UI thread: the wait would block the loop that has to deliver the
// question.
std::optional<std::string> ask_password(const std::string& archive, bool incorrect) {
  Reply<std::string> reply;
  if (!post_request(PasswordRequest{reply.sender(), archive, incorrect}, &deliver_password_request))
    return std::nullopt;
  return reply.wait();
}

void deliver_password_request(PasswordRequest request) {
  if (password_handler) password_handler(std::move(request));
}

void install_password_handler(PasswordHandler handler) { password_handler = std::move(handler); }

void set_pending_password(const PendingPassword& cell, PasswordRequest request) {
  std::optional<PasswordRequest> displaced = std::exchange(*cell, std::move(request));
  // Dropping the displaced request answers it with no password.
}

void send_password_answer(const PendingPassword& cell, std::optional<std::string> answer) {
  send_to_pending(cell, std::move(answer));
}

ReplaceChoice replace_choice(int number) {
  if (number == 1) return ReplaceChoice::Skip;
  if (number == 2) return ReplaceChoice::KeepBoth;
  return ReplaceChoice::Replace;
}

// Files answered with Replace enter neither list. For a, b and c, Skip for a and then KeepBoth
// with do_same for b give keep = [a] and both = [b, c], with no question about c. Cancelling at a
// later file discards the earlier choices too; an empty list returns empty decisions unasked.
std::optional<ReplaceDecisions> ask_replace(const std::vector<archive::RelPath>& items, const fs::path& folder,
                                            bool archive_removed) {
  ReplaceDecisions decisions;
  std::optional<ReplaceChoice> remembered;
  for (size_t i = 0; i < items.size(); ++i) {
    ReplaceChoice choice;
    if (remembered) {
      choice = *remembered;
    } else {
      Reply<ReplaceAnswer> reply;
      ReplaceRequest request{reply.sender(), items[i].str(), folder.string(), items.size() - i - 1, archive_removed};
      if (!post_request(std::move(request), &deliver_replace_request)) return std::nullopt;
      std::optional<ReplaceAnswer> answer = reply.wait();
      if (!answer) return std::nullopt;
      choice = answer->choice;
      if (answer->do_same) remembered = choice;
    }
    if (choice == ReplaceChoice::Skip) decisions.keep.push_back(items[i]);
    if (choice == ReplaceChoice::KeepBoth) decisions.both.push_back(items[i]);
  }
  return decisions;
}

void deliver_replace_request(ReplaceRequest request) {
  if (replace_handler) replace_handler(std::move(request));
}

void install_replace_handler(ReplaceHandler handler) { replace_handler = std::move(handler); }

void set_pending_replace(const PendingReplace& cell, ReplaceRequest request) {
  std::optional<ReplaceRequest> displaced = std::exchange(*cell, std::move(request));
}

void send_replace_answer(const PendingReplace& cell, std::optional<ReplaceAnswer> answer) {
  send_to_pending(cell, std::move(answer));
}

}  // namespace corvexia::gui
