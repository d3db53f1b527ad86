// The deflate block walker. libdeflate compresses a whole buffer into a complete stream: its
// last block carries BFINAL and nothing records where that block begins or where its bits end,
// so finding them means decoding every code before them. The walk decodes with lookup tables
// and keeps no output, only its length, so that it can refuse a distance reaching back before
// the stream's start as inflate does. It is written for libdeflate's own output, but any bytes
// are safe: every read is bounded by the buffer, and every code consumes at least one bit, so
// the walk ends. It costs about a quarter of level 6's compression time on literal-heavy data
// (32-bit samples), an eighth on text, and little at level 12.
#include "deflatewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zipstream {

namespace {

const unsigned maxcodebits = 15;

// Bits least significant first, from a 64-bit buffer refilled eight bytes at a time. Past the
// end it reads zeros and `over` says so: the callers check once per code, not once per bit.
class Bits {
 public:
  Bits(const uint8_t *data, size_t size) : data_(data), size_(size), limit_(uint64_t(size) * 8) {}

  // Makes at least 56 bits available.
  void refill() {
    if (next_ + 8 <= size_) {
      uint64_t word;
      std::memcpy(&word, data_ + next_, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      buf_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      for (; count_ <= 56; count_ += 8, next_++)
        if (next_ < size_) buf_ |= uint64_t(data_[next_]) << count_;
    }
  }
  // The next n bits (n <= 32, and no more than a refill made available), not consumed.
  uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf_ & ((uint64_t(1) << n) - 1)); }
  uint64_t word() const { return buf_; }
  void drop(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  uint32_t take(unsigned n) {
    if (count_ < n) refill();
    uint32_t v = peek(n);
    drop(n);
    return v;
  }
  void align() { drop(count_ & 7); }
  // Skips whole bytes from a byte boundary.
  void skipbytes(uint64_t n) {
    uint64_t at = pos() / 8 + n;
    next_ = at > size_ ? size_ + 1 : static_cast<size_t>(at);  // past the end: `over` holds
    buf_ = 0;
    count_ = 0;
  }
  uint64_t pos() const { return uint64_t(next_) * 8 - count_; }
  bool over() const { return pos() > limit_; }
  unsigned available() const { return count_; }

 private:
  const uint8_t *data_;
  size_t size_;
  uint64_t limit_;
  size_t next_ = 0;  // the next byte to load
  uint64_t buf_ = 0;
  unsigned count_ = 0;  // bits in buf_
};

// A canonical Huffman code as a table indexed by the next `bits` bits of the stream. Each entry
// holds what the code stands for: code length (bits 0 to 3, 0 where no code begins with those
// bits), extra bits that follow it (4 to 7), the kind of symbol (8 and 9) and its value or base
// (16 to 31).
enum Kind : uint32_t { literal = 0, match = 1, endofblock = 2, invalid = 3 };
struct Code {
  uint32_t *table;
  unsigned bits = 1;
};
uint32_t entry(unsigned len, unsigned extra, Kind kind, unsigned value) {
  return len | extra << 4 | kind << 8 | value << 16;
}

const uint16_t lengthbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t lengthextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t distextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the code lengths of its code-length code.
const uint8_t lengthorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum Alphabet { codelengths, litlen, distances };

// What symbol `sym` of an alphabet stands for, as a table entry of code length `len`.
uint32_t meaning(Alphabet alphabet, unsigned sym, unsigned len) {
  if (alphabet == codelengths) return entry(len, 0, literal, sym);
  if (alphabet == distances)
    return sym < 30 ? entry(len, distextra[sym], match, distbase[sym]) : entry(len, 0, invalid, 0);
  if (sym < 256) return entry(len, 0, literal, sym);
  if (sym == 256) return entry(len, 0, endofblock, 0);
  if (sym < 286) return entry(len, lengthextra[sym - 257], match, lengthbase[sym - 257]);
  return entry(len, 0, invalid, 0);
}

// Builds `code` from the code lengths of `n` symbols, with inflate's rules: an over-subscribed
// set is refused, and so is an incomplete one but for a literal/length or distance code of a
// single one-bit code; a set of no codes decodes nothing.
bool build(const uint8_t *lengths, unsigned n, Alphabet alphabet, Code *code) {
  unsigned count[maxcodebits + 1] = {};
  for (unsigned i = 0; i < n; i++) count[lengths[i]]++;
  unsigned longest = maxcodebits;
  while (longest > 0 && count[longest] == 0) longest--;
  code->bits = std::max(longest, 1u);
  size_t size = size_t(1) << code->bits;
  if (longest == 0) {
    std::fill(code->table, code->table + size, uint32_t(0));
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= maxcodebits; len++) {
    left = 2 * left - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (alphabet == codelengths || longest != 1)) return false;
  if (left > 0) std::fill(code->table, code->table + size, uint32_t(0));
  unsigned next[maxcodebits + 1];
  next[1] = 0;
  for (unsigned len = 1; len < maxcodebits; len++) next[len + 1] = (next[len] + count[len]) << 1;
  for (unsigned sym = 0; sym < n; sym++) {
    unsigned len = lengths[sym];
    if (len == 0) continue;
    unsigned c = next[len]++, reversed = 0;
    for (unsigned i = 0; i < len; i++, c >>= 1) reversed = reversed << 1 | (c & 1);
    uint32_t e = meaning(alphabet, sym, len);
    for (size_t i = reversed; i < size; i += size_t(1) << len) code->table[i] = e;
  }
  return true;
}

struct Tables {
  uint32_t litlen[1 << maxcodebits];
  uint32_t dist[1 << maxcodebits];
  uint32_t lengths[1 << 7];
  uint32_t fixedlitlen[1 << 9];
  uint32_t fixeddist[1 << 5];
  bool fixedbuilt = false;
};

// The codes of a fixed block: 288 literal/length and 32 distance codes, as inflate builds them
// (the last two of each are never valid in a stream).
void fixedcodes(Tables *t, Code *litlen, Code *dist) {
  *litlen = Code{t->fixedlitlen, 9};
  *dist = Code{t->fixeddist, 5};
  if (t->fixedbuilt) return;
  uint8_t lengths[288];
  std::fill(lengths, lengths + 144, 8);
  std::fill(lengths + 144, lengths + 256, 9);
  std::fill(lengths + 256, lengths + 280, 7);
  std::fill(lengths + 280, lengths + 288, 8);
  uint8_t distlengths[32];
  std::fill(distlengths, distlengths + 32, 5);
  build(lengths, 288, Alphabet::litlen, litlen);
  build(distlengths, 32, distances, dist);
  t->fixedbuilt = true;
}

// Reads a dynamic block's header into its two codes.
bool dynamiccodes(Bits &in, Tables *t, Code *litlen, Code *dist) {
  unsigned nlitlen = in.take(5) + 257, ndist = in.take(5) + 1, nlengths = in.take(4) + 4;
  if (nlitlen > 286 || ndist > 30) return false;
  uint8_t lengths[320] = {};
  for (unsigned i = 0; i < nlengths; i++)
    lengths[lengthorder[i]] = static_cast<uint8_t>(in.take(3));
  Code lengthcode{t->lengths};
  if (in.over() || !build(lengths, 19, codelengths, &lengthcode)) return false;
  unsigned total = nlitlen + ndist;
  std::fill(lengths, lengths + 19, uint8_t(0));
  for (unsigned i = 0; i < total;) {
    in.refill();
    uint32_t e = lengthcode.table[in.peek(lengthcode.bits)];
    if ((e & 15) == 0) return false;
    in.drop(e & 15);
    unsigned sym = e >> 16;
    if (in.over()) return false;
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
  return build(lengths, nlitlen, Alphabet::litlen, litlen) &&
         build(lengths + nlitlen, ndist, distances, dist);
}

// Decodes a Huffman block's codes up to its end-of-block code; `produced` counts the bytes
// the stream has stood for so far. One refill covers the longest step: a length code with its
// extra bits and a distance code with its own, 48 bits.
bool walkcodes(Bits &in, const Code &litlen, const Code &dist, uint64_t *produced) {
  const uint64_t litmask = (uint64_t(1) << litlen.bits) - 1;
  const uint64_t distmask = (uint64_t(1) << dist.bits) - 1;
  uint64_t out = *produced;
  for (;;) {
    if (in.available() < 48) {
      in.refill();
      if (in.over()) return false;
    }
    uint32_t e = litlen.table[in.word() & litmask];
    unsigned len = e & 15;
    if (len == 0) return false;
    Kind kind = static_cast<Kind>(e >> 8 & 3);
    if (kind == literal) {
      in.drop(len);
      out++;
      continue;
    }
    if (kind != match) {
      in.drop(len);
      if (kind == invalid || in.over()) return false;
      *produced = out;
      return true;
    }
    unsigned extra = e >> 4 & 15;
    uint64_t length = (e >> 16) + ((in.word() >> len) & ((uint64_t(1) << extra) - 1));
    in.drop(len + extra);
    uint32_t d = dist.table[in.word() & distmask];
    unsigned dlen = d & 15;
    if (dlen == 0 || (d >> 8 & 3) != match) return false;
    unsigned dextra = d >> 4 & 15;
    uint64_t distance = (d >> 16) + ((in.word() >> dlen) & ((uint64_t(1) << dextra) - 1));
    in.drop(dlen + dextra);
    if (distance > out) return false;
    out += length;
  }
}

}  // namespace

bool findfinalblock(const uint8_t *data, size_t size, FinalBlock *final) {
  Bits in(data, size);
  std::unique_ptr<Tables> t(new Tables);
  t->fixedbuilt = false;
  uint64_t produced = 0;
  for (;;) {
    uint64_t header = in.pos();
    bool last = in.take(1) != 0;
    unsigned type = in.take(2);
    if (type == 0) {
      in.align();
      unsigned len = in.take(16), nlen = in.take(16);
      if (in.over() || len != (~nlen & 0xffff)) return false;
      in.skipbytes(len);
      produced += len;
    } else if (type == 1 || type == 2) {
      Code litlen{t->litlen}, dist{t->dist};
      if (type == 1)
        fixedcodes(t.get(), &litlen, &dist);
      else if (!dynamiccodes(in, t.get(), &litlen, &dist))
        return false;
      if (!walkcodes(in, litlen, dist, &produced)) return false;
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
