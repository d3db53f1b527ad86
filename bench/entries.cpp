// Writes COUNT stored entries of one byte with 7-byte names ("0000000", "0000001", ...) to
// standard output through the library, with its default entries or compact ones: the
// library's side of bench/entries.py, which measures peak memory and time.
// Usage: zipwriter_entries COUNT [compact]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zipwriter.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zipwriter_entries COUNT [compact]\n");
    return 2;
  }
  long count = strtol(argv[1], nullptr, 10);
  bool compact = argc > 2 && strcmp(argv[2], "compact") == 0;
  zs_archive *zip = zs_init(STDOUT_FILENO, nullptr);
  if (zip == nullptr || (compact && zs_setentries(zip, ZS_ENTRIES_COMPACT) != 0)) return 1;
  const uint8_t data = 'x';
  char name[24];
  for (long i = 0; i < count; i++) {
    snprintf(name, sizeof name, "%07ld", i);
    if (zs_writeentry(zip, &data, 1, name, 1623764731, 0, nullptr) == nullptr) return 1;
  }
  int status = zs_finish(zip, nullptr) == 0 ? 0 : 1;
  zs_free(zip);
  return status;
}
