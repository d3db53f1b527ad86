// Streamed entries: local header, data in many calls, data descriptor.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// What unzip -t and Python's zipfile make of a finished archive: both must accept it, and
// Python's listing ("name crc" per entry, from the data it extracted) is returned.
std::string readersee(const MemFile &f) {
  std::string dir = tempdir();
  f.save(dir + "/a.zip");
  RunResult t = run("unzip -tqq " + dir + "/a.zip 2>&1");
  EXPECT_EQ(t.status, 0) << t.out;
  RunResult r = run(
      "python3 -c 'import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, zlib.crc32(z.read(i)))' " +
      dir + "/a.zip 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  run("rm -rf " + dir);
  return r.out;
}

std::string listing(const char *name, const Bytes &data) {
  return std::string(name) + " " +
         std::to_string(crc32(0, data.data(), static_cast<uInt>(data.size()))) + "\n";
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
      SCOPED_TRACE(testing::Message()
                   << (final ? "final" : "no final") << (random ? " random" : " text"));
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
  // A call one byte longer than two pieces compresses three. Noise makes each piece produce
  // output at once, so each piece's output goes out in its own write.
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "p", 0, 8, nullptr);
  Bytes noise = randombytes(2 * 209715 + 1, 5);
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
  // ZIPWRITER_TEST_SEED reruns a failed draw.
  const char *fixed = std::getenv("ZIPWRITER_TEST_SEED");
  uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                                   : std::random_device()();
  std::printf("SeededSplitsEqualWholeWrite: ZIPWRITER_TEST_SEED=%u\n", seed);
  SCOPED_TRACE(testing::Message() << "ZIPWRITER_TEST_SEED=" << seed);
  std::mt19937 gen(seed);
  Bytes payload = textbytes(3 * 1048576 + 999, seed);
  for (int method : {0, 8}) {
    MemFile whole, split;
    zs_archive *a = zs_init(whole.fd(), nullptr);
    ASSERT_NE(zs_writeentry(a, payload.data(), static_cast<int64_t>(payload.size()), "x", 0, method,
                            nullptr),
              nullptr);
    zs_archive *b = zs_init(split.fd(), nullptr);
    zs_entry *e = zs_entrybegin(b, "x", 0, method, nullptr);
    size_t done = 0;
    while (done < payload.size()) {
      size_t n = std::min<size_t>(payload.size() - done, gen() % 400000);
      int last = done + n == payload.size();
      ASSERT_EQ(zs_entrydata(b, e, payload.data() + done, static_cast<int64_t>(n), last, nullptr),
                e);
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
  struct {
    const char *what;
    const char *name;
    int method;
    int failat, shortat;
    std::string msg;
    int64_t ws;
  } cases[] = {
      {"null name", nullptr, 0, -1, -1, "", 0},
      {"method 3", "m", 3, -1, -1, "Unrecognized compression method: 3\n", 0},
      {"header fails, stored", "h", 0, 0, -1,
       std::string("Error writing ZIP local header: ") + strerror(EPIPE) + "\n", -1},
      {"header fails, deflated", "h", 8, 0, -1,
       std::string("Error writing ZIP local header: ") + strerror(EPIPE) + "\n", -1},
      {"header part, then fails", "h", 8, 1, 0,
       std::string("Error writing ZIP local header: ") + strerror(EPIPE) + "\n", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    writehook.failat = c.failat;
    writehook.failerrno = EPIPE;
    writehook.shortat = c.shortat;
    writehook.shortlength = 4;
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
    // A host whose size_t is 32 bits wide cannot hold that much in memory, and says so first.
    std::string toolarge =
        sizeof(size_t) < 8
            ? "zs_entrydata(r): 9223372036854775804 bytes cannot be held in memory on this host\n"
            : "zs_entrydata(r): Individual entries cannot exceed 9223372036854775807 bytes\n";
    EXPECT_EQ(err.text(),
              "zs_entrydata(r): Data pointer is null\n"
              "zs_entrydata(r): Negative data size -4\n" +
                  toolarge);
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

// An entry that already holds all but 10 bytes of the limit, INT64_MAX, stored or deflated: a
// piece of 11 is refused before any of it goes out, and the entry still takes the 10 that
// reach the limit exactly.
TEST_F(StreamTest, SizeLimitIsExact) {
  for (int method : {0, 8}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybegin(a, "s", 0, method, nullptr);
    e->uncompressedsize = 9223372036854775807ull - 10;
    if (method == 0) e->compressedsize = e->uncompressedsize;
    uint8_t data[11] = {0};
    size_t before = f.bytes().size();
    resetwritehook();
    StderrCapture err;
    EXPECT_EQ(zs_entrydata(a, e, data, 11, 0, nullptr), nullptr);
    EXPECT_EQ(writehook.calls, 0) << "nothing of a refused piece goes out";
    EXPECT_EQ(f.bytes().size(), before);
    EXPECT_EQ(e->uncompressedsize, 9223372036854775807ull - 10);
    EXPECT_EQ(e->crc, 0u);
    EXPECT_EQ(zs_entrydata(a, e, data, 10, 0, nullptr), e);
    EXPECT_EQ(e->uncompressedsize, 9223372036854775807ull);
    EXPECT_EQ(zs_entrydata(a, e, data, 1, 0, nullptr), nullptr);
    EXPECT_EQ(zs_entrydata(a, e, data, 0, 0, nullptr), e);
    EXPECT_EQ(err.text(),
              "zs_entrydata(s): Individual entries cannot exceed 9223372036854775807 bytes\n"
              "zs_entrydata(s): Individual entries cannot exceed 9223372036854775807 bytes\n");
    zs_free(a);
  }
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
    EXPECT_EQ(err.text(),
              "zs_deflatedata: Error with deflate(): -5\nzs_entrydata: Error deflating data\n");
  }
  EXPECT_EQ(f.bytes().size(), before);
  // Nothing reached the descriptor: the entry is as it was, and ends correct.
  EXPECT_EQ(e->uncompressedsize, 500u);
  EXPECT_EQ(e->crc, crc32(0, text.data(), 500));
  EXPECT_EQ(e->broken, 0);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(readersee(f), "done " + std::to_string(crc32(0, text.data(), 500)) + "\n");
  zs_free(a);
}

// A failed write inside a streamed entry, between a whole entry before it and one after it.
// The finished archive must be read by unzip -t and Python with exactly the entries that were
// written whole: the failed one only when nothing of the failed call went out.
TEST_F(StreamTest, DataAndDescriptorWriteFailures) {
  struct Case {
    const char *what;
    int method;
    bool end;       // the failure is in zs_entryend, not in a data call
    int failat;     // write(2) call, counted from the failing call, that returns -1 (EIO)
    int partialat;  // write(2) call that takes 7 bytes first, or -1
    bool broken;    // the data call leaves the entry broken
    const char *message;
  };
  const Case cases[] = {
      {"stored data fails before any byte", 0, false, 0, -1, false,
       "Error writing ZIP entry data (%d): %s\n"},
      {"stored data: 7 bytes, then fails", 0, false, 1, 0, true,
       "Error writing ZIP entry data (%d): %s\n"},
      {"deflated data fails after deflate took it in", 8, false, 0, -1, true,
       "Error writing ZIP entry data (%d): %s\n"},
      {"deflated finish output fails", 8, true, 0, -1, false,
       "Error writing ZIP entry data (%d): %s\n"},
      {"descriptor fails", 0, true, 0, -1, false,
       "Error writing streaming ZIP data description: %s\n"},
      {"descriptor: 7 bytes, then fails", 8, true, 2, 1, false,
       "Error writing streaming ZIP data description: %s\n"},
  };
  Bytes noise = randombytes(300000, 8);
  Bytes first = textbytes(700, 9), last = textbytes(900, 10);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_NE(zs_writeentry(a, first.data(), 700, "first", 0, 8, nullptr), nullptr);
    zs_entry *e = zs_entrybegin(a, "w", 0, c.method, nullptr);
    Bytes fed;
    if (c.end) {
      // Deflated: leave output pending in the stream so that the end call has some to write.
      int64_t n = c.method == 8 ? 1000 : 300000;
      ASSERT_EQ(zs_entrydata(a, e, noise.data(), n, 0, nullptr), e);
      fed.assign(noise.begin(), noise.begin() + n);
    }
    uint32_t crc = e->crc;
    uint64_t written = a->writtenbytes;
    resetwritehook();
    writehook.failat = c.failat;
    writehook.failerrno = EIO;
    writehook.shortat = c.partialat;
    writehook.shortlength = 7;
    errno = 0;
    int64_t ws = 0;
    std::string text;
    {
      StderrCapture err;
      zs_entry *r = c.end ? zs_entryend(a, e, &ws)
                          : zs_entrydata(a, e, noise.data(), 300000, 1, &ws);
      EXPECT_EQ(r, nullptr);
      text = err.text();
    }
    char want[300];
    if (strstr(c.message, "(%d)") != nullptr)
      snprintf(want, sizeof want, c.message, f.fd(), strerror(EIO));
    else
      snprintf(want, sizeof want, c.message, strerror(EIO));
    EXPECT_EQ(text, want);
    EXPECT_EQ(ws, -1);
    EXPECT_EQ(a->writtenbytes, f.bytes().size()) << "every byte that went out is counted";
    resetwritehook();
    if (c.end) {
      EXPECT_EQ(a->entrycount, 1) << "a failed end call takes the entry out";
    } else {
      EXPECT_EQ(a->entrycount, 2);
      EXPECT_EQ(e->broken, c.broken ? 1 : 0);
      if (!c.broken) {
        // Nothing went out: the entry is as before and can go on.
        EXPECT_EQ(e->crc, crc);
        EXPECT_EQ(e->uncompressedsize, 0u);
        EXPECT_EQ(a->writtenbytes, written);
        ASSERT_EQ(zs_entrydata(a, e, noise.data(), 300000, 1, nullptr), e);
        ASSERT_EQ(zs_entryend(a, e, nullptr), e);
        fed = noise;
      } else {
        StderrCapture err;
        EXPECT_EQ(zs_entrydata(a, e, noise.data(), 10, 0, nullptr), nullptr);
        size_t before = f.bytes().size();
        EXPECT_EQ(zs_entryend(a, e, nullptr), nullptr);
        EXPECT_EQ(f.bytes().size(), before) << "a broken entry's end writes nothing";
        EXPECT_EQ(err.text(),
                  "zs_entrydata(w): Entry is broken by an earlier failed call\n"
                  "zs_entryend(w): Entry left out of the archive after a failed data call\n");
        EXPECT_EQ(a->entrycount, 1);
      }
    }
    EXPECT_EQ(a->lastentry->next, nullptr);
    ASSERT_NE(zs_writeentry(a, last.data(), 900, "last", 0, 8, nullptr), nullptr);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    std::string want2 = listing("first", first);
    if (!c.end && !c.broken) want2 += listing("w", fed);
    want2 += listing("last", last);
    EXPECT_EQ(readersee(f), want2);
    zs_free(a);  // and its stream is released with it
  }
}

TEST_F(StreamTest, BrokenDeflatedEntryReleasesItsStream) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "b", 0, 8, nullptr);
  Bytes noise = randombytes(300000, 11);
  resetwritehook();
  writehook.failat = 0;
  writehook.failerrno = EIO;
  StderrCapture err;
  EXPECT_EQ(zs_entrydata(a, e, noise.data(), 300000, 1, nullptr), nullptr);
  EXPECT_EQ(e->broken, 1);
  resetwritehook();
  deflateendcalls = 0;
  EXPECT_EQ(zs_entryend(a, e, nullptr), nullptr);
  EXPECT_EQ(deflateendcalls, 1);
  EXPECT_EQ(a->entrycount, 0);
  EXPECT_EQ(a->firstentry, nullptr);
  EXPECT_EQ(a->lastentry, nullptr);
  EXPECT_EQ(writehook.calls, 0);
  zs_free(a);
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
