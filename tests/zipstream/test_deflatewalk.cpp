// The deflate block walker against zlib's inflate, which reports every block boundary it
// crosses (Z_BLOCK): on streams from zlib and libdeflate at every level, on damaged and cut
// streams, and the joining of separately compressed pieces into one stream.
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deflatewalk.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zipstream::FinalBlock;

// What zlib's inflate finds: whether the bytes start with a complete raw deflate stream, and
// where its final block begins and ends.
struct Verdict {
  bool complete = false;
  FinalBlock final{0, 0};
  Bytes data;  // inflated
};

Verdict inflated(const Bytes &stream) {
  Verdict v;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<uint8_t *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  uint8_t out[65536];
  uint64_t boundary = 0;  // the last block boundary crossed
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    int ret = inflate(&z, Z_BLOCK);
    v.data.insert(v.data.end(), out, out + (sizeof out - z.avail_out));
    if (ret == Z_STREAM_END) {
      v.complete = true;
      break;
    }
    if (ret != Z_OK) break;  // damaged, or cut short (Z_BUF_ERROR)
    if (z.data_type & 128) {
      uint64_t at = uint64_t(z.total_in) * 8 - (z.data_type & 7);
      if (z.data_type & 64)
        v.final = {boundary, at};  // the final block just ended
      else
        boundary = at;
    }
  }
  inflateEnd(&z);
  return v;
}

Bytes text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += std::to_string(gen() % 100000) + (gen() % 7 == 0 ? "\n" : " 0.5 ");
  return Bytes(s.begin(), s.begin() + n);
}
Bytes noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &c : b) c = static_cast<uint8_t>(gen());
  return b;
}
Bytes run(size_t n, uint8_t c) { return Bytes(n, c); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The kinds of data a block meets: nothing, one byte, text, noise (which libdeflate stores),
// runs (matches of the longest length, a distance of 1), and text that turns to noise and
// back, so that blocks of different types follow each other.
std::vector<std::pair<std::string, Bytes>> kinds() {
  return {{"empty", {}},
          {"one byte", {'x'}},
          {"text", text(200000, 1)},
          {"noise", noise(150000, 2)},
          {"runs", concat({run(70000, 0), run(3, 'a'), run(100000, 0xff)})},
          {"mixed", concat({text(40000, 3), noise(70000, 4), text(90000, 5), run(5000, 7)})}};
}

Bytes zlibstream(const Bytes &in, int level, int strategy, int flush) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A flush in the middle, and one more before the end, puts boundaries at odd places: a
  // block that ends on an unaligned bit (Z_BLOCK), an empty stored block (Z_SYNC_FLUSH).
  size_t half = in.size() / 2;
  z.next_in = const_cast<uint8_t *>(in.data());
  z.avail_in = static_cast<uInt>(half);
  deflate(&z, flush);
  z.avail_in = static_cast<uInt>(in.size() - half);
  deflate(&z, flush);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes libdeflatestream(const Bytes &in, int level) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::bad_alloc();
  Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  EXPECT_GT(out.size(), 0u);
  return out;
}

void expectsameverdict(const Bytes &stream) {
  Verdict want = inflated(stream);
  FinalBlock got{0, 0};
  bool walked = zipstream::findfinalblock(stream.data(), stream.size(), &got);
  ASSERT_EQ(walked, want.complete);
  if (!walked) return;
  EXPECT_EQ(got.header, want.final.header);
  EXPECT_EQ(got.end, want.final.end);
}

TEST(DeflateWalk, FindsTheFinalBlockOfZlibStreams) {
  const std::pair<const char *, int> strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                                     {"filtered", Z_FILTERED},
                                                     {"huffman only", Z_HUFFMAN_ONLY},
                                                     {"rle", Z_RLE},
                                                     {"fixed", Z_FIXED}};
  for (const auto &[kind, data] : kinds()) {
    SCOPED_TRACE(kind);
    for (int level = 0; level <= 9; level++) {
      SCOPED_TRACE(level);
      for (const auto &[name, strategy] : strategies) {
        SCOPED_TRACE(name);
        for (int flush : {Z_NO_FLUSH, Z_BLOCK, Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
          SCOPED_TRACE(flush);
          Bytes stream = zlibstream(data, level, strategy, flush);
          ASSERT_TRUE(inflated(stream).data == data);
          expectsameverdict(stream);
        }
      }
    }
  }
}

TEST(DeflateWalk, FindsTheFinalBlockOfLibdeflateStreams) {
  for (const auto &[kind, data] : kinds()) {
    SCOPED_TRACE(kind);
    for (int level = 0; level <= 12; level++) {
      SCOPED_TRACE(level);
      Bytes stream = libdeflatestream(data, level);
      ASSERT_TRUE(inflated(stream).data == data);
      expectsameverdict(stream);
    }
  }
}

// Streams that inflate refuses, made by hand (bits listed first to last, as deflate sends
// them), are refused too; so is every stream cut short, at every length.
TEST(DeflateWalk, RefusesWhatInflateRefuses) {
  auto bits = [](const std::string &s) {
    Bytes b((s.size() + 7) / 8);
    for (size_t i = 0; i < s.size(); i++)
      if (s[i] == '1') b[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    return b;
  };
  // Fixed codes: literal 'a' is 10010001 (0x30 + 0x61), end of block 0000000; a length of 3
  // is 0000001, distance code d is its 5 bits.
  const std::pair<const char *, Bytes> cases[] = {
      {"reserved block type", bits("111"
                                   "00000000")},
      {"stored, LEN and NLEN disagree", {0x01, 0x02, 0x00, 0xfc, 0xff, 'a', 'b'}},
      {"stored, data cut short", {0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b'}},
      {"distance before the start", bits("110"
                                         "10010001"
                                         "0000001"
                                         "00001"
                                         "0000000")},
      {"distance code 30", bits("110"
                                "10010001"
                                "0000001"
                                "11110"
                                "0000000")},
      {"length code 286", bits("110"
                               "11000110"
                               "0000000")},
      {"no final block", {0x00, 0x00, 0x00, 0xff, 0xff}},
      {"nothing at all", {}},
  };
  for (const auto &[what, stream] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(inflated(stream).complete);
    expectsameverdict(stream);
  }
  // Sanity for the notation: the same literal and a length-3 match at distance 1 inflate.
  EXPECT_EQ(inflated(bits("110"
                          "10010001"
                          "0000001"
                          "00000"
                          "0000000"))
                .data,
            Bytes({'a', 'a', 'a', 'a'}));
  expectsameverdict(
      bits("110"
           "10010001"
           "0000001"
           "00000"
           "0000000"));

  // A dynamic block of nothing but its end, with `n` literal/length codes: 512 - n of 8 bits
  // and 2n - 512 of 9 (a complete code), and one distance code. Past 286 codes inflate
  // refuses the header, however the code is made.
  auto dynamic = [](unsigned n) {
    std::string b;
    auto field = [&](unsigned v, int len) {  // header fields: least significant bit first
      for (int i = 0; i < len; i++) b += (v >> i & 1) ? '1' : '0';
    };
    auto code = [&](unsigned c, int len) {  // Huffman codes: most significant bit first
      for (int i = len - 1; i >= 0; i--) b += (c >> i & 1) ? '1' : '0';
    };
    field(1, 1);
    field(2, 2);
    field(n - 257, 5);
    field(0, 5);   // one distance code
    field(14, 4);  // 18 code-length code lengths, in their order, up to the one for 1
    // 8 gets the code 0, 1 and 9 the codes 10 and 11.
    const unsigned order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (unsigned sym : order) field(sym == 8 ? 1 : (sym == 9 || sym == 1) ? 2 : 0, 3);
    unsigned eights = 512 - n;
    for (unsigned i = 0; i < n; i++) i < eights ? code(0, 1) : code(3, 2);
    code(2, 2);             // the distance code's length, 1
    code(eights + 256, 9);  // end of block: the 9-bit codes start at 2 * eights
    return b;
  };
  EXPECT_TRUE(inflated(bits(dynamic(286))).complete);
  expectsameverdict(bits(dynamic(286)));
  EXPECT_FALSE(inflated(bits(dynamic(288))).complete);
  expectsameverdict(bits(dynamic(288)));

  for (const Bytes &stream :
       {libdeflatestream(concat({text(3000, 9), noise(500, 9), run(2000, 1)}), 6),
        zlibstream(noise(3000, 10), 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH)}) {
    for (size_t n = 0; n < stream.size(); n++) {
      Bytes cut(stream.begin(), stream.begin() + n);
      FinalBlock f;
      EXPECT_FALSE(zipstream::findfinalblock(cut.data(), cut.size(), &f)) << n;
    }
  }
}

// Damaged streams: every bit of the header region and bits throughout, flipped one at a time
// in streams of each block type; the walker's verdict and positions stay zlib's.
TEST(DeflateWalk, AgreesWithInflateOnDamagedStreams) {
  std::mt19937 gen(31);
  const Bytes streams[] = {libdeflatestream(text(20000, 11), 6),
                           libdeflatestream(concat({text(3000, 12), noise(3000, 12)}), 12),
                           libdeflatestream({'q', 'q', 'q'}, 1),
                           zlibstream(text(5000, 13), 9, Z_FIXED, Z_BLOCK),
                           zlibstream(concat({run(300, 0), text(900, 14)}), 6, Z_RLE,
                                      Z_SYNC_FLUSH)};
  for (const Bytes &original : streams) {
    size_t nbits = original.size() * 8;
    for (size_t i = 0; i < 1200; i++) {
      size_t bit = i < 600 ? i % std::min<size_t>(nbits, 600) : gen() % nbits;
      Bytes damaged = original;
      damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      SCOPED_TRACE(bit);
      expectsameverdict(damaged);
      if (HasFatalFailure()) return;
    }
  }
}

// Pieces compressed on their own by libdeflate, each but the last continued, join into one
// stream that inflates to the pieces in order, at the boundaries a block size meets.
TEST(DeflateWalk, ContinuedPiecesJoinIntoOneStream) {
  Bytes t = text(100000, 21);
  const std::pair<const char *, std::vector<Bytes>> cases[] = {
      {"empty last piece", {t, {}}},
      {"empty pieces throughout", {{}, t, {}, {}}},
      {"a piece of one byte", {t, {'!'}, t}},
      {"one byte last", {t, {'!'}}},
      {"a stored piece between", {t, noise(100000, 22), t}},
      {"noise throughout", {noise(70000, 23), noise(65535, 24), noise(1, 25)}},
      {"a run across the cut", {concat({t, run(50000, 0)}), run(70000, 0), run(258, 0)}},
      {"only one piece", {t}},
      {"only an empty piece", {{}}},
  };
  for (int level : {1, 6, 12}) {
    SCOPED_TRACE(level);
    for (const auto &[what, pieces] : cases) {
      SCOPED_TRACE(what);
      Bytes joined, want;
      for (size_t i = 0; i < pieces.size(); i++) {
        Bytes s = libdeflatestream(pieces[i], level);
        if (i + 1 < pieces.size()) {
          size_t size = s.size();
          s.resize(size + 5);
          ASSERT_TRUE(zipstream::continuestream(s.data(), &size, s.size()));
          s.resize(size);
          // A sync flush's ending: not final, byte-aligned, an empty stored block.
          ASSERT_GE(size, 5u);
          EXPECT_EQ(Bytes(s.end() - 4, s.end()), Bytes({0x00, 0x00, 0xff, 0xff}));
          EXPECT_FALSE(inflated(s).complete);
        }
        joined.insert(joined.end(), s.begin(), s.end());
        want.insert(want.end(), pieces[i].begin(), pieces[i].end());
      }
      Verdict v = inflated(joined);
      EXPECT_TRUE(v.complete);
      EXPECT_TRUE(v.data == want);
      EXPECT_EQ((v.final.end + 7) / 8, joined.size());
    }
  }
}

// What continuestream refuses it leaves as it was: a stream with bytes after its end, a
// damaged one, and one without room for the stored block.
TEST(DeflateWalk, ContinueRefusesAndChangesNothing) {
  Bytes s = libdeflatestream(text(5000, 31), 6);
  struct {
    const char *what;
    Bytes stream;
    size_t room;
  } cases[] = {
      {"bytes after the end", concat({s, {0x00}}), 5},
      {"damaged", concat({{0x07}, s}), 5},
      {"no room", s, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer = c.stream;
    buffer.resize(c.stream.size() + c.room);
    size_t size = c.stream.size();
    EXPECT_FALSE(zipstream::continuestream(buffer.data(), &size, buffer.size()));
    EXPECT_EQ(size, c.stream.size());
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + size) == c.stream);
  }
}

// The bits after a stream's final block, to its last byte's end, are padding that inflate
// ignores: libdeflate and zlib leave them zero, another encoder need not. Continued, such a
// stream must join as one that pads with zeros does: the padding is cleared, or it would be
// read as the stored block's header that follows. Streams whose final block ends inside a
// byte, with every padding bit set, and each joined with a piece after it.
TEST(DeflateWalk, PaddingAfterTheFinalBlockIsCleared) {
  const Bytes after = text(3000, 41);
  int padded = 0;
  for (const Bytes &piece : {text(5000, 42), noise(300, 43), run(1000, 7), Bytes{'x'}, Bytes{}}) {
    for (int level : {1, 6, 12}) {
      SCOPED_TRACE(testing::Message() << piece.size() << " bytes at level " << level);
      Bytes s = libdeflatestream(piece, level);
      Verdict v = inflated(s);
      ASSERT_TRUE(v.complete);
      if (v.final.end % 8 == 0) continue;  // nothing to pad
      padded++;
      s.back() |= static_cast<uint8_t>(0xff << (v.final.end % 8));
      ASSERT_TRUE(inflated(s).complete) << "inflate does not ignore the padding";
      size_t size = s.size();
      s.resize(size + 5);
      ASSERT_TRUE(zipstream::continuestream(s.data(), &size, s.size()));
      s.resize(size);
      Bytes joined = concat({s, libdeflatestream(after, level)});
      Verdict j = inflated(joined);
      EXPECT_TRUE(j.complete);
      EXPECT_TRUE(j.data == concat({piece, after}));
    }
  }
  EXPECT_GT(padded, 5) << "too few streams end inside a byte";
}

}  // namespace
