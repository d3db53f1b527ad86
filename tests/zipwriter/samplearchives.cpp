// Writes a handful of representative archives into a folder and, given a second folder of the
// same archives written on another host, compares them byte for byte. The archives hold no
// clock or host state, so every host must write the same bytes for the same zlib version.
//
// Usage: samplearchives DIR [REFERENCE-DIR]
// Prints the host it ran on; exits 1 when an archive cannot be written or differs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic data without the C++ library's generators, whose output is not specified.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto &b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

Bytes text(size_t n, uint32_t seed) {
  static const char *words[] = {"quake ",   "2011/03/11 ", "05:46:24.12 ", "| ",       "38.297 ",
                                "142.373 ", "magnitude ",  "9.1\n",        "station ", "HHZ "};
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    for (const char *w = words[(seed >> 16) % 10]; *w != '\0' && out.size() < n; w++)
      out.push_back(static_cast<uint8_t>(*w));
  }
  return out;
}

// Modification times around the edges of the DOS range and of a 32-bit time_t.
const int64_t times[] = {0,
                         315532800,
                         1300000000,
                         INT64_C(2147483647),
                         INT64_C(2147483648),
                         INT64_C(4102444800),
                         INT64_C(4354819199)};

bool failed = false;

void check(bool ok, const std::string &what) {
  if (ok) return;
  fprintf(stderr, "samplearchives: %s failed\n", what.c_str());
  failed = true;
}

void whole(zs_archive *a, const Bytes &data, const char *name, int64_t modtime, int method) {
  check(zs_writeentry(a, data.data(), static_cast<int64_t>(data.size()), name, modtime, method,
                      nullptr) != nullptr,
        std::string("zs_writeentry ") + name);
}

// A streamed entry fed in calls of `step` bytes; `final` on the last call when asked.
void streamed(zs_archive *a, const Bytes &data, size_t step, const char *name, int64_t modtime,
              int method, bool final) {
  zs_entry *e = zs_entrybegin(a, name, modtime, method, nullptr);
  check(e != nullptr, std::string("zs_entrybegin ") + name);
  if (e == nullptr) return;
  static const uint8_t none = 0;
  if (data.empty() && final)
    check(zs_entrydata(a, e, &none, 0, 1, nullptr) != nullptr, std::string("zs_entrydata ") + name);
  for (size_t off = 0; off < data.size(); off += step) {
    size_t n = std::min(step, data.size() - off);
    int last = final && off + n == data.size();
    check(zs_entrydata(a, e, data.data() + off, static_cast<int64_t>(n), last, nullptr) != nullptr,
          std::string("zs_entrydata ") + name);
  }
  check(zs_entryend(a, e, nullptr) != nullptr, std::string("zs_entryend ") + name);
}

void wholeentries(zs_archive *a) {
  whole(a, Bytes{'a', 'b', 'c'}, "abc.txt", times[2], 0);
  whole(a, Bytes(), "empty-stored", times[0], 0);
  whole(a, Bytes(), "empty-deflated", times[1], 8);
  whole(a, text(1500000, 1), "events.txt", times[3], 8);  // over one 1 MiB deflate window
  whole(a, noise(300000, 2), "noise.bin", times[4], 8);   // incompressible: stored blocks
  whole(a, noise(70000, 3), "noise-stored.bin", times[5], 0);
  std::string longname(300, 'n');  // cut to 255 bytes
  whole(a, text(1000, 4), longname.c_str(), times[6], 8);
}

void streamedentries(zs_archive *a) {
  streamed(a, noise(250000, 5), 100000, "stored.bin", times[2], 0, false);
  streamed(a, text(900000, 6), 700000, "final.txt", times[3], 8, true);   // several pieces
  streamed(a, text(500000, 7), 123457, "ended.txt", times[5], 8, false);  // finished by the end
  streamed(a, noise(450000, 8), 450000, "noise.bin", times[4], 8, true);
  streamed(a, Bytes(), 1, "empty-deflated", times[1], 8, true);
  streamed(a, Bytes(), 1, "empty-stored", times[0], 0, false);
}

// Entries whose local headers lie past 4 GiB, as if that much had gone before: ZIP64 extra
// fields in the central directory and the ZIP64 end records.
void zip64entries(zs_archive *a) {
  whole(a, text(2000, 9), "before.txt", times[2], 8);
  a->writtenbytes += UINT64_C(0x100000000);
  whole(a, text(3000, 10), "after.txt", times[2], 8);
  streamed(a, noise(5000, 11), 2000, "after.bin", times[2], 0, false);
}

// 65,535 entries: the count alone calls for the ZIP64 end records.
void manyentries(zs_archive *a) {
  char name[16];
  for (int i = 0; i < 65535 && !failed; i++) {
    snprintf(name, sizeof name, "%05d", i);
    uint8_t byte = static_cast<uint8_t>(i);
    check(zs_writeentry(a, &byte, i % 2, name, times[2], 0, nullptr) != nullptr, "zs_writeentry");
  }
}

// Modes and the extended timestamp field, whose 4-byte time is signed: before 1970, at both
// ends of its range and past it (no field). Local DOS time is left out: it depends on TZ.
void attributeentries(zs_archive *a) {
  check(zs_settimes(a, ZS_TIMES_EXTENDED) == 0, "zs_settimes");
  const int64_t extended[] = {-1, times[2], times[3], times[4], INT64_C(-2147483649)};
  const uint32_t modes[] = {0100755, 040700, 0120777, 0104644, 0444};
  const char *names[] = {"run.sh", "private/", "link", "setuid", "readonly"};
  for (int i = 0; i < 5; i++) {
    whole(a, text(100, 12), names[i], extended[i], i % 2 == 0 ? 8 : 0);
    check(zs_entrymode(a, a->lastentry, modes[i]) == 0, "zs_entrymode");
  }
  streamed(a, text(3000, 13), 1000, "streamed.txt", times[3], 8, true);
  check(zs_entrymode(a, a->lastentry, 0100600) == 0, "zs_entrymode");
}

struct Sample {
  const char *file;
  void (*write)(zs_archive *);
};

const Sample samples[] = {{"whole.zip", wholeentries},
                          {"streamed.zip", streamedentries},
                          {"zip64.zip", zip64entries},
                          {"entries65535.zip", manyentries},
                          {"attributes.zip", attributeentries}};

void writesample(const std::string &path, const Sample &s) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "open " + path);
  if (fd < 0) return;
  zs_archive *a = zs_init(fd, nullptr);
  check(a != nullptr, "zs_init");
  if (a != nullptr) {
    s.write(a);
    check(zs_finish(a, nullptr) == 0, "zs_finish " + path);
    zs_free(a);
  }
  check(close(fd) == 0, "close " + path);
}

bool readfile(const std::string &path, Bytes *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void compare(const std::string &mine, const std::string &reference, const char *file) {
  Bytes a, b;
  if (!readfile(mine, &a) || !readfile(reference, &b)) {
    fprintf(stderr, "samplearchives: cannot read %s or %s\n", mine.c_str(), reference.c_str());
    failed = true;
    return;
  }
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  if (at == a.size() && at == b.size()) {
    printf("samplearchives: %s identical to the native one (%zu bytes)\n", file, a.size());
    return;
  }
  fprintf(stderr,
          "samplearchives: %s differs from the native one at byte %zu (%zu and %zu bytes)\n", file,
          at, a.size(), b.size());
  failed = true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: samplearchives DIR [REFERENCE-DIR]\n");
    return 2;
  }
  std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  for (const Sample &s : samples) writesample(dir + "/" + s.file, s);

  struct utsname host;
  const char *machine = uname(&host) == 0 ? host.machine : "unknown";
  // The library found its byte order on its first packed field.
  int order = zs::le.load();
  printf("samplearchives: host %s, %d-bit size_t, %d-bit long, %s\n", machine,
         static_cast<int>(sizeof(size_t) * 8), static_cast<int>(sizeof(long) * 8),
         order == 1   ? "little-endian"
         : order == 0 ? "big-endian, fields byte-swapped"
                      : "byte order not yet found");
  if (argc == 3)
    for (const Sample &s : samples)
      compare(dir + "/" + s.file, std::string(argv[2]) + "/" + s.file, s.file);
  return failed ? 1 : 0;
}
