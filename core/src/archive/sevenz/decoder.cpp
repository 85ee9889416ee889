// A block's decoder: its coder graph built over its packed streams.
#include <algorithm>

#include "archive/sevenz/sevenz_internal.h"

namespace corvexia::sevenz {
namespace {

// One packed stream read from the archive.
class PackSource final : public codec::ByteSource {
 public:
  // Only a reference to the read callback is kept, so the callback must outlive every source built
  // on it.
  PackSource(const ArchiveReadAt& read, uint64_t offset, uint64_t size)
      : read_(read), offset_(offset), left_(size) {}
  Result<size_t> read(std::span<std::byte> buf) override {
    if (left_ == 0) return 0;
    // Clamping keeps a large request from running into the packed stream that follows.
    if (buf.size() > left_) buf = buf.first(size_t(left_));
    const size_t n = CVX_TRY(read_(offset_, buf));
    // Bytes are still owed here, so a read of 0 is an error and not a normal end.
    if (n == 0) return fail("the packed data of a 7z block lies beyond the end of the archive");
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  const ArchiveReadAt& read_;
  uint64_t offset_, left_;
};

// Builds the graph backwards from an output: each coder's inputs are opened first, by recursion
// through bind pairs, until packed streams are reached.
struct GraphBuilder {
  const Header& header;
  const Block& block;
  const ArchiveReadAt& read;
  const std::u16string& password;
  std::span<const uint64_t> offsets;

  Result<codec::ByteSourcePtr> out_stream(uint64_t out_index, size_t depth) const {
    // A chain without a cycle visits each coder at most once, so going deeper than the coder count
    // means the bind pairs loop.
    if (depth > block.coders.size()) return fail("bind pair out index exceeds coder count");
    uint64_t in_start = 0, out_start = 0;
    size_t c = 0;
    // Streams are numbered across all coders in order. If the first has four inputs and one
    // output, output 1 belongs to the second, whose inputs start at 4.
    for (; c < block.coders.size(); ++c) {
      const Coder& k = block.coders[c];
      if (out_index < out_start + k.out_streams) break;
      in_start += k.in_streams;
      out_start += k.out_streams;
    }
    if (c == block.coders.size()) return fail("bind pair out index exceeds coder count");
    const Coder& coder = block.coders[c];
    if (coder.out_streams != 1) return fail("Multi input/output stream coders are not supported");
    const auto method = codec::sz_method_number(coder.method);
    if (!method || !codec::sz_method_supported(*method))
      return failf("unsupported 7z method {}", method_hex(coder.method));
    if (coder.in_streams != codec::sz_method_in_streams(*method))
      return fail("Multi input/output stream coders are not supported");
    std::vector<codec::ByteSourcePtr> inputs;
    for (uint64_t i = in_start; i < in_start + coder.in_streams; ++i) {
      // An input is fed either by another coder's output or by a packed stream; one with neither
      // is rejected.
      auto bp = std::find_if(block.bind_pairs.begin(), block.bind_pairs.end(),
                             [&](const BindPair& p) { return p.in_index == i; });
      if (bp != block.bind_pairs.end()) {
        inputs.push_back(CVX_TRY(out_stream(bp->out_index, depth + 1)));
        continue;
      }
      auto at = std::find(block.packed_in.begin(), block.packed_in.end(), i);
      if (at == block.packed_in.end()) return fail("pack position out of range");
      // The position within packed_in selects the stream: with first_packed 5 and packed_in {2,
      // 9}, input 9 reads stream 6.
      const uint64_t stream = block.first_packed + uint64_t(at - block.packed_in.begin());
      if (stream >= offsets.size() || stream >= header.pack_sizes.size())
        return fail("pack stream offset out of range");
      inputs.push_back(std::make_unique<PackSource>(read, offsets[size_t(stream)], header.pack_sizes[size_t(stream)]));
    }
    if (out_index >= block.unpack_sizes.size()) return fail("bind pair out index exceeds coder count");
    return codec::make_sz_decoder(*method, coder.props, std::move(inputs),
                                  block.unpack_sizes[size_t(out_index)], password);
  }
};

}  // namespace

Result<std::vector<uint64_t>> pack_stream_offsets(const Header& header) {
  std::vector<uint64_t> out;
  out.reserve(header.pack_sizes.size());
  // pack_pos counts from the end of the start header. A sum smaller than one of its operands has
  // wrapped around 64 bits.
  uint64_t off = kStartHeaderSize + header.pack_pos;
  if (off < header.pack_pos) return fail("pack stream offset out of range");
  for (uint64_t size : header.pack_sizes) {
    // Each offset is stored before its size is added, so sizes 100 and 50 give off and off + 100;
    // the final end is only checked for overflow.
    out.push_back(off);
    if (off + size < off) return fail("pack stream offset out of range");
    off += size;
  }
  return out;
}

Result<codec::ByteSourcePtr> open_block(const Header& header, size_t block, const ArchiveReadAt& read,
                                      const std::u16string& password,
                                      std::span<const uint64_t> offsets) {
  if (block >= header.blocks.size()) return fail(std::string(kInconsistent));
  const Block& b = header.blocks[block];
  // Checked before building, since the coder count also bounds the recursion depth.
  if (b.coders.size() > kMaxCoders) return failf("Too many coders: {}", b.coders.size());
  const auto main = b.main_out();
  if (!main) return fail("bind pair out index exceeds coder count");
  GraphBuilder g{header, b, read, password, offsets};
  return g.out_stream(*main, 0);
}

std::string method_hex(std::span<const uint8_t> id) {
  std::string s;
  // Two digits per byte keep leading zeros: 3, 1, 1 becomes "030101".
  for (uint8_t b : id) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace corvexia::sevenz
