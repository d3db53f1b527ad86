// Streamed entries: local header, data in many calls, data descriptor.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t sentinel = 0;

struct StreamTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

// Checks one streamed entry at the start of `b`: header, data, descriptor; returns its data.
Bytes readstreamed(const Bytes &b, const zs_entry *e, int method) {
  size_t name = e->namelength;
  EXPECT_EQ(le32(b, 0), 0x04034B50u);
  EXPECT_EQ(le16(b, 6), 8);
  EXPECT_EQ(le16(b, 8), method);
  EXPECT_EQ(le32(b, 14), 0u);
  EXPECT_EQ(le32(b, 18), 0u);
  EXPECT_EQ(le32(b, 22), 0u);
  size_t start = 30 + name, end = start + e->compressedsize;
  EXPECT_EQ(le32(b, end), 0x08074B50u);
  EXPECT_EQ(le32(b, end + 4), e->crc);
  EXPECT_EQ(le32(b, end + 8), e->compressedsize);
  EXPECT_EQ(le32(b, end + 12), e->uncompressedsize);
  // The central directory header repeats flag, CRC and sizes.
  size_t cd = end + 16;
  EXPECT_EQ(le32(b, cd), 0x02014B50u);
  EXPECT_EQ(le16(b, cd + 8), 8);
  EXPECT_EQ(le32(b, cd + 16), e->crc);
  EXPECT_EQ(le32(b, cd + 20), e->compressedsize);
  EXPECT_EQ(le32(b, cd + 24), e->uncompressedsize);
  if (method == 0) return Bytes(b.begin() + start, b.begin() + end);
  return rawinflate(b.data() + start, e->compressedsize);
}

TEST_F(StreamTest, StoredInSeveralCalls) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "stored", 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  Bytes all;
  for (size_t size : {10u, 0u, 1048576u * 2 + 3u, 1u}) {
    Bytes part = randombytes(size, static_cast<uint32_t>(size));
    all.insert(all.end(), part.begin(), part.end());
    const uint8_t *p = size == 0 ? &sentinel : part.data();  // data is never null
    ASSERT_EQ(zs_entrydata(a, e, p, static_cast<int64_t>(size), 0, nullptr), e);
  }
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(e->uncompressedsize, all.size());
  EXPECT_EQ(e->compressedsize, all.size());
  EXPECT_EQ(e->crc, crc32(0, all.data(), static_cast<uInt>(all.size())));
  EXPECT_EQ(readstreamed(f.bytes(), e, 0), all);
  zs_free(a);
}

TEST_F(StreamTest, DeflatedMixedSizesWithAndWithoutFinal) {
  const size_t sizes[] = {0, 100, 209715, 2 * 209715 + 17, 3 * 1048576};
  for (bool final : {true, false}) {
    for (bool random : {false, true}) {
      SCOPED_TRACE(testing::Message() << (final ? "final" : "no final") << (random ? " random" : " text"));
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      zs_entry *e = zs_entrybegin(a, "deflated", 0, 8, nullptr);
      ASSERT_NE(e, nullptr);
      Bytes all;
      for (size_t i = 0; i < std::size(sizes); i++) {
        Bytes part = random ? randombytes(sizes[i], 40 + i) : textbytes(sizes[i], 40 + i);
        all.insert(all.end(), part.begin(), part.end());
        int last = final && i + 1 == std::size(sizes);
        const uint8_t *p = part.empty() ? &sentinel : part.data();
        ASSERT_EQ(zs_entrydata(a, e, p, static_cast<int64_t>(part.size()), last, nullptr), e);
      }
      ASSERT_EQ(zs_entryend(a, e, nullptr), e);
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      EXPECT_EQ(readstreamed(f.bytes(), e, 8), all);
      EXPECT_EQ(e->uncompressedsize, all.size());
      zs_free(a);
    }
  }
}

TEST_F(StreamTest, PiecesOfAtMost209715Bytes) {
  // A call between two and three pieces long compresses three pieces. Noise makes each piece
  // produce output at once, so each piece's output goes out in its own write.
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "p", 0, 8, nullptr);
  Bytes noise = randombytes(2 * 209715 + 1000, 5);
  resetwritehook();
  ASSERT_EQ(zs_entrydata(a, e, noise.data(), static_cast<int64_t>(noise.size()), 1, nullptr), e);
  EXPECT_EQ(writehook.calls, 3);
  for (size_t s : writehook.sizes) EXPECT_LE(s, 262144u);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(readstreamed(f.bytes(), e, 8), noise);
  zs_free(a);
}

TEST_F(StreamTest, PieceWithoutOutputWritesNothing) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "quiet", 0, 8, nullptr);
  Bytes text = textbytes(1000, 3);
  resetwritehook();
  ASSERT_EQ(zs_entrydata(a, e, text.data(), 1000, 0, nullptr), e);
  EXPECT_EQ(writehook.calls, 0);
  EXPECT_EQ(e->uncompressedsize, 1000u);
  EXPECT_EQ(e->compressedsize, 0u);
  // An empty call changes nothing, with or without final, for either method.
  uint32_t crc = e->crc;
  ASSERT_EQ(zs_entrydata(a, e, text.data(), 0, 1, nullptr), e);
  EXPECT_EQ(e->crc, crc);
  EXPECT_EQ(e->uncompressedsize, 1000u);
  EXPECT_EQ(writehook.calls, 0);
  // The end call finishes the stream: its output is counted and precedes the descriptor.
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  EXPECT_GT(e->compressedsize, 0u);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(readstreamed(f.bytes(), e, 8), text);
  zs_free(a);
}

TEST_F(StreamTest, EmptyEntriesHoldCompleteStreams) {
  for (int method : {0, 8}) {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybegin(a, "e", 0, method, nullptr);
    uint8_t byte = 0;
    ASSERT_EQ(zs_entrydata(a, e, &byte, 0, 0, nullptr), e);
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    EXPECT_EQ(e->compressedsize, method == 8 ? 2u : 0u);
    EXPECT_EQ(readstreamed(f.bytes(), e, method), Bytes());
    zs_free(a);
  }
}

TEST_F(StreamTest, SeededSplitsEqualWholeWrite) {
  std::random_device rd;
  uint32_t seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  Bytes payload = textbytes(3 * 1048576 + 999, seed);
  for (int method : {0, 8}) {
    MemFile whole, split;
    zs_archive *a = zs_init(whole.fd(), nullptr);
    ASSERT_NE(zs_writeentry(a, payload.data(), static_cast<int64_t>(payload.size()), "x", 0,
                            method, nullptr), nullptr);
    zs_archive *b = zs_init(split.fd(), nullptr);
    zs_entry *e = zs_entrybegin(b, "x", 0, method, nullptr);
    size_t done = 0;
    while (done < payload.size()) {
      size_t n = std::min<size_t>(payload.size() - done, gen() % 400000);
      int last = done + n == payload.size();
      ASSERT_EQ(zs_entrydata(b, e, payload.data() + done, static_cast<int64_t>(n), last, nullptr), e);
      done += n;
    }
    ASSERT_EQ(zs_entryend(b, e, nullptr), e);
    ASSERT_EQ(zs_finish(b, nullptr), 0);
    EXPECT_EQ(e->crc, a->firstentry->crc);
    EXPECT_EQ(e->uncompressedsize, a->firstentry->uncompressedsize);
    EXPECT_EQ(readstreamed(split.bytes(), e, method), payload);
    zs_free(a);
    zs_free(b);
  }
}

TEST_F(StreamTest, BeginFailures) {
  struct { const char *what; const char *name; int method; int failat, shortat; std::string msg; int64_t ws; } cases[] = {
      {"null name", nullptr, 0, -1, -1, "", 0},
      {"method 3", "m", 3, -1, -1, "Unrecognized compression method: 3\n", 0},
      {"header fails, stored", "h", 0, 0, -1, std::string("Error writing ZIP local header: ") + strerror(EPIPE) + "\n", -1},
      {"header fails, deflated", "h", 8, 0, -1, std::string("Error writing ZIP local header: ") + strerror(EPIPE) + "\n", -1},
      {"header short", "h", 8, -1, 0, std::string("Error writing ZIP local header: ") + strerror(0) + "\n", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    writehook.failat = c.failat;
    writehook.failerrno = EPIPE;
    writehook.shortat = c.shortat;
    writehook.shortlength = c.ws;
    errno = 0;
    int64_t ws = 99;
    StderrCapture err;
    EXPECT_EQ(zs_entrybegin(a, c.name, 0, c.method, &ws), nullptr);
    EXPECT_EQ(err.text(), c.msg);
    EXPECT_EQ(ws, c.ws);
    EXPECT_EQ(a->entrycount, 0);  // the entry, and its deflate stream, are gone
    EXPECT_EQ(a->firstentry, nullptr);
    EXPECT_EQ(f.bytes().size(), c.shortat == 0 ? 4u : 0u);
    resetwritehook();
    zs_free(a);
  }
  EXPECT_EQ(zs_entrybegin(nullptr, "x", 0, 0, nullptr), nullptr);
}

TEST_F(StreamTest, DataRefusalsChangeNothing) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "r", 0, 8, nullptr);
  uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(zs_entrydata(a, e, data, 4, 0, nullptr), e);
  uint32_t crc = e->crc;
  size_t before = f.bytes().size();
  resetwritehook();
  {
    int64_t ws = 5;
    StderrCapture err;
    EXPECT_EQ(zs_entrydata(a, e, nullptr, 4, 0, &ws), nullptr);
    EXPECT_EQ(zs_entrydata(a, e, data, -4, 0, nullptr), nullptr);
    // INT64_MAX bytes in all is the most an entry holds.
    EXPECT_EQ(zs_entrydata(a, e, data, INT64_MAX - 3, 0, nullptr), nullptr);
    EXPECT_EQ(zs_entrydata(nullptr, e, data, 4, 0, nullptr), nullptr);
    EXPECT_EQ(zs_entrydata(a, nullptr, data, 4, 0, nullptr), nullptr);
    EXPECT_EQ(err.text(),
              "zs_entrydata(r): Data pointer is null\n"
              "zs_entrydata(r): Negative data size -4\n"
              "zs_entrydata(r): Individual entries cannot exceed 9223372036854775807 bytes\n");
    EXPECT_EQ(ws, 0);
  }
  EXPECT_EQ(e->crc, crc);
  EXPECT_EQ(e->uncompressedsize, 4u);
  EXPECT_EQ(writehook.calls, 0);
  EXPECT_EQ(f.bytes().size(), before);
  // The entry is still good.
  ASSERT_EQ(zs_entrydata(a, e, data, 4, 1, nullptr), e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(readstreamed(f.bytes(), e, 8), (Bytes{1, 2, 3, 4, 1, 2, 3, 4}));
  zs_free(a);
}

TEST_F(StreamTest, StoredSizeLimitIsExact) {
  // Simulate an entry that already holds all but 10 bytes of the limit, INT64_MAX.
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "s", 0, 0, nullptr);
  e->uncompressedsize = e->compressedsize = 9223372036854775807ull - 10;
  uint8_t data[11] = {0};
  StderrCapture err;
  EXPECT_EQ(zs_entrydata(a, e, data, 11, 0, nullptr), nullptr);
  EXPECT_EQ(zs_entrydata(a, e, data, 10, 0, nullptr), e);
  EXPECT_EQ(e->uncompressedsize, 9223372036854775807ull);
  EXPECT_EQ(zs_entrydata(a, e, data, 1, 0, nullptr), nullptr);
  EXPECT_EQ(zs_entrydata(a, e, data, 0, 0, nullptr), e);
  EXPECT_EQ(err.text(),
            "zs_entrydata(s): Individual entries cannot exceed 9223372036854775807 bytes\n"
            "zs_entrydata(s): Individual entries cannot exceed 9223372036854775807 bytes\n");
  zs_free(a);
}

TEST_F(StreamTest, DataAfterFinishedStreamFails) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "done", 0, 8, nullptr);
  Bytes text = textbytes(500, 1);
  ASSERT_EQ(zs_entrydata(a, e, text.data(), 500, 1, nullptr), e);
  size_t before = f.bytes().size();
  {
    StderrCapture err;
    EXPECT_EQ(zs_entrydata(a, e, text.data(), 500, 1, nullptr), nullptr);
    EXPECT_EQ(err.text(), "zs_deflatedata: Error with deflate(): -5\nzs_entrydata: Error deflating data\n");
  }
  EXPECT_EQ(f.bytes().size(), before);
  EXPECT_EQ(e->uncompressedsize, 500u);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  zs_free(a);
}

TEST_F(StreamTest, DataAndDescriptorWriteFailures) {
  struct { const char *what; int method; bool end; int failat, shortat; int64_t ws; } cases[] = {
      {"stored data fails", 0, false, 0, -1, -1},
      {"stored data short", 0, false, -1, 0, 7},
      {"deflated data fails", 8, false, 0, -1, -1},
      {"deflated finish output fails", 8, true, 0, -1, -1},
      {"descriptor fails", 0, true, 0, -1, -1},
      {"descriptor short", 8, true, -1, 1, 9},
  };
  Bytes noise = randombytes(300000, 8);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybegin(a, "w", 0, c.method, nullptr);
    if (c.end) {
      // Deflated: leave output pending in the stream so that the end call has some to write.
      int64_t n = c.method == 8 ? 1000 : 300000;
      ASSERT_EQ(zs_entrydata(a, e, noise.data(), n, 0, nullptr), e);
    }
    resetwritehook();
    writehook.failat = c.failat;
    writehook.failerrno = EIO;
    writehook.shortat = c.shortat;
    writehook.shortlength = c.ws;
    errno = 0;
    int64_t ws = 0;
    StderrCapture err;
    zs_entry *r = c.end ? zs_entryend(a, e, &ws) : zs_entrydata(a, e, noise.data(), 300000, 1, &ws);
    EXPECT_EQ(r, nullptr);
    std::string text = err.text();
    const char *errtext = strerror(c.failat >= 0 ? EIO : 0);
    char want[300];
    bool descriptor = c.end && (c.method == 0 || c.shortat == 1);
    if (descriptor)
      snprintf(want, sizeof want, "Error writing streaming ZIP data description: %s\n", errtext);
    else
      snprintf(want, sizeof want, "Error writing ZIP entry data (%d): %s\n", f.fd(), errtext);
    EXPECT_EQ(text, want);
    EXPECT_EQ(ws, c.ws);
    EXPECT_EQ(a->entrycount, 1) << "a streamed entry stays listed after a failed data call";
    zs_free(a);  // and its stream is released with it
  }
}

TEST_F(StreamTest, MemoryDoesNotGrowWithEntry) {
  // 400 MiB through one deflated entry, fed from one reused buffer into a writer that counts
  // the bytes but keeps none. The process's peak resident size must not move.
  auto peak = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  Bytes block = textbytes(1048576, 77);
  zs_archive *a = zs_init(-1, nullptr);
  writehook.discard = 1 << 30;
  zs_entry *e = zs_entrybegin(a, "big", 0, 8, nullptr);
  for (int i = 0; i < 8; i++) zs_entrydata(a, e, block.data(), 1048576, 0, nullptr);
  long before = peak();
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(zs_entrydata(a, e, block.data(), 1048576, i == 399, nullptr), e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  long after = peak();
  EXPECT_EQ(e->uncompressedsize, 408u * 1048576);
  EXPECT_LT(after - before, 1024) << "peak grew by " << after - before << " kB";
  zs_free(a);
}

}  // namespace
