/* Writes a ZIP archive into memory through an output function, then hands the finished buffer
 * on in one piece (here: to standard output), as a program would give it to an API that takes
 * a buffer: a database column, a message queue, an HTTP client's request body.
 * Usage: memory > archive.zip */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zipwriter.h"

/* A growing buffer: the output function's context. */
struct buffer {
  uint8_t *data;
  size_t size;
  size_t capacity;
};

/* The output function: takes all `size` bytes, or fails with ENOMEM. */
static int64_t tobuffer(void *context, const uint8_t *data, size_t size) {
  struct buffer *b = context;
  if (b->capacity - b->size < size) {
    size_t capacity = b->capacity > 0 ? b->capacity : 65536;
    while (capacity - b->size < size) capacity *= 2;
    uint8_t *grown = realloc(b->data, capacity);
    if (grown == NULL) {
      errno = ENOMEM;
      return -1;
    }
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->size, data, size);
  b->size += size;
  return (int64_t)size;
}

int main(void) {
  const char *readme = "Events of 2011-03-11, written into memory by zipwriter.\n";
  const char *line = "42 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0 | JMA\n";
  struct buffer b = {NULL, 0, 0};
  zs_archive *zip = zs_initoutput(tobuffer, &b, NULL);
  if (zip == NULL) return 1;
  int ok = zs_writeentry(zip, (const uint8_t *)readme, (int64_t)strlen(readme), "README.txt",
                         1299822384, 8, NULL) != NULL;
  zs_entry *entry = ok ? zs_entrybegin(zip, "events.txt", 1299822384, 8, NULL) : NULL;
  for (int i = 0; entry != NULL && i < 1000; i++)
    if (zs_entrydata(zip, entry, (const uint8_t *)line, (int64_t)strlen(line), i == 999, NULL) ==
        NULL)
      entry = NULL;
  ok = entry != NULL && zs_entryend(zip, entry, NULL) != NULL && zs_finish(zip, NULL) == 0;
  /* writtenbytes is the length of what the output took: the whole archive. */
  if (ok && zip->writtenbytes != b.size) ok = 0;
  zs_free(zip);
  if (ok && fwrite(b.data, 1, b.size, stdout) != b.size) ok = 0;
  if (fflush(stdout) != 0) ok = 0;
  free(b.data);
  if (!ok) fprintf(stderr, "memory: the archive could not be written\n");
  return ok ? 0 : 1;
}
