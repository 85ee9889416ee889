// Worker threads and the UI thread's event loop: workers are detached threads with a fixed
// stack, and reach the UI thread only by posting closures to it, which run there in posting order.
#pragma once

#include <cstddef>
#include <functional>

#include "util/error.h"

namespace corvexia::gui {

// The stack of every worker thread.
inline constexpr size_t kWorkerStack = 2 * 1024 * 1024;

// Starts `body` on a detached worker thread. An exception escaping `body` ends the thread (a
// job wraps its own body so that one becomes its final event instead).
Result<void> start_worker(std::function<void()> body);

// Worker threads started and not yet ended.
size_t live_workers();

enum class PostResult { Posted, NoEventLoop };

// Makes the calling thread the UI thread that posted closures run on; it needs the Qt
// application object. Until then, and after stop_posting, posting answers NoEventLoop.
void start_posting();
// Refuses every later post (the event loop has ended); closures already posted but not run are
// destroyed with the application object.
void stop_posting();
// Hands the closure to the UI thread's event loop and returns at once.
PostResult post_to_ui(std::function<void()> closure);
// After the event loop has returned: stops posting and, when a worker thread is still alive,
// ends the process at once with `exit_code` (after flushing standard output and error), so
// that no static object is destroyed under a running thread. Otherwise returns `exit_code`.
int leave_ui_thread(int exit_code);
// Ends the UI thread's event loop; does nothing without one.
void quit_event_loop();

}  // namespace corvexia::gui
