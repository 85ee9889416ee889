// The PPMd variant H model: contexts, states, the sub-allocator and its restart on a full
// memory. It must behave exactly as the encoder's, since the decoder rebuilds it from the decoded
// symbols. The range decoder is the caller's: the 7z and RAR formats code the same model with
// different range coders.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "util/error.h"

namespace corvexia::codec::ppmd7 {

constexpr unsigned kIntBits = 7, kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr unsigned kMaxOrder = 64;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kUnitSize = 12;
// Block sizes grow by 1 up to 4 units, by 2 up to 12, by 3 up to 24, then by 4 up to 128. kN4
// comes out as 107 / 4 = 26, which makes 38 size classes.
constexpr unsigned kN1 = 4, kN2 = 4, kN3 = 4, kN4 = (128 + 3 - 1 * kN1 - 2 * kN2 - 3 * kN3) / 4;
constexpr unsigned kNumIndexes = kN1 + kN2 + kN3 + kN4;
constexpr uint16_t kInitBinEsc[] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Six bytes, so two states fill one 12-byte unit. The successor is cut into 16-bit halves to keep
// the alignment at two bytes, which lets a state lie over a Context from summ_freq on.
struct __attribute__((may_alias)) State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successor_low;
  uint16_t successor_high;
};
// Takes exactly one unit. With num_stats of 1 the only State is stored in place of summ_freq and
// stats, so neither field may be read then; suffix stays usable. A suffix of 0 marks the root.
struct __attribute__((may_alias)) Context {
  uint16_t num_stats;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};
// The form of a free block during glue_free_blocks. stamp lies where a used block has num_stats,
// or its first symbol and frequency, so a zero there tells free from used.
struct __attribute__((may_alias)) Node {
  uint16_t stamp;
  uint16_t nu;
  uint32_t next;
  uint32_t prev;
};
// Adaptive escape estimate: summ >> shift is the current value, and count runs down to the next
// increase of shift, which slows later adaptation.
struct See {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
};

// An offset from base_, with 0 for none. It leads either into the text area or to a context; the
// text lies below all units, so comparing offsets tells the two apart.
inline uint32_t successor(const State* s) {
  return uint32_t(s->successor_low) | uint32_t(s->successor_high) << 16;
}
inline void set_successor(State* s, uint32_t v) {
  s->successor_low = uint16_t(v);
  s->successor_high = uint16_t(v >> 16);
}
// A 1/128 share of prob, rounded with a bias of 32. For prob = 8192 it is 8224 >> 7 = 64, so a hit
// in decode gives 8192 + 128 - 64 = 8256 and a miss 8128.
inline unsigned get_mean(unsigned prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

class Model {
 public:
  Model() {
    unsigned k = 0;
    // Each unit count maps to the smallest class that holds it: counts 5 and 6 both give index 4,
    // whose size is 6.
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      do {
        units2indx_[k++] = uint8_t(i);
      } while (--step);
      indx2units_[i] = uint8_t(k);
    }
    ns2bsindx_[0] = 0 << 1;
    ns2bsindx_[1] = 1 << 1;
    std::memset(ns2bsindx_ + 2, 2 << 1, 9);
    std::memset(ns2bsindx_ + 11, 3 << 1, 256 - 11);
    unsigned i = 0;
    for (; i < 3; ++i) ns2indx_[i] = uint8_t(i);
    // From index 3 on, each value covers a run one longer than the one before: 3 once, 4 twice, 5
    // three times. Index 255 lands on 24, the last row of see_.
    for (unsigned m = i, kk = 1; i < 256; ++i) {
      ns2indx_[i] = uint8_t(m);
      if (--kk == 0) kk = (++m) - 2;
    }
    std::memset(hb2flag_, 0, 0x40);
    std::memset(hb2flag_ + 0x40, 8, 0x100 - 0x40);
  }

  bool alloc(uint32_t size) {
    // Makes align_offset_ + size a multiple of 4, so units counted down from the end are aligned:
    // size 2049 gives 3 and 2052. The offset is at least 1, which leaves 0 free to mean null. The
    // extra unit in the allocation holds the list head of glue_free_blocks.
    align_offset_ = 4 - (size & 3);
    try {
      mem_.reset(new uint8_t[size_t(align_offset_) + size + kUnitSize]);
    } catch (const std::bad_alloc&) {
      return false;
    }
    size_ = size;
    base_ = mem_.get();
    return true;
  }

  // Needs a successful alloc first. max_order_ is set before restart, which derives order_fall_
  // and the run length from it.
  void init(unsigned max_order) {
    max_order_ = max_order;
    restart();
    // With shift at kPeriodBits, decode leaves the count of this entry alone; make_esc_freq hands
    // it out for contexts of 256 symbols.
    dummy_see_.shift = kPeriodBits;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
  }

  // The next symbol, -1 at the end mark, -2 for damaged data.
  template <class RangeDecoder>
  Result<int> decode(RangeDecoder& rc) {
    // Holds -1 for a symbol that is still possible and 0 for one ruled out by a longer context, so
    // it can be used as a bit mask on frequencies.
    int8_t mask[256];
    if (min_->num_stats != 1) {
      State* s = stats(min_);
      // summ_freq covers the symbols' frequencies plus the share of the escape, so a count past
      // the last symbol but below summ_freq is an escape.
      uint32_t count = rc.threshold(min_->summ_freq);
      uint32_t hi = s->freq;
      if (count < hi) {
        CVX_TRY(rc.decode(0, s->freq));
        found_ = s;
        const uint8_t sym = s->symbol;
        update1_0();
        return sym;
      }
      prev_success_ = 0;
      unsigned i = min_->num_stats - 1;
      do {
        if ((hi += (++s)->freq) > count) {
          CVX_TRY(rc.decode(hi - s->freq, s->freq));
          found_ = s;
          const uint8_t sym = s->symbol;
          update1();
          return sym;
        }
      } while (--i);
      if (count >= min_->summ_freq) return -2;
      // found_ is still the symbol decoded before this one; its flag selects the escape estimate
      // in make_esc_freq.
      hi_bits_flag_ = hb2flag_[found_->symbol];
      CVX_TRY(rc.decode(hi, min_->summ_freq - hi));
      std::memset(mask, -1, sizeof mask);
      mask[s->symbol] = 0;
      i = min_->num_stats - 1;
      do {
        mask[(--s)->symbol] = 0;
      } while (--i);
    } else {
      uint16_t* prob = bin_summ();
      if (CVX_TRY(rc.bit(*prob, kBinScale)) == 0) {
        *prob = uint16_t(*prob + (1u << kIntBits) - get_mean(*prob));
        found_ = one_state(min_);
        const uint8_t sym = found_->symbol;
        update_bin();
        return sym;
      }
      *prob = uint16_t(*prob - get_mean(*prob));
      // Kept for update_model, which adds it to summ_freq when this context gains its second
      // symbol. The probability stays below 16384, so the index is at most 15.
      init_esc_ = kExpEscape[*prob >> 10];
      std::memset(mask, -1, sizeof mask);
      mask[one_state(min_)->symbol] = 0;
      prev_success_ = 0;
    }
    while (true) {
      State* ps[256];
      const unsigned num_masked = min_->num_stats;
      // A suffix context holds all symbols of the longer one. Equal counts therefore mean that
      // every symbol there is already masked, and the walk goes on without reading a code. Running
      // out of suffixes is the end mark.
      do {
        order_fall_++;
        if (min_->suffix == 0) return -1;
        min_ = ctx(min_->suffix);
      } while (min_->num_stats == num_masked);
      uint32_t hi = 0;
      State* s = stats(min_);
      unsigned i = 0;
      const unsigned num = min_->num_stats - num_masked;
      do {
        // Works without a branch: a masked symbol adds nothing to hi, and its slot in ps is
        // overwritten by the next one because i does not advance.
        const int k = mask[s->symbol];
        hi += s->freq & unsigned(k);
        ps[i] = s++;
        i -= unsigned(k);
      } while (i != num);
      uint32_t freq_sum;
      See* see = make_esc_freq(num_masked, &freq_sum);
      freq_sum += hi;
      const uint32_t count = rc.threshold(freq_sum);
      if (count < hi) {
        State** pps = ps;
        for (hi = 0; (hi += (*pps)->freq) <= count; pps++) {
        }
        s = *pps;
        CVX_TRY(rc.decode(hi - s->freq, s->freq));
        // Each time count runs out, the estimate keeps its value but gains a bit of precision. An
        // entry starting at shift 3 and count 4 goes to shift 4 with count 24, then to shift 5
        // with count 48, and stops changing at 7.
        if (see->shift < kPeriodBits && --see->count == 0) {
          see->summ = uint16_t(see->summ << 1);
          see->count = uint8_t(3 << see->shift++);
        }
        found_ = s;
        const uint8_t sym = s->symbol;
        update2();
        return sym;
      }
      if (count >= freq_sum) return -2;
      CVX_TRY(rc.decode(hi, freq_sum - hi));
      // make_esc_freq has already taken the old share out of summ; a further escape puts the whole
      // total in and so raises the estimate.
      see->summ = uint16_t(see->summ + freq_sum);
      do {
        mask[ps[--i]->symbol] = 0;
      } while (i != 0);
    }
  }

 private:
  uint32_t ref(const void* p) const { return uint32_t(static_cast<const uint8_t*>(p) - base_); }
  Context* ctx(uint32_t r) const { return reinterpret_cast<Context*>(base_ + r); }
  State* stats(const Context* c) const { return reinterpret_cast<State*>(base_ + c->stats); }
  // Valid only while num_stats is 1.
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  Node* node(uint32_t r) const { return reinterpret_cast<Node*>(base_ + r); }
  unsigned i2u(unsigned indx) const { return indx2units_[indx]; }
  unsigned u2i(unsigned nu) const { return units2indx_[nu - 1]; }
  static uint32_t u2b(unsigned nu) { return uint32_t(nu) * kUnitSize; }

  // Free blocks are chained through their first four bytes, which overwrites whatever the block
  // held there.
  void insert_node(void* p, unsigned indx) {
    *static_cast<uint32_t*>(p) = free_list_[indx];
    free_list_[indx] = ref(p);
  }
  // The list must not be empty; callers test free_list_ first.
  void* remove_node(unsigned indx) {
    auto* n = reinterpret_cast<uint32_t*>(base_ + free_list_[indx]);
    free_list_[indx] = *n;
    return n;
  }
  // Keeps the first part of the block for the caller and frees the rest. A rest that is no class
  // size is cut in two: 27 units become 24 and 3. The second piece has at most 3 units, so its
  // index is simply its unit count less one.
  void split_block(void* ptr, unsigned old_indx, unsigned new_indx) {
    const unsigned nu = i2u(old_indx) - i2u(new_indx);
    uint8_t* p = static_cast<uint8_t*>(ptr) + u2b(i2u(new_indx));
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      const unsigned k = i2u(--i);
      insert_node(p + u2b(k), nu - k - 1);
    }
    insert_node(p, i);
  }

  // Joins neighbouring free blocks. All free lists are emptied into one doubly linked list around
  // a head behind the arena, adjacent blocks are merged, and the results are cut back into class
  // sizes.
  void glue_free_blocks() {
    const uint32_t head = align_offset_ + size_;
    uint32_t n = head;
    glue_count_ = 255;
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      const uint16_t nu = uint16_t(i2u(i));
      uint32_t next = free_list_[i];
      free_list_[i] = 0;
      while (next != 0) {
        Node* nd = node(next);
        nd->next = n;
        node(n)->prev = next;
        n = next;
        // The link shares its bytes with stamp and nu, so it has to be read before they are
        // written.
        next = *reinterpret_cast<const uint32_t*>(nd);
        nd->stamp = 0;
        nd->nu = nu;
      }
    }
    // The stamps on the head and on the unused gap at lo_unit_ stop a merge from running into
    // them.
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 1;

    while (n != head) {
      Node* nd = node(n);
      uint32_t nu = nd->nu;
      while (true) {
        Node* nd2 = node(n + nu * kUnitSize);
        nu += nd2->nu;
        // nu is a 16-bit field, so a merge that would reach 65536 units is not made.
        if (nd2->stamp != 0 || nu >= 0x10000) break;
        node(nd2->prev)->next = nd2->next;
        node(nd2->next)->prev = nd2->prev;
        nd->nu = uint16_t(nu);
      }
      n = nd->next;
    }

    for (n = node(head)->next; n != head;) {
      Node* nd = node(n);
      const uint32_t next = nd->next;
      unsigned nu = nd->nu;
      uint8_t* p = reinterpret_cast<uint8_t*>(nd);
      for (; nu > 128; nu -= 128, p += 128 * kUnitSize) insert_node(p, kNumIndexes - 1);
      unsigned i = u2i(nu);
      if (i2u(i) != nu) {
        const unsigned k = i2u(--i);
        insert_node(p + k * kUnitSize, nu - k - 1);
      }
      insert_node(p, i);
      n = next;
    }
  }

  // Called once the exact list is empty and the gap between lo_unit_ and hi_unit_ cannot serve. It
  // glues if due, then splits a larger block, and last takes room from the text side. Null means
  // the memory is full, and callers answer with restart.
  void* alloc_units_rare(unsigned indx) {
    if (glue_count_ == 0) {
      glue_free_blocks();
      if (free_list_[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == kNumIndexes) {
        const uint32_t num_bytes = u2b(i2u(indx));
        // After a glue, 255 requests must come this far before the next one; restart sets the
        // count to 0, so the first shortage glues at once.
        glue_count_--;
        if (uint32_t(units_start_ - text_) > num_bytes) {
          units_start_ -= num_bytes;
          return units_start_;
        }
        return nullptr;
      }
    } while (free_list_[i] == 0);
    void* r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }

  void* alloc_units(unsigned indx) {
    if (free_list_[indx] != 0) return remove_node(indx);
    const uint32_t num_bytes = u2b(i2u(indx));
    if (num_bytes <= uint32_t(hi_unit_ - lo_unit_)) {
      void* r = lo_unit_;
      lo_unit_ += num_bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  // May move the data, so the caller must store the returned address. A free block of the smaller
  // class is preferred to splitting the old one.
  void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
    const unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list_[i1] != 0) {
      void* p = remove_node(i1);
      std::memcpy(p, old_ptr, u2b(new_nu));
      insert_node(old_ptr, i0);
      return p;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
  }

  // Throws the whole model away and starts again with a root context of 256 equally likely
  // symbols. Pointers and offsets from before are invalid afterwards.
  void restart() {
    std::memset(free_list_, 0, sizeof free_list_);
    text_ = base_ + align_offset_;
    hi_unit_ = text_ + size_;
    // About 7/8 of the memory, in whole units, goes to contexts and states and the rest to text.
    // For 2048 bytes that is 21 * 7 = 147 units or 1764 bytes, leaving 284.
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -int32_t(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    hi_unit_ -= kUnitSize;
    min_ = max_ = reinterpret_cast<Context*>(hi_unit_);
    min_->suffix = 0;
    min_->num_stats = 256;
    min_->summ_freq = 256 + 1;
    found_ = reinterpret_cast<State*>(lo_unit_);
    lo_unit_ += u2b(256 / 2);
    min_->stats = ref(found_);
    for (unsigned i = 0; i < 256; ++i) {
      State* s = &found_[i];
      s->symbol = uint8_t(i);
      s->freq = 1;
      set_successor(s, 0);
    }
    for (unsigned i = 0; i < 128; ++i)
      for (unsigned k = 0; k < 8; ++k) {
        uint16_t* dest = bin_summ_[i] + k;
        const uint16_t val = uint16_t(kBinScale - kInitBinEsc[k] / (i + 2));
        for (unsigned m = 0; m < 64; m += 8) dest[m] = val;
      }
    for (unsigned i = 0; i < 25; ++i)
      for (unsigned k = 0; k < 16; ++k) {
        See* s = &see_[i][k];
        s->shift = kPeriodBits - 4;
        s->summ = uint16_t((5 * i + 10) << s->shift);
        s->count = 4;
      }
  }

  // Turns a successor that points into the text into real contexts. It collects the suffix states
  // that share this text position, then builds a one-symbol context for each, shortest first, so
  // that each becomes the suffix of the next. With skip set, found_ is left for the caller to
  // link. Returns the longest context, or null when memory is full.
  Context* create_successors(bool skip) {
    Context* c = min_;
    const uint32_t up_branch = successor(found_);
    State* ps[kMaxOrder];
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;
    while (c->suffix) {
      State* s;
      c = ctx(c->suffix);
      if (c->num_stats != 1) {
        for (s = stats(c); s->symbol != found_->symbol; s++) {
        }
      } else {
        s = one_state(c);
      }
      const uint32_t succ = successor(s);
      if (succ != up_branch) {
        c = ctx(succ);
        if (num_ps == 0) return c;
        break;
      }
      ps[num_ps++] = s;
    }
    State up;
    // The text position holds the symbol that came next last time; it becomes the only symbol of
    // the new contexts.
    up.symbol = base_[up_branch];
    set_successor(&up, up_branch + 1);
    if (c->num_stats == 1) {
      up.freq = one_state(c)->freq;
    } else {
      State* s;
      for (s = stats(c); s->symbol != up.symbol; s++) {
      }
      // Scales the symbol's weight in the parent to a small starting frequency. With cf = 3 and s0
      // = 10 it is 1 + 1 = 2; with cf = 10 and s0 = 5 it is 1 + 34 / 10 = 4.
      const uint32_t cf = s->freq - 1u;
      const uint32_t s0 = c->summ_freq - c->num_stats - cf;
      up.freq = uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    do {
      Context* c1;
      if (hi_unit_ != lo_unit_) {
        hi_unit_ -= kUnitSize;
        c1 = reinterpret_cast<Context*>(hi_unit_);
      } else if (free_list_[0] != 0) {
        c1 = static_cast<Context*>(remove_node(0));
      } else {
        c1 = static_cast<Context*>(alloc_units_rare(0));
        if (!c1) return nullptr;
      }
      c1->num_stats = 1;
      *one_state(c1) = up;
      c1->suffix = ref(c);
      set_successor(ps[--num_ps], ref(c1));
      c = c1;
    } while (num_ps != 0);
    return c;
  }

  // Learns from found_: it strengthens the symbol in the next shorter context, finds or builds the
  // following context, and adds the symbol to each context that escaped, from max_ down to min_.
  // Any failed allocation ends in restart, so half-made changes do no harm.
  void update_model() {
    uint32_t f_successor = successor(found_);
    if (found_->freq < kMaxFreq / 4 && min_->suffix != 0) {
      Context* c = ctx(min_->suffix);
      if (c->num_stats == 1) {
        State* s = one_state(c);
        if (s->freq < 32) s->freq++;
      } else {
        State* s = stats(c);
        if (s->symbol != found_->symbol) {
          do {
            s++;
          } while (s->symbol != found_->symbol);
          if (s[0].freq >= s[-1].freq) {
            std::swap(s[0], s[-1]);
            s--;
          }
        }
        if (s->freq < kMaxFreq - 9) {
          s->freq += 2;
          c->summ_freq += 2;
        }
      }
    }

    if (order_fall_ == 0) {
      min_ = max_ = create_successors(true);
      if (min_ == nullptr) {
        restart();
        return;
      }
      set_successor(found_, ref(min_));
      return;
    }

    *text_++ = found_->symbol;
    uint32_t succ = ref(text_);
    if (text_ >= units_start_) {
      restart();
      return;
    }

    if (f_successor) {
      // An offset up to the end of the text is not yet a context and has to be made into one.
      if (f_successor <= succ) {
        Context* cs = create_successors(false);
        if (cs == nullptr) {
          restart();
          return;
        }
        f_successor = ref(cs);
      }
      if (--order_fall_ == 0) {
        succ = f_successor;
        text_ -= (max_ != min_);
      }
    } else {
      set_successor(found_, succ);
      f_successor = ref(min_);
    }

    const unsigned ns = min_->num_stats;
    const uint32_t s0 = min_->summ_freq - ns - (found_->freq - 1u);

    for (Context* c = max_; c != min_; c = ctx(c->suffix)) {
      const unsigned ns1 = c->num_stats;
      if (ns1 != 1) {
        // Two states share a unit, so an even count means that the units are full. Ten symbols
        // need 5 units but sit in a block of 6, so the eleventh fits without a move.
        if ((ns1 & 1) == 0) {
          const unsigned old_nu = ns1 >> 1;
          const unsigned i = u2i(old_nu);
          if (i != u2i(old_nu + 1)) {
            void* p = alloc_units(i + 1);
            if (!p) {
              restart();
              return;
            }
            void* old_ptr = stats(c);
            std::memcpy(p, old_ptr, u2b(old_nu));
            insert_node(old_ptr, i);
            c->stats = ref(p);
          }
        }
        c->summ_freq = uint16_t(c->summ_freq + (2 * ns1 < ns) +
                                2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
      } else {
        State* s = static_cast<State*>(alloc_units(0));
        if (!s) {
          restart();
          return;
        }
        *s = *one_state(c);
        c->stats = ref(s);
        if (s->freq < kMaxFreq / 4 - 1)
          s->freq <<= 1;
        else
          s->freq = kMaxFreq - 4;
        c->summ_freq = uint16_t(s->freq + init_esc_ + (ns > 3));
      }
      // The new symbol's frequency follows from its weight in min_. With found_->freq 4, summ_freq
      // 14 and s0 10, cf is 160 and sf 24; 160 is not below 144, so the frequency is 4. With
      // found_->freq 1, cf is 40 and the result 2.
      uint32_t cf = 2 * uint32_t(found_->freq) * (c->summ_freq + 6u);
      const uint32_t sf = s0 + c->summ_freq;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        c->summ_freq += 3;
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        c->summ_freq = uint16_t(c->summ_freq + cf);
      }
      State* s = stats(c) + ns1;
      set_successor(s, succ);
      s->symbol = found_->symbol;
      s->freq = uint8_t(cf);
      c->num_stats = uint16_t(ns1 + 1);
    }
    max_ = min_ = ctx(f_successor);
  }

  // Halves the frequencies of min_ once one passes kMaxFreq, moving found_ to the front and
  // keeping the rest in falling order. At order_fall_ 0 halving rounds down, so a symbol can reach
  // zero; such symbols end up last and are dropped.
  void rescale() {
    State* st = stats(min_);
    State* s = found_;
    {
      const State tmp = *s;
      for (; s != st; s--) s[0] = s[-1];
      *s = tmp;
    }
    unsigned esc_freq = min_->summ_freq - s->freq;
    s->freq += 4;
    const unsigned adder = order_fall_ != 0;
    s->freq = uint8_t((s->freq + adder) >> 1);
    unsigned sum_freq = s->freq;
    unsigned i = min_->num_stats - 1;
    do {
      esc_freq -= (++s)->freq;
      s->freq = uint8_t((s->freq + adder) >> 1);
      sum_freq += s->freq;
      if (s[0].freq > s[-1].freq) {
        State* s1 = s;
        const State tmp = *s1;
        do {
          s1[0] = s1[-1];
        } while (--s1 != st && tmp.freq > s1[-1].freq);
        *s1 = tmp;
      }
    } while (--i);
    if (s->freq == 0) {
      const unsigned num_stats = min_->num_stats;
      do {
        i++;
      } while ((--s)->freq == 0);
      esc_freq += i;
      min_->num_stats = uint16_t(min_->num_stats - i);
      if (min_->num_stats == 1) {
        // Copied out first, since freeing the block overwrites its first bytes.
        State tmp = *st;
        do {
          tmp.freq = uint8_t(tmp.freq - (tmp.freq >> 1));
          esc_freq >>= 1;
        } while (esc_freq > 1);
        insert_node(st, u2i((num_stats + 1) >> 1));
        *(found_ = one_state(min_)) = tmp;
        return;
      }
      const unsigned n0 = (num_stats + 1) >> 1, n1 = (min_->num_stats + 1u) >> 1;
      if (n0 != n1) min_->stats = ref(shrink_units(st, n0, n1));
    }
    min_->summ_freq = uint16_t(sum_freq + esc_freq - (esc_freq >> 1));
    found_ = stats(min_);
  }

  See* make_esc_freq(unsigned num_masked, uint32_t* esc_freq) {
    const unsigned non_masked = min_->num_stats - num_masked;
    if (min_->num_stats != 256) {
      // The column is built from independent bits of value 1, 2, 4 and 8, which covers the 16
      // entries of a row. The share r is taken out of summ, and an escape frequency of 0 is raised
      // to 1 so that an escape stays codable.
      See* see = see_[ns2indx_[non_masked - 1]] +
                 (non_masked < unsigned(ctx(min_->suffix)->num_stats) - min_->num_stats) +
                 2 * unsigned(min_->summ_freq < 11 * min_->num_stats) +
                 4 * unsigned(num_masked > non_masked) + hi_bits_flag_;
      const unsigned r = see->summ >> see->shift;
      see->summ = uint16_t(see->summ - r);
      *esc_freq = r + (r == 0);
      return see;
    }
    *esc_freq = 1;
    return &dummy_see_;
  }

  // Also sets hi_bits_flag_, which a following escape needs. The column adds up values of 1, 2 to
  // 6, 8, 16 and 32 to stay below 64; the shift turns a negative run length into 32.
  uint16_t* bin_summ() {
    State* one = one_state(min_);
    hi_bits_flag_ = hb2flag_[found_->symbol];
    return &bin_summ_[one->freq - 1][prev_success_ + ns2bsindx_[ctx(min_->suffix)->num_stats - 1] +
                                     hi_bits_flag_ + 2 * hb2flag_[one->symbol] +
                                     ((run_length_ >> 26) & 0x20)];
  }

  void next_context() {
    Context* c = ctx(successor(found_));
    // Only at full order, with a successor beyond the text, can the next context be entered
    // without changing the model.
    if (order_fall_ == 0 && reinterpret_cast<uint8_t*>(c) > text_)
      min_ = max_ = c;
    else
      update_model();
  }
  void update1() {
    State* s = found_;
    s->freq += 4;
    min_->summ_freq += 4;
    // Frequencies stay at or below kMaxFreq, so one that has passed it is also above its
    // neighbour; checking for rescale inside this branch is enough.
    if (s[0].freq > s[-1].freq) {
      std::swap(s[0], s[-1]);
      found_ = --s;
      if (s->freq > kMaxFreq) rescale();
    }
    next_context();
  }
  void update1_0() {
    prev_success_ = 2u * found_->freq > min_->summ_freq;
    run_length_ += int32_t(prev_success_);
    min_->summ_freq += 4;
    if ((found_->freq += 4) > kMaxFreq) rescale();
    next_context();
  }
  void update_bin() {
    // Stopping at 128 keeps freq - 1 within the rows of bin_summ_.
    found_->freq = uint8_t(found_->freq + (found_->freq < 128 ? 1 : 0));
    prev_success_ = 1;
    run_length_++;
    next_context();
  }
  // Follows an escape, so the longer contexts still lack the symbol and update_model always runs.
  void update2() {
    State* s = found_;
    s->freq += 4;
    min_->summ_freq += 4;
    if (s->freq > kMaxFreq) rescale();
    run_length_ = init_rl_;
    update_model();
  }

  std::unique_ptr<uint8_t[]> mem_;
  uint8_t* base_ = nullptr;
  uint32_t size_ = 0, align_offset_ = 0, glue_count_ = 0;
  // From low to high: text ending at text_, a gap, units from units_start_ to lo_unit_, a second
  // gap, and units from hi_unit_ up. Both gaps shrink until restart.
  uint8_t *lo_unit_ = nullptr, *hi_unit_ = nullptr, *text_ = nullptr, *units_start_ = nullptr;
  // max_ is the context where decoding of a symbol began and min_ the one where it was found;
  // between symbols they are equal.
  Context *min_ = nullptr, *max_ = nullptr;
  State* found_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  int32_t run_length_ = 0, init_rl_ = 0;
  uint8_t indx2units_[kNumIndexes];
  uint8_t units2indx_[128];
  uint32_t free_list_[kNumIndexes];
  uint8_t ns2indx_[256], ns2bsindx_[256], hb2flag_[256];
  See dummy_see_{}, see_[25][16];
  uint16_t bin_summ_[128][64];
};

}  // namespace corvexia::codec::ppmd7
