/*
 * Draws progress bars and keeps them moving from several threads. A ProgressBar is a handle to a
 * shared State: updates change atomic counters and draw if a draw is due, while a ticker thread
 * redraws in between. Drawing, the message and the finished flag are guarded by the State's mutex,
 * and finish ends the ticker before the State goes away. The reading bar adds a polling thread
 * that copies ReadProgress into such a bar, and it must be stopped through its handle.
 */
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fmt/core.h>
#include <mutex>
#include <unistd.h>

#include "console.h"
#include "terminal.h"
#include "text.h"
#include "util/format.h"

namespace corvexia::cli {

using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kMinRedraw = std::chrono::milliseconds(50);  // 20 draws a second at most
constexpr int64_t kMinRedrawTicks = std::chrono::duration_cast<Clock::duration>(kMinRedraw).count();
constexpr auto kSteadyTick = std::chrono::milliseconds(200);
constexpr size_t kBarWidth = 32;
}  // namespace

// The counters are atomics, so that the engine's workers advance the bar without taking its lock;
// an update draws only when the last draw is 50 ms old and no other thread is drawing.
struct ProgressBar::State {
  BarTemplate kind = BarTemplate::Bytes;
  int fd = STDERR_FILENO;
  std::string prefix;
  std::atomic<uint64_t> position{0};
  std::atomic<uint64_t> length{0};
  std::atomic<int64_t> last_draw{0};  // steady-clock ticks of the last draw
  Clock::time_point start = Clock::now();
  std::mutex mutex;  // guards the drawing, the message and `finished`
  std::condition_variable wake;
  std::string message;
  bool drawn = false;
  bool finished = false;
  std::thread ticker;

  // The ticker uses a raw pointer to this object, so it has to be joined before the members are
  // destroyed.
  ~State() { finish(); }

  // Draws when due, unless another thread is drawing right now (it shows the new figures anyway,
  // or the next update or tick does).
  void draw_if_due() {
    const int64_t now = Clock::now().time_since_epoch().count();
    // This check runs without the mutex to keep frequent updates cheap. draw_locked repeats it
    // under the lock, because another thread may have drawn in the meantime.
    if (now - last_draw.load(std::memory_order_relaxed) < kMinRedrawTicks) return;
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) draw_locked(false);
  }

  // Caller holds the mutex.
  void draw_locked(bool force) {
    const auto now = Clock::now();
    const int64_t ticks = now.time_since_epoch().count();
    // The first draw doesn't wait for the interval, and the ticker forces its draws. Nothing is
    // drawn once finished is set, so a late update can't bring a cleared bar back.
    if (finished || (!force && drawn && ticks - last_draw.load(std::memory_order_relaxed) < kMinRedrawTicks)) return;
    last_draw.store(ticks, std::memory_order_relaxed);
    std::string line = render_bar_line(kind, prefix, position.load(std::memory_order_relaxed),
                                       length.load(std::memory_order_relaxed),
                                       std::chrono::duration<double>(now - start).count(), message);
    // Never wider than the terminal, so that the bar stays on one line.
    if (size_t width = terminal_width(fd); width > 1 && display_width(line) >= width) {
      std::string cut;
      size_t n = 0;
      for (char c : line) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so only the other bytes count as a new
        // character and none is cut in half. At width 80 the loop stops at the 80th character and
        // keeps 79, which leaves the last column free.
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts && ++n >= width) break;
        cut += c;
      }
      line = cut;
    }
    // The carriage return goes back to the start of the line, and the erase code removes what a
    // longer earlier line left behind. A single write keeps the parts together.
    const std::string out = "\r" + line + "\x1b[K";
    (void)!::write(fd, out.data(), out.size());
    drawn = true;
  }

  // Sets the flag and clears the line under the mutex, then wakes and joins the ticker. A second
  // call finds the flag set and clears nothing.
  void finish() {
    std::unique_lock lock(mutex);
    if (!finished) {
      finished = true;
      if (drawn) {
        static constexpr char kClear[] = "\r\x1b[K";
        (void)!::write(fd, kClear, sizeof kClear - 1);
      }
    }
    // Must come before the join: the ticker needs the mutex to return from its wait and see the
    // flag, so joining with it held would deadlock.
    lock.unlock();
    wake.notify_all();
    if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
  }

  void tick_loop() {
    std::unique_lock lock(mutex);
    while (!finished) {
      draw_locked(true);
      // The wait releases the mutex, so updates can draw between ticks, and finish cuts it short.
      // An early wake-up costs only one extra draw.
      wake.wait_for(lock, kSteadyTick);
    }
  }
};

// A handle without a State is a hidden bar, and the operations below return at once for it.
ProgressBar::ProgressBar() = default;
ProgressBar::ProgressBar(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool ProgressBar::hidden() const { return state_ == nullptr; }

void ProgressBar::inc(uint64_t delta) {
  if (!state_) return;
  state_->position.fetch_add(delta, std::memory_order_relaxed);
  state_->draw_if_due();
}
void ProgressBar::set_position(uint64_t position) {
  if (!state_) return;
  state_->position.store(position, std::memory_order_relaxed);
  state_->draw_if_due();
}
void ProgressBar::set_length(uint64_t length) {
  if (!state_) return;
  state_->length.store(length, std::memory_order_relaxed);
  state_->draw_if_due();
}
void ProgressBar::set_message(std::string message) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->message = std::move(message);
  // Inside the redraw interval this draws nothing, and the new message appears with the next draw,
  // such as the ticker's.
  state_->draw_locked(false);
}
void ProgressBar::finish_and_clear() {
  if (state_) state_->finish();
}

ProgressBar make_bar(uint64_t length, std::string prefix, BarTemplate kind, int fd, bool quiet) {
  if (quiet) return ProgressBar();
  std::FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) stream = nullptr;
  // Standard output and error follow the style rules; another descriptor only has to be a
  // terminal.
  const bool drawable = stream != nullptr ? styles_enabled(stream) : ::isatty(fd) == 1;
  if (!drawable) return ProgressBar();
  auto state = std::make_shared<ProgressBar::State>();
  state->kind = kind;
  state->fd = fd;
  state->prefix = std::move(prefix);
  state->length.store(length);
  // The thread gets a raw pointer on purpose. A shared one would keep the State alive from its own
  // ticker, and the destructor that stops the ticker would never run.
  ProgressBar::State* raw = state.get();
  try {
    state->ticker = std::thread([raw] { raw->tick_loop(); });
  } catch (const std::system_error&) {
    // Without the steady tick the bar still draws on every update.
  }
  return ProgressBar(std::move(state));
}

ProgressBar new_progress_bar(uint64_t length, std::string prefix) {
  return make_bar(length, std::move(prefix), BarTemplate::Bytes, STDERR_FILENO, QUIET);
}

std::string human_duration(double seconds) {
  // The negated comparison also catches NaN, for which every ordered comparison is false.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "0s";
  const auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s < 60) return fmt::format("{}s", s);
  // Adding half a unit rounds to the nearest: 90 s gives (90 + 30) / 60 = 2, so "2m". The unit is
  // chosen before rounding, so 3599 s prints as "60m".
  if (s < 3600) return fmt::format("{}m", (s + 30) / 60);
  if (s < 86400) return fmt::format("{}h", (s + 1800) / 3600);
  return fmt::format("{}d", (s + 43200) / 86400);
}

std::string render_bar_line(BarTemplate kind, const std::string& prefix, uint64_t position, uint64_t length,
                            double elapsed_seconds, const std::string& message) {
  const uint64_t shown = length == 0 ? position : std::min(position, length);
  const double fraction = length == 0 ? 0.0 : static_cast<double>(shown) / static_cast<double>(length);
  // Half done fills 16 of the 32 cells, followed by '>' and 15 spaces. A full bar has no '>',
  // which keeps the width constant.
  const size_t filled = std::min(kBarWidth, static_cast<size_t>(fraction * kBarWidth));
  std::string bar(filled, '=');
  if (filled < kBarWidth) bar += '>' + std::string(kBarWidth - filled - 1, ' ');

  std::string line = fmt::format("{} [{}] {}/{}", prefix, bar, util::format_size(shown), util::format_size(length));
  // The cast drops the fraction, so 99.9 percent shows as 99%.
  if (kind == BarTemplate::Reading) return line + fmt::format("  {}%", static_cast<int>(fraction * 100));
  const double rate = elapsed_seconds > 0 ? static_cast<double>(shown) / elapsed_seconds : 0.0;
  const double eta = rate > 0 ? static_cast<double>(length - shown) / rate : 0.0;
  // An empty message leaves spaces at the end, which are trimmed below.
  line += fmt::format("  {}/s  eta {}  {}", util::format_size(static_cast<uint64_t>(rate)), human_duration(eta), message);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void reading_bar_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ReadProgress> progress) {
  const auto start = Clock::now();
  ProgressBar bar;
  bool shown = false;
  for (;;) {
    if (stop->load()) {
      if (shown) bar.finish_and_clear();
      return;
    }
    // The stop flag is read once per round, so stopping can take about this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t read = progress->read.load();
    const uint64_t total = progress->total.load();
    const uint64_t position = std::min(read, total);
    if (!shown) {
      // While both counters are still zero, read >= total also holds, so no bar appears before a
      // total is known.
      if (read >= total || Clock::now() - start < std::chrono::milliseconds(500)) continue;
      bar = make_bar(total, "Reading", BarTemplate::Reading, STDERR_FILENO, false);
      bar.set_position(position);
      shown = true;
    } else {
      // The total may change while reading goes on, so the length is refreshed each round, before
      // the position.
      bar.set_length(total);
      bar.set_position(position);
    }
  }
}

ReadingBar start_reading_bar(std::shared_ptr<ReadProgress> progress) {
  ReadingBar handle;
  if (QUIET || ::isatty(STDERR_FILENO) != 1) return handle;
  try {
    // The thread gets its own reference to the stop flag, so the flag stays valid wherever the
    // handle is moved.
    handle.thread = std::thread(reading_bar_thread, handle.stop, std::move(progress));
  } catch (const std::system_error&) {
    // No bar then; reading goes on without it.
  }
  return handle;
}

void stop_reading_bar(ReadingBar& handle) {
  handle.stop->store(true);
  if (handle.thread.joinable()) handle.thread.join();
}

}  // namespace corvexia::cli
