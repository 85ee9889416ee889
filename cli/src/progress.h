// Progress bars on standard error: the byte bars of extraction and verification, and the
// "Reading" bar polled from ReadProgress while an index is read or an SFV list is checked.
// Bars draw only on a terminal whose TERM is not "dumb" and never when quiet; a hidden bar
// accepts every operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "archive/storage.h"

namespace corvexia::cli {

using archive::ReadProgress;

// A shared handle to one bar; every operation is safe from several threads.
class ProgressBar {
 public:
  struct State;
  ProgressBar();  // hidden
  explicit ProgressBar(std::shared_ptr<State> state);

  void inc(uint64_t delta);
  void set_position(uint64_t position);
  void set_length(uint64_t length);
  void set_message(std::string message);
  // Removes the bar from the terminal; later updates draw nothing.
  void finish_and_clear();
  bool hidden() const;

 private:
  std::shared_ptr<State> state_;
};

enum class BarTemplate { Bytes, Reading };

// A bar of `length` bytes with `prefix` ("Extracting", "Verifying"): at most 20 draws a second,
// redrawn every 200 ms even without updates.
ProgressBar new_progress_bar(uint64_t length, std::string prefix);
// The same with an explicit template, stream descriptor and quiet flag.
ProgressBar make_bar(uint64_t length, std::string prefix, BarTemplate kind, int fd, bool quiet);

// The "Reading" bar: a thread that shows the bar once reading has taken 0.5 s and work remains.
struct ReadingBar {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};
ReadingBar start_reading_bar(std::shared_ptr<ReadProgress> progress);
// Stops and waits for the thread; stopping twice is harmless.
void stop_reading_bar(ReadingBar& handle);
void reading_bar_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ReadProgress> progress);

// "0s", "42s", "3m", "2h", "1d".
std::string human_duration(double seconds);
// The bar line without its terminal control sequences.
std::string render_bar_line(BarTemplate kind, const std::string& prefix, uint64_t position, uint64_t length,
                            double elapsed_seconds, const std::string& message);

}  // namespace corvexia::cli
