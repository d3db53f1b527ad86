// Raw entries: data compressed by the caller, written whole or in pieces of a streamed entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support.h"
#include "zipwriter.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A real address to hand over with zero lengths, because data() of an empty vector may be null.
// The byte itself is not meant to be read; crcof, ptr, deflateblock and LongPieceCrcsCombine pass
// its address where there is no data.
const uint8_t none = 0;

// The write hook is shared state: a failure armed in one test would hit the writes of the next.
// Clearing it on both sides also lets a test rely on counters that start at zero, as
// EveryWriteFailsInTurn does when it reads the recorded write sizes without a reset of its own.
struct RawTest : ::testing::Test {
  void SetUp() override { resetwritehook(); }
  void TearDown() override { resetwritehook(); }
};

// The length is narrowed to zlib's uInt, so n must stay below 4 GiB; a longer range would silently
// give the CRC of a shorter one. An empty range gives 0, the value crc32 starts from.
uint32_t crcof(const uint8_t *p, size_t n) {
  return static_cast<uint32_t>(crc32(0, n == 0 ? &none : p, static_cast<uInt>(n)));
}
uint32_t crcof(const Bytes &b) { return crcof(b.data(), b.size()); }
const uint8_t *ptr(const Bytes &b) { return b.empty() ? &none : b.data(); }

// Compresses as the library does: its deflate settings, through its own driver.
class LibraryDeflate {
 public:
  // z_ is an entry of this object's own, used for its deflate stream and not taken from a begin
  // call. zlib's state points back at the z_stream it was set up with and the destructor ends it,
  // so an object must not be copied or moved.
  explicit LibraryDeflate(zs_archive *a) : archive_(a) { EXPECT_EQ(zs_deflateinit(a, &z_), Z_OK); }
  ~LibraryDeflate() { deflateEnd(&z_.zstream); }
  // Successive calls continue one stream, so their outputs joined in order form the entry's data.
  // The output must fit in `capacity`, as there is no second round for a remainder. A negative
  // result fails the test and is then clamped to 0, since casting it to size_t would ask resize
  // for an enormous vector.
  Bytes run(const uint8_t *p, size_t n, bool final, size_t capacity) {
    Bytes out(capacity);
    int64_t produced = zs_deflatedata(archive_, &z_, final, n == 0 ? &none : p,
                                      static_cast<int64_t>(n), out.data(),
                                      static_cast<int64_t>(capacity));
    EXPECT_GE(produced, 0);
    out.resize(static_cast<size_t>(std::max<int64_t>(produced, 0)));
    return out;
  }
  // Enough room for n bytes compressed in one finishing call on a fresh stream, which is how the
  // whole entries use it; the streamed pieces pass a fixed capacity instead.
  size_t bound(size_t n) { return deflateBound(&z_.zstream, static_cast<uLong>(n)); }

 private:
  zs_archive *archive_;
  zs_entry z_{};
};

// One independently compressed block, as a parallel compressor makes them: its own stream,
// primed with `dictionary`, ended with `flush` (Z_SYNC_FLUSH, Z_FULL_FLUSH or Z_FINISH).
Bytes deflateblock(const Bytes &data, size_t from, size_t to, int level, int flush,
                   size_t dictionary) {
  // Window bits of -15 select raw deflate, without zlib's header and trailer. ZIP stores its data
  // that way, and only headerless blocks can be laid end to end as one stream.
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The dictionary is the plain data just before the block, cut to what exists. With 32768 asked
  // for, a block from 131072 is primed with bytes 98304 to 131071, while the first block, from 0,
  // gets none. A decoder has those bytes in its window by then, so matches may reach back into
  // them.
  size_t dict = std::min(dictionary, from);
  if (dict > 0) {
    EXPECT_EQ(deflateSetDictionary(&s, data.data() + from - dict, static_cast<uInt>(dict)), Z_OK);
  }
  // deflate is called once, so the buffer needs slack beyond the bound for the bytes a flush adds.
  // The check below that output space is left over proves the flush complete: zlib may hold back
  // more when it fills the buffer exactly.
  Bytes out(2 * deflateBound(&s, static_cast<uLong>(to - from)) + 64);
  s.next_in = const_cast<Bytef *>(to == from ? &none : data.data() + from);
  s.avail_in = static_cast<uInt>(to - from);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&s, flush);
  // A sync or full flush leaves the stream open and returns Z_OK; only Z_FINISH writes the final
  // block and returns Z_STREAM_END.
  EXPECT_EQ(result, flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  EXPECT_EQ(s.avail_in, 0u);
  EXPECT_GT(s.avail_out, 0u) << "the flush went out whole";
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// An entry, and how it is fed: whole, or streamed in calls of `step` bytes, the last with
// `final` (deflated entries without it are finished by the end call).
struct Planned {
  std::string name;
  bool streamed;
  int method;
  Bytes data;
  // Read for streamed plans alone, so whole entries carry 0. A streamed plan with data needs a
  // step above 0, or eachcall would never advance.
  size_t step;
  bool final;
};

// Splits a plan's data into the calls a streaming user would make. The loop tests at its end, so
// empty data still gives one call with n = 0. For 1048583 bytes in steps of 333333 it makes three
// full calls and a fourth of 48584, and just the fourth has the last flag, provided the plan sets
// `final`.
template <typename Call>
void eachcall(const Planned &s, Call call) {
  size_t done = 0;
  do {
    size_t n = std::min(s.step, s.data.size() - done);
    call(ptr(s.data) + done, n, s.final && done + n == s.data.size());
    done += n;
  } while (done < s.data.size());
}

// Produces the reference archive. Names, methods and the fixed time have to be the same as in
// writewithrawcalls, because headers carry them and the two archives are compared byte for byte.
Bytes writewithlibrary(const std::vector<Planned> &plans) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  for (const Planned &s : plans) {
    if (!s.streamed) {
      EXPECT_NE(zs_writeentry(a, ptr(s.data), static_cast<int64_t>(s.data.size()), s.name.c_str(),
                              1623764731, s.method, nullptr),
                nullptr);
      continue;
    }
    // The time here is the one the whole entries use. A plan without `final` leaves its deflate
    // stream open until zs_entryend, which then writes the rest of it.
    zs_entry *e = zs_entrybegin(a, s.name.c_str(), 1623764731, s.method, nullptr);
    eachcall(s, [&](const uint8_t *p, size_t n, bool last) {
      EXPECT_EQ(zs_entrydata(a, e, p, static_cast<int64_t>(n), last, nullptr), e);
    });
    EXPECT_EQ(zs_entryend(a, e, nullptr), e);
  }
  EXPECT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  return f.bytes();
}

// The same archive from raw calls: the data compressed beforehand, piece by piece as the
// library would have, each piece handed over with its length and CRC.
Bytes writewithrawcalls(const std::vector<Planned> &plans) {
  // Each raw call needs the CRC and length of the plain data beside the compressed bytes, so both
  // forms are at hand throughout. The deflate driver gets the same archive the entries go to.
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  for (const Planned &s : plans) {
    SCOPED_TRACE(s.name);
    int64_t size = static_cast<int64_t>(s.data.size());
    if (!s.streamed) {
      Bytes out = s.data;
      if (s.method == 8) {
        LibraryDeflate d(a);
        // One finishing call compresses the whole entry. For whole/empty.deflated the data pointer
        // may be null, which run replaces; the output is still not empty, as an ended deflate
        // stream takes a few bytes.
        out = d.run(s.data.data(), s.data.size(), true, d.bound(s.data.size()));
      }
      EXPECT_NE(zs_writeentryraw(a, ptr(out), static_cast<int64_t>(out.size()), size, crcof(s.data),
                                 s.name.c_str(), 1623764731, s.method, nullptr),
                nullptr);
      continue;
    }
    zs_entry *e = zs_entrybeginx(a, s.name.c_str(), 1623764731, s.method, ZS_ENTRY_RAW, nullptr);
    // Created for stored entries as well, where it goes unused. It must outlive the calls below,
    // since one stream spans all pieces of the entry.
    LibraryDeflate d(a);
    // Hands over one piece: `out` is what goes into the archive, while p and n describe the plain
    // bytes it stands for and supply the CRC and the declared length.
    auto piece = [&](const Bytes &out, const uint8_t *p, size_t n) {
      EXPECT_EQ(zs_entrydataraw(a, e, ptr(out), static_cast<int64_t>(out.size()),
                                static_cast<int64_t>(n), crcof(p, n), nullptr),
                e);
    };
    eachcall(s, [&](const uint8_t *p, size_t n, bool last) {
      // Stored data is its own compressed form, so the call goes through uncut. An empty stored
      // entry still gets here once, with a piece of no bytes.
      if (s.method == 0) return piece(Bytes(p, p + n), p, n);
      // Input is cut at ZS_STREAMPIECE so that each run's output fits in ZS_BUFFERSIZE. The last
      // flag is passed on just for the final portion of the final call. With n = 0 the loop does
      // nothing, so stream/empty.deflated is left for the finishing call further down.
      for (size_t done = 0; done < n;) {
        size_t k = std::min<size_t>(n - done, ZS_STREAMPIECE);
        // deflate may hold its input back and return no bytes. The piece is handed over all the
        // same, because its length and CRC must still enter the entry's totals.
        piece(d.run(p + done, k, last && done + k == n, ZS_BUFFERSIZE), p + done, k);
        done += k;
      }
    });
    // Ends the stream for plans without `final` and for empty data. Where the last portion already
    // ended it, this run has to return no bytes, or the archive would differ from the library's.
    // The piece declares no data, so the CRC and the length stay as they are.
    if (s.method == 8) piece(d.run(&none, 0, true, ZS_BUFFERSIZE), &none, 0);
    EXPECT_EQ(zs_entryend(a, e, nullptr), e);
  }
  EXPECT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  return f.bytes();
}

// The plans cross whole and streamed entries with stored and deflated data, empty entries, and
// streams ended either by the last data call or by the end call. Noise is there as input that
// deflate can hardly shrink.
TEST_F(RawTest, SameBytesAsTheLibraryCompressing) {
  // One archive pins local headers, data, descriptors and the central directory at once.
  const std::vector<Planned> plans = {
      {"whole/stored.bin", false, 0, randombytes(300000, 1), 0, false},
      {"whole/text.txt", false, 8, textbytes(3 * 1048576 + 5, 2), 0, false},
      {"whole/noise.bin", false, 8, randombytes(1048576 + 9, 3), 0, false},
      {"whole/empty.txt", false, 0, {}, 0, false},
      {"whole/empty.deflated", false, 8, {}, 0, false},
      {"stream/stored.bin", true, 0, randombytes(2 * 1048576 + 14, 4), 700000, false},
      {"stream/text.txt", true, 8, textbytes(1048576 + 7, 5), 333333, true},
      {"stream/noise.bin", true, 8, randombytes(500000, 6), 500000, true},
      {"stream/nofinal.txt", true, 8, textbytes(100000, 7), 4096, false},
      {"stream/empty.bin", true, 0, {}, 1, false},
      {"stream/empty.deflated", true, 8, {}, 1, true},
  };
  Bytes library = writewithlibrary(plans);
  Bytes raw = writewithrawcalls(plans);
  // Has to stop the test when the sizes differ: the three-iterator std::mismatch below reads as
  // many bytes from `library` as `raw` holds, and would run past the end of a shorter one.
  ASSERT_EQ(raw.size(), library.size());
  auto diff = std::mismatch(raw.begin(), raw.end(), library.begin());
  EXPECT_TRUE(diff.first == raw.end()) << "first difference at byte " << (diff.first - raw.begin());
}

TEST_F(RawTest, LongPieceCrcsCombine) {
  // crc32_combine takes its length as a z_off_t, 32 bits wide where long is (armhf): a piece of
  // more than 2 GiB must still move the CRC past all of its bytes. Both values are crc32 over
  // the bytes themselves: 4,294,967,291 zero bytes, and "abc" followed by them.
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybeginx(a, "long", 0, 8, ZS_ENTRY_RAW, nullptr);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // A deflate piece may carry no bytes and still declare data, so the CRC and the size can be
  // moved on without compressing anything.
  ASSERT_EQ(zs_entrydataraw(a, e, &none, 0, 3, crcof(abc, 3), nullptr), e);
  // The length exceeds 2147483647, the largest signed 32-bit value. The CRC passed is that of the
  // zero bytes alone, and the library has to combine it with the CRC of "abc".
  ASSERT_EQ(zs_entrydataraw(a, e, &none, 0, 4294967291LL, 0x6DD90A9Du, nullptr), e);
  EXPECT_EQ(e->crc, 0x6C081126u);
  // 3 + 4294967291 = 4294967294, a total that still fits in 32 bits. The entry is never ended, as
  // its data is no real deflate stream; the fields checked here are the whole result.
  EXPECT_EQ(e->uncompressedsize, 4294967294u);
  zs_free(a);
}

// Runs the readers on `path` and compares what each extracts with `entries`.
struct Expected {
  std::string name;
  Bytes data;
};

// `entries` must be in archive order, because ziptool is asked for them by index. Each name is
// also used as a plain file name inside the output directory and goes unquoted into the ziptool
// command, so it should hold no slash or shell character.
void expectreaderstake(const std::string &dir, const std::string &zip,
                       const std::vector<Expected> &entries) {
  struct Reader {
    const char *tool;
    const char *name;
    std::string command;  // extracts into OUT
  } readers[] = {
      {"unzip", "unzip", "unzip -t -qq ZIP && unzip -qq -o ZIP -d OUT"},
      {"python3", "python",
       "python3 -c 'import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "z.extractall(sys.argv[2])' ZIP OUT"},
      {"7zz", "7z", "7zz t ZIP && 7zz x -y -oOUT ZIP"},
      {"bsdtar", "bsdtar", "bsdtar -xf ZIP -C OUT"},
      {"bsdtar", "bsdtar-pipe", "cat ZIP | bsdtar -xf - -C OUT"},
      {"java", "java", "java " ZIPWRITER_TEST_SOURCE_DIR "/ReadZip.java ZIP OUT"},
      {"ziptool", "ziptool", "true"},
  };
  // ziptool prints one entry at a time, by index.
  for (size_t i = 0; i < entries.size(); i++)
    readers[std::size(readers) - 1].command += " && ziptool ZIP cat " + std::to_string(i) +
                                               " >OUT/" + entries[i].name;
  for (const Reader &r : readers) {
    SCOPED_TRACE(r.name);
    // A tool that is not installed fails the test rather than skipping it, so a pass means that
    // all the readers ran. The assertion returns from this function only; the caller carries on.
    ASSERT_TRUE(havecommand(r.tool)) << r.tool << " is not installed: run scripts/deps.sh";
    // The directory takes the row's name and not the tool's. bsdtar has two rows, file and pipe,
    // and in a shared directory the second could pass on files the first had extracted.
    std::string out = dir + "/" + r.name;
    mkdir(out.c_str(), 0755);
    std::string command;
    // Puts the quoted paths in place of ZIP and OUT wherever they stand, even inside a word: -oOUT
    // becomes -o followed by the directory. The match is case-sensitive, so ZipFile and
    // ReadZip.java stay as they are.
    for (size_t i = 0; i < r.command.size(); i++) {
      if (r.command.compare(i, 3, "ZIP") == 0) {
        command += quote(zip);
      } else if (r.command.compare(i, 3, "OUT") == 0) {
        command += quote(out);
      } else {
        command += r.command[i];
        continue;
      }
      // Together with the loop's own i++ this steps over the three letters of the placeholder;
      // ordinary characters take the `continue` above and move by one.
      i += 2;
    }
    // The parentheses make the redirection cover the whole chain of commands joined by &&, not
    // just the last. The ziptool commands redirect their own output to files, and that inner
    // redirection wins.
    ASSERT_EQ(run("(" + command + ") >/dev/null 2>&1").status, 0) << command;
    for (const Expected &e : entries) {
      SCOPED_TRACE(e.name);
      EXPECT_TRUE(readfile(out + "/" + e.name) == e.data);
    }
  }
}

TEST_F(RawTest, IndependentlyCompressedPiecesAreReadBack) {
  // Blocks compressed each on its own, as threads would: a fresh stream per block, ended with
  // a sync or full flush, the last with Z_FINISH; the pieces' CRCs are combined by the library.
  std::string dir = tempdir();
  std::vector<Expected> entries;
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  struct Blocks {
    const char *name;
    Bytes data;
    size_t block;
    int level, flush;
    size_t dictionary;
    bool emptylast;  // a last block with no data, only the end of the stream
  } cases[] = {
      {"sync-dictionary.txt", textbytes(1500000, 11), 131072, 6, Z_SYNC_FLUSH, 32768, false},
      {"full-flush.bin", randombytes(700001, 12), 100000, 1, Z_FULL_FLUSH, 0, false},
      {"level9-emptylast.txt", textbytes(400000, 13), 65536, 9, Z_SYNC_FLUSH, 32768, true},
      {"one-block.txt", textbytes(1000, 14), 1 << 20, 6, Z_SYNC_FLUSH, 0, false},
  };
  for (const Blocks &c : cases) {
    zs_entry *e = zs_entrybeginx(a, c.name, 1623764731, 8, ZS_ENTRY_RAW, nullptr);
    ASSERT_NE(e, nullptr);
    size_t n = c.data.size();
    // The 1500000 bytes of the first case make eleven blocks of 131072 and one of 58208. In the
    // second, 700001 bytes by 100000 end in a block of a single byte.
    for (size_t from = 0; from < n; from += c.block) {
      size_t to = std::min(n, from + c.block);
      // Z_FINISH marks the end of the deflate data and may appear just once, at the very end. With
      // emptylast the last data block is therefore only flushed, and the end of the stream follows
      // in a piece of its own.
      int flush = to == n && !c.emptylast ? Z_FINISH : c.flush;
      // A sync or full flush ends on a byte boundary without a final block, which is what lets the
      // output of separate streams be joined into one. The last argument is 0 for the full-flush
      // case, so its blocks refer to nothing before them.
      Bytes out = deflateblock(c.data, from, to, c.level, flush, c.dictionary);
      ASSERT_EQ(zs_entrydataraw(a, e, out.data(), static_cast<int64_t>(out.size()),
                                static_cast<int64_t>(to - from),
                                crcof(c.data.data() + from, to - from), nullptr),
                e);
    }
    // The piece holds a few bytes of deflate data but stands for none, so its size and CRC are
    // both 0, the CRC of empty data. Combining it must leave the entry's CRC unchanged.
    if (c.emptylast) {
      Bytes out = deflateblock(c.data, n, n, c.level, Z_FINISH, 0);
      ASSERT_EQ(zs_entrydataraw(a, e, out.data(), static_cast<int64_t>(out.size()), 0, 0, nullptr),
                e);
    }
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    // The library saw only compressed bytes and one CRC per piece; equality with the CRC of the
    // whole text shows that the pieces were combined in order and with the right lengths.
    EXPECT_EQ(e->crc, crcof(c.data)) << c.name;
    EXPECT_EQ(e->uncompressedsize, n);
    entries.push_back({c.name, c.data});
  }
  // Stored pieces of any size, an empty one among them, and a whole entry that another encoder
  // (level 9) compressed.
  Bytes stored = randombytes(300000, 15);
  zs_entry *s = zs_entrybeginx(a, "stored-pieces.bin", 0, 0, ZS_ENTRY_RAW, nullptr);
  // The ranges cover all 300000 bytes without a gap: 1 byte, none, 249999 and 50000. For stored
  // data the compressed and plain lengths are the same number.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 1}, {1, 250000}, {250000, 300000}})
    ASSERT_EQ(zs_entrydataraw(a, s, stored.data() + from, static_cast<int64_t>(to - from),
                              static_cast<int64_t>(to - from),
                              crcof(stored.data() + from, to - from), nullptr),
              s);
  ASSERT_EQ(zs_entryend(a, s, nullptr), s);
  entries.push_back({"stored-pieces.bin", stored});
  Bytes text = textbytes(200000, 16);
  Bytes packed = deflateblock(text, 0, text.size(), 9, Z_FINISH, 0);
  ASSERT_NE(zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()),
                             static_cast<int64_t>(text.size()), crcof(text), "whole-level9.txt", 0,
                             8, nullptr),
            nullptr);
  entries.push_back({"whole-level9.txt", text});
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  f.save(dir + "/pieces.zip");
  expectreaderstake(dir, dir + "/pieces.zip", entries);
  run("rm -rf " + quote(dir));
}

TEST_F(RawTest, WrongCrcIsLeftToReaders) {
  // The library takes the caller's CRC as it is; readers find the damage.
  std::string dir = tempdir();
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  Bytes text = textbytes(50000, 21);
  Bytes packed = deflateblock(text, 0, text.size(), 6, Z_FINISH, 0);
  // Flipping the lowest bit makes the recorded CRC wrong while data and sizes stay right, so a
  // reader can object to nothing else. The streamed entry below does the same with the highest
  // bit.
  ASSERT_NE(zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()),
                             static_cast<int64_t>(text.size()), crcof(text) ^ 1, "whole.txt", 0, 8,
                             nullptr),
            nullptr);
  zs_entry *e = zs_entrybeginx(a, "streamed.txt", 0, 8, ZS_ENTRY_RAW, nullptr);
  ASSERT_EQ(zs_entrydataraw(a, e, packed.data(), static_cast<int64_t>(packed.size()),
                            static_cast<int64_t>(text.size()), crcof(text) ^ 0x80000000u, nullptr),
            e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  // An undamaged entry after the two bad ones shows that readers find their way past them and that
  // the errors stay with their own entries.
  ASSERT_NE(zs_writeentryraw(a, text.data(), 10, 10, crcof(text.data(), 10), "good.txt", 0, 0,
                             nullptr),
            nullptr);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  zs_free(a);
  std::string zip = quote(dir + "/badcrc.zip");
  f.save(dir + "/badcrc.zip");
  RunResult r = run("unzip -t " + zip + " 2>&1");
  EXPECT_NE(r.status, 0);
  // Picks what unzip says about one entry. The 9 is the length of "testing: ", and the padding
  // after the name is dropped, so a line ending in "good.txt" and spaces before "OK" gives "OK".
  // The space searched for after the name keeps it from matching a longer one; an entry not listed
  // gives an empty string.
  auto line = [&](const std::string &name) {
    size_t at = r.out.find("testing: " + name + " ");
    if (at == std::string::npos) return std::string();
    std::string rest = r.out.substr(at + 9 + name.size());
    rest = rest.substr(0, rest.find('\n'));
    return rest.substr(rest.find_first_not_of(' '));
  };
  char want[100];
  // unzip names the CRC it computed from the data first and the recorded one second, so the true
  // value comes before the altered one.
  snprintf(want, sizeof want, "bad CRC %08x  (should be %08x)", crcof(text), crcof(text) ^ 1);
  EXPECT_EQ(line("whole.txt"), want) << r.out;
  snprintf(want, sizeof want, "bad CRC %08x  (should be %08x)", crcof(text),
           crcof(text) ^ 0x80000000u);
  EXPECT_EQ(line("streamed.txt"), want) << r.out;
  EXPECT_EQ(line("good.txt"), "OK") << r.out;
  // The script catches the error for each entry and goes on, which is why its exit status is 0
  // although two entries are bad; the verdicts are in the output.
  r = run(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for n in z.namelist():\n"
      "  try: z.read(n); print(n, \"ok\")\n"
      "  except zipfile.BadZipFile as e: print(n, e)' " +
      zip);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "whole.txt Bad CRC-32 for file 'whole.txt'\n"
            "streamed.txt Bad CRC-32 for file 'streamed.txt'\n"
            "good.txt ok\n");
  r = run("7zz t " + zip + " 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("CRC Failed : whole.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CRC Failed : streamed.txt"), std::string::npos) << r.out;
  run("rm -rf " + quote(dir));
}

// One refused call: its message, and that it changed nothing.
struct Refusal {
  const char *what;
  const uint8_t *data;
  int64_t datasize, uncompressedsize;
  const char *name;
  int method;
  std::string message;
};

TEST_F(RawTest, WholeEntryRefusals) {
  static const uint8_t abc[] = {'a', 'b', 'c'};
  const Refusal cases[] = {
      {"null name", abc, 3, 3, nullptr, 0, ""},
      {"negative data size", abc, -1, 3, "n", 8, "zs_writeentryraw(n): Negative data size -1\n"},
      {"negative uncompressed size", abc, 3, -3, "n", 8,
       "zs_writeentryraw(n): Negative uncompressed size -3\n"},
      {"null data", nullptr, 3, 3, "d", 0, "zs_writeentryraw(d): No data for 3 bytes\n"},
      {"method 1", abc, 3, 3, "m", 1, "zs_writeentryraw(m): Unrecognized compression method: 1\n"},
      {"method -1", abc, 3, 3, "m", -1,
       "zs_writeentryraw(m): Unrecognized compression method: -1\n"},
      {"stored sizes differ", abc, 3, 4, "s", 0,
       "zs_writeentryraw(s): Stored data of 3 bytes with an uncompressed size of 4\n"},
  };
  // Every row starts from a new archive that already holds one good entry, so that damage to the
  // list of entries, and not just to an empty archive, would show.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    resetwritehook();
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_NE(zs_writeentryraw(a, abc, 3, 3, crcof(abc, 3), "before", 0, 0, nullptr), nullptr);
    size_t before = f.bytes().size();
    resetwritehook();
    writehook.failat = 0;  // anything that got past the tests fails loudly here
    writehook.failerrno = EIO;
    // Starts at a value the call would not leave, so that the 0 checked below must have been
    // stored by it. A writestatus of 0 means refused before writing, and -1 a failed write.
    int64_t ws = 99;
    StderrCapture err;
    EXPECT_EQ(zs_writeentryraw(a, c.data, c.datasize, c.uncompressedsize, 0, c.name, 0, c.method,
                               &ws),
              nullptr);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(writehook.calls, 0);
    EXPECT_EQ(f.bytes().size(), before);
    EXPECT_EQ(a->entrycount, 1);
    // With one entry in the list, first and last are the same. A refused entry that had been
    // linked in would make them differ even if the count were right.
    EXPECT_EQ(a->lastentry, a->firstentry);
    zs_free(a);
  }
  // The largest sizes pass the tests (the header write, made to fail, shows it).
  zs_archive *a = zs_init(-1, nullptr);
  // No reset is needed: the last row of the loop reset the hook and made no write, so the next
  // write is call 0. The descriptor is -1, and getting ENOSPC shows that the error came from the
  // hook.
  writehook.failat = 0;
  writehook.failerrno = ENOSPC;
  StderrCapture err;
  // The array has 3 bytes while the size claims INT64_MAX. That works because the header is
  // written first and its failure ends the call before any data is read.
  EXPECT_EQ(zs_writeentryraw(a, abc, INT64_MAX, INT64_MAX, 0, "max", 0, 8, nullptr), nullptr);
  EXPECT_EQ(err.text(), std::string("Error writing ZIP local header: ") + strerror(ENOSPC) + "\n");
  EXPECT_EQ(zs_writeentryraw(nullptr, abc, 3, 3, 0, "x", 0, 0, nullptr), nullptr);
  EXPECT_EQ(a->entrycount, 0);
  zs_free(a);
}

TEST_F(RawTest, StreamedRefusalsChangeNothing) {
  static const uint8_t abc[] = {'a', 'b', 'c'};
  for (int method : {0, 8}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybeginx(a, "r", 0, method, ZS_ENTRY_RAW, nullptr);
    ASSERT_NE(e, nullptr);
    // For method 8 these five bytes are a complete raw deflate stream for "abc", as the rawinflate
    // check at the end confirms. The entry can thus be ended properly after the refusals.
    Bytes stream = method == 8 ? Bytes{0x4b, 0x4c, 0x4a, 0x06, 0x00}
                               : Bytes(abc, abc + 3);  // "abc"
    ASSERT_EQ(zs_entrydataraw(a, e, stream.data(), static_cast<int64_t>(stream.size()), 3,
                              crcof(abc, 3), nullptr),
              e);
    // A copy taken after one accepted piece, so the totals compared later are not zero and a
    // refusal that cleared or advanced them would be noticed.
    const zs_entry saved = *e;
    size_t before = f.bytes().size();
    resetwritehook();
    // A deflate piece may hold fewer bytes than its data, none at all even, while the caller's
    // stream holds them back; stored pieces hold exactly their data.
    std::string m = method == 8 ? ""
                                : "zs_entrydataraw(r): Stored data of 3 bytes with an uncompressed "
                                  "size of 4\n";
    {
      int64_t ws = 99;
      StderrCapture err;
      EXPECT_EQ(zs_entrydataraw(a, e, abc, -1, 3, 0, &ws), nullptr);
      EXPECT_EQ(zs_entrydataraw(a, e, abc, 3, -3, 0, nullptr), nullptr);
      EXPECT_EQ(zs_entrydataraw(a, e, nullptr, 3, 3, 0, nullptr), nullptr);
      // For a deflated entry 3 bytes that stand for 4 are a valid piece and would be taken,
      // changing the totals. Only stored entries can refuse it, and `m` adds the message line for
      // them alone.
      if (method == 0) {
        EXPECT_EQ(zs_entrydataraw(a, e, abc, 3, 4, 0, nullptr), nullptr);
      }
      EXPECT_EQ(zs_entrydata(a, e, abc, 3, 0, nullptr), nullptr);
      // A null archive or entry is refused without a message, so the text expected below has no
      // line for these two calls.
      EXPECT_EQ(zs_entrydataraw(nullptr, e, abc, 3, 3, 0, nullptr), nullptr);
      EXPECT_EQ(zs_entrydataraw(a, nullptr, abc, 3, 3, 0, nullptr), nullptr);
      EXPECT_EQ(err.text(),
                "zs_entrydataraw(r): Negative data size -1\n"
                "zs_entrydataraw(r): Negative uncompressed size -3\n"
                "zs_entrydataraw(r): No data for 3 bytes\n" +
                    m + "zs_entrydata(r): Entry was begun for raw data\n");
      EXPECT_EQ(ws, 0);
    }
    EXPECT_EQ(writehook.calls, 0);
    EXPECT_EQ(e->crc, saved.crc);
    EXPECT_EQ(e->compressedsize, saved.compressedsize);
    EXPECT_EQ(e->uncompressedsize, saved.uncompressedsize);
    EXPECT_EQ(f.bytes().size(), before);
    // The entry is still good.
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    Bytes b = f.bytes();
    // The local header takes 30 bytes and the name "r" one, so the data starts at 31 and the
    // descriptor follows it: at 36 for the deflated entry, at 34 for the stored one. It holds a
    // signature, the CRC and two 4-byte sizes.
    size_t end = 31 + stream.size();
    EXPECT_EQ(le32(b, end), 0x08074B50u);
    EXPECT_EQ(le32(b, end + 4), crcof(abc, 3));
    EXPECT_EQ(le32(b, end + 8), stream.size());
    EXPECT_EQ(le32(b, end + 12), 3u);
    Bytes got = method == 8 ? rawinflate(b.data() + 31, stream.size())
                            : Bytes(b.begin() + 31, b.begin() + end);
    EXPECT_EQ(got, Bytes(abc, abc + 3));
    zs_free(a);
  }
}

// A streamed raw entry at the size limit, INT64_MAX in all. The uncompressed total gets there
// through declared sizes alone (a deflate piece may stand for any amount of data); the
// compressed total, bytes written, is set in the entry. A piece that would take either past
// the limit is refused before any of it goes out and leaves the entry as it was: it then takes
// a piece that reaches the limit exactly and ends with the limit in its 8-byte descriptor.
TEST_F(RawTest, StreamedSizeLimitsAreExact) {
  static const uint8_t data[11] = {0};
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  const std::string toolarge =
      "zs_entrydataraw(l): Individual entries cannot exceed 9223372036854775807 bytes\n";
  const std::string compressedtoolarge =
      "zs_entrydataraw(l): Compressed entry cannot exceed 9223372036854775807 bytes\n";
  struct {
    const char *what;
    int method;
    bool written;  // the compressed total is near the limit, not the declared one
    std::string message;
  } cases[] = {
      {"deflated, declared sizes", 8, false, toolarge},
      {"deflated, bytes written", 8, true, compressedtoolarge},
      {"stored", 0, true, toolarge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybeginx(a, "l", 0, c.method, ZS_ENTRY_RAW, nullptr);
    ASSERT_NE(e, nullptr);
    if (c.written) {
      // Writing this many bytes is out of the question, so the field is set directly. A stored
      // entry has equal sizes at all times, so both are moved; a deflated one can have its
      // compressed size near the limit alone.
      e->compressedsize = limit - 10;
      if (c.method == 0) e->uncompressedsize = limit - 10;
    } else {
      // One real byte that claims limit - 10 bytes of data brings the declared total to the edge
      // through the public call, with no field touched.
      ASSERT_EQ(zs_entrydataraw(a, e, data, 1, static_cast<int64_t>(limit - 10), 0x12345678,
                                nullptr),
                e);
      ASSERT_EQ(e->uncompressedsize, limit - 10);
    }
    const zs_entry saved = *e;
    const size_t before = f.bytes().size();
    resetwritehook();
    // Puts n where the row needs it. Declared sizes: no bytes, n declared. Bytes written: n bytes,
    // none declared. Stored: n of both, since these must agree. The CRC is that of as many zero
    // bytes as are declared.
    auto piece = [&](int64_t n) {
      int64_t datasize = c.written ? n : 0, uncompressed = c.written && c.method == 8 ? 0 : n;
      uint32_t crc = uncompressed <= 11 ? crcof(data, static_cast<size_t>(uncompressed)) : 0;
      return zs_entrydataraw(a, e, data, datasize, uncompressed, crc, nullptr);
    };
    {
      StderrCapture err;
      // limit - 10 + 11 is one past INT64_MAX, the smallest excess there is; the piece of 10
      // further down lands exactly on the limit. Together they pin the comparison to the byte.
      EXPECT_EQ(piece(11), nullptr);
      EXPECT_EQ(err.text(), c.message);
    }
    EXPECT_EQ(writehook.calls, 0) << "nothing of a refused piece goes out";
    EXPECT_EQ(f.bytes().size(), before);
    EXPECT_EQ(e->broken, 0);
    EXPECT_EQ(e->crc, saved.crc);
    EXPECT_EQ(e->compressedsize, saved.compressedsize);
    EXPECT_EQ(e->uncompressedsize, saved.uncompressedsize);
    ASSERT_EQ(piece(10), e);
    EXPECT_EQ(c.written ? e->compressedsize : e->uncompressedsize, limit);
    EXPECT_EQ(f.bytes().size(), before + (c.written ? 10 : 0));
    ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    Bytes b = f.bytes();
    // The descriptor is 24 bytes here: a signature and a CRC of 4 each, then two sizes of 8. With
    // 4-byte sizes it would be 16.
    ASSERT_EQ(b.size(), before + (c.written ? 10 : 0) + 24);
    size_t dd = b.size() - 24;
    EXPECT_EQ(le32(b, dd), 0x08074B50u);
    EXPECT_EQ(le32(b, dd + 4), e->crc);
    EXPECT_EQ(le64(b, dd + 8), e->compressedsize);
    EXPECT_EQ(le64(b, dd + 16), e->uncompressedsize);
    // Just one total reaches the limit in the deflated rows: when sizes are declared, the
    // compressed one is a single byte. The larger of the two is therefore the one to compare.
    EXPECT_EQ(std::max(e->compressedsize, e->uncompressedsize), limit);
    zs_free(a);
  }
}

TEST_F(RawTest, WholeEntryPastFourGibibytesTakesZip64Sizes) {
  // The sizes are the caller's: three bytes of data that stand for 5 GiB, and 5 GiB of stored
  // data never read (its writes are counted, not stored). Both sizes, in that order, go into
  // the local header's ZIP64 extra field, and the central header escapes both.
  if (sizeof(void *) < 8) GTEST_SKIP() << "a 32-bit address space cannot map 5 GiB";
  const int64_t big = INT64_C(5) << 30;
  // A read-only anonymous mapping reads as zeros, and MAP_NORESERVE asks for no swap to be set
  // aside, so 5 GiB can be addressed without having that much memory.
  void *zeros = mmap(nullptr, static_cast<size_t>(big), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const uint8_t *z = static_cast<const uint8_t *>(zeros);
  struct {
    int method;
    int64_t datasize;
  } cases[] = {{8, 3}, {0, big}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    resetwritehook();
    // Keeps the stored row's large writes out of the file, while headers and the 3-byte data are
    // small enough to be kept. It goes back to 0 before zs_finish, once the entry is written.
    writehook.discardabove = 65536;
    zs_entry *e = zs_writeentryraw(a, z, c.datasize, big, 0x12345678u, "big", 0, c.method, nullptr);
    ASSERT_NE(e, nullptr);
    writehook.discardabove = 0;
    ASSERT_EQ(zs_finish(a, nullptr), 0);
    Bytes b = f.bytes();
    EXPECT_EQ(le16(b, 4), 45);            // version needed to extract
    EXPECT_EQ(le32(b, 14), 0x12345678u);  // crc-32
    EXPECT_EQ(le32(b, 18), 0xFFFFFFFFu);  // compressed size
    EXPECT_EQ(le32(b, 22), 0xFFFFFFFFu);  // uncompressed size
    // The extra field has 4 bytes of ID and length and two 8-byte sizes, 20 in all. It starts at
    // 33, after the 30-byte header and the name "big", so the sizes are at 37 and 45, uncompressed
    // first.
    EXPECT_EQ(le16(b, 28), 20);           // extra field length
    EXPECT_EQ(le16(b, 33), 1);            // ZIP64 header ID
    EXPECT_EQ(le16(b, 35), 16);
    EXPECT_EQ(le64(b, 37), static_cast<uint64_t>(big));
    EXPECT_EQ(le64(b, 45), static_cast<uint64_t>(c.datasize));
    // The data (when it was kept) and then the central header.
    size_t cd = 53 + (c.method == 8 ? 3 : 0);
    EXPECT_EQ(le32(b, cd), 0x02014B50u);
    EXPECT_EQ(le16(b, cd + 6), 45);
    EXPECT_EQ(le32(b, cd + 20), 0xFFFFFFFFu);
    EXPECT_EQ(le32(b, cd + 24), 0xFFFFFFFFu);
    EXPECT_EQ(le16(b, cd + 30), 20);
    // The central header's fixed part is 46 bytes and the name 3, which puts its extra field at
    // 49; the added 4 skips the ID and length.
    EXPECT_EQ(le64(b, cd + 49 + 4), static_cast<uint64_t>(big));
    EXPECT_EQ(le64(b, cd + 49 + 12), static_cast<uint64_t>(c.datasize));
    zs_free(a);
  }
  munmap(zeros, static_cast<size_t>(big));
}

TEST_F(RawTest, StreamedRawEntryPastFourGibibytes) {
  // The two flags together: the local header announces 8-byte descriptor sizes, and pieces
  // that stand for 5 GiB of data end in a 24-byte descriptor and a central header with both
  // sizes escaped.
  static const uint8_t piece[] = {1, 2, 3, 4};
  // 2684354560 bytes, half of 5 GiB. Neither the two declared halves nor their sum fits in a
  // signed 32-bit number, and the sum does not fit in 32 bits at all.
  const int64_t half = INT64_C(5) << 29;
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  zs_entry *e = zs_entrybeginx(a, "s", 0, 8, ZS_ENTRY_RAW | ZS_ENTRY_ZIP64, nullptr);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(zs_entrydataraw(a, e, piece, 4, half, 0, nullptr), e);
  ASSERT_EQ(zs_entrydataraw(a, e, piece, 4, half, 0, nullptr), e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  Bytes b = f.bytes();
  EXPECT_EQ(le16(b, 4), 45);
  // Bit 3 of the general purpose flags says that the sizes come in a descriptor after the data.
  // The ZIP64 field in the local header therefore holds two zeros, checked below.
  EXPECT_EQ(le16(b, 6), 8);
  EXPECT_EQ(le16(b, 28), 20);
  EXPECT_EQ(le64(b, 31 + 4), 0u);
  EXPECT_EQ(le64(b, 31 + 12), 0u);
  // Header 30, name 1 and extra field 20 make 51, and two pieces of 4 bytes follow, so the
  // descriptor is at 59 and the central header 24 bytes later, at 83.
  size_t dd = 51 + 8;
  EXPECT_EQ(le32(b, dd), 0x08074B50u);
  EXPECT_EQ(le64(b, dd + 8), 8u);
  EXPECT_EQ(le64(b, dd + 16), static_cast<uint64_t>(2 * half));
  size_t cd = dd + 24;
  EXPECT_EQ(le32(b, cd), 0x02014B50u);
  EXPECT_EQ(le32(b, cd + 20), 0xFFFFFFFFu);
  EXPECT_EQ(le64(b, cd + 47 + 4), static_cast<uint64_t>(2 * half));
  // The compressed size is only 8 and would fit in its 4-byte field, yet it is escaped along with
  // the uncompressed one and stands second in the extra field.
  EXPECT_EQ(le64(b, cd + 47 + 12), 8u);
  zs_free(a);
}

TEST_F(RawTest, BeginFlagsAndMixing) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  {
    StderrCapture err;
    int64_t ws = 99;
    EXPECT_EQ(zs_entrybeginx(a, "f", 0, 8, 4, &ws), nullptr);
    // A known flag does not excuse an unknown bit beside it. The message shows the whole value
    // passed, known bits included.
    EXPECT_EQ(zs_entrybeginx(a, "f", 0, 0, ZS_ENTRY_RAW | 0x80, nullptr), nullptr);
    EXPECT_EQ(zs_entrybeginx(a, "f", 0, 8, -1, nullptr), nullptr);
    EXPECT_EQ(zs_entrybeginx(a, "m", 0, 5, ZS_ENTRY_RAW, nullptr), nullptr);
    EXPECT_EQ(err.text(),
              "zs_entrybeginx(f): Unknown flags 0x4\n"
              "zs_entrybeginx(f): Unknown flags 0x81\n"
              "zs_entrybeginx(f): Unknown flags 0xffffffff\n"
              "Unrecognized compression method: 5\n");
    EXPECT_EQ(ws, 0);
  }
  EXPECT_EQ(a->entrycount, 0);
  // Nothing was written by the refused begins, so the entry begun next starts at offset 0; the
  // data offset of 33 used below (30 and the name "lib") depends on that.
  EXPECT_EQ(f.bytes().size(), 0u);
  // A library-compressed entry takes no raw pieces, and its stream goes on unharmed.
  Bytes text = textbytes(3000, 31);
  zs_entry *e = zs_entrybeginx(a, "lib", 0, 8, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->raw, 0);
  ASSERT_EQ(zs_entrydata(a, e, text.data(), 1000, 0, nullptr), e);
  {
    StderrCapture err;
    // Placed between two data calls of one deflate stream on purpose: if the refused piece had
    // written or compressed anything, the text inflated afterwards would not match.
    EXPECT_EQ(zs_entrydataraw(a, e, text.data(), 3, 3, 0, nullptr), nullptr);
    EXPECT_EQ(err.text(), "zs_entrydataraw(lib): Entry was not begun for raw data\n");
  }
  ASSERT_EQ(zs_entrydata(a, e, text.data() + 1000, 2000, 1, nullptr), e);
  ASSERT_EQ(zs_entryend(a, e, nullptr), e);
  Bytes b = f.bytes();
  EXPECT_EQ(rawinflate(b.data() + 33, e->compressedsize), text);
  // A raw entry opens no deflate stream.
  zs_entry *r = zs_entrybeginx(a, "raw", 0, 8, ZS_ENTRY_RAW, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->raw, 1);
  // zlib keeps its memory behind this pointer, so null means that no stream was set up. The caller
  // has to supply the end of the deflate data, since zs_entryend writes none for a raw entry.
  EXPECT_EQ(r->zstream.state, nullptr);
  ASSERT_EQ(zs_entryend(a, r, nullptr), r);
  EXPECT_EQ(r->compressedsize, 0u) << "the end call adds nothing to a raw entry";
  zs_free(a);
}

TEST_F(RawTest, WriteFailures) {
  // A partial write(2) is resumed, so each failure here is a write that returns -1, some rows
  // after a partial one. A piece that fails once some of it went out breaks its entry; a
  // failed end takes the entry out of the archive.
  static const uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    const char *what;
    int call;  // 0 whole entry, 1 piece, 2 end
    // Counted from the reset just before the call under test. In "whole: data partial, then fails"
    // write 0 is the 31-byte header, write 1 takes 2 of the 3 data bytes and write 2 fails,
    // leaving 33 bytes.
    int failat, shortat, partial;
    const char *message;  // "HEADER", "DATA" or "DESC", each with EIO's text
    size_t written;       // bytes the failed call left on the descriptor
  } cases[] = {
      {"whole: header fails", 0, 0, -1, 0, "HEADER", 0},
      {"whole: header partial, then fails", 0, 1, 0, 5, "HEADER", 5},
      {"whole: data fails", 0, 1, -1, 0, "DATA", 31},
      {"whole: data partial, then fails", 0, 2, 1, 2, "DATA", 33},
      {"piece fails", 1, 0, -1, 0, "DATA", 0},
      {"piece partial, then fails", 1, 1, 0, 1, "DATA", 1},
      {"descriptor fails", 2, 0, -1, 0, "DESC", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    zs_entry *e = zs_entrybeginx(a, "p", 0, 0, ZS_ENTRY_RAW, nullptr);
    ASSERT_EQ(zs_entrydataraw(a, e, abc, 3, 3, crcof(abc, 3), nullptr), e);
    // A whole entry is written between entries, so the open one is ended first; the other two
    // calls need it still open.
    if (c.call == 0) {
      ASSERT_EQ(zs_entryend(a, e, nullptr), e);
    }
    const zs_entry saved = *e;
    size_t before = f.bytes().size();
    resetwritehook();
    writehook.failat = c.failat;
    writehook.failerrno = EIO;
    writehook.shortat = c.shortat;
    writehook.shortlength = c.partial;
    int64_t ws = 99;
    StderrCapture err;
    zs_entry *r = c.call == 0   ? zs_writeentryraw(a, abc, 3, 3, crcof(abc, 3), "w", 0, 0, &ws)
                  : c.call == 1 ? zs_entrydataraw(a, e, abc, 3, 3, crcof(abc, 3), &ws)
                                : zs_entryend(a, e, &ws);
    EXPECT_EQ(r, nullptr);
    char want[200];
    std::string m = c.message;
    // Only the data message names the descriptor, so it is built at run time from the number this
    // file happened to get.
    snprintf(want, sizeof want, "%s: %s\n",
             m == "HEADER" ? "Error writing ZIP local header"
             : m == "DESC"
                 ? "Error writing streaming ZIP data description"
                 : ("Error writing ZIP entry data (" + std::to_string(f.fd()) + ")").c_str(),
             strerror(EIO));
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(ws, -1);
    EXPECT_EQ(f.bytes().size(), before + c.written);
    // Later offsets in the archive are worked out from this count, so it has to include the bytes
    // of calls that failed, such as the 5 bytes of a partial header.
    EXPECT_EQ(a->writtenbytes, before + c.written) << "every byte that went out is counted";
    if (c.call == 2) {
      // The entry is out of the list at this point, so its fields are not read in this branch.
      EXPECT_EQ(a->entrycount, 0) << "a failed end takes its entry out";
    } else {
      EXPECT_EQ(a->entrycount, 1) << "a failed whole entry leaves nothing behind";
      EXPECT_EQ(e->crc, saved.crc) << "a failed piece leaves the totals as they were";
      EXPECT_EQ(e->compressedsize, saved.compressedsize);
      EXPECT_EQ(e->uncompressedsize, saved.uncompressedsize);
      // Bytes already sent cannot be taken back, and the entry's data then no longer matches its
      // totals. A piece that failed before its first byte did no such harm and leaves the entry
      // unmarked.
      EXPECT_EQ(e->broken, c.call == 1 && c.written > 0 ? 1 : 0);
    }
    zs_free(a);
  }
}

// A raw archive, stopped at its first failed call: the call that failed and its writestatus.
struct Outcome {
  std::string failed;
  int64_t ws = 0;
  int32_t entries = 0;  // entries listed when it stopped
};

// The inputs are static, so repeated runs hand over the same bytes and make the same sequence of
// writes. That is what lets the k-th write of one run stand for the k-th of another.
Outcome rawscenario(zs_archive *a) {
  static const Bytes noise = randombytes(2500000, 41);
  static const Bytes text = textbytes(1500000, 42);
  static const Bytes packed = deflateblock(text, 0, text.size(), 6, Z_FINISH, 0);
  Outcome o;
  int64_t ws = 0;
  // The library call is the second argument, so it has run, and set ws, before this body records
  // the result. On success nothing is stored, and `failed` in the outcome stays empty.
  auto failed = [&](const char *call, bool bad) {
    if (bad) o = {call, ws, a->entrycount};
    return bad;
  };
  if (failed("zs_writeentryraw", zs_writeentryraw(a, noise.data(), 2500000, 2500000, crcof(noise),
                                                  "noise.bin", 0, 0, &ws) == nullptr))
    return o;
  if (failed("zs_writeentryraw",
             zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()),
                              static_cast<int64_t>(text.size()), crcof(text), "text.txt", 0, 8,
                              &ws) == nullptr))
    return o;
  zs_entry *e = zs_entrybeginx(a, "pieces.txt", 0, 8, ZS_ENTRY_RAW, &ws);
  if (failed("zs_entrybeginx", e == nullptr)) return o;
  // Three pieces: 600000, 600000 and 300000 bytes. Only the last ends the stream; the others are
  // flushed to a byte boundary so the next can follow.
  for (size_t from = 0; from < text.size(); from += 600000) {
    size_t to = std::min(text.size(), from + 600000);
    Bytes out = deflateblock(text, from, to, 6, to == text.size() ? Z_FINISH : Z_SYNC_FLUSH, 32768);
    if (failed("zs_entrydataraw",
               zs_entrydataraw(a, e, out.data(), static_cast<int64_t>(out.size()),
                               static_cast<int64_t>(to - from),
                               crcof(text.data() + from, to - from), &ws) == nullptr))
      return o;
  }
  if (failed("zs_entryend", zs_entryend(a, e, &ws) == nullptr)) return o;
  // The return value is not needed, since there is nothing left to skip; a failure is already
  // recorded in `o`.
  failed("zs_finish", zs_finish(a, &ws) != 0);
  return o;
}

TEST_F(RawTest, EveryWriteFailsInTurn) {
  std::vector<std::string> expected;  // per write(2): the call and the message it must print
  {
    // This clean run must not outlive its block. The data message contains the descriptor number,
    // and the runs below can match it only if their files get the same number once this one is
    // closed.
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    ASSERT_EQ(rawscenario(a).failed, "");
    zs_free(a);
    Bytes b = f.bytes();
    size_t pos = 0;
    // Works out which record each write carried from the signature at its offset in the finished
    // file, and from that the message its failure must print. This needs each record to start a
    // write of its own; anything without a known signature counts as entry data.
    for (size_t size : writehook.sizes) {
      switch (le32(b, pos)) {
        case 0x04034B50u: expected.push_back("Error writing ZIP local header: "); break;
        case 0x08074B50u:
          expected.push_back("Error writing streaming ZIP data description: ");
          break;
        case 0x02014B50u: expected.push_back("Error writing ZIP central directory header: "); break;
        case 0x06054B50u:
          expected.push_back("Error writing end of central directory record: ");
          break;
        default:
          expected.push_back("Error writing ZIP entry data (" + std::to_string(f.fd()) + "): ");
      }
      pos += size;
    }
    // The recorded sizes have to add up to the file. A write that took less than it was offered
    // would shift all later offsets and assign the wrong messages.
    ASSERT_EQ(pos, b.size());
  }
  ASSERT_GE(expected.size(), 12u);
  signal(SIGPIPE, SIG_IGN);
  for (size_t k = 0; k < expected.size(); k++) {
    SCOPED_TRACE(testing::Message() << "write " << k);
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    resetwritehook();
    writehook.failat = static_cast<int>(k);
    writehook.failerrno = ENOSPC;
    StderrCapture err;
    Outcome o = rawscenario(a);
    EXPECT_NE(o.failed, "");
    EXPECT_EQ(o.ws, -1);
    EXPECT_EQ(err.text(), expected[k] + strerror(ENOSPC) + "\n");
    // The failing write is number k counted from 0, so k + 1 calls in all means the library
    // neither tried it again nor went on to another record.
    EXPECT_EQ(writehook.calls, static_cast<int>(k) + 1) << "nothing is written after the failure";
    if (o.failed == "zs_writeentryraw") {
      // Writes 0 to 3 are the header and data of noise.bin, so a failure there leaves the archive
      // without entries. A later failure of this call is in text.txt, with noise.bin already
      // listed.
      EXPECT_EQ(a->entrycount, k < 4 ? 0 : 1);
    }
    zs_free(a);
  }
}

TEST_F(RawTest, CxxFace) {
  Bytes text = textbytes(100000, 51);
  Bytes packed = deflateblock(text, 0, text.size(), 6, Z_FINISH, 0);
  Bytes halfa = deflateblock(text, 0, 50000, 6, Z_SYNC_FLUSH, 0);
  // Primed with the 32768 bytes before offset 50000, so it can be inflated only directly after the
  // first half, the order in which the two are written below.
  Bytes halfb = deflateblock(text, 50000, 100000, 6, Z_FINISH, 32768);
  MemFile cxx, c;
  {
    zipwriter::writer zip(cxx.fd());
    zip.addraw("whole.txt", packed.data(), packed.size(), text.size(), crcof(text), 7);
    zip.addraw("stored.txt", text.data(), 10, 10, crcof(text.data(), 10), 7, zipwriter::stored);
    zipwriter::entrystream s = zip.beginraw("halves.txt", 7);
    s.writeraw(halfa.data(), halfa.size(), 50000, crcof(text.data(), 50000));
    s.writeraw(halfb.data(), halfb.size(), 50000, crcof(text.data() + 50000, 50000));
    s.end();
    StderrCapture err;
    try {
      // The refusal has to surface as an exception with EINVAL and the name of the C call, while
      // the detailed line still goes to standard error as it does in C.
      zip.addraw("bad", text.data(), 10, 11, 0, 7, zipwriter::stored);
      ADD_FAILURE() << "stored sizes that differ were taken";
    } catch (const std::system_error &e) {
      EXPECT_EQ(e.code().value(), EINVAL);
      EXPECT_STREQ(e.what(), "zs_writeentryraw: Invalid argument");
    }
    zipwriter::entrystream t = zip.begin("lib.txt", 7);
    // The same stream is written and ended normally afterwards, so the exception must leave both
    // the entry and the writer usable.
    EXPECT_THROW(t.writeraw(halfa.data(), halfa.size(), 50000, 0), std::system_error);
    EXPECT_EQ(err.text(),
              "zs_writeentryraw(bad): Stored data of 10 bytes with an uncompressed size of 11\n"
              "zs_entrydataraw(lib.txt): Entry was not begun for raw data\n");
    t.write(text.data(), text.size(), true);
    t.end();
    zip.finish();
  }
  // Repeats the accepted calls and leaves out the two refused ones. Equal archives then show that
  // the defaults of the C++ calls mean method 8, and that the refusals left no byte behind.
  zs_archive *a = zs_init(c.fd(), nullptr);
  zs_writeentryraw(a, packed.data(), static_cast<int64_t>(packed.size()), 100000, crcof(text),
                   "whole.txt", 7, 8, nullptr);
  zs_writeentryraw(a, text.data(), 10, 10, crcof(text.data(), 10), "stored.txt", 7, 0, nullptr);
  zs_entry *e = zs_entrybeginx(a, "halves.txt", 7, 8, ZS_ENTRY_RAW, nullptr);
  zs_entrydataraw(a, e, halfa.data(), static_cast<int64_t>(halfa.size()), 50000,
                  crcof(text.data(), 50000), nullptr);
  zs_entrydataraw(a, e, halfb.data(), static_cast<int64_t>(halfb.size()), 50000,
                  crcof(text.data() + 50000, 50000), nullptr);
  zs_entryend(a, e, nullptr);
  e = zs_entrybegin(a, "lib.txt", 7, 8, nullptr);
  zs_entrydata(a, e, text.data(), 100000, 1, nullptr);
  zs_entryend(a, e, nullptr);
  zs_finish(a, nullptr);
  zs_free(a);
  EXPECT_TRUE(cxx.bytes() == c.bytes()) << "the C++ face writes what the C calls write";
}

}  // namespace
