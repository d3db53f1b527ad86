// Whole entries and the deflate driver.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The write hook is shared by every test, so it is reset on both sides of each one. A fault or
// discard setting left behind by a test that stopped at a failed ASSERT would otherwise act on the
// writes of the next.
struct EntryTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

TEST_F(EntryTest, SizesKindsAndMethods) {
  // Empty, tiny, just over one 1 MiB chunk, and five chunks with a 7-byte tail, so both the
  // single-pass and the chunked paths run for each method.
  const size_t sizes[] = {0, 5, 1048576 + 100, 5 * 1048576 + 7};
  for (int method : {0, 8}) {
    for (size_t size : sizes) {
      for (bool random : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "method " << method << " size " << size << (random ? " random" : " text"));
        Bytes data = random ? randombytes(size, 11) : textbytes(size, 11);
        MemFile f;
        zs_archive *a = zs_init(f.fd(), nullptr);
        // A value the call never sets on success, so the 0 expected below shows that it stored its
        // status.
        int64_t ws = 7;
        zs_entry *e = zs_writeentry(a, data.data(), static_cast<int64_t>(size), "entry.bin",
                                    1623764731, method, &ws);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ws, 0);
        Bytes b = f.bytes();
        // 30 bytes of fixed local header plus the 9 of "entry.bin". Asserted first because the
        // reads below index up to byte 29 without another check.
        ASSERT_GE(b.size(), 39u);
        uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(size)));
        EXPECT_EQ(le32(b, 0), 0x04034B50u);
        EXPECT_EQ(le16(b, 4), 20);
        // No flag bits: the CRC and sizes are already in the header, so no data descriptor
        // follows, and the name is plain ASCII.
        EXPECT_EQ(le16(b, 6), 0);
        EXPECT_EQ(le16(b, 8), method);
        // DOS time in UTC with two-second steps: 13:45:31 packs as 13<<11 | 45<<5 | 15 = 0x6DAF,
        // the odd second being lost.
        EXPECT_EQ(le16(b, 10), 0x6DAF);
        // DOS date, with the year counted from 1980: 41<<9 | 6<<5 | 15 = 0x52CF.
        EXPECT_EQ(le16(b, 12), 0x52CF);
        EXPECT_EQ(le32(b, 14), crc);
        uint32_t csize = le32(b, 18);
        EXPECT_EQ(le32(b, 22), size);
        EXPECT_EQ(le16(b, 26), 9);
        EXPECT_EQ(le16(b, 28), 0);
        EXPECT_EQ(b.size(), 39u + csize) << "the compressed size is what follows the header";
        EXPECT_EQ(e->compressedsize, csize);
        EXPECT_EQ(e->uncompressedsize, size);
        EXPECT_EQ(e->crc, crc);
        if (method == 0) {
          EXPECT_EQ(csize, size);
          EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + 39));
        } else {
          // Checked by inflating, since the exact deflate bytes may differ between zlib builds.
          EXPECT_EQ(rawinflate(b.data() + 39, csize), data);
        }
        zs_free(a);
      }
    }
  }
}

TEST_F(EntryTest, NullDataWithZeroSizeIsEmptyEntry) {
  for (int method : {0, 8}) {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_writeentry(a, nullptr, 0, "empty", 0, method, nullptr);
    ASSERT_NE(e, nullptr) << "method " << method;
    Bytes b = f.bytes();
    EXPECT_EQ(le32(b, 14), 0u);
    EXPECT_EQ(le32(b, 22), 0u);
    if (method == 0) {
      // 30 header bytes and the 5 of "empty", with no data after them.
      EXPECT_EQ(b.size(), 35u);
    } else {
      // A complete empty raw deflate stream: one final fixed block with only end-of-block.
      EXPECT_EQ(le32(b, 18), 2u);
      // Bit 0 of 0x03 marks the final block and the next two select fixed codes. The seven zero
      // bits of end-of-block bring it to 10 bits, padded to 2 bytes.
      EXPECT_EQ(Bytes(b.begin() + 35, b.end()), (Bytes{0x03, 0x00}));
    }
    zs_free(a);
  }
}

// What a failure leaves: the call's result, message, writestatus, the bytes on the descriptor
// and the archive's list. `partialat` takes 2 bytes of that write(2) call before `failat` fails.
struct Failure {
  const char *what;
  const uint8_t *data;
  int64_t size;
  const char *name;
  int method;
  // Zero-based write(2) numbers counted from the start of the entry under test, -1 for none. Write
  // 0 is the local header and write 1 the first data, unless a partial write makes the rest go out
  // as an extra call.
  int failat, zeroat, partialat;
  // A printf format: the data message keeps a %d for the descriptor, which is known only once the
  // case runs.
  std::string message;
  // 0 when the call is refused before it writes anything, -1 when a write failed.
  int64_t writestatus;
  size_t written;  // bytes on the descriptor afterwards
};

TEST_F(EntryTest, FailureTable) {
  static const uint8_t abc[] = {'a', 'b', 'c'};
  std::string header = "Error writing ZIP local header: " + std::string(strerror(EIO)) + "\n";
  std::string data = "Error writing ZIP entry data (%d): " + std::string(strerror(EIO)) + "\n";
  // The byte counts follow from the 31-byte header (30 plus a one-letter name). In the last case
  // write 0 sends those 31, write 1 takes 2 bytes of data and write 2, the retry for the rest,
  // fails: 33.
  const Failure cases[] = {
      {"null name", abc, 3, nullptr, 0, -1, -1, -1, "", 0, 0},
      {"negative", abc, -1, "neg", 8, -1, -1, -1, "zs_writeentry(neg): Negative data size -1\n", 0,
       0},
      {"null data", nullptr, 3, "nul", 0, -1, -1, -1, "zs_writeentry(nul): No data for 3 bytes\n",
       0, 0},
      {"method 1", abc, 3, "m", 1, -1, -1, -1, "Unrecognized compression method: 1\n", 0, 0},
      {"header fails", abc, 3, "h", 0, 0, -1, -1, header, -1, 0},
      {"header part, then fails", abc, 3, "h", 8, 1, -1, 0, header, -1, 2},
      {"header write takes nothing", abc, 3, "h", 8, -1, 0, -1, header, -1, 0},
      {"data fails", abc, 3, "d", 0, 1, -1, -1, data, -1, 31},
      {"deflated data part, then fails", abc, 3, "d", 8, 2, -1, 1, data, -1, 33},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    // With an entry already listed, a failure has to put the list's tail back on it, not merely
    // empty the list.
    ASSERT_NE(zs_writeentry(a, abc, 3, "before", 0, 0, nullptr), nullptr);
    size_t before = f.bytes().size();
    // Restarts the call count, so that write 0 is the header of the entry under test and not one
    // of "before".
    resetwritehook();
    writehook.failat = c.failat;
    writehook.failerrno = EIO;
    writehook.zeroat = c.zeroat;
    writehook.shortat = c.partialat;
    writehook.shortlength = 2;
    // Cleared so that an EIO in the message cannot be left over from an earlier call.
    errno = 0;
    int64_t ws = 99;
    StderrCapture err;
    EXPECT_EQ(zs_writeentry(a, c.data, c.size, c.name, 0, c.method, &ws), nullptr);
    char want[300];
    snprintf(want, sizeof want, c.message.c_str(), f.fd());
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(ws, c.writestatus);
    EXPECT_EQ(f.bytes().size(), before + c.written);
    EXPECT_EQ(a->writtenbytes, before + c.written) << "every byte that went out is counted";
    EXPECT_EQ(a->entrycount, 1) << "a failed call leaves no entry behind";
    EXPECT_EQ(a->lastentry, a->firstentry);
    EXPECT_EQ(a->firstentry->next, nullptr);
    // The archive is still good for further entries, and lists only those that succeeded.
    resetwritehook();
    zs_entry *after = zs_writeentry(a, abc, 3, "after", 0, 0, nullptr);
    EXPECT_EQ(after, a->lastentry);
    // Bytes of the failed entry stay on the descriptor and must be counted in later offsets. In
    // "data fails", "before" takes 30 + 6 + 3 = 39 bytes and the orphaned header 31, so "after"
    // starts at 70.
    EXPECT_EQ(after->localheaderoffset, before + c.written);
    EXPECT_EQ(a->entrycount, 2);
    zs_free(a);
  }
  // A null archive, and a null writestatus on a failing path.
  StderrCapture err;
  EXPECT_EQ(zs_writeentry(nullptr, abc, 3, "x", 0, 0, nullptr), nullptr);
  EXPECT_EQ(err.text(), "");
}

TEST_F(EntryTest, WholeEntryAtTheSizeBoundary) {
  // Stored zeros from an anonymous mapping cost no memory, and the data writes are counted
  // but not kept: the file receives the headers alone. The CRC covers more than the 32-bit
  // length that one crc32 call takes.
  if (sizeof(void *) < 8) GTEST_SKIP() << "a 32-bit address space cannot map 4 GiB";
  struct {
    uint64_t size;
    // 0xFFFFFFFF itself is the marker for "see the ZIP64 field", so 0xFFFFFFFE is the last size a
    // 32-bit field can hold. The third size, cut to 32 bits, would be 0x80000.
    bool zip64;
  } cases[] = {{0xFFFFFFFEull, false}, {0xFFFFFFFFull, true}, {0x100080000ull, true}};
  // The largest case, so one mapping serves all three.
  const uint64_t mapped = 0x100080000ull;
  void *zeros = mmap(nullptr, static_cast<size_t>(mapped), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const uint8_t *z = static_cast<const uint8_t *>(zeros);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    // After the whole 1 MiB pieces the cases leave 1048574, 1048575 and 524288 bytes, so even the
    // last data write is above this limit and is dropped, while the headers stay below it.
    writehook.discardabove = 65536;
    zs_entry *e = zs_writeentry(a, z, static_cast<int64_t>(c.size), "max", 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
    writehook.discardabove = 0;
    // The CRC of that many zeros, combined from 1 MiB pieces without reading them.
    const uLong piece = crc32(0, z, 1048576);
    uLong want = 0;
    uint64_t left = c.size;
    // Each step appends one more piece to the running CRC. For 0x100080000 that is 4096 steps,
    // leaving 524288 bytes for the line after.
    for (; left >= 1048576; left -= 1048576) want = crc32_combine(want, piece, 1048576);
    want = crc32_combine(want, crc32(0, z, static_cast<uInt>(left)), static_cast<z_off_t>(left));
    uint32_t crc = static_cast<uint32_t>(want);
    EXPECT_EQ(e->crc, crc);
    // 30 header bytes and the 3 of "max", plus 20 for ZIP64: a 4-byte tag and length, then two
    // 8-byte sizes. Dropped data still counts as written.
    EXPECT_EQ(a->writtenbytes, (c.zip64 ? 53 : 33) + c.size);
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    Bytes b = f.bytes();
    // Local header, then (the data being dropped) the central directory header.
    EXPECT_EQ(le16(b, 4), c.zip64 ? 45 : 20);
    EXPECT_EQ(le32(b, 14), crc);
    EXPECT_EQ(le32(b, 18), c.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(c.size));
    EXPECT_EQ(le32(b, 22), c.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(c.size));
    EXPECT_EQ(le16(b, 28), c.zip64 ? 20 : 0);
    size_t cd = c.zip64 ? 53 : 33;
    if (c.zip64) {
      EXPECT_EQ(le16(b, 33), 1);
      EXPECT_EQ(le16(b, 35), 16);
      EXPECT_EQ(le64(b, 37), c.size);
      EXPECT_EQ(le64(b, 45), c.size);
    }
    EXPECT_EQ(le32(b, cd), 0x02014B50u);
    EXPECT_EQ(le16(b, cd + 6), c.zip64 ? 45 : 20);
    EXPECT_EQ(le32(b, cd + 16), crc);
    EXPECT_EQ(le32(b, cd + 20), c.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(c.size));
    // Only the two sizes move to the ZIP64 field; the local header offset is 0 and still fits its
    // 32-bit field.
    EXPECT_EQ(le16(b, cd + 30), c.zip64 ? 20 : 0);
    if (c.zip64) {
      // The extra field starts after the 46-byte fixed header and 3-byte name, at 49; 4 more bytes
      // skip its tag and length.
      EXPECT_EQ(le64(b, cd + 49 + 4), c.size);
      EXPECT_EQ(le64(b, cd + 49 + 12), c.size);
    }
    zs_free(a);
    resetwritehook();
  }
  munmap(zeros, static_cast<size_t>(mapped));
}

TEST_F(EntryTest, LongNameInMessages) {
  std::string name(300, 'q');
  name += "TAIL";
  StderrCapture err;
  zs_archive *a = zs_init(-1, nullptr);
  EXPECT_EQ(zs_writeentry(a, nullptr, 0, name.c_str(), 0, 0, nullptr), nullptr);  // fd -1
  EXPECT_EQ(zs_writeentry(a, nullptr, -2, name.c_str(), 0, 0, nullptr), nullptr);
  zs_entry *e = zs_registerentry(a, name.c_str(), 0);
  uint8_t out[1];
  // The stream was never initialised, yet the complaint is about the buffer: room is checked
  // before deflate is called.
  EXPECT_EQ(zs_deflatedata(a, e, 1, out, 0, out, 0), -1);
  std::string text = err.text();
  // This message carries the caller's name in full, while the driver's prints the entry's stored
  // name, cut to 255 bytes, so "TAIL" is gone.
  EXPECT_NE(text.find("zs_writeentry(" + name + "): Negative data size -2\n"), std::string::npos);
  EXPECT_NE(text.find("zs_deflatedata: Output buffer not large enough for " +
                      std::string(255, 'q') + "\n"),
            std::string::npos);
  zs_free(a);
}

TEST_F(EntryTest, DriverFailures) {
  // The driver only compresses into the caller's buffer, so no usable descriptor is needed.
  zs_archive *a = zs_init(-1, nullptr);
  zs_entry *e = zs_registerentry(a, "drv", 0);
  uint8_t in[16] = {1, 2, 3}, out[4096];
  {
    StderrCapture err;
    // Each missing pointer is refused with -1 and without a message.
    EXPECT_EQ(zs_deflatedata(nullptr, e, 1, in, 3, out, sizeof out), -1);
    EXPECT_EQ(zs_deflatedata(a, nullptr, 1, in, 3, out, sizeof out), -1);
    EXPECT_EQ(zs_deflatedata(a, e, 1, nullptr, 3, out, sizeof out), -1);
    EXPECT_EQ(zs_deflatedata(a, e, 1, in, 3, nullptr, sizeof out), -1);
    EXPECT_EQ(err.text(), "");
  }
  {
    // A stream that was never initialised: deflate answers Z_STREAM_ERROR.
    StderrCapture err;
    EXPECT_EQ(zs_deflatedata(a, e, 1, in, 3, out, sizeof out), -1);
    EXPECT_EQ(err.text(), "zs_deflatedata: Error in deflate() for entry: drv\n");
  }
  ASSERT_EQ(zs_deflateinit(a, e), Z_OK);
  {
    StderrCapture err;
    // Refused without harming the stream: the call after this block finishes normally on the same
    // one.
    EXPECT_EQ(zs_deflatedata(a, e, 1, in, 3, out, 0), -1);
    EXPECT_EQ(err.text(), "zs_deflatedata: Output buffer not large enough for drv\n");
  }
  int64_t n = zs_deflatedata(a, e, 1, in, 3, out, sizeof out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(rawinflate(out, static_cast<size_t>(n)), Bytes(in, in + 3));
  {
    // After the stream's end deflate takes no more input: a wrong last result.
    StderrCapture err;
    EXPECT_EQ(zs_deflatedata(a, e, 1, in, 3, out, sizeof out), -1);
    // The two calls fail differently. Asked to finish again with input left, deflate returns
    // Z_BUF_ERROR (-5); asked for an ordinary step after the end, it returns Z_STREAM_ERROR.
    EXPECT_EQ(zs_deflatedata(a, e, 0, in, 3, out, sizeof out), -1);
    EXPECT_EQ(err.text(),
              "zs_deflatedata: Error with deflate(): -5\n"
              "zs_deflatedata: Error in deflate() for entry: drv\n");
  }
  // Frees the first stream's state before the same z_stream is initialised again, which would lose
  // it.
  deflateEnd(&e->zstream);
  // Output that needs more room than the buffer offers.
  ASSERT_EQ(zs_deflateinit(a, e), Z_OK);
  // Noise does not compress, so 5000 bytes cannot fit in the 100 offered and the room runs out
  // midway.
  Bytes noise = randombytes(5000, 9);
  {
    StderrCapture err;
    EXPECT_EQ(zs_deflatedata(a, e, 1, noise.data(), 5000, out, 100), -1);
    EXPECT_EQ(err.text(), "zs_deflatedata: Output buffer not large enough for drv\n");
  }
  deflateEnd(&e->zstream);
  zs_free(a);
}

TEST_F(EntryTest, DriverChunksInputAndResumesFilledWindows) {
  // 3.5 MiB of noise: four input chunks, each filling its 1 MiB output window at least once.
  Bytes noise = randombytes(3 * 1048576 + 524288, 21);
  zs_archive *a = zs_init(-1, nullptr);
  zs_entry *e = zs_registerentry(a, "n", 0);
  ASSERT_EQ(zs_deflateinit(a, e), Z_OK);
  // Needs the initialised stream, and gives the worst case for all the input, so running out of
  // room cannot be what fails here.
  uLong bound = deflateBound(&e->zstream, noise.size());
  Bytes out(bound);
  int64_t n = zs_deflatedata(a, e, 1, noise.data(), static_cast<int64_t>(noise.size()), out.data(),
                             static_cast<int64_t>(bound));
  // Noise grows slightly when deflated, so more than 3670016 bytes must come out. A smaller count
  // would mean that output was lost where a window filled.
  ASSERT_GT(n, static_cast<int64_t>(noise.size()));
  EXPECT_EQ(e->zstream.total_out, static_cast<uLong>(n)) << "every byte produced counted once";
  EXPECT_EQ(rawinflate(out.data(), static_cast<size_t>(n)), noise);
  deflateEnd(&e->zstream);
  zs_free(a);
}

}  // namespace
