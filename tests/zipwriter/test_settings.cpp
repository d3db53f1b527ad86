// The archive's settings: the deflate level against zlib's own output at that level, entries
// stored where deflate does not shrink them, the archive comment in the end record, and the
// start offset in every offset field, each with its refusals and in the length calls.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SettingsTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

// zlib's raw deflate of `data` at `level`, in one call: what a ZIP entry at that level holds.
Bytes zlibdeflate(const Bytes &data, int level) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The data of the entry whose local header starts at `offset`, `size` bytes after it.
Bytes entrydata(const Bytes &archive, size_t offset, size_t size) {
  size_t data = offset + 30 + le16(archive, offset + 26) + le16(archive, offset + 28);
  return Bytes(archive.begin() + static_cast<long>(data),
               archive.begin() + static_cast<long>(data + size));
}

// A whole and a streamed deflated entry written after `setup`; returns the data of each.
std::pair<Bytes, Bytes> deflatedentries(const Bytes &data,
                                        const std::function<void(zs_archive *)> &setup) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  setup(a);
  zs_entry *w = zs_writeentry(a, data.data(), static_cast<int64_t>(data.size()), "w", 0, 8,
                              nullptr);
  EXPECT_NE(w, nullptr);
  size_t wsize = w->compressedsize;
  uint64_t soffset = a->writtenbytes;
  zs_entry *s = zs_entrybegin(a, "s", 0, 8, nullptr);
  // Pieces that are not the driver's own, the last one without the final flag.
  for (size_t done = 0; done < data.size(); done += 300001) {
    size_t n = std::min<size_t>(300001, data.size() - done);
    EXPECT_EQ(zs_entrydata(a, s, data.data() + done, static_cast<int64_t>(n), 0, nullptr), s);
  }
  EXPECT_EQ(zs_entryend(a, s, nullptr), s);
  size_t ssize = s->compressedsize;
  zs_free(a);
  Bytes b = f.bytes();
  return {entrydata(b, 0, wsize), entrydata(b, soffset, ssize)};
}

TEST_F(SettingsTest, LevelGivesZlibsBytesAtThatLevel) {
  const Bytes data = textbytes(700000, 3);
  struct Case {
    const char *what;
    std::function<void(zs_archive *)> setup;
    int zliblevel;
  } cases[] = {
      {"no call: zlib's default", [](zs_archive *) {}, Z_DEFAULT_COMPRESSION},
      {"-1", [](zs_archive *a) { EXPECT_EQ(zs_setlevel(a, -1), 0); }, Z_DEFAULT_COMPRESSION},
      {"1", [](zs_archive *a) { EXPECT_EQ(zs_setlevel(a, 1), 0); }, 1},
      {"9", [](zs_archive *a) { EXPECT_EQ(zs_setlevel(a, 9), 0); }, 9},
      {"9, then a refused 0 keeps it",
       [](zs_archive *a) {
         EXPECT_EQ(zs_setlevel(a, 9), 0);
         StderrCapture err;
         EXPECT_EQ(zs_setlevel(a, 0), -1);
       },
       9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes want = zlibdeflate(data, c.zliblevel);
    auto [whole, streamed] = deflatedentries(data, c.setup);
    EXPECT_TRUE(whole == want);
    EXPECT_TRUE(streamed == want);
    EXPECT_EQ(rawinflate(whole.data(), whole.size()), data);
  }
  // The levels differ on this data, so an ignored level cannot pass.
  EXPECT_NE(zlibdeflate(data, 1), zlibdeflate(data, 9));
  EXPECT_NE(zlibdeflate(data, 1), zlibdeflate(data, Z_DEFAULT_COMPRESSION));
}

// A streamed entry keeps the level it was begun with; the next entry takes the new one.
TEST_F(SettingsTest, LevelAppliesToEntriesBegunAfterIt) {
  const Bytes data = textbytes(200000, 4);
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_EQ(zs_setlevel(a, 1), 0);
  zs_entry *s = zs_entrybegin(a, "s", 0, 8, nullptr);
  ASSERT_EQ(zs_entrydata(a, s, data.data(), 100000, 0, nullptr), s);
  ASSERT_EQ(zs_setlevel(a, 9), 0);
  ASSERT_EQ(zs_entrydata(a, s, data.data() + 100000, 100000, 1, nullptr), s);
  ASSERT_EQ(zs_entryend(a, s, nullptr), s);
  size_t ssize = s->compressedsize;
  uint64_t woffset = a->writtenbytes;
  zs_entry *w = zs_writeentry(a, data.data(), 200000, "w", 0, 8, nullptr);
  ASSERT_NE(w, nullptr);
  size_t wsize = w->compressedsize;
  zs_free(a);
  Bytes b = f.bytes();
  EXPECT_TRUE(entrydata(b, 0, ssize) == zlibdeflate(data, 1));
  EXPECT_TRUE(entrydata(b, woffset, wsize) == zlibdeflate(data, 9));
}

TEST_F(SettingsTest, LevelRefusals) {
  zs_archive *a = zs_init(-1, nullptr);
  StderrCapture err;
  for (int level : {0, 10, -2, 100}) EXPECT_EQ(zs_setlevel(a, level), -1);
  EXPECT_EQ(zs_setlevel(nullptr, 5), -1);
  EXPECT_EQ(a->level, Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(err.text(),
            "zs_setlevel: Level 0 is not 1 to 9, or -1 for zlib's default\n"
            "zs_setlevel: Level 10 is not 1 to 9, or -1 for zlib's default\n"
            "zs_setlevel: Level -2 is not 1 to 9, or -1 for zlib's default\n"
            "zs_setlevel: Level 100 is not 1 to 9, or -1 for zlib's default\n");
  zs_free(a);
}

// ZS_ENTRIES_STOREFALLBACK: a whole entry given method 8 whose deflated data would not be
// smaller is written stored, headers and data alike; what deflate shrinks stays deflated, and
// streamed entries keep their method. Without the flag every one stays deflated.
TEST_F(SettingsTest, StoreFallbackStoresWhatDeflateDoesNotShrink) {
  struct Case {
    const char *what;
    Bytes data;
    bool stored;  // with the flag
  } cases[] = {{"noise", randombytes(10000, 8), true},
               {"three bytes", Bytes{'a', 'b', 'c'}, true},
               {"nothing", Bytes{}, true},
               {"text", textbytes(100000, 9), false}};
  for (bool fallback : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (fallback ? ", with the flag" : ""));
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      ASSERT_EQ(zs_setentries(a, fallback ? ZS_ENTRIES_STOREFALLBACK : 0), 0);
      static const uint8_t none = 0;
      const uint8_t *p = c.data.empty() ? &none : c.data.data();
      int64_t n = static_cast<int64_t>(c.data.size());
      zs_entry *e = zs_writeentry(a, p, n, "w", 0, 8, nullptr);
      ASSERT_NE(e, nullptr);
      bool stored = fallback && c.stored;
      EXPECT_EQ(e->method, stored ? 0 : 8);
      size_t csize = e->compressedsize;
      EXPECT_EQ(csize == c.data.size(), stored);
      zs_entry *s = zs_entrybegin(a, "s", 0, 8, nullptr);
      ASSERT_EQ(zs_entrydata(a, s, p, n, 1, nullptr), s);
      ASSERT_EQ(zs_entryend(a, s, nullptr), s);
      EXPECT_EQ(s->method, 8) << "a streamed entry keeps its method";
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      Bytes b = f.bytes();
      EXPECT_EQ(le16(b, 8), stored ? 0 : 8) << "local header's method";
      EXPECT_EQ(le32(b, 18), csize) << "compressed size";
      EXPECT_EQ(le32(b, 22), c.data.size()) << "uncompressed size";
      Bytes data = entrydata(b, 0, csize);
      EXPECT_TRUE((stored ? data : rawinflate(data.data(), data.size())) == c.data);
      size_t cd = static_cast<size_t>(a->centraldiroffset);
      EXPECT_EQ(le16(b, cd + 10), stored ? 0 : 8) << "central header's method";
      zs_free(a);
    }
  }
}

// The archive of one stored entry "a" holding "xyz", written after `setup`, and what the
// length call predicted for it with the same settings.
struct Written {
  Bytes bytes;
  int64_t predicted;
};
Written oneentry(const std::function<void(zs_archive *)> &setup) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  setup(a);
  zs_entryplan plan = {"a", 0, 3, 3, 0, 0, 0};
  int64_t predicted = zs_archivelength(a, &plan, 1);
  EXPECT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("xyz"), 3, "a", 0, 0, nullptr),
            nullptr);
  EXPECT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  return {f.bytes(), predicted};
}

TEST_F(SettingsTest, CommentEndsTheEndRecord) {
  std::string longest(65535, 'c');
  longest[0] = 'P';
  longest[1] = 'K';
  longest[2] = 5;  // the signature's first three bytes, not all four
  longest[65534] = 'P';
  std::string nearmiss(0x4B50, 'c');  // its length field and first bytes: 50 4B 05 07
  nearmiss.replace(0, 2, "\x05\x07");
  struct Case {
    const char *what;
    std::string comment;
  } cases[] = {{"none", ""},
               {"one byte", "x"},
               {"UTF-8 text", "s\xC3\xA9isme 2011"},
               {"65,535 bytes", longest},
               {"19,280 bytes, one byte off the signature", nearmiss}};
  const size_t end = 31 + 3 + 47;  // the end record follows the entry and its central header
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Written w = oneentry([&](zs_archive *a) {
      ASSERT_EQ(zs_setcomment(a, "an earlier comment", 18), 0);  // replaced by the next
      ASSERT_EQ(zs_setcomment(a, c.comment.data(), static_cast<int64_t>(c.comment.size())), 0);
    });
    ASSERT_EQ(w.bytes.size(), end + 22 + c.comment.size());
    EXPECT_EQ(w.predicted, static_cast<int64_t>(w.bytes.size()));
    EXPECT_EQ(le32(w.bytes, end), 0x06054B50u);
    EXPECT_EQ(le16(w.bytes, end + 20), c.comment.size());  // .ZIP file comment length
    EXPECT_EQ(std::string(w.bytes.begin() + end + 22, w.bytes.end()), c.comment);
  }
  // A comment of 0 bytes, NULL or not, removes it; so does a reset.
  for (const char *none : {static_cast<const char *>(nullptr), "ignored"}) {
    Written w = oneentry([&](zs_archive *a) {
      ASSERT_EQ(zs_setcomment(a, "x", 1), 0);
      ASSERT_EQ(zs_setcomment(a, none, 0), 0);
    });
    EXPECT_EQ(w.bytes.size(), end + 22);
  }
  Written reset = oneentry([](zs_archive *a) {
    ASSERT_EQ(zs_setcomment(a, "x", 1), 0);
    zs_init(a->fd, a);
  });
  EXPECT_EQ(reset.bytes.size(), end + 22);
}

TEST_F(SettingsTest, CommentRefusals) {
  std::string signature = std::string("before ") + "PK\x05\x06" + " after";
  std::string toolong(65536, 'c');
  // The comment's length field comes right before it: 0x4B50 bytes beginning 05 06, or 0x50xx
  // bytes beginning 4B 05 06, put the signature across the two, after the real record.
  std::string across2(0x4B50, 'c');
  across2.replace(0, 2, "\x05\x06");
  std::string across1(0x5007, 'c');
  across1.replace(0, 3, "K\x05\x06");
  const char *acrossmessage =
      "zs_setcomment: The comment's length field and first bytes would "
      "form the signature of the end of central directory record "
      "(50 4B 05 06)";
  struct Case {
    const char *comment;
    int64_t length;
    const char *message;
  } cases[] = {
      {toolong.data(), 65536, "zs_setcomment: A comment of 65536 bytes is longer than 65535"},
      {"x", -1, "zs_setcomment: Negative comment length -1"},
      {nullptr, 5, "zs_setcomment: No comment for 5 bytes"},
      {signature.data(), static_cast<int64_t>(signature.size()),
       "zs_setcomment: The comment holds the signature of the end of central directory record "
       "(50 4B 05 06)"},
      {signature.data() + 7, 4,
       "zs_setcomment: The comment holds the signature of the end of central directory record "
       "(50 4B 05 06)"},
      {across2.data(), static_cast<int64_t>(across2.size()), acrossmessage},
      {across1.data(), static_cast<int64_t>(across1.size()), acrossmessage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Written w = oneentry([&](zs_archive *a) {
      ASSERT_EQ(zs_setcomment(a, "kept", 4), 0);
      StderrCapture err;
      EXPECT_EQ(zs_setcomment(a, c.comment, c.length), -1);
      EXPECT_EQ(err.text(), std::string(c.message) + "\n");
    });
    EXPECT_EQ(std::string(w.bytes.end() - 4, w.bytes.end()), "kept") << "the comment stays";
  }
  EXPECT_EQ(zs_setcomment(nullptr, "x", 1), -1);
}

// A mixed archive (whole, streamed and ZIP64-flagged entries, a comment) written with the start
// offset at `start`, or with the writer's own count moved on by `start` instead: what a
// caller who had written `start` bytes through the library would get, every offset counting
// them. `predicted` receives the length call's answer.
Bytes shifted(uint64_t start, bool bystartoffset, int64_t *predicted = nullptr) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  if (bystartoffset)
    EXPECT_EQ(zs_setstartoffset(a, static_cast<int64_t>(start)), 0);
  else
    a->writtenbytes = start;
  EXPECT_EQ(zs_setcomment(a, "stub ahead", 10), 0);
  zs_entryplan plans[] = {{"whole", 0, 100, 100, 0, 0, 0},
                          {"streamed", 0, 200, 200, 0, 1, 0},
                          {"zip64", 0, 10, 10, 0, 1, ZS_ENTRY_ZIP64}};
  if (predicted != nullptr) *predicted = zs_archivelength(a, plans, 3);
  Bytes data = randombytes(200, 5);
  EXPECT_NE(zs_writeentry(a, data.data(), 100, "whole", 0, 0, nullptr), nullptr);
  zs_entry *s = zs_entrybegin(a, "streamed", 0, 0, nullptr);
  EXPECT_EQ(zs_entrydata(a, s, data.data(), 200, 0, nullptr), s);
  EXPECT_EQ(zs_entryend(a, s, nullptr), s);
  s = zs_entrybeginx(a, "zip64", 0, 0, ZS_ENTRY_ZIP64, nullptr);
  EXPECT_EQ(zs_entrydata(a, s, data.data(), 10, 0, nullptr), s);
  EXPECT_EQ(zs_entryend(a, s, nullptr), s);
  uint64_t cdstart = a->writtenbytes - (bystartoffset ? 0 : start);
  EXPECT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(a->centraldiroffset, static_cast<int64_t>(start + cdstart));
  uint64_t own = bystartoffset ? a->writtenbytes : a->writtenbytes - start;
  EXPECT_EQ(own, f.bytes().size()) << "the library's bytes alone";
  zs_free(a);
  return f.bytes();
}

// The start offset gives the bytes of an archive whose first byte lies that far into the
// output, ZIP64 forms included where the shifted offsets reach 0xFFFFFFFF: the local header
// of the last entry, the central directory, then everything.
TEST_F(SettingsTest, StartOffsetCountsInEveryOffset) {
  for (uint64_t start : {UINT64_C(0), UINT64_C(1000), UINT64_C(0xFFFFFFFF) - 300,
                         UINT64_C(0xFFFFFFFF) - 200, UINT64_C(0xFFFFFFFF), UINT64_C(1) << 40}) {
    SCOPED_TRACE(start);
    int64_t predicted = 0;
    Bytes got = shifted(start, true, &predicted);
    EXPECT_TRUE(got == shifted(start, false));
    EXPECT_EQ(predicted, static_cast<int64_t>(got.size()));
    // The end record's offset of the central directory, or all ones and the ZIP64 records.
    size_t end = got.size() - 22 - 10;
    ASSERT_EQ(le32(got, end), 0x06054B50u);
    uint64_t cdoffset = le32(got, end + 16);
    bool zip64 = cdoffset == 0xFFFFFFFFu;
    if (zip64) cdoffset = le64(got, end - 20 - 56 + 48);
    size_t cd = got.size() - 10 - 22 - (zip64 ? 76 : 0) - le32(got, end + 12);
    EXPECT_EQ(cdoffset, start + cd);
    // The first central header points at the first local header, at `start` itself.
    ASSERT_EQ(le32(got, cd), 0x02014B50u);
    uint32_t first = le32(got, cd + 42);
    EXPECT_EQ(first, start < 0xFFFFFFFFu ? start : 0xFFFFFFFFu) << "all ones: in the ZIP64 field";
  }
}

TEST_F(SettingsTest, StartOffsetRefusals) {
  StderrCapture err;
  zs_archive *a = zs_init(-1, nullptr);
  EXPECT_EQ(zs_setstartoffset(a, -1), -1);
  EXPECT_EQ(zs_setstartoffset(nullptr, 1), -1);
  ASSERT_EQ(zs_setstartoffset(a, 5), 0);
  ASSERT_EQ(zs_setstartoffset(a, 7), 0);  // before the first byte, a later call replaces it
  EXPECT_EQ(a->startoffset, 7u);
  ASSERT_EQ(zs_finish(a, nullptr), -1);  // the descriptor -1 fails, but nothing went out
  EXPECT_EQ(zs_setstartoffset(a, 8), 0);
  MemFile f;
  zs_init(f.fd(), a);
  EXPECT_EQ(a->startoffset, 0u) << "a reset takes it back";
  ASSERT_NE(zs_writeentry(a, nullptr, 0, "e", 0, 0, nullptr), nullptr);
  EXPECT_EQ(zs_setstartoffset(a, 9), -1);
  zs_init(f.fd(), a);
  ASSERT_EQ(zs_finish(a, nullptr), 0);  // the end record of an empty archive is a first byte too
  EXPECT_EQ(zs_setstartoffset(a, 10), -1);
  EXPECT_EQ(a->startoffset, 0u);
  zs_free(a);
  EXPECT_EQ(err.text(),
            "zs_setstartoffset: Negative offset -1\n"
            "Error writing end of central directory record: Bad file descriptor\n"
            "zs_setstartoffset: The archive has begun\n"
            "zs_setstartoffset: The archive has begun\n");
}

}  // namespace
