// Writes one archive of the library's default mode to standard output: COUNT entries of SIZE
// bytes of text-like data each, whole (zs_writeentry) or streamed (1 MiB zs_entrydata calls),
// stored or deflated. Only calls of 1.0 are used, so that the same source builds against an
// older library for a before-and-after table of time and peak memory (GNU time around it).
// Usage: zipwriter_table whole|streamed stored|deflated COUNT SIZE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zipwriter.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: zipwriter_table whole|streamed stored|deflated COUNT SIZE\n");
    return 2;
  }
  bool streamed = strcmp(argv[1], "streamed") == 0;
  int method = strcmp(argv[2], "deflated") == 0 ? 8 : 0;
  long count = strtol(argv[3], nullptr, 10);
  size_t size = strtoul(argv[4], nullptr, 10);
  // Words from a small vocabulary: deflate finds matches and literals, as in text listings.
  static const char *words[] = {"event ", "station ",  "2011-03-11 ", "IU.ANMO ", "magnitude ",
                                "depth ", "05:46:24 ", "II.ERM ",     "38.297 ",  "142.373\n"};
  std::vector<uint8_t> data(size);
  uint32_t seed = 1;
  for (size_t i = 0; i < size;) {
    seed = seed * 1664525u + 1013904223u;
    for (const char *w = words[(seed >> 16) % 10]; *w != '\0' && i < size; w++) data[i++] = *w;
  }
  zs_archive *zip = zs_init(STDOUT_FILENO, nullptr);
  if (zip == nullptr) return 1;
  static const uint8_t none = 0;
  const uint8_t *bytes = size == 0 ? &none : data.data();
  char name[32];
  for (long e = 0; e < count; e++) {
    snprintf(name, sizeof name, "entries/%07ld.txt", e);
    if (!streamed) {
      if (zs_writeentry(zip, bytes, static_cast<int64_t>(size), name, 1623764731, method,
                        nullptr) == nullptr)
        return 1;
      continue;
    }
    zs_entry *entry = zs_entrybegin(zip, name, 1623764731, method, nullptr);
    if (entry == nullptr) return 1;
    size_t done = 0;
    do {
      size_t n = size - done < 1048576 ? size - done : 1048576;
      if (zs_entrydata(zip, entry, bytes + done, static_cast<int64_t>(n), done + n == size,
                       nullptr) == nullptr)
        return 1;
      done += n;
    } while (done < size);
    if (zs_entryend(zip, entry, nullptr) == nullptr) return 1;
  }
  int status = zs_finish(zip, nullptr) == 0 ? 0 : 1;
  zs_free(zip);
  return status;
}
