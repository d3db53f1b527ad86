// Compact entries and long names (zs_setentries): a table of archives, each written with the
// default entries and with compact ones, must come out the same bytes; what compact entries
// keep, and for how long; names of any length up to 65,535 bytes, and the refusal past it.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const int64_t G4 = 0x100000000ll;

// A mapping never read, as data for raw entries of gigabytes: the capture below never reads
// what lies in it either, it notes its place and size.
const uint8_t *unreadable() {
  static void *region = mmap(nullptr, static_cast<size_t>(G4 + 1048576), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(region);
}

// What the output received: every byte, but for data from the unreadable mapping, which is
// noted as its offset in the mapping and its size. The output calls in `failat` fail.
struct Capture {
  Bytes bytes;
  int calls = 0;
  std::vector<int> failat;
};

int64_t capture(void *context, const uint8_t *data, size_t size) {
  Capture *c = static_cast<Capture *>(context);
  if (std::find(c->failat.begin(), c->failat.end(), c->calls++) != c->failat.end()) {
    errno = ENOSPC;
    return -1;
  }
  const uint8_t *region = sizeof(void *) >= 8 ? unreadable() : nullptr;
  if (region != nullptr && data >= region && data < region + G4 + 1048576) {
    std::string note = "<" + std::to_string(data - region) + "+" + std::to_string(size) + ">";
    c->bytes.insert(c->bytes.end(), note.begin(), note.end());
  } else {
    c->bytes.insert(c->bytes.end(), data, data + size);
  }
  return static_cast<int64_t>(size);
}

zs_entry *whole(zs_archive *a, const std::string &name, const Bytes &data, int method = 0) {
  static const uint8_t none = 0;
  return zs_writeentry(a, data.empty() ? &none : data.data(), static_cast<int64_t>(data.size()),
                       name.c_str(), 1623764731, method, nullptr);
}

zs_entry *streamed(zs_archive *a, const std::string &name, const Bytes &data, int method = 0,
                   int flags = 0) {
  zs_entry *e = zs_entrybeginx(a, name.c_str(), 1623764731, method, flags, nullptr);
  if (e == nullptr) return nullptr;
  for (size_t done = 0; done < data.size(); done += 70000) {
    size_t n = std::min<size_t>(70000, data.size() - done);
    if (zs_entrydata(a, e, data.data() + done, static_cast<int64_t>(n), 0, nullptr) != e)
      return nullptr;
  }
  return zs_entryend(a, e, nullptr);
}

// A raw entry of `size` stored bytes from the unreadable mapping, streamed in 1 GiB pieces.
zs_entry *rawstored(zs_archive *a, const std::string &name, int64_t size, int flags = 0) {
  zs_entry *e = zs_entrybeginx(a, name.c_str(), 0, 0, flags | ZS_ENTRY_RAW, nullptr);
  for (int64_t done = 0; e != nullptr && done < size;) {
    int64_t piece = std::min<int64_t>(size - done, 1ll << 30);
    if (zs_entrydataraw(a, e, unreadable(), piece, piece, 0, nullptr) != e) return nullptr;
    done += piece;
  }
  return e == nullptr ? nullptr : zs_entryend(a, e, nullptr);
}

// zlib's raw deflate of `data`, for raw deflated entries.
Bytes deflated(const Bytes &data) {
  uLongf size = compressBound(static_cast<uLong>(data.size())) + 64;
  Bytes out(size);
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

uint32_t crcof(const Bytes &b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

struct Case {
  const char *what;
  std::function<void(zs_archive *)> write;  // the entry calls; zs_finish follows
  int flags = 0;                            // ZS_ENTRIES_LONGNAMES where the case needs it
  std::vector<int> failat = {};             // output calls that fail
  bool gigabytes = false;                   // needs the 4 GiB mapping: a 64-bit host
};

const std::vector<Case> &cases() {
  static const Bytes text = textbytes(300000, 1);
  static const Bytes noise = randombytes(100000, 2);
  static const Bytes small = textbytes(100, 3);
  static const std::vector<Case> all = {
      {"whole and streamed, stored and deflated, empty, UTF-8 and directory names",
       [](zs_archive *a) {
         whole(a, "readme.txt", text, 8);
         whole(a, "noise.bin", noise);
         whole(a, "empty", {});
         whole(a, "d\xC3\xA9j\xC3\xA0/", {});
         streamed(a, "stream.txt", text, 8);
         streamed(a, "stream.bin", noise);
         streamed(a, "\xE5\x9C\xB0\xE9\x9C\x87.dat", small, 8);
         streamed(a, "empty.streamed", {}, 8);
         whole(a, std::string(300, 'c'), small);  // cut at 255 bytes, as ever
       }},
      {"raw entries, whole and in pieces",
       [](zs_archive *a) {
         Bytes z = deflated(text);
         zs_writeentryraw(a, z.data(), static_cast<int64_t>(z.size()),
                          static_cast<int64_t>(text.size()), crcof(text), "raw.txt", 0, 8, nullptr);
         zs_entry *e = zs_entrybeginx(a, "pieces.bin", 0, 0, ZS_ENTRY_RAW, nullptr);
         zs_entrydataraw(a, e, noise.data(), 50000, 50000, crc32(0, noise.data(), 50000), nullptr);
         zs_entrydataraw(a, e, noise.data() + 50000, 50000, 50000,
                         crc32(0, noise.data() + 50000, 50000), nullptr);
         zs_entryend(a, e, nullptr);
       }},
      {"modes: right after a whole entry, on an open stream, after its end, taken back",
       [](zs_archive *a) {
         zs_entrymode(a, whole(a, "run.sh", small), 0100755);
         zs_entry *s = zs_entrybegin(a, "open.txt", 0, 8, nullptr);
         zs_entrymode(a, s, 0600);
         zs_entrydata(a, s, small.data(), 100, 1, nullptr);
         zs_entryend(a, s, nullptr);
         zs_entrymode(a, streamed(a, "ended.txt", small), 0444);
         zs_entrymode(a, whole(a, "dir/", {}), 040700);
         zs_entrymode(a, whole(a, "link", Bytes{'r', 'u', 'n', '.', 's', 'h'}), 0120777);
         zs_entry *back = whole(a, "back.txt", small);
         zs_entrymode(a, back, 0755);
         zs_entrymode(a, back, 0);
         whole(a, "plain.txt", small);
       }},
      {"extended and local times, in and out of the field's range",
       [](zs_archive *a) {
         zs_settimes(a, ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL | ZS_TIMES_NTFS);
         zs_writeentry(a, small.data(), 100, "2021", 1623764731, 0, nullptr);
         zs_writeentry(a, small.data(), 100, "1960", -315619200, 0, nullptr);
         zs_writeentry(a, small.data(), 100, "2040", 2208988800ll, 0, nullptr);
         zs_entry *e = zs_entrybegin(a, "streamed 2000", 946684800, 8, nullptr);
         zs_entrydata(a, e, text.data(), 1000, 1, nullptr);
         zs_entryend(a, e, nullptr);
         zs_settimes(a, 0);
         zs_writeentry(a, small.data(), 100, "plain again", 1623764731, 0, nullptr);
       }},
      {"ZIP64 sizes: 5 GiB whole and streamed, exactly 0xFFFFFFFF and the entry after",
       [](zs_archive *a) {
         zs_writeentryraw(a, unreadable(), G4 + 1000000, G4 + 1000000, 0, "whole5g", 0, 0, nullptr);
         rawstored(a, "streamed5g", G4 + 1000000, ZS_ENTRY_ZIP64);
         rawstored(a, "allones", G4 - 1);
         whole(a, "after", small);
         rawstored(a, "flagged-small", 1000, ZS_ENTRY_ZIP64);
         whole(a, "last", small);
       },
       0,
       {},
       true},
      {"ZIP64 offsets: the writer's count moved on to 0xFFFFFF00, then past 4 GiB",
       [](zs_archive *a) {
         whole(a, "first", small);
         a->writtenbytes = 0xFFFFFF00u;  // as if far more had gone before
         whole(a, "at 0xFFFFFF00", small);
         whole(a, "past 0xFFFFFFFF", small);
         streamed(a, "streamed past", text, 8);
       }},
      {"stored where deflate does not shrink (ZS_ENTRIES_STOREFALLBACK)",
       [](zs_archive *a) {
         whole(a, "noise", noise, 8);
         whole(a, "text", text, 8);
         whole(a, "tiny", Bytes{'x'}, 8);
       },
       ZS_ENTRIES_STOREFALLBACK},
      {"70,000 entries: ZIP64 end records by count",
       [](zs_archive *a) {
         for (int i = 0; i < 70000; i++)
           whole(a, "e" + std::to_string(i), Bytes(static_cast<size_t>(i % 3), 'x'));
       }},
      {"failed entries left out: a local header and a streamed entry's data fail",
       [](zs_archive *a) {
         whole(a, "one", small);
         whole(a, "two: its header fails", small);  // output call 2
         zs_entry *e = zs_entrybegin(a, "three: its data fails", 0, 0, nullptr);
         zs_entrydata(a, e, small.data(), 100, 0, nullptr);  // output call 4
         zs_entryend(a, e, nullptr);
         whole(a, "four", small);
         zs_entry *f = zs_entrybegin(a, "five", 0, 8, nullptr);
         zs_entrydata(a, f, text.data(), 1000, 1, nullptr);
         zs_entryend(a, f, nullptr);
       },
       0,
       {2, 4}},
      {"more entries after zs_finish, and a second central directory",
       [](zs_archive *a) {
         whole(a, "before", small);
         streamed(a, "streamed before", small);
         zs_finish(a, nullptr);
         whole(a, "after", small);
       }},
      {"long names: 256, 300, 4,000 and 65,535 bytes, whole and streamed, a long directory",
       [](zs_archive *a) {
         whole(a, std::string(256, 'a'), small);
         streamed(a, std::string(300, 'b'), small, 8);
         whole(a, std::string(4000, 'c'), small, 8);
         zs_entrymode(a, whole(a, std::string(299, 'd') + "/", {}), 040755);
         streamed(a, std::string(65535, 'e'), small);
         whole(a, std::string(250, 'f') + "\xC3\xA9\xC3\xA9\xC3\xA9", small);  // UTF-8 past 255
         whole(a, "short", small);
       },
       ZS_ENTRIES_LONGNAMES},
  };
  return all;
}

Bytes write(const Case &c, int flags) {
  Capture out;
  out.failat = c.failat;
  zs_archive *a = zs_initoutput(capture, &out, nullptr);
  zs_setmessages(a, nullptr, nullptr);
  EXPECT_EQ(zs_setentries(a, flags | c.flags), 0);
  c.write(a);
  EXPECT_EQ(zs_finish(a, nullptr), 0);
  if ((flags & ZS_ENTRIES_COMPACT) != 0) {
    // The newest entry alone is held whole; the others are packed.
    EXPECT_EQ(a->firstentry, a->lastentry);
    uint64_t packed = a->packed != nullptr ? a->packed->count : 0;
    EXPECT_EQ(packed + (a->firstentry != nullptr ? 1 : 0), static_cast<uint64_t>(a->entrycount));
  }
  zs_free(a);
  return out.bytes;
}

TEST(Compact, SameBytesAsDefaultEntries) {
  bool mapped = sizeof(void *) >= 8 && unreadable() != nullptr;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    if (c.gigabytes && !mapped) continue;  // the 4 GiB mapping needs a 64-bit host
    Bytes plain = write(c, 0);
    Bytes compact = write(c, ZS_ENTRIES_COMPACT);
    EXPECT_GT(plain.size(), 22u);
    EXPECT_EQ(plain.size(), compact.size());
    EXPECT_TRUE(plain == compact)
        << "first difference at byte "
        << std::mismatch(plain.begin(), plain.end(), compact.begin(), compact.end()).first -
               plain.begin();
  }
}

// A long name is stored whole and shown in `fullname`, its first 255 bytes in `name`; in
// compact mode the pointer an entry call returned is the newest entry's until the next entry
// begins, and zs_entrymode reaches it until then, zs_finish or not.
TEST(Compact, EntryFieldsAndWhatTheNewestEntryKeeps) {
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_EQ(zs_setentries(a, ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES), 0);
  std::string longname = std::string(3999, 'n') + "/";
  zs_entry *e = zs_writeentry(a, nullptr, 0, longname.c_str(), 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->namelength, 4000);
  EXPECT_EQ(std::string(e->name), longname.substr(0, 255));
  EXPECT_EQ(std::string(e->fullname), longname);
  EXPECT_NE(e->fullname, longname.c_str()) << "the entry's own copy";
  EXPECT_EQ(zs_entrymode(a, e, 0700), 0);
  EXPECT_EQ(e->mode, 040700u) << "a directory by its name's last byte, past 255 bytes";
  zs_entry *s = zs_entrybegin(a, "s", 0, 8, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(a->firstentry, s) << "the older entry is packed";
  EXPECT_EQ(a->packed->count, 1u);
  ASSERT_EQ(zs_entrydata(a, s, reinterpret_cast<const uint8_t *>("abc"), 3, 1, nullptr), s);
  ASSERT_EQ(zs_entryend(a, s, nullptr), s);
  EXPECT_EQ(s->uncompressedsize, 3u);
  EXPECT_EQ(s->crc, 0x352441C2u);
  ASSERT_EQ(zs_finish(a, nullptr), 0);
  EXPECT_EQ(zs_entrymode(a, s, 0755), 0) << "the newest entry is kept past zs_finish";
  ASSERT_EQ(zs_finish(a, nullptr), 0);  // a second central directory, with the mode
  Bytes b = f.bytes();
  size_t cd2 = static_cast<size_t>(a->centraldiroffset);
  EXPECT_EQ(le32(b, cd2 + 38), 040700u << 16 | 0x10);
  size_t next = cd2 + 46 + 4000;
  EXPECT_EQ(le16(b, next + 28), 1);
  EXPECT_EQ(le32(b, next + 38), 0100755u << 16);
  zs_free(a);
}

// A caller that keeps an older entry's pointer past the next entry's beginning holds a released
// record: zs_entrymode refuses it, before it reads or writes anything through it, and the
// archive is the same bytes as without the call.
TEST(Compact, ModeOfAPackedEntryRefused) {
  auto write = [](bool stale) {
    MemFile f;
    zs_archive *a = zs_init(f.fd(), nullptr);
    EXPECT_EQ(zs_setentries(a, ZS_ENTRIES_COMPACT), 0);
    zs_entry *first = zs_writeentry(a, nullptr, 0, "first", 0, 0, nullptr);
    zs_entry *second = zs_writeentry(a, nullptr, 0, "second", 0, 0, nullptr);
    EXPECT_NE(second, nullptr);
    if (stale) {
      StderrCapture err;
      EXPECT_EQ(zs_entrymode(a, first, 0644), -1);
      EXPECT_EQ(err.text(),
                "zs_entrymode: Not the newest entry: with ZS_ENTRIES_COMPACT an entry "
                "is packed, and its pointer no longer valid, once the next entry "
                "begins\n");
    }
    EXPECT_EQ(zs_entrymode(a, second, 0600), 0) << "the newest is still reached";
    EXPECT_EQ(zs_finish(a, nullptr), 0);
    zs_free(a);
    return f.bytes();
  };
  EXPECT_TRUE(write(true) == write(false));
}

// Past 65,535 bytes a name is refused by every call that takes one, before anything is
// written; without long names it is cut, as ever.
TEST(Compact, NamesPast65535BytesRefused) {
  std::string toolong(65536, 'x');
  std::string longest(65535, 'x');
  const std::string shown = "(" + std::string(255, 'x') + "...)";  // the first 255 bytes
  MemFile f;
  zs_archive *a = zs_init(f.fd(), nullptr);
  ASSERT_EQ(zs_setentries(a, ZS_ENTRIES_LONGNAMES), 0);
  StderrCapture err;
  EXPECT_EQ(zs_writeentry(a, nullptr, 0, toolong.c_str(), 0, 0, nullptr), nullptr);
  EXPECT_EQ(zs_writeentryraw(a, nullptr, 0, 0, 0, toolong.c_str(), 0, 0, nullptr), nullptr);
  EXPECT_EQ(zs_entrybegin(a, toolong.c_str(), 0, 0, nullptr), nullptr);
  EXPECT_EQ(zs_entrybeginx(a, toolong.c_str(), 0, 0, ZS_ENTRY_RAW, nullptr), nullptr);
  zs_entryplan plan = {toolong.c_str(), 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(zs_archivelength(a, &plan, 1), -1);
  zs_length length{};
  EXPECT_EQ(zs_lengthadd(a, &length, &plan), -1);
  EXPECT_EQ(length.entries, 0u);
  std::string tail = shown + ": Entry name longer than 65535 bytes\n";
  EXPECT_EQ(err.text(), "zs_writeentry" + tail + "zs_writeentryraw" + tail + "zs_entrybegin" +
                            tail + "zs_entrybeginx" + tail + "zs_archivelength" + tail +
                            "zs_lengthadd" + tail);
  EXPECT_EQ(f.bytes().size(), 0u);
  EXPECT_EQ(a->entrycount, 0);
  zs_entry *e = zs_writeentry(a, nullptr, 0, longest.c_str(), 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->namelength, 65535);
  ASSERT_EQ(zs_setentries(a, 0), 0);
  e = zs_writeentry(a, nullptr, 0, toolong.c_str(), 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->namelength, 255) << "cut, without long names";
  EXPECT_EQ(e->fullname, e->name);
  StderrCapture flags;
  EXPECT_EQ(zs_setentries(a, 8), -1);
  EXPECT_EQ(zs_setentries(nullptr, 0), -1);
  EXPECT_EQ(flags.text(), "zs_setentries: Unknown flags 0x8\n");
  EXPECT_EQ(a->entryflags, 0);
  zs_free(a);
}

}  // namespace
