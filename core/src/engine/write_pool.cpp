/*
 * Runs queued jobs on worker threads within a byte allowance, and starts volume write-back from a
 * separate thread. In the pool, submit blocks while too much is held, workers run jobs with the
 * mutex released, and drain waits until nothing is queued or running, then hands over the first
 * failure and clears it. Workers sleep on wake_; submit and drain both sleep on room_.
 */
#include "engine/write_pool.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/tree.h"

namespace corvexia::engine {

WritePool::WritePool(size_t threads, size_t max_bytes) : max_bytes_(std::max<size_t>(max_bytes, 1)) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t k = 0; k < threads; ++k) threads_.emplace_back([this] { work(); });
}

WritePool::~WritePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped unrun and a failure is lost, so call drain before destruction.
    queue_.clear();
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void WritePool::submit(Job job, size_t bytes) {
  std::unique_lock lock(mutex_);
  // One job larger than the whole allowance still runs, alone.
  room_.wait(lock, [&] { return failure_ || held_ == 0 || held_ + bytes <= max_bytes_; });
  if (failure_) return;
  held_ += bytes;
  queue_.push_back(Queued{std::move(job), bytes});
  lock.unlock();
  wake_.notify_one();
}

Result<void> WritePool::drain() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  held_ = 0;
  if (failure_) {
    Error error = std::move(*failure_);
    failure_.reset();
    return fail(std::move(error));
  }
  return {};
}

bool WritePool::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

void WritePool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    Result<void> done = next.job();
    next.job = nullptr;  // what the job holds goes before it counts as ended
    lock.lock();
    --running_;
    held_ -= std::min(held_, next.bytes);
    if (!done && !failure_) {
      failure_ = std::move(done).error();
      // Only dropped jobs give their bytes back here; running ones do so when they end.
      for (const Queued& dropped : queue_) held_ -= std::min(held_, dropped.bytes);
      queue_.clear();
    }
    room_.notify_all();
  }
}

EarlyWriteback::EarlyWriteback(platform::File own_handle, uint64_t every)
    : handle_(std::move(own_handle)), every_(std::max<uint64_t>(every, 1)) {
  thread_ = std::jthread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || due_; });
      if (stopping_) return;
      // Cleared before unlocking, so a signal during the write-back causes another pass. Several
      // such signals merge into one.
      due_ = false;
      lock.unlock();
      platform::write_back_volume(handle_);
      lock.lock();
    }
  });
}

EarlyWriteback::~EarlyWriteback() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // thread_ is declared last, so it is joined before the members it uses are destroyed.
  wake_.notify_all();
}

void EarlyWriteback::wrote(uint64_t bytes) {
  // since_ is changed without the mutex, so calls to wrote must not overlap.
  since_ += bytes;
  if (since_ < every_) return;
  since_ = 0;
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

size_t write_pool_threads() {
  const size_t processors = std::max<size_t>(platform::logical_processors(), 1);
  // 1 processor gives 1 thread, 4 give 3, and 16 give 4.
  return std::clamp<size_t>(processors - 1, 1, 4);
}

}  // namespace corvexia::engine
