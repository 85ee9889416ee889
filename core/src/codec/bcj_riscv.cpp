#include "codec/bcj_riscv.h"

#include <cstring>

namespace corvexia::codec {
namespace {

inline uint32_t load_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be(const uint8_t* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void store_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void store_be(uint8_t* p, uint32_t v) {
  p[3] = uint8_t(v);
  p[2] = uint8_t(v >> 8);
  p[1] = uint8_t(v >> 16);
  p[0] = uint8_t(v >> 24);
}

// An AUIPC whose destination register is the first source register of the next instruction,
// which must be a 32-bit instruction (its two low bits set).
inline bool not_auipc_pair(uint32_t auipc, uint32_t inst2) {
  return (((auipc << 8) ^ (inst2 - 3)) & 0xF8003) != 0;
}

// The "fake pair" test for an AUIPC with rd = x0 or x2: it collides with the converted form only
// when its low 14 bits are those of the converted form and its top five bits name a register
// other than x0 and x2.
inline bool not_special_auipc(uint32_t inst) {
  return uint32_t((inst - 0x3117) << 18) >= ((inst >> 27) & 0x1D);
}

size_t decode(uint8_t* b, size_t size, uint32_t pos) {
  if (size < 8) return 0;
  const size_t last = size - 8;
  size_t i = 0;
  for (; i <= last; i += 2) {
    uint32_t inst = b[i];
    if (inst == 0xEF) {  // JAL with rd = x1 or x5
      const uint32_t b1 = b[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const uint32_t b2 = b[i + 2];
      const uint32_t b3 = b[i + 3];
      uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= pos + uint32_t(i);
      b[i + 1] = uint8_t((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      b[i + 2] = uint8_t(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
      b[i + 3] = uint8_t(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 4 - 2;
    } else if ((inst & 0x7F) == 0x17) {  // AUIPC
      inst = load_le(b + i);
      uint32_t inst2;
      if (inst & 0xE80) {
        // rd is neither x0 nor x2: either left alone or a stored special AUIPC.
        inst2 = load_le(b + i + 4);
        if (not_auipc_pair(inst, inst2)) {
          i += 6 - 2;
          continue;
        }
        const uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
        inst = 0x17 | (2 << 7) | (inst2 << 12);
        inst2 = addr;
      } else {
        const uint32_t rs1 = inst >> 27;
        if (not_special_auipc(inst)) {
          i += 4 - 2;
          continue;
        }
        uint32_t addr = load_be(b + i + 4);
        addr -= pos + uint32_t(i);
        inst2 = (inst >> 12) | (addr << 20);
        inst = 0x17 | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
      }
      store_le(b + i, inst);
      store_le(b + i + 4, inst2);
      i += 8 - 2;
    }
  }
  return i;
}

size_t encode(uint8_t* b, size_t size, uint32_t pos) {
  if (size < 8) return 0;
  const size_t last = size - 8;
  size_t i = 0;
  for (; i <= last; i += 2) {
    uint32_t inst = b[i];
    if (inst == 0xEF) {
      const uint32_t b1 = b[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const uint32_t b2 = b[i + 2];
      const uint32_t b3 = b[i + 3];
      uint32_t addr = ((b1 & 0xF0) << 8) | ((b2 & 0x0F) << 16) | ((b2 & 0x10) << 7) |
                      ((b2 & 0xE0) >> 4) | ((b3 & 0x7F) << 4) | ((b3 & 0x80) << 13);
      addr += pos + uint32_t(i);
      b[i + 1] = uint8_t((b1 & 0x0F) | ((addr >> 13) & 0xF0));
      b[i + 2] = uint8_t(addr >> 9);
      b[i + 3] = uint8_t(addr >> 1);
      i += 4 - 2;
    } else if ((inst & 0x7F) == 0x17) {
      inst = load_le(b + i);
      if ((inst & 0xE80) == 0) {
        // rd is x0 or x2: store it in the special form when it could be mistaken for a
        // converted pair.
        if (not_special_auipc(inst)) {
          i += 4 - 2;
          continue;
        }
        const uint32_t rs1 = inst >> 27;
        const uint32_t next = load_le(b + i + 4);
        const uint32_t inst2 = (inst >> 12) | (next << 20);
        inst = 0x17 | (rs1 << 7) | (next & 0xFFFFF000);
        store_le(b + i, inst);
        store_le(b + i + 4, inst2);
        i += 8 - 2;
        continue;
      }
      const uint32_t inst2 = load_le(b + i + 4);
      if (not_auipc_pair(inst, inst2)) {
        i += 6 - 2;
        continue;
      }
      uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20) - ((inst2 >> 19) & 0x1000);
      addr += pos + uint32_t(i);
      store_le(b + i, 0x17 | (2 << 7) | (inst2 << 12));
      store_be(b + i + 4, addr);
      i += 8 - 2;
    }
  }
  return i;
}

}  // namespace

size_t riscv_convert(std::span<std::byte> buf, uint32_t pos, bool encode_dir) {
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  return encode_dir ? encode(p, buf.size(), pos) : decode(p, buf.size(), pos);
}

size_t RiscvDecoder::convert(std::span<std::byte> buf) {
  const size_t done = riscv_convert(buf, pos_, false);
  pos_ += uint32_t(done);
  return done;
}

void RiscvDecoder::update(std::span<const std::byte> in, std::vector<std::byte>& out) {
  const size_t base = out.size();
  out.insert(out.end(), tail_.begin(), tail_.end());
  out.insert(out.end(), in.begin(), in.end());
  const size_t done = convert(std::span<std::byte>(out).subspan(base));
  tail_.assign(out.begin() + std::ptrdiff_t(base + done), out.end());
  out.resize(base + done);
}

void RiscvDecoder::finish(std::vector<std::byte>& out) {
  out.insert(out.end(), tail_.begin(), tail_.end());
  pos_ += uint32_t(tail_.size());
  tail_.clear();
}

}  // namespace corvexia::codec
