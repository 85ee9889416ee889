// The decoding thread fills a bounded queue with pieces of the entries' data; the calling thread
// takes them out as the handler reads.
#include "engine/decode_ahead.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace corvexia::engine {

using archive::Entry;
using archive::EntryReader;

namespace {

// Returned to the extractor by the decoding thread's handler once the outcome is in the queue, or
// once the writing side has stopped: the extractor's own result then tells nothing new.
class HandedOver final : public ErrorNode {
 public:
  std::string text() const override { return "the extraction ended on the writing side"; }
  std::string debug() const override { return "HandedOver"; }
};

Error handed_over() { return Error::make<HandedOver>(); }

// Data of one entry in decoding order, or the end of the decoding.
struct Piece {
  const Entry* entry = nullptr;  // on an entry's first piece
  std::vector<std::byte> data;
  bool last = false;           // the entry's data ends after this piece
  std::optional<Error> error;  // after the data: the reader's failure (last), or the extractor's (done)
  bool done = false;           // the extractor has returned
  uint64_t cost = 0;
};

// The pieces between the two threads. Each side sleeps only when it must and is woken once the
// other has made real progress: the decoding thread when the queue has drained to half its limit
// (and its piece fits), the writing thread when a quarter of the limit is queued, the decoding
// has ended or the decoding thread waits for room; so neither is woken for every small piece.
class Queue {
 public:
  explicit Queue(uint64_t limit) : limit_(std::max<uint64_t>(limit, 1)) {}

  // Waits for room; false once the writing side has stopped.
  bool push(Piece piece) {
    piece.cost = piece.data.capacity() + kAheadPieceCost;
    std::unique_lock lock(mutex_);
    if (!stopped_ && !fits(piece.cost)) {
      waiting_cost_ = piece.cost;
      if (consumer_waiting_) ready_.notify_one();
      room_.wait(lock, [&] { return stopped_ || roomy(piece.cost); });
      waiting_cost_ = 0;
    }
    if (stopped_) return false;
    queued_ += piece.cost;
    pieces_.push_back(std::move(piece));
    if (consumer_waiting_ && worth_taking()) ready_.notify_one();
    return true;
  }

  Piece pop() {
    std::unique_lock lock(mutex_);
    if (!worth_taking()) {
      consumer_waiting_ = true;
      ready_.wait(lock, [&] { return worth_taking(); });
      consumer_waiting_ = false;
    }
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= piece.cost;
    if (waiting_cost_ != 0 && roomy(waiting_cost_)) room_.notify_one();
    return piece;
  }

  // The writing side takes nothing more: a waiting push returns, and so does every later one.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pieces_.clear();
    queued_ = 0;
    room_.notify_all();
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  bool fits(uint64_t cost) const { return queued_ == 0 || queued_ + cost <= limit_; }
  bool roomy(uint64_t cost) const { return queued_ == 0 || (queued_ <= limit_ / 2 && queued_ + cost <= limit_); }
  // Whether the writing thread takes a piece now rather than wait for more: a quarter of the
  // limit is queued, the decoding has ended, or the decoding thread waits for room. (A short
  // wait here costs nothing: the decoding thread is still filling the queue.)
  bool worth_taking() const {
    return !pieces_.empty() && (queued_ >= limit_ / 4 || pieces_.back().done || waiting_cost_ != 0);
  }

  const uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<Piece> pieces_;
  uint64_t queued_ = 0;
  uint64_t waiting_cost_ = 0;  // of the piece the decoding thread waits to queue
  bool stopped_ = false;
  bool consumer_waiting_ = false;
};

// The decoding thread's handler: reads the entry's data to its end and queues it, keeping the
// last piece back until the next read tells whether the data ends after it.
class Producer {
 public:
  Producer(Queue& queue, uint64_t chunk) : queue_(queue), chunk_(std::max<uint64_t>(chunk, 1)) {}

  Result<void> entry(const Entry& entry, EntryReader& reader) {
    Piece piece;
    piece.entry = &entry;
    uint64_t got = 0;
    for (;;) {
      if (queue_.stopped()) return fail(handed_over());
      // A piece of exactly the bytes still due (up to a chunk), filled by as many reads as that
      // takes; past them, one small read that normally finds the end.
      const uint64_t due = entry.size > got ? std::min(entry.size - got, chunk_) : 0;
      std::vector<std::byte> bytes(due > 0 ? size_t(due) : 0);
      const std::span<std::byte> into = due > 0 ? std::span<std::byte>(bytes) : std::span<std::byte>(probe_);
      size_t filled = 0;
      std::optional<Error> error;
      bool end = false;
      while (filled < into.size()) {
        auto n = reader.read(into.subspan(filled));
        if (!n) {
          error = std::move(n).error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        filled += *n;
        if (due == 0) break;
      }
      if (filled > 0) {
        if (due > 0) {
          bytes.resize(filled);
        } else {
          bytes.assign(probe_.begin(), probe_.begin() + std::ptrdiff_t(filled));
        }
        got += filled;
        if (!piece.data.empty()) {
          if (!queue_.push(std::move(piece))) return fail(handed_over());
          piece = Piece{};
        }
        piece.data = std::move(bytes);
      }
      if (error || end) {
        const bool failed = error.has_value();
        piece.error = std::move(error);
        piece.last = true;
        if (!queue_.push(std::move(piece)) || failed) return fail(handed_over());
        return {};
      }
    }
  }

 private:
  Queue& queue_;
  const uint64_t chunk_;
  std::array<std::byte, 4096> probe_{};
};

// The handler's reader of one entry's pieces.
class AheadReader final : public EntryReader {
 public:
  AheadReader(Queue& queue, Piece first) : queue_(queue), piece_(std::move(first)) {}

  Result<size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      if (at_ < piece_.data.size()) {
        const size_t n = std::min(buf.size(), piece_.data.size() - at_);
        std::memcpy(buf.data(), piece_.data.data() + at_, n);
        at_ += n;
        return n;
      }
      if (piece_.error) return fail(*piece_.error);
      if (piece_.last || piece_.done || buf.empty()) return 0;
      piece_ = queue_.pop();
      at_ = 0;
    }
  }

  // Skips what the handler left unread; the failure found there, if any.
  Result<void> skip_rest() {
    while (!piece_.last && !piece_.done) {
      piece_ = queue_.pop();
      at_ = 0;
    }
    if (piece_.error) return fail(*piece_.error);
    return {};
  }

  // The extractor's end when it came inside this entry.
  std::optional<Piece> ended() {
    if (!piece_.done) return std::nullopt;
    return std::move(piece_);
  }

 private:
  Queue& queue_;
  Piece piece_;
  size_t at_ = 0;
};

Result<void> consume(Queue& queue, const archive::EntryHandler& handler) {
  for (;;) {
    Piece piece = queue.pop();
    if (piece.done) {
      if (piece.error) return fail(std::move(*piece.error));
      return {};
    }
    const Entry* entry = piece.entry;
    if (entry == nullptr) return fail("the decoded data of a unit came without its entry");
    AheadReader reader(queue, std::move(piece));
    CVX_TRY(handler(*entry, reader));
    CVX_TRY(reader.skip_rest());
    if (auto end = reader.ended()) {
      if (end->error) return fail(std::move(*end->error));
      return {};
    }
  }
}

// The decoding thread: the extractor's run, then its end.
void decode(Queue& queue, archive::Extractor& extractor, const archive::Unit& unit, uint64_t chunk) {
  Producer producer(queue, chunk);
  Piece end;
  end.done = true;
  try {
    auto done = extractor.extract(
        unit, [&producer](const Entry& entry, EntryReader& reader) { return producer.entry(entry, reader); });
    if (!done && !done.error().has<HandedOver>()) end.error = std::move(done).error();
  } catch (const std::exception& e) {
    end.error = Error::fmt("decoding stopped: {}", e.what());
  }
  queue.push(std::move(end));
}

}  // namespace

Result<void> extract_ahead(archive::Extractor& extractor, const archive::Unit& unit,
                           const archive::EntryHandler& handler, uint64_t chunk, uint64_t ahead) {
  Queue queue(ahead);
  std::thread decoder;
  try {
    decoder = std::thread([&queue, &extractor, &unit, chunk] { decode(queue, extractor, unit, chunk); });
  } catch (const std::system_error&) {
    // No thread to be had: the extractor calls the handler itself.
    return extractor.extract(unit, handler);
  }
  // However the writing side ends, the decoding thread is told and waited for.
  struct Join {
    Queue& queue;
    std::thread& thread;
    ~Join() {
      queue.stop();
      thread.join();
    }
  } join{queue, decoder};
  return consume(queue, handler);
}

}  // namespace corvexia::engine
