// Small whole files written on a few threads while the stream that holds them goes on being
// decoded: each job creates, writes and closes one file, so the calls into the file system, which
// cost far more than a small file's bytes, run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "util/error.h"

namespace corvexia::engine {

class WritePool {
 public:
  using Job = std::function<Result<void>()>;

  // `threads` writers at least 1; jobs holding more than `max_bytes` together make submit wait.
  WritePool(size_t threads, size_t max_bytes);
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Queues a job that holds `bytes` of memory until it has run. After a job failed, the jobs not
  // yet begun are dropped unrun and submit does nothing.
  void submit(Job job, size_t bytes);
  // Waits until every job submitted has ended: the first failure among them, if any. The pool
  // takes jobs again afterwards.
  Result<void> drain();
  // Whether a job has failed since the last drain.
  bool failed() const;

 private:
  void work();

  struct Queued {
    Job job;
    size_t bytes;
  };

  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a job was queued, or the pool stops
  std::condition_variable room_;   // a job ended
  std::deque<Queued> queue_;
  size_t held_ = 0;                // bytes of the jobs queued or running
  size_t running_ = 0;
  std::optional<Error> failure_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// A thread that writes the output volume back early while the files go on being written, once
// every `every` bytes: the flush before the commit then mostly waits for the last stretch.
class EarlyWriteback {
 public:
  EarlyWriteback(platform::File own_handle, uint64_t every);
  ~EarlyWriteback();
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;
  // Bytes just handed to the file system.
  void wrote(uint64_t bytes);

 private:
  platform::File handle_;
  const uint64_t every_;
  uint64_t since_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

// Writers for the pool: a few, since the work waits on the file system more than on a processor,
// and never all of the processors, which the decoding needs one of.
size_t write_pool_threads();

}  // namespace corvexia::engine
