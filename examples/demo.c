/* Writes a small archive to standard output: one whole entry and one streamed entry.
 * Usage: demo > demo.zip */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zipwriter.h"

int main(void) {
  const char *readme = "Events of 2011-03-11, written by zipwriter.\n";
  const char *lines[] = {"42 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0 | JMA\n",
                         "43 | 2011/03/11 06:15:40.28 | 36.281 | 141.111 | 42.6 | JMA\n"};
  int64_t now = (int64_t)time(NULL);
  int64_t status = 0;
  zs_archive *zip = zs_init(STDOUT_FILENO, NULL);
  if (zip == NULL) return 1;

  /* A whole entry: all bytes in one call, CRC and sizes in the local header. */
  if (zs_writeentry(zip, (const uint8_t *)readme, (int64_t)strlen(readme), "README.txt", now, 8,
                    &status) == NULL)
    goto fail;

  /* A streamed entry: data in pieces, CRC and sizes in a data descriptor. */
  zs_entry *entry = zs_entrybegin(zip, "events/2011-03-11.txt", now, 8, &status);
  if (entry == NULL) goto fail;
  for (int i = 0; i < 2; i++)
    if (zs_entrydata(zip, entry, (const uint8_t *)lines[i], (int64_t)strlen(lines[i]), i == 1,
                     &status) == NULL)
      goto fail;
  if (zs_entryend(zip, entry, &status) == NULL) goto fail;

  if (zs_finish(zip, &status) != 0) goto fail;
  zs_free(zip);
  return 0;

fail:
  fprintf(stderr, "demo: writing the archive failed (write status %lld)\n", (long long)status);
  zs_free(zip);
  return 1;
}
