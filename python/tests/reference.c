/*
 * reference.c - writes an archive through the C calls from a script, one call a line, so that
 * the Python tests can compare the package's archive with the C library's for the same calls.
 *
 * Usage: zipwriter_pyreference SCRIPT OUTPUT
 * Lines, fields separated by tabs; names in hex, data in files (- for none):
 *   entries FLAGS                                zs_setentries
 *   times FLAGS                                  zs_settimes
 *   level LEVEL                                  zs_setlevel
 *   comment TEXT                                 zs_setcomment (TEXT in hex)
 *   offset BYTES                                 zs_setstartoffset
 *   whole NAME MTIME METHOD MODE DATA            zs_writeentry, then zs_entrymode if MODE
 *   raw NAME MTIME METHOD MODE DATA SIZE CRC     zs_writeentryraw, then zs_entrymode
 *   begin NAME MTIME METHOD FLAGS MODE           zs_entrybeginx, then zs_entrymode
 *   data DATA                                    zs_entrydata (final 0)
 *   rawdata DATA SIZE CRC                        zs_entrydataraw
 *   end                                          zs_entryend
 *   finish                                       zs_finish
 * Exits 1 with a line naming the call when one fails.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zipwriter.h"

#define MAXFIELDS 9

static void die(const char *what, const char *line) {
  fprintf(stderr, "zipwriter_pyreference: %s: %s\n", what, line);
  exit(1);
}

/* Splits `line` at tabs in place; returns the number of fields. */
static int split(char *line, char **fields) {
  int count = 0;
  line[strcspn(line, "\n")] = '\0';
  for (char *field = line; count < MAXFIELDS; count++) {
    fields[count] = field;
    char *tab = strchr(field, '\t');
    if (tab == NULL) return count + 1;
    *tab = '\0';
    field = tab + 1;
  }
  return count;
}

/* The bytes of a hex string, with a zero byte after them. */
static char *hexname(const char *hex) {
  size_t length = strlen(hex) / 2;
  char *name = malloc(length + 1);
  if (name == NULL) die("out of memory", hex);
  for (size_t i = 0; i < length; i++) {
    unsigned byte;
    if (sscanf(hex + 2 * i, "%2x", &byte) != 1) die("bad hex name", hex);
    name[i] = (char)byte;
  }
  name[length] = '\0';
  return name;
}

/* The whole of file `path` (none for "-"), in memory the caller frees. */
static uint8_t *readdata(const char *path, int64_t *size) {
  *size = 0;
  if (strcmp(path, "-") == 0) return NULL;
  FILE *file = fopen(path, "rb");
  if (file == NULL) die("cannot open", path);
  size_t capacity = 65536, length = 0;
  uint8_t *data = malloc(capacity);
  for (;;) {
    if (data == NULL) die("out of memory", path);
    length += fread(data + length, 1, capacity - length, file);
    if (length < capacity) break;
    capacity *= 2;
    uint8_t *grown = realloc(data, capacity);
    if (grown == NULL) free(data);
    data = grown;
  }
  if (ferror(file)) die("cannot read", path);
  fclose(file);
  *size = (int64_t)length;
  return data;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zipwriter_pyreference SCRIPT OUTPUT\n");
    return 2;
  }
  FILE *script = fopen(argv[1], "r");
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (script == NULL || fd < 0) die("cannot open", argc > 1 ? argv[1] : "");
  zs_archive *zip = zs_init(fd, NULL);
  if (zip == NULL) die("zs_init failed", argv[2]);
  zs_entry *streamed = NULL;
  char *line = NULL, *copy = NULL;
  size_t capacity = 0;
  char *f[MAXFIELDS];
  /* getline: a name of 65,535 bytes takes 131,070 hex digits. */
  while (getline(&line, &capacity, script) >= 0) {
    free(copy);
    copy = strdup(line);
    if (copy == NULL) die("out of memory", "");
    int n = split(line, f);
    int64_t size = 0;
    int ok = 1;
    if (strcmp(f[0], "entries") == 0 && n == 2) {
      ok = zs_setentries(zip, atoi(f[1])) == 0;
    } else if (strcmp(f[0], "times") == 0 && n == 2) {
      ok = zs_settimes(zip, atoi(f[1])) == 0;
    } else if (strcmp(f[0], "level") == 0 && n == 2) {
      ok = zs_setlevel(zip, atoi(f[1])) == 0;
    } else if (strcmp(f[0], "comment") == 0 && n == 2) {
      char *comment = hexname(f[1]);
      ok = zs_setcomment(zip, comment, (int64_t)(strlen(f[1]) / 2)) == 0;
      free(comment);
    } else if (strcmp(f[0], "offset") == 0 && n == 2) {
      ok = zs_setstartoffset(zip, atoll(f[1])) == 0;
    } else if (strcmp(f[0], "whole") == 0 && n == 6) {
      char *name = hexname(f[1]);
      uint8_t *data = readdata(f[5], &size);
      zs_entry *e = zs_writeentry(zip, data, size, name, atoll(f[2]), atoi(f[3]), NULL);
      ok = e != NULL && (atol(f[4]) == 0 || zs_entrymode(zip, e, (uint32_t)atol(f[4])) == 0);
      free(data);
      free(name);
    } else if (strcmp(f[0], "raw") == 0 && n == 8) {
      char *name = hexname(f[1]);
      uint8_t *data = readdata(f[5], &size);
      uint32_t crc = (uint32_t)strtoul(f[7], NULL, 10);
      zs_entry *e = zs_writeentryraw(zip, data, size, atoll(f[6]), crc, name, atoll(f[2]),
                                     atoi(f[3]), NULL);
      ok = e != NULL && (atol(f[4]) == 0 || zs_entrymode(zip, e, (uint32_t)atol(f[4])) == 0);
      free(data);
      free(name);
    } else if (strcmp(f[0], "begin") == 0 && n == 6) {
      char *name = hexname(f[1]);
      streamed = zs_entrybeginx(zip, name, atoll(f[2]), atoi(f[3]), atoi(f[4]), NULL);
      ok = streamed != NULL &&
           (atol(f[5]) == 0 || zs_entrymode(zip, streamed, (uint32_t)atol(f[5])) == 0);
      free(name);
    } else if (strcmp(f[0], "data") == 0 && n == 2) {
      uint8_t *data = readdata(f[1], &size);
      static const uint8_t none[1];
      ok = zs_entrydata(zip, streamed, data != NULL ? data : none, size, 0, NULL) != NULL;
      free(data);
    } else if (strcmp(f[0], "rawdata") == 0 && n == 4) {
      uint8_t *data = readdata(f[1], &size);
      uint32_t crc = (uint32_t)strtoul(f[3], NULL, 10);
      ok = zs_entrydataraw(zip, streamed, data, size, atoll(f[2]), crc, NULL) != NULL;
      free(data);
    } else if (strcmp(f[0], "end") == 0 && n == 1) {
      ok = zs_entryend(zip, streamed, NULL) != NULL;
      streamed = NULL;
    } else if (strcmp(f[0], "finish") == 0 && n == 1) {
      ok = zs_finish(zip, NULL) == 0;
    } else {
      die("unknown line", copy);
    }
    if (!ok) die("call failed", copy);
  }
  free(line);
  free(copy);
  zs_free(zip);
  fclose(script);
  if (close(fd) != 0) die("cannot close", argv[2]);
  return 0;
}
