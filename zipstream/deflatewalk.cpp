// The deflate block walker. libdeflate compresses a whole buffer into a complete stream: its
// last block carries BFINAL and nothing records where that block begins or where its bits end,
// so finding them means decoding every code before them. The walk decodes with lookup tables
// and keeps no output, only its length, so that it can refuse a distance reaching back before
// the stream's start as inflate does. It is written for libdeflate's own output, but any bytes
// are safe: every read is bounded by the buffer, and every code consumes at least one bit, so
// the walk ends.
#include "deflatewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zipstream {

namespace {

const unsigned maxcodebits = 15;

// Bits least significant first. Past the end it reads zeros and `over` says so: the callers
// check once per code, not once per bit.
class Bits {
 public:
  Bits(const uint8_t *data, size_t size) : data_(data), size_(size), limit_(uint64_t(size) * 8) {}

  // The next n (at most 16) bits, not consumed.
  uint32_t peek(unsigned n) const {
    uint64_t at = pos_ >> 3;
    uint64_t word = 0;
    if (at + 8 <= size_) {
      std::memcpy(&word, data_ + at, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
    } else {
      for (uint64_t i = 0; i < 8 && at + i < size_; i++) word |= uint64_t(data_[at + i]) << (8 * i);
    }
    return static_cast<uint32_t>(word >> (pos_ & 7)) & ((uint32_t(1) << n) - 1);
  }
  uint32_t take(unsigned n) {
    uint32_t v = peek(n);
    pos_ += n;
    return v;
  }
  void skip(uint64_t n) { pos_ += n; }
  void align() { pos_ = (pos_ + 7) & ~uint64_t(7); }
  bool over() const { return pos_ > limit_; }
  uint64_t pos() const { return pos_; }

 private:
  const uint8_t *data_;
  uint64_t size_;
  uint64_t limit_;
  uint64_t pos_ = 0;
};

// A canonical Huffman code as a table indexed by the next `bits` bits of the stream: each
// entry is symbol << 4 | code length, 0 where no code begins with those bits.
struct Code {
  uint16_t *table;
  unsigned bits = 1;
};

// Builds `code` from the code lengths of `n` symbols, with inflate's rules: an over-subscribed
// set is refused, and so is an incomplete one but for a literal/length or distance code of a
// single one-bit code; a set of no codes decodes nothing.
bool build(const uint8_t *lengths, unsigned n, bool lengthcode, Code *code) {
  unsigned count[maxcodebits + 1] = {};
  for (unsigned i = 0; i < n; i++) count[lengths[i]]++;
  unsigned longest = maxcodebits;
  while (longest > 0 && count[longest] == 0) longest--;
  code->bits = std::max(longest, 1u);
  std::fill(code->table, code->table + (size_t(1) << code->bits), uint16_t(0));
  if (longest == 0) return true;
  int left = 1;
  for (unsigned len = 1; len <= maxcodebits; len++) {
    left = 2 * left - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (lengthcode || longest != 1)) return false;
  unsigned next[maxcodebits + 1];
  next[1] = 0;
  for (unsigned len = 1; len < maxcodebits; len++) next[len + 1] = (next[len] + count[len]) << 1;
  for (unsigned sym = 0; sym < n; sym++) {
    unsigned len = lengths[sym];
    if (len == 0) continue;
    unsigned c = next[len]++, reversed = 0;
    for (unsigned i = 0; i < len; i++, c >>= 1) reversed = reversed << 1 | (c & 1);
    for (size_t i = reversed; i < (size_t(1) << code->bits); i += size_t(1) << len)
      code->table[i] = static_cast<uint16_t>(sym << 4 | len);
  }
  return true;
}

// The next symbol of `code`, or -1 where no code matches.
int decode(Bits &in, const Code &code) {
  uint16_t entry = code.table[in.peek(code.bits)];
  if (entry == 0) return -1;
  in.skip(entry & 15);
  return entry >> 4;
}

const uint16_t lengthbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t lengthextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distbase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                               33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the code lengths of its code-length code.
const uint8_t lengthorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Tables {
  uint16_t litlen[1 << maxcodebits];
  uint16_t dist[1 << maxcodebits];
  uint16_t lengths[1 << 7];
};

// The codes of a fixed block: 288 literal/length and 32 distance codes, as inflate builds them
// (the last two of each are never valid in a stream).
bool fixedcodes(Code *litlen, Code *dist) {
  uint8_t lengths[288];
  std::fill(lengths, lengths + 144, 8);
  std::fill(lengths + 144, lengths + 256, 9);
  std::fill(lengths + 256, lengths + 280, 7);
  std::fill(lengths + 280, lengths + 288, 8);
  uint8_t distlengths[32];
  std::fill(distlengths, distlengths + 32, 5);
  return build(lengths, 288, false, litlen) && build(distlengths, 32, false, dist);
}

// Reads a dynamic block's header into its two codes.
bool dynamiccodes(Bits &in, Tables *t, Code *litlen, Code *dist) {
  unsigned nlitlen = in.take(5) + 257, ndist = in.take(5) + 1, nlengths = in.take(4) + 4;
  if (nlitlen > 286 || ndist > 30) return false;
  uint8_t lengths[320] = {};
  for (unsigned i = 0; i < nlengths; i++) lengths[lengthorder[i]] = static_cast<uint8_t>(in.take(3));
  Code lengthcode{t->lengths};
  if (in.over() || !build(lengths, 19, true, &lengthcode)) return false;
  unsigned total = nlitlen + ndist;
  std::fill(lengths, lengths + 19, uint8_t(0));
  for (unsigned i = 0; i < total;) {
    int sym = decode(in, lengthcode);
    if (sym < 0 || in.over()) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t repeated = 0;
    unsigned times;
    if (sym == 16) {
      if (i == 0) return false;
      repeated = lengths[i - 1];
      times = 3 + in.take(2);
    } else if (sym == 17) {
      times = 3 + in.take(3);
    } else {
      times = 11 + in.take(7);
    }
    if (in.over() || i + times > total) return false;
    std::fill(lengths + i, lengths + i + times, repeated);
    i += times;
  }
  if (lengths[256] == 0) return false;  // a block must be able to end
  *litlen = Code{t->litlen};
  *dist = Code{t->dist};
  return build(lengths, nlitlen, false, litlen) && build(lengths + nlitlen, ndist, false, dist);
}

// Decodes a Huffman block's codes up to its end-of-block code; `produced` counts the bytes
// the stream has stood for so far.
bool walkcodes(Bits &in, const Code &litlen, const Code &dist, uint64_t *produced) {
  for (;;) {
    int sym = decode(in, litlen);
    if (sym < 0 || in.over()) return false;
    if (sym < 256) {
      ++*produced;
      continue;
    }
    if (sym == 256) return true;
    sym -= 257;
    if (sym >= 29) return false;
    unsigned length = lengthbase[sym] + in.take(lengthextra[sym]);
    int d = decode(in, dist);
    if (d < 0 || d >= 30) return false;
    uint64_t distance = distbase[d] + in.take(distextra[d]);
    if (in.over() || distance > *produced) return false;
    *produced += length;
  }
}

}  // namespace

bool findfinalblock(const uint8_t *data, size_t size, FinalBlock *final) {
  Bits in(data, size);
  std::unique_ptr<Tables> t(new Tables);
  uint64_t produced = 0;
  for (;;) {
    uint64_t header = in.pos();
    bool last = in.take(1) != 0;
    unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      unsigned len = in.take(16), nlen = in.take(16);
      if (len != (~nlen & 0xffff)) return false;
      in.skip(uint64_t(len) * 8);
      produced += len;
    } else if (type == 1 || type == 2) {
      Code litlen{t->litlen}, dist{t->dist};
      bool ok = type == 1 ? fixedcodes(&litlen, &dist) : dynamiccodes(in, t.get(), &litlen, &dist);
      if (!ok || !walkcodes(in, litlen, dist, &produced)) return false;
    } else {
      return false;
    }
    if (in.over()) return false;
    if (last) {
      final->header = header;
      final->end = in.pos();
      return true;
    }
  }
}

bool continuestream(uint8_t *data, size_t *size, size_t capacity) {
  FinalBlock final;
  if (!findfinalblock(data, *size, &final) || (final.end + 7) / 8 != *size) return false;
  // The empty stored block: three zero bits (not final, stored) where the final block ended,
  // zeros to the byte boundary, then LEN 0 and NLEN 0xFFFF.
  size_t lenat = static_cast<size_t>((final.end + 3 + 7) / 8);
  if (lenat + 4 > capacity) return false;
  data[final.header / 8] &= static_cast<uint8_t>(~(1u << (final.header % 8)));
  if (final.end % 8 != 0) data[final.end / 8] &= static_cast<uint8_t>((1u << (final.end % 8)) - 1);
  std::fill(data + *size, data + lenat, uint8_t(0));
  const uint8_t lens[4] = {0x00, 0x00, 0xff, 0xff};
  std::copy(lens, lens + 4, data + lenat);
  *size = lenat + 4;
  return true;
}

}  // namespace zipstream
