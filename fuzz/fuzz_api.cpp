// API-sequence fuzzer: the input becomes the archive's settings (compact entries, long names,
// level) and a sequence of whole and streamed entries (methods, names, data, splits, final
// flags, times), compressed by the library or here and handed over raw. The archive goes to a memory file, and libzip, an independent reader, must find every
// entry in order with its exact name and bytes.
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
      case 0: data[i] = in.n ? in.p[i % in.n] : 0; break;
      case 1: data[i] = static_cast<uint8_t>((i / (1 + mode / 3)) & 0x7F); break;
      default: seed = seed * 1103515245u + 12345u; data[i] = static_cast<uint8_t>(seed >> 16);
    }
  }
  return data;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  int fd = memfd_create("fuzz-archive", 0);
  zs_archive *zip = zs_init(fd, nullptr);
  std::vector<Expected> expected;
  static const uint8_t none = 0;
  uint8_t settings = in.byte();
  int flags = settings & (ZS_ENTRIES_COMPACT | ZS_ENTRIES_LONGNAMES | ZS_ENTRIES_STOREFALLBACK);
  int level = settings >> 4;
  if (zs_setentries(zip, flags) != 0 || zs_setlevel(zip, level >= 1 && level <= 9 ? level : -1) != 0)
    fail("a setting was refused", 0);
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
    std::vector<uint8_t> bytes = makedata(in);
    const uint8_t *p = bytes.empty() ? &none : bytes.data();
    if ((op & 10) == 10) {
      std::vector<uint8_t> packed = method == 8 ? deflatepiece(p, bytes.size(), Z_FINISH) : bytes;
      if (zs_writeentryraw(zip, packed.empty() ? &none : packed.data(),
                           static_cast<int64_t>(packed.size()), static_cast<int64_t>(bytes.size()),
                           crcof(p, bytes.size()), name.c_str(), modtime, method,
                           nullptr) == nullptr)
        fail("zs_writeentryraw failed", expected.size());
    } else if (op & 8) {
      // Streamed raw: each piece compressed on its own, the last one ending the stream.
      zs_entry *e = zs_entrybeginx(zip, name.c_str(), modtime, method, ZS_ENTRY_RAW, nullptr);
      if (e == nullptr) fail("zs_entrybeginx failed", expected.size());
      size_t done = 0;
      do {
        size_t piece = std::min(bytes.size() - done, static_cast<size_t>(in.u16()) * 8 + 1);
        bool last = done + piece == bytes.size();
        std::vector<uint8_t> packed =
            method == 8 ? deflatepiece(p + done, piece, last ? Z_FINISH : Z_SYNC_FLUSH)
                        : std::vector<uint8_t>(p + done, p + done + piece);
        if (zs_entrydataraw(zip, e, packed.empty() ? &none : packed.data(),
                            static_cast<int64_t>(packed.size()), static_cast<int64_t>(piece),
                            crcof(p + done, piece), nullptr) == nullptr)
          fail("zs_entrydataraw failed", expected.size());
        done += piece;
      } while (done < bytes.size());
      if (zs_entryend(zip, e, nullptr) == nullptr) fail("zs_entryend failed", expected.size());
    } else if (op & 2) {
      if (zs_writeentry(zip, p, static_cast<int64_t>(bytes.size()), name.c_str(), modtime, method,
                        nullptr) == nullptr)
        fail("zs_writeentry failed", expected.size());
    } else {
      zs_entry *e = zs_entrybegin(zip, name.c_str(), modtime, method, nullptr);
      if (e == nullptr) fail("zs_entrybegin failed", expected.size());
      size_t done = 0;
      bool final = op & 4;
      do {
        size_t piece = std::min(bytes.size() - done, static_cast<size_t>(in.u16()) * 8 + 1);
        int last = final && done + piece == bytes.size();
        if (zs_entrydata(zip, e, p + done, static_cast<int64_t>(piece), last, nullptr) == nullptr)
          fail("zs_entrydata failed", expected.size());
        done += piece;
      } while (done < bytes.size());
      if (zs_entryend(zip, e, nullptr) == nullptr) fail("zs_entryend failed", expected.size());
    }
    expected.push_back({name, bytes});
  }
  if (zs_finish(zip, nullptr) != 0) fail("zs_finish failed", expected.size());
  zs_free(zip);

  off_t length = lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> archive(static_cast<size_t>(length));
  if (pread(fd, archive.data(), archive.size(), 0) != length) fail("pread", 0);
  close(fd);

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
  std::vector<uint8_t> got;
  for (size_t i = 0; i < expected.size(); i++) {
    const char *name = zip_get_name(reader, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || expected[i].name != name) fail("name differs", i);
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
