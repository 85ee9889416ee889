// The RAR decoding thread: one extra thread per file decodes it and hands the blocks over a
// bounded channel to the entry handler. Our own decoders (RAR 1.5 and 2.0, RAR 2.9-4.x, RAR 5)
// read the files' plain data straight from the set.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "archive/rar/crypt/blake2sp.h"
#include "archive/rar/set_data.h"
#include "archive/rar/unpack20.h"
#include "archive/rar/unpack3.h"
#include "archive/rar/unpack5.h"
#include "util/crc32.h"

namespace corvexia::rar {

namespace {

constexpr size_t kChannelCapacity = 4;
// The reader, when it has emptied the channel, sleeps until this many blocks wait (or the last
// message): one wake-up per few blocks rather than one per block.
constexpr size_t kWakeReaderAt = 3;
constexpr size_t kBlockSize = 131072;

// One process-wide gate around opening a stream in the decoder.
std::mutex g_open_gate;
std::atomic<uint64_t> g_driver_opens{0};

// Allocates like std::allocator but leaves the elements that resize() adds uninitialised: a block
// is written over as soon as it grows.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Block = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

struct Message {
  bool done = false;
  Block data;                        // a decoded block (done = false)
  std::optional<std::string> error;  // done: the failure text, if any
};

// A bounded channel of messages between the decoding thread and the reader.
class Channel {
 public:
  // False when the receiving end is gone. Hands back in spare a block the reader has finished
  // with, when there is one, for the sender to fill next.
  bool send(Message m, Block* spare = nullptr) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return queue_.size() < kChannelCapacity || rx_closed_; });
    if (rx_closed_) return false;
    queue_.push_back(std::move(m));
    if (spare && !spare_.empty()) {
      *spare = std::move(spare_.back());
      spare_.pop_back();
    }
    if (reader_may_go()) cv_.notify_all();
    return true;
  }
  // None when the sending end closed with nothing left. used is a block the caller has finished
  // with: it goes back to the sender.
  std::optional<Message> receive(Block used = {}) {
    std::unique_lock lock(mutex_);
    if (used.capacity() != 0 && spare_.size() < kChannelCapacity) spare_.push_back(std::move(used));
    if (queue_.empty()) cv_.wait(lock, [&] { return reader_may_go(); });
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() + 1 == kChannelCapacity) cv_.notify_all();  // the sender may wait for room
    return m;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    tx_closed_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    rx_closed_ = true;
    queue_.clear();
    spare_.clear();
    cv_.notify_all();
  }
  bool receiver_closed() {
    std::lock_guard lock(mutex_);
    return rx_closed_;
  }

 private:
  bool reader_may_go() const {
    return queue_.size() >= kWakeReaderAt || tx_closed_ || rx_closed_ || (!queue_.empty() && queue_.back().done);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::vector<Block> spare_;  // blocks the reader has finished with
  bool tx_closed_ = false;
  bool rx_closed_ = false;
};

// The reader handed to the entry handler.
class RarDataReader final : public archive::EntryReader {
 public:
  explicit RarDataReader(Channel* channel) : channel_(channel) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    while (true) {
      if (pos_ < block_.size()) {
        size_t n = std::min(buf.size(), block_.size() - pos_);
        std::memcpy(buf.data(), block_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (finished_ || channel_ == nullptr) return size_t(0);
      auto m = channel_->receive(std::move(block_));
      if (!m) {
        finished_ = failed_ = true;
        return fail(Error::msg("the RAR decoder stopped early"));
      }
      if (m->done) {
        finished_ = true;
        if (m->error) {
          failed_ = true;
          return fail(Error::msg(*m->error));
        }
        return size_t(0);
      }
      block_ = std::move(m->data);
      pos_ = 0;
    }
  }
  bool failed() const { return failed_; }

 private:
  Channel* channel_;
  Block block_;
  size_t pos_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace

// An open decoder over the plain data of one unit's files.
struct RarDriver {
  const RarFormat* format = nullptr;
  uint64_t unit_id = 0;
  std::unique_ptr<SetData> stream;
  std::unique_ptr<Rar5Unpacker> unpacker;  // RAR 5
  std::unique_ptr<Rar3Unpacker> unpacker3;  // RAR 2.9-4.x
  std::unique_ptr<Rar20Unpacker> old_unpacker;  // RAR 1.5 and 2.0
  bool unpacked_any = false;               // the unpacker holds a file's state
  size_t next_file = 0;  // position in stream->files() of the file the decoder reports next


};

namespace {

bool rar3_method(const RarFileHeader& h) { return h.unpack_version == 29 || h.unpack_version == 36; }

Result<std::unique_ptr<RarDriver>> open_driver(const RarFormat& format, const archive::Unit& unit,
                                               std::vector<size_t> files) {
  std::lock_guard gate(g_open_gate);
  auto d = std::make_unique<RarDriver>();
  d->format = &format;
  d->unit_id = unit.id;
  uint64_t dictionary = 0, total = 0, packed = 0;
  bool rar3 = false, rar20 = false;
  for (size_t i : files) {
    const RarFileHeader& h = format.files[i].first;
    dictionary = std::max(dictionary, h.dictionary_size);
    total += h.unpacked_size;
    packed += format.files[i].packed_length();
    if (!h.rar5 && !h.folder && !h.stored) (rar3_method(h) ? rar3 : rar20) = true;
  }
  d->stream = CVX_TRY(SetData::build(format, std::move(files)));
  if (!format.old_format) d->unpacker = std::make_unique<Rar5Unpacker>(Rar5Unpacker::window_for(dictionary, total, packed));
  if (rar3) d->unpacker3 = std::make_unique<Rar3Unpacker>(Rar3Unpacker::window_for(total));
  if (rar20) d->old_unpacker = std::make_unique<Rar20Unpacker>();
  return d;
}

// The decoder's error for a file whose data failed.
Error data_error(const RarFormat& format, const RarFile& f, const std::string& message) {
  if (f.first.encrypted && format.old_format) return Error::make<WrongPassword>();
  if (f.first.encrypted) return Error::msg("the data is damaged or fails its checksum, or the password is incorrect");
  return Error::fmt("the data is damaged or fails its checksum (RAR decoder: {})", message);
}

// Checks a file's decoded bytes and passes them to the reader in blocks of kBlockSize (the last
// one shorter), filled in the blocks the reader hands back.
class CheckedSink {
 public:
  CheckedSink(RarDriver& d, const RarFile& f, Channel& channel) : d_(d), f_(f), channel_(channel) {
    if (f.first.blake2) hash_.emplace();
  }
  // Takes the decoder's output, which is only valid during the call: the CRC-32 is computed as it
  // is copied into the block.
  Result<void> write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      std::span<uint8_t> to = space();
      auto piece = bytes.first(std::min(bytes.size(), to.size()));
      CVX_TRY(count(piece.size()));
      crc_.update_copying(std::as_bytes(piece), reinterpret_cast<std::byte*>(to.data()));
      if (hash_) hash_->update(to.first(piece.size()));
      CVX_TRY(commit(piece.size()));
      bytes = bytes.subspan(piece.size());
    }
    return {};
  }
  // Room in the block being filled, for a caller that writes there itself and then calls
  // fill_checked.
  std::span<uint8_t> space() {
    if (filled_ == 0) {
      // As long as what the file still holds, up to kBlockSize: a small file takes a small block.
      uint64_t left = f_.first.unpacked_size - std::min(total_, f_.first.unpacked_size);
      block_.resize(static_cast<size_t>(std::clamp<uint64_t>(left, 1, kBlockSize)));
    }
    return std::span<uint8_t>(block_.data() + filled_, block_.size() - filled_);
  }
  // Counts and checks n bytes written at space().
  Result<void> fill_checked(size_t n) {
    std::span<const uint8_t> bytes(block_.data() + filled_, n);
    CVX_TRY(count(n));
    crc_.update(std::as_bytes(bytes));
    if (hash_) hash_->update(bytes);
    return commit(n);
  }
  // Sends what the block holds.
  Result<void> flush() {
    if (filled_ == 0) return {};
    block_.resize(filled_);
    filled_ = 0;
    Block next;
    if (!channel_.send(Message{false, std::move(block_), {}}, &next)) return fail("the reader of the decoded data is gone");
    block_ = std::move(next);
    return {};
  }
  // The checksums are checked here, for every file: the decoders check none.
  Result<void> finish() {
    const RarFormat& format = *d_.format;
    const RarFile& f = f_;
    CVX_TRY(flush());
    if (total_ != f.first.unpacked_size) return fail(data_error(format, f, "the data ends early"));
    bool mac = f.first.rar5 && f.first.encrypted && (f.first.crypt_flags & 0x0002);
    bool crc_ok = true, hash_ok = true;
    if (mac) {
      // The checksums come from the file's last header, MAC'd with that header's key.
      crypt::Key32 hk = format.rar5_hash_key(f.ranges.back().salt16, f.ranges.back().kdf_count);
      if (f.first.crc32) crc_ok = crypt::rar5_crc_mac(hk, crc_.value()) == *f.first.crc32;
      if (hash_) hash_ok = crypt::rar5_hash_mac(hk, hash_->finish()) == *f.first.blake2;
    } else {
      if (f.first.crc32) crc_ok = crc_.value() == *f.first.crc32;
      if (hash_) hash_ok = hash_->finish() == *f.first.blake2;
    }
    if (!crc_ok || !hash_ok) {
      if (f.first.encrypted) return fail(data_error(format, f, {}));
      return fail("the data is damaged or fails its checksum");
    }
    return {};
  }

 private:
  Result<void> count(size_t n) {
    total_ += n;
    if (total_ > f_.first.unpacked_size) return fail(data_error(*d_.format, f_, "more data than the file holds"));
    return {};
  }
  Result<void> commit(size_t n) {
    filled_ += n;
    if (filled_ == block_.size()) return flush();
    return {};
  }

  RarDriver& d_;
  const RarFile& f_;
  Channel& channel_;
  Block block_;  // the block being filled, holding filled_ bytes
  size_t filled_ = 0;
  util::Crc32 crc_;
  std::optional<crypt::Blake2sp> hash_;
  uint64_t total_ = 0;
};

// Decodes one file with our decoder, passing its output to the sink (or dropping it).
Result<void> unpack_own(RarDriver& d, size_t index, CheckedSink* sink) {
  const RarFormat& format = *d.format;
  const RarFile& f = format.files[index];
  uint64_t length = d.stream->data_length(index);
  uint64_t offset = 0;
  auto input = [&](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - offset));
    if (n == 0) return n;
    CVX_TRY(d.stream->read_data(index, offset, buf.subspan(0, n)));
    offset += n;
    return n;
  };
  auto output = [&](std::span<const uint8_t> bytes) -> Result<void> {
    if (!sink) return {};
    return sink->write(bytes);
  };
  auto damaged = [&](Error e) -> Error {
    if (is_io_error(e) || e.find<Unsupported>()) return e;
    return data_error(format, f, e.chain());
  };
  if (f.first.stored) {
    // Read straight into the blocks for the reader.
    Bytes skipped;
    for (uint64_t done = 0; done < f.first.unpacked_size;) {
      std::span<uint8_t> to;
      if (sink) {
        to = sink->space();
      } else {
        skipped.resize(kBlockSize);
        to = skipped;
      }
      to = to.first(static_cast<size_t>(std::min<uint64_t>(to.size(), f.first.unpacked_size - done)));
      size_t n = CVX_TRY(input(to));
      if (n == 0) return fail(data_error(format, f, "the data ends early"));
      if (sink) CVX_TRY(sink->fill_checked(n));
      done += n;
    }
  } else {
    bool solid = f.first.solid && d.unpacked_any;
    d.unpacked_any = true;
    auto r = f.first.rar5        ? d.unpacker->unpack_file(input, length, f.first.unpacked_size, solid, output)
             : rar3_method(f.first) ? d.unpacker3->unpack_file(input, length, f.first.unpacked_size, solid, output)
                                    : d.old_unpacker->unpack_file(input, length, f.first.unpacked_size,
                                                                  f.first.unpack_version, solid, output);
    if (!r) {
      d.unpacked_any = false;
      return fail(damaged(std::move(r).error()));
    }
  }
  return {};
}

// The body of the decoding thread for one file: passes the files before it and decodes it.
Result<void> decode_file(RarDriver& d, size_t wanted, Channel& channel) {
  const RarFormat& format = *d.format;
  const auto& list = d.stream->files();
  auto at = std::find(list.begin(), list.end(), wanted);
  size_t target = static_cast<size_t>(at - list.begin());
  const RarFile& f = format.files[wanted];
  // The files before it are decoded too when the stream is solid, for the state they leave.
  for (; d.next_file < target; ++d.next_file) {
    size_t i = list[d.next_file];
    if (format.solid && !format.files[i].first.stored) {
      CVX_TRY_CTX(unpack_own(d, i, nullptr), "decoding '{}'", format.files[i].shown_name());
    }
  }
  ++d.next_file;
  CheckedSink sink(d, f, channel);
  CVX_TRY(unpack_own(d, wanted, &sink));
  return sink.finish();
}

std::vector<size_t> unit_files(const RarFormat& format, const archive::Unit& unit) {
  std::vector<size_t> out;
  for (size_t k = 0; k < unit.entries.size(); ++k) {
    size_t i = unit.index + k;
    if (i < format.files.size() && !format.files[i].first.folder) out.push_back(i);
  }
  return out;
}

class RarExtractor final : public archive::Extractor {
 public:
  explicit RarExtractor(const RarFormat& format) : format_(format) {}

  Result<void> extract(const archive::Unit& unit, const archive::EntryHandler& handler) override {
    auto r = run(unit, handler);
    if (!r) driver_.reset();
    return r;
  }

 private:
  Result<void> run(const archive::Unit& unit, const archive::EntryHandler& handler) {
    if (unit.encrypted && !format_.password) return fail(Error::make<PasswordNeeded>());
    for (size_t k = 0; k < unit.entries.size(); ++k) {
      size_t i = unit.index + k;
      if (i >= format_.files.size()) return fail("the unit does not belong to this archive");
      const RarFile& f = format_.files[i];
      const archive::Entry& entry = unit.entries[k];
      if (f.first.folder) {
        RarDataReader empty(nullptr);
        CVX_TRY(handler(entry, empty));
        continue;
      }
      std::vector<size_t> files = unit_files(format_, unit);
      size_t target = static_cast<size_t>(std::find(files.begin(), files.end(), i) - files.begin());
      if (driver_ && (driver_->unit_id != unit.id || driver_->next_file > target)) driver_.reset();
      if (!driver_) {
        driver_ = CVX_TRY(open_driver(format_, unit, files));
        g_driver_opens.fetch_add(1);
      }
      CVX_TRY(decode_one(f, i, entry, handler));
    }
    return {};
  }

  Result<void> decode_one(const RarFile& f, size_t i, const archive::Entry& entry, const archive::EntryHandler& handler) {
    Channel channel;
    std::optional<Result<void>> thread_result;
    bool crashed = false;
    RarDriver* driver = driver_.get();
    std::thread worker([&] {
      try {
        Result<void> r = decode_file(*driver, i, channel);
        Message done{true, {}, {}};
        if (!r) done.error = r.error().chain();
        channel.send(std::move(done));
        thread_result = r ? Result<void>() : Result<void>(fail(std::move(r).error().context(fmt::format("decoding '{}'", f.shown_name()))));
      } catch (...) {
        crashed = true;
      }
      channel.close_sender();
    });
    RarDataReader reader(&channel);
    Result<void> handled = handler(entry, reader);
    if (handled) {
      std::array<std::byte, 8192> sink;
      while (true) {
        auto n = reader.read(sink);
        if (!n) {
          handled = fail(std::move(n).error());
          break;
        }
        if (*n == 0) break;
      }
    }
    channel.close_receiver();
    worker.join();
    if (crashed) return fail("the RAR decoder crashed");
    Result<void> thread = thread_result ? std::move(*thread_result) : Result<void>(fail(Error::msg("the RAR decoder stopped early")));
    if (!handled) {
      if (!thread && reader.failed()) return thread;
      return handled;
    }
    return thread;
  }

  const RarFormat& format_;
  std::unique_ptr<RarDriver> driver_;
};

}  // namespace

uint64_t driver_opens() { return g_driver_opens.load(); }

Result<std::unique_ptr<archive::Extractor>> make_rar_extractor(const RarFormat& format) {
  return std::unique_ptr<archive::Extractor>(new RarExtractor(format));
}

}  // namespace corvexia::rar
