/* libarchive's zip writer doing what bench/entries.cpp does: COUNT stored entries of one byte
 * with 7-byte names to standard output. Built by bench/entries.py against the system's
 * libarchive (libarchive-dev, which scripts/deps.sh --bench installs).
 * Usage: entries_libarchive COUNT */
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: entries_libarchive COUNT\n");
    return 2;
  }
  long count = strtol(argv[1], NULL, 10);
  struct archive *a = archive_write_new();
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_options(a, "zip:compression=store") != ARCHIVE_OK ||
      archive_write_open_fd(a, 1) != ARCHIVE_OK) {
    fprintf(stderr, "entries_libarchive: %s\n", archive_error_string(a));
    return 1;
  }
  struct archive_entry *entry = archive_entry_new();
  char name[24];
  for (long i = 0; i < count; i++) {
    snprintf(name, sizeof name, "%07ld", i);
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, 1);
    archive_entry_set_mtime(entry, 1623764731, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK || archive_write_data(a, "x", 1) != 1) {
      fprintf(stderr, "entries_libarchive: %s\n", archive_error_string(a));
      return 1;
    }
  }
  archive_entry_free(entry);
  int status = archive_write_close(a) == ARCHIVE_OK ? 0 : 1;
  archive_write_free(a);
  return status;
}
