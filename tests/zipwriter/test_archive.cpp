// Writer state, counted output, field packers, byte order, DOS time and registration.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// The hook is global, so a fault index or call count left by one test would act on the next.
// Resetting on both sides also covers tests that return early from an ASSERT.
struct ArchiveTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

TEST_F(ArchiveTest, InitCreatesEmptyWriter) {
  // Descriptor 7 need not be open: initialising only stores the number, as the zero write count
  // below confirms.
  zs_archive *a = zs_init(7, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->fd, 7);
  EXPECT_EQ(a->writtenbytes, 0u);
  EXPECT_EQ(a->centraldiroffset, 0);
  EXPECT_EQ(a->entrycount, 0);
  EXPECT_EQ(a->firstentry, nullptr);
  EXPECT_EQ(a->lastentry, nullptr);
  for (size_t i = 0; i < sizeof a->buffer; i++) ASSERT_EQ(a->buffer[i], 0) << "at " << i;
  EXPECT_EQ(writehook.calls, 0);
  zs_free(a);
}

// Passing an existing writer to zs_init reuses its memory: the same pointer comes back with the
// new descriptor, an empty list and zeroed counters.
TEST_F(ArchiveTest, ResetReleasesEntriesAndKeepsRecord) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_NE(a, nullptr);
  for (const char *n : {"a", "b", "c"}) ASSERT_NE(zs_registerentry(a, n, 0), nullptr);
  // A deflated stream left open must be ended by the reset (the leak checkers see it).
  ASSERT_NE(zs_entrybegin(a, "open", 0, 8, nullptr), nullptr);
  // A marker in the middle of the buffer shows that a reset clears it as a first initialisation
  // does.
  a->buffer[100] = 0xAB;
  // This counter runs for the whole test binary and resetwritehook() leaves it alone, so it is
  // zeroed just before the call under test.
  deflateendcalls = 0;
  zs_archive *b = zs_init(42, a);
  EXPECT_EQ(deflateendcalls, 1) << "the open stream is ended by the reset";
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->fd, 42);
  EXPECT_EQ(b->writtenbytes, 0u);
  EXPECT_EQ(b->entrycount, 0);
  EXPECT_EQ(b->firstentry, nullptr);
  EXPECT_EQ(b->lastentry, nullptr);
  EXPECT_EQ(b->buffer[100], 0);
  zs_free(b);
  zs_free(nullptr);
}

TEST_F(ArchiveTest, FreeEndsOpenDeflateStream) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybegin(a, "never ended", 0, 8, nullptr);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> data = textbytes(100000, 1);
  ASSERT_NE(zs_entrydata(a, e, data.data(), static_cast<int64_t>(data.size()), 0, nullptr),
            nullptr);
  deflateendcalls = 0;
  zs_free(a);  // LeakSanitizer and valgrind fail the run if zlib's state is not released
  EXPECT_EQ(deflateendcalls, 1);
}

// 2 * 1048576 + 12345 bytes must go out as two full chunks and a remainder, in order and without
// an empty call at the end.
TEST_F(ArchiveTest, WriteDataChunksAtOneMebibyte) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  std::vector<uint8_t> data = randombytes(2 * 1048576 + 12345, 3);
  EXPECT_EQ(zs_writedata(a, data.data(), static_cast<int64_t>(data.size())),
            static_cast<int64_t>(data.size()));
  EXPECT_EQ(writehook.sizes, (std::vector<size_t>{1048576, 1048576, 12345}));
  EXPECT_EQ(a->writtenbytes, data.size());
  EXPECT_EQ(f.bytes(), data);
  zs_free(a);
}

// A zero or negative length, null data and a null writer all return 0, not -1, and must not reach
// write(2).
TEST_F(ArchiveTest, WriteDataNothingToWrite) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(zs_writedata(a, &byte, 0), 0);
  EXPECT_EQ(zs_writedata(a, &byte, -5), 0);
  EXPECT_EQ(zs_writedata(a, nullptr, 10), 0);
  EXPECT_EQ(zs_writedata(nullptr, &byte, 1), 0);
  EXPECT_EQ(writehook.calls, 0);
  EXPECT_EQ(a->writtenbytes, 0u);
  zs_free(a);
}

TEST_F(ArchiveTest, WriteDataFailureStopsAtOnce) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  std::vector<uint8_t> data = randombytes(2 * 1048576 + 10, 4);
  // Call 0 sends the first 1048576 bytes and call 1 fails, so the count afterwards covers exactly
  // one chunk, and errno is still the one write(2) set.
  writehook.failat = 1;
  writehook.failerrno = EIO;
  EXPECT_EQ(zs_writedata(a, data.data(), static_cast<int64_t>(data.size())), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(writehook.calls, 2);  // the third chunk is not attempted
  EXPECT_EQ(a->writtenbytes, 1048576u);
  zs_free(a);
}

TEST_F(ArchiveTest, WriteDataResumesPartialAndInterruptedWrites) {
  // Each case interferes with one write(2) call of three chunks; the rest of that chunk goes
  // out in the next call, and every byte is counted.
  using K = WriteHook::ShortKind;
  // The expected counts follow from each request being the smaller of 1 MiB and what remains.
  // After half of the second chunk, 524288 + 12345 bytes remain, which fit in one call: 3 in all.
  // After 1 byte of the first, 2 * 1048576 + 12344 remain, which need three more: 4 in all.
  struct {
    const char *what;
    int shortat;
    K kind;
    int eintrat;
    size_t calls;
  } cases[] = {
      {"1 byte of the first chunk", 0, K::OneByte, -1, 4},
      {"half of the second chunk", 1, K::Half, -1, 3},  // the rest joins the last chunk
      {"all but one byte of the last chunk", 2, K::AllButOne, -1, 4},
      {"EINTR on the first call", -1, K::Fixed, 0, 4},
      {"EINTR on the last call", -1, K::Fixed, 2, 4},
      {"EINTR after a partial count", 1, K::OneByte, 2, 5},
  };
  std::vector<uint8_t> data = randombytes(2 * 1048576 + 12345, 5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    // Each case needs call indexes that start at 0 and no settings left over from the case before.
    resetwritehook();
    writehook.shortat = c.shortat;
    writehook.shortkind = c.kind;
    writehook.eintrat = c.eintrat;
    EXPECT_EQ(zs_writedata(a, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(writehook.sizes.size(), c.calls);
    EXPECT_EQ(a->writtenbytes, data.size());
    EXPECT_EQ(f.bytes(), data);
    zs_free(a);
  }
}

TEST_F(ArchiveTest, WriteDataFailuresCountWhatWentOut) {
  // An index of -1 leaves that fault off. In the last case call 0 sends 100 bytes and call 1
  // fails, so 100 is counted although the first chunk never completed. In the middle one, call 0
  // sends a full chunk and call 1 returns 0.
  struct {
    const char *what;
    int shortat, failat, zeroat, err;
    int expecterr;
    uint64_t counted;
  } cases[] = {
      {"EAGAIN: the descriptor must be blocking", -1, 0, -1, EAGAIN, EAGAIN, 0},
      {"0 for a nonzero request", -1, -1, 1, 0, EIO, 1048576},
      {"100 bytes, then EIO", 0, 1, -1, EIO, EIO, 100},
  };
  std::vector<uint8_t> data = randombytes(2 * 1048576, 6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    resetwritehook();
    writehook.shortat = c.shortat;
    writehook.shortlength = 100;
    writehook.failat = c.failat;
    writehook.failerrno = c.err;
    writehook.zeroat = c.zeroat;
    // The hook does not touch errno when it returns 0, so with errno cleared here the EIO expected
    // in that case can only come from the library.
    errno = 0;
    EXPECT_EQ(zs_writedata(a, data.data(), static_cast<int64_t>(data.size())), -1);
    // errno is checked before bytes(), whose own system calls could change it.
    EXPECT_EQ(errno, c.expecterr);
    EXPECT_EQ(a->writtenbytes, c.counted);
    EXPECT_EQ(f.bytes().size(), c.counted);
    zs_free(a);
  }
}

TEST_F(ArchiveTest, WriteDataRealDevices) {
  // /dev/full fails with ENOSPC; a pipe whose reader is gone with EPIPE.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  zs_archive *a = zs_init(full, nullptr);
  uint8_t data[10] = {0};
  EXPECT_EQ(zs_writedata(a, data, 10), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  // By default SIGPIPE would kill the test process before write(2) could return EPIPE. The setting
  // stays in force for the rest of the process.
  signal(SIGPIPE, SIG_IGN);
  // Reuses the writer for the pipe, which also sets its byte count to 0, so the last check covers
  // the pipe write alone.
  zs_init(p[1], a);
  EXPECT_EQ(zs_writedata(a, data, 10), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
  EXPECT_EQ(a->writtenbytes, 0u);
  zs_free(a);
}

// Each packer stores at the offset it is given and moves that offset on by its own width, so
// consecutive calls lay out a record: 4, then 6, then 14. Nothing is sent, so descriptor -1 will
// do.
TEST_F(ArchiveTest, PackersWriteLittleEndian) {
  zs_archive *a = zs_init(-1, nullptr);
  int32_t off = 0;
  zs::packuint32(a, &off, 0x04034b50u);
  EXPECT_EQ(off, 4);
  zs::packuint16(a, &off, 20);
  EXPECT_EQ(off, 6);
  zs::packuint64(a, &off, 44);
  EXPECT_EQ(off, 14);
  const uint8_t want[] = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x2C, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(a->buffer, want, sizeof want), 0);
  off = 0;
  // Eight different byte values reveal any misplaced byte, which the mostly zero value 44 would
  // not.
  zs::packuint64(a, &off, 0x0102030405060708ull);
  const uint8_t want64[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(a->buffer, want64, 8), 0);
  zs_free(a);
}

TEST_F(ArchiveTest, ByteOrderConversion) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(i);
  uint8_t copy[16];
  memcpy(copy, bytes, 16);
  // The host's order, found apart from the library's test.
  const uint16_t one = 1;
  // The first byte in memory of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian one,
  // the same values zs::le holds.
  uint8_t first;
  memcpy(&first, &one, 1);
  // -1 means the order is not known yet. The next zs_htolx call must find and store it, even for a
  // width it does not convert.
  zs::le.store(-1);
  for (int32_t size : {3, 16}) zs_htolx(bytes, size);
  EXPECT_EQ(zs::le.load(), first) << "the order found on first use is the host's";
  EXPECT_EQ(memcmp(bytes, copy, 16), 0) << "widths other than 2, 4 and 8 stay as they are";

  // On a little-endian host nothing moves; a big-endian one reverses 2, 4 and 8 bytes.
  zs::le.store(1);
  for (int32_t size : {2, 4, 8}) zs_htolx(bytes, size);
  EXPECT_EQ(memcmp(bytes, copy, 16), 0);
  // Forcing 0 makes the conversion swap on any host, so the big-endian path is exercised on
  // little-endian machines too.
  zs::le.store(0);
  struct {
    int32_t size;
    std::vector<uint8_t> want;
  } cases[] = {{2, {1, 0, 2, 3}},
               {4, {3, 2, 1, 0}},
               {8, {7, 6, 5, 4, 3, 2, 1, 0}},
               {3, {0, 1, 2, 3}},
               {16, {0, 1, 2, 3}}};
  // For widths 2 and 4 the wanted bytes run at least to index 3, so the size 2 case also shows
  // that bytes 2 and 3, past the value, are left alone.
  for (const auto &c : cases) {
    uint8_t b[16];
    for (int i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(i);
    zs_htolx(b, c.size);
    EXPECT_EQ(std::vector<uint8_t>(b, b + c.want.size()), c.want) << "size " << c.size;
  }
  // The forced order outlives this test; left at 0, it would make later tests on a little-endian
  // host pack their fields reversed.
  zs::le.store(-1);
}

TEST_F(ArchiveTest, DosTimeEncoding) {
  // The high half is the date (year - 1980 in 7 bits, month in 4, day in 5), the low half the time
  // (hour in 5, minute in 6, seconds / 2 in 5). For 2021-06-15 13:45:31, 0x52CF holds 41, 6, 15
  // and 0x6DAF holds 13, 45, 15. Times before 1980 become its first moment, 0x00210000, except for
  // INT64_MIN, which gives 0.
  struct {
    int64_t t;
    uint32_t want;
    const char *when;
  } cases[] = {
      {315532799, 0x00210000u, "1979-12-31 23:59:59"},
      {315532801, 0x00210000u, "1980-01-01 00:00:01 (odd second halves down)"},
      {315532802, 0x00210001u, "1980-01-01 00:00:02"},
      {0, 0x00210000u, "1970-01-01"},
      {-86400LL * 365 * 100, 0x00210000u, "before 1970"},
      {946684800, 0x28210000u, "2000-01-01 00:00:00"},
      {1623764731, 0x52CF6DAFu, "2021-06-15 13:45:31"},
      {4354819199LL, 0xFF9FBF7Du, "2107-12-31 23:59:59"},
      // Past the field's range the last time it holds, not a wrapped year (2108 as 1980).
      {4354819200LL, 0xFF9FBF7Du, "2108-01-01 00:00:00"},
      {4367952000LL, 0xFF9FBF7Du, "2108-06-01 00:00:00"},
      {7258118400LL, 0xFF9FBF7Du, "2200-01-01 00:00:00"},
      {INT64_MAX, 0xFF9FBF7Du, "far past 2107"},
      {INT64_MIN, 0u, "not representable"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zs_datetime_unixtodos(c.t), c.want)
        << c.when << std::hex << " got 0x" << zs_datetime_unixtodos(c.t);
}

// The local-time encoding in zones east and west of UTC, with and without daylight saving, at
// both ends of the range, where the local date may lie inside it while the UTC date does not.
TEST_F(ArchiveTest, DosTimeEncodingInLocalTime) {
  // The same instant differs between zones by whole hours in the top 5 bits of the time: Tokyo is
  // 9 hours ahead, and 0x6DAF + (9 << 11) is 0xB5AF. Clamping goes by the local date, so
  // 4354808400 is held at the last time in Tokyo, where it is already 2108.
  struct {
    const char *zone;
    int64_t t;
    uint32_t want;
    const char *when;
  } cases[] = {
      {"UTC", 1623764731, 0x52CF6DAFu, "2021-06-15 13:45:31"},
      {"Asia/Tokyo", 1623764731, 0x52CFB5AFu, "2021-06-15 22:45:31 JST"},
      {"America/New_York", 1623764731, 0x52CF4DAFu, "2021-06-15 09:45:31 EDT"},
      {"America/New_York", 1610718331, 0x522F45AFu, "2021-01-15 08:45:31 EST"},
      {"Asia/Tokyo", 1610718331, 0x522FB5AFu, "2021-01-15 22:45:31 JST"},
      {"America/New_York", 315550800, 0x00210000u, "1980-01-01 00:00:00 EST"},
      {"America/New_York", 315550799, 0x00210000u, "1979-12-31 23:59:59 EST, 1980 in UTC"},
      {"Asia/Tokyo", 4354700400LL, 0xFF9F0000u, "2107-12-31 00:00:00 JST"},
      {"Asia/Tokyo", 4354808400LL, 0xFF9FBF7Du, "2108-01-01 06:00:00 JST, 2107 in UTC"},
      {"America/New_York", 4354819200LL, 0xFF9F9800u, "2107-12-31 19:00:00 EST, 2108 in UTC"},
      {"America/New_York", INT64_MAX, 0xFF9FBF7Du, "far past 2107"},
  };
  // The value is copied because setenv in the loop may invalidate the pointer getenv returned.
  // `had` tells an unset TZ from an empty one, which mean different things when it is restored.
  std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  for (const auto &c : cases) {
    setenv("TZ", c.zone, 1);
    // localtime_r is not required to read TZ again by itself, so the new zone is loaded
    // explicitly.
    tzset();
    uint32_t got = zs_datetime_localtodos(c.t);
    EXPECT_EQ(got, c.want) << c.zone << " " << c.when << std::hex << " got 0x" << got;
  }
  if (had)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(ArchiveTest, RegistrationNamesOrderAndOffsets) {
  zs_archive *a = zs_init(-1, nullptr);
  std::string longname(300, 'n');
  // Index 254 is the last byte that fits in a 255-byte name, so the marker shows that the cut
  // falls right after it.
  longname[254] = 'x';
  zs_entry *e1 = zs_registerentry(a, longname.c_str(), 946684800);
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->namelength, 255);
  EXPECT_EQ(std::string(e1->name), longname.substr(0, 255));
  EXPECT_EQ(e1->localheaderoffset, 0u);
  // 946684800 encodes as 0x28210000, and the entry keeps the two halves apart.
  EXPECT_EQ(e1->dosdate, 0x2821);
  EXPECT_EQ(e1->dostime, 0);
  EXPECT_EQ(e1->crc, 0u);
  EXPECT_EQ(e1->generalflags, 0);
  EXPECT_EQ(e1->method, 0);
  // An entry's header offset is the writer's byte count at registration, so setting the count by
  // hand stands in for 1000 bytes of output.
  a->writtenbytes = 1000;
  zs_entry *e2 = zs_registerentry(a, "", 0);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->namelength, 0);
  EXPECT_EQ(e2->localheaderoffset, 1000u);
  EXPECT_EQ(a->firstentry, e1);
  EXPECT_EQ(e1->next, e2);
  EXPECT_EQ(a->lastentry, e2);
  EXPECT_EQ(e2->next, nullptr);
  EXPECT_EQ(a->entrycount, 2);

  // The newest entry can be taken back out, leaving the list as it was before it.
  zs_dropentry(a, e2);
  EXPECT_EQ(a->entrycount, 1);
  EXPECT_EQ(a->lastentry, e1);
  EXPECT_EQ(e1->next, nullptr);
  // Dropping the only entry must clear both ends of the list; a stale lastentry would have the
  // next registration link onto a removed entry.
  zs_dropentry(a, e1);
  EXPECT_EQ(a->firstentry, nullptr);
  EXPECT_EQ(a->lastentry, nullptr);
  EXPECT_EQ(a->entrycount, 0);
  zs_free(a);
}

TEST_F(ArchiveTest, RegistrationRefusedAtMaximumCount) {
  zs_archive *a = zs_init(-1, nullptr);
  // Setting the count by hand reaches the limit without two billion registrations. One more would
  // overflow the 32-bit count, so registration must refuse and leave both count and list
  // unchanged.
  a->entrycount = INT32_MAX;
  EXPECT_EQ(zs_registerentry(a, "one too many", 0), nullptr);
  EXPECT_EQ(a->entrycount, INT32_MAX);
  EXPECT_EQ(a->firstentry, nullptr);
  StderrCapture err;
  EXPECT_EQ(zs_writeentry(a, nullptr, 0, "x", 0, 0, nullptr), nullptr);
  EXPECT_EQ(zs_entrybegin(a, "y", 0, 0, nullptr), nullptr);
  // Both callers see only a null entry, so the refusal is reported with the same line as a failed
  // allocation.
  EXPECT_EQ(err.text(),
            "zs_writeentry: Cannot allocate memory\nzs_entrybegin: Cannot allocate memory\n");
  // The refusal comes before any output, so no local header is written for an entry that does not
  // exist.
  EXPECT_EQ(writehook.calls, 0);
  // Makes the count agree with the empty list again before the writer is freed.
  a->entrycount = 0;
  zs_free(a);
}

}  // namespace
