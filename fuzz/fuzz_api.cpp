// API-sequence fuzzer: the input becomes the archive's settings (entry flags, level, times,
// comment, start offset) and a sequence of whole and streamed entries (methods, names, data,
// splits, final flags, times, modes, ZIP64 flags), compressed by the library or here and handed
// over raw. The archive goes to a memory file after a stub of start-offset bytes; libzip, an
// independent reader, must find every entry in order with its exact name, bytes and mode, and
// the comment; and the length calls, given each entry as it was written, must count exactly
// the bytes the library wrote.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zipwriter.h"

namespace {

// A cursor over the fuzzer's bytes. Reads past the end give 0 instead of failing, so an input cut
// anywhere still decodes: an entry whose op was the last byte gets its remaining choices as zeros.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
};

struct Expected {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t mode;  // as zs_entrymode gave it, or 0
};

// Entry data: copied from the input, or generated (runs and noise compress differently).
std::vector<uint8_t> makedata(Input &in) {
  size_t size = in.u16();
  if ((in.byte() & 7) == 7) size *= 16;  // now and then up to 1 MiB: several deflate pieces
  std::vector<uint8_t> data(size);
  uint8_t mode = in.byte();
  uint32_t seed = in.u32() | 1;
  for (size_t i = 0; i < size; i++) {
    switch (mode % 3) {
      // Repeats what is left of the input without consuming it, so the same bytes also drive the
      // entries that follow. The check on in.n avoids a remainder by zero.
      case 0: data[i] = in.n ? in.p[i % in.n] : 0; break;
      // Runs of 1 + mode / 3 equal bytes: mode 4 gives 0, 0, 1, 1, 2, 2 and so on, back to 0 after
      // 127.
      case 1: data[i] = static_cast<uint8_t>((i / (1 + mode / 3)) & 0x7F); break;
      default: seed = seed * 1103515245u + 12345u; data[i] = static_cast<uint8_t>(seed >> 16);
    }
  }
  return data;
}

// The fuzzer records the abort as a crash. While entries are written, index is expected.size(),
// the entry not yet pushed; setup errors pass 0.
[[noreturn]] void fail(const char *what, size_t index) {
  fprintf(stderr, "fuzz_api: %s (entry %zu)\n", what, index);
  abort();
}

// Raw deflate of `size` bytes in a stream of its own, ended with `flush`, as a caller that
// compresses on its own hands it over. Pieces ended with Z_SYNC_FLUSH join the next one.
std::vector<uint8_t> deflatepiece(const uint8_t *data, size_t size, int flush) {
  z_stream s{};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflateInit2", 0);
  // Room for the whole result in one deflate call, as there is no loop to drain it; a full buffer
  // counts as failure below because output could still be waiting.
  std::vector<uint8_t> out(2 * deflateBound(&s, static_cast<uLong>(size)) + 64);
  s.next_in = const_cast<Bytef *>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&s, flush);
  if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || s.avail_out == 0) fail("deflate", 0);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

uint32_t crcof(const uint8_t *data, size_t size) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

// A piece of a streamed entry: from the input, but at least a 64th of the data, so that one
// input cannot make a million calls of a byte each (a unit of a minute, not an interesting one).
size_t piecesize(Input &in, size_t total) {
  return std::max(static_cast<size_t>(in.u16()) * 8 + 1, total / 64);
}

// The mode an entry is given now and then: the kinds zipstream gives, or permission bits alone.
uint32_t modeof(uint8_t choice) {
  static const uint32_t modes[] = {0100644, 0100755, 040755, 0120777, 0600, 0444};
  return (choice & 0x38) == 0 ? 0 : modes[choice % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  int fd = memfd_create("fuzz-archive", 0);
  std::vector<Expected> expected;
  static const uint8_t none = 0;
  uint8_t settings = in.byte();
  int flags = settings & (ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES | ZS_ENTRIES_STOREFALLBACK);
  int level = settings >> 4;
  uint8_t more = in.byte();
  int timeflags = more & (ZS_TIMES_EXTENDED | ZS_TIMES_LOCAL | ZS_TIMES_NTFS);
  // A stub of up to 2 KiB ahead of the archive, which every offset counts.
  int64_t start = (more & 0x08) != 0 ? in.byte() * 8 + 1 : 0;
  std::vector<uint8_t> stub(static_cast<size_t>(start), '#');
  if (start > 0 && write(fd, stub.data(), stub.size()) != start) fail("stub", 0);
  // A comment from the input; one the library refuses (the end record's signature) is left out.
  std::string comment;
  if ((more & 0x10) != 0) {
    size_t length = (more & 0x20) != 0 ? in.u16() : in.byte();  // any length up to 65,535
    for (size_t i = 0; i < length; i++) comment += static_cast<char>(in.byte());
  }
  zs_archive *zip = zs_init(fd, nullptr);
  zs_setmessages(zip, nullptr, nullptr);
  if (zs_setentries(zip, flags) != 0 ||
      zs_setlevel(zip, level >= 1 && level <= 9 ? level : -1) != 0 ||
      zs_settimes(zip, timeflags) != 0 || zs_setstartoffset(zip, start) != 0)
    fail("a setting was refused", 0);
  if (zs_setcomment(zip, comment.data(), static_cast<int64_t>(comment.size())) != 0)
    comment.clear();
  // Each entry as it was written, for the length calls afterwards.
  std::vector<zs_entryplan> plans;
  while (in.n > 0 && expected.size() < 16) {
    uint8_t op = in.byte();
    int method = (op & 1) ? 8 : 0;
    size_t namelength = 1 + in.byte() % 40;
    std::string name;
    for (size_t i = 0; i < namelength; i++) name += static_cast<char>('a' + in.byte() % 26);
    // Now and then, with long names, past 255 bytes: up to 4,000.
    if ((flags & ZS_ENTRIES_LONGNAMES) != 0 && (op & 0x80) != 0)
      name = std::string(namelength * 100, name[0]) + name;
    name += "/" + std::to_string(expected.size());  // unique, so every entry can be found
    int64_t modtime = static_cast<int32_t>(in.u32());
    if ((op & 0x40) != 0) modtime = modtime * 3 + 0x100000000ll;  // past 2038 and before 1901
    uint32_t mode = modeof(in.byte());
    int zip64 = (op & 0x20) != 0 ? ZS_ENTRY_ZIP64 : 0;  // for streamed entries
    zs_entry *written = nullptr;
    std::vector<uint8_t> bytes = makedata(in);
    const uint8_t *p = bytes.empty() ? &none : bytes.data();
    if ((op & 10) == 10) {
      std::vector<uint8_t> packed = method == 8 ? deflatepiece(p, bytes.size(), Z_FINISH) : bytes;
      written = zs_writeentryraw(zip, packed.empty() ? &none : packed.data(),
                                 static_cast<int64_t>(packed.size()),
                                 static_cast<int64_t>(bytes.size()), crcof(p, bytes.size()),
                                 name.c_str(), modtime, method, nullptr);
      if (written == nullptr) fail("zs_writeentryraw failed", expected.size());
    } else if (op & 8) {
      // Streamed raw: each piece compressed on its own, the last one ending the stream.
      zs_entry *e = zs_entrybeginx(zip, name.c_str(), modtime, method, ZS_ENTRY_RAW | zip64,
                                   nullptr);
      if (e == nullptr) fail("zs_entrybeginx failed", expected.size());
      size_t done = 0;
      do {
        size_t piece = std::min(bytes.size() - done, piecesize(in, bytes.size()));
        bool last = done + piece == bytes.size();
        std::vector<uint8_t> packed = method == 8
                                          ? deflatepiece(p + done, piece,
                                                         last ? Z_FINISH : Z_SYNC_FLUSH)
                                          : std::vector<uint8_t>(p + done, p + done + piece);
        if (zs_entrydataraw(zip, e, packed.empty() ? &none : packed.data(),
                            static_cast<int64_t>(packed.size()), static_cast<int64_t>(piece),
                            crcof(p + done, piece), nullptr) == nullptr)
          fail("zs_entrydataraw failed", expected.size());
        done += piece;
      } while (done < bytes.size());
      written = zs_entryend(zip, e, nullptr);
      if (written == nullptr) fail("zs_entryend failed", expected.size());
    } else if (op & 2) {
      written = zs_writeentry(zip, p, static_cast<int64_t>(bytes.size()), name.c_str(), modtime,
                              method, nullptr);
      if (written == nullptr) fail("zs_writeentry failed", expected.size());
    } else {
      zs_entry *e = zs_entrybeginx(zip, name.c_str(), modtime, method, zip64, nullptr);
      if (e == nullptr) fail("zs_entrybegin failed", expected.size());
      // A mode given while the entry is open, the rest once it has ended.
      if ((op & 0x10) != 0 && zs_entrymode(zip, e, mode) != 0) fail("zs_entrymode", 0);
      size_t done = 0;
      bool final = op & 4;
      do {
        size_t piece = std::min(bytes.size() - done, piecesize(in, bytes.size()));
        int last = final && done + piece == bytes.size();
        if (zs_entrydata(zip, e, p + done, static_cast<int64_t>(piece), last, nullptr) == nullptr)
          fail("zs_entrydata failed", expected.size());
        done += piece;
      } while (done < bytes.size());
      written = zs_entryend(zip, e, nullptr);
      if (written == nullptr) fail("zs_entryend failed", expected.size());
    }
    bool streamed = (op & 2) == 0;  // a raw or a plain streamed entry
    if (!(streamed && (op & 0x10) != 0) && zs_entrymode(zip, written, mode) != 0)
      fail("zs_entrymode", 0);
    // The entry pointer is valid until the next entry begins: its sizes and method now.
    plans.push_back({nullptr, modtime, static_cast<int64_t>(written->compressedsize),
                     static_cast<int64_t>(written->uncompressedsize), written->method,
                     streamed ? 1 : 0, streamed ? zip64 : 0});
    expected.push_back({name, bytes, written->mode});
  }
  if (zs_finish(zip, nullptr) != 0) fail("zs_finish failed", expected.size());
  uint64_t librarybytes = zip->writtenbytes;
  // The length calls with the same settings count what was written, byte for byte.
  for (size_t i = 0; i < plans.size(); i++) plans[i].name = expected[i].name.c_str();
  if (zs_archivelength(zip, plans.data(), static_cast<int64_t>(plans.size())) !=
      static_cast<int64_t>(librarybytes))
    fail("zs_archivelength differs from the bytes written", plans.size());
  zs_free(zip);

  off_t length = lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> archive(static_cast<size_t>(length));
  if (pread(fd, archive.data(), archive.size(), 0) != length) fail("pread", 0);
  close(fd);
  // Readers that search back from the end for the end record's signature (Python's zipfile,
  // unzip) must meet the record itself first, not bytes after its start.
  static const uint8_t endsignature[4] = {0x50, 0x4B, 0x05, 0x06};
  size_t endrecord = archive.size() - 22 - comment.size();
  auto last = std::find_end(archive.begin(), archive.end(), endsignature, endsignature + 4);
  if (static_cast<size_t>(last - archive.begin()) != endrecord)
    fail("the end record's signature appears after the record's start", 0);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t *reader = zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
  if (reader == nullptr) {
    fprintf(stderr, "libzip: %s\n", zip_error_strerror(&error));
    fail("libzip cannot open the archive", 0);
  }
  if (zip_get_num_entries(reader, 0) != static_cast<zip_int64_t>(expected.size()))
    fail("entry count differs", expected.size());
  int commentlength = 0;
  const char *shown = zip_get_archive_comment(reader, &commentlength, ZIP_FL_ENC_RAW);
  if (std::string(shown != nullptr ? shown : "", static_cast<size_t>(commentlength)) != comment)
    fail("comment differs", 0);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < expected.size(); i++) {
    const char *name = zip_get_name(reader, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || expected[i].name != name) fail("name differs", i);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(reader, i, 0, &system, &attributes) != 0)
      fail("libzip cannot read the attributes", i);
    if (expected[i].mode != 0 && (system != ZIP_OPSYS_UNIX || attributes >> 16 != expected[i].mode))
      fail("mode differs", i);
    zip_file_t *file = zip_fopen_index(reader, i, 0);
    if (file == nullptr) fail("libzip cannot open the entry", i);
    got.assign(expected[i].data.size() + 1, 0);
    zip_int64_t n = zip_fread(file, got.data(), got.size());
    zip_fclose(file);
    if (n != static_cast<zip_int64_t>(expected[i].data.size()) ||
        !std::equal(expected[i].data.begin(), expected[i].data.end(), got.begin()))
      fail("content differs", i);
  }
  zip_close(reader);
  return 0;
}
