// Byte layout of every record, the ZIP64 choices at their boundaries, and completion.
#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct RecordsTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes u32(uint32_t v) {
  return cat({u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16))});
}
Bytes u64(uint64_t v) {
  return cat({u32(static_cast<uint32_t>(v)), u32(static_cast<uint32_t>(v >> 32))});
}
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A record's expected bytes as (field, bytes) pairs in their order, so that a mismatch names
// the field (APPNOTE 4.3.7 local header, 4.3.9 data descriptor, 4.3.12 central directory
// header, 4.3.16 end record, 4.5 extra fields).
struct Field {
  std::string name;
  Bytes bytes;
};
using Record = std::vector<Field>;

// `fields` with the record's name before each field's: "local header: crc".
Record in(const std::string &record, Record fields) {
  for (auto &f : fields) f.name = record + ": " + f.name;
  return fields;
}

// Records one after another.
Record operator+(Record a, const Record &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes flat(const Record &record) {
  Bytes out;
  for (const auto &f : record) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  return out;
}

// Bytes as hex pairs, "50 4b 03 04".
std::string hex(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Whether the bytes of `got` from `at` are `want`'s, naming each field that differs with its
// offset; `whole`: and nothing follows them.
::testing::AssertionResult holds(const Bytes &got, size_t at, const Record &want,
                                 bool whole = false) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  bool differs = false;
  size_t offset = at;
  for (const auto &f : want) {
    Bytes part;
    if (offset < got.size())
      part.assign(got.begin() + static_cast<ptrdiff_t>(offset),
                  got.begin() +
                      static_cast<ptrdiff_t>(std::min(got.size(), offset + f.bytes.size())));
    if (part != f.bytes) {
      if (!differs) result = ::testing::AssertionFailure();
      differs = true;
      result << f.name << " at " << offset << ": " << hex(part) << ", expected " << hex(f.bytes)
             << "\n";
    }
    offset += f.bytes.size();
  }
  if (whole && got.size() != offset) {
    if (!differs) result = ::testing::AssertionFailure();
    differs = true;
    result << got.size() << " bytes, expected " << offset << "\n";
  }
  return result;
}

// Every builder against its record's fixed length in format.h: with no name and no extra
// field it packs exactly ZS_*_LEN bytes, and each name byte and extra field adds its own.
TEST_F(RecordsTest, BuildersMatchTheFixedLengths) {
  zs_archive *a = zs_init(-1, nullptr);
  zs_entry *plain = zs_registerentry(a, "", 0);
  ASSERT_NE(plain, nullptr);
  zs_entry *full = zs_registerentry(a, "abc", 0);  // a name, both ZIP64 fields, the time
  ASSERT_NE(full, nullptr);
  full->localheaderoffset = 0x100000000ull;
  full->extendedtime = 1;
  full->ntfstime = 1;
  zs_setwholesizes(full, 0x100000000ull, 0x100000000ull);
  const int32_t zip64sizes = ZS_ZIP64EXTRA_HEADLEN + 16;
  struct {
    const char *record;
    int32_t built;
    int32_t expected;
  } cases[] = {
      // local header, name, ZIP64 sizes, extended timestamp, NTFS times
      {"local header", zs_buildlocalheader(a, plain), ZS_LOCALHEADER_LEN},
      {"data descriptor", zs_builddatadescriptor(a, plain), ZS_DATADESCRIPTOR_LEN},
      {"central header", zs_buildcentralheader(a, plain), ZS_CENTRALHEADER_LEN},
      {"ZIP64 end record", zs_buildzip64endrecord(a, 1, 2, 3), ZS_ZIP64ENDRECORD_LEN},
      {"ZIP64 locator", zs_buildzip64locator(a, 4), ZS_ZIP64LOCATOR_LEN},
      {"end record", zs_buildendrecord(a, 1, 2, 3), ZS_ENDRECORD_LEN},
      {"local header, name, ZIP64 sizes, time", zs_buildlocalheader(a, full),
       ZS_LOCALHEADER_LEN + 3 + zip64sizes + ZS_EXTTIME_LEN + ZS_NTFS_LEN},
      {"ZIP64 data descriptor", zs_builddatadescriptor(a, full), ZS_ZIP64DATADESCRIPTOR_LEN},
      {"central header, name, ZIP64 sizes and offset, time", zs_buildcentralheader(a, full),
       ZS_CENTRALHEADER_LEN + 3 + zip64sizes + 8 + ZS_EXTTIME_LEN + ZS_NTFS_LEN},
  };
  for (const auto &c : cases) EXPECT_EQ(c.built, c.expected) << c.record;
  zs_free(a);
}

TEST_F(RecordsTest, EmptyArchiveIsTheEndRecordAlone) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  int64_t ws = 99;
  EXPECT_EQ(zs_finish(a, &ws), 0);
  EXPECT_EQ(ws, 0);
  Record want = in("end record", {{"signature", u32(0x06054B50)},
                                  {"disk", u16(0)},
                                  {"directory's disk", u16(0)},
                                  {"entries on the disk", u16(0)},
                                  {"entries", u16(0)},
                                  {"directory size", u32(0)},
                                  {"directory offset", u32(0)},
                                  {"comment length", u16(0)}});
  EXPECT_TRUE(holds(f.bytes(), 0, want, true));
  EXPECT_EQ(writehook.calls, 1);
  zs_free(a);
}

TEST_F(RecordsTest, OneStoredEntryByteForByte) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_NE(zs_writeentry(a, abc, 3, "n", 946684800, 0, nullptr), nullptr);
  EXPECT_EQ(a->writtenbytes, 34u);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  const uint32_t crc = 0x352441C2;  // CRC-32 of "abc"
  Record want =
      // at 0
      in("local header", {{"signature", u32(0x04034B50)},
                          {"version needed", u16(20)},
                          {"flags", u16(0)},
                          {"method", u16(0)},
                          {"time", u16(0x0000)},
                          {"date", u16(0x2821)},
                          {"crc", u32(crc)},
                          {"compressed size", u32(3)},
                          {"uncompressed size", u32(3)},
                          {"name length", u16(1)},
                          {"extra length", u16(0)},
                          {"name", str("n")}}) +
      // at 31
      Record{{"data", str("abc")}} +
      // at 34
      in("central header", {{"signature", u32(0x02014B50)},
                            {"version made by", u16(0)},
                            {"version needed", u16(20)},
                            {"flags", u16(0)},
                            {"method", u16(0)},
                            {"time", u16(0x0000)},
                            {"date", u16(0x2821)},
                            {"crc", u32(crc)},
                            {"compressed size", u32(3)},
                            {"uncompressed size", u32(3)},
                            {"name length", u16(1)},
                            {"extra length", u16(0)},
                            {"comment length", u16(0)},
                            {"disk", u16(0)},
                            {"internal attributes", u16(0)},
                            {"external attributes", u32(0)},
                            {"local header offset", u32(0)},
                            {"name", str("n")}}) +
      // at 81
      in("end record", {{"signature", u32(0x06054B50)},
                        {"disk", u16(0)},
                        {"directory's disk", u16(0)},
                        {"entries on the disk", u16(1)},
                        {"entries", u16(1)},
                        {"directory size", u32(47)},
                        {"directory offset", u32(34)},
                        {"comment length", u16(0)}});
  EXPECT_EQ(flat(want).size(), 103u);
  EXPECT_TRUE(holds(f.bytes(), 0, want, true));
  zs_free(a);
}

TEST_F(RecordsTest, StreamedEntryRecords) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  a->writtenbytes = 1000;  // offsets count from the writer's own count
  zs_entry *e = zs_entrybegin(a, "s.txt", 946684800, 8, nullptr);
  ASSERT_NE(e, nullptr);
  Bytes data = textbytes(5000, 7);
  ASSERT_NE(zs_entrydata(a, e, data.data(), 5000, 1, nullptr), nullptr);
  ASSERT_NE(zs_entryend(a, e, nullptr), nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  Bytes b = f.bytes();
  Record lfh = in("local header", {{"signature", u32(0x04034B50)},
                                   {"version needed", u16(20)},
                                   {"flags", u16(8)},
                                   {"method", u16(8)},
                                   {"time", u16(0)},
                                   {"date", u16(0x2821)},
                                   {"crc", u32(0)},
                                   {"compressed size", u32(0)},
                                   {"uncompressed size", u32(0)},
                                   {"name length", u16(5)},
                                   {"extra length", u16(0)},
                                   {"name", str("s.txt")}});
  EXPECT_EQ(flat(lfh).size(), 35u);
  EXPECT_TRUE(holds(b, 0, lfh));
  size_t csize = e->compressedsize;
  EXPECT_EQ(rawinflate(b.data() + 35, csize), data);
  Record dd = in("data descriptor", {{"signature", u32(0x08074B50)},
                                     {"crc", u32(e->crc)},
                                     {"compressed size", u32(static_cast<uint32_t>(csize))},
                                     {"uncompressed size", u32(5000)}});
  EXPECT_EQ(flat(dd).size(), 16u);
  EXPECT_TRUE(holds(b, 35 + csize, dd));
  EXPECT_EQ(e->crc, crc32(0, data.data(), 5000));
  Record cdh = in("central header", {{"signature", u32(0x02014B50)},
                                     {"version made by", u16(0)},
                                     {"version needed", u16(20)},
                                     {"flags", u16(8)},
                                     {"method", u16(8)},
                                     {"time", u16(0)},
                                     {"date", u16(0x2821)},
                                     {"crc", u32(e->crc)},
                                     {"compressed size", u32(static_cast<uint32_t>(csize))},
                                     {"uncompressed size", u32(5000)},
                                     {"name length", u16(5)},
                                     {"extra length", u16(0)},
                                     {"comment length", u16(0)},
                                     {"disk", u16(0)},
                                     {"internal attributes", u16(0)},
                                     {"external attributes", u32(0)},
                                     {"local header offset", u32(1000)},
                                     {"name", str("s.txt")}});
  size_t cd = 51 + csize;
  EXPECT_TRUE(holds(b, cd, cdh));
  EXPECT_EQ(a->centraldiroffset, static_cast<int64_t>(1000 + cd));
  zs_free(a);
}

// General purpose bit 11 in the local and central headers of whole and streamed entries: set
// for a stored name that is valid UTF-8 holding a non-ASCII byte, and for nothing else; such
// an entry's central header says it was made on Unix, with mode 0644 for a file and 0755 for a
// directory (a name ending in "/", with the MS-DOS directory bit too): readers take a Unix
// entry's attributes as its mode, and 0 would extract as mode 0000. Other entries keep 0.
TEST_F(RecordsTest, Utf8NameFlag) {
  struct {
    const char *what;
    std::string name;
    bool utf8;
  } cases[] = {
      {"ASCII", "plain/name.txt", false},
      {"accented Latin", "s\xC3\xA9isme_\xC3\xA9t\xC3\xA9.txt", true},
      {"Japanese", "\xE5\x9C\xB0\xE9\x9C\x87/\xE6\xB3\xA2\xE5\xBD\xA2.dat", true},
      {"four-byte character", "wave\xF0\x9F\x8C\x8A", true},
      {"Latin-1, not UTF-8", "s\xE9isme", false},
      {"overlong slash", "a\xC0\xAF", false},
      {"overlong three-byte form", "a\xE0\x80\xAF", false},
      {"surrogate", "a\xED\xA0\x80", false},
      {"past U+10FFFF", "a\xF4\x90\x80\x80", false},
      {"lone continuation byte", "a\x80", false},
      {"truncated sequence at the end", "a\xE5\x9C", false},
      {"cut at 255 inside a character", std::string(254, 'a') + "\xC3\xA9", false},
      {"character ending at byte 255", std::string(253, 'a') + "\xC3\xA9" + "zz", true},
      {"directory", "d\xC3\xA9j\xC3\xA0/", true},
      {"ASCII directory", "plain/", false},
  };
  for (const auto &c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (streamed ? ", streamed" : ", whole"));
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      const uint8_t abc[] = {'a', 'b', 'c'};
      zs_entry *e;
      if (streamed) {
        e = zs_entrybegin(a, c.name.c_str(), 0, 0, nullptr);
        ASSERT_NE(zs_entrydata(a, e, abc, 3, 0, nullptr), nullptr);
        ASSERT_NE(zs_entryend(a, e, nullptr), nullptr);
      } else {
        e = zs_writeentry(a, abc, 3, c.name.c_str(), 0, 0, nullptr);
      }
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      uint16_t want = static_cast<uint16_t>((c.utf8 ? 0x0800 : 0) | (streamed ? 0x0008 : 0));
      Bytes b = f.bytes();
      size_t namelen = std::min<size_t>(c.name.size(), 255);
      EXPECT_EQ(le16(b, 6), want) << "local header";
      EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 30 + namelen), str(c.name.substr(0, namelen)));
      size_t cd = static_cast<size_t>(a->centraldiroffset);
      EXPECT_EQ(le16(b, cd + 8), want) << "central directory header";
      // Made by Unix for UTF-8 names, following APPNOTE 2.0, the version the entry needs.
      EXPECT_EQ(le16(b, cd + 4), c.utf8 ? 0x0314 : 0) << "version made by";
      bool dir = c.name.back() == '/';
      uint32_t attributes = !c.utf8 ? 0 : dir ? (040755u << 16 | 0x10) : 0100644u << 16;
      EXPECT_EQ(le32(b, cd + 38), attributes) << "external attributes";
      zs_free(a);
    }
  }
}

// Every malformed form of every byte of 2-, 3- and 4-byte sequences, from the smallest and
// largest of each lead's range: a continuation byte that is ASCII, another lead, 0xFF or
// missing (at the end of the name, or with the name going on), in each position; the second
// byte's narrower ranges after E0, ED, F0 and F4 (overlong, surrogate, past U+10FFFF) on both
// sides; and bytes that lead nothing. Bit 11 is set only for the well-formed sequences,
// alone, between ASCII and back to back. Whole entries: the flag's choice is the same for both
// kinds (above).
TEST_F(RecordsTest, Utf8NameFlagOnEveryMalformedSequence) {
  auto flagged = [](const std::string &name) {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    EXPECT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("x"), 1, name.c_str(), 0, 0,
                            nullptr),
              nullptr);
    EXPECT_EQ(zs_finish(a, nullptr), 0);
    Bytes b = f.bytes();
    size_t cd = static_cast<size_t>(a->centraldiroffset);
    zs_free(a);
    uint16_t local = le16(b, 6), central = le16(b, cd + 8);
    EXPECT_EQ(local, central) << "local and central headers agree";
    EXPECT_EQ(local & ~0x0800, 0) << "no other flag";
    return (local & 0x0800) != 0;
  };
  auto hex = [](const std::string &s) {
    std::string h;
    char two[4];
    for (unsigned char c : s) {
      snprintf(two, sizeof two, "%02X ", c);
      h += two;
    }
    return h;
  };
  // Well-formed sequences at the edges of each lead's second-byte range.
  const std::vector<std::string> valid = {
      "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xE0\xBF\xBF",
      "\xE1\x80\x80",     "\xEC\xBF\xBF",     "\xED\x80\x80",     "\xED\x9F\xBF",
      "\xEE\x80\x80",     "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF0\xBF\xBF\xBF",
      "\xF1\x80\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x80\x80\x80", "\xF4\x8F\xBF\xBF"};
  std::vector<std::string> invalid = {
      // Outside the second byte's range for its lead.
      "\xE0\x9F\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF4\xBF\xBF\xBF",
      // Bytes that start no sequence: continuations, overlong two-byte leads, leads past
      // U+10FFFF and the bytes never used.
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF",
      "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF"};
  // Each continuation byte of each valid sequence made wrong in turn, or cut off there.
  for (const std::string &v : valid) {
    for (size_t k = 1; k < v.size(); k++) {
      for (char wrong : {'A', '\x7F', '\xC0', '\xC3', '\xE5', '\xF0', '\xFF'}) {
        std::string s = v;
        s[k] = wrong;
        invalid.push_back(s);
      }
      invalid.push_back(v.substr(0, k));
    }
  }
  for (const std::string &v : valid) {
    SCOPED_TRACE(hex(v));
    EXPECT_TRUE(flagged(v));
    EXPECT_TRUE(flagged("a" + v + "z"));
    EXPECT_TRUE(flagged(v + v + "/" + v));
  }
  for (const std::string &s : invalid) {
    SCOPED_TRACE(hex(s));
    EXPECT_FALSE(flagged(s)) << "alone";
    EXPECT_FALSE(flagged("a" + s)) << "at the end";
    EXPECT_FALSE(flagged("a" + s + "z")) << "with the name going on";
    // After a well-formed character, and before one: the check does not stop at the first.
    EXPECT_FALSE(flagged("\xC3\xA9" + s + "\xC3\xA9")) << "between characters";
  }
}

// The entry after one with a size of exactly 0xFFFFFFFF carries its sizes in the ZIP64 extra
// field of its central header, beside its offset: Info-ZIP unzip keeps the all-ones value it
// read for the entry before and misreads a field that holds the offset alone. After any other
// size the next header keeps its own form.
TEST_F(RecordsTest, EntryAfterAllOnesSizes) {
  const uint64_t ones = 0xFFFFFFFFull;
  struct {
    const char *what;
    uint64_t usize, csize;
    int method;
    bool forced;
  } cases[] = {
      {"stored, 0xFFFFFFFE", ones - 1, ones - 1, 0, false},
      {"stored, 0xFFFFFFFF", ones, ones, 0, true},
      {"deflated, uncompressed 0xFFFFFFFF", ones, 9000, 8, true},
      {"deflated, compressed 0xFFFFFFFF", 100, ones, 8, true},
      {"stored, 0x100000000", ones + 1, ones + 1, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *first = zs_registerentry(a, "a", 0);
    first->method = static_cast<uint16_t>(c.method);
    first->uncompressedsize = c.usize;
    first->compressedsize = c.csize;
    a->writtenbytes = 0x100000000ull;  // the next local header lies past 0xFFFFFFFF
    zs_entry *next = zs_registerentry(a, "b", 0);
    next->uncompressedsize = next->compressedsize = 3;
    zs_entry *last = zs_registerentry(a, "c", 0);  // after a small entry: its own form again
    last->uncompressedsize = last->compressedsize = 3;
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    Bytes b = f.bytes();
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 <= b.size(); i++)
      if (le32(b, i) == 0x02014B50) at.push_back(i);
    ASSERT_EQ(at.size(), 3u);
    for (size_t k : {1u, 2u}) {
      bool forced = c.forced && k == 1;
      SCOPED_TRACE(k == 1 ? "next" : "last");
      EXPECT_EQ(le16(b, at[k] + 6), forced ? 45 : 20) << "version needed";
      EXPECT_EQ(le32(b, at[k] + 20), forced ? 0xFFFFFFFFu : 3u) << "compressed size";
      EXPECT_EQ(le32(b, at[k] + 24), forced ? 0xFFFFFFFFu : 3u) << "uncompressed size";
      EXPECT_EQ(le16(b, at[k] + 30), forced ? 4 + 24 : 4 + 8) << "extra field length";
      const uint64_t offset = 0x100000000ull;  // registration alone writes nothing
      Record extra = forced ? Record{{"tag", u16(1)},
                                     {"size", u16(24)},
                                     {"uncompressed size", u64(3)},
                                     {"compressed size", u64(3)},
                                     {"local header offset", u64(offset)}}
                            : Record{{"tag", u16(1)},
                                     {"size", u16(8)},
                                     {"local header offset", u64(offset)}};
      EXPECT_TRUE(holds(b, at[k] + 47, in("ZIP64 extra field", extra)));
    }
    zs_free(a);
  }
}

// The end records' form for every side of each boundary: the ZIP64 record and locator come
// when the central directory starts or its size reaches all ones, or the count reaches 0xFFFF,
// and such a field of the end record then holds all ones.
TEST_F(RecordsTest, Zip64EndChoiceAtEachBoundary) {
  const uint64_t M = 0xFFFFFFFFull;
  struct {
    uint64_t offset, size, count;
    bool zip64;
    uint32_t offsetfield, sizefield;
    uint16_t countfield;
  } cases[] = {
      {0, 0, 0, false, 0, 0, 0},
      {M - 1, 0, 0, false, 0xFFFFFFFEu, 0, 0},
      {M, 0, 0, true, 0xFFFFFFFFu, 0, 0},
      {M + 1, 0, 0, true, 0xFFFFFFFFu, 0, 0},
      {0, M - 1, 1, false, 0, 0xFFFFFFFEu, 1},
      {0, M, 1, true, 0, 0xFFFFFFFFu, 1},
      {0, M + 1, 1, true, 0, 0xFFFFFFFFu, 1},
      {5, 7, 0xFFFE, false, 5, 7, 0xFFFE},
      {5, 7, 0xFFFF, true, 5, 7, 0xFFFF},
      {5, 7, 0x10000, true, 5, 7, 0xFFFF},
      {M, M, 0xFFFF, true, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << " size " << c.size << " count " << c.count);
    zs_endfields end = zs_choosezip64end(c.offset, c.size, c.count);
    EXPECT_EQ(end.zip64, c.zip64);
    EXPECT_EQ(end.cdoffset, c.offsetfield);
    EXPECT_EQ(end.cdsize, c.sizefield);
    EXPECT_EQ(end.entries, c.countfield);
  }
}

// The central directory header of an entry whose local header lies at `offset`.
TEST_F(RecordsTest, CentralHeaderZip64Boundary) {
  struct {
    uint64_t offset;
    bool zip64;
  } cases[] = {{0xFFFFFFFEull, false},
               {0xFFFFFFFFull, true},
               {0x100000000ull, true},
               {0x123456789ABCull, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    zs_archive *a = zs_init(-1, nullptr);
    a->writtenbytes = c.offset;
    zs_entry *e = zs_registerentry(a, "ab", 0);
    e->crc = 0x11223344;
    e->compressedsize = 5;
    e->uncompressedsize = 6;
    int32_t len = zs_buildcentralheader(a, e);
    Bytes got(a->buffer, a->buffer + len);
    Record want = in("central header",
                     {{"signature", u32(0x02014B50)},
                      {"version made by", u16(0)},
                      {"version needed", u16(20)},
                      {"flags", u16(0)},
                      {"method", u16(0)},
                      {"time", u16(0)},
                      {"date", u16(0x0021)},
                      {"crc", u32(0x11223344)},
                      {"compressed size", u32(5)},
                      {"uncompressed size", u32(6)},
                      {"name length", u16(2)},
                      {"extra length", u16(c.zip64 ? 12 : 0)},
                      {"comment length", u16(0)},
                      {"disk", u16(0)},
                      {"internal attributes", u16(0)},
                      {"external attributes", u32(0)},
                      {"local header offset",
                       c.zip64 ? u32(0xFFFFFFFF) : u32(static_cast<uint32_t>(c.offset))},
                      {"name", str("ab")}});
    if (c.zip64)
      want = want + in("ZIP64 extra field",
                       {{"tag", u16(1)}, {"size", u16(8)}, {"local header offset", u64(c.offset)}});
    EXPECT_TRUE(holds(got, 0, want, true));
    // The local header is the same in either case.
    len = zs_buildlocalheader(a, e);
    EXPECT_EQ(len, 32);
    EXPECT_EQ(le16(Bytes(a->buffer, a->buffer + len), 28), 0);
    zs_free(a);
  }
}

// Sizes on both sides of 0xFFFFFFFF, with and without a ZIP64 offset, whole and streamed: the
// local header, data descriptor and central directory header of each case. Whole entries are
// built from entry fields (the sizes need no gigabytes); streamed ones go through the calls,
// with the writer's count and the entry's sizes placed just short of the boundary.
TEST_F(RecordsTest, SizeBoundaryLayoutTable) {
  const uint64_t ones = 0xFFFFFFFFull, big = 0x140000000ull;  // 5 GiB
  struct Case {
    const char *what;
    bool streamed;
    int method, flags;
    uint64_t usize, csize;  // whole: the sizes; streamed: the sizes before the last data call
    uint64_t offset;
    bool lfh64, dd24, cdsizes64;  // expected forms; the offset form follows `offset`
  } cases[] = {
      {"whole, both sizes 0xFFFFFFFE", false, 0, 0, ones - 1, ones - 1, 0, false, false, false},
      {"whole, both sizes 0xFFFFFFFF", false, 0, 0, ones, ones, 0, true, false, true},
      {"whole, uncompressed 0xFFFFFFFF", false, 8, 0, ones, 70000, 0, true, false, true},
      {"whole, compressed 0xFFFFFFFF", false, 8, 0, 100, ones, 0, true, false, true},
      {"whole, fits, offset 0xFFFFFFFF", false, 8, 0, ones - 1, ones - 1, ones, false, false,
       false},
      {"whole, offset 0xFFFFFFFE", false, 0, 0, big, big, ones - 1, true, false, true},
      {"whole, 5 GiB, offset past", false, 8, 0, big, 5218129, big + 7, true, false, true},
      {"streamed stored ends at 0xFFFFFFFE", true, 0, 0, ones - 5, ones - 5, 0, false, false,
       false},
      {"streamed stored ends at 0xFFFFFFFF", true, 0, 0, ones - 4, ones - 4, 0, false, false, true},
      {"streamed stored ends at 0x100000000", true, 0, 0, ones - 3, ones - 3, 0, false, true, true},
      {"streamed deflated, uncompressed past", true, 8, 0, ones - 1, 9000, 0, false, true, true},
      {"streamed deflated, compressed past", true, 8, 0, 9000, ones - 1, 0, false, true, true},
      {"streamed stored, fits, offset 0xFFFFFFFF", true, 0, 0, 10, 10, ones, false, false, false},
      {"streamed deflated, 5 GiB, offset past", true, 8, 0, big, 5218129, big, false, true, true},
      {"streamed ZIP64 flag, small", true, 8, ZS_ENTRY_ZIP64, 0, 0, 0, true, true, false},
      {"streamed ZIP64 flag, 5 GiB, offset past", true, 0, ZS_ENTRY_ZIP64, big, big, big, true,
       true, true},
  };
  const Bytes data = textbytes(4, 3);  // the last data call of a streamed case
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    a->writtenbytes = c.offset;
    zs_entry *e;
    Bytes lfh, dd;
    if (c.streamed) {
      e = zs_entrybeginx(a, "ab", 0, c.method, c.flags, nullptr);
      ASSERT_NE(e, nullptr);
      lfh = f.bytes();
      size_t before = lfh.size();
      e->uncompressedsize = c.usize;
      e->compressedsize = c.csize;
      ASSERT_EQ(zs_entrydata(a, e, data.data(), 4, 1, nullptr), e);
      ASSERT_EQ(zs_entryend(a, e, nullptr), e);
      Bytes b = f.bytes();
      uint64_t added = e->compressedsize - c.csize;  // the entry data that really went out
      EXPECT_EQ(e->uncompressedsize, c.usize + 4);
      dd.assign(b.begin() + static_cast<ptrdiff_t>(before + added), b.end());
      EXPECT_EQ(e->crc, crc32(0, data.data(), 4));
    } else {
      e = zs_registerentry(a, "ab", 0);
      e->method = static_cast<uint16_t>(c.method);
      e->crc = 0x11223344;
      e->uncompressedsize = c.usize;
      e->compressedsize = c.csize;
      e->zip64 = c.lfh64;
      int32_t len = zs_buildlocalheader(a, e);
      lfh.assign(a->buffer, a->buffer + len);
    }
    const uint64_t u = e->uncompressedsize, z = e->compressedsize;
    const uint16_t version = c.lfh64 || c.cdsizes64 ? 45 : 20;
    const bool off64 = c.offset >= ones;

    // Local header: a streamed one carries zero CRC and sizes, in the extra field too.
    uint32_t lcrc = c.streamed ? 0 : e->crc;
    uint64_t lu = c.streamed ? 0 : u, lz = c.streamed ? 0 : z;
    Record want = in("local header",
                     {{"signature", u32(0x04034B50)},
                      {"version needed", u16(c.lfh64 ? 45 : 20)},
                      {"flags", u16(c.streamed ? 8 : 0)},
                      {"method", u16(static_cast<uint16_t>(c.method))},
                      {"time", u16(0)},
                      {"date", u16(0x0021)},
                      {"crc", u32(lcrc)},
                      {"compressed size", u32(c.lfh64 ? 0xFFFFFFFF : static_cast<uint32_t>(lz))},
                      {"uncompressed size", u32(c.lfh64 ? 0xFFFFFFFF : static_cast<uint32_t>(lu))},
                      {"name length", u16(2)},
                      {"extra length", u16(c.lfh64 ? 20 : 0)},
                      {"name", str("ab")}});
    if (c.lfh64)
      want = want + in("ZIP64 extra field", {{"tag", u16(1)},
                                             {"size", u16(16)},
                                             {"uncompressed size", u64(lu)},
                                             {"compressed size", u64(lz)}});
    EXPECT_TRUE(holds(lfh, 0, want, true));

    if (c.streamed) {
      Record wantdd = in("data descriptor",
                         c.dd24 ? Record{{"signature", u32(0x08074B50)},
                                         {"crc", u32(e->crc)},
                                         {"compressed size", u64(z)},
                                         {"uncompressed size", u64(u)}}
                                : Record{{"signature", u32(0x08074B50)},
                                         {"crc", u32(e->crc)},
                                         {"compressed size", u32(static_cast<uint32_t>(z))},
                                         {"uncompressed size", u32(static_cast<uint32_t>(u))}});
      EXPECT_TRUE(holds(dd, 0, wantdd, true));
    }

    int32_t len = zs_buildcentralheader(a, e);
    Record extra;
    if (c.cdsizes64) extra = {{"uncompressed size", u64(u)}, {"compressed size", u64(z)}};
    if (off64) extra = extra + Record{{"local header offset", u64(c.offset)}};
    const size_t extrasize = flat(extra).size();
    Record wantcd =
        in("central header",
           {{"signature", u32(0x02014B50)},
            {"version made by", u16(0)},
            {"version needed", u16(version)},
            {"flags", u16(c.streamed ? 8 : 0)},
            {"method", u16(static_cast<uint16_t>(c.method))},
            {"time", u16(0)},
            {"date", u16(0x0021)},
            {"crc", u32(e->crc)},
            {"compressed size", u32(c.cdsizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(z))},
            {"uncompressed size", u32(c.cdsizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(u))},
            {"name length", u16(2)},
            {"extra length", u16(extra.empty() ? 0 : static_cast<uint16_t>(4 + extrasize))},
            {"comment length", u16(0)},
            {"disk", u16(0)},
            {"internal attributes", u16(0)},
            {"external attributes", u32(0)},
            {"local header offset", u32(off64 ? 0xFFFFFFFF : static_cast<uint32_t>(c.offset))},
            {"name", str("ab")}});
    if (!extra.empty())
      wantcd = wantcd +
               in("ZIP64 extra field",
                  Record{{"tag", u16(1)}, {"size", u16(static_cast<uint16_t>(extrasize))}} + extra);
    EXPECT_TRUE(holds(Bytes(a->buffer, a->buffer + len), 0, wantcd, true));
    zs_free(a);
  }
}

// An entry's mode, given at any point before zs_finish to any kind of entry, changes its
// central header alone: made by Unix, the mode in the high 16 bits of the external attributes
// (and the MS-DOS directory bit for a directory). Everything before the central directory is
// the same bytes as without it.
TEST_F(RecordsTest, ModeGoesIntoTheCentralHeaderOnly) {
  struct {
    const char *what;
    const char *name;
    uint32_t mode;
    uint32_t attributes;
  } modes[] = {
      {"executable", "run.sh", 0100755, 0100755u << 16},
      {"secret, set before the data", "key", 0100600, 0100600u << 16},
      {"setuid", "su", 0104755, 0104755u << 16},
      {"read-only, no type given", "ro.txt", 0444, 0100444u << 16},
      {"directory", "d/", 040700, 040700u << 16 | 0x10},
      {"directory, no type given", "e/", 0755, 040755u << 16 | 0x10},
      {"symbolic link", "link", 0120777, 0120777u << 16},
      {"ASCII name given 0644", "plain", 0100644, 0100644u << 16},
  };
  enum Kind { whole, streamed, rawwhole, rawstreamed, zip64streamed };
  const uint8_t abc[] = {'a', 'b', 'c'};
  auto write = [&](zs_archive *a, Kind kind, const char *name) -> zs_entry * {
    zs_entry *e = nullptr;
    switch (kind) {
      case whole: return zs_writeentry(a, abc, 3, name, 946684800, 8, nullptr);
      case rawwhole: return zs_writeentryraw(a, abc, 3, 3, 0x352441C2, name, 946684800, 0, nullptr);
      case streamed:
      case rawstreamed:
      case zip64streamed:
        e = zs_entrybeginx(a, name, 946684800, 0,
                           kind == rawstreamed     ? ZS_ENTRY_RAW
                           : kind == zip64streamed ? ZS_ENTRY_ZIP64
                                                   : 0,
                           nullptr);
        if (kind == rawstreamed)
          EXPECT_EQ(zs_entrydataraw(a, e, abc, 3, 3, 0x352441C2, nullptr), e);
        else
          EXPECT_EQ(zs_entrydata(a, e, abc, 3, 0, nullptr), e);
        EXPECT_EQ(zs_entryend(a, e, nullptr), e);
        return e;
    }
    return e;
  };
  for (const auto &m : modes) {
    for (Kind kind : {whole, streamed, rawwhole, rawstreamed, zip64streamed}) {
      SCOPED_TRACE(testing::Message() << m.what << ", kind " << kind);
      MemFile plain, moded;
      zs_archive *a = zs_init(plain.fd(), nullptr);
      zs_archive *b = zs_init(moded.fd(), nullptr);
      ASSERT_NE(write(a, kind, m.name), nullptr);
      write(a, whole, "after");
      zs_entry *e = write(b, kind, m.name);
      ASSERT_NE(e, nullptr);
      write(b, whole, "after");
      // Given after a later entry was written: the mode waits for the central directory.
      ASSERT_EQ(zs_entrymode(b, e, m.mode), 0);
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      ASSERT_EQ(zs_finish(b, nullptr), 0);
      Bytes pb = plain.bytes(), mb = moded.bytes();
      ASSERT_EQ(pb.size(), mb.size());
      size_t cd = static_cast<size_t>(b->centraldiroffset);
      EXPECT_EQ(Bytes(pb.begin(), pb.begin() + cd), Bytes(mb.begin(), mb.begin() + cd));
      // Made by Unix, following the APPNOTE version the entry needs: 2.0, or 4.5 with ZIP64.
      EXPECT_EQ(le16(mb, cd + 4), kind == zip64streamed ? 0x032D : 0x0314) << "version made by";
      EXPECT_EQ(le32(mb, cd + 38), m.attributes);
      EXPECT_EQ(le16(pb, cd + 4), 0);
      EXPECT_EQ(le32(pb, cd + 38), 0u);
      // Only that header changed.
      mb[cd + 4] = mb[cd + 5] = 0;
      for (int i = 38; i < 42; i++) mb[cd + i] = 0;
      EXPECT_EQ(pb, mb);
      zs_free(a);
      zs_free(b);
    }
  }
}

// The extended timestamp field: 9 bytes after the name (after the ZIP64 field when there is
// one) in the local and the central header, for times in its range as readers decode it, an
// unsigned 32-bit count (1970 to 2106), and none outside it. Entries begun before zs_settimes, or
// after it is set back to 0, have none.
TEST_F(RecordsTest, ExtendedTimestampField) {
  struct {
    const char *what;
    int64_t t;
    bool field;
  } times[] = {
      {"2021-06-15 13:45:31", 1623764731, true},
      {"1970-01-01 00:00:00, the earliest", 0, true},
      {"2038-01-19 03:14:08, past a signed count", static_cast<int64_t>(INT32_MAX) + 1, true},
      {"2106-02-07 06:28:15, the latest", 0xFFFFFFFFll, true},
      {"a second past the latest", 0x100000000ll, false},
      {"1969-12-31 23:59:59, a second before the earliest", -1, false},
      {"1901-12-13 20:45:52", INT32_MIN, false},
  };
  for (const auto &c : times) {
    for (int kind = 0; kind < 3; kind++) {  // whole, streamed, streamed with ZS_ENTRY_ZIP64
      SCOPED_TRACE(testing::Message() << c.what << ", kind " << kind);
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      const uint8_t abc[] = {'a', 'b', 'c'};
      ASSERT_NE(zs_writeentry(a, abc, 3, "before", c.t, 0, nullptr), nullptr);
      ASSERT_EQ(zs_settimes(a, ZS_TIMES_EXTENDED), 0);
      zs_entry *e;
      if (kind == 0) {
        e = zs_writeentry(a, abc, 3, "n", c.t, 0, nullptr);
      } else {
        e = zs_entrybeginx(a, "n", c.t, 0, kind == 2 ? ZS_ENTRY_ZIP64 : 0, nullptr);
        ASSERT_EQ(zs_entrydata(a, e, abc, 3, 0, nullptr), e);
        ASSERT_EQ(zs_entryend(a, e, nullptr), e);
      }
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(zs_settimes(a, 0), 0);
      ASSERT_NE(zs_writeentry(a, abc, 3, "after", c.t, 0, nullptr), nullptr);
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      Bytes b = f.bytes();
      uint32_t dos = zs_datetime_unixtodos(c.t);
      Record ut = c.field ? in("extended timestamp", {{"tag", u16(0x5455)},
                                                      {"size", u16(5)},
                                                      {"flags", Bytes{1}},
                                                      {"time", u32(static_cast<uint32_t>(c.t))}})
                          : Record();
      Record zip64 = kind == 2 ? in("ZIP64 extra field", {{"tag", u16(1)},
                                                          {"size", u16(16)},
                                                          {"uncompressed size", u64(0)},
                                                          {"compressed size", u64(0)}})
                               : Record();
      const size_t utsize = flat(ut).size();
      size_t at = static_cast<size_t>(e->localheaderoffset);
      Record lfh = in("local header",
                      {{"signature", u32(0x04034B50)},
                       {"version needed", u16(kind == 2 ? 45 : 20)},
                       {"flags", u16(kind > 0 ? 8 : 0)},
                       {"method", u16(0)},
                       {"time", u16(static_cast<uint16_t>(dos))},
                       {"date", u16(static_cast<uint16_t>(dos >> 16))},
                       {"crc", kind > 0 ? u32(0) : u32(0x352441C2)},
                       {"compressed size", u32(kind == 2  ? 0xFFFFFFFF
                                               : kind > 0 ? 0
                                                          : 3)},
                       {"uncompressed size", u32(kind == 2  ? 0xFFFFFFFF
                                                 : kind > 0 ? 0
                                                            : 3)},
                       {"name length", u16(1)},
                       {"extra length", u16(static_cast<uint16_t>(flat(zip64).size() + utsize))},
                       {"name", str("n")}}) +
                   zip64 + ut;
      EXPECT_TRUE(holds(b, at, lfh));
      // The central headers: "before" and "after" carry no field, "n" carries it last.
      size_t cd = static_cast<size_t>(a->centraldiroffset);
      EXPECT_EQ(le16(b, cd + 30), 0) << "before";
      cd += 46 + 6;
      EXPECT_EQ(le16(b, cd + 30), utsize) << "extra field length";
      EXPECT_TRUE(holds(b, cd + 47, ut));
      cd += 47 + utsize;
      EXPECT_EQ(Bytes(b.begin() + cd, b.begin() + cd + 4), u32(0x02014B50));
      EXPECT_EQ(le16(b, cd + 30), 0) << "after";
      zs_free(a);
    }
  }
}

// The NTFS extra field (ZS_TIMES_NTFS): 36 bytes after the extended timestamp, in the local
// and the central header alike, the time as three FILETIMEs, for any time from 1601 on (before
// 1970 and after 2106 too, where the extended timestamp has none) and for none before.
TEST_F(RecordsTest, NtfsTimesField) {
  struct {
    const char *what;
    int64_t t;
    bool ut;
    bool ntfs;
  } times[] = {
      {"2021-06-15 13:45:31", 1623764731, true, true},
      {"1960-06-15 12:00:01", -301233599, false, true},
      {"2110-06-15 12:00:01", 4432276801ll, false, true},
      {"1601-01-01 00:00:00, the earliest", -11644473600ll, false, true},
      {"a second before the earliest", -11644473601ll, false, false},
  };
  for (const auto &c : times) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (streamed ? ", streamed" : ", whole"));
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      ASSERT_EQ(zs_settimes(a, ZS_TIMES_EXTENDED | ZS_TIMES_NTFS), 0);
      const uint8_t abc[] = {'a', 'b', 'c'};
      zs_entry *e;
      if (!streamed) {
        e = zs_writeentry(a, abc, 3, "n", c.t, 0, nullptr);
      } else {
        e = zs_entrybegin(a, "n", c.t, 0, nullptr);
        ASSERT_EQ(zs_entrydata(a, e, abc, 3, 0, nullptr), e);
        ASSERT_EQ(zs_entryend(a, e, nullptr), e);
      }
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(zs_finish(a, nullptr), 0);
      Bytes b = f.bytes();
      uint64_t filetime = static_cast<uint64_t>(c.t + 11644473600ll) * 10000000u;
      Record ut = c.ut ? in("extended timestamp", {{"tag", u16(0x5455)},
                                                   {"size", u16(5)},
                                                   {"flags", Bytes{1}},
                                                   {"time", u32(static_cast<uint32_t>(c.t))}})
                       : Record();
      Record ntfs = c.ntfs ? in("NTFS times", {{"tag", u16(0x000A)},
                                               {"size", u16(32)},
                                               {"reserved", u32(0)},
                                               {"attribute", u16(1)},
                                               {"attribute size", u16(24)},
                                               {"modification", u64(filetime)},
                                               {"access", u64(filetime)},
                                               {"creation", u64(filetime)}})
                           : Record();
      Record extra = ut + ntfs;
      uint16_t extralength = static_cast<uint16_t>(flat(extra).size());
      EXPECT_EQ(le16(b, 28), extralength) << "local extra field length";
      EXPECT_TRUE(holds(b, 31, extra));
      size_t cd = static_cast<size_t>(a->centraldiroffset);
      EXPECT_EQ(le16(b, cd + 30), extralength) << "central extra field length";
      EXPECT_TRUE(holds(b, cd + 47, extra));
      zs_entryplan plan = {"n", c.t, 3, 3, 0, streamed ? 1 : 0, 0};
      EXPECT_EQ(zs_archivelength(a, &plan, 1), static_cast<int64_t>(b.size()));
      zs_free(a);
    }
  }
}

TEST_F(RecordsTest, ModeAndTimeRefusals) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_writeentry(a, nullptr, 0, "n", 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  {
    StderrCapture err;
    EXPECT_EQ(zs_settimes(a, 8), -1);
    EXPECT_EQ(zs_settimes(a, ZS_TIMES_LOCAL | 16), -1);
    EXPECT_EQ(zs_entrymode(a, e, 0x10000), -1);
    EXPECT_EQ(zs_settimes(nullptr, 0), -1);
    EXPECT_EQ(zs_entrymode(nullptr, e, 0644), -1);
    EXPECT_EQ(zs_entrymode(a, nullptr, 0644), -1);
    EXPECT_EQ(err.text(),
              "zs_settimes: Unknown flags 0x8\n"
              "zs_settimes: Unknown flags 0x12\n"
              "zs_entrymode(n): Mode 0200000 is more than a file type and permission bits\n");
  }
  EXPECT_EQ(a->timeflags, 0);
  EXPECT_EQ(e->mode, 0u);
  // 0 takes a given mode back: the entry carries none, rather than a mode nobody may read.
  ASSERT_EQ(zs_entrymode(a, e, 0100600), 0);
  ASSERT_EQ(zs_entrymode(a, e, 0), 0);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  Bytes b = f.bytes();
  size_t cd = static_cast<size_t>(a->centraldiroffset);
  EXPECT_EQ(le16(b, cd + 4), 0);
  EXPECT_EQ(le32(b, cd + 38), 0u);
  zs_free(a);
}

TEST_F(RecordsTest, UnknownBeginFlagsAreRefused) {
  struct {
    int flags;
    const char *message;
  } cases[] = {{4, "zs_entrybeginx(n): Unknown flags 0x4\n"},
               {ZS_ENTRY_ZIP64 | 8, "zs_entrybeginx(n): Unknown flags 0xa\n"},
               {-1, "zs_entrybeginx(n): Unknown flags 0xffffffff\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    int64_t ws = 7;
    StderrCapture err;
    EXPECT_EQ(zs_entrybeginx(a, "n", 0, 8, c.flags, &ws), nullptr);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(a->entrycount, 0);
    EXPECT_EQ(a->firstentry, nullptr);
    EXPECT_EQ(f.bytes().size(), 0u);
    zs_free(a);
  }
}

struct EndRecords {
  bool zip64 = false;
  uint64_t z64entries = 0, z64size = 0, z64offset = 0, locatoroffset = 0;
  uint16_t entries = 0;
  uint32_t size = 0, offset = 0;
};

// Parses the end records at the end of `b`, whose first byte lies at archive offset `base`.
EndRecords parseend(const Bytes &b, uint64_t base) {
  EndRecords r;
  size_t end = b.size() - 22;
  EXPECT_EQ(le32(b, end), 0x06054B50u);
  EXPECT_EQ(le16(b, end + 4), 0);
  EXPECT_EQ(le16(b, end + 6), 0);
  r.entries = le16(b, end + 8);
  EXPECT_EQ(le16(b, end + 10), r.entries);
  r.size = le32(b, end + 12);
  r.offset = le32(b, end + 16);
  EXPECT_EQ(le16(b, end + 20), 0);
  if (b.size() >= 22 + 20 + 56 && le32(b, end - 20) == 0x07064B50u) {
    r.zip64 = true;
    size_t loc = end - 20, rec = end - 76;
    EXPECT_EQ(le32(b, loc + 4), 0u);
    r.locatoroffset = le64(b, loc + 8);
    EXPECT_EQ(le32(b, loc + 16), 1u);
    EXPECT_EQ(r.locatoroffset, base + rec) << "the locator points at the ZIP64 end record";
    EXPECT_EQ(le32(b, rec), 0x06064B50u);
    EXPECT_EQ(le64(b, rec + 4), 44u);
    EXPECT_EQ(le16(b, rec + 12), 30);
    EXPECT_EQ(le16(b, rec + 14), 45);
    EXPECT_EQ(le32(b, rec + 16), 0u);
    EXPECT_EQ(le32(b, rec + 20), 0u);
    r.z64entries = le64(b, rec + 24);
    EXPECT_EQ(le64(b, rec + 32), r.z64entries);
    r.z64size = le64(b, rec + 40);
    r.z64offset = le64(b, rec + 48);
  }
  return r;
}

TEST_F(RecordsTest, EndRecordsAtOffsetBoundary) {
  struct {
    uint64_t cdoffset;
    bool zip64;
  } cases[] = {{0, false}, {0xFFFFFFFEull, false}, {0xFFFFFFFFull, true}, {0x100000000ull, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cdoffset);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    a->writtenbytes = c.cdoffset;
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    EXPECT_EQ(a->centraldiroffset, static_cast<int64_t>(c.cdoffset));
    Bytes b = f.bytes();
    EndRecords r = parseend(b, c.cdoffset);
    EXPECT_EQ(r.zip64, c.zip64);
    EXPECT_EQ(b.size(), c.zip64 ? 98u : 22u);
    EXPECT_EQ(r.entries, 0);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.offset, c.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(c.cdoffset));
    if (c.zip64) {
      EXPECT_EQ(r.z64offset, c.cdoffset);
      EXPECT_EQ(r.z64size, 0u);
      EXPECT_EQ(r.z64entries, 0u);
    }
    zs_free(a);
  }
}

TEST_F(RecordsTest, EntryPastFourGibibytesGetsZip64Records) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  a->writtenbytes = 0x100000000ull;
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("xyz"), 3, "far", 0, 0, nullptr),
            nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  Bytes b = f.bytes();
  size_t cd = 33 + 3;
  EXPECT_EQ(le16(b, cd + 6), 20) << "version needed stays 20 in the ZIP64 form";
  EXPECT_EQ(le16(b, cd + 30), 12);
  EXPECT_EQ(le32(b, cd + 42), 0xFFFFFFFFu);
  EXPECT_TRUE(
      holds(b, cd + 49,
            in("ZIP64 extra field",
               {{"tag", u16(1)}, {"size", u16(8)}, {"local header offset", u64(0x100000000ull)}})));
  EndRecords r = parseend(b, 0x100000000ull);
  ASSERT_TRUE(r.zip64);
  EXPECT_EQ(r.z64entries, 1u);
  EXPECT_EQ(r.z64size, 61u);
  EXPECT_EQ(r.size, 61u);
  EXPECT_EQ(r.z64offset, 0x100000000ull + cd);
  EXPECT_EQ(r.offset, 0xFFFFFFFFu);
  EXPECT_EQ(r.entries, 1);
  zs_free(a);
}

TEST_F(RecordsTest, EndRecordsAtEntryCountBoundary) {
  struct {
    int count;
    bool zip64;
  } cases[] = {{65534, false}, {65535, true}, {70000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    for (int i = 0; i < c.count; i++) ASSERT_NE(zs_registerentry(a, "e", 0), nullptr);
    resetwritehook();
    writehook.discard = c.count;  // the headers are counted, not stored
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    EXPECT_EQ(writehook.calls, c.count + (c.zip64 ? 3 : 1));
    // Only the end records reached the file; they start after 47-byte headers.
    uint64_t cdsize = 47ull * static_cast<uint64_t>(c.count);
    Bytes b = f.bytes();
    EndRecords r = parseend(b, cdsize);
    EXPECT_EQ(r.zip64, c.zip64);
    EXPECT_EQ(r.entries, c.zip64 ? 0xFFFF : c.count);
    EXPECT_EQ(r.size, cdsize);
    EXPECT_EQ(r.offset, 0u) << "the offset is small: it is not escaped";
    if (c.zip64) {
      EXPECT_EQ(r.z64entries, static_cast<uint64_t>(c.count));
      EXPECT_EQ(r.z64size, cdsize);
      EXPECT_EQ(r.z64offset, 0u);
    }
    zs_free(a);
  }
}

TEST_F(RecordsTest, FinishFailsAtEachRecord) {
  // Two entries past 4 GiB: two headers, the ZIP64 record, the locator, the end record.
  const char *messages[] = {"Error writing ZIP central directory header: %s\n",
                            "Error writing ZIP central directory header: %s\n",
                            "Error writing ZIP64 end of central directory record: %s\n",
                            "Error writing ZIP64 end of central directory locator: %s\n",
                            "Error writing end of central directory record: %s\n"};
  for (int failing = 0; failing < 5; failing++) {
    for (bool partfirst : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "record " << failing << (partfirst ? " part, then fails" : " fails"));
      MemFile f;
      zs_archive *a = zs_init(f.fd(), nullptr);
      a->writtenbytes = 0x100000000ull;
      zs_registerentry(a, "one", 0);
      zs_registerentry(a, "two", 0);
      resetwritehook();
      // A record that went out in part before the failure has its part counted.
      if (partfirst) {
        writehook.shortat = failing;
        writehook.shortlength = 3;
      }
      writehook.failat = failing + (partfirst ? 1 : 0);
      writehook.failerrno = ENOSPC;
      uint64_t before = 0x100000000ull;
      int64_t ws = 12345;
      StderrCapture err;
      EXPECT_EQ(zs_finish(a, &ws), -1);
      char want[200];
      snprintf(want, sizeof want, messages[failing], strerror(ENOSPC));
      EXPECT_EQ(err.text(), want);
      EXPECT_EQ(ws, -1);
      EXPECT_EQ(writehook.calls, writehook.failat + 1)
          << "nothing is written after the failed record";
      EXPECT_EQ(a->writtenbytes, before + f.bytes().size());
      zs_free(a);
    }
  }
}

TEST_F(RecordsTest, FinishNullArchive) {
  int64_t ws = 5;
  StderrCapture err;
  EXPECT_EQ(zs_finish(nullptr, &ws), -1);
  EXPECT_EQ(zs_finish(nullptr, nullptr), -1);
  EXPECT_EQ(ws, 0);
  EXPECT_EQ(err.text(), "");
}

TEST_F(RecordsTest, SecondFinishAppendsSecondDirectory) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_NE(zs_writeentry(a, reinterpret_cast<const uint8_t *>("abc"), 3, "n", 0, 0, nullptr),
            nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(a->centraldiroffset, 103);
  Bytes b = f.bytes();
  ASSERT_EQ(b.size(), 103u + 69u);
  EXPECT_EQ(Bytes(b.begin() + 103, b.end() - 22), Bytes(b.begin() + 34, b.begin() + 81));
  EndRecords r = parseend(b, 0);
  EXPECT_EQ(r.offset, 103u);
  EXPECT_EQ(r.size, 47u);
  zs_free(a);
}

}  // namespace
